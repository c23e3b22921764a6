// A bounded writer into a caller's buffer that always leaves the text terminated.
#include <debug/kor_log.h>

#include <cstdio>
#include <cstring>

void LimitedBufferWriter::append(const char *text, int len)
{
  if (room <= 0) return;
  if (len < room)
  {
    memcpy(pos, text, len);
    pos += len;
    room -= len;
    return;
  }
  memcpy(pos, text, room - 1);
  pos += room - 1;
  *pos = 0;
  room = 0;
}

void LimitedBufferWriter::avprintf(const char *fmt, va_list list)
{
  if (room <= 0) return;
  int n = vsnprintf(pos, room, fmt, list);
  if (n < 0)
  {
    pos[room - 1] = 0;
    room = 0;
    return;
  }
  // A cut text leaves the position on its terminator, never past the buffer.
  if (n >= room)
  {
    pos += room - 1;
    room = 0;
    return;
  }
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
