// eastl::string and its kin: the standard strings.
#pragma once

#include <eastl/string_view.h>

#include <string>

namespace eastl
{
template <typename T, typename Traits = std::char_traits<T>, typename Allocator = std::allocator<T>>
using basic_string = std::basic_string<T, Traits, Allocator>;
using string = std::string;
using wstring = std::wstring;
using std::to_string;
} // namespace eastl
