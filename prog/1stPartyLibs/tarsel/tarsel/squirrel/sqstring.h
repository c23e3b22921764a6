// Interned strings and the family's string table: one object per distinct byte sequence, compared by identity.
#pragma once

#include "sqobject.h"

#define SQ_FNV_OFFSET_BASIS 0xCBF29CE484222325ULL
#define SQ_FNV_PRIME 0x100000001B3ULL

// FNV over at most 31 bytes sampled from the end towards the start, each byte taken as signed.
inline SQHash _hashstr(const SQChar *s, size_t len)
{
  SQHash h = SQ_FNV_OFFSET_BASIS;
  size_t step = (len >> 5) + 1;
  for (size_t i = len; i >= step; i -= step)
  {
    h ^= SQHash(int64_t((signed char)s[i - 1]));
    h *= SQ_FNV_PRIME;
  }
  return h;
}

struct SQString : public SQRefCounted
{
  // The interned string of the first len bytes of s (len < 0: up to the terminating zero).
  static SQString *Create(SQSharedState *ss, const SQChar *s, SQInteger len = -1);
  // One step of iteration over the bytes: key the position, value the byte as a signed integer.
  SQInteger Next(const SQObjectPtr &refpos, SQObjectPtr &outkey, SQObjectPtr &outval);
  void Release() override;

  SQSharedState *_owner;
  SQString *_next; // next string of the same bucket
  SQInteger _len;
  SQHash _hash;
  SQChar _val[1]; // _len bytes and a terminating zero
};

// Bytes of the block that holds a string of len characters.
inline size_t sq_string_block_size(SQInteger len)
{
  return SQ_OFFSETOF(SQString, _val) + size_t(len) + 1;
}

struct SQStringTable
{
  explicit SQStringTable(SQSharedState *ss);
  // Frees the buckets only: by then every string has been released.
  ~SQStringTable();
  SQString *Add(const SQChar *s, SQInteger len);
  void Remove(SQString *bs);

  SQString **_buckets;
  SQInteger _numbuckets; // a power of two
  SQInteger _numstrings;
  SQSharedState *_owner;

private:
  void Resize(SQInteger size);
  void AllocNodes(SQInteger size);
};
