// eastl::vector_set: a set kept as a sorted vector of keys.
#pragma once

#include <eastl/internal/sorted_vector.h>

namespace eastl
{
namespace internal
{
struct identity
{
  template <typename K> const K &operator()(const K &k) const { return k; }
};
} // namespace internal

template <typename Key, typename Compare = std::less<Key>, typename Allocator = std::allocator<Key>>
class vector_set : public internal::sorted_vector<Key, Key, internal::identity, Compare, Allocator, true>
{
  using base = internal::sorted_vector<Key, Key, internal::identity, Compare, Allocator, true>;

public:
  using base::base;
};
} // namespace eastl
