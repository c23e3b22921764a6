// The compiler's byte streams: standard-stream, file and memory variants, with variable-length integers.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <istream>
#include <ostream>

namespace SQCompilation
{

class InputStream
{
public:
  virtual uint8_t readByte() = 0;
  virtual ~InputStream() = default;
  virtual uint64_t pos() = 0;
  virtual void seek(uint64_t p) = 0;

  // Variable-length integers: 7 bits a byte, least significant first, high bit set on all but the last.
  uint64_t readVaruint();
  int64_t readVarint() { return int64_t(readVaruint()); }
  int16_t readInt16() { return int16_t(readVaruint()); }
  int32_t readInt32() { return int32_t(readVaruint()); }
  int64_t readInt64() { return int64_t(readVaruint()); }
  intptr_t readIntptr() { return intptr_t(readVaruint()); }
  uint16_t readUInt16() { return uint16_t(readVaruint()); }
  uint32_t readUInt32() { return uint32_t(readVaruint()); }
  uint64_t readUInt64() { return readVaruint(); }
  uintptr_t readUIntptr() { return uintptr_t(readVaruint()); }
  int8_t readInt8() { return int8_t(readByte()); }
  uint8_t readUInt8() { return readByte(); }
  // Eight bytes, least significant first.
  uint64_t readRawUInt64();
};

class StdInputStream : public InputStream
{
public:
  explicit StdInputStream(std::istream &s) : _s(s) {}
  uint8_t readByte() override;
  uint64_t pos() override { return uint64_t(_s.tellg()); }
  void seek(uint64_t p) override { _s.seekg(std::streamoff(p)); }

private:
  std::istream &_s;
};

class FileInputStream : public InputStream
{
public:
  // Opens the path for reading; a file that cannot be opened leaves the stream without a handle.
  explicit FileInputStream(const char *path) : _file(fopen(path, "rb")) {}
  ~FileInputStream() override;
  FileInputStream(const FileInputStream &) = delete;
  FileInputStream &operator=(const FileInputStream &) = delete;
  bool valid() const { return _file != nullptr; }
  uint8_t readByte() override;
  uint64_t pos() override;
  void seek(uint64_t p) override;

private:
  FILE *_file;
};

class MemoryInputStream : public InputStream
{
public:
  MemoryInputStream(const uint8_t *data, size_t size) : _data(data), _size(size) {}
  uint8_t readByte() override;
  uint64_t pos() override { return _pos; }
  void seek(uint64_t p) override;

private:
  const uint8_t *_data;
  size_t _size;
  size_t _pos = 0;
};

class OutputStream
{
public:
  virtual void writeByte(uint8_t b) = 0;
  virtual ~OutputStream() = default;
  virtual uint64_t pos() = 0;
  virtual void seek(uint64_t p) = 0;

  // Variable-length integers; every value is widened to 64 bits first, so a negative one takes ten bytes.
  void writeVaruint(uint64_t v);
  void writeVarint(int64_t v) { writeVaruint(uint64_t(v)); }
  void writeInt16(int16_t v) { writeVaruint(uint64_t(int64_t(v))); }
  void writeInt32(int32_t v) { writeVaruint(uint64_t(int64_t(v))); }
  void writeInt64(int64_t v) { writeVaruint(uint64_t(v)); }
  void writeIntptr(intptr_t v) { writeVaruint(uint64_t(int64_t(v))); }
  void writeUInt16(uint16_t v) { writeVaruint(v); }
  void writeUInt32(uint32_t v) { writeVaruint(v); }
  void writeUInt64(uint64_t v) { writeVaruint(v); }
  void writeUIntptr(uintptr_t v) { writeVaruint(v); }
  void writeInt8(int8_t v) { writeByte(uint8_t(v)); }
  void writeUInt8(uint8_t v) { writeByte(v); }
  void writeChar(char c) { writeByte(uint8_t(c)); }
  // Eight bytes, least significant first.
  void writeRawUInt64(uint64_t v);
  // The bytes of a NUL-terminated text, without the terminator or a length.
  void writeString(const char *s);
};

class StdOutputStream : public OutputStream
{
public:
  explicit StdOutputStream(std::ostream &s) : _s(s) {}
  void writeByte(uint8_t b) override { _s.put(char(b)); }
  uint64_t pos() override { return uint64_t(_s.tellp()); }
  void seek(uint64_t p) override { _s.seekp(std::streamoff(p)); }

private:
  std::ostream &_s;
};

class FileOutputStream : public OutputStream
{
public:
  // Opens the path for writing and owns the file.
  explicit FileOutputStream(const char *path) : _file(fopen(path, "wb")), _owns(true) {}
  // Writes into an open handle that stays open.
  explicit FileOutputStream(FILE *f) : _file(f), _owns(false) {}
  ~FileOutputStream() override;
  FileOutputStream(const FileOutputStream &) = delete;
  FileOutputStream &operator=(const FileOutputStream &) = delete;
  bool valid() const { return _file != nullptr; }
  void writeByte(uint8_t b) override;
  uint64_t pos() override;
  void seek(uint64_t p) override;

private:
  FILE *_file;
  bool _owns;
};

class MemoryOutputStream : public OutputStream
{
public:
  MemoryOutputStream() = default;
  ~MemoryOutputStream() override;
  MemoryOutputStream(const MemoryOutputStream &) = delete;
  MemoryOutputStream &operator=(const MemoryOutputStream &) = delete;
  // Grows to 4 x size + 2048 bytes when the position reaches the size.
  void writeByte(uint8_t b) override;
  uint64_t pos() override { return _pos; }
  void seek(uint64_t p) override;
  // Grows to exactly n bytes when n exceeds the size.
  void resize(size_t n);
  const uint8_t *buffer() const { return _buffer; }
  size_t size() const { return _size; }

private:
  uint8_t *_buffer = nullptr;
  size_t _size = 0;
  size_t _pos = 0;
};

} // namespace SQCompilation
