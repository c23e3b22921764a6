// Sorted string maps: search and order under both case rules, the default-value rules, owned copies and growth.
#include <util/kor_fastStrMap.h>

#include "countingAlloc.h"

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

using IntMap = FastStrMapT<int, -1>;
using IntMap0 = FastStrMapT<int, 0>;
using PtrMap = FastStrMapT<char *, nullptr>;

namespace
{
// Reads the raw entry array without sorting it, so the result shows the order in which the map
// stores its keys.
template <typename Map> std::vector<std::string> keys(const Map &m)
{
  std::vector<std::string> out;
  for (const auto &e : m.getMapRaw()) out.push_back(e.name);
  return out;
}

// def is what the map returns for a missing key, and value is one that no entry holds. Both must
// deduce to the same T.
template <typename Map, typename T> void checkEmptyAnswers(T def, T value)
{
  Map m(nullptr, false);
  EXPECT_EQ(m.getStrId("x"), def);
  EXPECT_EQ(m.getStrIndex("x"), -1);
  EXPECT_EQ(m.getStrSlow(value), nullptr);
  EXPECT_FALSE(m.delStrId("x"));
  // delStrId has one overload for a key and one for a value. In maps of char * only constness
  // tells them apart: const char * is a key, char * a value.
  EXPECT_FALSE(m.delStrId(value));
  EXPECT_EQ(m.strCount(), 0);
  EXPECT_TRUE(m.getMapRaw().empty());
}
} // namespace

TEST(FastStrMap, EmptyMapAnswersWithTheDefault)
{
  static char text[] = "v";
  checkEmptyAnswers<IntMap>(-1, 1);
  checkEmptyAnswers<IntMap0>(0, 1);
  // A bare nullptr would deduce its own type for T and clash with the char * of text, hence the
  // cast.
  checkEmptyAnswers<PtrMap>((char *)nullptr, text);
  checkEmptyAnswers<FastStrStrMap>((char *)nullptr, text);
}

TEST(FastStrMap, CaseInsensitiveMapKeepsTheFirstSpelling)
{
  IntMap m(nullptr, true);
  EXPECT_EQ(m.setStrId("Key", 1), 1);
  EXPECT_EQ(m.getStrId("KEY"), 1);
  EXPECT_EQ(m.getStrId("key"), 1);
  // setStrId returns 1 when it adds a key and 0 when it changes an existing one. Here it replaces
  // the value but leaves the spelling Key.
  EXPECT_EQ(m.setStrId("KEY", 9), 0);
  EXPECT_EQ(m.strCount(), 1);
  EXPECT_EQ(m.getStrId("kEy"), 9);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"Key"}));
  EXPECT_TRUE(m.delStrId("kEY"));
  EXPECT_EQ(m.strCount(), 0);
}

TEST(FastStrMap, KeysSortByUnsignedBytesOrByUpperCaseForms)
{
  const char *input[] = {"b", "_", "A", "c", "\xe9"};
  IntMap exact(nullptr, false), folded(nullptr, true);
  for (const char *k : input)
  {
    exact.setStrId(k, 0);
    folded.setStrId(k, 0);
  }
  // By bytes, _ (0x5f) falls between A (0x41) and b (0x62). The byte 0xe9 comes last only if it is
  // compared as unsigned.
  EXPECT_EQ(keys(exact), (std::vector<std::string>{"A", "_", "b", "c", "\xe9"}));
  // Folding turns b and c into 0x42 and 0x43, which puts both ahead of _.
  EXPECT_EQ(keys(folded), (std::vector<std::string>{"A", "b", "c", "_", "\xe9"}));
}

TEST(FastStrMap, AddKeepsAStoredValueAndSetReplacesIt)
{
  IntMap m(nullptr, false);
  m.setStrId("name", 5);
  EXPECT_EQ(m.addStrId("name", 7), 5);
  EXPECT_EQ(m.getStrId("name"), 5);
  EXPECT_EQ(m.setStrId("name", 7), 0);
  EXPECT_EQ(m.getStrId("name"), 7);
  EXPECT_EQ(m.setStrId("other", 1), 1);
  EXPECT_EQ(m.addStrId("third", 3), 3);
  EXPECT_EQ(m.strCount(), 3);

  const char *stored = nullptr;
  char caller[] = "fourth";
  // The third argument receives the address of the map's own copy of the key, so it differs from
  // the caller's buffer.
  EXPECT_EQ(m.addStrId(caller, 4, stored), 4);
  EXPECT_STREQ(stored, "fourth");
  EXPECT_NE(stored, caller);
  const char *again = nullptr;
  EXPECT_EQ(m.addStrId("fourth", 8, again), 4);
  // The same address shows that the second call found the existing entry and made no new copy of
  // the key.
  EXPECT_EQ(again, stored);
}

TEST(FastStrMap, AddOnAKeyHoldingTheDefaultMakesNoSecondEntry)
{
  IntMap m(nullptr, false);
  m.setStrId("a", 1);
  m.setStrId("name", -1);
  m.setStrId("z", 2);
  const char *stored = nullptr;
  // -1 is the default of IntMap, so a plain lookup can't tell this key from a missing one. The
  // form with three arguments goes by the entry and returns its -1 unchanged.
  EXPECT_EQ(m.addStrId("name", 7, stored), -1);
  EXPECT_EQ(m.strCount(), 3);

  // The form with two arguments takes the default for no value yet and stores 7, but it must reuse
  // the entry at its sorted place.
  EXPECT_EQ(m.addStrId("name", 7), 7);
  EXPECT_EQ(m.strCount(), 3);
  EXPECT_EQ(m.getStrId("name"), 7);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "name", "z"}));

  IntMap0 zero(nullptr, false);
  zero.setStrId("last", 0);
  zero.setStrId("first", 0);
  EXPECT_EQ(zero.addStrId("last", 3), 3);
  EXPECT_EQ(zero.strCount(), 2);

  FastStrStrMap text(nullptr, false);
  text.setStrId("k", nullptr);
  char value[] = "v";
  // Null is the default of this map, so the entry gets a copy of the text, and the call returns
  // that copy instead of the caller's pointer.
  const char *copy = text.addStrId("k", value);
  EXPECT_STREQ(copy, "v");
  EXPECT_EQ(text.strCount(), 1);
  EXPECT_EQ(text.getStrId("k"), copy);
}

TEST(FastStrMap, DeleteByValueRemovesEveryHolder)
{
  IntMap m(nullptr, false);
  // b and d hold 1, while a, c and e hold 3.
  for (const char *k : {"c", "a", "d", "b", "e"}) m.setStrId(k, *k == 'b' || *k == 'd' ? 1 : 3);
  // The search by value goes through the entries in key order, so of b and d it returns b.
  EXPECT_STREQ(m.getStrSlow(1), "b");
  EXPECT_STREQ(m.getStrSlow(3), "a");
  EXPECT_TRUE(m.delStrId(3));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"b", "d"}));
  EXPECT_FALSE(m.delStrId(3));
  EXPECT_FALSE(m.delStrId("a"));
}

TEST(FastStrMap, BisectionFindsEveryKeyAndNoOther)
{
  // Sizes 1 to 9 take the bisection through odd and even ranges and through both sides of 2, 4 and
  // 8.
  for (int n = 1; n <= 9; n++)
  {
    SCOPED_TRACE(n);
    IntMap m(nullptr, false);
    // The keys are b, d, f and so on, which leaves one free letter before, between and after them.
    // They are added in order, so index and value are both i.
    for (int i = 0; i < n; i++) m.setStrId(std::string(1, char('b' + 2 * i)).c_str(), i);
    for (int i = 0; i < n; i++)
    {
      EXPECT_EQ(m.getStrId(std::string(1, char('b' + 2 * i)).c_str()), i);
      EXPECT_EQ(m.getStrIndex(std::string(1, char('b' + 2 * i)).c_str()), i);
    }
    for (int i = 0; i <= n; i++) // before, between and after the keys
      EXPECT_EQ(m.getStrId(std::string(1, char('a' + 2 * i)).c_str()), -1);
  }
}

// The capacity of the entry array, which the maps keep to themselves.
struct CapacityProbe : IntMap
{
  using IntMap::IntMap;
  unsigned capacity() const { return entries.capacity(); }
};
struct StrCapacityProbe : FastStrStrMap
{
  using FastStrStrMap::FastStrStrMap;
  unsigned capacity() const { return entries.capacity(); }
};

TEST(FastStrMap, CapacityGrowsByHalfOrInStepsOf32)
{
  CapacityProbe ints(nullptr, false);
  std::vector<unsigned> caps;
  for (int i = 0; i < 12; i++)
  {
    ints.setStrId(std::to_string(i).c_str(), i);
    if (caps.empty() || caps.back() != ints.capacity()) caps.push_back(ints.capacity());
  }
  // Each step is c + (c + 1) / 2: from 3 it gives 3 + 2 = 5, from 5 it gives 8, and from 8 it
  // gives 12.
  EXPECT_EQ(caps, (std::vector<unsigned>{1, 2, 3, 5, 8, 12}));

  StrCapacityProbe texts(nullptr, false);
  char value[] = "v";
  for (int i = 0; i < 33; i++)
  {
    // The keys run downwards from ~, so each insertion shifts all the entries before it. The 33rd
    // entry no longer fits in 32 and takes the next step, 64.
    texts.addStrId(std::string(1, char('~' - i)).c_str(), value); // every key goes in front
    ASSERT_EQ(texts.capacity(), i < 32 ? 32u : 64u) << i;
  }

  // reset(true) drops the entries but keeps the array, while reset(false) below gives the array
  // back too.
  ints.reset(true);
  EXPECT_EQ(ints.capacity(), 12u);
  ints.reserve(20);
  EXPECT_EQ(ints.capacity(), 20u);
  // A request below the current capacity, zero or negative must leave the array alone.
  ints.reserve(3);
  ints.reserve(0);
  ints.reserve(-5);
  EXPECT_EQ(ints.capacity(), 20u);
  ints.reset(false);
  EXPECT_EQ(ints.capacity(), 0u);
}

TEST(FastStrMap, KeysLiveInTheMapsAllocator)
{
  CountingAlloc mem;
  {
    IntMap m(&mem, false);
    m.setStrId("one", 1);
    m.setStrId("two", 2);
    EXPECT_EQ(mem.live, 3); // two keys and the array
    m.delStrId("one");
    EXPECT_EQ(mem.live, 2);

    // Allocations and reallocations are summed so that a copy made through either one in the
    // source's allocator would show.
    int before = mem.allocs + mem.reallocs;
    IntMap copy(m);
    EXPECT_EQ(mem.allocs + mem.reallocs, before); // a copy lives in midmem
    EXPECT_EQ(copy.getStrId("two"), 2);
    // The copy needs its own key text, since each map frees its keys when it dies.
    EXPECT_NE(copy.getMapRaw()[0].name, m.getMapRaw()[0].name);
  }
  EXPECT_EQ(mem.live, 0);
}

TEST(FastStrMap, CopiesKeepTheSourcesCaseRule)
{
  IntMap folded(nullptr, true);
  for (const char *k : {"b", "_", "A", "c", "D"}) folded.setStrId(k, 1);
  // The stored order is A, b, c, D, _, which is not sorted by bytes. A copy that went back to the
  // exact rule would bisect wrongly and miss keys.
  IntMap copy(folded);
  EXPECT_EQ(copy.getStrId("a"), 1);
  EXPECT_EQ(copy.getStrId("d"), 1);
  EXPECT_EQ(copy.getStrId("_"), 1);

  CountingAlloc mem;
  {
    IntMap target(&mem, false);
    target.setStrId("old", 1);
    // The target began with the exact rule and must take over the folded one along with the
    // entries.
    target = folded;
    EXPECT_EQ(target.strCount(), 5);
    EXPECT_EQ(target.getStrId("a"), 1);
    EXPECT_EQ(target.getStrId("_"), 1);
    EXPECT_EQ(target.getStrId("old"), -1);
    EXPECT_EQ(target.setStrId("B", 2), 0);
    // Five keys and one array. Setting B found the existing b, so it added no block, and the block
    // of old is gone.
    EXPECT_EQ(mem.live, 6); // the keys went to the target's own allocator
  }
  EXPECT_EQ(mem.live, 0);
}

TEST(FastStrMap, SelfAssignmentKeepsTheMap)
{
  IntMap m(nullptr, false);
  m.setStrId("kept", 4);
  IntMap &alias = m;
  // An assignment that cleared its target first would wipe the source too, so assigning a map to
  // itself has to leave it unchanged.
  m = alias;
  EXPECT_EQ(m.getStrId("kept"), 4);

  FastStrStrMap s(nullptr, false);
  char value[] = "value";
  s.setStrId("kept", value);
  FastStrStrMap &salias = s;
  s = salias;
  EXPECT_STREQ(s.getStrId("kept"), "value");
}

TEST(FastStrStrMap, HandsOutItsOwnValueCopies)
{
  FastStrStrMap m(nullptr, false);
  char value[] = "text";
  const char *stored = m.addStrId("k", value);
  EXPECT_STREQ(stored, "text");
  EXPECT_NE(stored, value);
  EXPECT_EQ(m.getStrId("k"), stored);
  char other[] = "other";
  // The key already has a value, so the call returns the stored copy and ignores other.
  EXPECT_EQ(m.addStrId("k", other), stored);
  // The value is looked up by its address. Having std::string on one side makes the check compare
  // the text of the key, not pointers.
  EXPECT_EQ(m.getStrSlow(m.getStrId("k")), std::string("k"));

  // Values match by address: the caller's buffer holds the same text but is not the stored copy,
  // so nothing is deleted.
  EXPECT_FALSE(m.delStrId(value));
  EXPECT_TRUE(m.delStrId(m.getStrId("k")));
  EXPECT_EQ(m.strCount(), 0);

  EXPECT_EQ(m.setStrId("n", nullptr), 1);
  EXPECT_EQ(m.setStrId("m", nullptr), 1);
  // Null here is both the stored value and the default, so the count and the results of setStrId
  // are what show that the keys exist.
  EXPECT_EQ(m.getStrId("n"), nullptr);
  // The cast selects the overload for values, which removes both n and m.
  EXPECT_TRUE(m.delStrId((char *)nullptr));
  EXPECT_EQ(m.strCount(), 0);
}

TEST(FastStrStrMap, SetWithItsOwnValueKeepsTheText)
{
  FastStrStrMap m(nullptr, false);
  char value[] = "same";
  m.setStrId("k", value);
  // The new value is the very buffer about to be replaced, so it has to be copied before the old
  // one is freed.
  EXPECT_EQ(m.setStrId("k", m.getStrId("k")), 0);
  EXPECT_STREQ(m.getStrId("k"), "same");
  EXPECT_TRUE(m.delStrId("k"));
}

TEST(FastStrStrMap, CopyAndAssignmentCopyTheValues)
{
  CountingAlloc mem;
  {
    FastStrStrMap source(&mem, false);
    char a[] = "alpha", b[] = "beta";
    source.setStrId("a", a);
    source.setStrId("b", b);
    // Copying must carry a null value over as null and not try to duplicate its text.
    source.setStrId("none", nullptr);

    FastStrStrMap copy(source);
    EXPECT_STREQ(copy.getStrId("a"), "alpha");
    EXPECT_NE(copy.getStrId("a"), source.getStrId("a"));
    EXPECT_EQ(copy.getStrId("none"), nullptr);

    FastStrStrMap target(&mem, true);
    char c[] = "gamma";
    target.setStrId("c", c);
    // The target's own entry c must be freed here, or live would stay above 0 at the end.
    target = source;
    EXPECT_EQ(target.strCount(), 3);
    EXPECT_STREQ(target.getStrId("b"), "beta");
    EXPECT_NE(target.getStrId("b"), source.getStrId("b"));
    EXPECT_EQ(target.getStrId("c"), nullptr);
    // Emptying the source shows that the target doesn't share its texts.
    source.reset(false);
    EXPECT_STREQ(target.getStrId("a"), "alpha");
  }
  EXPECT_EQ(mem.live, 0);
}

namespace
{
// ASCII upper-case order, the order of a case-insensitive map.
struct UpperLess
{
  bool operator()(const std::string &a, const std::string &b) const
  {
    // Taking the character as unsigned char makes 0xe9 compare as 233, above the ASCII letters, as
    // the map does.
    auto up = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return up(x) < up(y); });
  }
};

std::string randomKey(std::mt19937 &rng, int alphabet)
{
  // There are 9 usable characters, so alphabet must be 1 to 9; with 10 the terminator could be
  // picked.
  static const char letters[] = "aAbB_zZ\x7f\xe9";
  // Short keys from a small set repeat often, so the operations meet both stored and missing keys.
  std::uniform_int_distribution<int> len(1, 4), letter(0, alphabet - 1);
  std::string s;
  for (int n = len(rng); n > 0; n--) s += letters[letter(rng)];
  return s;
}

// Replays random operations on the map and on a std::map with the same order.
template <typename Less> void runDifferential(uint32_t seed, bool caseInsensitive)
{
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  IntMap m(nullptr, caseInsensitive);
  std::map<std::string, int, Less> model;
  // Values start at -1, the map's default, so entries that hold it come up during the run.
  std::uniform_int_distribution<int> op(0, 99), value(-1, 3);
  for (int step = 0; step < 4000; step++)
  {
    std::string k = randomKey(rng, 9);
    int v = value(rng), o = op(rng);
    auto it = model.find(k);
    if (o < 20)
    {
      // The add with two arguments treats a stored -1 as no value and replaces it with v.
      int expected = it != model.end() && it->second != -1 ? it->second : v;
      ASSERT_EQ(m.addStrId(k.c_str(), v), expected);
      // Assigning through an existing key changes the value alone, so the model keeps the first
      // spelling just as the map does.
      model[k] = expected;
    }
    else if (o < 30)
    {
      const char *stored = nullptr;
      // This form goes by whether the key exists, so a stored -1 is returned and kept. emplace
      // likewise leaves an existing entry as it is.
      ASSERT_EQ(m.addStrId(k.c_str(), v, stored), it != model.end() ? it->second : v);
      model.emplace(k, v);
      ASSERT_STREQ(stored, model.find(k)->first.c_str()); // the spelling first added
    }
    else if (o < 45)
    {
      ASSERT_EQ(m.setStrId(k.c_str(), v), it == model.end() ? 1 : 0);
      if (it == model.end())
        model.emplace(k, v);
      else
        it->second = v;
    }
    else if (o < 55)
    {
      ASSERT_EQ(m.delStrId(k.c_str()), it != model.end());
      if (it != model.end()) model.erase(it);
    }
    else if (o < 58)
    {
      bool any = false;
      // erase returns the next position, so the iterator advances by hand only when the entry
      // stays.
      for (auto i = model.begin(); i != model.end();)
        if (i->second == v)
          i = model.erase(i), any = true;
        else
          ++i;
      ASSERT_EQ(m.delStrId(v), any);
    }
    else
    {
      ASSERT_EQ(m.getStrId(k.c_str()), it != model.end() ? it->second : -1);
      // The model has the same order, so the distance from its beginning is the index the map must
      // report.
      ASSERT_EQ(m.getStrIndex(k.c_str()), it != model.end() ? int(std::distance(model.begin(), it)) : -1);
    }
    if (step % 250 == 0)
    {
      // The sizes are compared first because the loop below advances e without checking for its
      // end.
      ASSERT_EQ(m.strCount(), int(model.size()));
      auto e = m.getMapRaw().begin();
      for (const auto &[key, id] : model)
      {
        ASSERT_EQ(e->name, key);
        ASSERT_EQ(e->id, id);
        ++e;
      }
    }
  }
}

// The keys sorted by the sort tool in the C locale; sortFlags "-f" folds lower case to upper case.
std::vector<std::string> sortedByTool(const std::vector<std::string> &keys, const char *sortFlags)
{
  std::string text;
  // Newline separates the keys, so a key must not contain one; the caller draws its bytes from
  // 0x20 upwards.
  for (const std::string &k : keys) text += k + "\n";
  int status = -1;
  std::string sorted = run_with_input(std::string("LC_ALL=C sort ") + sortFlags, text, &status);
  EXPECT_EQ(status, 0);
  std::vector<std::string> out;
  // Each round takes the text up to the next newline and starts again just past it, until none is
  // left.
  for (size_t at = 0, lf; (lf = sorted.find('\n', at)) != std::string::npos; at = lf + 1)
    out.push_back(sorted.substr(at, lf - at));
  return out;
}
} // namespace

TEST(FastStrMap, DifferentialAgainstStdMap)
{
  for (uint32_t seed = 1; seed <= 4; seed++)
  {
    runDifferential<std::less<std::string>>(seed, false);
    // The model's comparison has to match the map's rule, so UpperLess goes with true and the
    // plain order with false.
    runDifferential<UpperLess>(seed, true);
  }
}

TEST(FastStrMap, OrderEqualsTheSortToolInTheCLocale)
{
  std::mt19937 rng(7);
  // Starting at 0x20 keeps out the zero byte, which would cut the key short in c_str(), as well as
  // the newline.
  std::uniform_int_distribution<int> len(1, 12), byte(0x20, 0xff);
  for (bool folded : {false, true})
  {
    IntMap m(nullptr, folded);
    std::vector<std::string> added;
    for (int i = 0; i < 600; i++)
    {
      std::string k;
      for (int n = len(rng); n > 0; n--) k += char(byte(rng));
      // Only keys new to the map are passed to the tool. In the folded round a second spelling of
      // a key returns 0 and is left out, so the tool gets no two keys that fold to the same text.
      if (m.setStrId(k.c_str(), i) == 1) added.push_back(k);
    }
    EXPECT_EQ(keys(m), sortedByTool(added, folded ? "-f" : "")) << (folded ? "case-insensitive" : "exact");
  }
}
