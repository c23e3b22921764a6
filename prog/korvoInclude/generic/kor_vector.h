// kor::Vector: the engine's allocator-aware vector with a 32-bit count and capacity.
//
// Fields in order: data pointer, allocator (kor::MemPtrAllocator: one IMemAlloc*), 32-bit count, 32-bit capacity.
// When a larger count is needed, the capacity becomes the largest of the needed count, 16 bytes' worth of elements
// and, for a non-empty vector, twice the count while the count's bytes stay below 4096, else the count plus half of
// it rounded up. reserve() sets exactly the capacity asked for. Growing fills new elements with zero bytes (value
// initialisation), inserting moves the tail up, shrinking destroys the elements beyond the new count.
#pragma once

#include <generic/kor_span.h>
#include <memory/kor_memBase.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

namespace kor
{
// The allocator every vector uses unless told otherwise; sets the allocator pointers up if that has not happened yet.
inline IMemAlloc *default_mem()
{
  if (__builtin_expect(defaultmem == nullptr, 0)) korvo_force_init_memmgr();
  return defaultmem;
}

// A vector allocator over one IMemAlloc* (null means the default allocator).
struct MemPtrAllocator
{
  IMemAlloc *m;

  MemPtrAllocator() noexcept : m(default_mem()) {}
  MemPtrAllocator(IMemAlloc *a) noexcept : m(a ? a : default_mem()) {}

  void *allocate(size_t n) { return m->alloc(n); }
  void deallocate(void *p, size_t) { m->free(p); }
  void *reallocate(void *p, size_t n) { return m->realloc(p, n); }
  bool resizeInplace(void *p, size_t n) { return m->resizeInplace(p, n); }
  IMemAlloc *getMem() const { return m; }

  friend bool operator==(const MemPtrAllocator &a, const MemPtrAllocator &b) { return a.m == b.m; }
};

// Reports a count that does not fit 32 bits through the fatal path.
[[noreturn]] void vector_count_overflow(size_t needed);
// Reports an allocator that gave no block (only after a fatal handler let the fatal path return).
[[noreturn]] void vector_alloc_failed(size_t bytes);

template <typename T, typename A = MemPtrAllocator> class Vector;

// Types whose objects may be moved by copying their bytes (move plus destroy of the source is a byte copy).
// Such vectors grow with the allocator's realloc. Specialise it for an owning type that qualifies.
template <typename T> struct is_relocatable : std::bool_constant<std::is_trivially_copyable_v<T>>
{
};
template <typename T, typename A> struct is_relocatable<Vector<T, A>> : std::true_type
{
};

template <typename T, typename A> class Vector
{
public:
  using value_type = T;
  using allocator_type = A;
  using size_type = uint32_t;
  using difference_type = ptrdiff_t;
  using reference = T &;
  using const_reference = const T &;
  using pointer = T *;
  using const_pointer = const T *;
  using iterator = T *;
  using const_iterator = const T *;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  static constexpr bool relocatable = is_relocatable<T>::value;
  static constexpr size_t MIN_BYTES = 16;
  static constexpr size_t DOUBLING_BYTES = 4096;

  // The capacity chosen when a count of `needed` elements is needed by a vector holding `count` elements.
  static constexpr size_type grown_capacity(size_type count, size_t needed)
  {
    size_t cap = needed;
    size_t minElems = MIN_BYTES / sizeof(T) ? MIN_BYTES / sizeof(T) : 1;
    if (cap < minElems) cap = minElems;
    if (count)
    {
      size_t c = count;
      size_t step = c * sizeof(T) < DOUBLING_BYTES ? c * 2 : c + (c + 1) / 2;
      if (cap < step) cap = step;
    }
    if (cap > UINT32_MAX) cap = UINT32_MAX;
    return size_type(cap);
  }

  Vector() noexcept(noexcept(A())) {}
  explicit Vector(const A &a) noexcept : mAlloc(a) {}
  explicit Vector(size_type n, const A &a = A()) : mAlloc(a) { resize(n); }
  Vector(size_type n, const T &v, const A &a = A()) : mAlloc(a) { assign(n, v); }
  Vector(std::initializer_list<T> il, const A &a = A()) : mAlloc(a) { assign(il.begin(), il.end()); }
  template <std::input_iterator It> Vector(It first, It last, const A &a = A()) : mAlloc(a) { assign(first, last); }
  Vector(const Vector &o) : mAlloc(o.mAlloc) { assign(o.begin(), o.end()); }
  Vector(const Vector &o, const A &a) : mAlloc(a) { assign(o.begin(), o.end()); }
  Vector(Vector &&o) noexcept : mData(o.mData), mAlloc(o.mAlloc), mCount(o.mCount), mCapacity(o.mCapacity)
  {
    o.mData = nullptr;
    o.mCount = o.mCapacity = 0;
  }
  ~Vector() { free_storage(); }

  // Copy assignment keeps this vector's allocator.
  Vector &operator=(const Vector &o)
  {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  // Move assignment takes the other's block when both allocators are the same, else moves the elements.
  Vector &operator=(Vector &&o) noexcept
  {
    if (this == &o) return *this;
    if (alloc_equal(mAlloc, o.mAlloc))
    {
      free_storage();
      mData = o.mData;
      mCount = o.mCount;
      mCapacity = o.mCapacity;
      o.mData = nullptr;
      o.mCount = o.mCapacity = 0;
    }
    else
    {
      assign(std::make_move_iterator(o.begin()), std::make_move_iterator(o.end()));
      o.clear();
    }
    return *this;
  }
  Vector &operator=(std::initializer_list<T> il)
  {
    assign(il.begin(), il.end());
    return *this;
  }

  void assign(size_type n, const T &v)
  {
    if (points_inside(&v))
    {
      T tmp(v);
      assign(n, tmp);
      return;
    }
    clear();
    ensure_capacity(n);
    for (size_type i = 0; i < n; i++) ::new ((void *)(mData + i)) T(v);
    mCount = n;
  }
  template <std::input_iterator It> void assign(It first, It last)
  {
    if constexpr (std::forward_iterator<It>)
    {
      size_t n = size_t(std::distance(first, last));
      if (n && aliases(first, n))
      {
        Vector tmp(first, last, mAlloc);
        swap_contents(tmp);
        return;
      }
      clear();
      ensure_capacity(n);
      T *d = mData;
      for (; first != last; ++first, ++d) ::new ((void *)d) T(*first);
      mCount = size_type(n);
    }
    else
    {
      clear();
      for (; first != last; ++first) emplace_back(*first);
    }
  }
  void assign(std::initializer_list<T> il) { assign(il.begin(), il.end()); }

  const A &get_allocator() const noexcept { return mAlloc; }
  // Switches the allocator; elements already held move to a block of the new allocator.
  void set_allocator(const A &a)
  {
    if (!mData || alloc_equal(mAlloc, a))
    {
      mAlloc = a;
      return;
    }
    A old = mAlloc;
    T *oldData = mData;
    size_type oldCap = mCapacity;
    mAlloc = a;
    mData = nullptr;
    mCapacity = 0;
    size_type n = mCount;
    mCount = 0;
    if (n)
    {
      T *p = (T *)mAlloc.allocate(bytes(n));
      if (!p) vector_alloc_failed(bytes(n));
      relocate(p, oldData, n);
      mData = p;
      mCapacity = n;
      mCount = n;
    }
    old.deallocate(oldData, bytes(oldCap));
  }

  // Element access.
  T &operator[](size_t i) noexcept { return mData[i]; }
  const T &operator[](size_t i) const noexcept { return mData[i]; }
  T &front() noexcept { return mData[0]; }
  const T &front() const noexcept { return mData[0]; }
  T &back() noexcept { return mData[mCount - 1]; }
  const T &back() const noexcept { return mData[mCount - 1]; }
  T *data() noexcept { return mData; }
  const T *data() const noexcept { return mData; }

  // Iterators.
  iterator begin() noexcept { return mData; }
  const_iterator begin() const noexcept { return mData; }
  const_iterator cbegin() const noexcept { return mData; }
  iterator end() noexcept { return mData + mCount; }
  const_iterator end() const noexcept { return mData + mCount; }
  const_iterator cend() const noexcept { return mData + mCount; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  // Capacity.
  bool empty() const noexcept { return mCount == 0; }
  size_type size() const noexcept { return mCount; }
  size_type capacity() const noexcept { return mCapacity; }
  static constexpr size_type max_size() noexcept { return UINT32_MAX; }

  // Makes the capacity exactly n when it is smaller; never shrinks.
  void reserve(size_t n)
  {
    if (n > mCapacity) realloc_storage(check_count(n), true);
  }
  // Shrinks the capacity to the count; a count of 0 frees the block.
  void shrink_to_fit() { shrink_to(mCount); }
  // Shrinks the capacity to n, never below the count; a capacity of 0 frees the block. Never grows.
  void shrink_to(size_t n)
  {
    if (n < mCount) n = mCount;
    if (n >= mCapacity) return;
    if (n == 0)
      free_storage();
    else
      realloc_storage(size_type(n), false);
  }

  // Modifiers.
  void clear() noexcept
  {
    destroy_range(mData, mData + mCount);
    mCount = 0;
  }
  // Destroys the elements and frees the block.
  void clear_and_shrink() noexcept { free_storage(); }

  // Grows with value-initialised (zero-filled) elements or shrinks, destroying the elements beyond n.
  void resize(size_t n)
  {
    if (n > mCount)
    {
      ensure_capacity(n);
      value_init(mData + mCount, n - mCount);
      mCount = size_type(n);
    }
    else
      shrink_count(size_type(n));
  }
  void resize(size_t n, const T &v)
  {
    if (n > mCount)
    {
      if (points_inside(&v))
      {
        T tmp(v);
        resize(n, tmp);
        return;
      }
      ensure_capacity(n);
      for (T *p = mData + mCount, *e = mData + n; p != e; ++p) ::new ((void *)p) T(v);
      mCount = size_type(n);
    }
    else
      shrink_count(size_type(n));
  }
  // Changes the count without initialising new elements (trivial element types only).
  void resize_noinit(size_t n)
  {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>,
                  "resize_noinit needs a trivial element type");
    ensure_capacity(n);
    mCount = size_type(n);
  }

  void push_back(const T &v) { emplace_back(v); }
  void push_back(T &&v) { emplace_back(std::move(v)); }
  // Appends one value-initialised (zero-filled) element and returns it.
  T &push_back() { return emplace_back(); }
  template <typename... Args> T &emplace_back(Args &&...args)
  {
    if (__builtin_expect(mCount == mCapacity, 0))
    {
      // The arguments may refer into this vector's block, which the growth moves.
      T tmp(std::forward<Args>(args)...);
      ensure_capacity(size_t(mCount) + 1);
      T *p = ::new ((void *)(mData + mCount)) T(std::move(tmp));
      mCount++;
      return *p;
    }
    T *p = ::new ((void *)(mData + mCount)) T(std::forward<Args>(args)...);
    mCount++;
    return *p;
  }
  void pop_back() noexcept
  {
    mCount--;
    mData[mCount].~T();
  }
  // Appends n elements copied from p; returns the first appended element.
  T *append(const T *p, size_t n) { return insert(end(), p, p + n); }

  iterator insert(const_iterator pos, const T &v) { return emplace(pos, v); }
  iterator insert(const_iterator pos, T &&v) { return emplace(pos, std::move(v)); }
  iterator insert(const_iterator pos, size_t n, const T &v)
  {
    if (points_inside(&v))
    {
      T tmp(v);
      return insert(pos, n, tmp);
    }
    T *gap = open_gap(size_type(pos - mData), n);
    for (size_t i = 0; i < n; i++) ::new ((void *)(gap + i)) T(v);
    return gap;
  }
  template <std::input_iterator It> iterator insert(const_iterator pos, It first, It last)
  {
    size_type at = size_type(pos - mData);
    if constexpr (std::forward_iterator<It>)
    {
      size_t n = size_t(std::distance(first, last));
      if (n && aliases(first, n))
      {
        Vector tmp(first, last, mAlloc);
        return insert_moved(at, tmp.data(), tmp.size());
      }
      T *gap = open_gap(at, n);
      for (T *d = gap; first != last; ++first, ++d) ::new ((void *)d) T(*first);
      return gap;
    }
    else
    {
      Vector tmp(first, last, mAlloc);
      return insert_moved(at, tmp.data(), tmp.size());
    }
  }
  iterator insert(const_iterator pos, std::initializer_list<T> il) { return insert(pos, il.begin(), il.end()); }
  template <typename... Args> iterator emplace(const_iterator pos, Args &&...args)
  {
    size_type at = size_type(pos - mData);
    if (at == mCount)
    {
      emplace_back(std::forward<Args>(args)...);
      return mData + at;
    }
    T tmp(std::forward<Args>(args)...);
    T *gap = open_gap(at, 1);
    ::new ((void *)gap) T(std::move(tmp));
    return gap;
  }

  // Removes elements; the tail moves down, the capacity stays.
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last)
  {
    T *f = const_cast<T *>(first), *l = const_cast<T *>(last), *e = mData + mCount;
    if (f == l) return f;
    if constexpr (relocatable)
    {
      destroy_range(f, l);
      memmove((void *)f, (const void *)l, size_t(e - l) * sizeof(T));
    }
    else
    {
      T *d = f;
      for (T *s = l; s != e; ++s, ++d) *d = std::move(*s);
      destroy_range(d, e);
    }
    mCount -= size_type(l - f);
    return f;
  }
  // Removes one element by moving the last element into its place.
  iterator erase_unsorted(const_iterator pos)
  {
    T *p = const_cast<T *>(pos), *last = mData + mCount - 1;
    if (p != last) *p = std::move(*last);
    last->~T();
    mCount--;
    return p;
  }

  // The block's fields by reference, for the raw-table helpers (kor_tab_insert2) that grow the block through the
  // vector's own allocator and keep the count and capacity. Plain element types only.
  struct RawFields
  {
    T *&data;
    size_type &count;
    size_type &capacity;
  };
  RawFields raw_fields() noexcept
  {
    static_assert(std::is_trivially_copyable_v<T>, "raw-table helpers move elements as bytes");
    return {mData, mCount, mCapacity};
  }

  void swap(Vector &o) noexcept
  {
    std::swap(mData, o.mData);
    std::swap(mAlloc, o.mAlloc);
    std::swap(mCount, o.mCount);
    std::swap(mCapacity, o.mCapacity);
  }
  friend void swap(Vector &a, Vector &b) noexcept { a.swap(b); }

  friend bool operator==(const Vector &a, const Vector &b)
  {
    if (a.mCount != b.mCount) return false;
    for (size_type i = 0; i < a.mCount; i++)
      if (!(a.mData[i] == b.mData[i])) return false;
    return true;
  }
  friend bool operator<(const Vector &a, const Vector &b)
  {
    size_type n = a.mCount < b.mCount ? a.mCount : b.mCount;
    for (size_type i = 0; i < n; i++)
    {
      if (a.mData[i] < b.mData[i]) return true;
      if (b.mData[i] < a.mData[i]) return false;
    }
    return a.mCount < b.mCount;
  }

private:
  T *mData = nullptr;
  A mAlloc;
  size_type mCount = 0;
  size_type mCapacity = 0;

  static constexpr size_t bytes(size_t n) { return n * sizeof(T); }

  static bool alloc_equal(const A &a, const A &b)
  {
    if constexpr (requires { a == b; })
      return a == b;
    else
      return std::is_empty_v<A>;
  }

  static size_type check_count(size_t n)
  {
    if (__builtin_expect(n > UINT32_MAX, 0)) vector_count_overflow(n);
    return size_type(n);
  }

  bool points_inside(const T *p) const
  {
    return mData && (const void *)p >= (const void *)mData && (const void *)p < (const void *)(mData + mCount);
  }
  template <typename It> bool aliases(It first, size_t n) const
  {
    if constexpr (std::is_pointer_v<It>)
      return n && mData && (const void *)first < (const void *)(mData + mCapacity) &&
             (const void *)(first + n) > (const void *)mData;
    else
      return false;
  }

  static void destroy_range(T *b, T *e) noexcept
  {
    if constexpr (!std::is_trivially_destructible_v<T>)
      for (; b != e; ++b) b->~T();
  }
  static void value_init(T *p, size_t n)
  {
    if constexpr (std::is_trivially_default_constructible_v<T>)
      memset((void *)p, 0, n * sizeof(T));
    else
      for (size_t i = 0; i < n; i++) ::new ((void *)(p + i)) T();
  }
  // Moves n elements from src to raw storage at dst and ends the sources.
  static void relocate(T *dst, T *src, size_t n)
  {
    if constexpr (relocatable)
    {
      if (n) memcpy((void *)dst, (const void *)src, n * sizeof(T));
    }
    else
      for (size_t i = 0; i < n; i++)
      {
        ::new ((void *)(dst + i)) T(std::move(src[i]));
        src[i].~T();
      }
  }

  void shrink_count(size_type n) noexcept
  {
    destroy_range(mData + n, mData + mCount);
    mCount = n;
  }

  void free_storage() noexcept
  {
    destroy_range(mData, mData + mCount);
    if (mData) mAlloc.deallocate(mData, bytes(mCapacity));
    mData = nullptr;
    mCount = mCapacity = 0;
  }

  // Room for `needed` elements under the growth rule.
  void ensure_capacity(size_t needed)
  {
    if (needed <= mCapacity) return;
    check_count(needed);
    realloc_storage(grown_capacity(mCount, needed), true);
  }

  // Makes the block hold exactly new_cap elements, keeping the first mCount.
  // A block above 4095 bytes is first offered to the allocator's resizeInplace when growing.
  void realloc_storage(size_type new_cap, bool growing)
  {
    size_t nb = bytes(new_cap);
    if (!mData)
    {
      void *p = mAlloc.allocate(nb);
      if (!p) vector_alloc_failed(nb);
      mData = (T *)p;
      mCapacity = new_cap;
      return;
    }
    if constexpr (requires(A & a, void *q, size_t s) { a.resizeInplace(q, s); })
      if (growing && nb >= DOUBLING_BYTES && mAlloc.resizeInplace(mData, nb))
      {
        mCapacity = new_cap;
        return;
      }
    if constexpr (relocatable && requires(A & a, void *q, size_t s) { a.reallocate(q, s); })
    {
      void *p = mAlloc.reallocate(mData, nb);
      if (!p) vector_alloc_failed(nb);
      mData = (T *)p;
    }
    else
    {
      T *p = (T *)mAlloc.allocate(nb);
      if (!p) vector_alloc_failed(nb);
      relocate(p, mData, mCount);
      mAlloc.deallocate(mData, bytes(mCapacity));
      mData = p;
    }
    mCapacity = new_cap;
  }

  // Opens a gap of n raw elements at `at` (limited to the count), moving the tail up; the count includes the gap.
  T *open_gap(size_type at, size_t n)
  {
    if (at > mCount) at = mCount;
    if (n == 0) return mData + at;
    size_t newCount = size_t(mCount) + n;
    check_count(newCount);
    size_type tail = mCount - at;
    if (newCount > mCapacity)
    {
      size_type newCap = grown_capacity(mCount, newCount);
      if constexpr (!relocatable)
      {
        // One new block: the head and the tail move straight to their places.
        T *p = (T *)mAlloc.allocate(bytes(newCap));
        if (!p) vector_alloc_failed(bytes(newCap));
        if (mData)
        {
          relocate(p, mData, at);
          relocate(p + at + n, mData + at, tail);
          mAlloc.deallocate(mData, bytes(mCapacity));
        }
        mData = p;
        mCapacity = newCap;
        mCount = size_type(newCount);
        return mData + at;
      }
      else
        realloc_storage(newCap, true);
    }
    if constexpr (relocatable)
    {
      if (tail) memmove((void *)(mData + at + n), (const void *)(mData + at), bytes(tail));
    }
    else
    {
      for (size_type i = tail; i-- > 0;)
      {
        ::new ((void *)(mData + at + n + i)) T(std::move(mData[at + i]));
        mData[at + i].~T();
      }
    }
    mCount = size_type(newCount);
    return mData + at;
  }

  // Moves n elements from src (outside this vector) into a gap at `at`.
  T *insert_moved(size_type at, T *src, size_t n)
  {
    T *gap = open_gap(at, n);
    for (size_t i = 0; i < n; i++) ::new ((void *)(gap + i)) T(std::move(src[i]));
    return gap;
  }

  void swap_contents(Vector &o) noexcept
  {
    std::swap(mData, o.mData);
    std::swap(mCount, o.mCount);
    std::swap(mCapacity, o.mCapacity);
    std::swap(mAlloc, o.mAlloc);
  }
};

template <typename T, typename A> inline void clear_and_shrink(Vector<T, A> &v) noexcept
{
  v.clear_and_shrink();
}
} // namespace kor
