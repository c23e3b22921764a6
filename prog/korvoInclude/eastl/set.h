// eastl::set and eastl::multiset: the standard ordered sets.
#pragma once

#include <set>

namespace eastl
{
template <typename K, typename Compare = std::less<K>, typename Allocator = std::allocator<K>>
using set = std::set<K, Compare, Allocator>;
template <typename K, typename Compare = std::less<K>, typename Allocator = std::allocator<K>>
using multiset = std::multiset<K, Compare, Allocator>;
} // namespace eastl
