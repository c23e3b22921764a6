// Wide text to UTF-8: the strict UTF-32 encoder and the buffer wrappers over it.
#include <util/kor_unicode.h>

#include <debug/kor_assert.h>

#include <cstdint>
#include <cwchar>

namespace
{
enum CvtResult
{
  CVT_OK = 0,
  CVT_TARGET_FULL = 2,
  CVT_ILLEGAL = 3,
};

// Encodes one value; false when its sequence does not fit before end (nothing is written then).
bool put_utf8(uint32_t c, char *&dst, char *end)
{
  int n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  if (end - dst < n) return false;
  static const uint8_t lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
  char *p = dst + n;
  for (int i = n; i > 1; i--, c >>= 6) *--p = char(0x80 | (c & 0x3F));
  *--p = char(n == 1 ? c : lead[n] | c);
  dst += n;
  return true;
}

// Strict UTF-32 to UTF-8 over [*src, src_end) into [*dst, dst_end); both pointers advance past what was done.
// A surrogate stops with CVT_ILLEGAL; a value above U+10FFFF becomes U+FFFD and CVT_ILLEGAL is remembered.
int utf32_to_utf8(const wchar_t **src, const wchar_t *src_end, char **dst, char *dst_end)
{
  int result = CVT_OK;
  const wchar_t *s = *src;
  char *d = *dst;
  for (; s < src_end; s++)
  {
    uint32_t c = uint32_t(*s);
    if (c >= 0xD800 && c <= 0xDFFF)
    {
      result = CVT_ILLEGAL;
      break;
    }
    if (c > 0x10FFFF)
    {
      c = 0xFFFD;
      result = CVT_ILLEGAL;
    }
    if (!put_utf8(c, d, dst_end))
    {
      result = CVT_TARGET_FULL;
      break;
    }
  }
  *src = s;
  *dst = d;
  return result;
}
} // namespace

char *wcs_to_utf8(const wchar_t *w, char *out, int out_len)
{
  if (out_len <= 0)
  {
    kor_assert_failed(false, "prog/engine/osApiWrappers/unicode", __LINE__, "wcs_to_utf8", "utf8_buf_len > 0", nullptr);
    return nullptr;
  }
  char *d = out;
  if (utf32_to_utf8(&w, w + wcslen(w), &d, out + out_len - 1) == CVT_ILLEGAL)
  {
    out[out_len - 1] = 0;
    return nullptr;
  }
  *d = 0;
  return out;
}

char *convert_to_utf8(char *buf, int buf_len, const wchar_t *w, int len)
{
  if (len < 0) len = int(wcslen(w));
  if (len <= (buf_len - 1) / 6) buf_len = 6 * len + 1;
  return wcs_to_utf8(w, buf, buf_len);
}
