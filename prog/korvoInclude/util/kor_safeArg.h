// Typed printf-style arguments: each value travels with its type code, so formats can't misread them.
#pragma once

#include <math/kor_mathBase.h>

#include <cstdint>
#include <string_view>
#include <type_traits>

class String;

// An object that prints itself into the formatter's output.
struct ISafeArgPrintable
{
  // Writes at most `remaining` characters (terminator included) at `pos` and lowers `remaining` by those written.
  virtual void print(char *pos, int &remaining) const = 0;
  // The characters `print` writes when room is unlimited.
  virtual int length() const = 0;

protected:
  ~ISafeArgPrintable() = default;
};

struct KorvoSafeArg
{
  enum Type : int32_t
  {
    TYPE_STR = 1,
    TYPE_WSTR = 2,
    TYPE_INT = 3,
    TYPE_DOUBLE = 4,
    TYPE_R3OZEZOD = 5,
    TYPE_PTR = 6,
    TYPE_COLOR4 = 7,
    TYPE_COLOR3 = 8,
    TYPE_POINT2 = 9,
    TYPE_POINT3 = 10,
    TYPE_POINT4 = 11,
    TYPE_IPOINT2 = 12,
    TYPE_IPOINT3 = 13,
    TYPE_IPOINT4 = 14,
    TYPE_TMATRIX = 15,
    TYPE_BBOX2 = 16,
    TYPE_BBOX3 = 17,
    TYPE_IBBOX2 = 18,
    TYPE_IBBOX3 = 19,
    TYPE_PRINTABLE = 20,
  };

  int32_t varType = 0;
  // Length of a text argument, or -1 when it is NUL-terminated. Lets a string view print exactly its characters.
  int32_t textLen = -1;
  union
  {
    int64_t i;
    double d;
    const void *p;
    const char *s;
    const wchar_t *w;
  } value = {};

  KorvoSafeArg() = default;

  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  KorvoSafeArg(T v) : varType(TYPE_INT)
  {
    if constexpr (std::is_same_v<T, bool>)
      value.i = v ? 1 : 0;
    else
      value.i = std::is_signed_v<T> ? int64_t(v) : int64_t(uint64_t(std::make_unsigned_t<T>(v)));
  }
  template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  KorvoSafeArg(T v) : KorvoSafeArg(std::underlying_type_t<T>(v))
  {}
  KorvoSafeArg(float v) : varType(TYPE_DOUBLE) { value.d = v; }
  KorvoSafeArg(double v) : varType(TYPE_DOUBLE) { value.d = v; }
  KorvoSafeArg(const char *v) : varType(TYPE_STR) { value.s = v; }
  KorvoSafeArg(char *v) : varType(TYPE_STR) { value.s = v; }
  KorvoSafeArg(const wchar_t *v) : varType(TYPE_WSTR) { value.w = v; }
  KorvoSafeArg(wchar_t *v) : varType(TYPE_WSTR) { value.w = v; }
  KorvoSafeArg(std::string_view v) { set(v); }
  KorvoSafeArg(const String &v); // defined in util/kor_string.h
  KorvoSafeArg(const R3OZEZOD &v) { set(v); }
  KorvoSafeArg(const Color4 &v) : varType(TYPE_COLOR4) { value.p = &v; }
  KorvoSafeArg(const Color3 &v) : varType(TYPE_COLOR3) { value.p = &v; }
  KorvoSafeArg(const Point2 &v) : varType(TYPE_POINT2) { value.p = &v; }
  KorvoSafeArg(const Point3 &v) : varType(TYPE_POINT3) { value.p = &v; }
  KorvoSafeArg(const Point4 &v) : varType(TYPE_POINT4) { value.p = &v; }
  KorvoSafeArg(const IPoint2 &v) : varType(TYPE_IPOINT2) { value.p = &v; }
  KorvoSafeArg(const IPoint3 &v) : varType(TYPE_IPOINT3) { value.p = &v; }
  KorvoSafeArg(const IPoint4 &v) : varType(TYPE_IPOINT4) { value.p = &v; }
  KorvoSafeArg(const TMatrix &v) : varType(TYPE_TMATRIX) { value.p = &v; }
  KorvoSafeArg(const BBox2 &v) : varType(TYPE_BBOX2) { value.p = &v; }
  KorvoSafeArg(const BBox3 &v) : varType(TYPE_BBOX3) { value.p = &v; }
  KorvoSafeArg(const IBBox2 &v) : varType(TYPE_IBBOX2) { value.p = &v; }
  KorvoSafeArg(const IBBox3 &v) : varType(TYPE_IBBOX3) { value.p = &v; }
  KorvoSafeArg(const ISafeArgPrintable &v) : varType(TYPE_PRINTABLE) { value.p = &v; }
  template <typename T, std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char> &&
                                           !std::is_same_v<std::remove_cv_t<T>, wchar_t>,
                                         int> = 0>
  KorvoSafeArg(T *v) : varType(TYPE_PTR)
  {
    value.p = (const void *)v;
  }
  KorvoSafeArg(std::nullptr_t) : varType(TYPE_PTR) { value.p = nullptr; }

  // A string view prints exactly its characters; it need not be terminated.
  void set(std::string_view v)
  {
    varType = TYPE_STR;
    value.s = v.data() ? v.data() : "";
    textLen = v.size() < size_t(INT32_MAX) ? int32_t(v.size()) : INT32_MAX;
  }
  void set(const R3OZEZOD &v)
  {
    varType = TYPE_R3OZEZOD;
    value.i = int64_t(v.u);
  }

  // Formats into a bounded buffer; returns the characters stored, terminator not counted.
  static int print_fmt(char *buf, int size, const char *fmt, const KorvoSafeArg *args, int count);
  // The characters print_fmt stores when the buffer is large enough; -1 when more than an int can count.
  static int count_len(const char *fmt, const KorvoSafeArg *args, int count);
  // Formats onto a C FILE*; returns the sum of the counts the C library reports, or -1 when a write failed.
  static int fprint_fmt(void *file, const char *fmt, const KorvoSafeArg *args, int count);
  // count >= 0: args is a KorvoSafeArg array; count < 0: args points to a va_list, which is copied and handed to
  // vsnprintf/vfprintf. Pass `&ap` for a local va_list; a va_list parameter already is that address on x86-64,
  // so pass it as it is (its own address would point at the wrong thing).
  static int mixed_print_fmt(char *buf, int size, const char *fmt, const void *args, int count);
  static int mixed_fprint_fmt(void *file, const char *fmt, const void *args, int count);
};

// Builds the typed argument array on the caller's stack: KOR_SAFE_ARGS(a, b) -> `const KorvoSafeArg args[]`.
template <typename... A>
struct KorvoSafeArgArray
{
  KorvoSafeArg a[sizeof...(A) ? sizeof...(A) : 1];
  explicit KorvoSafeArgArray(const A &...v) : a{KorvoSafeArg(v)...} {}
  static constexpr int count = int(sizeof...(A));
};
