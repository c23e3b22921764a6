// The end of a fixed container's contract (capacity exceeded, empty call): the engine's fatal path.
#pragma once

#include <debug/kor_fatal.h>

#include <cstdlib>

namespace eastl::internal
{
[[noreturn]] inline void fail(const char *what)
{
  KOR_FATAL("%s", what);
  std::abort();
}
} // namespace eastl::internal
