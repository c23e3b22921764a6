// eastl::deque: the standard deque.
#pragma once

#include <deque>

namespace eastl
{
template <typename T, typename Allocator = std::allocator<T>> using deque = std::deque<T, Allocator>;
} // namespace eastl
