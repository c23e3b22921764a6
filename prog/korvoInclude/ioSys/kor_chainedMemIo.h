// Streams over a chain of memory chunks that never move once written, for large outputs.
#pragma once

#include <ioSys/kor_genIo.h>

// One chunk: a 32-byte head and its bytes, in one `midmem` block. Whoever owns a chain frees it chunk by chunk.
struct MemoryChainedData
{
  MemoryChainedData *next;
  int64_t size;   // usable bytes of this chunk
  int64_t offset; // stream position of its first byte
  int64_t used;   // bytes that hold data; a chunk with a successor is full

  char *bytes() { return reinterpret_cast<char *>(this + 1); }
  const char *bytes() const { return reinterpret_cast<const char *>(this + 1); }

  // Frees every chunk of a chain that the caller owns.
  static void deleteChain(const MemoryChainedData *head);
};

// Writes into a chain, adding chunks of `mcdMin` to `mcdMax` bytes as needed; writes stop at the window's end.
class MemorySaveCB : public IBaseSave
{
public:
  static constexpr int DEFAULT_MCD_MIN = 16 << 10;
  static constexpr int DEFAULT_MCD_MAX = 8 << 20;

  // The chain that the first write creates is not freed here: take it with takeMem.
  MemorySaveCB() = default;
  // Owns a chain whose first chunk holds at least `size` bytes.
  explicit MemorySaveCB(int size);
  MemorySaveCB(MemoryChainedData *chain, bool own);
  ~MemorySaveCB() override;
  MemorySaveCB(const MemorySaveCB &) = delete;
  MemorySaveCB &operator=(const MemorySaveCB &) = delete;

  void write(const void *ptr, int size) override;
  int tell() override { return int(pos); }
  void seekto(int position) override;
  void seektoend(int offset = 0) override;
  const char *getTargetName() override { return "(mem)"; }
  void flush() override {}

  void setRange(int start, int end);
  // Closes every open block and hands the chain to the caller, who then owns it.
  MemoryChainedData *takeMem();
  void deleteMem();
  void setMem(MemoryChainedData *chain, bool own);
  void initDefs();
  void setMcdMinMax(int min, int max);

protected:
  void closeAllBlocks();
  void growTo(int64_t n);
  void moveTo(int64_t p);

  MemoryChainedData *head = nullptr;
  MemoryChainedData *cur = nullptr;
  int64_t rangeStart = 0;
  int64_t rangeEnd = INT64_MAX;
  int64_t pos = 0;
  int64_t total = 0;
  int32_t mcdMin = DEFAULT_MCD_MIN;
  int32_t mcdMax = DEFAULT_MCD_MAX;
  bool owns = false;
};

// Reads a chain written by MemorySaveCB. Reads inside a block stop at the block's end.
class MemoryLoadCB : public IBaseLoad
{
public:
  MemoryLoadCB() = default;
  MemoryLoadCB(const MemoryChainedData *chain, bool own);
  ~MemoryLoadCB() override;
  MemoryLoadCB(const MemoryLoadCB &) = delete;
  MemoryLoadCB &operator=(const MemoryLoadCB &) = delete;

  void read(void *ptr, int size) override;
  // Copies what is there and fills the rest of the `size` bytes with zeros.
  int tryRead(void *ptr, int size) override;
  int tell() override { return int(pos); }
  void seekto(int position) override;
  void seekrel(int delta) override;
  const char *getTargetName() override { return "(mem)"; }
  int64_t getTargetDataSize() override { return dataSize; }

  const MemoryChainedData *takeMem();
  void deleteMem();
  void setMem(const MemoryChainedData *chain, bool own);
  void initDefs();

protected:
  int64_t clampedMoveTo(int64_t p);

  const MemoryChainedData *head = nullptr;
  const MemoryChainedData *cur = nullptr;
  int64_t pos = 0;
  int64_t dataSize = -1;
  bool owns = false;
};
