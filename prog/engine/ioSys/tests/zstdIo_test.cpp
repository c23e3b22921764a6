// Zstd streams: output checked by the zstd command, its output read back, block ends, failures and the writers.
#include "streamTestUtil.h"
#include "toolCheck.h"

#include <ioSys/kor_memIo.h>
#include <ioSys/kor_zstdIo.h>
#include <memory/kor_memBase.h>

#include <cstring>

namespace
{
Bytes saved(const DynamicMemGeneralSaveCB &s)
{
  return bytes_of(s.data(), s.size());
}

kor::Span<const char> span_of(const Bytes &b)
{
  return {(const char *)b.data(), b.size()};
}

// Works through fixed file names in `dir`; `-f` lets a later call overwrite them, so one directory
// can serve several calls because the result is read back before returning.
Bytes zstd_command_compress(const TempDir &dir, const Bytes &plain, const std::string &args)
{
  write_file(dir.file("plain"), plain);
  EXPECT_EQ(run("zstd -q -f " + args + " " + dir.file("plain") + " -o " + dir.file("plain.zst")), 0);
  return read_bytes(dir.file("plain.zst"));
}

// Decodes with the zstd command; ok false when it rejects the data.
Bytes zstd_command_decompress(const TempDir &dir, const Bytes &packed, bool *ok, const std::string &args = "")
{
  write_file(dir.file("in.zst"), packed);
  *ok = run("zstd -q -d -f " + args + " " + dir.file("in.zst") + " -o " + dir.file("out")) == 0;
  return *ok ? read_bytes(dir.file("out")) : Bytes();
}

// `size` must be the exact plain size: `read` throws when the stream ends early, as the truncated
// input below shows, and it must fit an int.
Bytes read_all(IGenLoad &in, size_t size)
{
  Bytes out(size);
  in.read(out.data(), int(size));
  return out;
}

TEST(ZstdSaveCB, OutputDecodesWithTheZstdCommand)
{
  TempDir dir;
  const Bytes plain = sample_data(400000);
  for (int level : {1, 3, 19})
  {
    DynamicMemGeneralSaveCB mem(tmpmem);
    ZstdSaveCB z(mem, level);
    size_t pos = 0;
    // Piece sizes below, at and above the 32 KiB staging area, with a flush in the middle.
    for (size_t piece : {size_t(1), size_t(1000), size_t(32768), size_t(32769), size_t(5), size_t(100000)})
    {
      // The clamp keeps a piece inside the sample. The six pieces add up to 166543 bytes, so the
      // write after the loop passes on the remaining 233457.
      const size_t n = std::min(piece, plain.size() - pos);
      z.write(plain.data() + pos, int(n));
      pos += n;
      if (piece == 32768) z.flush();
    }
    z.write(plain.data() + pos, int(plain.size() - pos));
    z.finish();
    bool ok = false;
    EXPECT_EQ(zstd_command_decompress(dir, saved(mem), &ok), plain) << "level " << level;
    EXPECT_TRUE(ok);
  }
}

TEST(ZstdSaveCB, FlushPushesTheStagedBytes)
{
  const Bytes plain = sample_data(10000, 2);
  DynamicMemGeneralSaveCB packed(tmpmem);
  ZstdSaveCB z(packed, 3);
  // Ten writes of 1000 bytes stay below the 32 KiB staging area, so it is the flush that has to
  // move them on.
  for (int i = 0; i < 10; ++i) z.write(plain.data() + i * 1000, 1000);
  z.flush();
  // Everything written so far can be decoded from what reached the destination.
  DynamicMemGeneralSaveCB plainOut(tmpmem);
  ZstdDecompressSaveCB d(plainOut);
  d.write(packed.data(), int(packed.size()));
  // The frame is still open here, so the decoder is flushed, not finished: finishing it in the
  // middle of a frame would log an error.
  d.flush();
  EXPECT_EQ(saved(plainOut), plain);
  z.finish();
}

TEST(ZstdSaveCB, DestroyingAnUnfinishedWriterFinishesTheFrame)
{
  TempDir dir;
  const Bytes plain = sample_data(50000, 4);
  DynamicMemGeneralSaveCB mem(tmpmem);
  {
    // The inner scope runs the destructor before `mem` is read; no `finish` is called, so the end
    // of the frame has to come from there.
    ZstdSaveCB z(mem, 3);
    z.write(plain.data(), int(plain.size()));
  }
  bool ok = false;
  EXPECT_EQ(zstd_command_decompress(dir, saved(mem), &ok), plain);
  EXPECT_TRUE(ok);

  // While an exception unwinds the writer only reports.
  DynamicMemGeneralSaveCB other(tmpmem);
  LogCapture log;
  try
  {
    ZstdSaveCB z(other, 3);
    // So few bytes are still staged when the exception leaves the scope, and the destination size
    // of 0 below shows that neither they nor a frame end were written.
    z.write(plain.data(), 100);
    throw IGenSave::SaveException("disk full", 0);
  }
  catch (const IGenSave::SaveException &)
  {
  }
  EXPECT_EQ(other.size(), 0);
  // An assertion rather than an expectation, because `back()` on an empty list would be undefined.
  ASSERT_FALSE(log.lines().empty());
  EXPECT_NE(log.lines().back().text.find("unfinished frame"), std::string::npos);
}

// Two frames from the zstd command laid end to end, then a 4-byte field.
struct FrameFixture
{
  // Members are initialised in order of declaration: `dir` and the plain samples must stay above
  // `fast` and `strong`, whose initialisers use them.
  TempDir dir;
  Bytes plain1 = sample_data(150000, 8);
  Bytes plain2 = sample_data(70000, 9);
  Bytes fast = zstd_command_compress(dir, plain1, "-1");
  Bytes strong = zstd_command_compress(dir, plain2, "-19");
  Bytes both;
  Bytes stream;
  static constexpr uint32_t TRAILER = 0xFEEDF00D;

  FrameFixture()
  {
    both = fast;
    both.insert(both.end(), strong.begin(), strong.end());
    stream = both;
    stream.resize(both.size() + 4);
    // The trailer is stored in the byte order of the host, which matches the 4-byte read back into
    // a `uint32_t`.
    memcpy(stream.data() + both.size(), &TRAILER, 4);
  }
  Bytes plainBoth() const
  {
    Bytes b = plain1;
    b.insert(b.end(), plain2.begin(), plain2.end());
    return b;
  }
};

TEST(ZstdLoadFromMemCB, ReadsCommandOutputAcrossFrames)
{
  FrameFixture f;
  {
    ZstdLoadFromMemCB z(span_of(f.fast));
    EXPECT_EQ(read_all(z, f.plain1.size()), f.plain1);
  }
  {
    ZstdLoadFromMemCB z(span_of(f.strong));
    EXPECT_EQ(read_all(z, f.plain2.size()), f.plain2);
  }
  ZstdLoadFromMemCB z(span_of(f.both));
  // Asks for 10 bytes more than the first frame holds; the answer is 150000, not 150010, although
  // the second frame could fill the rest.
  Bytes first(f.plain1.size() + 10);
  EXPECT_EQ(z.tryRead(first.data(), int(first.size())), int(f.plain1.size())); // a pass stops at a frame end
  // The decoder is shut down and set up again so that the next read starts at the first frame, not
  // where `tryRead` stopped.
  z.termDecoder();
  z.initDecoder(span_of(f.both));
  // Unlike `tryRead`, one `read` goes on over the frame end until the whole size is filled.
  EXPECT_EQ(read_all(z, f.plain1.size() + f.plain2.size()), f.plainBoth());
}

// A frame that gives no bytes (skippable, or of empty content) does not end the reading: the next frame follows.
TEST(ZstdLoadFromMemCB, FramesWithoutOutputDoNotEndTheStream)
{
  TempDir dir;
  const Bytes plain = sample_data(3000, 4);
  const Bytes data = zstd_command_compress(dir, plain, "-3");
  const Bytes empty = zstd_command_compress(dir, Bytes(), "-3");
  const uint8_t skippable[12] = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 's', 'k', 'i', 'p'};
  for (const Bytes &head : {Bytes(skippable, skippable + 12), empty})
  {
    Bytes input = head;
    input.insert(input.end(), data.begin(), data.end());
    bool ok = false;
    // The command decodes the same input first, which settles the expected result before the two
    // readers are held to it.
    ASSERT_EQ(zstd_command_decompress(dir, input, &ok), plain);
    ASSERT_TRUE(ok);
    {
      ZstdLoadFromMemCB z(span_of(input));
      EXPECT_EQ(read_all(z, plain.size()), plain);
    }
    InPlaceMemLoadCB src(input.data(), int(input.size()));
    ZstdLoadCB z(src, int(input.size()));
    // One byte of spare room: a result of 3000 out of 3001 shows that the head was passed over and
    // that the data ended where it should.
    Bytes out(plain.size() + 1);
    EXPECT_EQ(z.tryRead(out.data(), int(out.size())), int(plain.size()));
  }
}

TEST(ZstdLoadFromMemCB, SmallReadsDrainWhatTheDecoderHolds)
{
  FrameFixture f;
  ZstdLoadFromMemCB z(span_of(f.fast));
  Bytes out;
  // The sizes run 1, 6, 31, 156, 781, 3906, 1531 and so on, between 1 and 9000, so reads end at
  // uneven places in the decoder's output.
  for (int n = 1; out.size() < f.plain1.size(); n = n * 5 % 9000 + 1)
  {
    const size_t at = out.size();
    out.resize(std::min(at + n, f.plain1.size()));
    z.read(out.data() + at, int(out.size() - at));
  }
  EXPECT_EQ(out, f.plain1);
}

TEST(ZstdLoadCB, KnownSizeBlockLeavesTheSourceAtTheTrailingField)
{
  FrameFixture f;
  InPlaceMemLoadCB src(f.stream.data(), int(f.stream.size()));
  // The size given covers both frames but not the trailer, so the reader has to stop 4 bytes
  // before the end of the source.
  ZstdLoadCB z(src, int(f.both.size()));
  EXPECT_EQ(read_all(z, f.plain1.size() + f.plain2.size()), f.plainBoth());
  z.close();
  z.termDecoder();
  EXPECT_EQ(src.tell(), int(f.both.size()));
  uint32_t v = 0;
  src.read(&v, 4);
  EXPECT_EQ(v, FrameFixture::TRAILER);
}

TEST(ZstdLoadCB, UnknownSizeEndsJustBehindTheCompressedData)
{
  FrameFixture f;
  InPlaceMemLoadCB src(f.stream.data(), int(f.stream.size()));
  // With this size the reader has no useful limit and can meet the second frame and the trailer;
  // after `ceaseReading` the source must stand right behind the first frame all the same.
  ZstdLoadCB z(src, 0x7FFFFFFF);
  Bytes out(f.plain1.size() + 10);
  EXPECT_EQ(z.tryRead(out.data(), int(out.size())), int(f.plain1.size()));
  z.ceaseReading();
  EXPECT_EQ(src.tell(), int(f.fast.size()));
}

TEST(ZstdLoadCB, TruncatedOrCorruptInputThrowsInsteadOfEndingTheProcess)
{
  FrameFixture f;
  Bytes corrupt = f.fast;
  // Changes 64 bytes from a third of the way in, so the start of the frame stays valid and the
  // error appears during decoding. XOR with a nonzero value alters each byte it touches.
  for (size_t i = corrupt.size() / 3; i < corrupt.size() / 3 + 64; ++i) corrupt[i] ^= 0x5A;
  Bytes badMagic = f.fast;
  badMagic[0] ^= 0xFF;
  Bytes truncated(f.fast.begin(), f.fast.begin() + f.fast.size() / 2);
  LogCapture log;
  for (const Bytes *input : {&corrupt, &badMagic, &truncated})
  {
    InPlaceMemLoadCB src(input->data(), int(input->size()));
    ZstdLoadCB z(src, int(input->size()));
    Bytes out(f.plain1.size());
    const auto e = thrown<IGenLoad::LoadException>([&] { z.read(out.data(), int(out.size())); });
    EXPECT_STREQ(e.message, "Zstd read error");
    EXPECT_EQ(e.position, -1);

    ZstdLoadFromMemCB m(span_of(*input));
    EXPECT_THROW(m.read(out.data(), int(out.size())), IGenLoad::LoadException);
  }
}

TEST(ZstdDecompressSaveCB, SingleAndMultipleFrames)
{
  FrameFixture f;
  for (bool multi : {false, true})
  {
    DynamicMemGeneralSaveCB mem(tmpmem);
    ZstdDecompressSaveCB z(mem, nullptr, false, multi);
    // Pieces of 7777 bytes take no account of where the first frame ends, so a single write can
    // carry the end of one frame and the start of the next.
    for (size_t pos = 0; pos < f.both.size(); pos += 7777)
      z.write(f.both.data() + pos, int(std::min<size_t>(7777, f.both.size() - pos)));
    // Created after the writes, so the empty log speaks for `finish` alone. In single mode the
    // stream counts as finished although a whole second frame was passed in.
    LogCapture log;
    z.finish();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(z.finished());
    EXPECT_EQ(saved(mem), multi ? f.plainBoth() : f.plain1);
  }
}

TEST(ZstdDecompressSaveCB, UnfinishedAndCorruptStreamsAreLogged)
{
  FrameFixture f;
  DynamicMemGeneralSaveCB mem(tmpmem);
  LogCapture log;
  {
    ZstdDecompressSaveCB z(mem);
    z.write(f.fast.data(), int(f.fast.size() / 2));
    z.finish();
  }
  ASSERT_EQ(log.lines().size(), 1u); // reported once, by finish
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(log.lines()[0].text.rfind("Zstd stream wasn't finished", 0), 0u);
  // Emptied before each new case so that a count of one refers to that case alone.
  log.lines().clear();
  {
    ZstdDecompressSaveCB z(mem);
    z.write(f.fast.data(), int(f.fast.size() / 2));
  }
  ASSERT_EQ(log.lines().size(), 1u); // and by the destructor when finish was never called
  log.lines().clear();
  Bytes junk(100, 0xEE);
  ZstdDecompressSaveCB z(mem);
  z.write(junk.data(), int(junk.size()));
  // The failure shows right after the write, with no `finish` or destructor needed.
  EXPECT_TRUE(z.failed());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text.rfind("Zstd decode error:", 0), 0u);
}

TEST(ZstdStreams, RestrictedOperationsAreReported)
{
  // Built without input, so it has no decoder: `tryRead` gives 0 bytes and reports the missing
  // `dstrm`.
  ZstdLoadFromMemCB z;
  AssertionRecorder rec;
  EXPECT_EQ(z.tell(), 0);
  z.seekrel(-1);
  char c;
  EXPECT_EQ(z.tryRead(&c, 1), 0);
  // One condition each from `tell`, `seekrel` and `tryRead`, in call order, which is why index 2
  // belongs to `tryRead`.
  ASSERT_EQ(rec.conditions().size(), 3u);
  EXPECT_EQ(rec.conditions()[0], "0 && \"restricted by design\"");
  EXPECT_EQ(rec.conditions()[2], "dstrm");
}
} // namespace
