// The typed formatter's own rules: engine conversions, markers, type mismatches, buffer accounting and hooks.
#include <util/kor_safeArg.h>

#include <debug/kor_assert.h>
#include <memory/kor_memBase.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace
{
using Args = std::vector<KorvoSafeArg>;

// Runs the file walker into a memory stream and hands back the text. The return value goes out
// separately through ret, since after a failed write it says something the text can't show.
std::string file_format(const char *fmt, const Args &args, int *ret)
{
  char *data = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&data, &size);
  *ret = KorvoSafeArg::fprint_fmt(f, fmt, args.data(), int(args.size()));
  // The stream brings data and size up to date only when flushed or closed, so the close has to
  // come before they are read. The buffer then belongs to the caller and needs free.
  fclose(f);
  std::string s(data, size);
  free(data);
  return s;
}

// Formats through the three walkers and expects them to agree.
std::string format_all(const char *fmt, const Args &args)
{
  int count = int(args.size());
  char buf[1024];
  int n = KorvoSafeArg::print_fmt(buf, sizeof(buf), fmt, args.data(), count);
  // n is the number of characters stored, so a row longer than 1023 characters would be cut here
  // and then disagree with count_len, which isn't given a size.
  std::string printed(buf, size_t(n));
  EXPECT_EQ(KorvoSafeArg::count_len(fmt, args.data(), count), n) << fmt;
  int file_ret;
  EXPECT_EQ(file_format(fmt, args, &file_ret), printed) << fmt;
  EXPECT_EQ(file_ret, n) << fmt;
  return printed;
}

// Takes the spelling of an address from the C library itself, so rows need not know where an
// object lies or how a pointer is written.
std::string ptr_text(const void *p)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

struct Row
{
  const char *fmt;
  Args args;
  std::string expected;
};

void check_rows(const std::vector<Row> &rows)
{
  for (const Row &r : rows) EXPECT_EQ(format_all(r.fmt, r.args), r.expected) << "format: " << r.fmt;
}

// Prints a fixed text, honouring the room it is given.
struct Tag final : ISafeArgPrintable
{
  const char *text;
  explicit Tag(const char *t) : text(t) {}
  void print(char *pos, int &remaining) const override
  {
    int n = int(strlen(text));
    // remaining includes the place for the terminator, so at most remaining - 1 characters go in.
    // With 5 left, "tagged" stores "tagg", puts the 0 in the fifth place and leaves remaining at
    // 1.
    int k = n < remaining - 1 ? n : remaining - 1;
    memcpy(pos, text, size_t(k));
    pos[k] = 0;
    remaining -= k;
  }
  // Gives the full length whatever room there is, because measuring has no buffer: ten characters
  // between < and > must count as 12.
  int length() const override { return int(strlen(text)); }
};

// Records assertion reports instead of taking the fatal path.
class AssertRecorder
{
public:
  struct Report
  {
    std::string file, func, cond;
  };

  AssertRecorder() : saved(kgs_assertion_handler)
  {
    // The list is static and outlives any one recorder, so reports from an earlier test are
    // dropped before the handler is installed.
    reports().clear();
    kgs_assertion_handler = &record;
  }
  ~AssertRecorder() { kgs_assertion_handler = saved; }
  // Static because the handler is a plain function pointer and has no recorder object to reach.
  static std::vector<Report> &reports()
  {
    static std::vector<Report> r;
    return r;
  }

private:
  // Returns false so that formatting continues after a report; the tests also check the text
  // produced past that point.
  static bool record(bool, const char *file, int, const char *func, const char *cond, const char *,
                     const KorvoSafeArg *, int)
  {
    reports().push_back({file, func, cond});
    return false;
  }
  kgs_assertion_handler_t saved;
};

// Counts what passes through midmem while installed.
class CountingHeap final : public IMemAlloc
{
public:
  int allocs = 0, frees = 0;

  // Replaces the global midmem until the destructor puts the old one back. Blocks taken meanwhile
  // come from malloc, so they must be released before then and not reach the restored allocator.
  CountingHeap() : saved(midmem) { midmem = this; }
  ~CountingHeap() { midmem = saved; }
  void destroy() override {}
  bool isEmpty() override { return allocs == frees; }
  size_t getSize(void *) override { return 0; }
  void *alloc(size_t sz) override { return allocs++, malloc(sz); }
  void *tryAlloc(size_t sz) override { return alloc(sz); }
  void *allocAligned(size_t sz, size_t a) override { return allocs++, aligned_alloc(a, sz); }
  bool resizeInplace(void *, size_t) override { return false; }
  void *realloc(void *p, size_t sz) override { return ::realloc(p, sz); }
  // Freeing null isn't counted, which keeps allocs == frees a balance of real blocks. Moving a
  // live block with realloc changes neither count, as it still needs just one free.
  void free(void *p) override { frees += p != nullptr, ::free(p); }
  void freeAligned(void *p) override { free(p); }

private:
  IMemAlloc *saved;
};

// Named constants instead of temporaries: an argument made from a Point3 refers to the object
// itself, as the rows expecting ptr_text(&P3) show, so the object must outlive the row.
const Point2 P2 = {1.5f, -2};
const Point3 P3 = {1, 2, 3};
const Point4 P4 = {1, 2, 3, 4.25f};
const IPoint2 IP2 = {-1, 2};
const IPoint3 IP3 = {1, 2, 3};
const IPoint4 IP4 = {1, 2, 3, 4};
const BBox2 BB2 = {{{0, 1}, {2, 3}}};
const BBox3 BB3 = {{{0, 1, 2}, {3, 4, 5}}};
const IBBox2 IBB2 = {{{0, 1}, {2, 3}}};
const IBBox3 IBB3 = {{{0, 1, 2}, {3, 4, 5}}};
const TMatrix TM = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {10, 20, 30}}};
const Color3 C3 = {0.25f, 0.5f, 1};
const Color4 C4 = {0.1f, 0.2f, 0.3f, 0.4f};
const R3OZEZOD RGBA(16, 32, 48, 128);
} // namespace

TEST(SafeArg, ConversionsFollowTheArgumentType)
{
  static const unsigned char raw[] = "txt";
  static const char text[] = "abc";
  // A value is converted to suit the letter where it can be: 3 under %f becomes 3.0, 2.9 under %d
  // becomes 2. INT64_MAX under a plain %d keeps its low 32 bits, all ones, hence -1, while %ld
  // keeps the whole value. Where the letter doesn't suit, the value prints in its own form and the
  // width is dropped: 2.5 under %5s gives "2.5", a text under %5d gives "abc". A Point3 prints its
  // address and the byte colour prints nothing.
  check_rows({
      {"%d", {42}, "42"},
      {"%5.1f", {3}, "  3.0"},
      {"%e", {12345}, "1.234500e+04"},
      {"%d", {2.9}, "2"},
      {"%x", {-1.0}, "ffffffff"},
      {"%c", {65.7}, "A"},
      {"%s", {7}, "7"},
      {"%-8s|", {INT64_MAX}, "9223372036854775807|"},
      {"%5s|", {2.5}, "2.5|"},
      {"%d", {INT64_MAX}, "-1"},
      {"%ld", {INT64_MAX}, "9223372036854775807"},
      {"%hhu", {uint8_t(200)}, "200"},
      {"%d,%d", {true, false}, "1,0"},
      {"%c|%5d", {text, text}, "abc|abc"},
      {"%s|%5s", {raw, raw}, "txt|  txt"},
      {"%d", {&P3}, ptr_text(&P3)},
      {"%s|%d", {P3, P3}, ptr_text(&P3) + "|" + ptr_text(&P3)},
      {"%f", {(const void *)text}, ptr_text(text)},
      {"[%d][%s][%p]", {RGBA, RGBA, RGBA}, "[][][]"},
      {"%p", {text}, ptr_text(text)},
      {"%p", {0x2a}, ptr_text((void *)0x2a)},
      {"%p", {1.5}, "1.5"},
  });
}

// Converting an out-of-range real to int is undefined in C++, so the formatter has to clamp first:
// 1e20 becomes the largest int, -1e20 the smallest, and NaN becomes 0.
TEST(SafeArg, RealsOutsideIntRangeSaturate)
{
  check_rows({
      {"%d", {1e20}, "2147483647"},
      {"%d", {-1e20}, "-2147483648"},
      {"%d", {__builtin_nan("")}, "0"},
  });
}

TEST(SafeArg, MissingArgumentsAndStrayPercents)
{
  // With no arguments the format is copied as it stands, %% included. With at least one, %%
  // shrinks to a single percent and a conversion left without a value becomes ~(...)~. A stray "%
  // " still uses up an argument, so in "100% sure %d" the %d prints 2. A percent that starts no
  // conversion is dropped and the rest stays as text. Conversion texts of 31 characters are still
  // recognised, those of 32 are not. An unfilled %@ is kept without a marker.
  check_rows({
      {"%d items", {}, "%d items"},
      {"%q %%", {}, "%q %%"},
      {"%d %d", {1}, "1 ~(%d)~"},
      {"%-08.3lf", {}, "%-08.3lf"},
      {"%d %-08.3lf|", {1}, "1 ~(%-08.3lf)~|"},
      {"100% sure", {1}, "100~(% )~sure"},
      {"100% sure %d", {1, 2}, "100~(% )~sure 2"},
      {"[%5%]%d", {1, 2}, "[~(%5%)~]2"},
      {"50%% done: %d", {7}, "50% done: 7"},
      {"%q", {1}, "q"},
      {"abc%", {1}, "abc"},
      {"%123456789012345678901234567890d", {1}, "123456789012345678901234567890d"},
      {"%12345678901234567890123456789d", {1}, "~(%12345678901234567890123456789d)~"},
      {"%d %@", {1}, "1 %@"},
  });
}

TEST(SafeArg, StarValues)
{
  // Stars take their arguments before the value does. A negative width aligns left, so -4 with 7
  // gives "7" and three spaces, and a text given as width counts as no width. 2.25 is exact in
  // binary and ties to the even digit, giving 2.2 padded to 8.
  check_rows({
      {"%*d", {5, 42}, "   42"},
      {"%*d", {"x", 42}, "42"},
      {"%*d|", {-4, 7}, "7   |"},
      {"%.*f", {2, 3.14159}, "3.14"},
      {"%*.*f|", {8, 1, 2.25}, "     2.2|"},
      {"%*s|", {4, "ab"}, "  ab|"},
      {"%*d", {5}, "~(%*d)~"},
      // More stars than the C library takes: all are used up, and the marker stands in for the value.
      {"%***d%d", {1, 2, 3, 4, 5}, "~(%***d)~5"},
      // Conversion texts that aren't one plain conversion never reach the C library.
      {"[%nd]", {&P3}, "[~(%nd)~]"},
      {"[%1$d]", {1}, "[~(%1$d)~]"},
      {"[%Sd]", {1}, "[~(%Sd)~]"},
  });
}

TEST(SafeArg, StarInPointerConversionIsReported)
{
  AssertRecorder rec;
  // Only the address is used, so x needs no value.
  int x;
  EXPECT_EQ(format_all("%*p", {20, &x}), ptr_text(&x));
  ASSERT_EQ(rec.reports().size(), 3u);
  // One report comes from each walker, listed in the order format_all calls them; reordering the
  // calls there would break the match by index.
  const char *walkers[] = {"print_fmt", "count_len", "fprint_fmt"};
  for (int i = 0; i < 3; i++)
  {
    EXPECT_EQ(rec.reports()[i].file, "prog/engine/baseUtil/safeArg");
    EXPECT_EQ(rec.reports()[i].cond, "cwp[0] == 0");
    EXPECT_EQ(rec.reports()[i].func, walkers[i]);
  }
}

TEST(SafeArg, EngineConversions)
{
  // Typed as a void pointer so that %@ prints the address and not the coordinates of a Point2.
  const void *obj = &P2;
  // Float points, boxes and matrices print three decimals, float colours two, and the integer
  // types and the byte colour none. One conversion accepts both the float and the integer form of
  // its shape. The name ends where the known one does, so in "%~p3x" the x is ordinary text.
  check_rows({
      {"%~p3", {P3}, "(1.000,2.000,3.000)"},
      {"%~p3", {IP3}, "(1,2,3)"},
      {"%~p2 %~p2", {P2, IP2}, "(1.500,-2.000) (-1,2)"},
      {"%~p4 %~p4", {P4, IP4}, "(1.000,2.000,3.000,4.250) (1,2,3,4)"},
      {"%~bb2 %~bb2", {BB2, IBB2}, "(0.000,1.000)-(2.000,3.000) (0,1)-(2,3)"},
      {"%~bb3 %~bb3", {BB3, IBB3}, "(0.000,1.000,2.000)-(3.000,4.000,5.000) (0,1,2)-(3,4,5)"},
      {"%~tm", {TM}, "{(1.000,0.000,0.000) (0.000,1.000,0.000) (0.000,0.000,1.000) (10.000,20.000,30.000)}"},
      {"%~c4 %~c4", {RGBA, C4}, "(16,32,48,128) (0.10,0.20,0.30,0.40)"},
      {"%~c3", {C3}, "(0.25,0.50,1.00)"},
      {"%~p3x", {P3}, "(1.000,2.000,3.000)x"},
      // A listed conversion of the wrong type skips the argument; an unknown one keeps it.
      {"%~p3 %d", {P2, 5}, "%~p3 5"},
      {"%~c3 %d", {C4, 5}, "%~c3 5"},
      {"%~zz %d", {5}, "%~zz 5"},
      {"%~", {5}, "%~"},
      {"%@", {RGBA}, "(16,32,48,128)"},
      {"%@|%@|%@|%@", {-5, 0.1, "txt", L"wé"}, "-5|0.1|txt|wé"},
      {"%@ %@", {obj, nullptr}, ptr_text(obj) + " (nil)"},
      {"%@ %@", {P3, C3}, "(1.000,2.000,3.000) (0.25,0.50,1.00)"},
  });
}

TEST(SafeArg, DefaultFormOfUnknownTypeIsReported)
{
  AssertRecorder rec;
  KorvoSafeArg bad0, bad21;
  // A type number the formatter doesn't know; bad0 covers the default-constructed argument.
  bad21.varType = 21;
  EXPECT_EQ(format_all("[%@][%@]%d", {bad0, bad21, 5}), "[][]5");
  // Two bad arguments, each seen by three walkers. Both are also used up, which is why %d reaches
  // the 5.
  ASSERT_EQ(rec.reports().size(), 6u);
  for (const AssertRecorder::Report &r : rec.reports())
  {
    EXPECT_EQ(r.file, "prog/engine/baseUtil/safeArg");
    EXPECT_EQ(r.cond, "0");
  }
  // Under an ordinary conversion such a value prints nothing and is not reported.
  rec.reports().clear();
  EXPECT_EQ(format_all("[%d][%s]", {bad0, bad21}), "[][]");
  EXPECT_TRUE(rec.reports().empty());
}

TEST(SafeArg, StringViewsPrintExactlyTheirCharacters)
{
  // An unterminated heap copy: reading past it is caught by the address sanitizer.
  std::unique_ptr<char[]> raw(new char[6]);
  memcpy(raw.get(), "abcdef", 6);
  // The byte after the view is 'd', so a walker that ignored the length would print too much.
  std::string_view v(raw.get(), 3);
  // Precision can only shorten a view: .2 gives "ab", but .5 still stops at three characters. A
  // precision of -1 from a star counts as none given. Empty views print nothing, with or without a
  // data pointer.
  check_rows({
      {"[%s]", {v}, "[abc]"},
      {"[%-6s]", {v}, "[abc   ]"},
      {"[%6s]", {v}, "[   abc]"},
      {"[%.2s]", {v}, "[ab]"},
      {"[%.5s]", {v}, "[abc]"},
      {"[%.*s]", {2, v}, "[ab]"},
      {"[%.*s]", {-1, v}, "[abc]"},
      {"[%@][%d][%f]", {v, v, v}, "[abc][abc][abc]"},
      {"[%s]", {std::string_view()}, "[]"},
      {"[%s]", {std::string_view(raw.get(), 0)}, "[]"},
  });
}

TEST(SafeArg, TextsTheCLibraryWouldReadAsWideStayNarrow)
{
  // In C, %ls expects wchar_t text, so passing these narrow texts through unchanged would misread
  // them. The length modifier is dropped while flags and width stay: %-5js still pads "d" to five.
  check_rows({
      {"[%Ls][%zs][%qs][%-5js][%lls]", {"a", "b", "c", "d", "e"}, "[a][b][c][d    ][e]"},
      {"[%ls]", {"narrow"}, "[narrow]"},
  });
}

TEST(SafeArg, WideTexts)
{
  // A lone surrogate has no UTF-8 encoding, and the whole text then prints as (null), including
  // the valid "a" before it.
  const wchar_t *bad = L"a\xD800";
  const wchar_t *none = nullptr;
  // Width and precision count UTF-8 bytes, not characters: "añ" takes three bytes, so %-6s adds
  // three spaces, and .2 keeps just the two bytes of "ñ". A star width isn't applied to wide text
  // under %s. A null text with precision 3 prints nothing, as "(null)" would not fit whole.
  check_rows({
      {"%s", {L"añb€"}, "añb€"},
      {"[%-6s]", {L"añ"}, "[añ   ]"},
      {"[%.2s]", {L"ñx"}, "[ñ]"},
      {"[%*s]", {6, L"ab"}, "[ab]"},
      {"[%zs]", {L"é"}, "[é]"},
      {"[%ls][%5ls]", {L"abc", L"ab"}, "[abc][   ab]"},
      {"[%d][%f]", {L"é", L"x"}, "[é][x]"},
      {"[%s][%.3s][%@]", {none, none, none}, "[(null)][][(null)]"},
      {"[%s]", {bad}, "[(null)]"},
  });
}

TEST(SafeArg, WideTextUnderLsReachesTheCLibraryUnconverted)
{
  // In the C locale the C library can't encode U+00E9 and reports an error, which adds nothing.
  KorvoSafeArg w(L"é");
  char buf[16];
  // The walkers are called one by one because format_all expects equal return values, and here the
  // file walker's differs. The 2 counts the brackets.
  EXPECT_EQ(KorvoSafeArg::print_fmt(buf, sizeof(buf), "[%ls]", &w, 1), 2);
  EXPECT_STREQ(buf, "[]");
  EXPECT_EQ(KorvoSafeArg::count_len("[%ls]", &w, 1), 2);
  int ret;
  EXPECT_EQ(file_format("[%ls]", {w}, &ret), "[]");
  EXPECT_EQ(ret, -1); // the failed write is not hidden
  // Under plain %s the formatter encodes the text itself, so the locale plays no part.
  EXPECT_EQ(format_all("[%s]", {w}), "[é]");
}

TEST(SafeArg, ScratchComesFromMidmemOnlyForWideTexts)
{
  CountingHeap heap;
  format_all("%d %s %.3f %@ %~p3", {1, "two", 3.0, 4, P3});
  EXPECT_EQ(heap.allocs, 0);
  format_all("%s %ls %@", {L"é", L"b", L"long enough to need a bigger block"});
  EXPECT_GT(heap.allocs, 0);
  // Scratch blocks must all be returned by the end of the calls. Their number is left open, since
  // only the balance matters.
  EXPECT_EQ(heap.allocs, heap.frees);
}

TEST(SafeArg, PrintableObjects)
{
  Tag tag("tagged");
  // Only %@ calls the object's print; ordinary conversions show its address.
  check_rows({
      {"[%@]", {tag}, "[tagged]"},
      {"[%d][%s]", {tag, tag}, "[" + ptr_text(&tag) + "][" + ptr_text(&tag) + "]"},
  });
  char buf[6];
  KorvoSafeArg a(tag);
  // The bracket takes one of six places, the object fills four of the five left, and the closing
  // bracket is lost.
  EXPECT_EQ(KorvoSafeArg::print_fmt(buf, sizeof(buf), "[%@]", &a, 1), 5);
  EXPECT_STREQ(buf, "[tagg");
}

TEST(SafeArg, BufferAccounting)
{
  struct Cut
  {
    const char *fmt;
    Args args;
    int size;
    const char *expected;
  };
  const Cut cuts[] = {
      {"abcdef", {1}, 4, "abc"},
      {"abcdef", {}, 4, "abc"},
      {"abc", {1}, 4, "abc"},
      {"%s", {"0123456789"}, 4, "012"},
      {"%d", {1234567890}, 4, "123"},
      {"ab%d", {12345}, 6, "ab123"},
      {"ab%dxyz", {1}, 4, "ab1"},
      {"%~p3", {P3}, 8, "(1.000,"},
      {"x%s", {"abc"}, 1, ""},
      {"x", {}, 1, ""},
      // A marker is written whole or not at all; one that does not fit ends the output like a full buffer.
      {"%d%d", {1}, 8, "1~(%d)~"},
      {"%d%d", {1}, 7, "1~(%d)"},
      {"ab%d%d", {1}, 6, "ab"},
      {"%*d", {1}, 5, ""},
      // An encoding error in one conversion adds nothing; the walk goes on.
      {"a%lcb", {0xe9}, 8, "ab"},
  };
  for (const Cut &c : cuts)
  {
    // Exactly sized, so that any write outside the buffer is caught.
    std::unique_ptr<char[]> buf(new char[size_t(c.size)]);
    int n = KorvoSafeArg::print_fmt(buf.get(), c.size, c.fmt, c.args.data(), int(c.args.size()));
    // Unlike snprintf, print_fmt returns the characters stored, not the length the full text would
    // need. "0123456789" in a buffer of 4 returns 3.
    EXPECT_EQ(n, int(strlen(c.expected))) << c.fmt << " size " << c.size;
    EXPECT_STREQ(buf.get(), c.expected) << c.fmt << " size " << c.size;
  }

  char untouched[4] = {'z', 'z', 'z', 0};
  KorvoSafeArg one(1);
  // With no room at all not even a terminator may be written, so the old contents must survive.
  EXPECT_EQ(KorvoSafeArg::print_fmt(untouched, 0, "%d", &one, 1), 0);
  EXPECT_EQ(KorvoSafeArg::print_fmt(untouched, -5, "abc", &one, 0), 0);
  EXPECT_STREQ(untouched, "zzz");
}

TEST(SafeArg, CountLen)
{
  KorvoSafeArg abc("abc"), one(1);
  EXPECT_EQ(KorvoSafeArg::count_len("x%sy", &abc, 1), 5);
  // The same format measures 1 with an argument, where the percent is dropped, and 2 without,
  // where the text is copied whole.
  EXPECT_EQ(KorvoSafeArg::count_len("%q", &one, 1), 1);
  EXPECT_EQ(KorvoSafeArg::count_len("%q", &one, 0), 2);
  // One digit for the value plus six characters for the marker ~(%d)~.
  EXPECT_EQ(KorvoSafeArg::count_len("%d%d", &one, 1), 7);
  EXPECT_EQ(KorvoSafeArg::count_len("%lc", &one, 1), 1);
  Tag tag("0123456789");
  KorvoSafeArg t(tag);
  EXPECT_EQ(KorvoSafeArg::count_len("<%@>", &t, 1), 12);
  // A width past what an int counts reports the failure instead of wrapping.
  KorvoSafeArg wide[] = {KorvoSafeArg(INT32_MAX), KorvoSafeArg("x")};
  EXPECT_EQ(KorvoSafeArg::count_len("%*s%*s", wide, 2), -1);
}

TEST(SafeArg, FilePrintWithoutArgumentsIsVerbatim)
{
  int ret;
  EXPECT_EQ(file_format("%d %% %@", {}, &ret), "%d %% %@");
  EXPECT_EQ(ret, 8);
}

namespace
{
// A count of -1 tells the mixed form that the pointer before it leads to a va_list and not to an
// array of typed arguments.
int mixed_local(char *buf, int size, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int n = KorvoSafeArg::mixed_print_fmt(buf, size, fmt, &ap, -1);
  va_end(ap);
  return n;
}

// On x86-64 Linux va_list is an array type, so as a parameter it has already become a pointer to
// the list. It is passed as ap here, where a local one needs &ap.
int mixed_param(char *buf, int size, const char *fmt, va_list ap)
{
  return KorvoSafeArg::mixed_print_fmt(buf, size, fmt, ap, -1);
}

int mixed_forward(char *buf, int size, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int n = mixed_param(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int mixed_file(FILE *f, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int n = KorvoSafeArg::mixed_fprint_fmt(f, fmt, &ap, -1);
  va_end(ap);
  return n;
}
} // namespace

TEST(SafeArg, MixedForms)
{
  char buf[16];
  KorvoSafeArg args[] = {KorvoSafeArg(P3)};
  // The full text has 19 characters; 15 and the terminator fit.
  EXPECT_EQ(KorvoSafeArg::mixed_print_fmt(buf, sizeof(buf), "%@", args, 1), 15);
  EXPECT_STREQ(buf, "(1.000,2.000,3.");

  EXPECT_EQ(mixed_local(buf, sizeof(buf), "%d-%s", 12, "ab"), 5);
  EXPECT_STREQ(buf, "12-ab");
  EXPECT_EQ(mixed_forward(buf, sizeof(buf), "%d-%s", 34, "cd"), 5);
  EXPECT_STREQ(buf, "34-cd");
  // The C-list form follows the same rule as print_fmt: 3 stored, where vsnprintf would return 6.
  EXPECT_EQ(mixed_local(buf, 4, "%s", "abcdef"), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(mixed_local(buf, 0, "%s", "abcdef"), 0);
  EXPECT_EQ(mixed_local(buf, -1, "%s", "abcdef"), 0);
  // An encoding error keeps what was stored before it.
  EXPECT_EQ(mixed_local(buf, sizeof(buf), "ab%lcd", wint_t(0xe9)), 2);
  EXPECT_STREQ(buf, "ab");

  char *data = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&data, &size);
  EXPECT_EQ(mixed_file(f, "%d|%s", 5, "x"), 3);
  // The result covers this call alone: the bar and 19 characters of the point, not the 3 written
  // before.
  EXPECT_EQ(KorvoSafeArg::mixed_fprint_fmt(f, "|%@", args, 1), 20);
  fclose(f);
  EXPECT_EQ(std::string(data, size), "5|x|(1.000,2.000,3.000)");
  free(data);
}
