// eastl::string_view: the standard string view.
#pragma once

#include <string_view>

namespace eastl
{
template <typename T, typename Traits = std::char_traits<T>>
using basic_string_view = std::basic_string_view<T, Traits>;
using string_view = std::string_view;
using wstring_view = std::wstring_view;
} // namespace eastl
