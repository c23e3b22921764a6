// eastl smart pointers: the standard ones.
#pragma once

#include <memory>

namespace eastl
{
template <typename T, typename Deleter = std::default_delete<T>> using unique_ptr = std::unique_ptr<T, Deleter>;
template <typename T> using shared_ptr = std::shared_ptr<T>;
template <typename T> using weak_ptr = std::weak_ptr<T>;
using std::make_shared;
using std::make_unique;
} // namespace eastl
