// eastl::vector: the standard vector.
#pragma once

#include <vector>

namespace eastl
{
template <typename T, typename Allocator = std::allocator<T>> using vector = std::vector<T, Allocator>;
} // namespace eastl
