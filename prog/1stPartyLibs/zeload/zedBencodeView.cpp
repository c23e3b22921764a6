// The in-place bencode document: validation with the SDK reader's rules, skipping, and value views.
#include "zedBencodeView.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{
// How deep containers may nest, as in ZeParser::MAX_DEPTH.
const unsigned MAX_DEPTH = 512;
// Containers this large, down to this many levels, have their ends noted so that skipping them costs nothing.
const size_t NOTED_SIZE = 256;
const unsigned NOTED_LEVELS = 3;

inline bool isDigit(char c)
{
  return c >= '0' && c <= '9';
}

// A string of a validated document: its bytes, and the position past it.
inline const char *readString(const char *p, std::string_view &bytes)
{
  size_t length = 0;
  for (; *p != ':'; p++) length = length * 10 + size_t(*p - '0');
  bytes = std::string_view(p + 1, length);
  return p + 1 + length;
}

// Past a valid integer at `p` ("i"), or null: digits (any number, leading zeros too) after an optional "-", up to
// the "e", their value within 64 bits.
inline const char *validInt(const char *p, const char *limit)
{
  const char *q = p + 1;
  const bool negative = q < limit && *q == '-';
  if (negative) q++;
  while (q < limit && *q == '0') q++;
  const char *digits = q;
  while (q < limit && isDigit(*q)) q++;
  if (q == limit || *q != 'e') return nullptr;
  const size_t count = size_t(q - digits);
  if (count < 19) return q + 1;
  if (count > 19) return nullptr;
  uint64_t magnitude = 0; // 19 digits fit in 64 bits unsigned
  for (const char *d = digits; d < q; d++) magnitude = magnitude * 10 + unsigned(*d - '0');
  return magnitude <= (negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX)) ? q + 1 : nullptr;
}

// Past a valid string at `p` (a digit), or null. The length can't exceed the input, which fits in 32 bits: anything
// longer is too long, whatever its digits.
inline const char *validString(const char *p, const char *limit)
{
  uint64_t length = 0;
  const char *q = p;
  for (; q < limit && *q != ':'; q++)
  {
    if (!isDigit(*q)) return nullptr;
    if (length <= UINT_MAX) length = length * 10 + unsigned(*q - '0');
  }
  if (q == limit) return nullptr;
  q++;
  if (length > uint64_t(limit - q)) return nullptr;
  return q + length;
}

inline int64_t readInt(const char *p)
{
  p++;
  bool negative = *p == '-';
  if (negative) p++;
  uint64_t magnitude = 0;
  for (; *p != 'e'; p++) magnitude = magnitude * 10 + unsigned(*p - '0');
  return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}
} // namespace

ZedBencodeDoc::ZedBencodeDoc(const char *data, size_t size, ZedBencodeWatch *watch)
    : begin(data), limit(data + size), watch(watch)
{
  if (size && size <= UINT_MAX) ok = validate(begin, 0, watch ? 0 : -1) != nullptr;
  std::sort(noted.begin(), noted.end(), [](const Noted &a, const Noted &b) { return a.start < b.start; });
  if (watch) watch->finished(ok);
}

const char *ZedBencodeDoc::validate(const char *p, unsigned depth, int follow)
{
  if (p >= limit) return nullptr;
  const char c = *p;
  if (c == 'i') return validInt(p, limit);
  if (isDigit(c)) return validString(p, limit);
  if (c != 'l' && c != 'd') return nullptr;
  if (depth + 1 > MAX_DEPTH) return nullptr;
  const char *q = p + 1;
  size_t items = 0;
  // The watched list reports its elements in runs, from `run` on.
  const bool watching = c == 'l' && follow == 2 && !watched;
  if (watching) watched = p;
  const char *run = q;
  for (; q < limit; items++)
  {
    if (watching && items && items % ZedBencodeWatch::STRIDE == 0)
    {
      watch->validated(p, items - ZedBencodeWatch::STRIDE, ZedBencodeWatch::STRIDE, run, q);
      run = q;
    }
    if (*q == 'e')
    {
      if (depth < NOTED_LEVELS && size_t(q + 1 - p) >= NOTED_SIZE) noted.push_back(Noted{p, q + 1, items});
      if (watching)
        watch->validated(p, items - items % ZedBencodeWatch::STRIDE, items % ZedBencodeWatch::STRIDE, run, q);
      return q + 1;
    }
    int next = -1;
    if (c == 'd')
    {
      if (!isDigit(*q)) return nullptr; // keys are strings
      const char *key = q;
      q = validString(q, limit);
      if (!q || q == limit) return nullptr;
      if (follow == int(depth) && follow < 2)
      {
        std::string_view bytes;
        readString(key, bytes);
        if (bytes == watch->keys[follow]) next = follow + 1;
      }
    }
    // Scalars are checked in place, containers one level down.
    if (*q == 'i')
      q = validInt(q, limit);
    else if (isDigit(*q))
      q = validString(q, limit);
    else
      q = validate(q, depth + 1, next);
    if (!q) return nullptr;
  }
  return nullptr;
}

const ZedBencodeDoc::Noted *ZedBencodeDoc::find(const char *p) const
{
  auto it =
      std::lower_bound(noted.begin(), noted.end(), p, [](const Noted &e, const char *key) { return e.start < key; });
  return it != noted.end() && it->start == p ? &*it : nullptr;
}

size_t zed_bencode_count(const ZedBVal &list)
{
  if (!list.isList()) return 0;
  if (list.doc)
    if (const ZedBencodeDoc::Noted *known = list.doc->find(list.p)) return known->items;
  size_t items = 0;
  for (const char *q = list.p + 1; *q != 'e'; items++) q = zed_bencode_skip(list.doc, q);
  return items;
}

const char *zed_bencode_skip(const ZedBencodeDoc *doc, const char *p)
{
  switch (*p)
  {
  case 'i':
    while (*p != 'e') p++;
    return p + 1;
  case 'l':
  case 'd':
  {
    if (doc)
      if (const ZedBencodeDoc::Noted *known = doc->find(p)) return known->end;
    const bool dict = *p == 'd';
    const char *q = p + 1;
    while (*q != 'e')
    {
      if (dict)
      {
        std::string_view key;
        q = readString(q, key);
      }
      q = zed_bencode_skip(doc, q);
    }
    return q + 1;
  }
  default:
  {
    std::string_view bytes;
    return readString(p, bytes);
  }
  }
}

int64_t ZedBVal::i() const
{
  if (isInt()) return readInt(p);
  if (!isString()) return 0;
  std::string_view bytes = t();
  if (bytes.empty()) return 0;
  return strtoll(std::string(bytes).c_str(), nullptr, 10);
}

std::string ZedBVal::s() const
{
  if (isString()) return std::string(t());
  if (!isInt()) return std::string();
  char text[24];
  return std::string(text, std::to_chars(text, text + sizeof(text), readInt(p)).ptr);
}

std::string_view ZedBVal::t() const
{
  if (!isString()) return std::string_view();
  std::string_view bytes;
  readString(p, bytes);
  return bytes;
}

std::string_view ZedBVal::raw() const
{
  return p ? std::string_view(p, size_t(end() - p)) : std::string_view();
}

const char *ZedBVal::end() const
{
  return zed_bencode_skip(doc, p);
}

ZedBDict::ZedBDict(const ZedBVal &v)
{
  if (!v.isDict())
  {
    stop = v.p ? v.end() : nullptr;
    return;
  }
  const char *q = v.p + 1;
  while (*q != 'e')
  {
    std::string_view key;
    q = readString(q, key);
    ZedBVal value(v.doc, q);
    q = zed_bencode_skip(v.doc, q);
    add(key, value);
  }
  stop = q + 1;
}

void ZedBDict::add(std::string_view key, const ZedBVal &value)
{
  if (count < INLINE)
    small[count] = Entry(key, value);
  else
    more.emplace_back(key, value);
  count++;
}

ZedBVal ZedBDict::at(std::string_view key) const
{
  for (unsigned i = count; i-- > 0;)
    if (entry(i).first == key) return entry(i).second;
  return ZedBVal();
}

std::vector<ZedBDict::Entry> ZedBDict::sorted() const
{
  std::vector<Entry> all;
  all.reserve(count);
  for (unsigned i = 0; i < count; i++) all.push_back(entry(i));
  std::stable_sort(all.begin(), all.end(), [](const Entry &a, const Entry &b) { return a.first < b.first; });
  std::vector<Entry> unique;
  unique.reserve(all.size());
  for (size_t i = 0; i < all.size(); i++)
    if (i + 1 == all.size() || all[i + 1].first != all[i].first) unique.push_back(all[i]);
  return unique;
}
