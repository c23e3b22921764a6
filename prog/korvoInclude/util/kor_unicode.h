// Conversions of whole texts into engine vectors: wide text to UTF-8, UTF-8 to wide text and paths.
#pragma once

#include <generic/kor_vector.h>
#include <osApiWrappers/kor_unicode.h>

// The UTF-8 form of the whole wide text w (len < 0: its length; the vector is sized for 6 * len + 1 bytes, which
// any len characters fit, and a longer text is cut). buf's count becomes the UTF-8 length plus 1. Returns buf's
// data, or null when the text holds a surrogate or a value above U+10FFFF.
char *convert_to_utf8(kor::Vector<char> &buf, const wchar_t *w, int len);

// The wide form of the UTF-8 text, read up to len bytes or its first 0 byte (len < 0: up to its end). buf's count
// becomes the wide length plus 1. An empty input returns null and leaves buf as it is; illegal or incomplete input
// gives an empty text.
wchar_t *convert_utf8_to_u16_buf(kor::Vector<wchar_t> &buf, const char *utf8, int len);
// convert_utf8_to_u16_buf into one static buffer, valid until the next call. Main thread only: elsewhere the
// failure is reported through the assertion hook and "???" is returned.
wchar_t *convert_utf8_to_u16(const char *utf8, int len);

// The wide form of len bytes of the path (len < 0: its length); buf's count becomes the wide length, the
// terminator standing just after it. Illegal or incomplete input gives an empty text.
wchar_t *convert_path_to_u16(kor::Vector<wchar_t> &buf, const char *path, int len);
// The same into out_len places of out; null when no character was written (an empty path gives an empty text).
wchar_t *convert_path_to_u16_c(wchar_t *out, int out_len, const char *path, int len);

// Texts from the local code page: a copy on this platform (the code page is not used); a null text gives an
// empty text. Returns out's data.
char *acp_to_utf8(char *text, kor::Vector<char> &out, int code_page);
