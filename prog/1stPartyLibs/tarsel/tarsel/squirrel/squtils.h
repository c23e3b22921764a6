// VM internals shared by every unit: debug assertions and the growable vector over an allocation context.
#pragma once

#include "sqmem.h"

#include <debug/kor_assert.h>

#include <new>
#include <stddef.h>
#include <string.h>
#include <utility>

// Debug assertions report to the engine's assertion handler and execution goes on; release builds drop them.
#ifdef NDEBUG
#define SQ_ASSERT(cond) ((void)0)
#define SQ_ASSERT_TEXT(text) ((void)0)
#else
#define SQ_ASSERT(cond) KOR_ASSERT(cond)
// Reports a failed check under the given condition text.
#define SQ_ASSERT_TEXT(text)                                                                                           \
  do                                                                                                                   \
  {                                                                                                                    \
    if (kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__, text, nullptr)) kor_debug_trap();                   \
  } while (0)
#endif

// The offset of a member of a type with virtual functions (well defined with GCC and Clang).
#define SQ_OFFSETOF(type, member)                                                                                      \
  ([]() constexpr {                                                                                                    \
    _Pragma("GCC diagnostic push")                                                                                     \
        _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") return offsetof(type, member);                        \
    _Pragma("GCC diagnostic pop")                                                                                      \
  }())

// A vector with 32-bit size and capacity whose storage comes from an allocation context. Elements move by their
// bytes when the storage is reallocated, so T must not hold pointers into itself.
template <typename T> class sqvector
{
public:
  explicit sqvector(SQAllocContext ctx) : _vals(nullptr), _allocctx(ctx), _size(0), _allocated(0) {}
  sqvector(const sqvector &) = delete;
  sqvector &operator=(const sqvector &) = delete;
  ~sqvector() { release(); }

  // Drops every element and frees the storage.
  void release()
  {
    for (uint32_t i = 0; i < _size; i++) _vals[i].~T();
    sq_vm_free(_allocctx, _vals, size_t(_allocated) * sizeof(T));
    _vals = nullptr;
    _size = _allocated = 0;
  }
  // Makes the capacity at least n (exactly n when it grows).
  void reserve(uint32_t n)
  {
    if (n > _allocated) _realloc(n);
  }
  // Sets the size to n: new elements are copies of fill, the capacity grows to exactly n when needed.
  void resize(uint32_t n, const T &fill = T())
  {
    if (n > _allocated)
    {
      T keep(fill); // fill may live in this vector
      _realloc(n);
      for (uint32_t i = _size; i < n; i++) new (&_vals[i]) T(keep);
    }
    else
    {
      for (uint32_t i = _size; i < n; i++) new (&_vals[i]) T(fill);
      for (uint32_t i = n; i < _size; i++) _vals[i].~T();
    }
    _size = n;
  }
  void shrinktofit()
  {
    if (_size < _allocated) _realloc(_size);
  }
  void copy(const sqvector &v)
  {
    resize(0);
    reserve(v._size);
    for (uint32_t i = 0; i < v._size; i++) new (&_vals[i]) T(v._vals[i]);
    _size = v._size;
  }
  T &push_back(const T &val)
  {
    if (_size == _allocated)
    {
      T keep(val); // val may live in this vector
      _grow();
      return *new (&_vals[_size++]) T(std::move(keep));
    }
    return *new (&_vals[_size++]) T(val);
  }
  T &push_back(T &&val)
  {
    if (_size == _allocated)
    {
      T keep(std::move(val));
      _grow();
      return *new (&_vals[_size++]) T(std::move(keep));
    }
    return *new (&_vals[_size++]) T(std::move(val));
  }
  void pop_back()
  {
    _size--;
    _vals[_size].~T();
  }
  // Inserts at idx; a full vector grows by exactly one element.
  void insert(uint32_t idx, const T &val)
  {
    T keep(val);
    if (_size == _allocated) _realloc(_size + 1);
    memmove((void *)&_vals[idx + 1], (void *)&_vals[idx], size_t(_size - idx) * sizeof(T));
    new (&_vals[idx]) T(std::move(keep));
    _size++;
  }
  // Removes the element at idx; the tail moves down as raw bytes.
  void remove(uint32_t idx)
  {
    alignas(T) unsigned char taken[sizeof(T)];
    memcpy(taken, (void *)&_vals[idx], sizeof(T));
    memmove((void *)&_vals[idx], (void *)&_vals[idx + 1], size_t(_size - idx - 1) * sizeof(T));
    _size--;
    // Destroyed only once the vector is consistent again, since a release may run code.
    reinterpret_cast<T *>(taken)->~T();
  }
  T &top() const { return _vals[_size - 1]; }
  uint32_t size() const { return _size; }
  uint32_t capacity() const { return _allocated; }
  bool empty() const { return _size == 0; }
  T &operator[](uint32_t pos) const { return _vals[pos]; }
  T *begin() const { return _vals; }
  T *end() const { return _vals + _size; }

  T *_vals;
  SQAllocContext _allocctx;

private:
  void _grow() { _realloc(_allocated ? _allocated * 2 : 4); }
  void _realloc(uint32_t newsize)
  {
    _vals = (T *)sq_vm_realloc(_allocctx, _vals, size_t(_allocated) * sizeof(T), size_t(newsize) * sizeof(T));
    _allocated = newsize;
  }

  uint32_t _size;
  uint32_t _allocated;
};
