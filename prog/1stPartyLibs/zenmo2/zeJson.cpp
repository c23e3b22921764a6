// ZeJson and ZeJsoner: a recursive-descent JSON reader over a byte range, and the compact writer.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeJson.h>

#include "zeNumber.h"

#include <charconv>
#include <cstdint>
#include <cstring>

// Turns a byte range into a tree of ZeParserVal, and turns such a tree back into compact text.
// doDecode picks a reader by the first byte, and the array and object readers call it again for
// what they contain. Finished items wait on elementStack or memberStack until the closing bracket,
// then move into a container of their own. The readers pass along one cursor and one count of
// remaining bytes, which must move together. A reader that can't go on returns false, and that
// passes up through every level. The writer walks the tree in the same recursive way and appends
// to a single string.
typedef ZeParserVal::Bytes Bytes;

namespace
{
// isspace in the C locale.
inline bool isSpace(char c)
{
  return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool isDigit(char c)
{
  return c >= '0' && c <= '9';
}

// The caller must know that n bytes remain: the count is unsigned and would wrap to a huge number
// instead of going below zero.
inline void advance(const char *&cursor, unsigned &remaining, unsigned n)
{
  cursor += n;
  remaining -= n;
}
inline void skipSpace(const char *&cursor, unsigned &remaining)
{
  while (remaining && isSpace(*cursor)) advance(cursor, remaining, 1);
}
// Separators are optional and may repeat.
inline void skipSeparators(const char *&cursor, unsigned &remaining, char sep)
{
  while (remaining && (isSpace(*cursor) || *cursor == sep)) advance(cursor, remaining, 1);
}

// Four hexadecimal digits.
bool readHex4(const char *p, unsigned &unit)
{
  // No bound is checked here, so the caller must have four readable bytes at p. After a failure,
  // unit holds just the digits read so far.
  unit = 0;
  for (int i = 0; i < 4; i++)
  {
    char c = p[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = unsigned(c - 'A' + 10);
    else
      return false;
    // Each digit pushes the earlier ones up by four bits: "20AC" goes through 0x2, 0x20 and 0x20A
    // to 0x20AC.
    unit = unit << 4 | d;
  }
  return true;
}

// Writes a code point as one to four bytes. The high bits of the first byte tell the length, and
// each later byte carries six bits under the mark 0x80. Surrogates and values above 0x10FFFF are
// not checked for; readUnicode passes neither.
template <typename Out> void appendUtf8(Out &out, uint32_t cp)
{
  if (cp < 0x80)
    out.push_back(char(cp));
  else if (cp < 0x800)
  {
    out.push_back(char(0xC0 | cp >> 6));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
  else if (cp < 0x10000)
  {
    // For U+20AC the three bytes come out as E2, 82 and AC.
    out.push_back(char(0xE0 | cp >> 12));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
  else
  {
    out.push_back(char(0xF0 | cp >> 18));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// The \u escape whose 'u' is at `cursor`, with the low half of a surrogate pair when a second escape holds it.
template <typename Out> bool readUnicode(const char *&cursor, unsigned &remaining, Out &out)
{
  unsigned unit;
  // Five bytes are the 'u' and its four digits; the length test comes first because readHex4
  // checks no bound.
  if (remaining < 5 || !readHex4(cursor + 1, unit)) return false;
  advance(cursor, remaining, 5);
  uint32_t cp = unit;
  if (unit >= 0xD800 && unit <= 0xDBFF)
  {
    unsigned low;
    // A second escape needs six bytes with its backslash. It is consumed only if it holds a low
    // half; otherwise the cursor stays before it, and the caller reads it as an escape in its own
    // right.
    if (remaining >= 6 && cursor[0] == '\\' && cursor[1] == 'u' && readHex4(cursor + 2, low) && low >= 0xDC00 &&
        low <= 0xDFFF)
    {
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is 0x1F600.
      cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      advance(cursor, remaining, 6);
    }
    else
      cp = 0xFFFD;
  }
  else if (unit >= 0xDC00 && unit <= 0xDFFF)
    cp = 0xFFFD;
  // A half without its partner has become U+FFFD by now, since surrogates have no valid UTF-8
  // form.
  appendUtf8(out, cp);
  return true;
}

// The quoted string at `cursor` (a quote) into `out`, escapes decoded.
template <typename Out> bool readString(const char *&cursor, unsigned &remaining, Out &out)
{
  if (!remaining || *cursor != '"') return false;
  // The scan uses its own pointer, so cursor and remaining move only on success. After a failure,
  // out may still hold the part decoded so far.
  const char *p = cursor + 1, *end = cursor + remaining;
  // The first byte not yet copied. Plain stretches between escapes go to out in one insert.
  const char *run = p;
  for (;;)
  {
    while (p < end && *p != '"' && *p != '\\') p++;
    if (p == end) return false;
    out.insert(out.end(), run, p);
    if (*p == '"') break;
    if (end - p < 2) return false; // a backslash as the last byte
    char e = p[1];
    switch (e)
    {
    case '"':
    case '\'':
    case '/':
    case '\\':
      out.push_back(e);
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'v':
      out.push_back('\v');
      break;
    case 'u':
    {
      const char *u = p + 1;
      unsigned left = unsigned(end - u);
      if (!readUnicode(u, left, out)) return false;
      // readUnicode has already stepped past the digits, and past a second escape if it took one,
      // so the common step of two bytes below must not run.
      p = run = u;
      continue;
    }
    default:
      break; // an unknown escape is dropped whole
    }
    p += 2;
    run = p;
  }
  advance(cursor, remaining, unsigned(p + 1 - cursor));
  return true;
}

bool literal(const char *&cursor, unsigned &remaining, const char *word, unsigned len)
{
  // The length test guards memcmp from reading past the end of the input.
  if (remaining < len || memcmp(cursor, word, len) != 0) return false;
  advance(cursor, remaining, len);
  return true;
}
} // namespace

bool ZeJson::doDecode(const char *&cursor, unsigned &remaining, ZeParserVal &out)
{
  if (!cursor || !remaining) return false;
  skipSpace(cursor, remaining);
  // A byte-order mark may open a document.
  if (depth == 0 && remaining >= 3 && memcmp(cursor, "\xEF\xBB\xBF", 3) == 0)
  {
    advance(cursor, remaining, 3);
    skipSpace(cursor, remaining);
  }
  // Input that is all white space succeeds and leaves out as it was. The array and object readers
  // test remaining after each call, so a missing item inside them still fails.
  if (!remaining) return true;
  switch (*cursor)
  {
  case '"':
    return decodeString(cursor, remaining, out);
  case '[':
    return decodeArray(cursor, remaining, out);
  case '{':
    return decodeObject(cursor, remaining, out);
  case 't':
  case 'f':
    return decodeBool(cursor, remaining, out);
  case 'n':
    return decodeNull(cursor, remaining, out);
  default:
    return isDigit(*cursor) || *cursor == '-' ? decodeNumber(cursor, remaining, out) : false;
  }
}

bool ZeJson::decodeString(const char *&cursor, unsigned &remaining, ZeParserVal &out)
{
  if (!remaining || *cursor != '"') return false;
  // Most strings hold no escape: their bytes are copied once, straight into their container.
  const char *p = cursor + 1, *end = cursor + remaining;
  while (p < end && *p != '"' && *p != '\\') p++;
  if (p < end && *p == '"')
  {
    setValue<ZeParserVal::ValueS>(out, newBytes(cursor + 1, size_t(p - cursor - 1)));
    advance(cursor, remaining, unsigned(p + 1 - cursor));
    return true;
  }
  // Either an escape or a missing closing quote leads here. The cursor has not moved, so
  // readString starts again at the opening quote and finds out which it is.
  Bytes bytes;
  if (!readString(cursor, remaining, bytes)) return false;
  setValue<ZeParserVal::ValueS>(out, newBytes(std::move(bytes)));
  return true;
}

bool ZeJson::decodeUnicode(const char *&cursor, unsigned &remaining, std::vector<char> &out)
{
  // The cursor must stand on the 'u', with the backslash already consumed.
  if (!remaining || *cursor != 'u') return false;
  return readUnicode(cursor, remaining, out);
}

bool ZeJson::decodeNumber(const char *&cursor, unsigned &remaining, ZeParserVal &out)
{
  if (!remaining || (!isDigit(*cursor) && *cursor != '-')) return false;
  const char *p = cursor + 1, *end = cursor + remaining;
  while (p < end && isDigit(*p)) p++;
  bool real = false;
  if (p < end && *p == '.')
  {
    // A dot alone makes the number a real, even with no digit after it: "1." is read as a real 1,
    // while "1" is an integer.
    real = true;
    for (p++; p < end && isDigit(*p);) p++;
  }
  if (p < end && (*p == 'e' || *p == 'E'))
  {
    // An exponent counts only with a digit; otherwise the number ends before the 'e'.
    const char *e = p + 1;
    if (e < end && (*e == '+' || *e == '-')) e++;
    if (e < end && isDigit(*e))
    {
      real = true;
      for (p = e; p < end && isDigit(*p);) p++;
    }
  }

  if (real)
    setValue<ZeParserVal::ValueF>(out, ze_read_real(cursor, size_t(p - cursor)));
  else
  {
    int64_t v = 0;
    std::from_chars_result r = std::from_chars(cursor, p, v);
    // from_chars leaves v alone when the number doesn't fit, so the nearest limit is chosen by the
    // sign: 9223372036854775808 becomes INT64_MAX.
    if (r.ec == std::errc::result_out_of_range) v = *cursor == '-' ? INT64_MIN : INT64_MAX;
    setValue<ZeParserVal::ValueI>(out, v); // a lone '-' reads as 0
  }
  advance(cursor, remaining, unsigned(p - cursor));
  return true;
}

bool ZeJson::decodeBool(const char *&cursor, unsigned &remaining, ZeParserVal &out)
{
  if (literal(cursor, remaining, "true", 4))
    out.assign(true);
  else if (literal(cursor, remaining, "false", 5))
    out.assign(false);
  else
    return false;
  return true;
}

bool ZeJson::decodeNull(const char *&cursor, unsigned &remaining, ZeParserVal &out)
{
  if (!literal(cursor, remaining, "null", 4)) return false;
  // A null leaves the holder empty, the same state as one that was never assigned.
  out.clear();
  return true;
}

bool ZeJson::decodeArray(const char *&cursor, unsigned &remaining, ZeParserVal &out)
{
  if (!remaining || *cursor != '[') return false;
  Nesting nesting(depth);
  // Refused before a byte is consumed. Arrays and objects recurse through doDecode, so each level
  // costs program stack.
  if (!nesting.ok) return false;
  advance(cursor, remaining, 1);
  skipSpace(cursor, remaining);
  // The loop reads *cursor without a test of its own, so remaining must be nonzero at the start of
  // each pass. The checks inside the loop keep this true.
  if (!remaining) return false;

  // Open arrays share elementStack; the items of this one start at mark.base, above those of the
  // enclosing arrays. In [1,[2,3]] the inner array starts at 1, and popArray(1) takes the 2 and
  // the 3 and leaves the 1.
  StackMark<std::vector<ZeParserVal>> mark(elementStack);
  while (*cursor != ']')
  {
    // Decoded apart from the stack, which the element's own items may grow and move.
    ZeParserVal element;
    if (!doDecode(cursor, remaining, element) || !remaining) return false;
    elementStack.push_back(std::move(element));
    // This also takes a comma before the closing bracket, so [1,] holds one element.
    skipSeparators(cursor, remaining, ',');
    if (!remaining) return false;
  }
  advance(cursor, remaining, 1);
  setValue<ZeParserVal::ValueA>(out, popArray(mark.base));
  return true;
}

bool ZeJson::decodeObject(const char *&cursor, unsigned &remaining, ZeParserVal &out)
{
  if (!remaining || *cursor != '{') return false;
  Nesting nesting(depth);
  if (!nesting.ok) return false;
  advance(cursor, remaining, 1);
  skipSpace(cursor, remaining);
  if (!remaining) return false;

  StackMark<std::vector<Member>> mark(memberStack);
  while (*cursor != '}')
  {
    // Only a string can be a key.
    std::string key;
    skipSpace(cursor, remaining);
    if (!readString(cursor, remaining, key) || !remaining) return false;
    skipSeparators(cursor, remaining, ':');
    if (!remaining) return false;
    ZeParserVal value;
    if (!doDecode(cursor, remaining, value) || !remaining) return false;
    // Members wait in the order of the text, repeated keys included; popDict settles which of them
    // wins.
    memberStack.emplace_back(std::move(key), std::move(value));
    skipSeparators(cursor, remaining, ',');
    if (!remaining) return false;
  }
  advance(cursor, remaining, 1);
  setValue<ZeParserVal::ValueD>(out, popDict(mark.base));
  return true;
}

// The writer.

namespace
{
void appendQuoted(std::string &out, const char *data, size_t size)
{
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  // run is the first byte not yet written. It is flushed before each escape and once more after
  // the loop.
  const char *p = data, *end = data + size, *run = data;
  for (; p < end; p++)
  {
    unsigned char c = (unsigned char)*p;
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it is. This needs the unsigned c:
    // where char is signed, such bytes would compare below 0x20.
    if (c >= 0x20 && c != '"' && c != '\\' && c != '/' && c != 0x7F) continue;
    out.append(run, p);
    run = p + 1;
    switch (c)
    {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '/':
      out += "\\/";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  out.append(run, end);
  out.push_back('"');
}
} // namespace

bool ZeJsoner::save(const ZePath &path) const
{
  std::string text;
  // The whole text is built before the file is touched, so a tree that can't be written leaves an
  // existing file as it was.
  if (!saveVal(text, root)) return false;
  return ZeFs::saveFile(path, text);
}

bool ZeJsoner::saveStr(std::string &out, const std::vector<char> &bytes) const
{
  appendQuoted(out, bytes.data(), bytes.size());
  return true;
}

bool ZeJsoner::saveVal(std::string &out, const ZeParserVal &v) const
{
  if (v.isBool())
    out += v.b() ? "true" : "false";
  else if (v.isInt())
  {
    // The longest value, -9223372036854775808, takes 20 characters. to_chars adds no terminator,
    // so the text is appended up to the pointer it returns.
    char number[24];
    out.append(number, std::to_chars(number, number + sizeof(number), v.i()).ptr);
  }
  else if (v.isString())
    saveStr(out, v.t());
  else if (v.isArray())
  {
    out.push_back('[');
    bool first = true;
    for (const ZeParserVal &element : v.a())
    {
      if (!first) out.push_back(',');
      first = false;
      if (!saveVal(out, element)) return false;
    }
    out.push_back(']');
  }
  else if (v.isDict())
  {
    out.push_back('{');
    bool first = true;
    for (const auto &entry : v.o())
    {
      if (!first) out.push_back(',');
      first = false;
      appendQuoted(out, entry.first.data(), entry.first.size());
      out.push_back(':');
      if (!saveVal(out, entry.second)) return false;
    }
    out.push_back('}');
  }
  else
  {
    // An empty holder ends here. One such value anywhere in the tree makes the whole save fail.
    ZeDebug::out("Value type incompatible with JSON");
    return false;
  }
  return true;
}
