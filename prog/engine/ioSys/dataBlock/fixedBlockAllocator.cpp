// Record pools: per-chunk free lists threaded through the free blocks' first two bytes.
#include "fixedBlockAllocator.h"

#include <debug/kor_assert.h>
#include <memory/kor_memBase.h>

#include <string.h>
#include <utility>

// Hands out blocks from chunks[0] and brings another chunk there when it is full, so most calls
// need no search. A free block holds the index of the next free one, and an index equal to the
// chunk's size ends the list. Freeing finds the chunk by address range and pushes the block on its
// list, or releases the chunk once it is empty. Both operations can reorder the chunk array, but
// blocks in use do not move.
static uint16_t next_free(const char *block)
{
  uint16_t next;
  memcpy(&next, block, sizeof(next));
  return next;
}

static void set_next_free(char *block, uint16_t next)
{
  memcpy(block, &next, sizeof(next));
}

FixedBlockAllocator::FixedBlockAllocator(uint32_t blockSize, uint32_t initialChunkSize)
    : blockSize(blockSize), initialChunkSize(uint16_t(initialChunkSize))
{
  const uint32_t chunk_size = initialChunkSize;
  KOR_ASSERTF(chunk_size > 0 && chunk_size <= Chunk::MAX_CHUNK_SIZE,
              "chunk_size > 0 && chunk_size <= Chunk::MAX_CHUNK_SIZE");
  // Tests the full 32-bit argument, since the cast to 16 bits would turn 65636 into 100. A size
  // out of range becomes 1.
  if (chunk_size == 0 || chunk_size > Chunk::MAX_CHUNK_SIZE) this->initialChunkSize = 1;
}

FixedBlockAllocator::~FixedBlockAllocator()
{
  uint32_t leaked = 0;
  for (uint32_t i = 0; i < chunkCount; i++) leaked += chunks[i].used;
  KOR_ASSERTF(leaked == 0, "Memory leak in fixed block size allocator of block %d (leaked %d blocks)", blockSize,
              leaked);
  for (uint32_t i = 0; i < chunkCount; i++) memfree_anywhere(chunks[i].mem);
  memfree_anywhere(chunks);
}

void *FixedBlockAllocator::allocateOneBlock()
{
  if (chunkCount == 0 || chunks[0].freeHead == chunks[0].size)
  {
    uint32_t i = 1;
    while (i < chunkCount && chunks[i].freeHead == chunks[i].size) i++;
    if (i < chunkCount)
      std::swap(chunks[0], chunks[i]);
    else
      addChunk();
  }
  Chunk &c = chunks[0];
  // The free list lives in freed memory: a write after free shows here, in every build.
  if (c.used >= c.size)
  {
    KOR_ASSERTF(false, "FixedAllocator %p: chunk is full!", (void *)this);
    return nullptr;
  }
  if (c.freeHead >= c.size)
  {
    KOR_ASSERTF(false, "FixedAllocator %p:no free blocks in chunk, while chunk is not full", (void *)this);
    return nullptr;
  }
  char *block = c.mem + size_t(c.freeHead) * blockSize;
  const uint16_t next = next_free(block);
  // The end mark is right only when this is the last free block: in a chunk of 4 with 2 used, a
  // next of 4 would lose one.
  if (next > c.size || (next == c.size && c.used + 1 < c.size))
  {
    KOR_ASSERTF(false, "FixedAllocator %p:free linked list block in chunk is invalid (%d>=%d)", (void *)this, next,
                c.size);
    return nullptr;
  }
  c.freeHead = next;
  c.used++;
  return block;
}

bool FixedBlockAllocator::freeOneBlock(void *p)
{
  char *block = (char *)p;
  for (uint32_t i = 0; i < chunkCount; i++)
  {
    Chunk &c = chunks[i];
    if (block < c.mem || block >= c.mem + size_t(c.size) * blockSize) continue;
    if ((block - c.mem) % blockSize != 0)
    {
      KOR_ASSERTF(false, "FixedAllocator %p: block is out of range", (void *)this);
      return false;
    }
    if (--c.used == 0)
    {
      memfree_anywhere(c.mem);
      // The last chunk fills the gap. It may be full, so the next allocation checks chunks[0]
      // again.
      chunks[i] = chunks[--chunkCount];
      return true;
    }
    set_next_free(block, c.freeHead);
    c.freeHead = uint16_t((block - c.mem) / blockSize);
    return true;
  }
  return false;
}

// Makes a chunk twice the largest one (one block for the first) and puts it first.
void FixedBlockAllocator::addChunk()
{
  uint32_t size = 0;
  for (uint32_t i = 0; i < chunkCount; i++)
    if (chunks[i].size > size) size = chunks[i].size;
  size = size ? size * 2 : initialChunkSize;
  // At this limit the end mark, 32768, still fits the 16-bit links.
  if (size > Chunk::MAX_CHUNK_SIZE) size = Chunk::MAX_CHUNK_SIZE;

  if (chunkCount == chunkCapacity)
  {
    chunkCapacity = chunkCapacity ? chunkCapacity * 2 : 4;
    chunks = (Chunk *)memrealloc_default(chunks, chunkCapacity * sizeof(Chunk));
  }
  Chunk c;
  c.mem = (char *)memalloc(size_t(size) * blockSize);
  c.used = 0;
  c.size = uint16_t(size);
  c.freeHead = 0;
  for (uint32_t b = 0; b < size; b++) set_next_free(c.mem + size_t(b) * blockSize, uint16_t(b + 1));
  // The former first chunk moves to the end, into the slot the capacity check above has made sure
  // of.
  if (chunkCount) chunks[chunkCount] = chunks[0];
  chunks[0] = c;
  chunkCount++;
}
