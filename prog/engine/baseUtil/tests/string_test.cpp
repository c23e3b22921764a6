// String and SimpleString: growth, editing, formatting, searching, replacement.
#include <util/kor_simpleString.h>
#include <util/kor_string.h>

#include <debug/kor_assert.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// A heap allocator that counts its calls and can refuse to realloc or hand out roomy blocks.
struct RecordingAlloc final : IMemAlloc
{
  // Makes realloc of an existing block fail; a null pointer still gets a fresh block.
  bool failRealloc = false;
  // Smallest size really handed out, so that a block can have more room than its owner asked for.
  size_t minBlock = 0;
  // live is the number of blocks handed out and not yet freed, so 1 at the end of a growth test
  // means the old block was released.
  int allocs = 0, reallocs = 0, frees = 0, resizeCalls = 0, live = 0;
  size_t lastResize = 0;

  void destroy() override {}
  bool isEmpty() override { return live == 0; }
  size_t getSize(void *p) override { return p ? malloc_usable_size(p) : 0; }
  void *alloc(size_t sz) override
  {
    allocs++;
    live++;
    return malloc(std::max(sz, minBlock));
  }
  void *tryAlloc(size_t sz) override { return alloc(sz); }
  void *allocAligned(size_t sz, size_t) override { return alloc(sz); }
  bool resizeInplace(void *p, size_t sz) override
  {
    resizeCalls++;
    lastResize = sz;
    // Nothing is resized here. The answer only says whether the block malloc gave already has room
    // for sz, which is why minBlock decides the outcome for larger requests.
    return sz == 0 || (p && malloc_usable_size(p) >= sz);
  }
  void *realloc(void *p, size_t sz) override
  {
    reallocs++;
    // As with the C function, the old block stays valid after a failure, so the caller can still
    // copy from it and must free it.
    if (failRealloc && p) return nullptr;
    if (!p) live++;
    return ::realloc(p, std::max(sz, minBlock));
  }
  void free(void *p) override
  {
    if (!p) return;
    frees++;
    live--;
    ::free(p);
  }
  void freeAligned(void *p) override { free(p); }
};

// Captures assertion reports instead of ending the process.
struct AssertCapture
{
  // Static, because the handler is a lambda without captures that becomes a plain function pointer
  // and has no object to write to.
  static inline int calls = 0;
  // These hold the last report and aren't cleared by the constructor, so check calls before
  // relying on them.
  static inline std::string file, cond, fmt;
  // This initialiser runs before the constructor body, so it reads the old handler and not the
  // lambda installed there.
  kgs_assertion_handler_t saved = kgs_assertion_handler;

  AssertCapture()
  {
    calls = 0;
    kgs_assertion_handler =
        [](bool, const char *f, int, const char *, const char *c, const char *m, const KorvoSafeArg *, int)
    {
      calls++;
      file = f;
      cond = c;
      // A report may come without a message, and a std::string can't be built from null.
      fmt = m ? m : "";
      return false;
    };
  }
  ~AssertCapture() { kgs_assertion_handler = saved; }
};

std::string repeat(char c, int n)
{
  return std::string(size_t(n), c);
}

// Variadic fronts for the va_list members. This one replaces the whole text; the next two insert
// at a position and append, both with a hint of 0.
int cformat(String &s, int hint, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int n = s.cvprintf(hint, fmt, ap);
  va_end(ap);
  return n;
}

int cformat_at(String &s, int at, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int n = s.cvprintf(at, 0, fmt, ap);
  va_end(ap);
  return n;
}

int cformat_append(String &s, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int n = s.cvaprintf(0, fmt, ap);
  va_end(ap);
  return n;
}

// "%d" measures 1 when the 5 is converted and 2 when the format is merely copied, so this tells
// whether tests that need real conversion can run.
bool formatter_converts()
{
  KorvoSafeArg one(5);
  return KorvoSafeArg::count_len("%d", &one, 1) == 1;
}
} // namespace

TEST(String, EmptyStringsHaveNoStorage)
{
  RecordingAlloc a;
  for (const char *text : {(const char *)nullptr, ""})
  {
    String s(text, &a);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.capacity(), 0u);
    EXPECT_EQ(s.data(), nullptr);
    // data() is null for an empty string without storage, but str() must still give a readable "".
    ASSERT_NE(s.str(), nullptr);
    EXPECT_STREQ(s.str(), "");
    EXPECT_EQ(s.length(), 0);
    EXPECT_TRUE(s.empty());
  }
  EXPECT_EQ(a.allocs, 0);

  String s(&a);
  // append returns the index where the new text starts, 0 here. The size counts the terminator,
  // hence 4 for three letters, and the smallest block is 16.
  EXPECT_EQ(s.append("abc", 3), 0);
  EXPECT_STREQ(s.str(), "abc");
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.capacity(), 16u);

  String big(repeat('x', 40).c_str(), &a);
  EXPECT_EQ(big.size(), 41u);
  // Construction takes exactly what the text and terminator need once that passes 16; spare room
  // comes only with growth.
  EXPECT_EQ(big.capacity(), 41u);
}

TEST(String, GrowthRule)
{
  // Lengths leave out the terminator, while the block counts include it. Length 19 fills 20
  // places, so adding one character needs 21 and the doubled step of 40 is used. Adding 50 needs
  // 70, more than the step, so 70 is taken.
  struct Case
  {
    int start_len, add, capacity;
  } cases[] = {
      {19, 1, 40},     // count 20 doubles
      {19, 50, 70},    // the needed count wins over the step
      {4094, 1, 8190}, // count 4095 still doubles
      {4095, 1, 6144}, // count 4096 grows by half
      {4999, 1, 7500}, // count 5000 grows by half, rounded up
  };
  for (const Case &c : cases)
  {
    RecordingAlloc a;
    String s(repeat('a', c.start_len).c_str(), &a);
    // The block must start exactly full, or the append would fit and the growth rule would not be
    // exercised.
    ASSERT_EQ(s.capacity(), uint32_t(c.start_len + 1));
    s.append(repeat('b', c.add).c_str(), c.add);
    EXPECT_EQ(s.capacity(), uint32_t(c.capacity)) << "start length " << c.start_len;
    EXPECT_EQ(s.str(), repeat('a', c.start_len) + repeat('b', c.add));
    EXPECT_EQ(a.reallocs, 1);
  }
}

TEST(String, GrowthFallsBackToFreshBlockWhenReallocFails)
{
  RecordingAlloc a;
  String s("0123456789abcdefghi", &a);
  a.failRealloc = true;
  s.insert(5, "XY", 2);
  EXPECT_STREQ(s.str(), "01234XY56789abcdefghi");
  // Inserting two characters needs 22 places and the doubled 20 gives 40, so the fallback follows
  // the same growth rule. One live block shows that the old one was freed after its text was
  // moved.
  EXPECT_EQ(s.capacity(), 40u);
  EXPECT_EQ(a.live, 1);
}

TEST(String, GrowthWithoutTextReusesOrReplacesTheBlock)
{
  RecordingAlloc a;
  String s(repeat('a', 4999).c_str(), &a);
  s.setStr(nullptr);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.capacity(), 5000u);
  // Clearing keeps the block but has to put a terminator at its start, since data() is not null
  // here.
  EXPECT_EQ(s.data()[0], 0);

  EXPECT_EQ(s.append(repeat('c', 4000).c_str(), 4000), 0); // fits: no new block
  EXPECT_EQ(s.capacity(), 5000u);

  // Small needs free the old block and take a new one of just the size.
  String small("0123456789abcdefghi", &a);
  small.setStr("");
  // The allocator is shared with s, so the check below compares against the count at this point
  // and not against a total.
  int frees = a.frees;
  small.append(repeat('c', 100).c_str(), 100);
  EXPECT_EQ(a.resizeCalls, 0);
  EXPECT_EQ(a.frees, frees + 1);
  EXPECT_EQ(small.capacity(), 101u);
  EXPECT_EQ(small.str(), repeat('c', 100));

  // Large needs first offer the old block; a roomy one is kept.
  RecordingAlloc roomy;
  // Must be set before the string is built, so that its 5000-byte request already gets a block of
  // at least 8192.
  roomy.minBlock = 8192;
  String r(repeat('a', 4999).c_str(), &roomy);
  r.setStr("");
  const char *old_block = r.data();
  r.append(repeat('d', 6000).c_str(), 6000);
  EXPECT_EQ(roomy.resizeCalls, 1);
  // With no text to keep there is no growth step: the request is exactly 6000 characters and the
  // terminator, not half as much again as the old 5000.
  EXPECT_EQ(roomy.lastResize, 6001u);
  EXPECT_EQ(r.data(), old_block);
  EXPECT_EQ(r.capacity(), 6001u);
  EXPECT_EQ(r.str(), repeat('d', 6000));

  // A block that can't hold it is freed and replaced.
  RecordingAlloc tight;
  String t(repeat('a', 4999).c_str(), &tight);
  t.setStr("");
  t.append(repeat('e', 6000).c_str(), 6000);
  EXPECT_EQ(tight.resizeCalls, 1);
  EXPECT_EQ(tight.frees, 1);
  EXPECT_EQ(t.capacity(), 6001u);
  EXPECT_EQ(t.str(), repeat('e', 6000));
}

TEST(String, Insert)
{
  // result is the index where the text went. Positions are clamped, so -1 becomes 0 and 99 becomes
  // the end. A null text inserts len spaces, a shorter len copies only part of the text, and a
  // zero or negative len changes nothing but still returns the clamped position.
  struct Case
  {
    const char *before;
    int at;
    const char *text;
    int len;
    const char *after;
    int result;
  } cases[] = {
      {"abc", -1, "XY", 2, "XYabc", 0}, {"abc", 1, "XY", 2, "aXYbc", 1},   {"abc", 99, "XY", 2, "abcXY", 3},
      {"abc", 3, "XYZ", 2, "abcXY", 3}, {"ab", 0, nullptr, 3, "   ab", 0}, {"", 7, "XY", 2, "XY", 0},
      {"abc", 2, "XY", 0, "abc", 2},    {"abc", 1, "XY", -4, "abc", 1},
  };
  for (const Case &c : cases)
  {
    String s(c.before);
    EXPECT_EQ(s.insert(c.at, c.text, c.len), c.result) << c.before << " at " << c.at;
    EXPECT_STREQ(s.str(), c.after);
    EXPECT_EQ(s.size(), s.empty() ? 0u : strlen(c.after) + 1);
  }
}

TEST(String, InsertIntoTextCutShortMakesTheWholeText)
{
  String s("abcdef");
  // The stored size is still 7, but the text now starts with its terminator. The insert must treat
  // it as empty, so position 4 falls back to 0 and the old letters don't return behind "XY".
  s.data()[0] = 0;
  EXPECT_EQ(s.insert(4, "XY", 2), 0);
  EXPECT_STREQ(s.str(), "XY");
  EXPECT_EQ(s.size(), 3u);
}

TEST(String, Append)
{
  String none;
  // A zero length on a string without storage is the case that returns -1; with text present the
  // same call returns the current length.
  EXPECT_EQ(none.append("abc", 0), -1);
  EXPECT_EQ(none.size(), 0u);

  String s("abc");
  EXPECT_EQ(s.append("zzz", 0), 3);
  EXPECT_EQ(s.append("zzz", -1), 3);
  EXPECT_STREQ(s.str(), "abc");
  EXPECT_EQ(s.append("defgh", 2), 3);
  EXPECT_STREQ(s.str(), "abcde");
  // A null source appends spaces, as it does for insert.
  EXPECT_EQ(s.append(nullptr, 2), 5);
  EXPECT_STREQ(s.str(), "abcde  ");

  // Appending its own text while the block moves.
  String self(repeat('q', 15).c_str());
  // Fifteen letters and the terminator fill the block of 16, so this append needs a new one while
  // its source lies in the old. The result needs 31 places and gets 32, so inserting ten more
  // moves the text again.
  self.append(self.str(), self.length());
  EXPECT_EQ(self.str(), repeat('q', 30));
  self.insert(3, self.str() + 20, 10);
  EXPECT_EQ(self.str(), repeat('q', 40));
}

TEST(String, SetStrKeepsTheBlock)
{
  String s("hello world");
  char *block = s.data();
  s.setStr(nullptr);
  EXPECT_EQ(s.size(), 0u);
  // "hello world" needs 12 places but gets the smallest block, 16.
  EXPECT_EQ(s.capacity(), 16u);
  EXPECT_STREQ(s.str(), "");
  // Read through the earlier pointer: the block is still owned and now begins with a terminator.
  EXPECT_EQ(block[0], 0);

  s.setStr("tiny");
  EXPECT_EQ(s.data(), block);
  EXPECT_EQ(s.size(), 5u);

  // The source lies inside the block being overwritten, so the two ranges may overlap.
  s.setStr(s.str() + 2);
  EXPECT_STREQ(s.str(), "ny");

  s.setStr(repeat('z', 100).c_str());
  EXPECT_EQ(s.capacity(), 101u);
  EXPECT_EQ(s.length(), 100);
}

TEST(String, CopyAndMove)
{
  RecordingAlloc a;
  String s("text", &a);
  String copy(s);
  // A copy stays with the source's allocator but takes its own block.
  EXPECT_EQ(copy.allocator(), &a);
  EXPECT_NE(copy.data(), s.data());
  EXPECT_TRUE(copy == s);
  EXPECT_TRUE(copy == "text");
  EXPECT_FALSE(copy == "tex");

  const char *block = s.data();
  String moved(std::move(s));
  // The block itself changes hands, and the source is left empty but usable.
  EXPECT_EQ(moved.data(), block);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_STREQ(s.str(), "");

  String other("zzz");
  other = std::move(moved); // different allocators: the text is copied
  EXPECT_STREQ(other.str(), "text");
  // Assignment keeps the target's allocator, so a block from another one can't simply be taken
  // over.
  EXPECT_EQ(other.allocator(), strmem);
  EXPECT_TRUE(String("abc") < String("abd"));
  EXPECT_TRUE(String() == String(""));
}

TEST(String, ReplaceAndReplaceAll)
{
  // Both calls go through the text once, without overlaps and without looking again at what they
  // put in, so replacing "ab" by "ab-ab" ends. They differ only for an empty pattern: replace puts
  // the new text before, between and after the characters, while replaceAll leaves the string
  // alone.
  struct Case
  {
    const char *text, *old_str, *new_str, *replaced, *replaced_all;
  } cases[] = {
      {"banana", "a", "bb", "bbbnbbnbb", "bbbnbbnbb"},
      {"{a}{a}", "{a}", "v", "vv", "vv"},
      {"aaaa", "aa", "b", "bb", "bb"},
      {"abc", "x", "y", "abc", "abc"},
      {"abc", "abc", "", "", ""},
      {"abcab", "ab", "ab-ab", "ab-abcab-ab", "ab-abcab-ab"},
      {"ab", "", "-", "-a-b-", "ab"},
      {"", "", "new", "new", ""},
      {"", "a", "b", "", ""},
  };
  for (const Case &c : cases)
  {
    RecordingAlloc a;
    String s(c.text, &a), t(c.text, &a);
    EXPECT_STREQ(s.replace(c.old_str, c.new_str).str(), c.replaced) << c.text << " / " << c.old_str;
    EXPECT_STREQ(t.replaceAll(c.old_str, c.new_str).str(), c.replaced_all) << c.text << " / " << c.old_str;
    EXPECT_EQ(s.allocator(), &a);
    // A result of "" must have size 0, not 1 for a lone terminator.
    EXPECT_EQ(s.size(), *c.replaced ? strlen(c.replaced) + 1 : 0u);
  }
}

TEST(String, FindCharacter)
{
  String s("banana");
  const char *t = s.str();
  EXPECT_EQ(s.find('a'), t + 1);
  // The letter sits at 1, 3 and 5. A forward search includes its start, so from 5 it finds 5,
  // while a backward search looks only before it and finds 3. A null start going backward means
  // from the end.
  EXPECT_EQ(s.find('a', t + 2), t + 3);
  EXPECT_EQ(s.find('a', t + 5), t + 5);
  EXPECT_EQ(s.find('b', t + 1), nullptr);
  EXPECT_EQ(s.find('a', nullptr, false), t + 5);
  EXPECT_EQ(s.find('a', t + 5, false), t + 3);
  EXPECT_EQ(s.find('b', t, false), nullptr);
  EXPECT_EQ(s.find('b', t + 1, false), t);
  EXPECT_EQ(s.find('z', nullptr, false), nullptr);
  EXPECT_EQ(String().find('a'), nullptr);
  EXPECT_EQ(String().find('a', nullptr, false), nullptr);
}

TEST(String, FindPattern)
{
  String s("one two one");
  const char *t = s.str();
  EXPECT_EQ(s.find("one"), t);
  EXPECT_EQ(s.find("one", t + 1), t + 8);
  EXPECT_EQ(s.find("three"), nullptr);
  EXPECT_EQ(String().find("x"), nullptr);

  // Installed before the backward call, which would otherwise reach the normal assertion handler.
  AssertCapture capture;
  EXPECT_EQ(s.find("one", t + 1, false), t + 8); // reported, then searched forward
  EXPECT_EQ(capture.calls, 1);
  EXPECT_EQ(capture.file, "prog/engine/baseUtil/strImpl");
  EXPECT_EQ(capture.cond, "forward == true");
}

TEST(String, PrefixAndSuffix)
{
  String file("file.txt");
  EXPECT_TRUE(file.prefix("file"));
  EXPECT_TRUE(file.prefix(""));
  EXPECT_FALSE(file.prefix("file.txt.bak"));
  EXPECT_TRUE(file.suffix("txt"));
  EXPECT_TRUE(file.suffix(""));
  EXPECT_TRUE(file.suffix("file.txt"));
  EXPECT_FALSE(String("txt").suffix("file.txt.bak"));
  EXPECT_TRUE(String().prefix(""));
  EXPECT_TRUE(String().suffix(""));
  EXPECT_FALSE(String().suffix("a"));

  // The text ends at its first terminator.
  file.data()[4] = 0;
  // The stored size still covers ".txt", so suffix has to measure up to the terminator and not use
  // the size.
  EXPECT_TRUE(file.suffix("file"));
  EXPECT_FALSE(file.suffix("txt"));
}

TEST(String, CaseChange)
{
  String s("MiXeD 09_Z\xC4\xE4");
  // Only ASCII letters change; the two bytes above 127 must come through both ways, whatever the
  // locale.
  EXPECT_STREQ(s.toLower().str(), "mixed 09_z\xC4\xE4");
  EXPECT_STREQ(s.toUpper().str(), "MIXED 09_Z\xC4\xE4");
  String none;
  EXPECT_STREQ(none.toUpper().str(), "");
  // Changing the case of an empty string must not allocate.
  EXPECT_EQ(none.data(), nullptr);
}

TEST(String, CListFormsMatchSnprintf)
{
  char expect[256];
  snprintf(expect, sizeof(expect), "%d|%5.2f|%-6s|%x", -42, 3.14159, "ab", 255u);

  String s;
  EXPECT_EQ(cformat(s, 0, "%d|%5.2f|%-6s|%x", -42, 3.14159, "ab", 255u), int(strlen(expect)));
  EXPECT_STREQ(s.str(), expect);
  EXPECT_EQ(s.size(), strlen(expect) + 1);

  // The return value is the length of the inserted piece, not of the whole string.
  EXPECT_EQ(cformat_at(s, 3, "<%s>", "in"), 4);
  EXPECT_EQ(std::string(s.str()), std::string(expect).insert(3, "<in>"));
  EXPECT_EQ(cformat_append(s, "%03d", 7), 3);
  EXPECT_EQ(std::string(s.str()), std::string(expect).insert(3, "<in>") + "007");
}

TEST(String, CListReplaceSizesTheBlock)
{
  // Too large for the hint: formatted twice, then the block fits exactly.
  std::string long_text = repeat('w', 100);
  String s;
  EXPECT_EQ(cformat(s, 64, "%s", long_text.c_str()), 100);
  EXPECT_EQ(s.str(), long_text);
  EXPECT_EQ(s.capacity(), 101u);

  // A short result in a large block shrinks it to 16.
  String big(repeat('b', 99).c_str());
  ASSERT_EQ(big.capacity(), 100u);
  EXPECT_EQ(cformat(big, 0, "%d", 123), 3);
  EXPECT_STREQ(big.str(), "123");
  // Replacing through the C-list form gives back unused room: "123" needs 4 places, so the 100
  // drop to the smallest block. The typed form doesn't do this.
  EXPECT_EQ(big.capacity(), 16u);

  // Past 4095 characters the exact size is offered in place first.
  RecordingAlloc a;
  String huge(repeat('h', 9999).c_str(), &a);
  char *block = huge.data();
  EXPECT_EQ(cformat(huge, 0, "%s", repeat('i', 5000).c_str()), 5000);
  // The allocator accepts because the old block, made for 10000, is larger than 5001. The address
  // therefore stays while the capacity drops.
  EXPECT_EQ(a.lastResize, 5001u);
  EXPECT_EQ(huge.capacity(), 5001u);
  EXPECT_EQ(huge.data(), block);
  EXPECT_EQ(huge.str(), repeat('i', 5000));
}

TEST(String, CListErrorsLeaveInsertAndAppendUnchanged)
{
  // A wide character the C locale can't encode makes vsnprintf fail.
  const wchar_t bad[] = {0x20AC, 0};
  char probe[8];
  if (snprintf(probe, sizeof(probe), "%ls", bad) >= 0) GTEST_SKIP() << "the C library encodes the character";

  String s("keep");
  EXPECT_LT(cformat_at(s, 1, "%ls", bad), 0);
  EXPECT_LT(cformat_append(s, "%ls", bad), 0);
  EXPECT_STREQ(s.str(), "keep");
  // Replacing, unlike inserting and appending, doesn't keep the old text after an error: the
  // string ends up empty.
  EXPECT_LT(cformat(s, 0, "%ls", bad), 0);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_STREQ(s.str(), "");
}

TEST(String, TypedFormsAgreeWithTheFormatter)
{
  int i = 42;
  const char *fmt = "n=%d s=%s";
  KorvoSafeArgArray<int, const char *> args(i, "str");
  char expect[128];
  // The expected text comes from the formatter itself, so this test holds whether or not arguments
  // are converted.
  int expect_len = KorvoSafeArg::print_fmt(expect, sizeof(expect), fmt, args.a, args.count);
  ASSERT_EQ(expect_len, KorvoSafeArg::count_len(fmt, args.a, args.count));

  String s("old text that is long");
  EXPECT_EQ(s.vprintf(0, fmt, args.a, args.count), expect_len);
  EXPECT_STREQ(s.str(), expect);
  EXPECT_EQ(s.size(), uint32_t(expect_len + 1));
  // The old text has 21 characters, and its block of 22 stays although the result is shorter.
  EXPECT_EQ(s.capacity(), 22u); // never shrunk

  EXPECT_EQ(s.avprintf(0, fmt, args.a, args.count), expect_len);
  EXPECT_EQ(std::string(s.str()), std::string(expect) + expect);
  EXPECT_EQ(s.vprintf(2, 0, fmt, args.a, args.count), expect_len);
  EXPECT_EQ(std::string(s.str()), std::string(expect).insert(2, expect) + expect);

  String empty;
  // With no arguments the format is taken as plain text, so a null array is accepted.
  EXPECT_EQ(empty.avprintf(0, "plain", nullptr, 0), 5);
  EXPECT_STREQ(empty.str(), "plain");
  // A position past the end is clamped, so the text is appended.
  EXPECT_EQ(empty.vprintf(99, 0, "++", nullptr, 0), 2);
  EXPECT_STREQ(empty.str(), "plain++");
  EXPECT_EQ(empty.vprintf(0, "", nullptr, 0), 0);
  EXPECT_STREQ(empty.str(), "");
}

TEST(String, TypedFormsFormatArguments)
{
  if (!formatter_converts()) GTEST_SKIP() << "the typed formatter does not convert arguments yet";

  String s;
  EXPECT_EQ(s.printf(0, "%d-%s", 42, "x"), 4);
  EXPECT_STREQ(s.str(), "42-x");
  EXPECT_EQ(s.aprintf(0, "[%5.1f]", 3), 7);
  EXPECT_STREQ(s.str(), "42-x[  3.0]");

  String name("dir"), none;
  String path;
  path.printf(0, "%s/%s/%s", name, none, "f");
  // An empty String prints as nothing, leaving two slashes side by side.
  EXPECT_STREQ(path.str(), "dir//f");

  KorvoSafeArg one(7);
  EXPECT_EQ(s.vprintf(2, 0, "<%d>", &one, 1), 3);
  EXPECT_STREQ(s.str(), "42<7>-x[  3.0]");
}

TEST(String, SafeArgOfString)
{
  String s("abc"), none;
  KorvoSafeArg a(s), b(none);
  EXPECT_EQ(a.varType, KorvoSafeArg::TYPE_STR);
  // The argument borrows the string's own text, so the String must live and stay unchanged until
  // formatting is done.
  EXPECT_EQ(a.value.s, s.str());
  EXPECT_EQ(b.varType, KorvoSafeArg::TYPE_STR);
  // An empty String has no block, yet the argument must not carry null, which the formatter prints
  // differently from "".
  ASSERT_NE(b.value.s, nullptr);
  EXPECT_STREQ(b.value.s, "");
}

TEST(String, AppendFormatReportsAStaleCount)
{
  String s("abcdef");
  // The text now ends after two letters while the size still says 7, which is the mismatch
  // avprintf checks for.
  s.data()[2] = 0;

  AssertCapture capture;
  EXPECT_EQ(s.avprintf(0, "XY", nullptr, 0), 2);
  EXPECT_EQ(capture.calls, 1);
  EXPECT_EQ(capture.file, "prog/engine/baseUtil/strImpl");
  EXPECT_EQ(capture.cond, "prev_len == 0 || prev_len == strlen(data())");
  EXPECT_EQ(capture.fmt, "String::avprintf requires valid size. Use updateSz() to fix the issue!");
  // Nine bytes are compared by count because of the 0 in the middle: six old ones, "XY" and the
  // terminator.
  EXPECT_EQ(std::string(s.data(), s.size()), std::string("ab\0defXY\0", 9)); // went on at the stored end

  // Recounts from the text: two letters and the terminator. Size and text agree again, so the next
  // append starts at 2 and adds no report.
  s.updateSz();
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.avprintf(0, "cd", nullptr, 0), 2);
  EXPECT_STREQ(s.str(), "abcd");
  EXPECT_EQ(capture.calls, 1);
}

TEST(SimpleString, OwnsACopy)
{
  SimpleString none;
  EXPECT_STREQ(none.str(), "");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.length(), 0u);

  char text[] = "hello";
  SimpleString s(text);
  // Changing the source afterwards shows that the string holds its own copy.
  text[0] = 'j';
  EXPECT_STREQ(s.str(), "hello");
  EXPECT_EQ(s.length(), 5u);

  SimpleString copy(s);
  EXPECT_NE(copy.str(), s.str());
  EXPECT_TRUE(copy == s);
  EXPECT_TRUE(copy == "hello");

  SimpleString empty("");
  EXPECT_TRUE(empty.empty());
  // A string made from "" and one never given a text must compare equal.
  EXPECT_TRUE(empty == none);
  EXPECT_TRUE(none < s);
  EXPECT_FALSE(s < none);

  copy = copy.str() + 1; // a text inside its own copy
  EXPECT_STREQ(copy.str(), "ello");
  copy = nullptr;
  EXPECT_STREQ(copy.str(), "");

  const char *held = s.str();
  SimpleString moved(std::move(s));
  // The block is handed over, not copied; the emptied source can be assigned to again, as below.
  EXPECT_EQ(moved.str(), held);
  EXPECT_STREQ(s.str(), "");
  s = moved;
  EXPECT_TRUE(s == moved);
}
