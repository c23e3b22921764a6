// The name maps of data-block trees: names to dense ids, and the reference-counted form that trees share.
#pragma once

#include <util/kor_oaHashNameMap.h>

#include <atomic>
#include <stdint.h>

using DBNameMapBase = OAHashNameMap<false, DefaultOAHasher<false, unsigned int>>;

// A name map that several trees, on several threads, may hold at once: each holder owns one unit of the count.
struct DBNameMap : DBNameMapBase
{
  mutable std::atomic<int32_t> refCount{0};
};
