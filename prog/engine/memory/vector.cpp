// Failure reports of kor::Vector.
#include <generic/kor_vector.h>

#include <debug/kor_fatal.h>

#include <cstdlib>

namespace kor
{
// Both handlers end in abort(), so neither returns to its caller; the cast makes the size_t match
// %llu on every platform.
void vector_count_overflow(size_t needed)
{
  KOR_FATAL("kor::Vector: count %llu does not fit 32 bits", (unsigned long long)needed);
  abort();
}

void vector_alloc_failed(size_t bytes)
{
  KOR_FATAL("kor::Vector: no block of %llu bytes", (unsigned long long)bytes);
  abort();
}
} // namespace kor
