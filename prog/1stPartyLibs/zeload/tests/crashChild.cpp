// The child of the disk-full test, run inside a mount namespace: copies once and reports by its exit code (0 for
// an exact copy, 1 otherwise).
#include <zeload/zedUtils.h>

#include <cstdio>

int main(int argc, char **argv)
{
  if (argc != 3)
  {
    fprintf(stderr, "usage: crashChild SOURCE DESTINATION\n");
    return 2;
  }
  ZeEvent stop;
  return zed_copy_file_async(ZePath(std::string(argv[1])), ZePath(std::string(argv[2])), stop, true) ? 0 : 1;
}
