// The zstd library's memory hooks over the engine allocators.
#pragma once

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

#include <cstddef>

// Blocks from tmpmem, large ones tried without failing first, then as pages, then with alloc.
void *zstd_alloc(void *opaque, size_t size);
void zstd_free(void *opaque, void *ptr);
// The same over the calling thread's frame memory.
void *zstd_alloc_framemem(void *opaque, size_t size);
void zstd_free_framemem(void *opaque, void *ptr);

extern const ZSTD_customMem ZSTD_korvoCMem;
extern const ZSTD_customMem ZSTD_framememCMem;

inline ZSTD_customMem zstd_cmem(bool tmp_frame_mem)
{
  return tmp_frame_mem ? ZSTD_framememCMem : ZSTD_korvoCMem;
}
