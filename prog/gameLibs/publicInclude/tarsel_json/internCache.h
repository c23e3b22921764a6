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
// the string table's hash and bucket walk and yields the very string the table would.
class InternCache
{
public:
  explicit InternCache(SQSharedState *ss) : ss(ss) {}
  InternCache(const InternCache &) = delete;
  InternCache &operator=(const InternCache &) = delete;

  // The interned string of the len bytes at s.
  SQString *get(const char *s, size_t len)
  {
    if (len > kMaxLen) return SQString::Create(ss, s, SQInteger(len));
    SQObjectPtr &slot = slots[slot_of(s, len)];
    if (sq_type(slot) == OT_STRING)
    {
      SQString *c = slot._unVal.pString;
      if (size_t(c->_len) == len && memcmp(c->_val, s, len) == 0) return c;
    }
    SQString *str = SQString::Create(ss, s, SQInteger(len));
    slot = SQObjectPtr(str);
    return str;
  }

private:
  static constexpr size_t kMaxLen = 48;
  static constexpr int kSlotBits = 8;

  // Mixes the first and last (up to) eight bytes and the length.
  static size_t slot_of(const char *s, size_t len)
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
    return size_t((h ^ (h >> 29)) >> (64 - kSlotBits));
  }

  SQSharedState *ss;
  SQObjectPtr slots[size_t(1) << kSlotBits];
};
} // namespace tarsel_json
