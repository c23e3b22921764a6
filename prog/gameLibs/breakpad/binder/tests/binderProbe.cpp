// A program that installs the crash-report binder and then crashes, or writes a dump on demand, as its first
// argument says: segv, abort, fpe, overflow, or dump (then it waits for the sender and prints its exit status).
// sender-path prints the default sender path. The second argument is the dump folder, the third the sender (absolute
// path, or "-" for none).
#include <breakpad/binder.h>

#include <startup/kor_argv.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
void say(const char *text)
{
  ssize_t n = write(1, text, strlen(text));
  (void)n;
}

void notify(const breakpad::CrashInfo &c)
{
  say(c.dumpSucceeded ? "notify: dump written\n" : "notify: dump failed\n");
}

void cleanup(const breakpad::CrashInfo &)
{
  say("cleanup\n");
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void probe_crash_segv()
{
  *(volatile int *)16 = 1;
}

__attribute__((noinline)) void probe_crash_abort()
{
  abort();
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void probe_crash_fpe()
{
  asm volatile("xor %%ecx, %%ecx\n\tcltd\n\tidivl %%ecx" ::"a"(7) : "ecx", "edx", "cc");
}

// Recurses until the stack runs out; the volatile limit keeps the compiler from seeing that it never ends.
volatile int overflow_limit = 1 << 30;
__attribute__((noinline, no_sanitize("address", "undefined"))) int probe_crash_overflow(int depth)
{
  volatile char frame[2048];
  frame[depth % sizeof frame] = char(depth);
  if (depth >= overflow_limit) return frame[0];
  return probe_crash_overflow(depth + 1) + frame[(depth + 1) % sizeof frame];
}
} // namespace

int main(int argc, char **argv)
{
  if (argc >= 2 && strcmp(argv[1], "sender-path") == 0)
  {
    kgs_init_argv(argc, argv);
    printf("%s\n", breakpad::Configuration::getSenderPath().str());
    return 0;
  }
  if (argc < 4) return 2;
  // No core file: the test looks only at the minidump.
  rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  kgs_init_argv(argc, argv);
  argv = kgs_argv; // the original strings now hold the process title

  breakpad::Product product;
  product.name = "probe";
  breakpad::Configuration cfg;
  cfg.dumpFolder = argv[2];
  if (strcmp(argv[3], "-") != 0) cfg.senderPath = argv[3];
  cfg.notifyCb = notify;
  cfg.cleanupCb = cleanup;
  breakpad::init(std::move(product), std::move(cfg));
  if (!breakpad::is_enabled()) return 3;

  const char *mode = argv[1];
  if (strcmp(mode, "segv") == 0) probe_crash_segv();
  if (strcmp(mode, "abort") == 0) probe_crash_abort();
  if (strcmp(mode, "fpe") == 0) probe_crash_fpe();
  if (strcmp(mode, "overflow") == 0) return probe_crash_overflow(0);
  if (strcmp(mode, "dump") == 0)
  {
    breakpad::CrashInfo crash = {};
    crash.message = "src/probe.cpp,1: on demand";
    breakpad::dump(crash);
    int status = 0;
    pid_t child = wait(&status);
    printf("child %s %d\n", child > 0 ? "exited" : "none", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    breakpad::shutdown();
    return 0;
  }
  return 4;
}
