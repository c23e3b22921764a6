// eastl::list: the standard list.
#pragma once

#include <list>

namespace eastl
{
template <typename T, typename Allocator = std::allocator<T>> using list = std::list<T, Allocator>;
} // namespace eastl
