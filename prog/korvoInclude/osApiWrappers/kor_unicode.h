// Conversions between UTF-8, UTF-16 and UTF-32 (wchar_t), the bounded-buffer wrappers over them, and counting.
#pragma once

#include <cstdint>

// Results of the converters.
enum CvtResult
{
  CVT_OK = 0,               // all input converted
  CVT_SOURCE_EXHAUSTED = 1, // the input ends inside a multi-unit sequence; the source stays at its start
  CVT_TARGET_FULL = 2,      // the output is full; the source stays at the first character not written
  CVT_ILLEGAL = 3,          // illegal input
};

// Each converter reads [*src, src_end) and writes [*dst, dst_end); on return both pointers stand past what was
// consumed and produced. flags 0 is strict, any other value lenient. No terminator is written.
//
// From UTF-8, ill-formed sequences (overlong forms, surrogates, values above U+10FFFF, stray or missing continuation
// bytes, leads F5-FF) stop with CVT_ILLEGAL in both modes, the source left at the sequence's first byte.
CvtResult cvt_UTF8toUTF32(const char **src, const char *src_end, wchar_t **dst, wchar_t *dst_end, int flags);
CvtResult cvt_UTF8toUTF16(const char **src, const char *src_end, uint16_t **dst, uint16_t *dst_end, int flags);
// Strict: a surrogate stops with CVT_ILLEGAL; a value above U+10FFFF is written as U+FFFD and CVT_ILLEGAL is
// returned at the end (unless the output runs full first). Lenient: surrogates are encoded as three bytes.
CvtResult cvt_UTF32toUTF8(const wchar_t **src, const wchar_t *src_end, char **dst, char *dst_end, int flags);
// Strict: a surrogate stops with CVT_ILLEGAL; a value above U+10FFFF is skipped and CVT_ILLEGAL is returned at the
// end (unless the output runs full first). Lenient: both become U+FFFD.
CvtResult cvt_UTF32toUTF16(const wchar_t **src, const wchar_t *src_end, uint16_t **dst, uint16_t *dst_end, int flags);
// An input ending in a high surrogate gives CVT_SOURCE_EXHAUSTED. Strict: an unpaired surrogate stops with
// CVT_ILLEGAL; lenient: it passes as its own value.
CvtResult cvt_UTF16toUTF32(const uint16_t **src, const uint16_t *src_end, wchar_t **dst, wchar_t *dst_end, int flags);
CvtResult cvt_UTF16toUTF8(const uint16_t **src, const uint16_t *src_end, char **dst, char *dst_end, int flags);

// Bounded-buffer wrappers: strict conversion into out_len places, the last kept for the terminator. A text that
// does not fit is cut after the last whole character. On illegal or incomplete input out[out_len - 1] is set to 0
// and null (or 0) is returned. An out_len below 1 is reported through the assertion hook and nothing is written.

// The NUL-terminated UTF-8 text; returns out.
wchar_t *utf8_to_wcs(const char *utf8, wchar_t *out, int out_len);
// Exactly len bytes (a 0 byte converts to U+0000); returns the number of wide characters written.
int utf8_to_wcs_ex(const char *utf8, int len, wchar_t *out, int out_len);
// The wide text up to its terminator; returns out.
char *wcs_to_utf8(const wchar_t *w, char *out, int out_len);
// One wide character; returns out.
char *wchar_to_utf8(wchar_t c, char *out, int out_len);
// len bytes into UTF-16 units; returns the number of units written.
int utf8_to_utf16(const char *utf8, int len, uint16_t *out, int out_len);
// c itself below 128, else "?"; out_len must be at least 2. Returns out.
char *wchar_to_acp(wchar_t c, char *out, int out_len);

// The number of bytes that are not continuation bytes (0x80-0xBF): the code points of well-formed UTF-8.
// A null text counts 0.
int utf8_strlen(const char *s);
int utf8_strlen(const char8_t *s);
