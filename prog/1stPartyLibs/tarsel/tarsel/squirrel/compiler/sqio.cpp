// Byte streams of the compiler tools.
#include "sqio.h"

#include <debug/kor_assert.h>

#include <stdlib.h>
#include <string.h>

void OutputStream::writeString(const char *s)
{
  for (; *s; s++) writeByte(uint8_t(*s));
}

MemoryOutputStream::~MemoryOutputStream()
{
  free(_buffer);
}

void MemoryOutputStream::resize(size_t n)
{
  if (n <= _size) return;
  uint8_t *newBuffer = static_cast<uint8_t *>(realloc(_buffer, n));
  KOR_ASSERT(newBuffer);
  if (!newBuffer) abort();
  _buffer = newBuffer;
  _size = n;
}

void MemoryOutputStream::writeByte(uint8_t byte)
{
  if (_pos >= _size) resize(_size * 4 + 2048);
  _buffer[_pos++] = byte;
}

void MemoryOutputStream::seek(uint64_t p)
{
  KOR_ASSERT(p <= _size);
  if (p <= _size) _pos = size_t(p);
}
