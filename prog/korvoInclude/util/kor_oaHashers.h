// Hash functions of the name maps: wyhash (final version 4), FNV-1 over case-folded bytes, and FNV-1a.
#pragma once

#include <bit>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

static_assert(std::endian::native == std::endian::little, "wyhash reads its words little-endian");

namespace kor_wyhash
{
inline constexpr uint64_t S0 = 0xa0761d6478bd642full;
inline constexpr uint64_t S1 = 0xe7037ed1a0b428dbull;
inline constexpr uint64_t S2 = 0x8ebc6af09c88c6e3ull;
inline constexpr uint64_t S3 = 0x589965cc75374cc3ull;

inline void mum(uint64_t &a, uint64_t &b)
{
  unsigned __int128 r = (unsigned __int128)a * b;
  a = uint64_t(r);
  b = uint64_t(r >> 64);
}

inline uint64_t mix(uint64_t a, uint64_t b)
{
  mum(a, b);
  return a ^ b;
}

inline uint64_t r8(const uint8_t *p)
{
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

inline uint64_t r4(const uint8_t *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// wyhash, final version 4, with the default secret.
inline uint64_t wyhash(const void *key, size_t len, uint64_t seed)
{
  const uint8_t *p = (const uint8_t *)key;
  seed ^= mix(seed ^ S0, S1);
  uint64_t a, b;
  if (len <= 16)
  {
    if (len >= 4)
    {
      size_t q = (len >> 3) << 2;
      a = (r4(p) << 32) | r4(p + q);
      b = (r4(p + len - 4) << 32) | r4(p + len - 4 - q);
    }
    else if (len > 0)
    {
      a = (uint64_t(p[0]) << 16) | (uint64_t(p[len >> 1]) << 8) | p[len - 1];
      b = 0;
    }
    else
      a = b = 0;
  }
  else
  {
    size_t i = len;
    if (i > 48)
    {
      uint64_t see1 = seed, see2 = seed;
      do
      {
        seed = mix(r8(p) ^ S1, r8(p + 8) ^ seed);
        see1 = mix(r8(p + 16) ^ S2, r8(p + 24) ^ see1);
        see2 = mix(r8(p + 32) ^ S3, r8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= see1 ^ see2;
    }
    while (i > 16)
    {
      seed = mix(r8(p) ^ S1, r8(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    a = r8(p + i - 16);
    b = r8(p + i - 8);
  }
  a ^= S1;
  b ^= seed;
  mum(a, b);
  return mix(a ^ S0 ^ len, b ^ S1);
}
} // namespace kor_wyhash

inline constexpr uint32_t FNV_OFFSET_BASIS_32 = 0x811c9dc5u;
inline constexpr uint32_t FNV_PRIME_32 = 16777619u;

// Hashers give the raw hash of len bytes; the map replaces a result of 0.
template <bool CaseInsensitive, typename HashT> struct DefaultOAHasher;

// wyhash with seed 1, low 32 bits.
template <> struct DefaultOAHasher<false, unsigned int>
{
  static unsigned hash(const char *s, size_t len) { return unsigned(kor_wyhash::wyhash(s, len, 1)); }
};

// FNV-1 over the bytes folded through the engine's lower-case table.
template <> struct DefaultOAHasher<true, unsigned int>
{
  static unsigned hash(const char *s, size_t len);
};

template <bool CaseInsensitive, typename HashT> struct FNV1AOAHasher;

template <> struct FNV1AOAHasher<false, unsigned int>
{
  static unsigned hash(const char *s, size_t len)
  {
    uint32_t h = FNV_OFFSET_BASIS_32;
    for (size_t i = 0; i < len; i++) h = (h ^ (unsigned char)s[i]) * FNV_PRIME_32;
    return h;
  }
};

// Whether len bytes of a and b are equal after folding both through the engine's lower-case table.
bool oahash_equal_folded(const char *a, const char *b, size_t len);
