// eastl::hash_map and eastl::hash_multimap: the standard unordered maps.
#pragma once

#include <unordered_map>

namespace eastl
{
// Maps the eastl names onto the standard unordered maps, so iteration order is unspecified and a
// rehash invalidates iterators.
template <typename K, typename T, typename Hash = std::hash<K>, typename Equal = std::equal_to<K>,
          typename Allocator = std::allocator<std::pair<const K, T>>>
using hash_map = std::unordered_map<K, T, Hash, Equal, Allocator>;
// Entries with equal keys are kept, so find may return any one of them.
template <typename K, typename T, typename Hash = std::hash<K>, typename Equal = std::equal_to<K>,
          typename Allocator = std::allocator<std::pair<const K, T>>>
using hash_multimap = std::unordered_multimap<K, T, Hash, Equal, Allocator>;
} // namespace eastl
