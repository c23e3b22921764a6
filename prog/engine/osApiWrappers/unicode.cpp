// UTF converters between UTF-8, UTF-16 and UTF-32, the bounded-buffer wrappers and the UTF-8 character count.
#include <osApiWrappers/kor_unicode.h>

#include <debug/kor_assert.h>

#include <array>
#include <cstring>
#include <cwchar>

namespace
{
const char *const SOURCE_FILE = "prog/engine/osApiWrappers/unicode";
constexpr uint32_t REPLACEMENT = 0xFFFD;
constexpr uint32_t MAX_CODE_POINT = 0x10FFFF;

// Bytes that follow each lead byte: 0 for 00-BF, 1 for C0-DF, 2 for E0-EF, 3 for F0-F7, 4 for F8-FB, 5 for FC-FF.
constexpr std::array<uint8_t, 256> trailingBytesForUTF8 = []
{
  std::array<uint8_t, 256> t{};
  for (int b = 0xC0; b < 256; b++) t[b] = b < 0xE0 ? 1 : b < 0xF0 ? 2 : b < 0xF8 ? 3 : b < 0xFC ? 4 : 5;
  return t;
}();

// Subtracted after accumulating n + 1 bytes as value = value * 64 + byte: the lead's marker bits and the 0x80 of
// every continuation byte.
constexpr uint32_t offsetsFromUTF8[6] = {0x00000000, 0x00003080, 0x000E2080, 0x03C82080, 0xFA082080, 0x82082080};

bool is_surrogate(uint32_t c)
{
  return c >= 0xD800 && c <= 0xDFFF;
}
bool failed(CvtResult r)
{
  return r == CVT_SOURCE_EXHAUSTED || r == CVT_ILLEGAL;
}

// Whether the len bytes at p are one well-formed sequence. The limits after E0, ED, F0 and F4 exclude overlong
// forms, surrogates and values above U+10FFFF, so a well-formed sequence always decodes to a scalar value.
bool well_formed(const uint8_t *p, int len)
{
  uint8_t lead = p[0];
  if (len == 1) return lead < 0x80;
  if (len > 4 || lead < 0xC2 || lead > 0xF4) return false;
  for (int i = 1; i < len; i++)
    if ((p[i] & 0xC0) != 0x80) return false;
  switch (lead)
  {
  case 0xE0:
    return p[1] >= 0xA0;
  case 0xED:
    return p[1] <= 0x9F;
  case 0xF0:
    return p[1] >= 0x90;
  case 0xF4:
    return p[1] <= 0x8F;
  default:
    return true;
  }
}

// Decodes the sequence at s into c and its length n.
CvtResult decode_utf8(const char *s, const char *end, uint32_t &c, int &n)
{
  const uint8_t *p = (const uint8_t *)s;
  int trail = trailingBytesForUTF8[p[0]];
  if (trail >= end - s) return CVT_SOURCE_EXHAUSTED;
  if (!well_formed(p, trail + 1)) return CVT_ILLEGAL;
  uint32_t v = 0;
  for (int i = 0; i <= trail; i++) v = v * 64 + p[i];
  c = v - offsetsFromUTF8[trail];
  n = trail + 1;
  return CVT_OK;
}

// Decodes the unit or surrogate pair at s into c and its length n. A high surrogate that ends the input is
// incomplete in both modes; any other unpaired surrogate is illegal when strict and its own value otherwise.
CvtResult decode_utf16(const uint16_t *s, const uint16_t *end, bool strict, uint32_t &c, int &n)
{
  c = s[0];
  n = 1;
  if (c >= 0xD800 && c <= 0xDBFF)
  {
    if (end - s < 2) return CVT_SOURCE_EXHAUSTED;
    uint32_t low = s[1];
    if (low >= 0xDC00 && low <= 0xDFFF)
    {
      c = (c - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
      n = 2;
      return CVT_OK;
    }
    return strict ? CVT_ILLEGAL : CVT_OK;
  }
  return strict && c >= 0xDC00 && c <= 0xDFFF ? CVT_ILLEGAL : CVT_OK;
}

// The encoders write one value (at most U+10FFFF) whole, or nothing and false when it does not fit before end.
bool put_utf8(uint32_t c, char *&d, char *end)
{
  int n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  if (end - d < n) return false;
  static const uint8_t lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
  char *p = d + n;
  for (int i = n; i > 1; i--, c >>= 6) *--p = char(0x80 | (c & 0x3F));
  *--p = char(n == 1 ? c : lead[n] | c);
  d += n;
  return true;
}

bool put_utf16(uint32_t c, uint16_t *&d, uint16_t *end)
{
  if (c < 0x10000)
  {
    if (end - d < 1) return false;
    *d++ = uint16_t(c);
    return true;
  }
  if (end - d < 2) return false;
  c -= 0x10000;
  *d++ = uint16_t(0xD800 + (c >> 10));
  *d++ = uint16_t(0xDC00 + (c & 0x3FF));
  return true;
}

bool put_utf32(uint32_t c, wchar_t *&d, wchar_t *end)
{
  if (end - d < 1) return false;
  *d++ = wchar_t(c);
  return true;
}

// The loop of the converters from UTF-8 and UTF-16: decode, encode, advance; stops at the first failure.
template <typename S, typename D, typename Decode, typename Encode>
CvtResult convert(const S **src, const S *src_end, D **dst, D *dst_end, Decode decode, Encode encode)
{
  CvtResult r = CVT_OK;
  const S *s = *src;
  D *d = *dst;
  while (s < src_end)
  {
    uint32_t c;
    int n;
    if ((r = decode(s, src_end, c, n)) != CVT_OK) break;
    if (!encode(c, d, dst_end))
    {
      r = CVT_TARGET_FULL;
      break;
    }
    s += n;
  }
  *src = s;
  *dst = d;
  return r;
}

// Reports an output length below the minimum; the call then writes nothing.
bool len_ok(int out_len, int min, int line, const char *func, const char *cond)
{
  if (out_len >= min) return true;
  kor_assert_failed(false, SOURCE_FILE, line, func, cond, nullptr);
  return false;
}

// Strict conversion of [src, src_end) into out_len places of out, the last kept for the terminator; the number of
// units written, or -1 on illegal or incomplete input with out[out_len - 1] set to 0.
template <typename S, typename D>
int bounded(CvtResult (*cvt)(const S **, const S *, D **, D *, int), const S *src, const S *src_end, D *out,
            int out_len)
{
  D *d = out;
  if (failed(cvt(&src, src_end, &d, out + out_len - 1, 0)))
  {
    out[out_len - 1] = 0;
    return -1;
  }
  *d = 0;
  return int(d - out);
}
} // namespace

CvtResult cvt_UTF8toUTF32(const char **src, const char *src_end, wchar_t **dst, wchar_t *dst_end, int /*flags*/)
{
  return convert(src, src_end, dst, dst_end, decode_utf8, put_utf32);
}

CvtResult cvt_UTF8toUTF16(const char **src, const char *src_end, uint16_t **dst, uint16_t *dst_end, int /*flags*/)
{
  return convert(src, src_end, dst, dst_end, decode_utf8, put_utf16);
}

CvtResult cvt_UTF16toUTF32(const uint16_t **src, const uint16_t *src_end, wchar_t **dst, wchar_t *dst_end, int flags)
{
  auto decode = [strict = flags == 0](const uint16_t *s, const uint16_t *end, uint32_t &c, int &n)
  { return decode_utf16(s, end, strict, c, n); };
  return convert(src, src_end, dst, dst_end, decode, put_utf32);
}

CvtResult cvt_UTF16toUTF8(const uint16_t **src, const uint16_t *src_end, char **dst, char *dst_end, int flags)
{
  auto decode = [strict = flags == 0](const uint16_t *s, const uint16_t *end, uint32_t &c, int &n)
  { return decode_utf16(s, end, strict, c, n); };
  return convert(src, src_end, dst, dst_end, decode, put_utf8);
}

CvtResult cvt_UTF32toUTF8(const wchar_t **src, const wchar_t *src_end, char **dst, char *dst_end, int flags)
{
  CvtResult r = CVT_OK;
  const wchar_t *s = *src;
  char *d = *dst;
  for (; s < src_end; s++)
  {
    uint32_t c = uint32_t(*s);
    if (flags == 0 && is_surrogate(c))
    {
      r = CVT_ILLEGAL;
      break;
    }
    if (c > MAX_CODE_POINT)
    {
      c = REPLACEMENT;
      r = CVT_ILLEGAL;
    }
    if (!put_utf8(c, d, dst_end))
    {
      r = CVT_TARGET_FULL;
      break;
    }
  }
  *src = s;
  *dst = d;
  return r;
}

CvtResult cvt_UTF32toUTF16(const wchar_t **src, const wchar_t *src_end, uint16_t **dst, uint16_t *dst_end, int flags)
{
  CvtResult r = CVT_OK;
  const wchar_t *s = *src;
  uint16_t *d = *dst;
  for (; s < src_end; s++)
  {
    uint32_t c = uint32_t(*s);
    if (is_surrogate(c) || c > MAX_CODE_POINT)
    {
      if (flags != 0)
        c = REPLACEMENT;
      else if (is_surrogate(c))
      {
        r = CVT_ILLEGAL;
        break;
      }
      else
      {
        r = CVT_ILLEGAL; // skipped
        continue;
      }
    }
    if (!put_utf16(c, d, dst_end))
    {
      r = CVT_TARGET_FULL;
      break;
    }
  }
  *src = s;
  *dst = d;
  return r;
}

wchar_t *utf8_to_wcs(const char *utf8, wchar_t *out, int out_len)
{
  if (!len_ok(out_len, 1, __LINE__, __func__, "wcs_buf_len > 0")) return nullptr;
  return bounded(cvt_UTF8toUTF32, utf8, utf8 + strlen(utf8), out, out_len) < 0 ? nullptr : out;
}

int utf8_to_wcs_ex(const char *utf8, int len, wchar_t *out, int out_len)
{
  if (!len_ok(out_len, 1, __LINE__, __func__, "wcs_buf_len > 0")) return 0;
  int n = bounded(cvt_UTF8toUTF32, utf8, utf8 + len, out, out_len);
  return n < 0 ? 0 : n;
}

char *wcs_to_utf8(const wchar_t *w, char *out, int out_len)
{
  if (!len_ok(out_len, 1, __LINE__, __func__, "utf8_buf_len > 0")) return nullptr;
  return bounded(cvt_UTF32toUTF8, w, w + wcslen(w), out, out_len) < 0 ? nullptr : out;
}

char *wchar_to_utf8(wchar_t c, char *out, int out_len)
{
  if (!len_ok(out_len, 1, __LINE__, __func__, "utf8_buf_len > 0")) return nullptr;
  return bounded(cvt_UTF32toUTF8, &c, &c + 1, out, out_len) < 0 ? nullptr : out;
}

int utf8_to_utf16(const char *utf8, int len, uint16_t *out, int out_len)
{
  if (!len_ok(out_len, 1, __LINE__, __func__, "dst_len > 0")) return 0;
  int n = bounded(cvt_UTF8toUTF16, utf8, utf8 + len, out, out_len);
  return n < 0 ? 0 : n;
}

char *wchar_to_acp(wchar_t c, char *out, int out_len)
{
  if (!len_ok(out_len, 2, __LINE__, __func__, "acp_buf_len >= 2")) return nullptr;
  out[0] = uint32_t(c) < 128 ? char(c) : '?';
  out[1] = 0;
  return out;
}

int utf8_strlen(const char *s)
{
  if (!s) return 0;
  int n = 0;
  for (; *s; s++) n += (uint8_t(*s) & 0xC0) != 0x80;
  return n;
}

int utf8_strlen(const char8_t *s)
{
  return utf8_strlen((const char *)s);
}
