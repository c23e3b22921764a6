// Prints "name=path" for each standard location after initialising the folders with the name given.
#include <folders/folders.h>

#include <cstdio>

int main(int argc, char **argv)
{
  folders::initialize(argc > 1 ? argv[1] : "Game");
  for (const char *name : {"exedir", "gamedir", "gamedatadir", "tempdir", "localappdata", "commonappdata", "downloads"})
    printf("%s=%s\n", name, folders::get_path(name, "(none)"));
  return 0;
}
