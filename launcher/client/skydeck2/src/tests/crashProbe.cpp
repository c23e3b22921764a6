// A child of the shell's tests: "fatal" installs the crash reporter and takes the engine's fatal path, its metrics
// going to the loopback; "desktop"
// writes the desktop entry (log lines on standard output). With PROBE_MARK set it only creates that file: the
// desktop entry's launch test starts it with no arguments.
#include "breakpadSetup.h"
#include "startApp.h"
#include "statSender.h"

#include <launcherLog.h>

#include <debug/kor_fatal.h>
#include <debug/kor_logSys.h>
#include <startup/kor_argv.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
  if (const char *mark = getenv("PROBE_MARK"))
  {
    FILE *f = fopen(mark, "w");
    if (!f) return 2;
    fclose(f);
    return 0;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  kgs_init_argv(argc, argv);
  if (mode == "fatal")
  {
    stat_sender.host = "127.0.0.1"; // the test's metrics sink
    start_classic_debug_system(launcher_init_log_system(".launcher_log", "txt"), true, false, 0, false);
    enable_breakpad();
    KOR_FATAL("probe fatal %d", 7);
    return 3;
  }
  if (mode == "desktop")
  {
    start_classic_debug_system(launcher_init_log_system(".launcher_log", "txt"), true, false, 0, false);
    set_debug_console_handle(stdout);
    createApplicationLink();
    flush_debug_file();
    return 0;
  }
  fprintf(stderr, "usage: crashProbe fatal|desktop\n");
  return 2;
}
