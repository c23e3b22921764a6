// The in-process crash handler: fatal signals caught on an alternate stack, and minidumps written without heap,
// locks or stdio, either from the signal handler or on demand with an assertion record.
#pragma once

#include <cstdint>
#include <limits.h>

// The assertion record of a minidump (stream 0x47670002): UTF-16 texts of 128 units each, then line and type.
struct MDRawAssertionInfo
{
  uint16_t expression[128];
  uint16_t function[128];
  uint16_t file[128];
  uint32_t line;
  uint32_t type;
};

namespace google_breakpad
{
// Where minidumps go: a folder, and the full path of the latest one written (a random lowercase UUID + ".dmp").
class MinidumpDescriptor
{
public:
  // The folder must be non-empty and shorter than PATH_MAX - 42.
  explicit MinidumpDescriptor(const char *directory);

  const char *directory() const { return dir; }
  // Empty until a dump was started.
  const char *path() const { return pathBuf; }

private:
  friend class ExceptionHandler;
  void newPath();

  char dir[PATH_MAX] = {};
  char pathBuf[PATH_MAX] = {};
};

// One per process. While it lives, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGTRAP write a minidump; the
// signal then goes on to the handlers that were there before, which the destructor restores.
class ExceptionHandler
{
public:
  // Returning false skips the dump.
  typedef bool (*FilterCallback)(void *context);
  // Called after each dump with its success; the result is handed back to whoever asked for the dump.
  typedef bool (*MinidumpCallback)(const MinidumpDescriptor &descriptor, void *context, bool succeeded);

  // `server_fd` must be -1: dumps are always written in process.
  ExceptionHandler(const MinidumpDescriptor &descriptor, FilterCallback filter, MinidumpCallback callback,
                   void *callback_context, bool install_handler, int server_fd);
  ~ExceptionHandler();
  ExceptionHandler(const ExceptionHandler &) = delete;
  ExceptionHandler &operator=(const ExceptionHandler &) = delete;

  // Writes a dump of the calling thread now, with the assertion record when given; returns the callback's result
  // (the success when there is no callback), false when the filter refused.
  bool writeMinidump(const MDRawAssertionInfo *assertion);

  const MinidumpDescriptor &descriptor() const { return desc; }

  // The signal handler's work; public for the handler function only.
  void handleSignal(int sig, void *info, void *ucontext);

private:
  bool generate(int sig, const void *info, const void *ucontext, const MDRawAssertionInfo *assertion);

  MinidumpDescriptor desc;
  FilterCallback filter;
  MinidumpCallback callback;
  void *context;
  bool installed;
};

// Writes one minidump to the open file `fd`: the thread `tid` with the registers of `ucontext` (a ucontext_t) and
// its stack, the modules of /proc/self/maps with their GNU build ids, the signal of `info` (a siginfo_t; null for a
// dump on demand), and the assertion record when given. Async-signal-safe: static storage only. True on success.
bool write_minidump_file(int fd, int tid, const void *ucontext, const void *info, const MDRawAssertionInfo *assertion);
} // namespace google_breakpad
