// ZeBencode and ZeBencoder: the bencode reader with the info-hash of "info", and the writer.
#include <zenmo2/zeBencode.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeStr.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

namespace
{
inline bool isDigit(char c)
{
  return c >= '0' && c <= '9';
}

inline void advance(const char *&cursor, unsigned &remaining, unsigned n)
{
  cursor += n;
  remaining -= n;
}
} // namespace

// The first byte picks the reader; lists and dicts come back here for their items. A failure
// refuses the whole text, and by then a list or dict may have moved the cursor past its opening
// byte. The nullptr keeps a nested "info" key from touching the torrent's hash.
bool ZeBencode::doDecode(const char *&cursor, unsigned &remaining, ZeParserVal &out)
{
  if (!remaining) return false;
  switch (*cursor)
  {
  case 'i':
    return decodeInt(cursor, remaining, out);
  case 'l':
    return decodeList(cursor, remaining, out);
  case 'd':
    return decodeDict(cursor, remaining, out, nullptr);
  default:
    return isDigit(*cursor) ? decodeString(cursor, remaining, out) : false;
  }
}

bool ZeBencode::decodeInt(const char *&cursor, unsigned &remaining, ZeParserVal &out)
{
  if (!remaining || *cursor != 'i') return false;
  const char *p = cursor + 1, *end = cursor + remaining;
  bool negative = p < end && *p == '-';
  if (negative) p++;
  if (p == end) return false;

  // Magnitudes up to 2^63 - 1, or 2^63 for a negative value.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t magnitude = 0;
  for (; p < end && *p != 'e'; p++)
  {
    if (!isDigit(*p)) return false;
    unsigned digit = unsigned(*p - '0');
    // Tested before multiplying, so the new magnitude can't pass limit. For 9223372036854775808
    // the last step has magnitude 922337203685477580 and digit 8: the positive limit gives
    // 922337203685477579 and the number is refused, the negative one gives 922337203685477580 and
    // it passes.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (p == end) return false;
  // Negating as unsigned lets a magnitude of 2^63 become INT64_MIN without signed overflow.
  int64_t value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  setValue<ZeParserVal::ValueI>(out, value); // "ie" and "i-e" read as 0
  advance(cursor, remaining, unsigned(p + 1 - cursor));
  return true;
}

// Yields a view into the input, not a copy, so data is usable only while the input buffer lives.
// For "4:spam" size is 4 and the cursor moves 6 bytes; "0:" is a valid empty string. On failure
// the cursor hasn't moved.
bool ZeBencode::decodeString(const char *&cursor, unsigned &remaining, const char *&data, unsigned &size)
{
  if (!remaining || *cursor == ':') return false;
  const char *p = cursor, *end = cursor + remaining;
  // The length can't exceed the input, which fits in 32 bits: anything longer is too long, whatever its digits.
  uint64_t length = 0;
  for (; p < end && *p != ':'; p++)
  {
    if (!isDigit(*p)) return false;
    // Growth stops at the first length above UINT_MAX, at most 42949672959, so 64 bits can't wrap.
    if (length <= UINT_MAX) length = length * 10 + unsigned(*p - '0');
  }
  if (p == end) return false;
  p++;
  if (length > uint64_t(end - p)) return false;
  data = p;
  size = unsigned(length);
  advance(cursor, remaining, unsigned(p + length - cursor));
  return true;
}

bool ZeBencode::decodeString(const char *&cursor, unsigned &remaining, ZeParserVal &out)
{
  const char *data;
  unsigned size;
  if (!decodeString(cursor, remaining, data, size)) return false;
  setValue<ZeParserVal::ValueS>(out, newBytes(data, size));
  return true;
}

bool ZeBencode::decodeList(const char *&cursor, unsigned &remaining, ZeParserVal &out)
{
  if (!remaining || *cursor != 'l') return false;
  Nesting nesting(depth);
  if (!nesting.ok) return false;
  advance(cursor, remaining, 1);

  // Open lists share elementStack, and mark.base is where this one's items begin: an inner list
  // takes its own items and leaves the outer ones in place.
  StackMark<std::vector<ZeParserVal>> mark(elementStack);
  while (remaining)
  {
    if (*cursor == 'e')
    {
      advance(cursor, remaining, 1);
      setValue<ZeParserVal::ValueA>(out, popArray(mark.base));
      return true;
    }
    // Decoded apart from the stack, which the item's own items may grow and move.
    ZeParserVal item;
    if (!doDecode(cursor, remaining, item)) return false;
    elementStack.push_back(std::move(item));
  }
  return false;
}

// infoHash changes only once the closing 'e' is reached, by way of the local digest; a failed
// parse or a dict without "info" leaves it as it was.
bool ZeBencode::decodeDict(const char *&cursor, unsigned &remaining, ZeParserVal &out, std::vector<char> *infoHash)
{
  if (!remaining || *cursor != 'd') return false;
  Nesting nesting(depth);
  if (!nesting.ok) return false;
  advance(cursor, remaining, 1);

  StackMark<std::vector<Member>> mark(memberStack);
  std::vector<char> digest;
  while (remaining)
  {
    if (*cursor == 'e')
    {
      advance(cursor, remaining, 1);
      setValue<ZeParserVal::ValueD>(out, popDict(mark.base));
      if (infoHash && !digest.empty()) infoHash->swap(digest);
      return true;
    }
    const char *key;
    unsigned keySize;
    if (!decodeString(cursor, remaining, key, keySize) || !remaining) return false;
    const char *raw = cursor;
    ZeParserVal value;
    if (!doDecode(cursor, remaining, value)) return false;
    // The hash covers the value's bytes as they stand in the input, not a re-encoding: in
    // "d4:infod1:ai1eee" that is the 8 bytes "d1:ai1ee".
    if (infoHash && keySize == 4 && memcmp(key, "info", 4) == 0) ZeStr::sha1(raw, size_t(cursor - raw), digest);
    memberStack.emplace_back(std::string(key, keySize), std::move(value));
  }
  return false;
}

bool ZeBencode::doDecodeTorrent(const char *&cursor, unsigned &remaining, ZeParserVal &out, std::vector<char> &infoHash)
{
  if (remaining && *cursor == 'd') return decodeDict(cursor, remaining, out, &infoHash);
  return doDecode(cursor, remaining, out);
}

// The UINT_MAX test guards the narrowing to unsigned. True means that the root value was complete,
// not that infoHash was set: a root without "info", or one that isn't a dict, leaves it alone.
bool ZeBencode::decodeTorrent(const std::vector<char> &data, std::vector<char> &infoHash)
{
  if (data.empty() || data.size() > UINT_MAX) return false;
  const char *cursor = data.data();
  unsigned remaining = unsigned(data.size());
  depth = 0;
  return doDecodeTorrent(cursor, remaining, root, infoHash);
}

// The writer.

namespace
{
void appendInt(std::string &out, int64_t value)
{
  // Room for the longest value, -9223372036854775808 with its 20 characters. to_chars writes no
  // terminating zero, so its end pointer bounds the append.
  char text[24];
  out.push_back('i');
  out.append(text, std::to_chars(text, text + sizeof(text), value).ptr);
  out.push_back('e');
}

void appendBytes(std::string &out, const char *data, size_t size)
{
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof(text), size).ptr);
  out.push_back(':');
  out.append(data, size);
}
} // namespace

// Encodes everything in memory first, so a value that can't be encoded fails before the file is
// touched.
bool ZeBencoder::save(const ZePath &path) const
{
  std::string text;
  if (!saveVal(text, root)) return false;
  return ZeFs::saveFile(path, text);
}

// Calls itself for the items of lists and dicts. A bool is written as an integer and so reads back
// as one. On failure out keeps the part already written, which the caller has to drop.
bool ZeBencoder::saveVal(std::string &out, const ZeParserVal &v)
{
  if (v.isBool())
    out += v.b() ? "i1e" : "i0e";
  else if (v.isInt())
    appendInt(out, v.i());
  else if (v.isString())
    appendBytes(out, v.t().data(), v.t().size());
  else if (v.isArray())
  {
    out.push_back('l');
    for (const ZeParserVal &element : v.a())
      if (!saveVal(out, element)) return false;
    out.push_back('e');
  }
  else if (v.isDict())
  {
    out.push_back('d');
    for (const auto &entry : v.o())
    {
      appendBytes(out, entry.first.data(), entry.first.size());
      if (!saveVal(out, entry.second)) return false;
    }
    out.push_back('e');
  }
  else
  {
    ZeDebug::out("Value type incompatible with bencode");
    return false;
  }
  return true;
}
