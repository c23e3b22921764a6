// A map from non-null pointers to pointers in one open-addressed array: a lookup reads one slot run, no nodes.
#pragma once

#include <memory/kor_memBase.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace SQCompilation
{

// Keys are non-null pointers, values default to null; the slots come from the engine's allocator.
template <typename K, typename V> class PtrMap
{
public:
  PtrMap() = default;
  ~PtrMap()
  {
    if (slots) memfree_anywhere(slots);
  }
  PtrMap(const PtrMap &) = delete;
  PtrMap &operator=(const PtrMap &) = delete;

  // The value slot of key, or null when key has none.
  V *find(K key) const
  {
    if (!count) return nullptr;
    for (size_t i = indexOf(key);; i = (i + 1) & mask)
    {
      if (slots[i].key == key) return &slots[i].value;
      if (!slots[i].key) return nullptr;
    }
  }
  // The value slot of key, made with a null value when key has none.
  V &operator[](K key)
  {
    if ((count + 1) * 2 > capacity()) grow();
    size_t i = indexOf(key);
    while (slots[i].key && slots[i].key != key) i = (i + 1) & mask;
    if (!slots[i].key)
    {
      slots[i].key = key;
      count++;
    }
    return slots[i].value;
  }
  // Calls f on each value, in no particular order.
  template <typename F> void forEachValue(F f) const
  {
    for (size_t i = 0; slots && i <= mask; i++)
      if (slots[i].key) f(slots[i].value);
  }

private:
  struct Slot
  {
    K key;
    V value;
  };
  size_t capacity() const { return slots ? mask + 1 : 0; }
  // Fibonacci hashing of the address: arena pointers differ in their middle bits.
  size_t indexOf(K key) const { return size_t((uint64_t(uintptr_t(key)) * 0x9E3779B97F4A7C15ull) >> shift); }
  // Doubles the slots (256 at first) and places every entry again.
  void grow()
  {
    const size_t old = capacity();
    Slot *previous = slots;
    const size_t size = old ? old * 2 : 256;
    slots = (Slot *)memalloc(size * sizeof(Slot));
    memset((void *)slots, 0, size * sizeof(Slot));
    mask = size - 1;
    shift = 64 - __builtin_ctzll(size);
    for (size_t j = 0; j < old; j++)
    {
      if (!previous[j].key) continue;
      size_t i = indexOf(previous[j].key);
      while (slots[i].key) i = (i + 1) & mask;
      slots[i] = previous[j];
    }
    if (previous) memfree_anywhere(previous);
  }

  Slot *slots = nullptr;
  size_t mask = 0;
  unsigned shift = 64;
  size_t count = 0;
};

} // namespace SQCompilation
