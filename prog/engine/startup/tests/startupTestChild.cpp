// A child program for the start-up tests: fills the argument table from its real arguments, then answers
// commands read line by line from standard input until it ends.
#include <startup/kor_argv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
  kgs_init_argv(argc, argv);
  printf("ready\n");
  fflush(stdout);

  char line[4096];
  while (fgets(line, sizeof line, stdin))
  {
    line[strcspn(line, "\n")] = 0;
    if (strncmp(line, "title ", 6) == 0)
    {
      kgs_setproctitle(line + 6);
      printf("%s\n", kgs_getproctitle());
    }
    else if (strncmp(line, "env ", 4) == 0)
    {
      const char *value = getenv(line + 4);
      printf("%s\n", value ? value : "(none)");
    }
    else if (strcmp(line, "args") == 0)
    {
      for (int i = 0; i < kgs_argc; i++) printf("%s%s", i ? " " : "", kgs_argv[i]);
      printf("\n");
    }
    else
      printf("unknown command\n");
    fflush(stdout);
  }
  return 0;
}
