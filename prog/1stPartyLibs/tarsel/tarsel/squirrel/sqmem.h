// The script allocator: per-family allocation contexts with a small-block cache, usage counters, huge-block hook.
#pragma once

#include "squirrel.h"

#define SQ_ALLOC_CACHE_CLASSES 20
#define SQ_ALLOC_CACHE_DEPTH 8

// One VM family's allocation context. Class k caches freed blocks of 8 * (k + 1) bytes, newest last.
struct SQAllocContextT
{
  uint32_t cached_count[SQ_ALLOC_CACHE_CLASSES];
  void *cached_blocks[SQ_ALLOC_CACHE_CLASSES][SQ_ALLOC_CACHE_DEPTH];
  SQVM *vm; // the family's root VM, handed to the huge-allocation hook; null until assigned
};
static_assert(sizeof(SQAllocContextT) == 171 * sizeof(void *), "a context is 171 words");

void sq_vm_init_alloc_context(SQAllocContextT **ctx);
void sq_vm_assign_to_alloc_context(SQAllocContextT *ctx, SQVM *vm);
// Returns the cached blocks and the context to the engine, then nulls *ctx.
void sq_vm_destroy_alloc_context(SQAllocContextT **ctx);

// Sizes round up to multiples of 8; a block is freed or resized with the size it was last given. ctx may be null.
void *sq_vm_malloc(SQAllocContextT *ctx, size_t size);
void *sq_vm_realloc(SQAllocContextT *ctx, void *p, size_t old_size, size_t new_size);
void sq_vm_free(SQAllocContextT *ctx, void *p, size_t size);

namespace sqmemtrace
{
// Process-wide usage in rounded bytes and in blocks held by callers (cached blocks excluded), modulo 2^32.
extern uint32_t mem_used;
extern uint32_t mem_used_max;
extern uint32_t mem_cur_ptrs;
extern uint32_t mem_max_ptrs;

// Sets the rounded size from which the huge-allocation hook is called (negative: never); returns the previous one.
int set_huge_alloc_threshold(int threshold);
void set_huge_alloc_hook(void (*hook)(unsigned int size, unsigned int threshold, SQVM *vm), unsigned int threshold);
} // namespace sqmemtrace
