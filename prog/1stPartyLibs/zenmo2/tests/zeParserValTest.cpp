// Tests of the value tree: kinds and conversions, the assign and sharing rules, dictionaries, decode, the dump.
#include "testUtil.h"

#include <zenmo2/zeJson.h>
#include <zenmo2/zeParserVal.h>

#include <gmock/gmock.h>

using ::testing::ElementsAre;

namespace
{
// Keeps the order of iteration, so the tests can check the order of the keys as well as their
// presence.
std::vector<std::string> keysOf(const ZeParserVal &v)
{
  std::vector<std::string> keys;
  for (const auto &entry : v.o()) keys.push_back(entry.first);
  return keys;
}

ZeParserVal text(const std::string &s)
{
  ZeParserVal v;
  v.assign(s);
  return v;
}
} // namespace

TEST(ZeParserVal, EmptyHolderAnswersAsTheBase)
{
  ZeParserVal v;
  EXPECT_TRUE(v.isNull());
  // Reading an empty holder is no error: each conversion below gives zero or an empty value.
  EXPECT_FALSE(v.isInt() || v.isFloat() || v.isBool() || v.isString() || v.isDict() || v.isArray());
  EXPECT_EQ(v.i(), 0);
  EXPECT_EQ(v.f(), 0.0f);
  EXPECT_EQ(v.s(), "");
  EXPECT_TRUE(v.o().empty());
  EXPECT_TRUE(v.a().empty());
  EXPECT_TRUE(v.t().empty());
  const ZeParserVal &c = v;
  // Compares addresses: a const lookup that finds nothing returns the one shared null object. The
  // non-const at() would turn the holder into a dictionary with a new entry.
  EXPECT_EQ(&c.at("k"), &ZeParserVal::null);
  EXPECT_TRUE(v.isNull()); // a const lookup changes nothing
}

TEST(ZeParserVal, Conversions)
{
  ZeParserVal v;
  v.assign(true);
  // A bool counts as an integer by kind, yet even true gives 0 from i() and an empty text from
  // s(). Code that accepts both has to ask isBool() first.
  EXPECT_TRUE(v.isBool() && v.isInt());
  EXPECT_EQ(v.i(), 0);
  EXPECT_EQ(v.s(), "");

  v.assign(int64_t(-3));
  EXPECT_TRUE(v.isInt() && !v.isBool());
  EXPECT_EQ(v.s(), "-3");
  EXPECT_EQ(v.f(), -3.0f);
  EXPECT_TRUE(v.b());

  v.assign(2.5f);
  EXPECT_EQ(v.s(), "2.5");
  EXPECT_EQ(v.i(), 2);
  // Only bools and integers convert to true here: the real 2.5 and the text "1" both give false.
  EXPECT_FALSE(v.b());
  v.assign(-2.5f);
  // Reals are cut towards zero; rounding down would give -3.
  EXPECT_EQ(v.i(), -2);

  EXPECT_EQ(text("12abc").i(), 12);
  EXPECT_EQ(text("").i(), 0);
  EXPECT_EQ(text("").f(), 0.0f);
  EXPECT_EQ(text("2.5e1").f(), 25.0f);
  EXPECT_FALSE(text("1").b());

  // The length is passed because a string built from the literal alone would end at the NUL. t()
  // holds the same three bytes with no terminator added.
  std::string withNul("a\0b", 3);
  EXPECT_EQ(text(withNul).s(), withNul);
  EXPECT_EQ(text(withNul).t().size(), 3u);
}

TEST(ZeParserVal, RealsOutOfIntegerRangeSaturate)
{
  ZeJson json;
  // Converting a real beyond the range of int64_t is undefined in C++, so i() has to limit it
  // first. The third number shows that i() works from more digits than f() can hold.
  ASSERT_TRUE(json.decode(std::string("[1e30,-1e30,123456789.0]")));
  EXPECT_EQ(json.root.a()[0].i(), INT64_MAX);
  EXPECT_EQ(json.root.a()[1].i(), INT64_MIN);
  EXPECT_EQ(json.root.a()[2].i(), 123456789); // a float would give 123456792
}

TEST(ZeParserVal, AssignKeepsOrReplacesTheKind)
{
  ZeParserVal v, b;
  v.assign(true);
  // A plain integer replaces the bool and its kind; it is not converted to true.
  v.assign(int64_t(5));
  EXPECT_TRUE(v.isInt() && !v.isBool());
  EXPECT_EQ(v.i(), 5);

  b.assign(true);
  v.assign(b); // an int takes no bool: the value is replaced
  EXPECT_TRUE(v.isBool());
  EXPECT_TRUE(v.b());

  v.assign(ZeParserVal());
  EXPECT_TRUE(v.isNull());

  v.assign(v); // itself: nothing changes
  EXPECT_TRUE(v.isNull());
}

TEST(ZeParserVal, CopiesShareContainersButNotNewStrings)
{
  ZeParserVal a = text("x");
  ZeParserVal b(a);
  // Equal addresses prove that the copy shares the bytes. Assigning a new string must therefore
  // give b its own bytes, or a would change with it.
  EXPECT_EQ(&a.t(), &b.t());
  b.assign(std::string("y"));
  EXPECT_EQ(a.s(), "x");
  EXPECT_EQ(b.s(), "y");
  b.assign("zz", 2);
  EXPECT_EQ(a.s(), "x");

  // Dictionaries are shared: a change through one holder shows through the other.
  ZeParserVal d;
  d.at("k").assign(int64_t(1));
  ZeParserVal e = d;
  e.at("n").assign(int64_t(2));
  EXPECT_THAT(keysOf(d), ElementsAre("k", "n"));

  // A plain dictionary makes a fresh container: the old sharers keep theirs.
  ZeParserVal::Dict plain;
  // try_emplace returns an iterator and a flag, so first->second is the value of the new entry.
  plain.try_emplace("z").first->second.assign(int64_t(3));
  e.assign(plain);
  EXPECT_THAT(keysOf(d), ElementsAre("k", "n"));
  EXPECT_THAT(keysOf(e), ElementsAre("z"));

  // The entries of a copied dictionary are assigned: nested containers shared, scalars copied.
  ZeParserVal::Dict nested;
  nested.try_emplace("arr").first->second.assign(ZeParserVal::Array(2));
  ZeParserVal f;
  f.assign(nested);
  // The same address means that the nested array was shared, although the dictionary around it is
  // new.
  EXPECT_EQ(&f.o().begin()->second.a(), &nested.begin()->second.a());

  // Arrays likewise.
  ZeParserVal::ArrayPtr shared = std::make_shared<ZeParserVal::Array>(1);
  ZeParserVal g, h;
  g.assign(shared);
  h.assign(g);
  EXPECT_EQ(&g.a(), &h.a());
  h.assign(ZeParserVal::Array(3));
  EXPECT_EQ(g.a().size(), 1u);
  EXPECT_EQ(h.a().size(), 3u);
}

TEST(ZeParserVal, Dictionary)
{
  ZeParserVal v;
  v.assign(int64_t(7));
  // The 7 is lost here. k refers to the new entry, which is null but present, so in() finds it.
  ZeParserVal &k = v.at("k"); // an int becomes a dictionary
  EXPECT_TRUE(v.isDict() && v.isObject());
  EXPECT_TRUE(k.isNull());
  EXPECT_TRUE(v.in("k"));

  const ZeParserVal &c = v;
  EXPECT_EQ(&c.at("missing"), &ZeParserVal::null);
  EXPECT_EQ(v.o().size(), 1u);

  ZeParserVal d;
  for (const char *key : {"b", "ab", "B", "a", "\xC3\xA9", "c"}) d.at(key).assign(std::string(key));
  // Order is by unsigned bytes: "B" (0x42) comes before "a" (0x61), a prefix before the longer
  // key, and 0xC3 last.
  EXPECT_THAT(keysOf(d), ElementsAre("B", "a", "ab", "b", "c", "\xC3\xA9"));

  d.unset("b");
  // Removing a missing key has no effect.
  d.unset("nope");
  EXPECT_THAT(keysOf(d), ElementsAre("B", "a", "ab", "c", "\xC3\xA9"));
  EXPECT_EQ(d.at("ab").s(), "ab");
}

TEST(ZeParserVal, TakesAValueFromInsideItself)
{
  ZeJson json;
  ASSERT_TRUE(json.decode(std::string(R"({"k":{"n":[1,{"s":"x"}]}})")));
  ZeParserVal v = json.root;
  // Drops the reader's share. Otherwise the root would keep the dictionary alive, and the
  // assignment below would not test a source that dies with its container.
  json.root.clear();
  v.assign(v.at("k")); // the only holder of the outer dictionary takes its own entry
  ASSERT_TRUE(v.in("n"));
  // v goes from {"n":[...]} to the array, then to {"s":"x"} and at last to "x". At each step the
  // source lives inside the value being replaced, so it must be secured before the old container
  // is released.
  v = std::move(const_cast<ZeParserVal &>(v.at("n")));
  ASSERT_EQ(v.a().size(), 2u);
  v = ZeParserVal(v.a()[1]);
  v.assign(v.at("s"));
  EXPECT_EQ(v.s(), "x");
}

TEST(ZeParserVal, DecodeKeepsTheRootOnEmptyInput)
{
  ZeJson json;
  ASSERT_TRUE(json.decode(std::string("[1]")));
  EXPECT_FALSE(json.decode(std::string()));
  EXPECT_FALSE(json.decode(std::vector<char>()));
  // Fails only after reading the 2, yet the earlier [1] must still be in the root.
  EXPECT_FALSE(json.decode(std::string("[2")));
  ASSERT_EQ(json.root.a().size(), 1u);
  EXPECT_EQ(json.root.a()[0].i(), 1);

  TempDir dir;
  EXPECT_FALSE(json.decode(ZePath(dir / "missing.json")));
  write_file(dir / "empty.json", "");
  EXPECT_FALSE(json.decode(ZePath(dir / "empty.json")));
  write_file(dir / "a.json", "{\"a\":2}");
  ASSERT_TRUE(json.decode(ZePath(dir / "a.json")));
  EXPECT_EQ(json.root.at("a").i(), 2);
}

TEST(ZeParserVal, DumpDebug)
{
  LogCapture log;
  // Lets the captured lines be compared without line ends.
  ZeDebug::appendNewLine = false;
  ZeJson json;
  ASSERT_TRUE(json.decode(std::string(R"({"k":[1,"x"],"f":1.5,"t":true})")));
  json.dumpDebug();
  // Keys come in byte order, each value stands on its own line behind a letter for its kind, and
  // true prints as 1.
  EXPECT_THAT(log.redirected(), ElementsAre("{", "  f:", "   [f] 1.5", "  k:", "  [", "     [i] 1", "     [s] x", "  ]",
                                            "  t:", "   [b] 1", "}"));
}

TEST(ZeParserVal, DumpDebugMasksSecrets)
{
  LogCapture log;
  ZeDebug::appendNewLine = false;
  ZeJson json;
  ASSERT_TRUE(json.decode(std::string(R"({"jwt":"eyJ0","login":{"token":"abcdef"},"user":"me","login2":"x"})")));
  json.dumpDebug();
  // Masking goes by key and also works in nested dictionaries: jwt shows only its size and token
  // only stars, while login2 and user print in full.
  EXPECT_THAT(log.redirected(),
              ElementsAre("{", "  jwt:", "   [s] [4 bytes]", "  login:", "  {", "    token:", "     [s] ******", "  }",
                          "  login2:", "   [s] x", "  user:", "   [s] me", "}"));
}
