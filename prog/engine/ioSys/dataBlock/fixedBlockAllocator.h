// Pools of equal-sized records carved from chunks that double in size; each data-block tree keeps two, and each
// observables graph one for its Computed values.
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

  // The first chunk holds initialChunkSize blocks (1 to MAX_CHUNK_SIZE), later ones twice the largest.
  explicit FixedBlockAllocator(uint32_t blockSize, uint32_t initialChunkSize = 1);
  FixedBlockAllocator(const FixedBlockAllocator &) = delete;
  FixedBlockAllocator &operator=(const FixedBlockAllocator &) = delete;
  // Reports the blocks still in use, then frees every chunk.
  ~FixedBlockAllocator();

  void *allocateOneBlock();
  // Returns a block to its chunk, releasing the chunk when it empties; false (nothing freed) for an address of no
  // chunk, or one off a block boundary (reported).
  bool freeOneBlock(void *p);

  uint32_t getBlockSize() const { return blockSize; }
  uint32_t getChunkCount() const { return chunkCount; }
  const Chunk &getChunk(uint32_t i) const { return chunks[i]; }

private:
  Chunk *chunks = nullptr;
  uint32_t chunkCount = 0;
  uint32_t chunkCapacity = 0;
  uint32_t blockSize;
  uint16_t initialChunkSize;

  void addChunk();
};
