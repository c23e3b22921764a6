// Manifest signatures: the one top-level "sign" entry of a strictly parsed bencoded dictionary.
#include "zipSign.h"

#include <debug/kor_log.h>
#include <zenmo2/zeFs.h>

#include <cstring>
#include <string_view>

namespace
{
// Reads a manifest from front to back, cuts its sign entry out and checks the signature against
// the SHA-256 of the bytes that remain. The reader moves one pointer forward and never backs up,
// so after a failed read its position is meaningless and the caller must give up. A manifest that
// fails in memory is emptied, so callers can't go on using its content. Nesting is limited because
// each level is a recursive call.
const int MAX_DEPTH = 64;

// A strict reader of one bencoded value: canonical numbers and lengths, bounded nesting.
class StrictBencode
{
public:
  StrictBencode(const char *data, size_t size) : p(data), end(data + size), begin(data) {}

  size_t pos() const { return size_t(p - begin); }
  bool atEnd() const { return p == end; }
  bool peek(char c) const { return p < end && *p == c; }
  void skip() { p++; }

  bool string(std::string_view &out)
  {
    uint64_t len = 0;
    if (!number(len, ':') || len > uint64_t(end - p)) return false;
    out = std::string_view(p, size_t(len));
    p += len;
    return true;
  }

  // Reads "li1ei2ee" by taking the "l", calling itself for "i1e" and "i2e", and then taking the
  // last "e". A dictionary also reads a string key before each value.
  bool value(int depth)
  {
    if (p >= end || depth > MAX_DEPTH) return false;
    char c = *p;
    std::string_view s;
    if (c >= '0' && c <= '9') return string(s);
    p++;
    if (c == 'i')
    {
      bool negative = peek('-');
      if (negative) p++;
      uint64_t v = 0;
      // "i-5e" and "i0e" pass, but "i-0e" doesn't, so zero has a single spelling.
      return number(v, 'e') && !(negative && v == 0);
    }
    if (c != 'l' && c != 'd') return false;
    while (!peek('e'))
      if ((c == 'd' && !string(s)) || !value(depth + 1)) return false;
    p++;
    return true;
  }

private:
  const char *p, *end, *begin;

  // Decimal digits without a leading zero (a lone "0" allowed), then the terminator.
  bool number(uint64_t &v, char terminator)
  {
    const char *start = p;
    for (; p < end && *p >= '0' && *p <= '9'; p++)
    {
      // Stops before v * 10 + 9 could overflow.
      if (v > (UINT64_MAX - 9) / 10) return false;
      v = v * 10 + uint64_t(*p - '0');
    }
    size_t digits = size_t(p - start);
    if (digits == 0 || (digits > 1 && *start == '0') || !peek(terminator)) return false;
    p++;
    return true;
  }
};

// Finds the top-level "sign" entry: [from, to) of its key and value, and the signature bytes.
bool findSignEntry(const std::vector<char> &data, size_t &from, size_t &to, std::string_view &sign)
{
  StrictBencode r(data.data(), data.size());
  if (!r.peek('d')) return false;
  r.skip();
  bool found = false;
  // At the end of the data peek is false and reading the next key fails, so a missing "e" can't
  // loop forever.
  while (!r.peek('e'))
  {
    size_t keyPos = r.pos();
    std::string_view key, value;
    if (!r.string(key)) return false;
    if (key != "sign")
    {
      if (!r.value(1)) return false;
      continue;
    }
    // A second entry would leave it open which one counts, so it is refused.
    if (found || !r.string(value) || value.empty()) return false;
    found = true;
    from = keyPos;
    to = r.pos();
    sign = value;
  }
  r.skip();
  return found && r.atEnd();
}
} // namespace

bool zepsign_check_mem(std::vector<char> &data, const char *pem_key)
{
  if (data.size() < 7)
  {
    data.clear();
    return false;
  }
  if (!memmem(data.data(), data.size(), "4:sign", 6))
  {
    logdbg("No sign found in .zep file");
    data.clear();
    return false;
  }
  size_t from = 0, to = 0;
  std::string_view signText;
  if (!findSignEntry(data, from, to, signText))
  {
    logdbg("Broken .zep file, sign can't be checked");
    data.clear();
    return false;
  }
  // `signText` points into `data`, so the signature must be copied before erase moves the bytes.
  std::vector<char> sign(signText.begin(), signText.end());
  data.erase(data.begin() + ptrdiff_t(from), data.begin() + ptrdiff_t(to));
  std::vector<char> digest;
  sign_hash(data.data(), data.size(), digest);
  if (sign_valid(sign, digest, pem_key)) return true;
  data.clear();
  return false;
}

bool zepsign_check(const ZePath &path, const char *pem_key)
{
  std::vector<char> data;
  return ZeFs::loadFile(path, data) && zepsign_check_mem(data, pem_key);
}
