// Conversions from wide (UTF-32) texts to UTF-8.
#pragma once

// Converts the wide text up to its terminator into out (out_len places, the last kept for the terminator); a text
// that does not fit is cut after the last whole character. Returns out, or null with out[out_len - 1] set to 0 when
// the text holds a surrogate or a value above U+10FFFF.
char *wcs_to_utf8(const wchar_t *w, char *out, int out_len);

// The UTF-8 form of the whole wide text w in buf, using at most 6 * len + 1 of its buf_len places (len < 0: the
// text's length), which fits any text of len characters. Returns buf, or null when the text can't be converted.
char *convert_to_utf8(char *buf, int buf_len, const wchar_t *w, int len);
