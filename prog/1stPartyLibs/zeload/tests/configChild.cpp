// Prints the configuration folder the file database would use, so that tests can set its environment.
//   configChild              the folder, made by nothing
//   configChild load FOLDER  the database folder of a database opened there, after FOLDER was registered and
//                            loaded under a usable name and under names that climb out of it
#include <zeload/zedStorage.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
  if (argc == 1)
  {
    printf("%s\n", zed_config_folder().str().c_str());
    return 0;
  }
  if (argc != 3 || strcmp(argv[1], "load") != 0)
  {
    fprintf(stderr, "usage: configChild [load FOLDER]\n");
    return 2;
  }
  ZedStorage storage;
  const ZePath folder{std::string(argv[2])};
  for (const char *name : {"game", "..", "../..", "../../..", "../x", "a/b", "."})
  {
    storage.registerFolder(folder, name);
    storage.loadProjectZeps(name);
  }
  printf("%s\n", storage.dbFolder.str().c_str());
  return 0;
}
