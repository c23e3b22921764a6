// ZeStr: UTF-8 character counts and conversions between UTF-8 and UCS-2 through iconv.
#include <zenmo2/zeStr.h>

#include <iconv.h>

namespace
{
// The sequence length a UTF-8 lead byte announces; stray continuation bytes count as one character.
unsigned char utf8SymLen(unsigned char b)
{
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  if (b < 0xFC) return 5;
  if (b < 0xFE) return 6;
  return 1;
}

// Converts `inBytes` bytes; the count of output bytes, or -1 unless the whole input converted.
long convert(const char *to, const char *from, const void *in, size_t inBytes, void *out, size_t outBytes)
{
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1) return -1;
  char *src = const_cast<char *>(static_cast<const char *>(in));
  char *dst = static_cast<char *>(out);
  size_t dstLeft = outBytes;
  size_t rc = iconv(cd, &src, &inBytes, &dst, &dstLeft);
  iconv_close(cd);
  if (rc == size_t(-1) || inBytes != 0) return -1;
  return long(outBytes - dstLeft);
}

void toUtf8(const char16_t *units, size_t count, std::string &out)
{
  out.resize(count * 4);
  long n = convert("UTF-8", "UCS-2LE", units, count * 2, out.data(), out.size());
  out.resize(n < 0 ? 0 : size_t(n));
}
} // namespace

size_t ZeStr::utf8Len(const std::string &text)
{
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += utf8SymLen((unsigned char)text[i])) count++;
  return count;
}

std::string ZeStr::unicodeToUtf(const std::u16string &text)
{
  std::string out;
  toUtf8(text.data(), text.size(), out);
  return out;
}

std::string ZeStr::unicodeToUtf(const std::vector<char16_t> &text)
{
  std::string out;
  toUtf8(text.data(), text.size(), out);
  return out;
}

void ZeStr::unicodeToUtf(const std::u16string &text, std::string &out)
{
  toUtf8(text.data(), text.size(), out);
}

void ZeStr::utfToUnicode(const std::string &text, std::u16string &out)
{
  out.resize(text.size());
  long n = convert("UCS-2LE", "UTF-8", text.data(), text.size(), out.data(), out.size() * 2);
  out.resize(n < 0 ? 0 : size_t(n) / 2);
}

std::u16string ZeStr::utfToUnicode(const std::string &text)
{
  std::u16string out;
  utfToUnicode(text, out);
  return out;
}
