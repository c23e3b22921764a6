// eastl::vector_map: a map kept as a sorted vector of key-value pairs.
#pragma once

#include <eastl/internal/sorted_vector.h>

#include <tuple>

namespace eastl
{
namespace internal
{
// Looks entries up by key and inserts missing ones in place, so that the vector stays in key
// order. The indexing operators go through try_emplace, and pair_first gives the base the key of
// each stored pair.
struct pair_first
{
  template <typename P> const auto &operator()(const P &p) const { return p.first; }
};
} // namespace internal

template <typename Key, typename T, typename Compare = std::less<Key>,
          typename Allocator = std::allocator<std::pair<Key, T>>>
class vector_map
    : public internal::sorted_vector<std::pair<Key, T>, Key, internal::pair_first, Compare, Allocator, false>
{
  using base = internal::sorted_vector<std::pair<Key, T>, Key, internal::pair_first, Compare, Allocator, false>;

public:
  using mapped_type = T;
  using base::base;
  using typename base::iterator;

  T &operator[](const Key &k) { return try_emplace(k).first->second; }
  T &operator[](Key &&k) { return try_emplace(std::move(k)).first->second; }

  // When the key is already present, neither k nor a is moved from, so the caller's arguments stay
  // intact.
  template <typename K, typename... A> std::pair<iterator, bool> try_emplace(K &&k, A &&...a)
  {
    typename base::size_type i = this->lowerIndex(k);
    if (i != this->c.size() && !this->comp(k, this->c[i].first)) return {this->begin() + i, false};
    // With no extra arguments the empty second tuple value-initialises T, so indexing a missing
    // int entry yields 0.
    auto it = this->c.emplace(this->c.begin() + i, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(k)),
                              std::forward_as_tuple(std::forward<A>(a)...));
    return {it, true};
  }
};
} // namespace eastl
