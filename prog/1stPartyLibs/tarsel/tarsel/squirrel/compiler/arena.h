// Bump allocation for syntax trees and pass-local data: 8-byte aligned pieces of chunks, released as a whole.
#pragma once

#include <sqmem.h>
#include <squtils.h>

#include <stddef.h>
#include <stdint.h>

class Arena
{
public:
  // No memory is taken before the first allocation; chunkSize must be at least 4096.
  Arena(SQAllocContext ctx, const char *name, size_t chunkSize = 16384);
  ~Arena() { release(); }
  Arena(const Arena &) = delete;
  Arena &operator=(const Arena &) = delete;

  // size bytes aligned to 8, never null: from the newest chunk inline, else from the first older chunk with room
  // or a new chunk; pieces above 4096 bytes get a zero-filled block of their own.
  void *allocate(size_t size)
  {
    size = (size + 7) & ~size_t(7);
    Chunk *chunk = _chunks;
    if (size > 4096 || !chunk || chunk->left() < size) return allocateElsewhere(size);
    void *p = chunk->current;
    chunk->current += size;
    return p;
  }
  // Returns every large block, then every chunk, to the allocation context; the arena may be used again.
  void release();

  struct Chunk
  {
    Chunk *next;
    uint8_t *start;
    uint8_t *current;
    size_t size;
    size_t left() const { return size - size_t(current - start); }
  };
  struct LargeBlock
  {
    LargeBlock *next;
    SQAllocContext ctx;
    void *block;
    size_t size;
  };

  Chunk *_chunks = nullptr;
  SQAllocContext _allocCtx;
  LargeBlock *_bigChunks = nullptr;
  const char *_name;
  size_t _chunkSize;

private:
  // A piece (rounded size) that the newest chunk cannot serve: a large block, an older chunk's room or a new chunk.
  void *allocateElsewhere(size_t size);
  // At least the free room of every chunk but the newest, so hopeless searches of the older ones are skipped.
  size_t _olderMaxLeft = 0;
};

// The base of every object placed in an arena; such objects are never destroyed one by one.
class ArenaObj
{
public:
  virtual ~ArenaObj() = default;
  void *operator new(size_t size, Arena *arena) { return arena->allocate(size); }
  void operator delete(void *, Arena *) {}
  void operator delete(void *) {}
};

// A growable array in an arena: capacity doubles from 4; outgrown storage is abandoned to the arena.
template <typename T> class ArenaVector
{
public:
  explicit ArenaVector(Arena *arena) : _arena(arena) {}

  uint32_t size() const { return _size; }
  bool empty() const { return _size == 0; }
  uint32_t capacity() const { return _capacity; }
  T &operator[](uint32_t i) { return _vals[i]; }
  const T &operator[](uint32_t i) const { return _vals[i]; }
  T &back() { return _vals[_size - 1]; }
  T *begin() { return _vals; }
  T *end() { return _vals + _size; }
  const T *begin() const { return _vals; }
  const T *end() const { return _vals + _size; }
  void pop_back() { _size--; }
  // Inserts v before position i (i at most size()).
  void insert(uint32_t i, const T &v)
  {
    push_back(v);
    for (uint32_t k = _size - 1; k > i; k--) _vals[k] = _vals[k - 1];
    _vals[i] = v;
  }

  void push_back(const T &v)
  {
    if (_size == _capacity)
    {
      T keep = v; // v may live in this vector
      grow();
      new (&_vals[_size++]) T(keep);
      return;
    }
    new (&_vals[_size++]) T(v);
  }

private:
  void grow()
  {
    uint32_t cap = _capacity ? _capacity * 2 : 4;
    T *vals = (T *)_arena->allocate(size_t(cap) * sizeof(T));
    for (uint32_t i = 0; i < _size; i++) new (&vals[i]) T(_vals[i]);
    _vals = vals;
    _capacity = cap;
  }

  Arena *_arena;
  T *_vals = nullptr;
  uint32_t _size = 0;
  uint32_t _capacity = 0;
};

// Lets standard containers take their nodes from an arena; deallocation does nothing.
template <typename T> class StdArenaAllocator
{
public:
  typedef T value_type;
  explicit StdArenaAllocator(Arena *arena) : _arena(arena) {}
  template <typename U> StdArenaAllocator(const StdArenaAllocator<U> &o) : _arena(o._arena) {}
  T *allocate(size_t n) { return (T *)_arena->allocate(n * sizeof(T)); }
  void deallocate(T *, size_t) {}
  template <typename U> bool operator==(const StdArenaAllocator<U> &o) const { return _arena == o._arena; }
  template <typename U> bool operator!=(const StdArenaAllocator<U> &o) const { return _arena != o._arena; }

  Arena *_arena;
};
