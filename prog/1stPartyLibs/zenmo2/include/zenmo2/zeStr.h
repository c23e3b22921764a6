// The SDK's string functions: split and join, trim and replace, digests, durations, UTF-16 and small readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Orders strings ignoring letter case (bytes through tolower, compared unsigned; a prefix first).
struct ZeStrILess
{
  bool operator()(const std::string &a, const std::string &b) const;
};

class ZeStr
{
public:
  typedef std::vector<std::string> Strings;
  typedef std::set<std::string> StringSet;
  typedef std::set<std::string, ZeStrILess> StringISet;

  // Pieces between separators: a leading separator gives an empty first piece, a trailing one no last piece.
  // An empty text separator gives the whole text as the one piece.
  static Strings explode(std::string_view text, char sep);
  static Strings explode(std::string_view text, std::string_view sep);
  static StringSet explodeSet(std::string_view text, char sep);
  static StringSet explodeSet(std::string_view text, std::string_view sep);

  // Joins the elements, the glue before each element once the result is not empty.
  static std::string implode(const Strings &items, std::string_view glue);
  static std::string implode(const Strings &items, char glue);
  // From index `start`, at most `count` elements (0xFFFFFFFF: all the rest).
  static std::string implode(const Strings &items, std::string_view glue, uint32_t start, uint32_t count);
  static std::string implode(const Strings &items, char glue, uint32_t start, uint32_t count);
  static std::string implode(const std::list<std::string> &items, std::string_view glue);
  static std::string implode(const std::list<std::string> &items, char glue);
  static std::string implode(const StringSet &items, std::string_view glue);
  static std::string implode(const StringSet &items, char glue);
  static std::string implode(const StringISet &items, std::string_view glue);
  static std::string implode(const StringISet &items, char glue);

  // Without space, tab, line feed and carriage return at both ends, and NUL bytes at the end.
  static std::string trim(std::string_view text);

  // Every occurrence replaced, the search going on after the inserted text; an empty `what` changes nothing.
  static std::string replace(std::string_view text, char what, std::string_view with);
  static std::string replace(std::string_view text, char what, char with);
  static std::string replace(std::string_view text, std::string_view what, std::string_view with);
  static std::u16string replace(std::u16string_view text, char16_t what, std::u16string_view with);
  static std::u16string replace(std::u16string_view text, char16_t what, char16_t with);
  static std::u16string replace(std::u16string_view text, std::u16string_view what, std::u16string_view with);

  // Whether the data or text starts with the bytes of `prefix`; false for null pointers and empty data.
  static bool begins(const std::vector<char> &data, const char *prefix);
  static bool begins(const char *text, const char *prefix);

  // The 20-byte SHA-1 digest of the bytes.
  static void sha1(const char *data, size_t len, std::vector<char> &out);
  // Lower-case hex, two digits per byte.
  static std::string hexString(const char *data, size_t len);
  static std::string sha1String(const char *data, size_t len);

  // Groups of a number and a unit (d, h, m, s, ms), summed; 0 for malformed text.
  static uint32_t timeStrToSec(const std::string &text);
  static uint32_t timeStrToMsec(const std::string &text);
  // Short duration texts such as "1H0m0s" and "1m1.5s".
  static std::string timeStr(uint32_t secs);
  static std::string timeStrMs(uint32_t ms);

  // Characters counted by the lengths their lead bytes announce; the bytes after a lead are not checked.
  static size_t utf8Len(const std::string &text);
  // UCS-2 (little-endian units) to UTF-8 and back; empty when the text can't be converted whole.
  static std::string unicodeToUtf(const std::u16string &text);
  static std::string unicodeToUtf(const std::vector<char16_t> &text);
  static void unicodeToUtf(const std::u16string &text, std::string &out);
  static std::u16string utfToUnicode(const std::string &text);
  static void utfToUnicode(const std::string &text, std::u16string &out);

  // A size or speed with one decimal in the largest unit it exceeds half of, e.g. "1.4MB/s".
  static std::string bytesString(long value, const char *gbUnit, const char *mbUnit, const char *kbUnit,
                                 const char *byteUnit);

  // One argument quoted for a POSIX shell so that no character of it is special; empty for null or empty.
  static std::string screenCmdLineParam(const char *arg);
  // argv[first..argc-1] quoted and joined by spaces; null and empty entries are skipped.
  static std::string getCmdLineString(const char *const *argv, int argc, int first);

  // Sets name[0], name[1], ... to the values; false at the first null value.
  static bool uriArray(std::map<std::string, std::string> &params, const std::string &name, const char **values,
                       unsigned count);

  // key=value lines: the key before the first '=', the value up to the line end without one trailing '\r'.
  static std::map<std::string, std::string> strMap(const std::vector<char> &data);
  // Rows ended by '\n' of cells ended by ';'.
  static std::vector<Strings> strTable(const std::vector<char> &data);
};
