// ZeJson reads JSON text into a ZeParserVal tree; ZeJsoner writes a tree out as compact JSON.
#pragma once

#include <zenmo2/zeParserVal.h>

#include <string>
#include <vector>

// Separators between items may be missing, doubled or trailing, and bytes after the top-level value are
// ignored; any other byte where a value should begin fails the read.
class ZeJson : public ZeParser
{
public:
  // One value after optional white space; true without a value when only white space remains.
  bool doDecode(const char *&cursor, unsigned &remaining, ZeParserVal &out) override;
  bool decodeString(const char *&cursor, unsigned &remaining, ZeParserVal &out);
  // Decimal numbers with an optional fraction and exponent: with either a real, else an integer (saturated).
  bool decodeNumber(const char *&cursor, unsigned &remaining, ZeParserVal &out);
  bool decodeBool(const char *&cursor, unsigned &remaining, ZeParserVal &out);
  bool decodeNull(const char *&cursor, unsigned &remaining, ZeParserVal &out);
  bool decodeObject(const char *&cursor, unsigned &remaining, ZeParserVal &out);
  bool decodeArray(const char *&cursor, unsigned &remaining, ZeParserVal &out);
  // Appends the UTF-8 form of the escape at `cursor` (its 'u'); a surrogate pair written as two escapes
  // gives one character, a lone surrogate U+FFFD.
  bool decodeUnicode(const char *&cursor, unsigned &remaining, std::vector<char> &out);
};

// Writes bools, integers, strings, arrays and dictionaries; any other value fails with a logged message.
class ZeJsoner : public ZeJson
{
public:
  // Append to `out`, which keeps what was appended before a failure.
  bool save(std::string &out) const { return saveVal(out, root); }
  // Writes nothing unless the whole tree could be written.
  bool save(const ZePath &path) const;
  bool saveVal(std::string &out, const ZeParserVal &v) const;
  // A quoted string: quote, backslash, slash and every control byte escaped, other bytes as they are.
  bool saveStr(std::string &out, const std::vector<char> &bytes) const;
};
