// The eastl containers: standard aliases, sorted-vector maps and sets, fixed containers, fixed_function.
#include <eastl/deque.h>
#include <eastl/fixed_function.h>
#include <eastl/fixed_string.h>
#include <eastl/fixed_vector.h>
#include <eastl/hash_map.h>
#include <eastl/map.h>
#include <eastl/memory.h>
#include <eastl/set.h>
#include <eastl/string.h>
#include <eastl/vector.h>
#include <eastl/vector_map.h>
#include <eastl/vector_set.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace
{
// Counts live objects, so leaks and double destruction show.
struct Tracked
{
  static inline int live = 0;
  int v;
  // The conversion from int is implicit on purpose of use: push_back(i) and lists such as {1, 2}
  // below depend on it.
  Tracked(int v = 0) : v(v) { live++; }
  Tracked(const Tracked &o) : v(o.v) { live++; }
  // A moved-from object still counts until its own destructor runs, so a move raises live by one
  // for a while.
  Tracked(Tracked &&o) noexcept : v(o.v) { live++; }
  Tracked &operator=(const Tracked &) = default;
  Tracked &operator=(Tracked &&) = default;
  ~Tracked() { live--; }
  bool operator==(const Tracked &o) const { return v == o.v; }
};

// A fixed sequence of keys with repeats.
std::vector<int> keys()
{
  std::vector<int> k;
  uint32_t x = 12345;
  for (int i = 0; i < 500; i++)
  {
    // Unsigned arithmetic wraps by definition, so each call and each platform gets the same
    // sequence.
    x = x * 1103515245u + 12345u;
    // The shifted value is at most 65535, so the remainder is 0 to 199 and the keys are -100 to
    // 99. 500 draws from 200 values are bound to repeat.
    k.push_back(int(x >> 16) % 200 - 100);
  }
  return k;
}

template <typename V> std::vector<int> values(const V &v)
{
  std::vector<int> out;
  for (const auto &t : v) out.push_back(t.v);
  return out;
}
} // namespace

TEST(Eastl, AliasesAreTheStandardContainers)
{
  static_assert(std::is_same_v<eastl::vector<int>, std::vector<int>>);
  static_assert(std::is_same_v<eastl::string, std::string>);
  static_assert(std::is_same_v<eastl::string_view, std::string_view>);
  static_assert(std::is_same_v<eastl::basic_string_view<char>, std::string_view>);
  static_assert(std::is_same_v<eastl::map<int, int>, std::map<int, int>>);
  static_assert(std::is_same_v<eastl::set<int>, std::set<int>>);
  static_assert(std::is_same_v<eastl::deque<int>, std::deque<int>>);
  static_assert(std::is_same_v<eastl::hash_map<int, int>, std::unordered_map<int, int>>);
  static_assert(std::is_same_v<eastl::unique_ptr<int>, std::unique_ptr<int>>);
  // The checks above are done by the compiler, so reaching this line at run time adds nothing to
  // them.
  SUCCEED();
}

TEST(Eastl, VectorMapAgreesWithStdMap)
{
  eastl::vector_map<int, int> vm;
  std::map<int, int> m;
  int n = 0;
  for (int k : keys())
  {
    n++;
    // Each fifth key is erased instead of inserted, and the count returned must match whether or
    // not the key is there.
    if (n % 5 == 0)
    {
      EXPECT_EQ(vm.erase(k), m.erase(k));
      continue;
    }
    // For a key already present, insert must keep the old value and return its position, so the
    // values are compared even when fresh is false.
    auto [it, fresh] = vm.insert({k, n});
    auto [mit, mfresh] = m.insert({k, n});
    EXPECT_EQ(fresh, mfresh);
    EXPECT_EQ(it->second, mit->second);
    // A missing key must start from 0 here, so that it ends up holding 1.
    vm[k + 1] += 1;
    m[k + 1] += 1;
  }
  ASSERT_EQ(vm.size(), m.size());
  EXPECT_TRUE(std::equal(vm.begin(), vm.end(), m.begin(), m.end(),
                         [](const auto &a, const auto &b) { return a.first == b.first && a.second == b.second; }));
  // The stored keys lie within -100 to 100, counting the k + 1 ones, so the range also asks for
  // bounds beyond both ends.
  for (int k = -110; k <= 110; k++)
  {
    EXPECT_EQ(vm.count(k), m.count(k));
    EXPECT_EQ(vm.contains(k), m.count(k) == 1);
    auto lb = vm.lower_bound(k);
    auto mlb = m.lower_bound(k);
    EXPECT_EQ(lb == vm.end(), mlb == m.end());
    if (lb != vm.end())
    {
      EXPECT_EQ(lb->first, mlb->first);
    }
    // Keys are unique, so the distance between the bounds is 1 for a stored key and 0 for a
    // missing one.
    EXPECT_EQ(vm.upper_bound(k) - vm.lower_bound(k), int(m.count(k)));
  }
}

TEST(Eastl, VectorMapKeysAndOrder)
{
  // std::greater reverses the order, so the entries are stored as c, b, a.
  eastl::vector_map<std::string, int, std::greater<std::string>> vm = {{"b", 1}, {"a", 2}, {"c", 3}, {"a", 9}};
  ASSERT_EQ(vm.size(), 3u);
  EXPECT_EQ(vm.begin()->first, "c");
  EXPECT_EQ(vm["a"], 2); // the first of equal keys is kept
  EXPECT_EQ(vm.find("zz"), vm.end());
  auto [it, fresh] = vm.try_emplace("d", 4);
  EXPECT_TRUE(fresh);
  // Under std::greater d sorts ahead of c, so it goes in at index 0.
  EXPECT_EQ(it - vm.begin(), 0);
  EXPECT_FALSE(vm.try_emplace("d", 5).second);
  EXPECT_EQ(vm["d"], 4);
  vm.erase(vm.find("c"));
  EXPECT_EQ(vm.size(), 3u);
  // With c erased the order is d, b, a.
  EXPECT_EQ(vm.begin()[1].first, "b");
}

TEST(Eastl, VectorSetAgreesWithStdSet)
{
  eastl::vector_set<int> vs;
  std::set<int> s;
  for (int k : keys())
  {
    // Multiples of 7 go only to this branch and are never inserted, so erase is asked for absent
    // keys and must return 0.
    if (k % 7 == 0)
      EXPECT_EQ(vs.erase(k), s.erase(k));
    else
      EXPECT_EQ(vs.insert(k).second, s.insert(k).second);
  }
  EXPECT_TRUE(std::equal(vs.begin(), vs.end(), s.begin(), s.end()));
  static_assert(std::is_const_v<std::remove_reference_t<decltype(*vs.begin())>>, "keys can't be changed in place");

  eastl::vector_set<int> copy(vs.begin(), vs.end());
  EXPECT_TRUE(copy == vs);
  copy.erase(copy.begin(), copy.begin() + 3);
  EXPECT_EQ(copy.size(), vs.size() - 3);
  // With the three smallest keys gone, the copy begins at the fourth smallest of the source.
  EXPECT_EQ(*copy.begin(), *std::next(s.begin(), 3));
}

TEST(Eastl, FixedVectorMovesToTheHeapPastItsInlineRoom)
{
  {
    eastl::fixed_vector<Tracked, 4> v;
    EXPECT_EQ(v.capacity(), 4u);
    for (int i = 0; i < 4; i++) v.push_back(i);
    EXPECT_FALSE(v.has_overflowed());
    v.push_back(v[0]); // the argument lives in the storage that moves
    EXPECT_TRUE(v.has_overflowed());
    EXPECT_EQ(values(v), (std::vector<int>{0, 1, 2, 3, 0}));

    // Inserting 9 gives 0, 9, 1, 2, 3, 0. Erasing indexes 3 and 4 then takes out 2 and 3.
    v.insert(v.begin() + 1, Tracked(9));
    v.erase(v.begin() + 3, v.begin() + 5);
    EXPECT_EQ(values(v), (std::vector<int>{0, 9, 1, 0}));
    int more[] = {7, 8};
    v.insert(v.begin(), more, more + 2);
    EXPECT_EQ(values(v), (std::vector<int>{7, 8, 0, 9, 1, 0}));
    v.resize(2);
    // Shrinking must destroy the four dropped elements at once, not when the vector dies.
    EXPECT_EQ(Tracked::live, 2);
    v.resize(3, Tracked(5));
    EXPECT_EQ(values(v), (std::vector<int>{7, 8, 5}));
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(Eastl, FixedVectorCopyAndMove)
{
  {
    eastl::fixed_vector<Tracked, 3> small = {1, 2};
    eastl::fixed_vector<Tracked, 3> big = {1, 2, 3, 4};
    ASSERT_TRUE(big.has_overflowed());

    eastl::fixed_vector<Tracked, 3> a(small), b(big);
    EXPECT_TRUE(a == small);
    EXPECT_TRUE(b == big);
    EXPECT_NE(b.data(), big.data());

    // The address is taken before the move so that the next check can tell a handed-over block
    // from a copied one.
    const Tracked *heap = big.data();
    eastl::fixed_vector<Tracked, 3> c(std::move(big));
    EXPECT_EQ(c.data(), heap); // heap storage is handed over
    EXPECT_TRUE(big.empty());
    // Elements held inline cannot change owner by pointer, so they are moved one by one into d's
    // own room.
    eastl::fixed_vector<Tracked, 3> d(std::move(small));
    EXPECT_FALSE(d.has_overflowed());
    EXPECT_EQ(values(d), (std::vector<int>{1, 2}));

    a = c;
    EXPECT_EQ(values(a), (std::vector<int>{1, 2, 3, 4}));
    // c held a heap block and takes over two inline elements, after which it must no longer count
    // as overflowed.
    c = std::move(d);
    EXPECT_EQ(values(c), (std::vector<int>{1, 2}));
    EXPECT_FALSE(c.has_overflowed());
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(EastlDeathTest, FixedVectorWithoutOverflowStopsAtItsCapacity)
{
  // The false argument rules out the heap, so max_size() equals the inline room and a third
  // element has to end the process.
  eastl::fixed_vector<int, 2, false> v = {1, 2};
  EXPECT_EQ(v.max_size(), 2u);
  EXPECT_DEATH(v.push_back(3), "");
}

TEST(Eastl, FixedString)
{
  eastl::fixed_string<char, 8> s("abc");
  // One of the 8 characters is kept for the terminator. The 7 letters of abcdefg still fit inline,
  // and the h moves the text to the heap.
  EXPECT_EQ(s.capacity(), 7u);
  EXPECT_STREQ(s.c_str(), "abc");
  s += "defg";
  EXPECT_FALSE(s.has_overflowed());
  s += 'h';
  EXPECT_TRUE(s.has_overflowed());
  EXPECT_STREQ(s.c_str(), "abcdefgh");
  s.append(s.data() + 1, 3); // its own text, while the storage grows
  EXPECT_EQ(s, "abcdefghbcd");
  s.resize(4);
  EXPECT_STREQ(s.c_str(), "abcd");
  s.resize(6, '!');
  EXPECT_STREQ(s.c_str(), "abcd!!");
  s.pop_back();
  EXPECT_EQ(s.size(), 5u);
  // The third characters decide: c is less than d, although the left text is longer.
  EXPECT_TRUE(s < "abd");
  EXPECT_TRUE(std::string_view(s).starts_with("abc"));

  eastl::fixed_string<char, 8> moved(std::move(s));
  EXPECT_EQ(moved, "abcd!");
  // A moved-from string must stay a valid, terminated empty string that can be assigned again.
  EXPECT_STREQ(s.c_str(), "");
  s = moved.c_str() + 2;
  EXPECT_EQ(s, "cd!");
  // The view points into the string's own buffer, so source and target overlap while cd! becomes
  // d!.
  s.assign(std::string_view(s).substr(1));
  EXPECT_EQ(s, "d!");
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_STREQ(s.c_str(), "");
}

TEST(Eastl, FixedFunction)
{
  int calls = 0;
  // base lives inside the stored closure and advances with each call, while calls is a reference
  // that copies share.
  eastl::fixed_function<32, int(int)> f = [&calls, base = 10](int x) mutable
  {
    calls++;
    return base++ + x;
  };
  ASSERT_TRUE(f);
  EXPECT_EQ(f(1), 11);
  EXPECT_EQ(f(1), 12);

  auto copy = f; // copies the state
  // base is 12 in both objects after the copy, so each returns 12 and neither sees the other's
  // step.
  EXPECT_EQ(copy(0), 12);
  EXPECT_EQ(f(0), 12);
  EXPECT_EQ(calls, 4);

  auto moved = std::move(f);
  EXPECT_FALSE(f);
  EXPECT_TRUE(f == nullptr);
  // The moved closure brings its state along, and base has reached 13.
  EXPECT_EQ(moved(0), 13);

  eastl::fixed_function<16, void(std::string &)> append = [](std::string &s) { s += "x"; };
  std::string text;
  append(text);
  EXPECT_EQ(text, "x");

  // The unary plus turns the lambda into a plain function pointer.
  eastl::fixed_function<8, int()> ignored_result = +[] { return 5; };
  // Conversion between different sizes and return types is allowed here, and the int result is
  // dropped.
  eastl::fixed_function<32, void()> discard = ignored_result;
  discard();
  int (*none)() = nullptr;
  // A null function pointer must give an empty function, not one that holds a null target.
  eastl::fixed_function<8, int()> from_null = none;
  EXPECT_FALSE(from_null);

  {
    Tracked t(3);
    eastl::fixed_function<16, int()> holds = [t] { return t.v; };
    // One object is t and the other is the copy captured by the closure. Assigning nullptr must
    // destroy that copy.
    EXPECT_EQ(Tracked::live, 2);
    holds = nullptr;
    EXPECT_EQ(Tracked::live, 1);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(EastlDeathTest, FixedFunctionEmptyCallIsFatal)
{
  eastl::fixed_function<8, void()> empty;
  // The call must end the process; the death test runs it in a child process, so the other tests
  // go on.
  EXPECT_DEATH(empty(), "");
}
