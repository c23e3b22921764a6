// The crash handler: fatal signals on an alternate stack, dump files with random names, and dumps on demand.
#include <breakpad/exceptionHandler.h>

#include <debug/kor_assert.h>

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace google_breakpad
{
namespace
{
constexpr int SIGNALS[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS, SIGTRAP};
constexpr int SIGNAL_COUNT = sizeof(SIGNALS) / sizeof(SIGNALS[0]);
constexpr size_t ALT_STACK_SIZE = 256 * 1024;

ExceptionHandler *g_handler = nullptr;
struct sigaction previous[SIGNAL_COUNT];
stack_t previous_stack;
alignas(16) char alt_stack[ALT_STACK_SIZE];
std::atomic<int> handling{0};
ucontext_t demand_context;

void restore_handlers()
{
  for (int i = 0; i < SIGNAL_COUNT; i++) sigaction(SIGNALS[i], &previous[i], nullptr);
}

void write_text(const char *text)
{
  syscall(SYS_write, 2, text, strlen(text));
}

void on_signal(int sig, siginfo_t *info, void *uc)
{
  if (handling.exchange(1) == 0)
  {
    if (g_handler) g_handler->handleSignal(sig, info, uc);
    handling.store(0);
  }
  else
  {
    // Another thread is writing its dump; the process ends when that one is done.
    while (handling.load()) syscall(SYS_sched_yield);
  }
  // The signal goes on to the handlers that were there before: a fault repeats when this returns, a sent signal
  // is sent again.
  restore_handlers();
  if (info->si_code <= 0 || sig == SIGABRT) syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
}

char hex_digit(unsigned v)
{
  return "0123456789abcdef"[v & 15];
}
} // namespace

MinidumpDescriptor::MinidumpDescriptor(const char *directory)
{
  size_t n = directory ? strnlen(directory, sizeof dir - 42) : 0;
  memcpy(dir, directory, n);
  dir[n] = 0;
}

// A random (version 4) lowercase UUID + ".dmp" in the folder.
void MinidumpDescriptor::newPath()
{
  uint8_t r[16] = {};
  if (syscall(SYS_getrandom, r, sizeof r, 0) != long(sizeof r))
  {
    // No randomness: time and process ids still give a fresh name, and O_EXCL refuses a clash.
    timespec t = {};
    clock_gettime(CLOCK_REALTIME, &t);
    uint64_t parts[2] = {uint64_t(t.tv_nsec) ^ uint64_t(t.tv_sec) << 30,
                         uint64_t(getpid()) << 32 | uint64_t(syscall(SYS_gettid))};
    memcpy(r, parts, sizeof r);
  }
  r[6] = uint8_t((r[6] & 0x0f) | 0x40);
  r[8] = uint8_t((r[8] & 0x3f) | 0x80);
  size_t n = strlen(dir);
  memcpy(pathBuf, dir, n);
  if (n && pathBuf[n - 1] != '/') pathBuf[n++] = '/';
  for (int i = 0; i < 16; i++)
  {
    if (i == 4 || i == 6 || i == 8 || i == 10) pathBuf[n++] = '-';
    pathBuf[n++] = hex_digit(r[i] >> 4);
    pathBuf[n++] = hex_digit(r[i]);
  }
  memcpy(pathBuf + n, ".dmp", 5);
}

ExceptionHandler::ExceptionHandler(const MinidumpDescriptor &descriptor, FilterCallback filter_cb,
                                   MinidumpCallback callback_cb, void *callback_context, bool install_handler,
                                   int server_fd)
    : desc(descriptor), filter(filter_cb), callback(callback_cb), context(callback_context), installed(install_handler)
{
  KOR_ASSERT(server_fd == -1);
  KOR_ASSERT(!g_handler);
  g_handler = this;
  if (!installed) return;
  stack_t ss = {};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, &previous_stack);
  struct sigaction sa = {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : SIGNALS) sigaddset(&sa.sa_mask, sig);
  for (int i = 0; i < SIGNAL_COUNT; i++) sigaction(SIGNALS[i], &sa, &previous[i]);
}

ExceptionHandler::~ExceptionHandler()
{
  if (installed)
  {
    restore_handlers();
    sigaltstack(&previous_stack, nullptr);
  }
  if (g_handler == this) g_handler = nullptr;
}

void ExceptionHandler::handleSignal(int sig, void *info, void *ucontext)
{
  generate(sig, info, ucontext, nullptr);
}

bool ExceptionHandler::writeMinidump(const MDRawAssertionInfo *assertion)
{
  getcontext(&demand_context);
  return generate(0, nullptr, &demand_context, assertion);
}

bool ExceptionHandler::generate(int, const void *info, const void *ucontext, const MDRawAssertionInfo *assertion)
{
  if (filter && !filter(context)) return false;
  desc.newPath();
  // Dumps hold process memory: only the owner may read them, and no planted file or link is followed.
  int fd = int(syscall(SYS_openat, AT_FDCWD, desc.pathBuf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = false;
  if (fd >= 0)
  {
    syscall(SYS_fchmod, fd, 0600);
    ok = write_minidump_file(fd, int(syscall(SYS_gettid)), ucontext, info, assertion);
    syscall(SYS_close, fd);
  }
  else
  {
    write_text("crash handler: cannot create ");
    write_text(desc.pathBuf);
    write_text("\n");
  }
  return callback ? callback(desc, context, ok) : ok;
}
} // namespace google_breakpad
