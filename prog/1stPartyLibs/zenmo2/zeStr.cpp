// ZeStr: splitting, joining, trimming, replacing, digests, quoting and the small line readers.
#include <zenmo2/zeStr.h>

#include <cctype>
#include <cstring>
#include <openssl/evp.h>

// Provides stateless text helpers, from splitting, joining and replacing to digests, shell quoting
// and readers for key=value lines and semicolon tables. The overloads mostly funnel into the
// templates split, join and replaceAll, while the one-character replacements edit a copy in place.
// The comparator here orders strings by their ASCII lowercase form, with a prefix before the
// longer string, so "ABC" and "abc" are the same key to a container that uses it.
bool ZeStrILess::operator()(const std::string &a, const std::string &b) const
{
  size_t n = a.size() < b.size() ? a.size() : b.size();
  // ASCII letters only, as tolower does in the "C" character locale the program keeps, without its call per byte.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + ('a' - 'A')) : c; };
  for (size_t i = 0; i < n; i++)
  {
    unsigned char ca = lower((unsigned char)a[i]), cb = lower((unsigned char)b[i]);
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

namespace
{
// Passes each piece to add as a view into text, so the callback must copy what it keeps. Empty
// text gives no pieces and an empty separator gives the whole text as one. Empty pieces inside are
// kept, but nothing is added after a final separator: "a,,b," gives "a", "" and "b".
template <typename Add> void split(std::string_view text, std::string_view sep, Add add)
{
  if (text.empty()) return;
  if (sep.empty()) return add(text);
  size_t pos = 0;
  for (;;)
  {
    size_t found = text.find(sep, pos);
    if (found == std::string_view::npos)
    {
      if (pos < text.size()) add(text.substr(pos));
      return;
    }
    add(text.substr(pos, found - pos));
    pos = found + sep.size();
  }
}

template <typename It> std::string join(It begin, It end, std::string_view glue)
{
  std::string result;
  for (It it = begin; it != end; ++it)
  {
    // The glue depends on the text so far, not on the item's index. Empty items at the front
    // therefore leave no trace: "", "a", "b" joined with ',' give "a,b", while "a", "", "b" give
    // "a,,b".
    if (!result.empty()) result += glue;
    result += *it;
  }
  return result;
}

template <typename S, typename SV> S replaceAll(SV text, SV what, SV with)
{
  S result(text);
  // An empty pattern matches at every position, so the loop below would never end.
  if (what.empty()) return result;
  // The search resumes behind the inserted text, so a replacement that contains the pattern isn't
  // expanded again: "a" to "aa" turns "aba" into "aabaa".
  for (size_t pos = result.find(what); pos != S::npos; pos = result.find(what, pos + with.size()))
    result.replace(pos, what.size(), with);
  return result;
}
} // namespace

ZeStr::Strings ZeStr::explode(std::string_view text, char sep)
{
  return explode(text, std::string_view(&sep, 1));
}

ZeStr::Strings ZeStr::explode(std::string_view text, std::string_view sep)
{
  Strings out;
  split(text, sep, [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

ZeStr::StringSet ZeStr::explodeSet(std::string_view text, char sep)
{
  return explodeSet(text, std::string_view(&sep, 1));
}

ZeStr::StringSet ZeStr::explodeSet(std::string_view text, std::string_view sep)
{
  StringSet out;
  // The set keeps one copy of repeated pieces, and the order in the text is lost.
  split(text, sep, [&](std::string_view piece) { out.emplace(piece); });
  return out;
}

std::string ZeStr::implode(const Strings &items, std::string_view glue)
{
  return join(items.begin(), items.end(), glue);
}

std::string ZeStr::implode(const Strings &items, char glue)
{
  return implode(items, std::string_view(&glue, 1));
}

std::string ZeStr::implode(const Strings &items, std::string_view glue, uint32_t start, uint32_t count)
{
  // This also keeps size() - start below from wrapping under zero.
  if (start >= items.size()) return std::string();
  // The count is compared with the items left instead of being added to start first, so a huge
  // count can't overflow. With 5 items and start 3, count 10 ends at 5 and count 1 ends at 4.
  size_t end = count >= items.size() - start ? items.size() : size_t(start) + count;
  return join(items.begin() + start, items.begin() + end, glue);
}

std::string ZeStr::implode(const Strings &items, char glue, uint32_t start, uint32_t count)
{
  return implode(items, std::string_view(&glue, 1), start, count);
}

std::string ZeStr::implode(const std::list<std::string> &items, std::string_view glue)
{
  return join(items.begin(), items.end(), glue);
}

std::string ZeStr::implode(const std::list<std::string> &items, char glue)
{
  return implode(items, std::string_view(&glue, 1));
}

std::string ZeStr::implode(const StringSet &items, std::string_view glue)
{
  return join(items.begin(), items.end(), glue);
}

std::string ZeStr::implode(const StringSet &items, char glue)
{
  return implode(items, std::string_view(&glue, 1));
}

std::string ZeStr::implode(const StringISet &items, std::string_view glue)
{
  return join(items.begin(), items.end(), glue);
}

std::string ZeStr::implode(const StringISet &items, char glue)
{
  return implode(items, std::string_view(&glue, 1));
}

std::string ZeStr::trim(std::string_view text)
{
  constexpr std::string_view FRONT(" \t\n\r", 4);
  // The explicit length keeps the NUL in the set. NULs are stripped only from the end, where a
  // buffer's terminator may have been taken along.
  constexpr std::string_view BACK(" \t\n\r\0", 5);
  size_t first = text.find_first_not_of(FRONT);
  size_t last = text.find_last_not_of(BACK);
  // Both searches need the test: for a blank followed by a NUL the first finds index 1, while the
  // last finds nothing.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::string();
  return std::string(text.substr(first, last - first + 1));
}

std::string ZeStr::replace(std::string_view text, char what, std::string_view with)
{
  return replace(text, std::string_view(&what, 1), with);
}

std::string ZeStr::replace(std::string_view text, char what, char with)
{
  std::string result(text);
  for (char &c : result)
    if (c == what) c = with;
  return result;
}

std::string ZeStr::replace(std::string_view text, std::string_view what, std::string_view with)
{
  return replaceAll<std::string>(text, what, with);
}

std::u16string ZeStr::replace(std::u16string_view text, char16_t what, std::u16string_view with)
{
  return replace(text, std::u16string_view(&what, 1), with);
}

std::u16string ZeStr::replace(std::u16string_view text, char16_t what, char16_t with)
{
  std::u16string result(text);
  for (char16_t &c : result)
    if (c == what) c = with;
  return result;
}

std::u16string ZeStr::replace(std::u16string_view text, std::u16string_view what, std::u16string_view with)
{
  return replaceAll<std::u16string>(text, what, with);
}

bool ZeStr::begins(const std::vector<char> &data, const char *prefix)
{
  // Empty data matches no prefix, not even an empty one, whereas an empty prefix matches any other
  // data.
  if (!prefix || data.empty()) return false;
  size_t n = strlen(prefix);
  // The data has no terminator, so the length is checked before memcmp() reads it.
  return n <= data.size() && memcmp(data.data(), prefix, n) == 0;
}

bool ZeStr::begins(const char *text, const char *prefix)
{
  // strncmp() stops at the terminator of a shorter text. Unlike the vector form, empty text does
  // begin with an empty prefix.
  return text && prefix && strncmp(text, prefix, strlen(prefix)) == 0;
}

void ZeStr::sha1(const char *data, size_t len, std::vector<char> &out)
{
  // A SHA-1 digest has 20 bytes, and EVP_Digest() writes into the buffer without growing it.
  out.resize(20);
  unsigned outLen = 0;
  EVP_Digest(data, len, reinterpret_cast<unsigned char *>(out.data()), &outLen, EVP_sha1(), nullptr);
}

std::string ZeStr::hexString(const char *data, size_t len)
{
  static const char DIGITS[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; i++)
  {
    // A plain char may be negative, which would make the table index negative. The high half comes
    // first: byte 0x4F becomes "4f".
    unsigned char b = (unsigned char)data[i];
    out[i * 2] = DIGITS[b >> 4];
    out[i * 2 + 1] = DIGITS[b & 15];
  }
  return out;
}

std::string ZeStr::sha1String(const char *data, size_t len)
{
  std::vector<char> digest;
  sha1(data, len, digest);
  return hexString(digest.data(), digest.size());
}

namespace
{
// Characters that no POSIX shell treats specially in any position of a word.
bool shellSafe(char c)
{
  // isalnum() needs the unsigned cast for bytes above 127. strchr() would also find the
  // terminating NUL, but the caller's loop stops before passing it.
  return isalnum((unsigned char)c) || strchr("@%+:,./_-", c);
}
} // namespace

std::string ZeStr::screenCmdLineParam(const char *arg)
{
  if (!arg || !*arg) return std::string();
  bool safe = true;
  for (const char *p = arg; *p && safe; p++) safe = shellSafe(*p);
  if (safe) return arg;
  // Within single quotes the shell takes everything literally except the quote itself. Each one
  // therefore closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string out = "'";
  for (const char *p = arg; *p; p++)
    if (*p == '\'')
      out += "'\\''";
    else
      out += *p;
  out += '\'';
  return out;
}

std::string ZeStr::getCmdLineString(const char *const *argv, int argc, int first)
{
  std::string out;
  for (int i = first < 0 ? 0 : first; i < argc; i++)
  {
    // Skipped before the space is added, so null and empty arguments leave no double spaces.
    if (!argv[i] || !*argv[i]) continue;
    if (!out.empty()) out += ' ';
    out += screenCmdLineParam(argv[i]);
  }
  return out;
}

bool ZeStr::uriArray(std::map<std::string, std::string> &params, const std::string &name, const char **values,
                     unsigned count)
{
  for (unsigned i = 0; i < count; i++)
  {
    // The entries added before a null value stay in params, so a caller that gets false holds a
    // partly filled map.
    if (!values[i]) return false;
    // With the name "f" the keys are "f[0]", "f[1]" and so on.
    params[name + "[" + std::to_string(i) + "]"] = values[i];
  }
  return true;
}

std::map<std::string, std::string> ZeStr::strMap(const std::vector<char> &data)
{
  std::map<std::string, std::string> out;
  std::string_view rest(data.data(), data.size());
  while (!rest.empty())
  {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // Only the first '=' separates, so "a=b=c" maps "a" to "b=c". Lines without one are skipped.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    // Drops the carriage return that a CRLF line end leaves behind.
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    // A repeated key keeps its last value.
    out[std::string(line.substr(0, eq))] = std::string(value);
  }
  return out;
}

std::vector<ZeStr::Strings> ZeStr::strTable(const std::vector<char> &data)
{
  std::vector<Strings> table;
  if (data.empty()) return table;
  Strings row;
  std::string cell;
  for (char c : data)
  {
    if (c != ';' && c != '\n')
    {
      cell += c;
      continue;
    }
    row.push_back(std::move(cell));
    // A moved-from string has an unspecified value, so it is cleared before the next cell is
    // collected. The same goes for the row below.
    cell.clear();
    if (c == '\n')
    {
      table.push_back(std::move(row));
      row.clear();
    }
  }
  // Stores what the last line left open. After a final ';' the last cell is already in the row, so
  // "a;" gives one cell, while "a;\n" gives "a" and an empty one. After a final newline the row is
  // already in the table. Otherwise the unfinished cell is added first.
  if (data.back() == ';')
    table.push_back(std::move(row));
  else if (data.back() != '\n')
  {
    row.push_back(std::move(cell));
    table.push_back(std::move(row));
  }
  return table;
}
