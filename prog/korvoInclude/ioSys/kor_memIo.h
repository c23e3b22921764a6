// Streams over one contiguous block of memory: owned or borrowed readers, and a growable writer.
#pragma once

#include <ioSys/kor_genIo.h>

class IMemAlloc;

// Reads a copy of the given bytes, kept in `globmem`.
class MemGeneralLoadCB : public IBaseLoad
{
public:
  MemGeneralLoadCB(const void *data, int size);
  ~MemGeneralLoadCB() override;
  MemGeneralLoadCB(const MemGeneralLoadCB &) = delete;
  MemGeneralLoadCB &operator=(const MemGeneralLoadCB &) = delete;

  void read(void *ptr, int size) override;
  int tryRead(void *ptr, int size) override;
  int tell() override;
  void seekto(int position) override;
  void seekrel(int delta) override;
  const char *getTargetName() override { return "(mem)"; }
  int64_t getTargetDataSize() override { return datasize; }
  kor::Span<const char> getTargetRomData() const override { return {dataptr, size_t(datasize)}; }

  int size() const { return datasize; }
  const char *data() const { return dataptr; }
  // A new `globmem` block holding the bytes, or null when empty; the caller frees it.
  const char *copy() const;
  // Owned streams only: keeps the first min(old, new) bytes.
  void resize(int size);
  void clear();
  void close();

protected:
  char *dataptr = nullptr;
  int32_t datasize = 0;
  int32_t curptr = 0;
};

// Reads the caller's bytes where they are; the caller keeps them alive and the stream never frees them.
class InPlaceMemLoadCB : public MemGeneralLoadCB
{
public:
  InPlaceMemLoadCB(const void *data, int size);
  ~InPlaceMemLoadCB() override { dataptr = nullptr; }

  void resize(int size) = delete;
  void clear() = delete;
};

// Writes into one buffer from `allocator` that grows as needed, in whole multiples of `step` when it is above 0.
// Without an allocator the stream can't grow.
class DynamicMemGeneralSaveCB : public IBaseSave
{
public:
  DynamicMemGeneralSaveCB(IMemAlloc *allocator, size_t initial_size = 0, size_t step = 0);
  ~DynamicMemGeneralSaveCB() override;
  DynamicMemGeneralSaveCB(const DynamicMemGeneralSaveCB &) = delete;
  DynamicMemGeneralSaveCB &operator=(const DynamicMemGeneralSaveCB &) = delete;

  void write(const void *ptr, int size) override;
  int tell() override;
  void seekto(int position) override;
  void seektoend(int offset = 0) override;
  const char *getTargetName() override { return "(mem)"; }
  void flush() override {}

  char *data() const { return dataPtr; }
  int64_t size() const { return datasize; }
  // Makes the data exactly `size` bytes long; bytes gained are not initialised.
  void setsize(int64_t size);
  // A new block from `allocator` holding the data, or null; the caller frees it through the same allocator.
  const char *copy() const;

protected:
  void resize(int64_t size);

  char *dataPtr = nullptr;
  int64_t datasize = 0;
  int64_t data_avail = 0;
  int64_t step = 0;
  int64_t curptr = 0;
  IMemAlloc *allocator = nullptr;
};
