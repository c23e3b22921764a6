// kor::Span: the engine's array view, a pointer and a count of elements it does not own.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

namespace kor
{
// Passes contiguous elements around as a pointer and a count, built from C arrays, std::array,
// kor::Vector or another span. Copying or slicing a span copies no elements, so the storage must
// outlive every view of it. A view does not follow a vector whose block later moves.
struct MemPtrAllocator;
// Declared without the default allocator argument, which kor_vector.h supplies; that header
// includes this one, so including it back would be circular.
template <typename T, typename A> class Vector;

template <typename T> class Span
{
public:
  using element_type = T;
  using value_type = std::remove_cv_t<T>;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using pointer = T *;
  using reference = T &;
  using iterator = T *;
  using const_iterator = const T *;

  static constexpr size_t npos = size_t(-1);

  constexpr Span() noexcept = default;
  constexpr Span(T *p, size_t n) noexcept : dptr(p), dcnt(n) {}
  template <size_t N> constexpr Span(T (&arr)[N]) noexcept : dptr(arr), dcnt(N) {}
  // The test compares pointers to arrays, so a conversion may add const but not turn derived into
  // base, where indexing would step by the wrong element size.
  template <typename U, size_t N, std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>, int> = 0>
  constexpr Span(std::array<U, N> &arr) noexcept : dptr(arr.data()), dcnt(N)
  {
  }
  template <typename U, size_t N, std::enable_if_t<std::is_convertible_v<const U (*)[], T (*)[]>, int> = 0>
  constexpr Span(const std::array<U, N> &arr) noexcept : dptr(arr.data()), dcnt(N)
  {
  }
  template <typename U, typename A, std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>, int> = 0>
  Span(Vector<U, A> &v) noexcept : dptr(v.data()), dcnt(v.size())
  {
  }
  template <typename U, typename A, std::enable_if_t<std::is_convertible_v<const U (*)[], T (*)[]>, int> = 0>
  Span(const Vector<U, A> &v) noexcept : dptr(v.data()), dcnt(v.size())
  {
  }
  // Span<T> to Span<const T>.
  template <typename U, std::enable_if_t<!std::is_same_v<U, T> && std::is_convertible_v<U (*)[], T (*)[]>, int> = 0>
  constexpr Span(const Span<U> &s) noexcept : dptr(s.data()), dcnt(s.size())
  {
  }

  constexpr T *data() const noexcept { return dptr; }
  constexpr size_t size() const noexcept { return dcnt; }
  constexpr size_t size_bytes() const noexcept { return dcnt * sizeof(T); }
  constexpr bool empty() const noexcept { return dcnt == 0; }

  constexpr T *begin() const noexcept { return dptr; }
  constexpr T *end() const noexcept { return dptr + dcnt; }
  constexpr const T *cbegin() const noexcept { return dptr; }
  constexpr const T *cend() const noexcept { return dptr + dcnt; }

  // A const span still gives writable elements, since constness belongs to T. The index is not
  // checked.
  constexpr T &operator[](size_t i) const noexcept { return dptr[i]; }
  constexpr T &front() const noexcept { return dptr[0]; }
  // Needs a non-empty span, as front() does.
  constexpr T &back() const noexcept { return dptr[dcnt - 1]; }

  // The first n elements (n is limited to the count).
  constexpr Span first(size_t n) const noexcept { return Span(dptr, n < dcnt ? n : dcnt); }
  // The last n elements (n is limited to the count).
  constexpr Span last(size_t n) const noexcept
  {
    n = n < dcnt ? n : dcnt;
    return Span(dptr + dcnt - n, n);
  }
  // n elements from ofs, both limited to the view; npos takes the rest.
  constexpr Span subspan(size_t ofs, size_t n = npos) const noexcept
  {
    // With 10 elements, ofs 8 and n 5 give the last 2; ofs 12 becomes 10 and gives an empty view
    // at the end.
    if (ofs > dcnt) ofs = dcnt;
    size_t rest = dcnt - ofs;
    // Comparing n with rest, not ofs + n with the count, avoids overflow when n is npos.
    return Span(dptr + ofs, n < rest ? n : rest);
  }

  constexpr void set(T *p, size_t n) noexcept
  {
    dptr = p;
    dcnt = n;
  }
  constexpr void reset() noexcept { set(nullptr, 0); }

private:
  T *dptr = nullptr;
  size_t dcnt = 0;
};

template <typename T> Span(T *, size_t) -> Span<T>;
template <typename T, size_t N> Span(T (&)[N]) -> Span<T>;
template <typename T, typename A> Span(Vector<T, A> &) -> Span<T>;
// A const vector yields read-only elements, while the guide above keeps them writable.
template <typename T, typename A> Span(const Vector<T, A> &) -> Span<const T>;

template <typename T> constexpr Span<T> make_span(T *p, size_t n) noexcept
{
  return Span<T>(p, n);
}
template <typename T, size_t N> constexpr Span<T> make_span(T (&arr)[N]) noexcept
{
  return Span<T>(arr, N);
}
template <typename T, typename A> Span<T> make_span(Vector<T, A> &v) noexcept
{
  return Span<T>(v.data(), v.size());
}
template <typename T, typename A> Span<const T> make_span(const Vector<T, A> &v) noexcept
{
  return Span<const T>(v.data(), v.size());
}
// Lets generic code call make_span on something that is already a span.
template <typename T> constexpr Span<T> make_span(Span<T> s) noexcept
{
  return s;
}

// The make_span_const overloads give a read-only view even when the source is writable.
template <typename T> constexpr Span<const T> make_span_const(const T *p, size_t n) noexcept
{
  return Span<const T>(p, n);
}
template <typename T, size_t N> constexpr Span<const T> make_span_const(const T (&arr)[N]) noexcept
{
  return Span<const T>(arr, N);
}
template <typename T, typename A> Span<const T> make_span_const(const Vector<T, A> &v) noexcept
{
  return Span<const T>(v.data(), v.size());
}
template <typename T> constexpr Span<const T> make_span_const(Span<T> s) noexcept
{
  return Span<const T>(s.data(), s.size());
}
} // namespace kor
