// eastl algorithms: the standard ones.
#pragma once

#include <algorithm>

namespace eastl
{
using std::binary_search;
using std::copy;
using std::count;
using std::equal;
using std::fill;
using std::find;
using std::find_if;
using std::lower_bound;
using std::max;
using std::min;
using std::remove;
using std::remove_if;
using std::reverse;
using std::sort;
using std::stable_sort;
using std::unique;
using std::upper_bound;
} // namespace eastl
