// Call stacks: the calling thread's return addresses, and their text with demangled symbol names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class String;

// Ends a captured stack shorter than its storage.
#define STACKHLP_END_MARKER ((void *)intptr_t(-1))

// Threads inside the platform's stack capture right now.
extern std::atomic<int32_t> g_in_backtrace;

// Captures up to `max_size` return addresses; `skip_frames` is not used. Returns the count.
unsigned stackhlp_fill_stack(void **stack, uint32_t max_size, int skip_frames);
// Captures nothing here: writes the end marker and returns 0.
unsigned stackhlp_fill_stack_exact(void **stack, uint32_t max_size, const void *ctx);

// "Call stack (N frames):\n" then " address - name + 0xoffset\n" per frame, cut to the buffer; "n/a" for no stack.
const char *stackhlp_get_call_stack(char *buf, int out_buf_sz, const void *const *stack, unsigned max_size);
// The call-stack text as a String from strmem (at most 8186 characters).
String stackhlp_get_call_stack_str(const void *const *stack, unsigned max_size);
// One address as "name + 0xoffset".
const char *stackhlp_get_call_stack(char *buf, int out_buf_sz, const void *addr);
// The symbol holding `addr`, demangled when it demangles. There is no line information: `line` is 0, `filename`
// empty.
bool stackhlp_get_symbol(const void *addr, uint32_t &line, char *filename, size_t max_file_name, char *symbolname,
                         size_t max_symbol_name);

// Only the calling thread (-1, 0 or its own identifier) can be dumped here; the text goes to the log.
void dump_thread_callstack(int64_t thread_id);
// Logs the calling thread's stack, then every other thread's, each captured by that thread in a signal handler.
// A thread that does not answer within 500 ms is skipped and noted; the whole dump stops after about 3 s.
void dump_all_thread_callstacks();

// Other threads and modules can't be examined on this platform.
void *stackhlp_get_bp();
bool stackhlp_enum_modules(bool (*cb)(const char *name, size_t base, size_t size));
bool can_unwind_callstack_for_other_thread();
unsigned get_thread_handle_callstack(intptr_t thread, void **stack, uint32_t max_size);
void *sampling_open_thread(int64_t thread_id);
void sampling_close_thread(void *handle);

namespace stackhelp
{
struct CallStackInfo
{
  void **stack;
  uint32_t stackSize;
};

// An extended stack comes from another component through a per-thread capture function.
namespace ext
{
// Writes the text of `count` extended entries into `buf` of `size` characters; returns the characters written.
typedef int (*PrintFn)(char *buf, int size, void *const *entries, uint32_t count);

struct CaptureResult
{
  PrintFn print;
  uint32_t count;
};
typedef CaptureResult (*CaptureFn)(CallStackInfo storage, void *context);

struct CallStackContext
{
  CaptureFn capture = nullptr;
  void *context = nullptr;
};

struct CallStackInfo
{
  PrintFn print = nullptr; // null: no extended stack
  void **stack = nullptr;
  uint32_t stackSize = 0;
};

// Replaces the calling thread's capture context; returns the previous one.
CallStackContext set_extended_call_stack_capture_context(const CallStackContext &context);
CallStackInfo capture_extended_call_stack(stackhelp::CallStackInfo storage);
// The native stack's text, then the extended stack's.
const char *get_call_stack(char *buf, int out_buf_sz, const stackhelp::CallStackInfo &stack,
                           const CallStackInfo &ext_stack);
// The same as a String from strmem (at most 8191 characters).
String get_call_stack_str(const stackhelp::CallStackInfo &stack, const CallStackInfo &ext_stack);
} // namespace ext
} // namespace stackhelp
