// Temporary stand-ins for clock, argument-table, main-thread, debugger and call-stack functions owned elsewhere.
#include <osApiWrappers/kor_debugger.h>
#include <osApiWrappers/kor_mainThread.h>
#include <osApiWrappers/kor_stackHlp.h>
#include <perfMon/kor_time.h>
#include <startup/kor_argv.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

char **kgs_argv = nullptr;
int kgs_argc = 0;

static std::atomic<int64_t> startup_ref_time{0};

static int64_t monotonic_nsec()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void measure_cpu_freq(const void *)
{
  int64_t expected = 0;
  startup_ref_time.compare_exchange_strong(expected, monotonic_nsec());
}

int get_time_msec()
{
  return int((monotonic_nsec() - startup_ref_time.load()) / 1000000);
}

int get_local_time(KorvoDateTime *t)
{
  if (!t) return -1;
  time_t now = time(nullptr);
  tm lt;
  if (now == time_t(-1) || !localtime_r(&now, &lt)) return errno ? errno : -1;
  *t = {uint16_t(lt.tm_year + 1900),
        uint16_t(lt.tm_mon + 1),
        uint16_t(lt.tm_mday),
        uint16_t(lt.tm_hour),
        uint16_t(lt.tm_min),
        uint16_t(lt.tm_sec),
        0};
  return 0;
}

int get_process_uid()
{
  return int(getpid());
}
void terminate_process(int code)
{
  _exit(code);
}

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
  return field && atoi(field + strlen("TracerPid:")) != 0;
}

unsigned stackhlp_fill_stack(void **stack, unsigned max_size, int)
{
  int n = backtrace(stack, int(max_size));
  unsigned count = n > 0 ? unsigned(n) : 0;
  if (count < max_size) stack[count] = reinterpret_cast<void *>(intptr_t(-1));
  return count;
}

const char *stackhlp_get_call_stack(char *buf, int size, const void *const *stack, unsigned max_size)
{
  if (size <= 0) return buf;
  unsigned frames = 0;
  while (frames < max_size && stack[frames] != reinterpret_cast<const void *>(intptr_t(-1))) frames++;
  int pos = snprintf(buf, size, "Call stack (%u frames):\n", frames);
  for (unsigned i = 0; i < frames && pos < size; i++)
  {
    Dl_info info = {};
    const char *name = dladdr(stack[i], &info) && info.dli_sname ? info.dli_sname : "";
    pos += snprintf(buf + pos, size - pos, " %p - %s\n", stack[i], name);
  }
  return buf;
}
