// Contiguous memory streams: reader bounds and ownership, writer growth, seeking and sizing.
#include "streamTestUtil.h"

#include <debug/kor_log.h>
#include <ioSys/kor_memIo.h>
#include <memory/kor_memBase.h>

#include <cstring>
#include <functional>

namespace
{
TEST(MemGeneralLoadCB, ReadsWithinBoundsAndThrowsBeyond)
{
  const char ten[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  MemGeneralLoadCB in(ten, 10);
  // The reader works on its own copy of the bytes, unlike the in-place reader below.
  EXPECT_NE(in.data(), ten);
  EXPECT_EQ(in.size(), 10);
  EXPECT_EQ(in.getTargetDataSize(), 10);
  EXPECT_STREQ(in.getTargetName(), "(mem)");
  EXPECT_EQ(in.getTargetRomData().data(), in.data());
  EXPECT_EQ(in.getTargetRomData().size(), 10u);

  char buf[10];
  in.read(buf, 10);
  EXPECT_EQ(memcmp(buf, ten, 10), 0);
  EXPECT_EQ(in.tell(), 10);

  const auto e = thrown<IGenLoad::LoadException>([&] { in.read(buf, 1); });
  EXPECT_EQ(e.code, 2);
  EXPECT_STREQ(e.message, "read error");
  EXPECT_EQ(e.position, 10);
  EXPECT_EQ(in.tryRead(buf, 4), 0);

  // The end itself is a valid position; one past it is not. The failed seeks leave the position at
  // 10, from which -4 leads to 6.
  in.seekto(10);
  const auto s = thrown<IGenLoad::LoadException>([&] { in.seekto(11); });
  EXPECT_STREQ(s.message, "seek ofs out of range");
  EXPECT_EQ(s.position, 10);
  EXPECT_STREQ(thrown<IGenLoad::LoadException>([&] { in.seekrel(-11); }).message, "seek ofs out of range");

  in.seekrel(-4);
  EXPECT_EQ(in.tryRead(buf, 8), 4);
  EXPECT_EQ(memcmp(buf, "6789", 4), 0);

  in.seekto(2);
  // A null buffer makes both calls return at once, without an exception and without moving the
  // position.
  in.read(nullptr, 5);
  EXPECT_EQ(in.tryRead(nullptr, 5), 0);
  EXPECT_EQ(in.tell(), 2);
}

TEST(MemGeneralLoadCB, ResizeKeepsPrefixAndCutsPosition)
{
  MemGeneralLoadCB in("abcdef", 6);
  in.seekto(5);
  in.resize(3);
  EXPECT_EQ(in.size(), 3);
  // The position was 5, beyond the new end, and is pulled back to 3.
  EXPECT_EQ(in.tell(), 3);
  EXPECT_EQ(std::string(in.data(), 3), "abc");

  in.resize(8);
  EXPECT_EQ(std::string(in.data(), 3), "abc");
  const char *dup = in.copy();
  EXPECT_EQ(memcmp(dup, in.data(), 8), 0);
  // The copy belongs to the caller and is freed through globmem, the allocator of a reader made
  // without one.
  globmem->free((void *)dup);

  // Size 0 gives up the buffer: data and copy turn null, and close must still work afterwards.
  in.resize(0);
  EXPECT_EQ(in.data(), nullptr);
  EXPECT_EQ(in.size(), 0);
  EXPECT_EQ(in.copy(), nullptr);
  in.close();

  MemGeneralLoadCB empty(nullptr, 0);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.tryRead(nullptr, 0), 0);
}

TEST(InPlaceMemLoadCB, ReadsCallerBytesAndNeverFreesThem)
{
  char bytes[4] = {'w', 'x', 'y', 'z'};
  {
    InPlaceMemLoadCB in(bytes, 4);
    EXPECT_EQ(in.data(), bytes);
    // A change made after construction shows up in the read, which proves that no copy was taken.
    bytes[1] = 'X';
    char buf[4];
    in.read(buf, 4);
    EXPECT_EQ(memcmp(buf, "wXyz", 4), 0);
  } // freeing the stack buffer here would be reported by the address sanitizer
  EXPECT_EQ(bytes[0], 'w');
}

// Exposes the writer's capacity.
struct ProbeSave : DynamicMemGeneralSaveCB
{
  using DynamicMemGeneralSaveCB::DynamicMemGeneralSaveCB;
  int64_t capacity() const { return data_avail; }
};

TEST(DynamicMemGeneralSaveCB, CapacityIsAWholeNumberOfSteps)
{
  ProbeSave out(tmpmem, 0, 4096);
  EXPECT_EQ(out.capacity(), 0);
  out.write("a", 1);
  EXPECT_EQ(out.capacity(), 4096);
  std::vector<char> more(4999, 'b');
  out.write(more.data(), int(more.size()));
  // 1 + 4999 bytes need 5000, rounded up to two steps of 4096.
  EXPECT_EQ(out.capacity(), 8192);
  EXPECT_EQ(out.size(), 5000);

  ProbeSave reserved(tmpmem, 100, 64);
  // The reserved 100 bytes are also rounded up, to two steps of 64, while the size stays 0.
  EXPECT_EQ(reserved.capacity(), 128);
  EXPECT_EQ(reserved.size(), 0);
}

// Counts the blocks an allocator hands out or moves.
struct CountingAlloc final : IMemAlloc
{
  // Counts alloc and realloc calls; the other requests pass to stdmem uncounted.
  int grows = 0;
  void destroy() override {}
  bool isEmpty() override { return false; }
  size_t getSize(void *p) override { return stdmem->getSize(p); }
  void *alloc(size_t sz) override
  {
    grows++;
    return stdmem->alloc(sz);
  }
  void *tryAlloc(size_t sz) override { return stdmem->tryAlloc(sz); }
  void *allocAligned(size_t sz, size_t a) override { return stdmem->allocAligned(sz, a); }
  bool resizeInplace(void *p, size_t sz) override { return stdmem->resizeInplace(p, sz); }
  void *realloc(void *p, size_t sz) override
  {
    grows++;
    return stdmem->realloc(p, sz);
  }
  void free(void *p) override { stdmem->free(p); }
  void freeAligned(void *p) override { stdmem->freeAligned(p); }
};

TEST(DynamicMemGeneralSaveCB, ManySmallWritesGrowGeometrically)
{
  CountingAlloc counting;
  {
    DynamicMemGeneralSaveCB out(&counting, 0, 0);
    // Writes the first byte of i in memory, which on a little-endian machine is its lowest, the
    // value the check below expects.
    for (int i = 0; i < 1000000; i++) out.write(&i, 1);
    EXPECT_EQ(out.size(), 1000000);
    for (int i = 0; i < 1000000; i += 9973) EXPECT_EQ(uint8_t(out.data()[i]), uint8_t(i));
  }
  EXPECT_LT(counting.grows, 64); // a growth per write would be a million
}

TEST(DynamicMemGeneralSaveCB, OverwriteInsideKeepsSize)
{
  DynamicMemGeneralSaveCB out(tmpmem, 0, 0);
  out.write("abcdefgh", 8);
  out.seekto(3);
  out.write("XY", 2);
  EXPECT_EQ(out.size(), 8);
  EXPECT_EQ(out.tell(), 5);
  EXPECT_EQ(std::string(out.data(), 8), "abcXYfgh");

  out.seektoend(-1);
  EXPECT_EQ(out.tell(), 7);
  // From 7 the first mark replaces the h and the second extends the stream, so the size goes from
  // 8 to 9.
  out.write("!!", 2);
  EXPECT_EQ(std::string(out.data(), out.size()), "abcXYfg!!");

  const char *dup = out.copy();
  EXPECT_EQ(memcmp(dup, "abcXYfg!!", 9), 0);
  // The copy comes from the writer's own allocator, so it has to go back to tmpmem.
  tmpmem->free((void *)dup);
}

TEST(DynamicMemGeneralSaveCB, SeeksAndSizesOutOfRangeThrow)
{
  DynamicMemGeneralSaveCB out(tmpmem, 0, 0);
  out.write("abcd", 4);
  // Position 1 differs from both ends, so the table can tell the reported stream position from a
  // default. The negative size is the exception: it reports the refused value, -3.
  out.seekto(1);
  struct Case
  {
    const char *name;
    std::function<void()> op;
    const char *message;
    int position;
  } cases[] = {
      {"seekto past the end", [&] { out.seekto(5); }, "seek pos out of range", 1},
      {"seekto negative", [&] { out.seekto(-1); }, "seek pos out of range", 1},
      {"seektoend positive", [&] { out.seektoend(1); }, "seek pos out of range", 1},
      {"seektoend before the start", [&] { out.seektoend(-5); }, "seek pos out of range", 1},
      {"negative size", [&] { out.setsize(-3); }, "size out of range", -3},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const auto e = thrown<IGenSave::SaveException>(c.op);
    EXPECT_EQ(e.code, 1);
    EXPECT_STREQ(e.message, c.message);
    EXPECT_EQ(e.position, c.position);
    // A refused operation must leave the position as it was, which also lets the cases run one
    // after another.
    EXPECT_EQ(out.tell(), 1);
  }
}

TEST(DynamicMemGeneralSaveCB, SetsizeGrowsAndCuts)
{
  DynamicMemGeneralSaveCB out(tmpmem, 0, 0);
  out.write("abcdef", 6);
  out.setsize(3);
  EXPECT_EQ(out.size(), 3);
  // Cutting moves the position from 6 to the new end; growing to 1000 below leaves it at 3.
  EXPECT_EQ(out.tell(), 3);
  out.setsize(1000);
  EXPECT_EQ(out.size(), 1000);
  EXPECT_EQ(out.tell(), 3);
  EXPECT_EQ(std::string(out.data(), 3), "abc");
  out.seektoend();
  EXPECT_EQ(out.tell(), 1000);
}

TEST(DynamicMemGeneralSaveCB, WithoutAllocatorRefusesToGrow)
{
  LogCapture log;
  DynamicMemGeneralSaveCB out(nullptr, 64, 16);
  // A null pointer or a zero size returns before any growth is tried, so nothing is logged or
  // thrown.
  out.write(nullptr, 4);
  out.write("x", 0);
  EXPECT_EQ(out.size(), 0);
  EXPECT_TRUE(log.lines().empty());
  const auto e = thrown<IGenSave::SaveException>([&] { out.write("x", 1); });
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, LOGLEVEL_ERR);
  // The requested reserve of 64 was not allocated, hence 0. The one byte needed is rounded up to
  // the step of 16.
  EXPECT_EQ(log.lines()[0].text, "resize: cannot resize from data_avail=0 to 16 due to realloc prohibited");
  EXPECT_EQ(e.code, 1);
  EXPECT_STREQ(e.message, "cannot enlarge dest data size");
  EXPECT_EQ(e.position, 0);
  EXPECT_EQ(out.size(), 0);
  EXPECT_EQ(out.copy(), nullptr);
}
} // namespace
