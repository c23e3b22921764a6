// Temporary stand-ins for the main-thread, debugger and call-stack functions, until their library provides them.
#include <osApiWrappers/kor_debugger.h>
#include <osApiWrappers/kor_mainThread.h>
#include <osApiWrappers/kor_stackHlp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

// Answers questions about the running process from thread-local state, /proc and the C library.
// The main-thread flag is per thread, so init_main_thread_id must run on the thread that is to
// count as main.
static thread_local bool tls_is_main_thread = false;
void init_main_thread_id()
{
  tls_is_main_thread = true;
}
bool is_main_thread()
{
  return tls_is_main_thread;
}

bool is_debugger_present()
{
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  const char *field = strstr(buf, "TracerPid:");
  // atoi skips the blank after the colon; a tracer id of 0 means that no process is tracing this
  // one.
  return field && atoi(field + strlen("TracerPid:")) != 0;
}

unsigned stackhlp_fill_stack(void **stack, unsigned max_size, int)
{
  int n = backtrace(stack, int(max_size));
  unsigned count = n > 0 ? unsigned(n) : 0;
  // A stack that fills the array gets no end mark, so readers must also stop at max_size.
  if (count < max_size) stack[count] = reinterpret_cast<void *>(intptr_t(-1));
  return count;
}

const char *stackhlp_get_call_stack(char *buf, int size, const void *const *stack, unsigned max_size)
{
  if (size <= 0) return buf;
  unsigned frames = 0;
  while (frames < max_size && stack[frames] != reinterpret_cast<const void *>(intptr_t(-1))) frames++;
  int pos = snprintf(buf, size, "Call stack (%u frames):\n", frames);
  // pos adds up uncut lengths and can pass size; the check ends the loop before size - pos turns
  // negative.
  for (unsigned i = 0; i < frames && pos < size; i++)
  {
    Dl_info info = {};
    const char *name = dladdr(stack[i], &info) && info.dli_sname ? info.dli_sname : "";
    pos += snprintf(buf + pos, size - pos, " %p - %s\n", stack[i], name);
  }
  return buf;
}
