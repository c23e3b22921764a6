// The launcher's process entry.
#include "shell.h"

int main(int argc, char **argv)
{
  return launcher_main(argc, argv);
}
