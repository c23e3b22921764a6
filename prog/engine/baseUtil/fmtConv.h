// One printf conversion read apart, and twins of the C library's integer and real formatting that skip its call.
#pragma once

#include <cstdint>

enum FmtLen : uint8_t
{
  FMT_LEN_NONE,
  FMT_LEN_HH,
  FMT_LEN_H,
  FMT_LEN_L,
  FMT_LEN_LL,
  FMT_LEN_BIG_L, // "L" or "q"
  FMT_LEN_J,
  FMT_LEN_Z, // "z" or "Z"
  FMT_LEN_T,
};

struct FmtConv
{
  char conv = 0;
  FmtLen len = FMT_LEN_NONE;
  bool left = false, plus = false, alt = false, zero = false;
  bool local = false; // the ' or I flag: grouping and locale digits, left to the C library
  bool widthStar = false, precStar = false;
  int width = 0; // 0: none
  int prec = -1; // -1: none
};

// Reads the conversion text "%...c" of len characters. False when it is not one plain printf conversion (stray
// characters, positional arguments, more than two stars): such a text must not reach the C library.
bool parse_fmt_conv(const char *text, int len, FmtConv &cv);

// Puts the star values, in the order the stars appear, in place of the width and precision.
void apply_fmt_stars(FmtConv &cv, const int *star);

// The C library reads a long double for a real under these length modifiers.
inline bool fmt_len_long_double(FmtLen len)
{
  return len == FMT_LEN_LL || len == FMT_LEN_BIG_L;
}
// The C library reads a wide text for "s" under any length modifier but "h" and "hh".
inline bool fmt_len_wide(FmtLen len)
{
  return len != FMT_LEN_NONE && len != FMT_LEN_HH && len != FMT_LEN_H;
}

// Room the fast formatters may use.
constexpr int FMT_FAST_ROOM = 1024;

// Formats v for a conversion of "diuoxX" exactly as the C library does; returns the length, or -1 when the
// conversion is left to the C library.
int format_int_fast(const FmtConv &cv, int64_t v, char *out);
// The same for a real under "fFeEgG" with a double-sized length modifier.
int format_real_fast(const FmtConv &cv, double v, char *out);
