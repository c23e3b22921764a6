// The launcher's crash reporter: its product and configuration, the crash callbacks and the engine's fatal hook.
#include "breakpadSetup.h"

#include "script/scriptApi.h"
#include "shell.h"
#include "statSender.h"

#include <breakpad/binder.h>
#include <debug/kor_fatal.h>
#include <debug/kor_kernelHooks.h>
#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_systemId.h>
#include <zenmo2/zeSystem.h>
#include <zenmo2/zeWatchdog.h>

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace
{
// Whether a crash starts a new launcher; a crash report the user was told of clears it.
std::atomic<bool> shouldRestart{true};

// Bounds the crash clean-up: a hung lookup or spawn inside the crashed process still ends it.
constexpr unsigned CLEANUP_SECONDS = 10;

void cleanupTimedOut(int)
{
  _exit(1);
}

void notifyOnCrash(const breakpad::CrashInfo &)
{
  shouldRestart = false;
}

void setCrashType(breakpad::CrashInfo &crash)
{
  crash.type = watchdog && watchdog->expiredEvent.check() ? 1 : 0;
}

// Counts the crash, may start a new launcher and ends the process. `_exit`, not `exit`: the atexit handler would
// join the watchdog thread, which is the crashing thread after a hang, and no static destructor may run here.
void cleanupOnCrash(const breakpad::CrashInfo &)
{
  signal(SIGALRM, cleanupTimedOut);
  alarm(CLEANUP_SECONDS);
  stat_sender.init("unknown");
  stat_sender.counter("crash", 1);
  stat_sender.shutdown();
  flush_debug_file();
  if (shouldRestart) run_new_app_instance();
  flush_debug_file();
  _exit(1);
}

// The record of a fatal error or a dump on demand.
breakpad::CrashInfo crashRecord(const char *message, const char *file, int line)
{
  breakpad::CrashInfo crash{};
  setCrashType(crash);
  crash.message = message;
  crash.file = file;
  crash.line = line;
  return crash;
}

bool fatalHandler(const char *message, const char *, const char *file, int line)
{
  breakpad::dump(crashRecord(message, file, line));
  return true;
}
} // namespace

void enable_breakpad()
{
  breakpad::Product product(true);
  product.name = "Launcher";
  product.version = get_exe_version();

  breakpad::Configuration cfg;
  cfg.silent = kgs_execute_quiet;
  cfg.userAgent = "IV";
  cfg.dumpFolder = get_log_directory();
  cfg.logPath = get_log_filename();
  // By absolute path: a bare name would run whatever "bpreport" lies in the working folder that -rootdir moves.
  cfg.senderPath = breakpad::Configuration::getSenderPath();
  const char *systemId = systeminfo::get_system_id();
  cfg.systemId = systemId && *systemId ? String(systemId) : String(ZeSystem::getSystemId().c_str());
  cfg.userId = 0;
  cfg.crashType = "Exception";
  cfg.locale = "en-US";
  cfg.d3dDriver = "<Unknown>";
  cfg.gpuVendor = "<Unknown>";
  cfg.cleanupCb = cleanupOnCrash;
  cfg.notifyCb = notifyOnCrash;
  cfg.preprocessCb = setCrashType;

  breakpad::init(std::move(product), std::move(cfg));
  kgs_fatal_handler = fatalHandler;
}

void reconfigure_breakpad(const char *name, const char *version)
{
  breakpad::Product product(false);
  if (name) product.name = name;
  if (version) product.version = version;
  breakpad::configure(product);
}

void force_dump(const char *file, int line, const char *message)
{
  breakpad::dump(crashRecord(message, file, line));
}

void shutdown_breakpad()
{
  breakpad::shutdown();
}
