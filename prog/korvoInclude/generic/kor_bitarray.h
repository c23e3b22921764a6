// Bitarray: an array of bits kept in 32-bit words from an allocator.
#pragma once

#include <generic/kor_vector.h>

#include <cstdint>

class Bitarray
{
public:
  // A null allocator means the default one.
  explicit Bitarray(IMemAlloc *allocator = nullptr) : words(kor::MemPtrAllocator(allocator)) {}

  int size() const { return bitCount; }
  bool get(int i) const { return (words[unsigned(i) >> 5] >> (unsigned(i) & 31)) & 1; }
  void set(int i) { words[unsigned(i) >> 5] |= 1u << (unsigned(i) & 31); }
  void reset(int i) { words[unsigned(i) >> 5] &= ~(1u << (unsigned(i) & 31)); }

  // Keeps the first min(old, new) bits; the bits gained start clear.
  void resize(int bits)
  {
    if (bits < 0) bits = 0;
    if (bits < bitCount && (bits & 31)) words[unsigned(bits) >> 5] &= (1u << (bits & 31)) - 1;
    words.resize((unsigned(bits) + 31) >> 5);
    bitCount = bits;
  }

private:
  kor::Vector<uint32_t> words;
  int bitCount = 0;
};
