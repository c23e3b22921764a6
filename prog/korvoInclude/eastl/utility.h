// eastl::pair and the standard moves and swaps.
#pragma once

#include <utility>

namespace eastl
{
template <typename T1, typename T2> using pair = std::pair<T1, T2>;
using std::forward;
using std::make_pair;
using std::move;
using std::swap;
} // namespace eastl
