// recorder: writes its arguments, working folder and open descriptors to the file $REC_OUT (via a temporary file
// renamed over it), one item a line: "argc N", "arg TEXT" each, "cwd PATH", "fds 0 1 2 ...".
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
  const char *out = getenv("REC_OUT");
  if (!out) return 2;
  std::string fds;
  for (int fd = 0; fd < 1024; fd++)
    if (fcntl(fd, F_GETFD) != -1) fds += " " + std::to_string(fd);
  const std::string tmp = std::string(out) + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (!f) return 2;
  fprintf(f, "argc %d\n", argc);
  for (int i = 1; i < argc; i++) fprintf(f, "arg %s\n", argv[i]);
  char cwd[4096];
  fprintf(f, "cwd %s\n", getcwd(cwd, sizeof(cwd)) ? cwd : "?");
  fprintf(f, "fds%s\n", fds.c_str());
  fclose(f);
  return rename(tmp.c_str(), out) == 0 ? 0 : 2;
}
