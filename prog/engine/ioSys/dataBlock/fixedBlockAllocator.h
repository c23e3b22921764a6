// Pools of equal-sized records carved from chunks that double in size; each data-block tree keeps two.
#pragma once

#include <stdint.h>

class FixedBlockAllocator
{
public:
  struct Chunk
  {
    static constexpr uint32_t MAX_CHUNK_SIZE = 32768; // blocks

    char *mem;
    uint32_t used;     // blocks handed out
    uint16_t size;     // blocks in the chunk
    uint16_t freeHead; // index of the first free block; equal to size when the chunk is full
  };

  explicit FixedBlockAllocator(uint32_t blockSize) : blockSize(blockSize) {}
  FixedBlockAllocator(const FixedBlockAllocator &) = delete;
  FixedBlockAllocator &operator=(const FixedBlockAllocator &) = delete;
  // Reports the blocks still in use, then frees every chunk.
  ~FixedBlockAllocator();

  void *allocateOneBlock();
  // Returns a block to its chunk, releasing the chunk when it empties; an address of no chunk is left alone.
  void freeOneBlock(void *p);

  uint32_t getBlockSize() const { return blockSize; }
  uint32_t getChunkCount() const { return chunkCount; }
  const Chunk &getChunk(uint32_t i) const { return chunks[i]; }

private:
  Chunk *chunks = nullptr;
  uint32_t chunkCount = 0;
  uint32_t chunkCapacity = 0;
  uint32_t blockSize;

  void addChunk();
};
