// eastl::bitset: the standard fixed-size bit set.
#pragma once

#include <bitset>
#include <cstddef>

namespace eastl
{
template <size_t N> using bitset = std::bitset<N>;
} // namespace eastl
