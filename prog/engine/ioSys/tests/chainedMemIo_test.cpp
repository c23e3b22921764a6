// Chained memory streams: chunk growth, round trips, zero-filled short reads, seeking and framing.
#include "streamTestUtil.h"

#include <ioSys/kor_chainedMemIo.h>

#include <cstring>

namespace
{
// Follows the next pointers; a null chain gives an empty list. The pointers are borrowed and hold
// only as long as the chain lives.
std::vector<const MemoryChainedData *> chunks_of(const MemoryChainedData *c)
{
  std::vector<const MemoryChainedData *> out;
  for (; c; c = c->next) out.push_back(c);
  return out;
}

// Deterministic bytes from a xorshift generator.
std::vector<char> pattern(size_t n, uint64_t seed)
{
  std::vector<char> out(n);
  for (char &ch : out)
  {
    // The seed must not be zero, since these shifts would keep it at zero and all the bytes would
    // be equal.
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    ch = char(seed);
  }
  return out;
}

// Passing the result of one call as h of the next gives the hash of the joined pieces, so data can
// be hashed as it is read. The cast to uint8_t stops a negative char from being sign-extended into
// the upper bits.
uint64_t fnv1a64(const char *p, size_t n, uint64_t h = 0xcbf29ce484222325ull)
{
  for (size_t i = 0; i < n; i++) h = (h ^ uint8_t(p[i])) * 0x100000001b3ull;
  return h;
}

TEST(MemorySaveCB, FirstChunkIsFilledThenOneMoreHoldsTheRest)
{
  const std::vector<char> data = pattern(20000, 1);
  MemorySaveCB out(100);
  out.write(data.data(), int(data.size()));
  EXPECT_EQ(out.tell(), 20000);

  MemoryChainedData *chain = out.takeMem();
  const auto chunks = chunks_of(chain);
  ASSERT_EQ(chunks.size(), 2u);
  // A chunk may come out larger than asked for, so the checks below use its real size and not 100.
  EXPECT_GE(chunks[0]->size, 100);
  EXPECT_LT(chunks[0]->size, 20000);
  EXPECT_EQ(chunks[0]->used, chunks[0]->size);
  EXPECT_EQ(chunks[0]->offset, 0);
  // A chunk's offset is its start within the whole stream, here the size of the one chunk before
  // it.
  EXPECT_EQ(chunks[1]->offset, chunks[0]->size);
  EXPECT_EQ(chunks[1]->used, 20000 - chunks[0]->size);

  MemoryLoadCB in(chain, true);
  EXPECT_EQ(in.getTargetDataSize(), 20000);
  std::vector<char> back(20000);
  in.read(back.data(), 20000);
  EXPECT_EQ(back, data);
  EXPECT_EQ(in.tryRead(back.data(), 1), 0);
}

TEST(MemorySaveCB, HugeWriteTakesLargestChunksThenTheRemainder)
{
  const int size = 20 << 20;
  std::vector<char> data(size, 'q');
  MemorySaveCB out;
  out.write(data.data(), size);
  MemoryChainedData *chain = out.takeMem();
  const auto chunks = chunks_of(chain);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_GE(chunks[0]->size, MemorySaveCB::DEFAULT_MCD_MAX);
  EXPECT_GE(chunks[1]->size, MemorySaveCB::DEFAULT_MCD_MAX);
  EXPECT_GE(chunks[0]->size + chunks[1]->size + chunks[2]->size, size);
  // Two chunks alone are too small, so the third is really needed for the remainder.
  EXPECT_LT(chunks[0]->size + chunks[1]->size, size);
  // This chain was taken from the writer and given to no reader, so the test has to free it.
  MemoryChainedData::deleteChain(chain);
}

TEST(MemorySaveCB, TwentyMebibyteRoundTripKeepsItsDigest)
{
  const size_t size = 20u << 20;
  const std::vector<char> data = pattern(size, 0x9E3779B97F4A7C15ull);
  const uint64_t digest = fnv1a64(data.data(), size);

  MemorySaveCB out(4096);
  // The sizes go 1, 4, 13, 40 and so on and stay between 1 and 70001; the added 1 rules out an
  // empty piece, which would stall the loop.
  for (size_t at = 0, piece = 1; at < size; piece = piece * 3 % 70001 + 1)
  {
    const size_t n = std::min(piece, size - at);
    out.write(data.data() + at, int(n));
    at += n;
  }
  EXPECT_EQ(out.tell(), int(size));

  MemoryLoadCB in(out.takeMem(), true);
  EXPECT_EQ(in.getTargetDataSize(), int64_t(size));
  std::vector<char> buf(65536);
  uint64_t h = 0xcbf29ce484222325ull;
  size_t got = 0;
  // Sizes run 1, 8, 57 and on, at most 65536, so a piece always fits the buffer.
  for (int piece = 1;; piece = piece * 7 % 65536 + 1)
  {
    const int n = in.tryRead(buf.data(), piece);
    h = fnv1a64(buf.data(), n, h);
    got += n;
    // A short read marks the end. The hash is updated before this line, so the last partial piece
    // still counts.
    if (n < piece) break;
  }
  EXPECT_EQ(got, size);
  EXPECT_EQ(h, digest);
}

TEST(MemorySaveCB, SeeksAndOverwritesAcrossChunks)
{
  MemorySaveCB out(16);
  // Limits this small spread the 100 bytes over several chunks, so the later write at 10 has to
  // cross from one chunk into the next.
  out.setMcdMinMax(16, 16);
  const std::vector<char> data = pattern(100, 5);
  out.write(data.data(), 100);
  out.seekto(10);
  out.write("0123456789ABCDEFGHIJ", 20);
  EXPECT_EQ(out.tell(), 30);
  // The end is still 100 after the overwrite stopped at 30, so -2 leads to 98. The chain taken
  // next holds the full 100 bytes regardless of the position.
  out.seektoend(-2);
  EXPECT_EQ(out.tell(), 98);

  std::vector<char> expect = data;
  memcpy(expect.data() + 10, "0123456789ABCDEFGHIJ", 20);
  MemoryLoadCB in(out.takeMem(), true);
  std::vector<char> back(100);
  in.read(back.data(), 100);
  EXPECT_EQ(back, expect);
}

TEST(MemorySaveCB, WritesStopAtTheRangeEnd)
{
  MemorySaveCB out(64);
  out.write("abcdef", 6);
  out.setRange(2, 8);
  EXPECT_EQ(out.tell(), 6);
  // From 6 there is room for two bytes up to the range end at 8; Z and W are dropped without an
  // exception.
  out.write("XYZW", 4);
  EXPECT_EQ(out.tell(), 8);
  // Seeks are clamped to the range and not refused: 0 becomes 2, and 50 becomes 8.
  out.seekto(0);
  EXPECT_EQ(out.tell(), 2);
  out.seekto(50);
  EXPECT_EQ(out.tell(), 8);

  MemoryLoadCB in(out.takeMem(), true);
  char back[8];
  in.read(back, 8);
  EXPECT_EQ(std::string(back, 8), "abcdefXY");
}

TEST(MemorySaveCB, TakeMemClosesOpenBlocks)
{
  MemorySaveCB out;
  out.beginBlock();
  out.write("abc", 3);
  out.beginBlock();
  out.write("d", 1);
  // Two blocks are still open here. Taking the chain has to fill in both headers, or the reader
  // would find unfinished lengths.
  MemoryLoadCB in(out.takeMem(), true);
  EXPECT_EQ(out.getBlockLevel(), 0);

  unsigned flags = 9;
  EXPECT_EQ(in.beginBlock(&flags), 3 + 4 + 1);
  EXPECT_EQ(flags, 0u);
  char buf[3];
  in.read(buf, 3);
  EXPECT_EQ(in.beginBlock(&flags), 1);
}

TEST(MemorySaveCB, SetMemWritesIntoAGivenChain)
{
  MemorySaveCB first;
  first.write("hello world", 11);
  MemoryChainedData *chain = first.takeMem();

  MemorySaveCB out(chain, true);
  EXPECT_EQ(out.tell(), 0);
  // Writing starts at the front of the given chain and replaces 5 of its 11 bytes; the rest must
  // survive.
  out.write("HELLO", 5);
  MemoryLoadCB in(out.takeMem(), true);
  char buf[11];
  in.read(buf, 11);
  EXPECT_EQ(std::string(buf, 11), "HELLO world");

  // With no chain set, deleteMem has nothing to free and must cope with that.
  out.setMem(nullptr, false);
  out.deleteMem();
  EXPECT_EQ(out.getBlockLevel(), 0);
}

TEST(MemoryLoadCB, ShortReadsAreZeroFilled)
{
  MemorySaveCB out;
  out.write("0123456789", 10);
  MemoryLoadCB in(out.takeMem(), true);

  in.seekto(6);
  char buf[10];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(in.tryRead(buf, 10), 4);
  // Four bytes are left from position 6, so the remaining six of the request are overwritten with
  // zeros; the x filling makes that visible.
  EXPECT_EQ(std::string(buf, 10), std::string("6789") + std::string(6, '\0'));

  in.seekto(8);
  const auto e = thrown<IGenLoad::LoadException>([&] { in.read(buf, 5); });
  EXPECT_EQ(e.code, 2);
  EXPECT_STREQ(e.message, "read error");
  // The read consumes the two bytes that are left before it throws, so the position is 10 and not
  // the 8 where it began.
  EXPECT_EQ(e.position, 10);
}

TEST(MemoryLoadCB, ReadsInsideABlockStopAtItsEnd)
{
  MemorySaveCB out;
  out.beginBlock();
  out.write("abc", 3);
  out.endBlock();
  out.write("defgh", 5);
  MemoryLoadCB in(out.takeMem(), true);

  EXPECT_EQ(in.beginBlock(), 3);
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  // Five more bytes follow in the stream, but the open block limits the read to its own three;
  // after endBlock they can be read.
  EXPECT_EQ(in.tryRead(buf, 8), 3);
  EXPECT_EQ(std::string(buf, 8), std::string("abc") + std::string(5, '\0'));
  in.endBlock();
  EXPECT_EQ(in.tryRead(buf, 8), 5);
}

TEST(MemoryLoadCB, SeeksClampAndRelativeSeeksReportIt)
{
  MemorySaveCB out(16);
  out.setMcdMinMax(16, 16);
  const std::vector<char> data = pattern(50, 9);
  out.write(data.data(), 50);
  MemoryLoadCB in(out.takeMem(), true);

  in.seekto(-5);
  EXPECT_EQ(in.tell(), 0);
  in.seekto(500);
  EXPECT_EQ(in.tell(), 50);

  in.seekto(2);
  // The target would be 2 - 5 = -3. The stream is moved to 0 and the call still throws, with the
  // position from before the seek.
  const auto e = thrown<IGenLoad::LoadException>([&] { in.seekrel(-5); });
  EXPECT_STREQ(e.message, "seek error");
  EXPECT_EQ(e.position, 2);
  EXPECT_EQ(in.tell(), 0);

  in.seekto(40);
  // 40 - 25 gives 15; reading a byte moves to 16, and 17 more lead to 33.
  in.seekrel(-25);
  char c;
  in.read(&c, 1);
  EXPECT_EQ(c, data[15]);
  in.seekrel(17);
  in.read(&c, 1);
  EXPECT_EQ(c, data[33]);
}

TEST(MemoryLoadCB, WithoutChainReadsNothing)
{
  MemoryLoadCB in;
  EXPECT_EQ(in.getTargetDataSize(), -1);
  char buf[2] = {'x', 'x'};
  EXPECT_EQ(in.tryRead(buf, 2), 0);
  // The buffer is zero-filled even when there is no chain to read from.
  EXPECT_EQ(buf[0], 0);

  MemorySaveCB out;
  out.write("ab", 2);
  in.setMem(out.takeMem(), true);
  EXPECT_EQ(in.getTargetDataSize(), 2);
  // Taking the chain leaves the reader empty and passes the chain back, so it is freed by hand
  // below.
  const MemoryChainedData *chain = in.takeMem();
  EXPECT_EQ(in.getTargetDataSize(), -1);
  MemoryChainedData::deleteChain(chain);
}
} // namespace
