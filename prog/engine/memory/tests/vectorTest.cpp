// kor::Vector: layout, growth rule, zero-filled growth, inserting and erasing, element lifetimes, allocators.
#include <generic/kor_vector.h>

#include <memory/kor_memBase.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Signed, so that readings can be subtracted and offset freely.
int64_t blocks()
{
  return int64_t(korvo_memory_stat::get_memchunk_count());
}

// Records each capacity once, when it first appears. Callers push exactly as many elements as the
// last expected capacity, so the final block ends up full and no further growth follows.
template <typename T> std::vector<uint32_t> capacities_by_push(uint32_t n)
{
  kor::Vector<T> v;
  std::vector<uint32_t> caps;
  for (uint32_t i = 0; i < n; i++)
  {
    v.push_back(T{});
    if (caps.empty() || caps.back() != v.capacity()) caps.push_back(v.capacity());
  }
  return caps;
}

// Counts live objects, to check that elements are made and ended exactly once.
struct Tracked
{
  // Shared by all instances, so a test sets it to zero before it makes its first element.
  static int live;
  int v;
  // The -1 marks an element made by default, which lets a test tell it from one given a value.
  Tracked() : v(-1) { live++; }
  Tracked(int x) : v(x) { live++; }
  Tracked(const Tracked &o) : v(o.v) { live++; }
  Tracked(Tracked &&o) noexcept : v(o.v)
  {
    // The source is marked with -2 but still counts as live until its own destructor runs, so a
    // vector that moves elements must also destroy the old ones.
    o.v = -2;
    live++;
  }
  // Assignment leaves the count alone, since both objects already exist.
  Tracked &operator=(const Tracked &) = default;
  Tracked &operator=(Tracked &&o) noexcept
  {
    v = o.v;
    o.v = -2;
    return *this;
  }
  ~Tracked() { live--; }
  bool operator==(const Tracked &o) const { return v == o.v; }
};
int Tracked::live = 0;

struct Big1000
{
  char b[1000];
};
struct Big4096
{
  char b[4096];
};

template <typename V> std::vector<int> values(const V &v)
{
  std::vector<int> r;
  for (const auto &x : v) r.push_back(int(x));
  return r;
}
// Tracked and std::string do not convert to int, so these plain overloads are chosen over the
// template for them.
std::vector<int> values(const kor::Vector<Tracked> &v)
{
  std::vector<int> r;
  for (const Tracked &x : v) r.push_back(x.v);
  return r;
}
std::vector<int> values(const kor::Vector<std::string> &v)
{
  std::vector<int> r;
  for (const std::string &x : v) r.push_back(std::stoi(x));
  return r;
}
} // namespace

TEST(KorVector, LayoutIsDataAllocatorCountCapacity)
{
  static_assert(sizeof(kor::Vector<int>) == 24);
  static_assert(sizeof(kor::MemPtrAllocator) == sizeof(IMemAlloc *));
  kor::Vector<int> v(midmem);
  v.push_back(1);
  v.push_back(2);
  v.push_back(3);
  // Mirrors the expected members: two 8-byte pointers and two 4-byte counts, 24 bytes with no
  // padding. Copying the bytes out avoids reading the vector through an unrelated type.
  struct Raw
  {
    void *data;
    IMemAlloc *alloc;
    uint32_t count, capacity;
  } raw;
  memcpy(&raw, (const void *)&v, sizeof(raw));
  EXPECT_EQ(raw.data, v.data());
  EXPECT_EQ(raw.alloc, midmem);
  EXPECT_EQ(raw.count, 3u);
  EXPECT_EQ(raw.capacity, 4u);
}

TEST(KorVector, GrowthTableForChar)
{
  // The first block holds 16 bytes. Capacity doubles while the block is below 4096 bytes and then
  // grows by half: 4096, 6144, 9216, 13824.
  std::vector<uint32_t> expect = {16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 6144, 9216, 13824};
  EXPECT_EQ(capacities_by_push<char>(13824), expect);
}

TEST(KorVector, GrowthTableForInt)
{
  std::vector<uint32_t> expect = {4, 8, 16, 32, 64, 128, 256, 512, 1024, 1536, 2304, 3456};
  EXPECT_EQ(capacities_by_push<int>(3456), expect);
}

TEST(KorVector, GrowthTableForEightBytes)
{
  // The name map's reference vector: 2 at first, doubling below 512 entries, then by half.
  std::vector<uint32_t> expect = {2, 4, 8, 16, 32, 64, 128, 256, 512, 768, 1152};
  EXPECT_EQ(capacities_by_push<uint64_t>(1152), expect);
}

TEST(KorVector, GrowthTableForLargeElements)
{
  // Growth by half rounds up. Four elements take 4000 bytes, still below 4096, so they double to
  // 8; from there 8 gives 12, and 27 gives 40.5, hence 41.
  std::vector<uint32_t> big1000 = {1, 2, 4, 8, 12, 18, 27, 41};
  EXPECT_EQ(capacities_by_push<Big1000>(41), big1000);
  // One element already reaches 4096 bytes, so doubling never applies: 3 gives 4.5, rounded up to
  // 5.
  std::vector<uint32_t> big4096 = {1, 2, 3, 5, 8, 12};
  EXPECT_EQ(capacities_by_push<Big4096>(12), big4096);
}

TEST(KorVector, GrowthRuleExamples)
{
  using V = kor::Vector<char>;
  // The arguments are the current capacity and the count needed. The result is the largest of the
  // need, a 16-byte block and the grown capacity; here 30 beats 16 and 2 × 10.
  EXPECT_EQ(V::grown_capacity(10, 30), 30u);
  EXPECT_EQ(V::grown_capacity(20, 21), 40u);
  EXPECT_EQ(V::grown_capacity(5000, 5001), 7500u);
  // The limit is tested on the old capacity: 4095 bytes still double to 8190, whereas 4096 grow by
  // half to 6144.
  EXPECT_EQ(V::grown_capacity(4095, 4096), 8190u);
  EXPECT_EQ(V::grown_capacity(4096, 4097), 6144u);
  EXPECT_EQ(V::grown_capacity(5, 6), 16u);
  EXPECT_EQ(V::grown_capacity(0, 1), 16u);
  EXPECT_EQ(V::grown_capacity(0, 100), 100u); // an empty vector takes what it needs
  EXPECT_EQ(kor::Vector<wchar_t>::grown_capacity(0, 1), 4u);
  EXPECT_EQ(kor::Vector<int>::grown_capacity(1023, 1024), 2046u);
  EXPECT_EQ(kor::Vector<int>::grown_capacity(1024, 1025), 1536u);
  EXPECT_EQ(kor::Vector<int>::grown_capacity(7, 8), 14u);
}

TEST(KorVector, ResizeGrowsByTheRuleAndReserveIsExact)
{
  kor::Vector<char> v;
  v.resize(1);
  EXPECT_EQ(v.capacity(), 16u); // one character takes a block of 16
  v.resize(20);
  EXPECT_EQ(v.capacity(), 20u); // max(20, 16, 2 × 1)
  v.resize(21);
  // Needing 21 with room for 20 doubles the block, although only one more character was asked for.
  EXPECT_EQ(v.capacity(), 40u);
  v.resize(10);
  EXPECT_EQ(v.capacity(), 40u); // shrinking keeps the block
  v.reserve(100);
  EXPECT_EQ(v.capacity(), 100u);
  v.reserve(50);
  EXPECT_EQ(v.capacity(), 100u);
  v.shrink_to_fit();
  EXPECT_EQ(v.capacity(), 10u);
  EXPECT_EQ(v.size(), 10u);
  v.clear();
  EXPECT_EQ(v.capacity(), 10u);
  EXPECT_TRUE(v.empty());
  // With no elements left the block is given back entirely, so data() becomes null.
  v.shrink_to_fit();
  EXPECT_EQ(v.capacity(), 0u);
  EXPECT_EQ(v.data(), nullptr);
}

TEST(KorVector, GrowingFillsZeroBytes)
{
  kor::Vector<int> v;
  v.resize(10);
  for (int x : v) EXPECT_EQ(x, 0);
  for (int &x : v) x = -1;
  v.resize(3);
  // The block still holds the old -1 values beyond the third element, so growing must clear these
  // slots even though no memory is allocated.
  v.resize(10);
  EXPECT_EQ(values(v), (std::vector<int>{-1, -1, -1, 0, 0, 0, 0, 0, 0, 0}));
  v.resize(12, 7);
  EXPECT_EQ(v[10], 7);
  EXPECT_EQ(v[11], 7);
  int &z = v.push_back();
  EXPECT_EQ(z, 0);
  EXPECT_EQ(v.size(), 13u);

  // Has no constructor of its own, so zero filling is what gives its pointer and integers defined
  // values.
  struct Rec
  {
    void *p;
    int a, b;
  };
  kor::Vector<Rec> r;
  r.resize(5);
  for (const Rec &x : r)
  {
    EXPECT_EQ(x.p, nullptr);
    EXPECT_EQ(x.a, 0);
    EXPECT_EQ(x.b, 0);
  }
}

TEST(KorVector, InsertMovesTheTailUp)
{
  kor::Vector<int> v = {1, 2, 3, 4};
  v.insert(v.begin() + 1, 9);
  EXPECT_EQ(values(v), (std::vector<int>{1, 9, 2, 3, 4}));
  v.insert(v.begin(), 2, 7);
  EXPECT_EQ(values(v), (std::vector<int>{7, 7, 1, 9, 2, 3, 4}));
  v.insert(v.end(), 5);
  int more[] = {10, 11, 12};
  int *at = v.insert(v.begin() + 3, more, more + 3);
  // The insertion may have moved the storage, so the returned position is compared with a begin()
  // taken afterwards.
  EXPECT_EQ(at, v.begin() + 3);
  EXPECT_EQ(values(v), (std::vector<int>{7, 7, 1, 10, 11, 12, 9, 2, 3, 4, 5}));
  v.insert(v.begin() + 1, {20, 21});
  EXPECT_EQ(values(v), (std::vector<int>{7, 20, 21, 7, 1, 10, 11, 12, 9, 2, 3, 4, 5}));
  v.emplace(v.begin() + 2, 30);
  EXPECT_EQ(v[2], 30);
  EXPECT_EQ(v.size(), 14u);
  int *tail = v.append(more, 2);
  EXPECT_EQ(tail, v.end() - 2);
  EXPECT_EQ(v.back(), 11);
}

TEST(KorVector, ShrinkToStopsAtTheCount)
{
  kor::Vector<uint64_t> v;
  v.resize(1);
  v.reserve(10);
  v.shrink_to(2);
  EXPECT_EQ(v.capacity(), 2u);
  v.shrink_to(8); // never grows
  EXPECT_EQ(v.capacity(), 2u);
  v.shrink_to(0);
  EXPECT_EQ(v.capacity(), 1u); // never below the count
  EXPECT_EQ(v.size(), 1u);
  v.clear();
  v.shrink_to(0);
  EXPECT_EQ(v.data(), nullptr);
  EXPECT_EQ(v.capacity(), 0u);
}

TEST(KorVector, InsertFromItselfIsSafe)
{
  kor::Vector<int> v = {1, 2, 3, 4};
  // Leaves no spare room, so that the next insertion has to take a new block.
  v.shrink_to_fit();
  ASSERT_EQ(v.capacity(), 4u);
  v.push_back(v[0]); // grows while the argument lives in the old block
  EXPECT_EQ(values(v), (std::vector<int>{1, 2, 3, 4, 1}));
  v.shrink_to_fit();
  v.insert(v.begin(), v[4]);
  EXPECT_EQ(values(v), (std::vector<int>{1, 1, 2, 3, 4, 1}));
  v.shrink_to_fit();
  // The source {2, 3, 4} lies behind the insertion point, in the part that moves. It must be read
  // correctly even though its elements change place.
  v.insert(v.begin() + 1, v.begin() + 2, v.begin() + 5);
  EXPECT_EQ(values(v), (std::vector<int>{1, 2, 3, 4, 1, 2, 3, 4, 1}));
  // Once the tail has moved up by three, index 3 no longer holds the 4, so the value has to be
  // secured before the shift.
  v.insert(v.begin(), 3, v[3]);
  EXPECT_EQ(values(v), (std::vector<int>{4, 4, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1}));
  // The last three elements become the whole content; clearing the vector first would destroy them
  // before they are copied.
  v.assign(v.begin() + 9, v.end());
  EXPECT_EQ(values(v), (std::vector<int>{3, 4, 1}));

  kor::Vector<std::string> s;
  s.push_back("1");
  s.shrink_to_fit();
  // Whenever the block grows, s[0] sits in the old one, so the copy must be made before the old
  // strings are destroyed.
  for (int i = 0; i < 20; i++) s.push_back(s[0]);
  EXPECT_EQ(s.size(), 21u);
  EXPECT_EQ(s[20], "1");
}

TEST(KorVector, Erase)
{
  kor::Vector<int> v = {0, 1, 2, 3, 4, 5, 6};
  uint32_t cap = v.capacity();
  int *p = v.erase(v.begin() + 2);
  EXPECT_EQ(*p, 3);
  EXPECT_EQ(values(v), (std::vector<int>{0, 1, 3, 4, 5, 6}));
  v.erase(v.begin() + 1, v.begin() + 4);
  EXPECT_EQ(values(v), (std::vector<int>{0, 5, 6}));
  v.erase(v.begin(), v.begin());
  EXPECT_EQ(v.size(), 3u);
  // The last element takes the freed place, so {0, 5, 6} becomes {6, 5} without moving the rest.
  v.erase_unsorted(v.begin());
  EXPECT_EQ(values(v), (std::vector<int>{6, 5}));
  v.erase_unsorted(v.end() - 1);
  EXPECT_EQ(values(v), (std::vector<int>{6}));
  v.pop_back();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), cap);
}

TEST(KorVector, ElementLifetimesForNonRelocatableTypes)
{
  // The counts below depend on this: elements have to be moved and destroyed one by one, since a
  // byte copy to a new block would bypass the constructors.
  static_assert(!kor::is_relocatable<Tracked>::value);
  Tracked::live = 0;
  {
    kor::Vector<Tracked> v;
    for (int i = 0; i < 100; i++) v.emplace_back(i);
    EXPECT_EQ(Tracked::live, 100);
    v.resize(10); // shrinking destroys the elements beyond the new count
    EXPECT_EQ(Tracked::live, 10);
    v.resize(12);
    EXPECT_EQ(Tracked::live, 12);
    EXPECT_EQ(v[11].v, -1);
    // The temporary ends with the statement, so only the stored element adds to the count.
    v.insert(v.begin() + 2, Tracked(50));
    EXPECT_EQ(Tracked::live, 13);
    EXPECT_EQ(v[2].v, 50);
    EXPECT_EQ(v[3].v, 2);
    uint32_t cap = v.capacity();
    EXPECT_EQ(cap, 128u);
    v.insert(v.begin() + 1, 10, Tracked(8)); // moves the tail up inside the block
    EXPECT_EQ(v.capacity(), cap);
    EXPECT_EQ(Tracked::live, 23);
    EXPECT_EQ(v[0].v, 0);
    EXPECT_EQ(v[10].v, 8);
    // The ten copies fill indices 1 to 10, which pushes the old second element to 11.
    EXPECT_EQ(v[11].v, 1);
    v.erase(v.begin() + 1, v.begin() + 11);
    v.insert(v.begin(), 140, Tracked(7)); // grows through a new block
    EXPECT_GT(v.capacity(), cap);
    // The ten copies were erased, leaving 13 elements; 140 more make 153, beyond the capacity of
    // 128.
    EXPECT_EQ(Tracked::live, 153);
    EXPECT_EQ(v[139].v, 7);
    EXPECT_EQ(v[140].v, 0);
    EXPECT_EQ(v[142].v, 50);
    v.erase(v.begin(), v.begin() + 140);
    EXPECT_EQ(Tracked::live, 13);
    EXPECT_EQ(values(v), (std::vector<int>{0, 1, 50, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1}));
    v.erase_unsorted(v.begin());
    EXPECT_EQ(v[0].v, -1);
    EXPECT_EQ(Tracked::live, 12);
    v.shrink_to_fit();
    EXPECT_EQ(v.capacity(), 12u);
    EXPECT_EQ(Tracked::live, 12);

    kor::Vector<Tracked> copy(v);
    EXPECT_EQ(Tracked::live, 24);
    EXPECT_TRUE(copy == v);
    kor::Vector<Tracked> moved(std::move(copy));
    // Moving hands over the block with its 12 elements, so none is made or ended and the source is
    // left empty.
    EXPECT_EQ(Tracked::live, 24);
    EXPECT_TRUE(copy.empty());
    copy = moved;
    EXPECT_EQ(Tracked::live, 36);
    moved = std::move(copy);
    // The target's former 12 elements are destroyed as it takes over the other block: 36 - 12 =
    // 24.
    EXPECT_EQ(Tracked::live, 24);
    moved.clear();
    EXPECT_EQ(Tracked::live, 12);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(KorVector, StringsSurviveEveryOperation)
{
  kor::Vector<std::string> v;
  // Short strings may keep their text inside the object and point to it, so a plain byte copy to
  // another block could leave that pointer aimed at the old place.
  for (int i = 0; i < 50; i++) v.push_back(std::to_string(i));
  v.insert(v.begin() + 10, 3, std::string("100"));
  v.erase(v.begin(), v.begin() + 5);
  v.insert(v.begin(), {"7", "8"});
  std::vector<int> expect = {7, 8};
  for (int i = 5; i < 10; i++) expect.push_back(i);
  expect.insert(expect.end(), {100, 100, 100});
  for (int i = 10; i < 50; i++) expect.push_back(i);
  EXPECT_EQ(values(v), expect);
}

TEST(KorVector, StorageComesFromTheNamedAllocator)
{
  int64_t b0 = blocks();
  {
    kor::Vector<char> v(strmem);
    EXPECT_EQ(v.get_allocator().getMem(), strmem);
    EXPECT_EQ(blocks(), b0); // nothing taken before the first element
    v.resize(100);
    EXPECT_EQ(blocks(), b0 + 1);
    for (int i = 0; i < 10000; i++) v.push_back(char(i));
    // The vector grows many times here, but each new block replaces the previous one, so the
    // number held stays at one.
    EXPECT_EQ(blocks(), b0 + 1);
    kor::Vector<char> d;
    EXPECT_EQ(d.get_allocator().getMem(), defaultmem);
    // A null allocator pointer falls back to the default allocator.
    kor::Vector<char> n(nullptr);
    EXPECT_EQ(n.get_allocator().getMem(), defaultmem);
  }
  EXPECT_EQ(blocks(), b0);
}

namespace
{
// A stateless allocator without realloc or resizeInplace, counting what it holds.
struct CountingAllocator
{
  // Static because the allocator has no state of its own: every copy of it shares this count of
  // blocks.
  static int held;
  void *allocate(size_t n)
  {
    held++;
    return memalloc(n);
  }
  void deallocate(void *p, size_t)
  {
    held--;
    memfree_anywhere(p);
  }
};
int CountingAllocator::held = 0;
} // namespace

TEST(KorVector, OtherAllocatorTypes)
{
  CountingAllocator::held = 0;
  {
    kor::Vector<int, CountingAllocator> v;
    for (int i = 0; i < 1000; i++) v.push_back(i);
    // Without a realloc to call, each growth has to allocate, move the elements and release the
    // old block; one left over would make this larger than 1.
    EXPECT_EQ(CountingAllocator::held, 1);
    // Count and value are both int here, so the call must not be mistaken for a pair of iterators.
    v.insert(v.begin(), 5, -1);
    EXPECT_EQ(v[0], -1);
    EXPECT_EQ(v[5], 0);
    EXPECT_EQ(v[1004], 999);
    kor::Vector<int, CountingAllocator> w;
    w = std::move(v);
    EXPECT_EQ(CountingAllocator::held, 1);
    EXPECT_EQ(w.size(), 1005u);
  }
  EXPECT_EQ(CountingAllocator::held, 0);
}

TEST(KorVector, ConstructionAndAssignment)
{
  kor::Vector<int> a(5);
  EXPECT_EQ(values(a), (std::vector<int>{0, 0, 0, 0, 0}));
  kor::Vector<int> b(3, 9);
  EXPECT_EQ(values(b), (std::vector<int>{9, 9, 9}));
  std::vector<int> src = {4, 5, 6};
  kor::Vector<int> c(src.begin(), src.end(), tmpmem);
  EXPECT_EQ(values(c), src);
  EXPECT_EQ(c.get_allocator().getMem(), tmpmem);
  kor::Vector<int> d(midmem);
  d = c; // copy assignment keeps d's allocator
  EXPECT_EQ(d.get_allocator().getMem(), midmem);
  EXPECT_TRUE(d == c);
  d.assign(2, 1);
  EXPECT_EQ(values(d), (std::vector<int>{1, 1}));
  d = {3, 2, 1};
  EXPECT_EQ(values(d), (std::vector<int>{3, 2, 1}));
  EXPECT_TRUE(d < c);
  EXPECT_FALSE(c < d);
  EXPECT_FALSE(c < c);
  d.swap(c);
  EXPECT_EQ(values(c), (std::vector<int>{3, 2, 1}));
  // Swapping exchanges the allocators along with the blocks, so each block stays with the
  // allocator it came from.
  EXPECT_EQ(c.get_allocator().getMem(), midmem);
  EXPECT_EQ(values(kor::Vector<int>(c.rbegin(), c.rend())), (std::vector<int>{1, 2, 3}));
  // Changing the allocator of a filled vector must keep its elements.
  c.set_allocator(strmem);
  EXPECT_EQ(c.get_allocator().getMem(), strmem);
  EXPECT_EQ(values(c), (std::vector<int>{3, 2, 1}));
  c.clear_and_shrink();
  EXPECT_EQ(c.capacity(), 0u);
  kor::Vector<kor::Vector<int>> nested;
  nested.push_back(d);
  // Forces the outer vector to grow, so the first inner vector has to survive the change of block
  // while the added ones start empty.
  nested.resize(40);
  EXPECT_EQ(values(nested[0]), values(d));
  EXPECT_TRUE(nested[39].empty());
}

TEST(KorVector, ResizeNoinitAndFrontBack)
{
  kor::Vector<char> v;
  v.resize_noinit(6 * 3 + 1);
  EXPECT_EQ(v.size(), 19u);
  // From empty, the need of 19 exceeds the 16-byte minimum and is taken exactly.
  EXPECT_EQ(v.capacity(), 19u);
  // Copies the terminating zero as well, which is why back() is 0 once the size is cut to 4. The
  // contents are unspecified until written.
  memcpy(v.data(), "abc", 4);
  v.resize_noinit(4);
  EXPECT_EQ(v.capacity(), 19u);
  EXPECT_STREQ(v.data(), "abc");
  EXPECT_EQ(v.front(), 'a');
  EXPECT_EQ(v.back(), 0);
}
