// eastl::fixed_vector: a vector with room for N elements inline; past that it moves to the heap, when allowed.
#pragma once

#include <eastl/internal/fail.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

namespace eastl
{
// Holds its elements in one contiguous run that starts in a buffer inside the object and moves to
// the heap when it outgrows that. first, count and cap describe the run wherever it lives, so
// element access need not ask which; comparing first with the inline buffer tells. Growth goes
// through reallocate, which ends the process instead when EnableOverflow is false. Shrinking or
// clearing keeps the heap block; release, run by the destructor and by move assignment, gives it
// back.
template <typename T, size_t N, bool EnableOverflow = true> class fixed_vector
{
  static_assert(N > 0, "fixed_vector needs inline room for at least one element");

public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using reference = T &;
  using const_reference = const T &;
  using pointer = T *;
  using const_pointer = const T *;
  using iterator = T *;
  using const_iterator = const T *;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  // The written-out body keeps value-initialisation from zeroing the whole inline buffer first, as
  // a defaulted constructor would.
  fixed_vector() noexcept {}
  explicit fixed_vector(size_type n) { resize(n); }
  fixed_vector(size_type n, const T &value) { resize(n, value); }
  // The iterator constraint keeps (3, 7) on an int vector out of here: that makes three sevens.
  template <std::input_iterator It> fixed_vector(It from, It to) { insert(end(), from, to); }
  fixed_vector(std::initializer_list<T> init) : fixed_vector(init.begin(), init.end()) {}
  fixed_vector(const fixed_vector &other) : fixed_vector(other.begin(), other.end()) {}
  fixed_vector(fixed_vector &&other) noexcept(std::is_nothrow_move_constructible_v<T>) { take(other); }
  ~fixed_vector() { release(); }

  fixed_vector &operator=(const fixed_vector &other)
  {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  fixed_vector &operator=(fixed_vector &&other) noexcept(std::is_nothrow_move_constructible_v<T>)
  {
    if (this != &other)
    {
      // take expects an empty, inline target: it builds into the inline buffer or overwrites
      // first, which would leak a heap block still held.
      release();
      take(other);
    }
    return *this;
  }
  fixed_vector &operator=(std::initializer_list<T> init)
  {
    assign(init.begin(), init.end());
    return *this;
  }

  template <std::input_iterator It> void assign(It from, It to)
  {
    clear();
    insert(end(), from, to);
  }

  iterator begin() noexcept { return first; }
  iterator end() noexcept { return first + count; }
  const_iterator begin() const noexcept { return first; }
  const_iterator end() const noexcept { return first + count; }
  const_iterator cbegin() const noexcept { return first; }
  const_iterator cend() const noexcept { return first + count; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  T *data() noexcept { return first; }
  const T *data() const noexcept { return first; }
  size_type size() const noexcept { return count; }
  size_type capacity() const noexcept { return cap; }
  static constexpr size_type max_size() noexcept { return EnableOverflow ? size_type(-1) / sizeof(T) : N; }
  bool empty() const noexcept { return count == 0; }
  // True once the elements live on the heap.
  bool has_overflowed() const noexcept { return first != inlineData(); }

  T &operator[](size_type i) { return first[i]; }
  const T &operator[](size_type i) const { return first[i]; }
  T &front() { return first[0]; }
  const T &front() const { return first[0]; }
  T &back() { return first[count - 1]; }
  const T &back() const { return first[count - 1]; }

  void reserve(size_type n)
  {
    if (n > cap) reallocate(n);
  }
  void resize(size_type n)
  {
    // Reserving once up front means the loop never has to move elements; when shrinking, this and
    // the loop both do nothing.
    reserve(n);
    while (count < n) emplace_back();
    shrinkTo(n);
  }
  void resize(size_type n, const T &value)
  {
    reserve(n);
    while (count < n) push_back(value);
    shrinkTo(n);
  }
  void clear() noexcept { shrinkTo(0); }

  void push_back(const T &value) { emplace_back(value); }
  void push_back(T &&value) { emplace_back(std::move(value)); }
  template <typename... A> T &emplace_back(A &&...a)
  {
    if (count < cap) return *::new (first + count++) T(std::forward<A>(a)...);
    T value(std::forward<A>(a)...); // the arguments may refer to elements that are about to move
    reallocate(growth(count + 1));
    return *::new (first + count++) T(std::move(value));
  }
  void pop_back() { first[--count].~T(); }

  template <typename... A> iterator emplace(const_iterator pos, A &&...a)
  {
    // Saved as an index because emplace_back may move the elements and leave pos dangling.
    size_type at = pos - first;
    emplace_back(std::forward<A>(a)...);
    // Rotates the appended element into place: {1, 2, 4} with 3 at index 2 becomes {1, 2, 4, 3},
    // then {1, 2, 3, 4}.
    std::rotate(first + at, first + count - 1, first + count);
    return first + at;
  }
  iterator insert(const_iterator pos, const T &value) { return emplace(pos, value); }
  iterator insert(const_iterator pos, T &&value) { return emplace(pos, std::move(value)); }
  template <std::input_iterator It> iterator insert(const_iterator pos, It from, It to)
  {
    size_type at = pos - first, old_count = count;
    // A single-pass range cannot be measured without using it up, so for one the vector grows step
    // by step instead.
    if constexpr (std::forward_iterator<It>) reserve(count + size_type(std::distance(from, to)));
    for (; from != to; ++from) emplace_back(*from);
    // {1, 5} with {2, 3} inserted at index 1 is {1, 5, 2, 3} here and {1, 2, 3, 5} afterwards.
    std::rotate(first + at, first + old_count, first + count);
    return first + at;
  }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator from, const_iterator to)
  {
    T *dst = first + (from - first), *src = first + (to - first);
    // Closes the gap by moving the tail down; shrinkTo then destroys the leftovers at the end.
    // Erasing indices 1 and 2 of five elements moves two and leaves a count of 3.
    std::move(src, end(), dst);
    shrinkTo(count - (to - from));
    return dst;
  }

  friend bool operator==(const fixed_vector &a, const fixed_vector &b)
  {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

private:
  alignas(T) unsigned char buffer[sizeof(T) * N];
  // Points into the object itself while inline, so a bytewise copy of the vector would still refer
  // to the old object.
  T *first = inlineData();
  size_type count = 0;
  size_type cap = N;

  T *inlineData() noexcept { return std::launder(reinterpret_cast<T *>(buffer)); }
  const T *inlineData() const noexcept { return std::launder(reinterpret_cast<const T *>(buffer)); }

  // Doubling keeps appends cheap on average: a full vector of 4 asks for 5 and gets 8.
  size_type growth(size_type needed) const { return std::max(needed, cap * 2); }

  void reallocate(size_type n)
  {
    if constexpr (!EnableOverflow) internal::fail("fixed_vector: inline capacity exceeded");
    T *p = std::allocator<T>().allocate(n);
    std::uninitialized_move(first, first + count, p);
    std::destroy(first, first + count);
    // Must come before first and cap change, since the test and the block's address and size use
    // the old values.
    if (has_overflowed()) std::allocator<T>().deallocate(first, cap);
    first = p;
    cap = n;
  }

  void shrinkTo(size_type n) noexcept
  {
    if (n >= count) return;
    std::destroy(first + n, first + count);
    count = n;
  }

  void release() noexcept
  {
    clear();
    if (has_overflowed()) std::allocator<T>().deallocate(first, cap);
    first = inlineData();
    cap = N;
  }

  // Takes another vector's elements, leaving it empty.
  void take(fixed_vector &other)
  {
    if (other.has_overflowed())
    {
      first = other.first;
      count = other.count;
      cap = other.cap;
      other.first = other.inlineData();
      other.count = 0;
      other.cap = N;
      return;
    }
    // Inline elements cannot be handed over by pointer, so they are moved one by one and clear
    // destroys the moved-from originals.
    std::uninitialized_move(other.first, other.first + other.count, first);
    count = other.count;
    other.clear();
  }
};
} // namespace eastl
