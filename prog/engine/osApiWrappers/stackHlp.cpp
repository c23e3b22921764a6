// Call stacks through backtrace, with symbol names from the loaded modules' dynamic symbols.
#include <osApiWrappers/kor_stackHlp.h>
#include <osApiWrappers/kor_threadId.h>

#include <debug/kor_log.h>
#include <util/kor_string.h>

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

std::atomic<int32_t> g_in_backtrace = 0;

static thread_local stackhelp::ext::CallStackContext extended_call_stack_capture_context;

unsigned stackhlp_fill_stack(void **stack, uint32_t max_size, int)
{
  g_in_backtrace.fetch_add(1);
  int n = backtrace(stack, int(max_size > INT32_MAX ? INT32_MAX : max_size));
  g_in_backtrace.fetch_sub(1);
  unsigned count = n > 0 ? unsigned(n) : 0;
  if (count < max_size) stack[count] = STACKHLP_END_MARKER;
  return count;
}

unsigned stackhlp_fill_stack_exact(void **stack, uint32_t max_size, const void *)
{
  if (max_size > 0) stack[0] = STACKHLP_END_MARKER;
  return 0;
}

// The symbol and module that hold an address: the demangled name when it demangles, else the raw one.
struct SymbolInfo
{
  const char *name = "";
  uintptr_t offset = 0;
  char *demangled = nullptr;

  explicit SymbolInfo(const void *addr) : offset(uintptr_t(addr))
  {
    Dl_info info;
    if (!dladdr(addr, &info)) return;
    offset = uintptr_t(addr) - uintptr_t(info.dli_fbase);
    if (!info.dli_sname) return;
    int status = 0;
    demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    name = status == 0 && demangled ? demangled : info.dli_sname;
  }
  ~SymbolInfo() { free(demangled); }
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

void dump_all_thread_callstacks() {}

void *stackhlp_get_bp()
{
  return nullptr;
}
bool stackhlp_enum_modules(bool (*)(const char *, size_t, size_t))
{
  return false;
}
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
CallStackContext set_extended_call_stack_capture_context(const CallStackContext &context)
{
  CallStackContext previous = extended_call_stack_capture_context;
  extended_call_stack_capture_context = context;
  return previous;
}

CallStackInfo capture_extended_call_stack(stackhelp::CallStackInfo storage)
{
  const CallStackContext &ctx = extended_call_stack_capture_context;
  if (!ctx.capture) return {};
  CaptureResult r = ctx.capture(storage, ctx.context);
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
  if (room <= 1) return buf;
  int written = ext_stack.print(buf + len, room, ext_stack.stack, ext_stack.stackSize);
  if (written < 0) written = 0;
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
  s.updateSz();
  return s;
}

String stackhlp_get_call_stack_str(const void *const *stack, unsigned max_size)
{
  return call_stack_string(8188, [&](char *buf, int size) { stackhlp_get_call_stack(buf, size - 1, stack, max_size); });
}

String stackhelp::ext::get_call_stack_str(const stackhelp::CallStackInfo &stack, const CallStackInfo &ext_stack)
{
  return call_stack_string(8192, [&](char *buf, int size) { get_call_stack(buf, size, stack, ext_stack); });
}
