// Brackets for a statement that builds a std::string, against gcc 12's false -Wrestrict on it.
#pragma once

// gcc 12 at -O2 and above reports an overlapping __builtin_memcpy inside std::string's _M_replace, which assigning a
// short literal, replace() and "literal" + string reach, where source and target are distinct buffers (GCC bugs
// 105329 and 105651). The statements it names stand between these two; other compilers see nothing of them.
#if defined(__GNUC__) && !defined(__clang__)
#define KOR_GCC12_BOGUS_RESTRICT_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define KOR_GCC12_BOGUS_RESTRICT_END _Pragma("GCC diagnostic pop")
#else
#define KOR_GCC12_BOGUS_RESTRICT_BEGIN
#define KOR_GCC12_BOGUS_RESTRICT_END
#endif
