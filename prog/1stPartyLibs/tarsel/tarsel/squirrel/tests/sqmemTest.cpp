// The script allocator: size classes, the per-context cache, counters and the huge-allocation hook.
#include "vmTestSupport.h"

#include <gtest/gtest.h>

#include <string.h>

namespace
{
struct Context
{
  Context() { sq_vm_init_alloc_context(&ctx); }
  ~Context() { sq_vm_destroy_alloc_context(&ctx); }
  SQAllocContextT *ctx;
};

struct Counters
{
  uint32_t used = sqmemtrace::mem_used, used_max = sqmemtrace::mem_used_max, ptrs = sqmemtrace::mem_cur_ptrs,
           max_ptrs = sqmemtrace::mem_max_ptrs;
};

struct HookCalls
{
  static inline std::vector<std::pair<unsigned, unsigned>> calls;
  static inline SQVM *vm = nullptr;
  static void hook(unsigned size, unsigned threshold, SQVM *v)
  {
    calls.push_back({size, threshold});
    vm = v;
  }
  HookCalls()
  {
    calls.clear();
    sqmemtrace::set_huge_alloc_hook(&hook, 8388608);
  }
  ~HookCalls() { sqmemtrace::set_huge_alloc_hook(nullptr, 8388608); }
};
} // namespace

TEST(SqAllocator, SizesSharingAClassReuseOneBlock)
{
  struct Case
  {
    size_t freed, asked;
    bool same;
  } cases[] = {{1, 8, true}, {8, 3, true}, {153, 160, true}, {160, 155, true}, {9, 8, false}, {16, 17, false}};
  for (const Case &k : cases)
  {
    Context c;
    void *p = sq_vm_malloc(c.ctx, k.freed);
    sq_vm_free(c.ctx, p, k.freed);
    void *q = sq_vm_malloc(c.ctx, k.asked);
    EXPECT_EQ(p == q, k.same) << k.freed << " then " << k.asked;
    sq_vm_free(c.ctx, q, k.asked);
  }
  // 161 bytes and more are never cached.
  Context c;
  sq_vm_free(c.ctx, sq_vm_malloc(c.ctx, 161), 161);
  for (uint32_t n : c.ctx->cached_count) EXPECT_EQ(n, 0u);
}

TEST(SqAllocator, ClassHoldsEightBlocksAndReturnsTheNewestFirst)
{
  Context c;
  void *blocks[9];
  for (void *&b : blocks) b = sq_vm_malloc(c.ctx, 24);
  for (void *b : blocks) sq_vm_free(c.ctx, b, 24);
  EXPECT_EQ(c.ctx->cached_count[2], 8u);
  // The ninth went to the engine heap; the eighth is the newest cached one.
  EXPECT_EQ(sq_vm_malloc(c.ctx, 24), blocks[7]);
  EXPECT_EQ(sq_vm_malloc(c.ctx, 24), blocks[6]);
  sq_vm_free(c.ctx, blocks[7], 24);
  sq_vm_free(c.ctx, blocks[6], 24);
}

TEST(SqAllocator, CountersMoveWithAndWithoutAContext)
{
  for (bool withctx : {false, true})
  {
    Context c;
    SQAllocContextT *ctx = withctx ? c.ctx : nullptr;
    Counters before;
    void *p = sq_vm_malloc(ctx, 13);
    EXPECT_EQ(sqmemtrace::mem_used - before.used, 16u);
    EXPECT_EQ(sqmemtrace::mem_cur_ptrs - before.ptrs, 1u);
    EXPECT_GE(sqmemtrace::mem_used_max, sqmemtrace::mem_used);
    EXPECT_GE(sqmemtrace::mem_max_ptrs, sqmemtrace::mem_cur_ptrs);
    sq_vm_free(ctx, p, 13);
    EXPECT_EQ(sqmemtrace::mem_used, before.used);
    EXPECT_EQ(sqmemtrace::mem_cur_ptrs, before.ptrs);
    EXPECT_EQ(c.ctx->cached_count[1], withctx ? 1u : 0u);
  }
}

TEST(SqAllocator, ReallocRules)
{
  Context c;
  // Within one multiple of 8: the same block, no counter touched.
  void *p = sq_vm_malloc(c.ctx, 10);
  Counters before;
  EXPECT_EQ(sq_vm_realloc(c.ctx, p, 10, 12), p);
  EXPECT_EQ(sqmemtrace::mem_used, before.used);
  EXPECT_EQ(sqmemtrace::mem_cur_ptrs, before.ptrs);

  // A cached block of the new class is taken, the old block goes to its own class, the bytes come along.
  void *cached = sq_vm_malloc(c.ctx, 40);
  sq_vm_free(c.ctx, cached, 40);
  memcpy(p, "0123456789", 10);
  void *q = sq_vm_realloc(c.ctx, p, 10, 40);
  EXPECT_EQ(q, cached);
  EXPECT_EQ(memcmp(q, "0123456789", 10), 0);
  EXPECT_EQ(c.ctx->cached_count[1], 1u);
  EXPECT_EQ(sq_vm_malloc(c.ctx, 16), p);
  sq_vm_free(c.ctx, p, 16);

  // From null: an allocation that counts a block but not the block maximum.
  Counters nul;
  void *r = sq_vm_realloc(c.ctx, nullptr, 0, 200);
  EXPECT_EQ(sqmemtrace::mem_cur_ptrs - nul.ptrs, 1u);
  EXPECT_EQ(sqmemtrace::mem_max_ptrs, nul.max_ptrs);
  // To 0: frees and gives null.
  EXPECT_EQ(sq_vm_realloc(c.ctx, r, 200, 0), nullptr);
  EXPECT_EQ(sqmemtrace::mem_cur_ptrs, nul.ptrs);
  sq_vm_free(c.ctx, q, 40);
}

TEST(SqAllocator, HugeAllocationHook)
{
  Context c;
  HookCalls h;
  SQVM *fake = reinterpret_cast<SQVM *>(uintptr_t(0x1000));
  // Before a VM is assigned nothing reaches the hook.
  sq_vm_free(c.ctx, sq_vm_malloc(c.ctx, 8388608), 8388608);
  EXPECT_TRUE(h.calls.empty());

  sq_vm_assign_to_alloc_context(c.ctx, fake);
  sq_vm_free(c.ctx, sq_vm_malloc(c.ctx, 8388600), 8388600);
  EXPECT_TRUE(h.calls.empty());
  sq_vm_free(c.ctx, sq_vm_malloc(c.ctx, 8388601), 8388608);
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.calls[0], std::make_pair(8388608u, 8388608u));
  EXPECT_EQ(h.vm, fake);

  // Shrinking still at or above the threshold reports too.
  void *p = sq_vm_malloc(c.ctx, 16);
  p = sq_vm_realloc(c.ctx, p, 16, 9000000);
  p = sq_vm_realloc(c.ctx, p, 9000000, 8388608);
  EXPECT_EQ(h.calls.size(), 3u);

  // A negative threshold switches it off; the old one comes back.
  EXPECT_EQ(sqmemtrace::set_huge_alloc_threshold(-1), 8388608);
  p = sq_vm_realloc(c.ctx, p, 8388608, 9000000);
  EXPECT_EQ(h.calls.size(), 3u);
  EXPECT_EQ(sqmemtrace::set_huge_alloc_threshold(8388608), -1);
  sq_vm_free(c.ctx, p, 9000000);
  c.ctx->vm = nullptr;
}

TEST(SqAllocator, ContextChecksAndDestruction)
{
  AssertRecorder rec;
  sq_vm_assign_to_alloc_context(nullptr, nullptr);
  SQAllocContextT *ctx;
  sq_vm_init_alloc_context(&ctx);
  SQVM *a = reinterpret_cast<SQVM *>(uintptr_t(0x1000)), *b = reinterpret_cast<SQVM *>(uintptr_t(0x2000));
  sq_vm_assign_to_alloc_context(ctx, a);
  sq_vm_assign_to_alloc_context(ctx, b);
  EXPECT_EQ(ctx->vm, b);
#ifndef NDEBUG
  EXPECT_EQ(rec.conds, (std::vector<std::string>{"ctx", "!ctx->vm"}));
#endif
  // Cached blocks go back to the engine heap (LeakSanitizer checks), the handle becomes null.
  for (size_t size : {8, 64, 160}) sq_vm_free(ctx, sq_vm_malloc(nullptr, size), size);
  sq_vm_destroy_alloc_context(&ctx);
  EXPECT_EQ(ctx, nullptr);
  sq_vm_destroy_alloc_context(&ctx);
  EXPECT_EQ(ctx, nullptr);
}
