// eastl::map and eastl::multimap: the standard ordered maps.
#pragma once

#include <map>

namespace eastl
{
template <typename K, typename T, typename Compare = std::less<K>,
          typename Allocator = std::allocator<std::pair<const K, T>>>
using map = std::map<K, T, Compare, Allocator>;
template <typename K, typename T, typename Compare = std::less<K>,
          typename Allocator = std::allocator<std::pair<const K, T>>>
using multimap = std::multimap<K, T, Compare, Allocator>;
} // namespace eastl
