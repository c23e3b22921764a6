// The typed formatter: printf-style formats over KorvoSafeArg arrays into buffers, counts and C streams.
#include <util/kor_safeArg.h>

#include "fmtConv.h"

#include <debug/kor_assert.h>
#include <memory/kor_memBase.h>
#include <util/kor_unicode.h>

#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{
const char *const SOURCE_FILE = "prog/engine/baseUtil/safeArg";

// The longest conversion text: the "%" and at most 30 characters through the conversion character.
constexpr int MAX_CONV_SCAN = 30;

// The call's scratch vector for UTF-8 forms and file-form printables; its storage comes from midmem.
using Scratch = kor::Vector<char>;

// Output into a bounded buffer. A formatted run of n characters moves the position on by at most the remaining room.
struct BufOut
{
  static constexpr const char *op = "print_fmt";
  char *start, *pos;
  int size, room;

  BufOut(char *buf, int sz) : start(buf), pos(buf), size(sz > 0 ? sz : 0), room(size) {}

  bool full() const { return room == 0; }
  void advance(int n)
  {
    int k = n < room ? n : room;
    pos += k;
    room -= k;
  }
  void put(const char *s, size_t n)
  {
    int k = n < size_t(room) ? int(n) : room;
    memcpy(pos, s, size_t(k));
    pos += k;
    room -= k;
  }
  void pad(size_t n)
  {
    int k = n < size_t(room) ? int(n) : room;
    memset(pos, ' ', size_t(k));
    pos += k;
    room -= k;
  }
  template <typename... A> void cfmt(const char *f, A... a)
  {
    int n = snprintf(pos, size_t(room), f, a...);
    if (n > 0) // an encoding error (-1) adds nothing
      advance(n);
  }
  // A marker that does not fit ends the output as a full buffer would.
  void marker(const char *text, int len)
  {
    if (room < len + 4)
    {
      room = 0;
      return;
    }
    put("~(", 2);
    put(text, size_t(len));
    put(")~", 2);
  }
  void printable(const ISafeArgPrintable *obj, Scratch &)
  {
    int left = room;
    obj->print(pos, left);
    int wrote = room - left;
    advance(wrote < 0 ? 0 : wrote);
  }
  int finish()
  {
    if (size == 0) return 0;
    if (room > 0)
    {
      *pos = 0;
      return int(pos - start);
    }
    if (pos == start)
    {
      *pos = 0;
      return 0;
    }
    pos[-1] = 0;
    return int(pos - start - 1);
  }
};

// Measures what BufOut stores with unlimited room.
struct CountOut
{
  static constexpr const char *op = "count_len";
  int64_t total = 0;

  static bool full() { return false; }
  void put(const char *, size_t n) { total += int64_t(n); }
  void pad(size_t n) { total += int64_t(n); }
  template <typename... A> void cfmt(const char *f, A... a)
  {
    int n = snprintf(nullptr, 0, f, a...);
    if (n > 0) total += n;
  }
  void marker(const char *, int len) { total += len + 4; }
  void printable(const ISafeArgPrintable *obj, Scratch &)
  {
    int n = obj->length();
    if (n > 0) total += n;
  }
  int finish() const { return total <= INT_MAX - 1 ? int(total) : -1; }
};

// Output onto a C stream; the result sums what the C library reports, or is -1 after a failed write.
struct FileOut
{
  static constexpr const char *op = "fprint_fmt";
  FILE *file;
  int64_t total = 0;
  bool failed = false;

  explicit FileOut(FILE *f) : file(f) {}

  static bool full() { return false; }
  void put(const char *s, size_t n)
  {
    if (n) total += int64_t(fwrite(s, 1, n, file));
  }
  void pad(size_t n)
  {
    static const char spaces[64] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    for (; n > sizeof(spaces); n -= sizeof(spaces)) put(spaces, sizeof(spaces));
    put(spaces, n);
  }
  void count(int n)
  {
    if (n < 0)
      failed = true;
    else
      total += n;
  }
  template <typename... A> void cfmt(const char *f, A... a) { count(fprintf(file, f, a...)); }
  void marker(const char *text, int len) { count(fprintf(file, "~(%.*s)~", len, text)); }
  void printable(const ISafeArgPrintable *obj, Scratch &scratch)
  {
    int n = obj->length();
    if (n <= 0) return;
    scratch.resize_noinit(size_t(n) + 1);
    char *buf = scratch.data();
    int left = n + 1;
    obj->print(buf, left);
    int wrote = n + 1 - left;
    put(buf, size_t(wrote < 0 ? 0 : wrote > n ? n : wrote));
  }
  int finish() const { return failed || total > INT_MAX ? -1 : int(total); }
};

template <class Out> void report(const char *cond, const char *fmt, const KorvoSafeArg &a)
{
  kor_assert_failed(false, SOURCE_FILE, __LINE__, Out::op, cond, fmt, a);
}

// The C library's call with the conversion text: star values first, then the value.
template <class Out, typename V> void c_conv(Out &out, const char *text, int nstars, const int *star, V v)
{
  if (nstars == 0)
    out.cfmt(text, v);
  else if (nstars == 1)
    out.cfmt(text, star[0], v);
  else
    out.cfmt(text, star[0], star[1], v);
}

template <class Out> void put_int(Out &out, const FmtConv &cv, const char *text, int nstars, const int *star, int64_t v)
{
  char tmp[FMT_FAST_ROOM];
  int n = format_int_fast(cv, v, tmp);
  if (n >= 0)
    out.put(tmp, size_t(n));
  else
    c_conv(out, text, nstars, star, v);
}

template <class Out> void put_real(Out &out, const FmtConv &cv, const char *text, int nstars, const int *star, double v)
{
  if (fmt_len_long_double(cv.len))
  {
    c_conv(out, text, nstars, star, (long double)v);
    return;
  }
  char tmp[FMT_FAST_ROOM];
  int n = format_real_fast(cv, v, tmp);
  if (n >= 0)
    out.put(tmp, size_t(n));
  else
    c_conv(out, text, nstars, star, v);
}

// A narrow text as "%s" would print it under cv's flags, width and precision (null: plain "%s"). A text of known
// length prints at most that many characters.
template <class Out> void put_text(Out &out, const char *s, int text_len, const FmtConv *cv)
{
  int prec = cv ? cv->prec : -1;
  if (text_len >= 0 && (prec < 0 || text_len < prec)) prec = text_len;
  if (!s) // the C library's form for a null text
    s = prec < 0 || prec >= 6 ? "(null)" : "";
  size_t n = prec < 0 ? strlen(s) : strnlen(s, size_t(prec));
  size_t width = cv && cv->width > 0 ? size_t(cv->width) : 0;
  size_t pad = width > n ? width - n : 0;
  bool left = cv && cv->left;
  if (!left) out.pad(pad);
  out.put(s, n);
  if (left) out.pad(pad);
}

const FmtConv CONV_LD = {.conv = 'd', .len = FMT_LEN_L};
const FmtConv CONV_G = {.conv = 'g'};

template <class Out> void put_ld(Out &out, int64_t v)
{
  put_int(out, CONV_LD, "%ld", 0, nullptr, v);
}

template <class Out> void put_g(Out &out, double v)
{
  put_real(out, CONV_G, "%g", 0, nullptr, v);
}

// The UTF-8 form of a wide text in the scratch vector; null for a null text or one that can't be converted.
const char *utf8_form(const wchar_t *w, Scratch &scratch)
{
  return w ? convert_to_utf8(scratch, w, -1) : nullptr;
}

// Whether a wide text under "s" (without stars) gets its UTF-8 form; a conversion asking for wide text ("%ls")
// hands it to the C library as it is.
bool opt_convert_to_utf8(const FmtConv &cv)
{
  return cv.len != FMT_LEN_L && cv.len != FMT_LEN_LL;
}

template <size_t N> void load(float (&f)[N], const KorvoSafeArg &a)
{
  memcpy(f, a.value.p, sizeof(f));
}

template <size_t N> void load(int32_t (&v)[N], const KorvoSafeArg &a)
{
  memcpy(v, a.value.p, sizeof(v));
}

// The argument's default form, the one "%@" and the engine conversions print.
template <class Out> void put_default(Out &out, const KorvoSafeArg &a, Scratch &scratch)
{
  switch (a.varType)
  {
  case KorvoSafeArg::TYPE_STR:
    put_text(out, a.value.s, a.textLen, nullptr);
    return;
  case KorvoSafeArg::TYPE_WSTR:
    put_text(out, utf8_form(a.value.w, scratch), -1, nullptr);
    return;
  case KorvoSafeArg::TYPE_INT:
    put_ld(out, a.value.i);
    return;
  case KorvoSafeArg::TYPE_DOUBLE:
    put_g(out, a.value.d);
    return;
  case KorvoSafeArg::TYPE_R3OZEZOD:
  {
    uint32_t c = uint32_t(a.value.i);
    out.cfmt("(%hhu,%hhu,%hhu,%hhu)", (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, c >> 24);
    return;
  }
  case KorvoSafeArg::TYPE_PTR:
    out.cfmt("%p", a.value.p);
    return;
  case KorvoSafeArg::TYPE_COLOR4:
  {
    float f[4];
    load(f, a);
    out.cfmt("(%.2f,%.2f,%.2f,%.2f)", double(f[0]), double(f[1]), double(f[2]), double(f[3]));
    return;
  }
  case KorvoSafeArg::TYPE_COLOR3:
  {
    float f[3];
    load(f, a);
    out.cfmt("(%.2f,%.2f,%.2f)", double(f[0]), double(f[1]), double(f[2]));
    return;
  }
  case KorvoSafeArg::TYPE_POINT2:
  {
    float f[2];
    load(f, a);
    out.cfmt("(%.3f,%.3f)", double(f[0]), double(f[1]));
    return;
  }
  case KorvoSafeArg::TYPE_POINT3:
  {
    float f[3];
    load(f, a);
    out.cfmt("(%.3f,%.3f,%.3f)", double(f[0]), double(f[1]), double(f[2]));
    return;
  }
  case KorvoSafeArg::TYPE_POINT4:
  {
    float f[4];
    load(f, a);
    out.cfmt("(%.3f,%.3f,%.3f,%.3f)", double(f[0]), double(f[1]), double(f[2]), double(f[3]));
    return;
  }
  case KorvoSafeArg::TYPE_IPOINT2:
  {
    int32_t v[2];
    load(v, a);
    out.cfmt("(%d,%d)", v[0], v[1]);
    return;
  }
  case KorvoSafeArg::TYPE_IPOINT3:
  {
    int32_t v[3];
    load(v, a);
    out.cfmt("(%d,%d,%d)", v[0], v[1], v[2]);
    return;
  }
  case KorvoSafeArg::TYPE_IPOINT4:
  {
    int32_t v[4];
    load(v, a);
    out.cfmt("(%d,%d,%d,%d)", v[0], v[1], v[2], v[3]);
    return;
  }
  case KorvoSafeArg::TYPE_TMATRIX:
  {
    float f[12];
    load(f, a);
    out.cfmt("{(%.3f,%.3f,%.3f) (%.3f,%.3f,%.3f) (%.3f,%.3f,%.3f) (%.3f,%.3f,%.3f)}", double(f[0]), double(f[1]),
             double(f[2]), double(f[3]), double(f[4]), double(f[5]), double(f[6]), double(f[7]), double(f[8]),
             double(f[9]), double(f[10]), double(f[11]));
    return;
  }
  case KorvoSafeArg::TYPE_BBOX2:
  {
    float f[4];
    load(f, a);
    out.cfmt("(%.3f,%.3f)-(%.3f,%.3f)", double(f[0]), double(f[1]), double(f[2]), double(f[3]));
    return;
  }
  case KorvoSafeArg::TYPE_BBOX3:
  {
    float f[6];
    load(f, a);
    out.cfmt("(%.3f,%.3f,%.3f)-(%.3f,%.3f,%.3f)", double(f[0]), double(f[1]), double(f[2]), double(f[3]), double(f[4]),
             double(f[5]));
    return;
  }
  case KorvoSafeArg::TYPE_IBBOX2:
  {
    int32_t v[4];
    load(v, a);
    out.cfmt("(%d,%d)-(%d,%d)", v[0], v[1], v[2], v[3]);
    return;
  }
  case KorvoSafeArg::TYPE_IBBOX3:
  {
    int32_t v[6];
    load(v, a);
    out.cfmt("(%d,%d,%d)-(%d,%d,%d)", v[0], v[1], v[2], v[3], v[4], v[5]);
    return;
  }
  case KorvoSafeArg::TYPE_PRINTABLE:
    out.printable((const ISafeArgPrintable *)a.value.p, scratch);
    return;
  }
  report<Out>("0", "unknown argument type %d", a.varType);
}

// The engine conversion at s (the text after "%"): its length, 0 when s starts none of them. Sets accepted when
// the argument's type suits it.
int check_korvo_custom_fmt(const char *s, int type, bool &accepted)
{
  static const struct
  {
    const char *text;
    int len;
    int type1, type2;
  } conversions[] = {
      {"~p2", 3, KorvoSafeArg::TYPE_POINT2, KorvoSafeArg::TYPE_IPOINT2},
      {"~p3", 3, KorvoSafeArg::TYPE_POINT3, KorvoSafeArg::TYPE_IPOINT3},
      {"~p4", 3, KorvoSafeArg::TYPE_POINT4, KorvoSafeArg::TYPE_IPOINT4},
      {"~bb2", 4, KorvoSafeArg::TYPE_BBOX2, KorvoSafeArg::TYPE_IBBOX2},
      {"~bb3", 4, KorvoSafeArg::TYPE_BBOX3, KorvoSafeArg::TYPE_IBBOX3},
      {"~tm", 3, KorvoSafeArg::TYPE_TMATRIX, KorvoSafeArg::TYPE_TMATRIX},
      {"~c4", 3, KorvoSafeArg::TYPE_R3OZEZOD, KorvoSafeArg::TYPE_COLOR4},
      {"~c3", 3, KorvoSafeArg::TYPE_COLOR3, KorvoSafeArg::TYPE_COLOR3},
  };
  accepted = true;
  if (*s == '@') return 1;
  for (const auto &c : conversions)
    if (strncmp(s, c.text, size_t(c.len)) == 0)
    {
      accepted = type == c.type1 || type == c.type2;
      return c.len;
    }
  return 0;
}

constexpr bool is_conv_char(char c)
{
  for (const char *s = "diuoxXfFeEgGaAcsp% "; *s; s++)
    if (*s == c) return true;
  return false;
}

// The conversion character after a "%" at p, within MAX_CONV_SCAN characters; null when there is none.
const char *find_conv_char(const char *p)
{
  static constexpr auto table = []
  {
    std::array<bool, 256> t{};
    for (int c = 1; c < 256; c++) t[size_t(c)] = is_conv_char(char(c));
    return t;
  }();
  for (const char *e = p + MAX_CONV_SCAN; p < e && *p; p++)
    if (table[uint8_t(*p)]) return p;
  return nullptr;
}

// One conversion: text is the conversion text of len characters; idx advances past the arguments it uses.
template <class Out>
void put_conv(Out &out, const char *text, int len, const KorvoSafeArg *args, int count, int &idx, Scratch &scratch)
{
  int star[2] = {0, 0}, nstars = 0;
  for (int i = 1; i < len; i++)
    if (text[i] == '*')
    {
      if (nstars < 2 && idx < count && args[idx].varType == KorvoSafeArg::TYPE_INT)
        star[nstars] = int(args[idx].value.i);
      nstars++;
      idx++;
    }

  FmtConv cv;
  bool plain = parse_fmt_conv(text, len, cv);
  if (idx >= count || cv.conv == '%' || cv.conv == ' ' || !plain)
  {
    out.marker(text, len);
    idx++;
    return;
  }
  apply_fmt_stars(cv, star);

  const KorvoSafeArg &a = args[idx++];
  int t = a.varType;
  bool valueless = t == KorvoSafeArg::TYPE_R3OZEZOD || t < KorvoSafeArg::TYPE_STR || t > KorvoSafeArg::TYPE_PRINTABLE;
  if (valueless) return;
  switch (cv.conv)
  {
  case 's':
    if (t == KorvoSafeArg::TYPE_STR)
      put_text(out, a.value.s, a.textLen, &cv);
    else if (t == KorvoSafeArg::TYPE_WSTR && nstars)
      put_text(out, utf8_form(a.value.w, scratch), -1, nullptr);
    else if (t == KorvoSafeArg::TYPE_WSTR && !opt_convert_to_utf8(cv))
      out.cfmt(text, a.value.w);
    else if (t == KorvoSafeArg::TYPE_WSTR)
      put_text(out, utf8_form(a.value.w, scratch), -1, &cv);
    else if (t == KorvoSafeArg::TYPE_INT)
      put_ld(out, a.value.i);
    else if (t == KorvoSafeArg::TYPE_DOUBLE)
      put_g(out, a.value.d);
    else if (t == KorvoSafeArg::TYPE_PTR && !fmt_len_wide(cv.len))
      put_text(out, a.value.s, -1, &cv);
    else if (t == KorvoSafeArg::TYPE_PTR)
      c_conv(out, text, nstars, star, a.value.p);
    else
      out.cfmt("%p", a.value.p);
    return;

  case 'p':
    // Star values are not used with "p": a star is reported and the value printed as plain "%p".
    if (nstars) report<Out>("cwp[0] == 0", "'*' in a pointer conversion: %s", KorvoSafeArg(text));
    if (t == KorvoSafeArg::TYPE_DOUBLE)
      put_g(out, a.value.d);
    else
      out.cfmt(nstars ? "%p" : text, a.value.p);
    return;
  }

  // The numeric conversions.
  if (t == KorvoSafeArg::TYPE_STR)
    put_text(out, a.value.s, a.textLen, nullptr);
  else if (t == KorvoSafeArg::TYPE_WSTR)
    put_text(out, utf8_form(a.value.w, scratch), -1, nullptr);
  else if (t >= KorvoSafeArg::TYPE_PTR)
    out.cfmt("%p", a.value.p);
  else if (strchr("fFeEgGaA", cv.conv))
    put_real(out, cv, text, nstars, star, t == KorvoSafeArg::TYPE_INT ? double(a.value.i) : a.value.d);
  else if (t == KorvoSafeArg::TYPE_INT)
    put_int(out, cv, text, nstars, star, a.value.i);
  else
  {
    // A real under an integer conversion is truncated toward zero to 32 bits; out-of-range values saturate.
    double d = a.value.d;
    int64_t v = d != d ? 0 : d <= double(INT_MIN) ? INT_MIN : d >= double(INT_MAX) ? INT_MAX : int64_t(int32_t(d));
    put_int(out, cv, text, nstars, star, v);
  }
}

// The walk shared by the three forms.
template <class Out> void walk(Out &out, const char *fmt, const KorvoSafeArg *args, int count, Scratch &scratch)
{
  const char *lit = fmt, *p = fmt;
  int idx = 0;
  for (;;)
  {
    p = strchrnul(p, '%');
    if (!*p) break;
    if (p[1] == '%')
    {
      out.put(lit, size_t(p + 1 - lit));
      lit = p += 2;
      if (out.full()) return;
      continue;
    }
    if (p[1] == '@' || p[1] == '~')
    {
      bool accepted = false;
      int n = idx < count ? check_korvo_custom_fmt(p + 1, args[idx].varType, accepted) : 0;
      if (n && accepted)
      {
        out.put(lit, size_t(p - lit));
        if (out.full()) return;
        put_default(out, args[idx++], scratch);
        lit = p += 1 + n;
        if (out.full()) return;
        continue;
      }
      if (n) // a listed conversion whose type does not suit: the argument is skipped
        idx++;
      p++; // the "%" stays as ordinary text
      continue;
    }

    out.put(lit, size_t(p - lit));
    if (out.full()) return;
    const char *end = find_conv_char(p + 1);
    if (!end) // an incomplete conversion: the "%" is dropped
    {
      lit = ++p;
      continue;
    }
    char text[MAX_CONV_SCAN + 2];
    int len = int(end + 1 - p);
    memcpy(text, p, size_t(len));
    text[len] = 0;
    put_conv(out, text, len, args, count, idx, scratch);
    lit = p = end + 1;
    if (out.full()) return;
  }
  out.put(lit, size_t(p - lit));
}
} // namespace

int KorvoSafeArg::print_fmt(char *buf, int size, const char *fmt, const KorvoSafeArg *args, int count)
{
  if (size <= 0) return 0;
  if (count <= 0)
  {
    size_t n = strnlen(fmt, size_t(size - 1));
    memcpy(buf, fmt, n);
    buf[n] = 0;
    return int(n);
  }
  Scratch scratch(midmem);
  BufOut out(buf, size);
  walk(out, fmt, args, count, scratch);
  return out.finish();
}

int KorvoSafeArg::count_len(const char *fmt, const KorvoSafeArg *args, int count)
{
  if (count <= 0)
  {
    size_t n = strlen(fmt);
    return n <= size_t(INT_MAX - 1) ? int(n) : -1;
  }
  Scratch scratch(midmem);
  CountOut out;
  walk(out, fmt, args, count, scratch);
  return out.finish();
}

int KorvoSafeArg::fprint_fmt(void *file, const char *fmt, const KorvoSafeArg *args, int count)
{
  if (count <= 0) return fprintf((FILE *)file, "%s", fmt);
  Scratch scratch(midmem);
  FileOut out((FILE *)file);
  walk(out, fmt, args, count, scratch);
  return out.finish();
}

int KorvoSafeArg::mixed_print_fmt(char *buf, int size, const char *fmt, const void *args, int count)
{
  if (count >= 0) return print_fmt(buf, size, fmt, (const KorvoSafeArg *)args, count);
  if (size <= 0) return 0;
  va_list ap;
  va_copy(ap, *(va_list *)args);
  int n = vsnprintf(buf, size_t(size), fmt, ap);
  va_end(ap);
  if (n >= 0) return n < size ? n : size - 1;
  // An encoding error: keep what the C library stored before it.
  buf[size - 1] = 0;
  return int(strlen(buf));
}

int KorvoSafeArg::mixed_fprint_fmt(void *file, const char *fmt, const void *args, int count)
{
  if (count >= 0) return fprint_fmt(file, fmt, (const KorvoSafeArg *)args, count);
  va_list ap;
  va_copy(ap, *(va_list *)args);
  int n = vfprintf((FILE *)file, fmt, ap);
  va_end(ap);
  return n;
}
