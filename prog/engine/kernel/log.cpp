// Temporary log: formats each message and writes it to standard error.
#include <debug/kor_log.h>

#include <cstdio>
#include <cstring>

void logmessage_fmt(int level, const char *fmt, const KorvoSafeArg *args, int count)
{
  if (level == -1)
    return;
  char buf[4096];
  KorvoSafeArg::print_fmt(buf, sizeof(buf), fmt, args, count);
  fprintf(stderr, "%s\n", buf);
}

void cvlogmessage(int level, const char *fmt, va_list list)
{
  if (level == -1)
    return;
  vfprintf(stderr, fmt, list);
  fputc('\n', stderr);
}

void LimitedBufferWriter::append(const char *text, int len)
{
  if (room <= 0)
    return;
  if (len < room)
  {
    memcpy(pos, text, len);
    pos += len;
    room -= len;
    return;
  }
  memcpy(pos, text, room - 1);
  pos[room - 1] = 0;
  pos += room - 1;
  room = 0;
}

void LimitedBufferWriter::avprintf(const char *fmt, va_list list)
{
  if (room <= 0)
    return;
  int n = vsnprintf(pos, room, fmt, list);
  if (n < 0)
  {
    pos[room - 1] = 0;
    room = 0;
    return;
  }
  if (n >= room)
    n = room;
  pos += n;
  room -= n;
}

void LimitedBufferWriter::aprintf(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  avprintf(fmt, ap);
  va_end(ap);
}
