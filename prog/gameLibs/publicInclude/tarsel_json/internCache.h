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
    uint64_t h = hash_of(s, len);
    size_t i = size_t(h >> (64 - kSlotBits));
    uint64_t &word = present[i >> 6], &seenWord = seen[i >> 6], bit = uint64_t(1) << (i & 63);
    // The tag is checked first, so that a miss does not touch the slot's string, often long out of the caches.
    bool held = (word & bit) != 0;
    if (held && tags[i] == h)
    {
      SQString *c = slots[i];
      if (size_t(c->_len) == len && same_bytes(c->_val, s, len)) return c;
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
    tags[i] = h;
    return str;
  }

private:
  static constexpr size_t kMaxLen = 48;
  static constexpr int kSlotBits = 8;

  // Compares len bytes (at most kMaxLen) in words, none read outside either range.
  static bool same_bytes(const char *a, const char *b, size_t len)
  {
    if (len < 8)
    {
      for (size_t i = 0; i < len; i++)
        if (a[i] != b[i]) return false;
      return true;
    }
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
  // Mixes the first and last (up to) eight bytes and the length; the top kSlotBits bits pick the slot.
  static uint64_t hash_of(const char *s, size_t len)
  {
    uint64_t a = 0, b = 0;
    if (len >= 8)
    {
      memcpy(&a, s, 8);
      memcpy(&b, s + len - 8, 8);
    }
    else if (len >= 4)
    {
      uint32_t x, y;
      memcpy(&x, s, 4);
      memcpy(&y, s + len - 4, 4);
      a = x;
      b = y;
    }
    else if (len > 0)
      a = uint64_t(uint8_t(s[0])) | uint64_t(uint8_t(s[len / 2])) << 8 | uint64_t(uint8_t(s[len - 1])) << 16;
    uint64_t h = a * 0x9E3779B97F4A7C15ULL ^ (b + len) * 0xC2B2AE3D27D4EB4FULL;
    return h ^ (h >> 29);
  }

  static constexpr size_t kSlots = size_t(1) << kSlotBits;
  SQSharedState *ss;
  // Which slots hold a string (a bit each) and their indices in the order they were filled.
  uint64_t present[kSlots / 64] = {};
  uint8_t filled[kSlots];
  unsigned used = 0;
  SQString *slots[kSlots];
  uint64_t tags[kSlots]; // the hash of the string held, valid where present
  // Which slots have seen a string that missed, and its hash: a string enters a slot when its bytes come again.
  uint64_t seen[kSlots / 64] = {};
  uint64_t seenTags[kSlots];
};
} // namespace tarsel_json
