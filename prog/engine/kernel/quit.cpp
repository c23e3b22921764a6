// Orderly quit: shutdown hooks, the quit lock, flushed and closed logs, the exit, and the optional restart.
#include "hookGuard.h"

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <debug/kor_quit.h>
#include <osApiWrappers/kor_critsec.h>
#include <startup/kor_argv.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

void (*kgs_shutdown)() = nullptr;
void (*kgs_post_shutdown_handler)() = nullptr;

static CritSecStorage quitCritSec;
static std::atomic<bool> quitCritSecInited{false};

void init_quit_crit_sec()
{
  static std::once_flag once;
  std::call_once(once,
                 []
                 {
                   create_critical_section(&quitCritSec, "quitcrit");
                   quitCritSecInited = true;
                 });
}

void kernel_internal::enter_quit_lock()
{
  if (!quitCritSecInited) return;
  if (try_enter_critical_section(&quitCritSec)) return;
  logmessage(LOGLEVEL_DEBUG, "%s", "enter_quit_critsec");
  enter_critical_section(&quitCritSec);
}

void kernel_internal::leave_quit_lock()
{
  if (quitCritSecInited) leave_critical_section(&quitCritSec);
}

void close_all()
{
  flush_debug_file();
  cpujobs::abortJobsRequested = true;
  kernel_internal::run_guarded(kgs_shutdown);
  kernel_internal::run_guarded(kgs_post_shutdown_handler);
  flush_debug_file();
}

static void flush_all_std_and_debug()
{
  logmessage(LOGLEVEL_DEBUG, "flush_all_std_and_debug\n");
  flush_debug_file();
  fflush(stdout);
  fflush(stdin);
  fflush(stderr);
}

// Replaces the process image with the running program, given its own arguments and then the extra ones.
// Returns only when that fails.
static void restart_program(const char **extra_args)
{
  constexpr int MAX_ARGS = 31;
  const char *argv[MAX_ARGS + 1];
  int n = 0;
  for (int i = 0; i < kgs_argc && n < MAX_ARGS; i++) argv[n++] = kgs_argv[i];
  for (const char **e = extra_args; e && *e && n < MAX_ARGS; e++) argv[n++] = *e;
  argv[n] = nullptr;
  if (n == 0) return;
  // The running executable itself, whatever argv[0] says and wherever the working folder now is.
  execve("/proc/self/exe", const_cast<char *const *>(argv), environ);
  logerr("restart failed: can't execute %s", argv[0]);
}

void quit_game(int status, bool restart, const char **extra_args)
{
  kernel_internal::enter_quit_lock();
  if (status != -1) close_all();
  logmessage(LOGLEVEL_DEBUG, "shutdown with code %d\n", status);
  logmessage(LOGLEVEL_DEBUG, "Exit with code %d\n", status);
  if (restart) restart_program(extra_args);
  flush_all_std_and_debug();
  close_debug_files();
  exit(status);
}

void shutdown_game_instance(int status)
{
  if (status != -1) close_all();
  logmessage(LOGLEVEL_DEBUG, "shutdown with code %d\n", status);
  flush_all_std_and_debug();
  close_debug_files();
}
