// The arena's chunk and large-block bookkeeping.
#include "arena.h"

// Hands out memory from fixed-size chunks kept in a list, newest first, and gives requests above
// 4096 bytes a zeroed block of their own. Nothing is freed singly; release returns everything at
// once. The minimum chunk size asserted here guarantees that a fresh chunk can hold any request
// that is not large.
Arena::Arena(SQAllocContext ctx, const char *name, size_t chunkSize)
    : _allocCtx(ctx), _name(name), _chunkSize(chunkSize)
{
  SQ_ASSERT(chunkSize >= 4096);
}

void *Arena::allocateElsewhere(size_t size)
{
  if (size > 4096)
  {
    LargeBlock *rec = (LargeBlock *)sq_vm_malloc(_allocCtx, sizeof(LargeBlock));
    rec->next = _bigChunks;
    rec->ctx = _allocCtx;
    rec->block = sq_vm_malloc(_allocCtx, size);
    rec->size = size;
    memset(rec->block, 0, size);
    _bigChunks = rec;
    return rec->block;
  }
  // The first older chunk with room, newest first; skipped when no older chunk can have enough.
  Chunk *chunk = nullptr;
  if (_chunks && size <= _olderMaxLeft)
  {
    size_t maxLeft = 0;
    for (Chunk *c = _chunks->next; c && !chunk; c = c->next)
      if (c->left() >= size)
        chunk = c;
      else if (c->left() > maxLeft)
        maxLeft = c->left();
    // A failed scan has seen every older chunk, so the bound becomes exact and later requests
    // above it skip the scan.
    if (!chunk) _olderMaxLeft = maxLeft;
  }
  if (!chunk)
  {
    // The current head is about to become an older chunk, so the bound must cover its remaining
    // room.
    if (_chunks && _chunks->left() > _olderMaxLeft) _olderMaxLeft = _chunks->left();
    chunk = (Chunk *)sq_vm_malloc(_allocCtx, sizeof(Chunk));
    chunk->next = _chunks;
    chunk->start = chunk->current = (uint8_t *)sq_vm_malloc(_allocCtx, _chunkSize);
    chunk->size = _chunkSize;
    _chunks = chunk;
    SQ_ASSERT(size <= chunk->left());
  }
  void *p = chunk->current;
  chunk->current += size;
  return p;
}

void Arena::release()
{
  while (LargeBlock *rec = _bigChunks)
  {
    _bigChunks = rec->next;
    sq_vm_free(rec->ctx, rec->block, rec->size);
    sq_vm_free(_allocCtx, rec, sizeof(LargeBlock));
  }
  while (Chunk *chunk = _chunks)
  {
    _chunks = chunk->next;
    sq_vm_free(_allocCtx, chunk->start, chunk->size);
    sq_vm_free(_allocCtx, chunk, sizeof(Chunk));
  }
  _olderMaxLeft = 0;
}
