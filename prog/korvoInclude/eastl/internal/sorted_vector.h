// The sorted vector behind vector_map and vector_set: unique keys kept in order in one array.
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace eastl::internal
{
// Keeps values with unique keys in one std::vector, sorted by the comparator, so lookups are
// binary searches and iteration runs in key order. lowerIndex finds the place of a key, and
// findIndex and insertUnique build on it; the public lookups and insertions go through these or
// upperIndex. Two keys count as equal when neither compares less than the other, so Key needs no
// operator==. Inserting or erasing shifts the later elements, which invalidates iterators as it
// does for a plain vector.
template <typename Value, typename Key, typename KeyOf, typename Compare, typename Allocator, bool ConstIterators>
class sorted_vector
{
public:
  using key_type = Key;
  using value_type = Value;
  using key_compare = Compare;
  using allocator_type = Allocator;
  using container_type = std::vector<Value, Allocator>;
  using size_type = typename container_type::size_type;
  using difference_type = typename container_type::difference_type;
  using reference = std::conditional_t<ConstIterators, const Value &, Value &>;
  using const_reference = const Value &;
  using iterator =
      std::conditional_t<ConstIterators, typename container_type::const_iterator, typename container_type::iterator>;
  using const_iterator = typename container_type::const_iterator;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  sorted_vector() = default;
  explicit sorted_vector(const Compare &comp) : comp(comp) {}
  // comp is set before the body runs, as insertion already orders by it.
  template <std::input_iterator It> sorted_vector(It first, It last, const Compare &comp = Compare()) : comp(comp)
  {
    insert(first, last);
  }
  sorted_vector(std::initializer_list<Value> init, const Compare &comp = Compare()) : comp(comp)
  {
    insert(init.begin(), init.end());
  }

  // With ConstIterators false the elements are writable through this; changing a key that way
  // would break the order the searches rely on.
  iterator begin() noexcept { return c.begin(); }
  iterator end() noexcept { return c.end(); }
  const_iterator begin() const noexcept { return c.begin(); }
  const_iterator end() const noexcept { return c.end(); }
  const_iterator cbegin() const noexcept { return c.cbegin(); }
  const_iterator cend() const noexcept { return c.cend(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  bool empty() const noexcept { return c.empty(); }
  size_type size() const noexcept { return c.size(); }
  size_type capacity() const noexcept { return c.capacity(); }
  void reserve(size_type n) { c.reserve(n); }
  void shrink_to_fit() { c.shrink_to_fit(); }
  void clear() noexcept { c.clear(); }
  const Value *data() const noexcept { return c.data(); }
  key_compare key_comp() const { return comp; }

  iterator lower_bound(const Key &k) { return begin() + lowerIndex(k); }
  const_iterator lower_bound(const Key &k) const { return begin() + lowerIndex(k); }
  iterator upper_bound(const Key &k) { return begin() + upperIndex(k); }
  const_iterator upper_bound(const Key &k) const { return begin() + upperIndex(k); }
  // The range holds one element at most, since keys are unique.
  std::pair<iterator, iterator> equal_range(const Key &k) { return {lower_bound(k), upper_bound(k)}; }
  std::pair<const_iterator, const_iterator> equal_range(const Key &k) const { return {lower_bound(k), upper_bound(k)}; }
  iterator find(const Key &k) { return begin() + findIndex(k); }
  const_iterator find(const Key &k) const { return begin() + findIndex(k); }
  bool contains(const Key &k) const { return findIndex(k) != c.size(); }
  size_type count(const Key &k) const { return contains(k) ? 1 : 0; }

  std::pair<iterator, bool> insert(const Value &v) { return insertUnique(v); }
  std::pair<iterator, bool> insert(Value &&v) { return insertUnique(std::move(v)); }
  // The hint is not needed to find the place.
  iterator insert(const_iterator, const Value &v) { return insertUnique(v).first; }
  iterator insert(const_iterator, Value &&v) { return insertUnique(std::move(v)).first; }
  template <std::input_iterator It> void insert(It first, It last)
  {
    // Input may be unsorted; among equal keys the first one stays. The range must not come from
    // this container, since an insertion may move its elements.
    for (; first != last; ++first) insertUnique(*first);
  }
  void insert(std::initializer_list<Value> init) { insert(init.begin(), init.end()); }
  template <typename... A> std::pair<iterator, bool> emplace(A &&...a)
  {
    // Builds the value before looking its key up, so it is made even when the key is already
    // present.
    return insertUnique(Value(std::forward<A>(a)...));
  }

  iterator erase(const_iterator pos) { return c.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return c.erase(first, last); }
  size_type erase(const Key &k)
  {
    size_type i = findIndex(k);
    if (i == c.size()) return 0;
    c.erase(c.begin() + i);
    return 1;
  }

  void swap(sorted_vector &other) noexcept
  {
    c.swap(other.c);
    // The order depends on the comparator, so it must travel with the elements.
    std::swap(comp, other.comp);
  }
  friend bool operator==(const sorted_vector &a, const sorted_vector &b) { return a.c == b.c; }

protected:
  // Strictly ascending by key under comp; a derived class that changes it directly must keep that.
  container_type c;
  [[no_unique_address]] Compare comp;

  size_type lowerIndex(const Key &k) const
  {
    return std::lower_bound(c.begin(), c.end(), k,
                            [this](const Value &v, const Key &key) { return comp(KeyOf()(v), key); }) -
           c.begin();
  }
  size_type upperIndex(const Key &k) const
  {
    // std::upper_bound passes the key first, the reverse of lower_bound, hence the swapped lambda
    // parameters. In keys {2, 5, 9}, 5 gives lower 1 and upper 2, while 6 gives 2 for both.
    return std::upper_bound(c.begin(), c.end(), k,
                            [this](const Key &key, const Value &v) { return comp(key, KeyOf()(v)); }) -
           c.begin();
  }
  size_type findIndex(const Key &k) const
  {
    size_type i = lowerIndex(k);
    // The lower bound is the first key not less than k, so it matches unless k is less than it. In
    // {2, 5, 9}, 5 gives index 1; 6 lands on 9 and gives the size, 3, which find turns into end().
    return i != c.size() && !comp(k, KeyOf()(c[i])) ? i : c.size();
  }
  template <typename V> std::pair<iterator, bool> insertUnique(V &&v)
  {
    // k may refer into v, so the searches that use it come before v is forwarded.
    const Key &k = KeyOf()(v);
    size_type i = lowerIndex(k);
    if (i != c.size() && !comp(k, KeyOf()(c[i]))) return {begin() + i, false};
    return {c.insert(c.begin() + i, std::forward<V>(v)), true};
  }
};
} // namespace eastl::internal
