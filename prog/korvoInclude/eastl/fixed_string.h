// eastl::fixed_string: a string with room for N characters inline, terminator included; longer texts move to the
// heap, when allowed.
#pragma once

#include <eastl/fixed_vector.h>

#include <compare>
#include <string>
#include <string_view>

namespace eastl
{
// Keeps text in a fixed_vector whose last element is the terminator, so c_str needs no work and
// the vector's size is one more than the text's. Editing methods overwrite or move that terminator
// and put it back before returning. Text arriving as a view goes through append, which first
// checks whether the view points into this string's own buffer. With EnableOverflow false,
// outgrowing N ends in the vector's fatal path.
template <typename CharT, size_t N, bool EnableOverflow = true> class fixed_string
{
  static_assert(N > 1, "fixed_string needs inline room for a character and the terminator");

public:
  using value_type = CharT;
  using traits_type = std::char_traits<CharT>;
  using view_type = std::basic_string_view<CharT>;
  using size_type = size_t;
  using iterator = CharT *;
  using const_iterator = const CharT *;
  static constexpr size_type npos = size_type(-1);

  fixed_string() { buf.push_back(CharT()); }
  fixed_string(const CharT *s) : fixed_string(view_type(s)) {}
  fixed_string(const CharT *s, size_type n) : fixed_string(view_type(s, n)) {}
  explicit fixed_string(view_type v) : fixed_string() { append(v); }
  fixed_string(const fixed_string &other) = default;
  // Taking the buffer leaves other with no elements at all, and its size() would wrap below zero;
  // reset puts the terminator back.
  fixed_string(fixed_string &&other) noexcept : buf(std::move(other.buf)) { other.reset(); }

  fixed_string &operator=(const fixed_string &other) = default;
  fixed_string &operator=(fixed_string &&other) noexcept
  {
    if (this != &other)
    {
      buf = std::move(other.buf);
      other.reset();
    }
    return *this;
  }
  fixed_string &operator=(const CharT *s) { return assign(view_type(s)); }
  fixed_string &operator=(view_type v) { return assign(v); }

  const CharT *c_str() const noexcept { return buf.data(); }
  const CharT *data() const noexcept { return buf.data(); }
  CharT *data() noexcept { return buf.data(); }
  size_type size() const noexcept { return buf.size() - 1; }
  size_type length() const noexcept { return size(); }
  // Leaves out the terminator's slot: with N = 16, 15 characters fit inline.
  size_type capacity() const noexcept { return buf.capacity() - 1; }
  bool empty() const noexcept { return size() == 0; }
  bool has_overflowed() const noexcept { return buf.has_overflowed(); }
  operator view_type() const noexcept { return view_type(data(), size()); }

  iterator begin() noexcept { return buf.begin(); }
  iterator end() noexcept { return buf.end() - 1; }
  const_iterator begin() const noexcept { return buf.begin(); }
  const_iterator end() const noexcept { return buf.end() - 1; }
  CharT &operator[](size_type i) { return buf[i]; }
  const CharT &operator[](size_type i) const { return buf[i]; }
  CharT &front() { return buf.front(); }
  CharT &back() { return buf[size() - 1]; }

  void clear() noexcept { reset(); }
  void reserve(size_type n) { buf.reserve(n + 1); }
  void resize(size_type n, CharT c = CharT())
  {
    // Overwrites the old terminator with the filler, so growth leaves no gap: "ab" resized to 4
    // with x goes from a b 0 to a b x, a b x x x, then a b x x 0.
    buf.back() = c;
    buf.resize(n + 1, c);
    buf.back() = CharT();
  }
  void push_back(CharT c)
  {
    buf.back() = c;
    buf.push_back(CharT());
  }
  void pop_back()
  {
    // Drops the terminator and turns the last character into the new one, so the string must not
    // be empty.
    buf.pop_back();
    buf.back() = CharT();
  }

  fixed_string &assign(view_type v)
  {
    // reset would wipe the text that v views, so a view into this string is copied out first.
    if (isInside(v.data())) return *this = fixed_string(v);
    reset();
    return append(v);
  }
  fixed_string &append(view_type v)
  {
    // Growing may move the buffer and leave v dangling; the copy lies elsewhere, so the nested
    // call takes the normal path.
    if (isInside(v.data())) return append(std::basic_string<CharT>(v));
    size_type old = size();
    // New elements are zero, so the last one already is the terminator.
    buf.resize(old + v.size() + 1);
    traits_type::copy(buf.data() + old, v.data(), v.size());
    return *this;
  }
  fixed_string &append(const CharT *s, size_type n) { return append(view_type(s, n)); }
  fixed_string &append(size_type n, CharT c)
  {
    resize(size() + n, c);
    return *this;
  }
  fixed_string &operator+=(view_type v) { return append(v); }
  fixed_string &operator+=(const CharT *s) { return append(view_type(s)); }
  fixed_string &operator+=(CharT c)
  {
    push_back(c);
    return *this;
  }

  friend bool operator==(const fixed_string &a, view_type b) { return view_type(a) == b; }
  friend auto operator<=>(const fixed_string &a, view_type b) { return view_type(a) <=> b; }

private:
  fixed_vector<CharT, N, EnableOverflow> buf; // the characters and their terminator

  void reset()
  {
    buf.clear();
    buf.push_back(CharT());
  }
  bool isInside(const CharT *p) const
  {
    return std::less_equal<const CharT *>()(buf.data(), p) && std::less<const CharT *>()(p, buf.data() + buf.size());
  }
};
} // namespace eastl
