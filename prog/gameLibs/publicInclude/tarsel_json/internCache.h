// A small cache from short byte sequences to their interned script strings, for converters that meet the same keys
// and words again and again.
#pragma once

#include <sqobject.h>
#include <sqstring.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace tarsel_json
{
// One slot per hash of the bytes; a slot holds a reference to its string while the cache lives, so a hit skips
// the string table's hash and bucket walk and yields the very string the table would. Cheap to set up and drop, as
// converters of small values make one per call.
class InternCache
{
public:
  explicit InternCache(SQSharedState *ss) : ss(ss) {}
  ~InternCache()
  {
    for (unsigned i = 0; i < used; i++) __ObjRelease(slots[filled[i]]);
  }
  InternCache(const InternCache &) = delete;
  InternCache &operator=(const InternCache &) = delete;

  // The interned string of the len bytes at s.
  SQString *get(const char *s, size_t len)
  {
    if (len > kMaxLen) return SQString::Create(ss, s, SQInteger(len));
    Key k = key_of(s, len);
    uint64_t h = hash_of(k, len);
    size_t i = size_t(h >> (64 - kSlotBits));
    uint64_t &word = present[i >> 6], &seenWord = seen[i >> 6], bit = uint64_t(1) << (i & 63);
    // The held key's words are checked first, so that a miss, or a hit of up to kExactLen bytes, does not touch the
    // slot's string, often long out of the caches.
    bool held = (word & bit) != 0;
    if (held && keyA[i] == k.a && keyB[i] == k.b && keyLen[i] == len)
    {
      SQString *c = slots[i];
      if (len <= kExactLen || same_bytes(c->_val + 8, s + 8, len - 8)) return c;
    }
    SQString *str = SQString::Create(ss, s, SQInteger(len));
    // Bytes met for the first time only mark the slot: one-off strings neither evict nor enter it.
    if (!(seenWord & bit) || seenTags[i] != h)
    {
      seenWord |= bit;
      seenTags[i] = h;
      return str;
    }
    if (held)
      __ObjRelease(slots[i]);
    else
    {
      word |= bit;
      filled[used++] = uint8_t(i);
    }
    __ObjAddRef(str);
    slots[i] = str;
    keyA[i] = k.a;
    keyB[i] = k.b;
    keyLen[i] = uint8_t(len);
    return str;
  }

private:
  static constexpr size_t kMaxLen = 48;
  static constexpr int kSlotBits = 8;
  static constexpr size_t kExactLen = 16;

  // Compares len bytes (8 to kMaxLen) in words, none read outside either range.
  static bool same_bytes(const char *a, const char *b, size_t len)
  {
    uint64_t x, y;
    for (size_t i = 0; i + 8 < len; i += 8)
    {
      memcpy(&x, a + i, 8);
      memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    memcpy(&x, a + len - 8, 8);
    memcpy(&y, b + len - 8, 8);
    return x == y;
  }
  // Two words taken from the bytes: the first and last (up to) eight, or for fewer than four the first, middle and
  // last byte. Together with the length they give back every byte of a sequence of up to kExactLen bytes.
  struct Key
  {
    uint64_t a = 0, b = 0;
  };
  static Key key_of(const char *s, size_t len)
  {
    Key k;
    if (len >= 8)
    {
      memcpy(&k.a, s, 8);
      memcpy(&k.b, s + len - 8, 8);
    }
    else if (len >= 4)
    {
      uint32_t x, y;
      memcpy(&x, s, 4);
      memcpy(&y, s + len - 4, 4);
      k.a = x;
      k.b = y;
    }
    else if (len > 0)
      k.a = uint64_t(uint8_t(s[0])) | uint64_t(uint8_t(s[len / 2])) << 8 | uint64_t(uint8_t(s[len - 1])) << 16;
    return k;
  }
  // Mixes the key's words and the length; the top kSlotBits bits pick the slot.
  static uint64_t hash_of(Key k, size_t len)
  {
    uint64_t h = k.a * 0x9E3779B97F4A7C15ULL ^ (k.b + len) * 0xC2B2AE3D27D4EB4FULL;
    return h ^ (h >> 29);
  }

  static constexpr size_t kSlots = size_t(1) << kSlotBits;
  SQSharedState *ss;
  // Which slots hold a string (a bit each) and their indices in the order they were filled.
  uint64_t present[kSlots / 64] = {};
  uint8_t filled[kSlots];
  unsigned used = 0;
  SQString *slots[kSlots];
  // The key and length of the string held, valid where present.
  uint64_t keyA[kSlots];
  uint64_t keyB[kSlots];
  uint8_t keyLen[kSlots];
  // Which slots have seen a string that missed, and its hash: a string enters a slot when its bytes come again.
  uint64_t seen[kSlots / 64] = {};
  uint64_t seenTags[kSlots];
};
} // namespace tarsel_json
