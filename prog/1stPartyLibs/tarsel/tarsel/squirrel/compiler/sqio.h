// Byte streams of the compiler tools: the output side their text dumps are written through.
#pragma once

#include <stddef.h>
#include <stdint.h>

class OutputStream
{
public:
  virtual void writeByte(uint8_t byte) = 0;
  virtual ~OutputStream() = default;
  virtual uint64_t pos() = 0;
  virtual void seek(uint64_t pos) = 0;

  // The bytes of a NUL-terminated text, without the NUL and without a length.
  void writeString(const char *s);
};

// An output stream into a growing buffer on the C heap.
class MemoryOutputStream : public OutputStream
{
public:
  MemoryOutputStream() = default;
  MemoryOutputStream(const MemoryOutputStream &) = delete;
  MemoryOutputStream &operator=(const MemoryOutputStream &) = delete;
  ~MemoryOutputStream() override;

  // Stores the byte at the position, first growing the buffer to 4 times its size plus 2048 when it is full.
  void writeByte(uint8_t byte) override;
  uint64_t pos() override { return _pos; }
  // Positions up to the buffer's size only.
  void seek(uint64_t pos) override;
  // Grows the buffer to exactly n bytes when n exceeds its size.
  void resize(size_t n);

  const uint8_t *buffer() const { return _buffer; }

private:
  uint8_t *_buffer = nullptr;
  size_t _size = 0;
  size_t _pos = 0;
};
