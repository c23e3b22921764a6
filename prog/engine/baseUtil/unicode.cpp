// Whole-text conversions into engine vectors: wide text to UTF-8, UTF-8 to wide text, paths, code-page texts.
#include <util/kor_unicode.h>

#include <debug/kor_assert.h>
#include <osApiWrappers/kor_threadId.h>

#include <climits>
#include <cstring>
#include <cwchar>

// Converts whole strings between wide text and UTF-8, mostly into a caller's vector. The vector is
// first sized for the longest result, the converter fills it, and the count is then cut to what
// was written. One variant keeps its result in a static vector shared by its calls and so refuses
// other threads; another writes to a plain array.
static const char *const SOURCE_FILE = "prog/engine/baseUtil/unicode";

// len only sets the room and is not passed to the converter: 1 gives 7 bytes, terminator included.
char *convert_to_utf8(kor::Vector<char> &buf, const wchar_t *w, int len)
{
  if (len < 0) len = int(wcslen(w));
  if (len > (INT_MAX - 1) / 6) return nullptr; // the room would not fit an int
  buf.resize_noinit(size_t(6 * len + 1));
  if (!wcs_to_utf8(w, buf.data(), int(buf.size()))) return nullptr;
  buf.resize_noinit(strlen(buf.data()) + 1);
  return buf.data();
}

wchar_t *convert_utf8_to_u16_buf(kor::Vector<wchar_t> &buf, const char *utf8, int len)
{
  len = len < 0 ? int(strlen(utf8)) : int(strnlen(utf8, size_t(len)));
  if (len == 0) return nullptr;
  buf.resize_noinit(size_t(len) + 1);
  int used = utf8_to_wcs_ex(utf8, len, buf.data(), len + 1);
  // The buffer has len + 1 slots, so a larger count would put the terminator past its end.
  if (used > len)
  {
    kor_assert_failed(false, SOURCE_FILE, __LINE__, __func__, "used <= len", nullptr);
    used = len;
  }
  buf[used] = 0;
  buf.resize_noinit(size_t(used) + 1);
  return buf.data();
}

wchar_t *convert_utf8_to_u16(const char *utf8, int len)
{
  static wchar_t bad_str[] = L"???";
  if (!is_main_thread())
  {
    kor_assert_failed(false, SOURCE_FILE, __LINE__, __func__, "is_main_thread()", nullptr);
    return bad_str;
  }
  static kor::Vector<wchar_t> tmpU16{kor::MemPtrAllocator(strmem)};
  return convert_utf8_to_u16_buf(tmpU16, utf8, len);
}

wchar_t *convert_path_to_u16(kor::Vector<wchar_t> &buf, const char *path, int len)
{
  if (len < 0) len = int(strlen(path));
  buf.resize_noinit(size_t(len) + 1);
  int n = utf8_to_wcs_ex(path, len, buf.data(), len + 1);
  buf[n] = 0; // a failed conversion leaves converted characters in front
  // The terminator stays in storage just past the count, so size() is the text length.
  buf.resize_noinit(size_t(n));
  return buf.data();
}

wchar_t *convert_path_to_u16_c(wchar_t *out, int out_len, const char *path, int len)
{
  if (len < 0) len = int(strlen(path));
  // Handled apart because the test below takes a result of 0 for a failure.
  if (len == 0 && out_len > 0)
  {
    out[0] = 0;
    return out;
  }
  return utf8_to_wcs_ex(path, len, out, out_len) > 0 ? out : nullptr;
}

// The code page is ignored and the bytes are copied unchanged, with their terminator.
char *acp_to_utf8(char *text, kor::Vector<char> &out, int /*code_page*/)
{
  if (!text)
  {
    out.resize_noinit(1);
    out[0] = 0;
  }
  else
    out.assign(text, text + strlen(text) + 1);
  return out.data();
}
