// Name map: hashes against published vectors, ids, paged text, table growth, collisions, erasing and a differential.
#include <util/kor_oaHashNameMap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using NameMap = OAHashNameMap<false, DefaultOAHasher<false, unsigned int>>;
using NameMapNoCase = OAHashNameMap<true, DefaultOAHasher<true, unsigned int>>;
using NameMapFnv1a = OAHashNameMap<false, FNV1AOAHasher<false, unsigned int>>;

namespace
{
// Checks a name map that gives a new name the next integer id, stores its text in pages and finds
// the id again through a hash table. The short helpers pass counted strings, so names with
// embedded NUL bytes keep their full length. Many tests also read the map's fields, such as
// slotsUsed, slotMask and the page counters, and so pin its growth rules as well as its answers.
// The last test replays random operations on the map and on a model made of standard containers,
// in both lookup modes.
template <typename Map> int add(Map &m, std::string_view s)
{
  return m.addNameId(s.data(), s.size());
}

template <typename Map> int find(const Map &m, std::string_view s)
{
  return m.getNameId(s.data(), s.size());
}

template <typename Map> std::string name(const Map &m, int id)
{
  // An id without a name yields a null pointer, which std::string must not be built from, so it
  // turns into a visible marker text.
  unsigned len = 0;
  const char *s = m.getName(id, &len);
  return s ? std::string(s, len) : std::string("<null>");
}

template <typename Map> unsigned slotCount(const Map &m)
{
  return m.slotMask + 1;
}
} // namespace

// The test vectors published with wyhash final version 4: message i hashed with seed i.
TEST(NameMapHash, WyhashPublishedVectors)
{
  struct
  {
    const char *msg;
    uint64_t hash;
  } const vectors[] = {
      {"", 0x0409638ee2bde459ull},
      {"a", 0xa8412d091b5fe0a9ull},
      {"abc", 0x32dd92e4b2915153ull},
      {"message digest", 0x8619124089a3a16bull},
      {"abcdefghijklmnopqrstuvwxyz", 0x7a43afb61d7f5f40ull},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 0xff42329b90e50d58ull},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", 0xc39cab13b115aad3ull},
  };
  // The seed is counted up along the list, so moving or inserting a vector changes the seed of
  // those after it.
  uint64_t seed = 0;
  for (const auto &v : vectors)
    EXPECT_EQ(kor_wyhash::wyhash(v.msg, strlen(v.msg), seed++), v.hash) << '"' << v.msg << '"';
}

TEST(NameMapHash, CaseSensitiveMapCheckValues)
{
  EXPECT_EQ(NameMap::string_hash(""), 0x260f4037u);
  // The published value for "a" was made with seed 1 and ends in 1b5fe0a9, so the map's hash is
  // the low 32 bits of wyhash with seed 1. The published "" and "abc" use seeds 0 and 2, which is
  // why their values differ from the ones here.
  EXPECT_EQ(NameMap::string_hash("a"), 0x1b5fe0a9u);
  EXPECT_EQ(NameMap::string_hash("abc"), 0x823255b7u);
  // With an explicit length the hash must stop there and not look for a terminator.
  EXPECT_EQ(NameMap::string_hash("abc", 3), NameMap::string_hash("abcdef", 3));
}

// The 32-bit FNV-1 and FNV-1a vectors of the reference FNV test suite.
TEST(NameMapHash, FnvPublishedVectors)
{
  struct
  {
    const char *msg;
    uint32_t fnv1, fnv1a;
  } const vectors[] = {
      {"", 0x811c9dc5u, 0x811c9dc5u},     {"a", 0x050c5d7eu, 0xe40c292cu},     {"b", 0x050c5d7du, 0xe70c2de5u},
      {"c", 0x050c5d7cu, 0xe60c2c52u},    {"d", 0x050c5d7bu, 0xe10c2473u},     {"e", 0x050c5d7au, 0xe00c22e0u},
      {"f", 0x050c5d79u, 0xe30c2799u},    {"fo", 0x6b772514u, 0x6222e842u},    {"foo", 0x408f5e13u, 0xa9f37ed7u},
      {"foob", 0xb4b1178bu, 0x3f5076efu}, {"fooba", 0xfdc80fb0u, 0x39aaa18au}, {"foobar", 0x31f0b262u, 0xbf9cf968u},
  };
  for (const auto &v : vectors)
  {
    // The case-insensitive map uses FNV-1, which multiplies before it xors in a byte; FNV-1a does
    // it the other way round. For "" neither step runs, so both give the start value.
    EXPECT_EQ(NameMapNoCase::string_hash(v.msg), v.fnv1) << '"' << v.msg << '"';
    EXPECT_EQ(NameMapFnv1a::string_hash(v.msg), v.fnv1a) << '"' << v.msg << '"';
  }
  // The case-insensitive map hashes the folded bytes.
  EXPECT_EQ(NameMapNoCase::string_hash("FooBAR"), 0x31f0b262u);
  // FNV-1a belongs to a case-sensitive map here, so capitals must change the hash.
  EXPECT_NE(NameMapFnv1a::string_hash("FooBAR"), 0xbf9cf968u);
}

// Names whose hash function result is 0, found by search; the map stores them under 0x80000000.
template <typename Map> void checkZeroHash(const char *zero)
{
  SCOPED_TRACE(zero);
  EXPECT_EQ(Map::string_hash(zero), 0x80000000u);
  Map m;
  EXPECT_EQ(m.addNameId(zero), 0);
  EXPECT_EQ(m.addNameId("other"), 1);
  EXPECT_EQ(m.getNameId(zero), 0);
  // Two used slots show that the name with the replaced hash occupies a slot like any other name.
  EXPECT_EQ(m.slotsUsed, 2u);
}

TEST(NameMapHash, ZeroHashIsReplaced)
{
  // Only the low 32 bits have to be 0, because the map drops the upper half. The seed is 1, as in
  // the map's own hash.
  EXPECT_EQ(uint32_t(kor_wyhash::wyhash("zfzkgz8d", 8, 1)), 0u);
  checkZeroHash<NameMap>("zfzkgz8d");
  checkZeroHash<NameMapFnv1a>("zdlfz4pe");
  checkZeroHash<NameMapNoCase>("zbbl_o5f");
  // Folding happens before hashing, so the capital spelling reaches the same zero.
  checkZeroHash<NameMapNoCase>("ZBBL_O5F");
}

TEST(NameMap, IdsAreDenseInOrderOfFirstAddition)
{
  NameMap m;
  EXPECT_EQ(m.addNameId("alpha"), 0);
  EXPECT_EQ(m.addNameId("beta"), 1);
  EXPECT_EQ(m.addNameId("alpha"), 0);
  EXPECT_EQ(m.nameCount(), 2);
  unsigned len = 0;
  EXPECT_STREQ(m.getName(1, &len), "beta");
  EXPECT_EQ(len, 4u);
  EXPECT_STREQ(m.getName(0), "alpha");
  EXPECT_EQ(m.getNameId("beta"), 1);
  EXPECT_EQ(m.getNameId("gamma"), -1);
  // Lengths must match as well as bytes: "bet" is a prefix of "beta" but not a name, while the
  // first 4 bytes of "betamax" are exactly "beta".
  EXPECT_EQ(m.getNameId("bet", 3), -1);
  EXPECT_EQ(m.getNameId("betamax", 4), 1);
  EXPECT_EQ(m.getNameId("beta", 4, NameMap::string_hash("beta")), 1);
  EXPECT_TRUE(m.string_equal("beta", 4, 1));
  EXPECT_FALSE(m.string_equal("beta", 4, 0));
}

TEST(NameMap, EmptyNameIsAName)
{
  NameMap m;
  m.addNameId("x");
  EXPECT_EQ(m.addNameId(""), 1);
  EXPECT_EQ(m.getNameId(""), 1);
  // Length 0 selects the empty name whatever the pointer addresses, so this finds id 1 and not
  // "x".
  EXPECT_EQ(m.getNameId("x", 0), 1);
  EXPECT_EQ(name(m, 1), "");
}

TEST(NameMap, FreshMapOwnsNoMemory)
{
  NameMap m;
  EXPECT_EQ(m.getNameId("anything"), -1);
  EXPECT_EQ(m.getNameId(""), -1);
  EXPECT_EQ(m.getNameId(nullptr), -1);
  // Before the first insertion slotHashes points at the map's own slotsUsed counter and not at an
  // allocated table. Lookups have to miss in this state, and shrink_to_fit and clear have to leave
  // the pointer as it is.
  EXPECT_EQ(m.slotHashes, &m.slotsUsed);
  EXPECT_EQ(m.slotIds, nullptr);
  EXPECT_EQ(m.nameRefs.data(), nullptr);
  EXPECT_EQ(m.text.curPage, nullptr);
  EXPECT_EQ(m.totalAllocated(), 0u);
  EXPECT_EQ(m.getName(-1), nullptr);
  EXPECT_EQ(m.getName(0), nullptr);
  m.shrink_to_fit();
  m.clear();
  EXPECT_EQ(m.slotHashes, &m.slotsUsed);
}

// Binary loaders fill the vectors' words directly: data pointer, allocator, 32-bit count, 32-bit capacity.
TEST(NameMap, VectorsKeepTheirBinaryLayout)
{
  struct Words
  {
    void *data;
    IMemAlloc *mem;
    uint32_t count, capacity;
  };
  NameMap m;
  // The 300 names need about 13 KB with their terminators, more than one regular page of at most
  // 8192 bytes holds, so the page vector has entries to compare.
  for (int i = 0; i < 300; i++) add(m, std::string(40, char('a' + i % 26)) + std::to_string(i));
  ASSERT_GE(m.text.pages.size(), 2u);
  static_assert(sizeof(m.nameRefs) == sizeof(Words) && sizeof(m.text.pages) == sizeof(Words));
  Words refs, pages;
  // The words are copied out because reading the vectors through a Words pointer would break the
  // aliasing rules.
  memcpy(&refs, (const void *)&m.nameRefs, sizeof(Words));
  memcpy(&pages, (const void *)&m.text.pages, sizeof(Words));
  EXPECT_EQ(refs.data, m.nameRefs.data());
  EXPECT_EQ(refs.mem, defaultmem);
  EXPECT_EQ(refs.count, 300u);
  EXPECT_EQ(refs.capacity, m.nameRefs.capacity());
  EXPECT_EQ(pages.data, m.text.pages.data());
  EXPECT_EQ(pages.mem, defaultmem);
  EXPECT_EQ(pages.count, m.text.pages.size());
  EXPECT_EQ(pages.capacity, m.text.pages.capacity());
}

TEST(NameMap, NullNamesAreNeverAdded)
{
  NameMap m;
  EXPECT_EQ(m.addNameId(nullptr), -1);
  // A null pointer is refused even with length 0, whereas a non-null pointer with length 0 is the
  // empty name.
  EXPECT_EQ(m.addNameId(nullptr, 0), -1);
  EXPECT_EQ(m.addString(nullptr), -1);
  EXPECT_EQ(m.getNameId(nullptr, 0), -1);
  EXPECT_EQ(m.nameCount(), 0);
}

TEST(NameMap, TableGrowsAtThreeQuartersOfTheMask)
{
  NameMap m;
  std::vector<unsigned> slots;
  for (int i = 0; i < 25; i++)
  {
    m.addNameId(("n" + std::to_string(i)).c_str());
    slots.push_back(slotCount(m));
  }
  std::vector<unsigned> expected;
  // A table is left alone while the names stay within 3/4 of the mask. With 4 slots the mask is 3
  // and the limit 2, so the third name brings 8 slots; there the limit is 5, then 11 and 23.
  for (int n = 1; n <= 25; n++) expected.push_back(n <= 2 ? 4 : n <= 5 ? 8 : n <= 11 ? 16 : n <= 23 ? 32 : 64);
  EXPECT_EQ(slots, expected);
  EXPECT_EQ(m.slotsUsed, 25u);
}

TEST(NameMap, ReferenceVectorCapacityDoublesThenGrowsByHalf)
{
  NameMap m;
  std::vector<std::pair<int, unsigned>> caps; // (names, capacity) where the capacity changed
  unsigned last = 0;
  for (int i = 1; i <= 1200; i++)
  {
    // addString stores equal text again under a new id, so the reference vector grows by one per
    // call. Capacity doubles up to 512, and from there it grows by half: 512 to 768 to 1152 to
    // 1728.
    m.addString("x");
    if (m.nameRefs.capacity() != last) caps.push_back({i, last = m.nameRefs.capacity()});
  }
  std::vector<std::pair<int, unsigned>> expected = {{1, 2},     {3, 4},     {5, 8},      {9, 16},
                                                    {17, 32},   {33, 64},   {65, 128},   {129, 256},
                                                    {257, 512}, {513, 768}, {769, 1152}, {1153, 1728}};
  EXPECT_EQ(caps, expected);
}

TEST(NameMap, PagesDoubleUpToTheLargestSize)
{
  NameMap m;
  std::string name100(99, 'p'); // 100 bytes with its NUL
  std::vector<unsigned> sizes;
  for (int i = 0; i < 170; i++)
  {
    // The first two characters encode i, which keeps the 170 names distinct while their length
    // stays the same.
    name100[0] = char('A' + i % 50);
    name100[1] = char('A' + i / 50);
    m.addNameId(name100.c_str());
    // Exactly 100 used bytes mean that this name opened a new page. The pages hold 2, 5, 10, 20,
    // 40 and 81 names, 158 together, so name 159 opens the second page of 8192 bytes.
    if (m.text.curUsed == 100) sizes.push_back(m.text.curFree + m.text.curUsed);
  }
  EXPECT_EQ(sizes, (std::vector<unsigned>{256, 512, 1024, 2048, 4096, 8192, 8192}));
  // Used bytes count the names with their terminators but not the tails left over at page ends;
  // the allocated total counts whole pages.
  EXPECT_EQ(m.totalUsed(), 170u * 100);
  size_t allocated = 0;
  for (unsigned s : sizes) allocated += s;
  EXPECT_EQ(m.totalAllocated(), allocated);
  for (int i = 0; i < 170; i++)
  {
    name100[0] = char('A' + i % 50);
    name100[1] = char('A' + i / 50);
    ASSERT_EQ(m.getNameId(name100.c_str()), i);
    ASSERT_EQ(name(m, i), name100);
  }
}

TEST(NameMap, LongNamesGetLargerPages)
{
  NameMap m;
  std::string n300(300, 'a'), n20000(20000, 'b');
  EXPECT_EQ(add(m, n300), 0);
  // 301 bytes with the terminator do not fit in the usual first page of 256, so the first page
  // becomes 1 << 9 = 512.
  EXPECT_EQ(m.text.firstPageShift, 9);
  EXPECT_EQ(m.text.curFree + m.text.curUsed, 512u);

  EXPECT_EQ(add(m, n20000), 1);
  // 20001 bytes exceed the largest regular page, 1 << 13 = 8192, so the name gets a page of
  // exactly its own size. The limit itself must stay at 13.
  EXPECT_EQ(m.text.curFree, 0u);
  EXPECT_EQ(m.text.curUsed, 20001u);
  EXPECT_EQ(m.text.maxPageShift, 13);
  EXPECT_EQ(m.totalAllocated(), 512u + 20001u);
  EXPECT_EQ(m.totalUsed(), 301u + 20001u);

  EXPECT_EQ(add(m, "c"), 2); // the full page is retired: a regular page follows
  EXPECT_EQ(m.text.pages.size(), 2u);
  // The new page has the largest regular size and not that of the oversized one. The 211 bytes
  // still free in the first page are not used again.
  EXPECT_EQ(m.text.curFree + m.text.curUsed, 8192u);
  EXPECT_EQ(name(m, 0), n300);
  EXPECT_EQ(name(m, 1), n20000);
  EXPECT_EQ(find(m, n20000), 1);

  unsigned avail = 0;
  EXPECT_EQ(m.getStringDataUnsafe(0, avail), m.getName(0));
  // Both names queried here start their page, so the size reported is that of the whole page.
  EXPECT_EQ(avail, 512u);
  m.getStringDataUnsafe(2, avail);
  EXPECT_EQ(avail, 8192u);
}

TEST(NameMap, FirstPageLargerThanTheLargestRaisesIt)
{
  NameMap m;
  std::string big(10000, 'q');
  add(m, big);
  // When the very first name is too large for a regular page, the limits move instead: 10001 bytes
  // need 1 << 14 = 16384, and both shifts become 14.
  EXPECT_EQ(m.text.firstPageShift, 14);
  EXPECT_EQ(m.text.maxPageShift, 14);
  add(m, "after");
  EXPECT_EQ(name(m, 0), big);
  EXPECT_EQ(name(m, 1), "after");
}

// Pairs of names with equal 32-bit hashes, found by search.
struct CollidingPair
{
  const char *a, *b;
};

// Takes the map through both lookup modes. While no collision is known, a lookup may stop at the
// first equal hash; once two different names share one, it has to compare the text and go on.
template <typename Map> void checkCollision(CollidingPair pair)
{
  SCOPED_TRACE(pair.a);
  ASSERT_EQ(Map::string_hash(pair.a), Map::string_hash(pair.b));
  Map m;
  m.addNameId("other");
  EXPECT_EQ(m.addNameId(pair.a), 1);
  EXPECT_TRUE(m.noCollisions());
  EXPECT_EQ(m.getNameId(pair.b), -1); // the first equal hash decides alone

  // Adding the second name must notice that the equal hash belongs to other text, give out a new
  // id and switch the mode.
  EXPECT_EQ(m.addNameId(pair.b), 2);
  EXPECT_FALSE(m.noCollisions());
  EXPECT_EQ(m.getNameId(pair.a), 1);
  EXPECT_EQ(m.getNameId(pair.b), 2);
  EXPECT_EQ(m.addNameId(pair.b), 2);
  EXPECT_EQ(m.nameCount(), 3);

  m.erase(1);
  EXPECT_EQ(m.getNameId(pair.a), -1);
  // Erasing id 1 moves the second name from 2 down to 1, and it must remain reachable although its
  // equal-hashed neighbour is gone.
  EXPECT_EQ(m.getNameId(pair.b), 1);
  EXPECT_EQ(m.addNameId(pair.a), 2);
  EXPECT_EQ(m.getNameId(pair.a), 2);

  m.clear();
  // The careful mode outlives clear, so a map that has seen one collision keeps the slower lookup.
  EXPECT_FALSE(m.noCollisions());
  EXPECT_EQ(m.getNameId(pair.b), -1);
}

TEST(NameMap, CollidingNamesSwitchToTheCarefulLookup)
{
  checkCollision<NameMap>({"name108889", "name147075"});
  checkCollision<NameMapFnv1a>({"key583084", "key1092000"});
  // These two collide only after folding, since the map hashes "KEY322382" as "key322382".
  checkCollision<NameMapNoCase>({"key139599", "KEY322382"});
}

TEST(NameMap, CollisionFlagCanBeSetByTheCaller)
{
  NameMap m;
  // hasCollisions returns a reference, so assigning to it switches the mode before a name is
  // added.
  m.hasCollisions() = true;
  EXPECT_FALSE(m.noCollisions());
  EXPECT_EQ(m.addNameId("a"), 0);
  EXPECT_EQ(m.getNameId("a"), 0);
}

TEST(NameMap, EraseMovesLargerIdsDown)
{
  NameMap m;
  m.addNameId("zero");
  m.addNameId("one");
  m.addNameId("two");
  size_t used = m.totalUsed();
  m.erase(0);
  EXPECT_EQ(m.nameCount(), 2);
  EXPECT_EQ(m.getNameId("zero"), -1);
  EXPECT_EQ(m.getNameId("one"), 0);
  EXPECT_EQ(m.getNameId("two"), 1);
  EXPECT_STREQ(m.getName(1), "two");
  // Erasing does not give back the text bytes in the pages; only the id and the table slot go.
  EXPECT_EQ(m.totalUsed(), used);
  EXPECT_EQ(m.slotsUsed, 2u);

  m.erase(2);
  // Ids past the end, here 2 and the largest unsigned value, must be ignored without changing the
  // map.
  m.erase(~0u);
  EXPECT_EQ(m.nameCount(), 2);
  EXPECT_EQ(m.addNameId("zero"), 2);
}

TEST(NameMap, AddStringIsReachableByIdOnly)
{
  NameMap m;
  EXPECT_EQ(m.addString("solo"), 0);
  EXPECT_EQ(m.getNameId("solo"), -1);
  EXPECT_STREQ(m.getName(0), "solo");
  // The text is already stored under id 0, but addNameId searches the table, where addString made
  // no entry, so it adds the name a second time.
  EXPECT_EQ(m.addNameId("solo"), 1);
  EXPECT_EQ(m.getNameId("solo"), 1);
  EXPECT_EQ(m.slotsUsed, 1u);
}

TEST(NameMap, ErasingAnAddStringIdKeepsTheEqualTableName)
{
  NameMap m;
  m.addString("twin");
  m.addNameId("twin");
  m.addNameId("other");
  // The erased id has the same text and hash as the table entry for id 1. The entry must be
  // matched by id, then kept and renumbered to 0.
  m.erase(0);
  EXPECT_EQ(m.getNameId("twin"), 0);
  EXPECT_EQ(m.getNameId("other"), 1);
  EXPECT_EQ(m.slotsUsed, 2u);
}

TEST(NameMap, CaseInsensitiveMapKeepsTheFirstSpelling)
{
  NameMapNoCase m;
  EXPECT_EQ(m.addNameId("Name"), 0);
  EXPECT_EQ(m.addNameId("NAME"), 0);
  EXPECT_EQ(m.addNameId("name"), 0);
  EXPECT_EQ(m.getNameId("nAmE"), 0);
  EXPECT_EQ(m.getNameId("names"), -1);
  EXPECT_EQ(m.nameCount(), 1);
  EXPECT_STREQ(m.getName(0), "Name");
  EXPECT_EQ(m.addNameId("Name_"), 1);
  EXPECT_EQ(m.getNameId("NAME_"), 1);

  NameMap exact;
  EXPECT_EQ(exact.addNameId("Name"), 0);
  EXPECT_EQ(exact.addNameId("NAME"), 1);
}

TEST(NameMap, CountedNamesMayHoldNulBytes)
{
  NameMap m;
  const char text[] = "ab\0cd";
  EXPECT_EQ(m.addNameId(text, 5), 0);
  unsigned len = 0;
  EXPECT_STREQ(m.getName(0, &len), "ab");
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(m.getNameId(text, 5), 0);
  // Without a length the name ends at the first NUL, so it is "ab", which differs from the
  // five-byte name.
  EXPECT_EQ(m.getNameId(text), -1);
  EXPECT_EQ(m.addNameId(text), 1);
  // Six bytes cover the five of the name and the terminator the map puts after them.
  EXPECT_EQ(memcmp(m.getName(0), text, 6), 0);
}

TEST(NameMap, ResetKeepsOrFreesTheMemory)
{
  NameMap m;
  for (int i = 0; i < 40; i++) m.addNameId(("name" + std::to_string(i)).c_str());
  ASSERT_EQ(slotCount(m), 64u);

  // reset(true) keeps the table and the reference vector for reuse but still frees the text pages.
  // The old hashes must be cleared, or "name3" would be found again with a stale id.
  m.reset(true);
  EXPECT_EQ(m.nameCount(), 0);
  EXPECT_EQ(m.slotsUsed, 0u);
  EXPECT_EQ(slotCount(m), 64u);
  EXPECT_EQ(m.totalAllocated(), 0u);
  EXPECT_NE(m.nameRefs.data(), nullptr);
  EXPECT_EQ(m.getNameId("name3"), -1);
  EXPECT_EQ(m.addNameId("name3"), 0);
  EXPECT_EQ(m.getNameId("name3"), 0);

  for (int i = 0; i < 40; i++) m.addNameId(("name" + std::to_string(i)).c_str());
  m.reset(false);
  // After reset(false) the slot count is back at 4, the size a table has for its first two names.
  EXPECT_EQ(slotCount(m), 4u);
  EXPECT_EQ(m.nameRefs.data(), nullptr);
  EXPECT_EQ(m.text.pages.data(), nullptr);
  EXPECT_EQ(m.totalAllocated(), 0u);
  EXPECT_EQ(m.addNameId("again"), 0);
  EXPECT_STREQ(m.getName(0), "again");
}

TEST(NameMap, ResetStartsAgainAtTheRaisedFirstPage)
{
  NameMap m;
  add(m, std::string(1000, 'z'));
  m.clear();
  m.addNameId("s");
  // The 1001 bytes raised the first page to 1024, and clear does not lower it again, so even a
  // one-letter name gets that size.
  EXPECT_EQ(m.totalAllocated(), 1024u);
}

TEST(NameMap, ReserveAndShrinkFollowTheSizingRule)
{
  NameMap m;
  m.reserve(100); // 4 * 100 / 3 = 133
  EXPECT_EQ(slotCount(m), 256u);
  EXPECT_GE(m.nameRefs.capacity(), 100u);
  // A smaller reserve must not shrink what an earlier one set up.
  m.reserve(10);
  EXPECT_EQ(slotCount(m), 256u);

  m.addNameId("a");
  m.addNameId("b");
  m.addNameId("c");
  m.shrink_to_fit();
  EXPECT_EQ(slotCount(m), 4u); // 3 names in 4 slots
  EXPECT_EQ(m.nameRefs.capacity(), 3u);
  for (const char *s : {"a", "b", "c"}) EXPECT_GE(m.getNameId(s), 0) << s;
  // One slot of the four is still empty, and it is what ends the search for a missing name.
  EXPECT_EQ(m.getNameId("d"), -1);
  EXPECT_EQ(m.addNameId("d"), 3); // grows again before the last empty slot is taken
  EXPECT_EQ(slotCount(m), 8u);

  NameMap one;
  one.addNameId("x");
  one.shrink_to_fit();
  // The capacity of the reference vector stays at 2 here, although one name would need only one
  // entry.
  EXPECT_EQ(one.nameRefs.capacity(), 2u);
}

namespace
{
// Folds A to Z only, independent of the locale; other bytes, such as 0xe9, stay as they are.
std::string foldAscii(std::string s)
{
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return s;
}

// Random names from a small alphabet (NUL and both cases included), short ones repeating often,
// with lengths that reach every branch of wyhash.
std::string randomName(std::mt19937 &rng)
{
  static const char alphabet[] = {'a', 'b', 'A', 'B', '_', '\0', '\xe9'};
  std::uniform_int_distribution<int> kind(0, 9), shortLen(0, 3), longLen(4, 70), letter(0, 6);
  // Seven of ten names have 0 to 3 letters. Seven letters allow just 1 + 7 + 49 + 343 = 400 of
  // those, so repeats are frequent.
  int len = kind(rng) < 7 ? shortLen(rng) : longLen(rng);
  std::string s;
  for (int i = 0; i < len; i++) s += alphabet[letter(rng)];
  return s;
}

// Replays random adds, lookups, plain stores and erases on the map and on a model built from standard containers.
template <typename Map> void runDifferential(uint32_t seed, bool startCareful, bool foldCase)
{
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  Map m;
  // Random names rarely share a 32-bit hash, so the careful lookup is switched on from outside to
  // get the same exercise.
  m.hasCollisions() = startCareful;
  std::vector<std::string> byId;                // every id's text, as first added
  std::unordered_map<std::string, int> tableId; // model key -> id, for names entered into the table
  auto key = [&](const std::string &s) { return foldCase ? foldAscii(s) : s; };

  std::uniform_int_distribution<int> op(0, 99);
  for (int step = 0; step < 6000; step++)
  {
    int o = op(rng);
    std::string s = randomName(rng);
    // Of 100 steps about 40 add a name, 5 store one without a table entry, 40 look one up and 15
    // erase.
    if (o < 40)
    {
      auto it = tableId.find(key(s));
      int expected = it != tableId.end() ? it->second : int(byId.size());
      if (it == tableId.end())
      {
        tableId[key(s)] = expected;
        byId.push_back(s);
      }
      ASSERT_EQ(add(m, s), expected);
    }
    else if (o < 45)
    {
      // Plain stores change byId but not tableId, so the model knows ids that no lookup may
      // return.
      ASSERT_EQ(m.addString(s.data(), s.size()), int(byId.size()));
      byId.push_back(s);
    }
    else if (o < 85)
    {
      auto it = tableId.find(key(s));
      ASSERT_EQ(find(m, s), it != tableId.end() ? it->second : -1);
    }
    else if (!byId.empty())
    {
      int id = std::uniform_int_distribution<int>(0, int(byId.size()) - 1)(rng);
      m.erase(unsigned(id));
      // Mirrors the map's erase: the entry with this id goes, if there is one, and larger ids move
      // down by one. An id from addString has no entry, and then only the shift happens.
      for (auto it = tableId.begin(); it != tableId.end();)
      {
        if (it->second == id)
          it = tableId.erase(it);
        else
        {
          if (it->second > id) it->second--;
          ++it;
        }
      }
      byId.erase(byId.begin() + id);
    }
    if (step % 500 == 0 || step == 5999)
    {
      ASSERT_EQ(m.nameCount(), int(byId.size()));
      ASSERT_EQ(m.slotsUsed, tableId.size());
      for (int id = 0; id < int(byId.size()); id++) ASSERT_EQ(name(m, id), byId[id]);
      // The lookup uses the first spelling from byId and not the model key, which is folded for
      // the case-insensitive map.
      for (const auto &[k, id] : tableId) ASSERT_EQ(find(m, byId[id]), id);
    }
  }
}
} // namespace

TEST(NameMap, DifferentialAgainstStandardContainers)
{
  for (uint32_t seed = 1; seed <= 3; seed++)
    for (bool careful : {false, true})
    {
      runDifferential<NameMap>(seed, careful, false);
      runDifferential<NameMapFnv1a>(seed, careful, false);
      runDifferential<NameMapNoCase>(seed, careful, true);
    }
}
