// eastl::hash_set and eastl::hash_multiset: the standard unordered sets.
#pragma once

#include <unordered_set>

namespace eastl
{
// Maps the eastl names onto the standard unordered sets, whose elements are read-only through
// iterators.
template <typename K, typename Hash = std::hash<K>, typename Equal = std::equal_to<K>,
          typename Allocator = std::allocator<K>>
using hash_set = std::unordered_set<K, Hash, Equal, Allocator>;
// Equal elements are kept, so insert returns an iterator without a success flag.
template <typename K, typename Hash = std::hash<K>, typename Equal = std::equal_to<K>,
          typename Allocator = std::allocator<K>>
using hash_multiset = std::unordered_multiset<K, Hash, Equal, Allocator>;
} // namespace eastl
