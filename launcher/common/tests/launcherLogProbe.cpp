// A child process for the log tests: "name EXT PREFIX" prints a timed name and the pid; "init ARGS..." runs the
// launcher's log set-up with ARGS as its command line and prints the log path (and why there is none); "cleanup
// FOLDER own|all" runs the old-file removal at the current time.
#include "launcherLog.h"

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <startup/kor_argv.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

int main(int argc, char **argv)
{
  if (argc < 2) return 2;
  if (strcmp(argv[1], "name") == 0 && argc == 4)
  {
    printf("name %s pid %d\n", getTimedFname(argv[2], argv[3]).c_str(), int(getpid()));
    return 0;
  }
  if (strcmp(argv[1], "init") == 0)
  {
    kgs_init_argv(argc - 1, argv + 1); // "init" stands in the program's place
    const char *path = launcher_init_log_system(".launcher_log", "txt");
    logdbg("probe line");
    flush_debug_file();
    printf("path %s\nbrowser %s\n", path ? path : "(null)", path ? launcher_get_browser_log_path("log") : "");
    if (!path) printf("error %s\n", launcher_log_folder_error().c_str());
    return 0;
  }
  if (strcmp(argv[1], "cleanup") == 0 && argc == 4)
  {
    launcher_remove_old_logs(argv[2], (long long)time(nullptr), strcmp(argv[3], "own") == 0);
    printf("cleaned\n");
    return 0;
  }
  return 2;
}
