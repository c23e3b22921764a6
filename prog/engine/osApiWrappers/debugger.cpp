// Debugger detection: a non-zero TracerPid in /proc/self/status means another process traces this one.
#include <osApiWrappers/kor_platform.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool is_debugger_present()
{
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;

  static const char field[] = "TracerPid:";
  const char *p = strstr(buf, field);
  if (!p) return false;
  return strtol(p + sizeof(field) - 1, nullptr, 10) != 0;
}
