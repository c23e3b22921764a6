// Call stacks through backtrace, with symbol names from the loaded modules' dynamic symbols.
#include <osApiWrappers/kor_stackHlp.h>
#include <osApiWrappers/kor_threadId.h>

#include <debug/kor_log.h>
#include <util/kor_string.h>

#include <perfMon/kor_time.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

// Captures call stacks, turns them into text and logs them for the current thread or for all
// threads of the process. A stack is an array of return addresses closed by a marker if there is
// room, and names come from the dynamic loader at formatting time. Other threads are reached by a
// signal: the dumper fills one shared question slot, the target's handler writes its frames there
// and a semaphore wakes the dumper, which formats and logs. A mutex admits one such dump at a
// time. A per-thread hook can add a second, extended stack after the native one.
std::atomic<int32_t> g_in_backtrace = 0;

// Empty until set on this thread; a thread without a capture function gets no extended stack.
static thread_local stackhelp::ext::CallStackContext extended_call_stack_capture_context;

unsigned stackhlp_fill_stack(void **stack, uint32_t max_size, int)
{
  g_in_backtrace.fetch_add(1);
  int n = backtrace(stack, int(max_size > INT32_MAX ? INT32_MAX : max_size));
  g_in_backtrace.fetch_sub(1);
  unsigned count = n > 0 ? unsigned(n) : 0;
  // A completely filled array gets no marker: 32 frames in 32 slots leave no room for it. Readers
  // must therefore stop at max_size as well as at the marker.
  if (count < max_size) stack[count] = STACKHLP_END_MARKER;
  return count;
}

unsigned stackhlp_fill_stack_exact(void **stack, uint32_t max_size, const void *)
{
  // No frames are captured here; the marker makes the array read as an empty stack.
  if (max_size > 0) stack[0] = STACKHLP_END_MARKER;
  return 0;
}

// The symbol and module that hold an address: the demangled name when it demangles, else the raw one.
struct SymbolInfo
{
  // Never null, so it can be printed and tested for emptiness directly. It may point into
  // demangled or into the module's own symbol table, so it must not outlive this object or that
  // module.
  const char *name = "";
  uintptr_t offset = 0;
  char *demangled = nullptr;

  explicit SymbolInfo(const void *addr) : offset(uintptr_t(addr))
  {
    Dl_info info;
    if (!dladdr(addr, &info)) return;
    // Measured from the module's load address, even when a symbol is found: 0x401234 in a module
    // loaded at 0x400000 gives 0x1234. If no module holds the address, offset remains the full
    // address.
    offset = uintptr_t(addr) - uintptr_t(info.dli_fbase);
    if (!info.dli_sname) return;
    int status = 0;
    // Allocates the result with malloc, which is why the destructor uses free. Names that aren't
    // mangled, such as those of C functions, give a non-zero status and are used raw.
    demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    name = status == 0 && demangled ? demangled : info.dli_sname;
  }
  ~SymbolInfo() { free(demangled); }
  // A copy would share demangled and free it twice.
  SymbolInfo(const SymbolInfo &) = delete;
  SymbolInfo &operator=(const SymbolInfo &) = delete;
};

static void write_call_stack(LimitedBufferWriter &out, const void *const *stack, unsigned max_size)
{
  if (!stack)
  {
    out.aprintf("n/a");
    return;
  }
  unsigned frames = 0;
  while (frames < max_size && stack[frames] != STACKHLP_END_MARKER) frames++;
  out.aprintf("Call stack (%d frames):\n", int(frames));
  // Stopping once the buffer is full avoids symbol lookups for frames that can't be printed.
  for (unsigned i = 0; i < frames && out.room > 0; i++)
  {
    SymbolInfo sym(stack[i]);
    out.aprintf(" ");
    out.aprintf("%p - %s + 0x%p", stack[i], sym.name, (void *)sym.offset);
    out.aprintf("\n");
  }
}

const char *stackhlp_get_call_stack(char *buf, int out_buf_sz, const void *const *stack, unsigned max_size)
{
  if (out_buf_sz <= 0) return buf;
  buf[0] = 0;
  LimitedBufferWriter out(buf, out_buf_sz);
  write_call_stack(out, stack, max_size);
  return buf;
}

const char *stackhlp_get_call_stack(char *buf, int out_buf_sz, const void *addr)
{
  if (out_buf_sz <= 0) return buf;
  buf[0] = 0;
  SymbolInfo sym(addr);
  LimitedBufferWriter out(buf, out_buf_sz);
  out.aprintf("%s + 0x%p", sym.name, (void *)sym.offset);
  return buf;
}

bool stackhlp_get_symbol(const void *addr, uint32_t &line, char *filename, size_t max_file_name, char *symbolname,
                         size_t max_symbol_name)
{
  // Dynamic symbols carry no source positions, so line stays 0 and the file name empty even on
  // success. The outputs are cleared first so that they are defined when no name is found.
  line = 0;
  if (filename && max_file_name > 0) filename[0] = 0;
  if (symbolname && max_symbol_name > 0) symbolname[0] = 0;
  SymbolInfo sym(addr);
  if (!*sym.name) return false;
  if (symbolname && max_symbol_name > 0)
  {
    size_t n = strnlen(sym.name, max_symbol_name - 1);
    memcpy(symbolname, sym.name, n);
    symbolname[n] = 0;
  }
  return true;
}

void dump_thread_callstack(int64_t thread_id)
{
  const int64_t self = get_current_thread_id();
  // Both -1 and 0 stand for the calling thread; any other id must match it.
  if (thread_id != -1 && thread_id != 0 && thread_id != self)
  {
    logdbg("Can dump only current thread's stack!");
    return;
  }
  void *stack[32];
  void *ext_entries[32];
  stackhelp::CallStackInfo native = {stack, stackhlp_fill_stack(stack, 32, 0)};
  stackhelp::ext::CallStackInfo ext = stackhelp::ext::capture_extended_call_stack({ext_entries, 32});
  char text[4096];
  stackhelp::ext::get_call_stack(text, sizeof(text), native, ext);
  logdbg("======> thread 0x%x(%d) callstack: %s", self, int32_t(thread_id), text);
}

// Other threads are asked for their stacks one at a time by a signal. The handler only compares its thread id,
// swaps atomics, walks its own stack through the unwinder (its tables found by _dl_find_object: no lock, no
// allocation once warmed up) and posts a semaphore: all of it safe in a signal handler. A thread that blocks the
// signal, or does not get to run in time, is skipped and noted.
namespace
{
constexpr int DUMP_FRAMES = 32;
constexpr int ANSWER_WAIT_MS = 500;
// Bounds the dump when many threads are silent: six of them waiting 500 ms each use up the 3000
// ms, and the threads after them are skipped.
constexpr int DUMP_BUDGET_MS = 3000;

// The dumper moves the slot from ASK_NONE to ASK_SENT, and the handler on to ASK_CAPTURING and
// ASK_ANSWERED. The handler's claim and the dumper's withdrawal both compare and swap from
// ASK_SENT, so exactly one of them wins.
enum : int
{
  ASK_NONE,
  ASK_SENT,
  ASK_CAPTURING,
  ASK_ANSWERED,
};

// The single slot shared by the dumper and the signal handler. The frames are plain memory: the
// handler writes them only after claiming the question, and the dumper reads them only after the
// semaphore is posted.
struct StackAsk
{
  std::atomic<int> state{ASK_NONE};
  std::atomic<pid_t> tid{0};
  std::atomic<unsigned> count{0};
  void *frames[DUMP_FRAMES];
  sem_t answered;
};
StackAsk stack_ask;
pthread_mutex_t dump_mutex = PTHREAD_MUTEX_INITIALIZER;
bool handler_installed = false;

int stack_signal()
{
  // SIGRTMIN is computed at run time by the C library, so this can't be a compile-time constant.
  return SIGRTMIN + 4;
}

struct UnwindFill
{
  void **frames;
  unsigned count, capacity, skip;
};

// Called by the unwinder for each frame, innermost first. It drops the first `skip` frames, stores
// the rest and ends the walk when the array is full or the address is null.
_Unwind_Reason_Code unwind_step(_Unwind_Context *ctx, void *arg)
{
  UnwindFill &f = *static_cast<UnwindFill *>(arg);
  if (f.count >= f.capacity) return _URC_END_OF_STACK;
  const uintptr_t ip = _Unwind_GetIP(ctx);
  if (!ip) return _URC_END_OF_STACK;
  if (f.skip > 0)
    f.skip--;
  else
    f.frames[f.count++] = (void *)ip;
  return _URC_NO_REASON;
}

// Captures the caller's stack without `skip` frames, the first being this function's own.
__attribute__((noinline)) unsigned unwind_fill(void **frames, unsigned capacity, unsigned skip)
{
  // The function must stay out of line to have a frame of its own; inlined, the skip count would
  // remove a frame that belongs to the caller.
  UnwindFill f = {frames, 0, capacity, skip};
  _Unwind_Backtrace(&unwind_step, &f);
  return f.count;
}

void stack_signal_handler(int, siginfo_t *, void *)
{
  // The signal may land between a failed call and the interrupted code's reading of errno, so the
  // value is restored on exit.
  const int saved_errno = errno;
  int expected = ASK_SENT;
  // A signal delivered after the dumper gave up finds another thread id or a state other than
  // ASK_SENT, and does nothing.
  if (stack_ask.tid.load() == pid_t(syscall(SYS_gettid)) &&
      stack_ask.state.compare_exchange_strong(expected, ASK_CAPTURING))
  {
    // The stack starts at the signal frame: this handler and the capture are left out.
    stack_ask.count.store(unwind_fill(stack_ask.frames, DUMP_FRAMES, 2));
    stack_ask.state.store(ASK_ANSWERED);
    // Posted last, so a woken dumper finds the frames, count and state complete.
    sem_post(&stack_ask.answered);
  }
  errno = saved_errno;
}

// False when the signal already serves someone else.
bool install_stack_handler()
{
  if (handler_installed) return true;
  struct sigaction old = {}, act = {};
  if (sigaction(stack_signal(), nullptr, &old) != 0) return false;
  // SA_SIGINFO decides which of the two handler fields is in use. An ignored signal also counts as
  // taken, since SIG_IGN differs from SIG_DFL.
  if ((old.sa_flags & SA_SIGINFO) ? old.sa_sigaction != nullptr : old.sa_handler != SIG_DFL) return false;
  // The semaphore has to exist before the handler that posts it can run.
  sem_init(&stack_ask.answered, 0, 0);
  act.sa_sigaction = &stack_signal_handler;
  // SA_RESTART lets many interrupted system calls in the target resume instead of failing with
  // EINTR.
  act.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&act.sa_mask);
  if (sigaction(stack_signal(), &act, nullptr) != 0) return false;
  handler_installed = true;
  return true;
}

bool wait_answer(int ms)
{
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // The deadline is absolute, so retries after EINTR don't lengthen the wait. With 500 ms added to
  // 10.7 s the nanoseconds reach 1200000000, and the carry below makes it 11 s and 200000000 ns.
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += long(ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000)
  {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000;
  }
  for (;;)
  {
    if (sem_clockwait(&stack_ask.answered, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void thread_comm(pid_t tid, char *name, size_t size)
{
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/comm", int(tid));
  // The name stays empty if the thread ends before its file is read.
  name[0] = 0;
  if (FILE *f = fopen(path, "r"))
  {
    if (fgets(name, int(size), f)) name[strcspn(name, "\n")] = 0;
    fclose(f);
  }
}

// Asks one thread for its stack and logs it; false when the answer slot can't be used again.
bool dump_other_thread(pid_t tid, int wait_ms)
{
  char name[32];
  thread_comm(tid, name, sizeof(name));
  stack_ask.count.store(0);
  stack_ask.tid.store(tid);
  // The state is set last, since it is what opens the question to the handler; count and thread id
  // must be ready by then.
  stack_ask.state.store(ASK_SENT);
  if (syscall(SYS_tgkill, getpid(), tid, stack_signal()) != 0)
  {
    stack_ask.state.store(ASK_NONE); // the thread has ended meanwhile
    return true;
  }
  bool answered = wait_answer(wait_ms);
  int expected = ASK_SENT;
  // Withdrawing succeeds only if the handler hasn't claimed the question. It will then never post
  // for it, so no stray post is left to satisfy the wait for the next thread.
  if (!answered && stack_ask.state.compare_exchange_strong(expected, ASK_NONE))
  {
    logdbg("======> thread %d <%s> did not answer within %dms, skipped", int(tid), name, wait_ms);
    return true;
  }
  // The handler took the question in time: its capture is bounded, so wait for it once more.
  if (!answered && !wait_answer(ANSWER_WAIT_MS))
  {
    logdbg("======> thread %d <%s> did not finish its stack, dump stopped", int(tid), name);
    return false;
  }
  // The extra slot keeps room for the marker after a full 32 frames.
  void *stack[DUMP_FRAMES + 1];
  const unsigned count = stack_ask.count.load();
  memcpy(stack, stack_ask.frames, count * sizeof(void *));
  stack[count] = STACKHLP_END_MARKER;
  stack_ask.tid.store(0);
  stack_ask.state.store(ASK_NONE);
  char text[4096];
  stackhlp_get_call_stack(text, sizeof(text), stack, DUMP_FRAMES);
  logdbg("======> thread %d <%s> callstack: %s", int(tid), name, text);
  return true;
}
} // namespace

void dump_all_thread_callstacks()
{
  // Held for the whole dump, because the question slot, the semaphore and handler_installed are
  // shared.
  pthread_mutex_lock(&dump_mutex);
  // The first capture loads the unwinder; after it a capture inside the handler allocates nothing.
  void *warm[4];
  unwind_fill(warm, 4, 0);
  // The caller's own stack needs no signal, so it is logged even when the handler can't be
  // installed.
  dump_thread_callstack(-1);
  if (!install_stack_handler())
  {
    logdbg("the stack signal %d is taken, other threads are not dumped", stack_signal());
    pthread_mutex_unlock(&dump_mutex);
    return;
  }
  const pid_t self = pid_t(syscall(SYS_gettid));
  const int started = get_time_msec();
  DIR *dir = opendir("/proc/self/task");
  while (dir)
  {
    const dirent *e = readdir(dir);
    if (!e) break;
    const pid_t tid = pid_t(atoi(e->d_name));
    // The entries "." and ".." convert to 0 and are dropped here, along with the calling thread.
    if (tid <= 0 || tid == self) continue;
    const int left = DUMP_BUDGET_MS - time_msec_elapsed(get_time_msec(), started);
    if (left <= 0)
    {
      logdbg("======> thread %d and the threads after it skipped: the dump took %dms", int(tid), DUMP_BUDGET_MS);
      break;
    }
    // Each wait is cut to the remaining budget: with 120 ms left, the thread gets 120 ms instead
    // of 500. A false result ends the loop, as the slot may still be in use by a handler.
    if (!dump_other_thread(tid, left < ANSWER_WAIT_MS ? left : ANSWER_WAIT_MS)) break;
  }
  if (dir) closedir(dir);
  pthread_mutex_unlock(&dump_mutex);
}

void *stackhlp_get_bp()
{
  return nullptr;
}
bool stackhlp_enum_modules(bool (*)(const char *, size_t, size_t))
{
  return false;
}
// Reports no support for the handle-based capture below, which yields no frames.
// dump_all_thread_callstacks works by signals and doesn't depend on this answer.
bool can_unwind_callstack_for_other_thread()
{
  return false;
}
unsigned get_thread_handle_callstack(intptr_t, void **, uint32_t)
{
  return 0;
}
void *sampling_open_thread(int64_t)
{
  return nullptr;
}
void sampling_close_thread(void *) {}

namespace stackhelp::ext
{
// Returns the replaced context so that the caller can put it back afterwards. Only the calling
// thread is affected.
CallStackContext set_extended_call_stack_capture_context(const CallStackContext &context)
{
  CallStackContext previous = extended_call_stack_capture_context;
  extended_call_stack_capture_context = context;
  return previous;
}

CallStackInfo capture_extended_call_stack(stackhelp::CallStackInfo storage)
{
  const CallStackContext &ctx = extended_call_stack_capture_context;
  // The empty result has a null print function, which get_call_stack takes as having no extended
  // part.
  if (!ctx.capture) return {};
  CaptureResult r = ctx.capture(storage, ctx.context);
  // The result refers to the caller's storage and owns nothing, so that array must outlive it.
  return {r.print, storage.stack, r.count};
}

const char *get_call_stack(char *buf, int out_buf_sz, const stackhelp::CallStackInfo &stack,
                           const CallStackInfo &ext_stack)
{
  if (out_buf_sz <= 0) return buf;
  stackhlp_get_call_stack(buf, out_buf_sz, stack.stack, stack.stackSize);
  if (!ext_stack.print) return buf;
  const int len = int(strlen(buf));
  const int room = out_buf_sz - len;
  // With one byte left there is room only for the terminator already there, so the extended part
  // is dropped.
  if (room <= 1) return buf;
  int written = ext_stack.print(buf + len, room, ext_stack.stack, ext_stack.stackSize);
  if (written < 0) written = 0;
  // The printer may report more than it could write or a negative error, so the end is clamped.
  // With 4096 bytes and 4000 used, room is 96, and a reported 200 puts the zero at index 4095.
  buf[len + (written < room - 1 ? written : room - 1)] = 0;
  return buf;
}
} // namespace stackhelp::ext

// Formats into a String of `size` characters from strmem, then trims its count to the text.
template <typename Fill> static String call_stack_string(int size, Fill fill)
{
  String s(strmem);
  s.append(nullptr, size - 1);
  fill(s.data(), size);
  // The filler writes through the raw pointer, so the string's own count has to be brought in line
  // with the text afterwards.
  s.updateSz();
  return s;
}

String stackhlp_get_call_stack_str(const void *const *stack, unsigned max_size)
{
  // Longer stacks are cut to the fixed buffer. The lambda's references are good because it runs
  // before this function returns.
  return call_stack_string(8188, [&](char *buf, int size) { stackhlp_get_call_stack(buf, size - 1, stack, max_size); });
}

String stackhelp::ext::get_call_stack_str(const stackhelp::CallStackInfo &stack, const CallStackInfo &ext_stack)
{
  return call_stack_string(8192, [&](char *buf, int size) { get_call_stack(buf, size, stack, ext_stack); });
}
