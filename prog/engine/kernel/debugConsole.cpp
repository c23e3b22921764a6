// The debug console: an optional C stream that receives console lines and a copy of every main-file line.
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// -1 means no console; kept as an integer so that it holds from the first static initialiser on.
static std::atomic<intptr_t> out_debug_file_handle{-1};

void set_debug_console_handle(FILE *handle)
{
  out_debug_file_handle = reinterpret_cast<intptr_t>(handle);
}
FILE *get_debug_console_handle()
{
  return reinterpret_cast<FILE *>(out_debug_file_handle.load());
}

void out_debug_str(const char *text)
{
  FILE *fp = get_debug_console_handle();
  if (fp == debug_console_none() || !fp) return;
  size_t len = strlen(text), done = 0;
  while (done < len)
  {
    size_t n = fwrite(text + done, 1, len - done, fp);
    if (n == 0) break;
    done += n;
  }
  fflush(fp);
}

void out_debug_str_fmt(const char *fmt, ...)
{
  static thread_local char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  out_debug_str(buf);
}
