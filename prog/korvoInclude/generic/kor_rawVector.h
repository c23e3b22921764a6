// Growable array of plain elements laid out as kor::Vector (data, allocator, count, capacity).
// Stands in for kor::Vector in the name map and the sorted string maps; elements move by memory copies only.
#pragma once

#include <memory/kor_memBase.h>

#include <stdint.h>
#include <string.h>
#include <type_traits>

namespace kor
{
template <typename T> struct RawVector
{
  static_assert(std::is_trivially_copyable_v<T>, "RawVector moves its elements as bytes");

  T *data = nullptr;
  IMemAlloc *allocator;
  uint32_t count = 0;
  uint32_t capacity = 0;

  explicit RawVector(IMemAlloc *a) : allocator(a) {}
  RawVector(const RawVector &) = delete;
  RawVector &operator=(const RawVector &) = delete;
  ~RawVector() { allocator->free(data); }

  T &operator[](uint32_t i) { return data[i]; }
  const T &operator[](uint32_t i) const { return data[i]; }

  void push_back(const T &v)
  {
    if (count == capacity) grow(count + 1);
    data[count++] = v;
  }

  // Removes element i; the later elements move down by one.
  void erase(uint32_t i)
  {
    memmove(data + i, data + i + 1, (count - i - 1) * sizeof(T));
    count--;
  }

  // Raises the capacity to at least n, never below 16 bytes' worth of elements.
  void reserve(uint32_t n)
  {
    if (n > capacity) set_capacity(n > MIN_CAPACITY ? n : MIN_CAPACITY);
  }

  // Lowers the capacity to the count (never below 16 bytes' worth); an empty array frees its storage.
  void shrink_to_fit()
  {
    if (count == 0) return release();
    uint32_t want = count > MIN_CAPACITY ? count : MIN_CAPACITY;
    if (want < capacity) set_capacity(want);
  }

  // Frees the storage; the array becomes empty.
  void release()
  {
    allocator->free(data);
    data = nullptr;
    count = capacity = 0;
  }

  // Reallocates the storage to exactly cap elements (cap >= count).
  void set_capacity(uint32_t cap)
  {
    data = (T *)allocator->realloc(data, size_t(cap) * sizeof(T));
    capacity = cap;
  }

private:
  static constexpr uint32_t MIN_CAPACITY = sizeof(T) >= 16 ? 1 : uint32_t(16 / sizeof(T));

  // Doubles while the elements take less than 4096 bytes, then grows by half; large blocks try to grow in place.
  void grow(uint32_t need)
  {
    uint32_t cap = need > MIN_CAPACITY ? need : MIN_CAPACITY;
    if (count)
    {
      uint32_t by = size_t(count) * sizeof(T) < 4096 ? count * 2 : count + (count + 1) / 2;
      if (by > cap) cap = by;
    }
    size_t bytes = size_t(cap) * sizeof(T);
    if (bytes >= 4096 && data && allocator->resizeInplace(data, bytes))
    {
      capacity = cap;
      return;
    }
    set_capacity(cap);
  }
};
} // namespace kor
