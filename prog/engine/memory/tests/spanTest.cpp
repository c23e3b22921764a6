// kor::Span: a pointer and a count over arrays, vectors and raw memory.
#include <generic/kor_span.h>
#include <generic/kor_vector.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <type_traits>

namespace
{
// Taking the span by value lets the calls below also check the implicit conversions from an array,
// a mutable span and a vector.
int sum(kor::Span<const int> s)
{
  int r = 0;
  for (int x : s) r += x;
  return r;
}
} // namespace

TEST(KorSpan, EmptyByDefault)
{
  kor::Span<char> s;
  EXPECT_EQ(s.data(), nullptr);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.begin(), s.end());
  // The count and its padding take no more room than a second pointer.
  static_assert(sizeof(kor::Span<char>) == 2 * sizeof(void *));
}

TEST(KorSpan, FromPointerArrayAndVector)
{
  int arr[] = {1, 2, 3, 4};
  kor::Span<int> a(arr);
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(a.size_bytes(), 16u);
  // The span refers to the array and does not copy it, so the write shows in arr and changes the
  // sum below to 10 + 2 + 3 + 4 = 19.
  a[0] = 10;
  EXPECT_EQ(arr[0], 10);
  kor::Span<int> p(arr + 1, 2);
  EXPECT_EQ(p.front(), 2);
  EXPECT_EQ(p.back(), 3);
  EXPECT_EQ(sum(arr), 19); // array to a span of const
  EXPECT_EQ(sum(p), 5);    // span to a span of const

  kor::Vector<int> v = {5, 6, 7};
  kor::Span<int> sv(v);
  EXPECT_EQ(sv.data(), v.data());
  EXPECT_EQ(sv.size(), 3u);
  EXPECT_EQ(sum(v), 18);
  const kor::Vector<int> &cv = v;
  kor::Span<const int> scv(cv);
  EXPECT_EQ(scv.size(), 3u);
  // Constness must not be lost: neither a const vector nor a span of const may turn into a span
  // that can write.
  static_assert(!std::is_constructible_v<kor::Span<int>, const kor::Vector<int> &>);
  static_assert(!std::is_constructible_v<kor::Span<int>, kor::Span<const int>>);

  std::array<uint8_t, 5> sa = {1, 2, 3, 4, 5};
  kor::Span<const uint8_t> ss(sa);
  EXPECT_EQ(ss.size(), 5u);
  EXPECT_EQ(ss[4], 5);
}

TEST(KorSpan, Subviews)
{
  const char text[] = "0123456789";
  // The explicit length leaves out the terminating zero, which the array's own size of 11 would
  // include.
  kor::Span<const char> s(text, 10);
  EXPECT_EQ(s.first(3).size(), 3u);
  // Requests beyond the end are cut to what is there: first(30) gives all 10, subspan(8, 5) gives
  // 2, and an offset of 20 gives an empty span.
  EXPECT_EQ(s.first(30).size(), 10u);
  EXPECT_EQ(s.last(2)[0], '8');
  EXPECT_EQ(s.subspan(8).size(), 2u);
  EXPECT_EQ(s.subspan(8)[1], '9');
  EXPECT_EQ(s.subspan(2, 3)[0], '2');
  EXPECT_EQ(s.subspan(2, 3).size(), 3u);
  EXPECT_EQ(s.subspan(20).size(), 0u);
  EXPECT_EQ(s.subspan(8, 5).size(), 2u);
  s.reset();
  EXPECT_TRUE(s.empty());
  s.set(text, 1);
  EXPECT_EQ(s[0], '0');
}

TEST(KorSpan, MakeSpanHelpers)
{
  int arr[3] = {1, 2, 3};
  auto a = kor::make_span(arr);
  static_assert(std::is_same_v<decltype(a), kor::Span<int>>);
  EXPECT_EQ(a.size(), 3u);
  auto b = kor::make_span(arr, 2);
  EXPECT_EQ(b.size(), 2u);
  // The const variant adds const to the element type even when the source is mutable, be it an
  // array, a vector or another span.
  auto c = kor::make_span_const(arr);
  static_assert(std::is_same_v<decltype(c), kor::Span<const int>>);
  EXPECT_EQ(c.size(), 3u);
  kor::Vector<int> v = {1, 2};
  auto d = kor::make_span(v);
  static_assert(std::is_same_v<decltype(d), kor::Span<int>>);
  auto e = kor::make_span_const(v);
  static_assert(std::is_same_v<decltype(e), kor::Span<const int>>);
  EXPECT_EQ(e.data(), v.data());
  auto f = kor::make_span_const(a);
  static_assert(std::is_same_v<decltype(f), kor::Span<const int>>);
  auto g = kor::make_span_const(arr, 1);
  EXPECT_EQ(g.size(), 1u);
  kor::Span h = v; // deduction
  static_assert(std::is_same_v<decltype(h), kor::Span<int>>);
}
