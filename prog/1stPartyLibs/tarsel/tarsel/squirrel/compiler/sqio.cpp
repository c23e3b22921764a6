// The compiler's byte streams and their variable-length integer encoders.
#include "sqio.h"

#include <debug/kor_assert.h>

#include <stdlib.h>
#include <string.h>

namespace SQCompilation
{

// Encodes integers and text as single bytes and decodes them again. The shared encoders of the two
// base classes reach a file, a standard stream or a memory block through the virtual readByte and
// writeByte, so a new kind of stream needs no encoder of its own. Nothing in the bytes tells the
// type of a value, so a reader has to make the matching read calls in the order of the writes.
uint64_t InputStream::readVaruint()
{
  uint64_t v = 0;
  unsigned i = 0;
  uint8_t b;
  do
  {
    b = readByte();
    v |= uint64_t(b & 0x7F) << ((7 * i) % 64);
    i++;
  } while (b & 0x80);
  return v;
}

uint64_t InputStream::readRawUInt64()
{
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= uint64_t(readByte()) << (8 * i);
  return v;
}

uint8_t StdInputStream::readByte()
{
  int c = _s.get();
  KOR_ASSERT(c != (-1));
  return uint8_t(c);
}

FileInputStream::~FileInputStream()
{
  if (_file) fclose(_file);
}

uint8_t FileInputStream::readByte()
{
  int c = _file ? fgetc(_file) : -1;
  KOR_ASSERT(c != (-1));
  return uint8_t(c);
}

uint64_t FileInputStream::pos()
{
  return _file ? uint64_t(ftell(_file)) : 0;
}

void FileInputStream::seek(uint64_t p)
{
  if (_file) fseek(_file, long(p), SEEK_SET);
}

uint8_t MemoryInputStream::readByte()
{
  KOR_ASSERT(_pos < _size);
  if (_pos >= _size) return 0;
  return _data[_pos++];
}

void MemoryInputStream::seek(uint64_t p)
{
  KOR_ASSERT(p <= _size);
  _pos = p <= _size ? size_t(p) : _size;
}

void OutputStream::writeVaruint(uint64_t v)
{
  // 300 becomes the bytes 0xAC 0x02: its low seven bits, 44, with the high bit set, then 300 >> 7
  // = 2 without it.
  while (v > 127)
  {
    writeByte(uint8_t(v & 0x7F) | 0x80);
    v >>= 7;
  }
  writeByte(uint8_t(v));
}

void OutputStream::writeRawUInt64(uint64_t v)
{
  for (int i = 0; i < 8; i++) writeByte(uint8_t(v >> (8 * i)));
}

void OutputStream::writeString(const char *s)
{
  while (*s) writeByte(uint8_t(*s++));
}

FileOutputStream::~FileOutputStream()
{
  if (_file && _owns) fclose(_file);
}

void FileOutputStream::writeByte(uint8_t b)
{
  if (_file) fputc(b, _file);
}

uint64_t FileOutputStream::pos()
{
  return _file ? uint64_t(ftell(_file)) : 0;
}

void FileOutputStream::seek(uint64_t p)
{
  if (_file) fseek(_file, long(p), SEEK_SET);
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

void MemoryOutputStream::writeByte(uint8_t b)
{
  // The first write allocates 2048 bytes and the next growth gives 4 * 2048 + 2048 = 10240, so
  // _size is the allocated length and not the number of bytes written.
  if (_pos >= _size) resize(4 * _size + 2048);
  _buffer[_pos++] = b;
}

void MemoryOutputStream::seek(uint64_t p)
{
  KOR_ASSERT(p <= _size);
  _pos = p <= _size ? size_t(p) : _size;
}

} // namespace SQCompilation
