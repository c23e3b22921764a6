// Zlib streams: output checked by python3's zlib, its output read back, block ends, failures and the writers.
#include "streamTestUtil.h"
#include "toolCheck.h"

#include <ioSys/kor_memIo.h>
#include <ioSys/kor_zlibIo.h>
#include <memory/kor_memBase.h>

#include <cstring>

namespace
{
Bytes saved(const DynamicMemGeneralSaveCB &s)
{
  return bytes_of(s.data(), s.size());
}

// Compresses with python3's zlib: wbits 15 for the zlib format, -15 for raw deflate.
Bytes python_compress(const TempDir &dir, const Bytes &plain, int level, int wbits = 15)
{
  write_file(dir.file("plain"), plain);
  const std::string cmd = "python3 -c \"import zlib,sys; c=zlib.compressobj(" + std::to_string(level) +
                          ", zlib.DEFLATED, " + std::to_string(wbits) +
                          "); d=open(sys.argv[1],'rb').read(); "
                          "open(sys.argv[2],'wb').write(c.compress(d)+c.flush())\" " +
                          dir.file("plain") + " " + dir.file("packed");
  EXPECT_EQ(run(cmd), 0);
  return read_bytes(dir.file("packed"));
}

// Decompresses with python3's zlib; an empty result with ok false when python rejects the data.
Bytes python_decompress(const TempDir &dir, const Bytes &packed, int wbits, bool *ok)
{
  write_file(dir.file("packed"), packed);
  const std::string cmd = "python3 -c \"import zlib,sys; d=open(sys.argv[1],'rb').read(); "
                          "open(sys.argv[2],'wb').write(zlib.decompress(d, " +
                          std::to_string(wbits) + "))\" " + dir.file("packed") + " " + dir.file("plain");
  *ok = run(cmd) == 0;
  return *ok ? read_bytes(dir.file("plain")) : Bytes();
}

TEST(ZlibSaveCB, OutputDecodesWithPython)
{
  TempDir dir;
  const Bytes plain = sample_data(300000);
  for (bool raw : {false, true})
    for (int level : {1, 6, 9})
    {
      DynamicMemGeneralSaveCB mem(tmpmem);
      ZlibSaveCB z(mem, level, raw);
      EXPECT_EQ(z.getCompressionRatio(), 0.f);
      // Odd piece sizes, and a flush in the middle that must keep the stream whole.
      size_t pos = 0;
      for (size_t piece = 1; pos < plain.size(); piece = piece * 7 % 70001 + 1)
      {
        const size_t n = std::min(piece, plain.size() - pos);
        z.write(plain.data() + pos, int(n));
        pos += n;
        if (pos > plain.size() / 2 && pos - n <= plain.size() / 2) z.flush();
      }
      z.finish();
      EXPECT_GT(z.getCompressionRatio(), 0.f);
      EXPECT_LT(z.getCompressionRatio(), 1.f);
      bool ok = false;
      EXPECT_EQ(python_decompress(dir, saved(mem), raw ? -15 : 15, &ok), plain) << "raw " << raw << " level " << level;
      EXPECT_TRUE(ok);
    }
}

TEST(ZlibLoadCB, ReadsPythonOutputAtEveryLevel)
{
  TempDir dir;
  const Bytes plain = sample_data(100000, 7);
  for (int level = 1; level <= 9; ++level)
  {
    const Bytes packed = python_compress(dir, plain, level);
    InPlaceMemLoadCB src(packed.data(), int(packed.size()));
    ZlibLoadCB z(src, int(packed.size()), false, true);
    Bytes out(plain.size());
    z.read(out.data(), int(out.size()));
    EXPECT_EQ(out, plain) << "level " << level;
    char more;
    EXPECT_EQ(z.tryRead(&more, 1), 0);
  }
}

TEST(ZlibLoadCB, ReadsRawDeflateAndShortReadsThroughTheBuffer)
{
  TempDir dir;
  const Bytes plain = sample_data(50000, 3);
  const Bytes packed = python_compress(dir, plain, 6, -15);
  InPlaceMemLoadCB src(packed.data(), int(packed.size()));
  BufferedZlibLoadCB z(src, int(packed.size()), true);
  Bytes out;
  // Reads of 1 to 5000 bytes mix the buffered and the direct paths.
  for (int n = 1; out.size() < plain.size(); n = n * 3 % 5000 + 1)
  {
    const int want = int(std::min<size_t>(size_t(n), plain.size() - out.size()));
    const size_t at = out.size();
    out.resize(at + want);
    z.read(out.data() + at, want);
  }
  EXPECT_EQ(out, plain);
  char c;
  EXPECT_STREQ(thrown<IGenLoad::LoadException>([&] { z.read(&c, 1); }).message, "ZLIB read error");
}

// Raw deflate has no trailer that keeps input back: when the input is used up, inflate may still hold output.
TEST(ZlibLoadCB, SmallReadsDrainWhatInflateHoldsAfterTheInput)
{
  TempDir dir;
  Bytes plain;
  for (int i = 0; i < 12; i++) plain.insert(plain.end(), {'a', 'b', 'c'});
  for (int wbits : {-15, 15})
  {
    const Bytes packed = python_compress(dir, plain, 6, wbits);
    InPlaceMemLoadCB src(packed.data(), int(packed.size()));
    ZlibLoadCB z(src, int(packed.size()), wbits < 0, false);
    Bytes out;
    char piece[7];
    for (int n; (n = z.tryRead(piece, sizeof(piece))) > 0;) out.insert(out.end(), piece, piece + n);
    EXPECT_EQ(out, plain) << "wbits " << wbits;
  }
}

// A packed block followed by a 4-byte field, as a caller lays them out.
struct BlockFixture
{
  TempDir dir;
  Bytes plain = sample_data(70000, 5);
  Bytes packed = python_compress(dir, plain, 9);
  Bytes stream;
  static constexpr uint32_t TRAILER = 0xC0FFEE42;

  BlockFixture()
  {
    stream = packed;
    stream.resize(packed.size() + 4);
    memcpy(stream.data() + packed.size(), &TRAILER, 4);
  }
  uint32_t trailer(IGenLoad &src)
  {
    uint32_t v = 0;
    src.read(&v, 4);
    return v;
  }
};

TEST(ZlibLoadCB, KnownSizeBlockLeavesTheSourceAtTheTrailingField)
{
  BlockFixture f;
  for (size_t readSize : {f.plain.size(), size_t(1), size_t(40000)})
  {
    InPlaceMemLoadCB src(f.stream.data(), int(f.stream.size()));
    ZlibLoadCB z(true);
    z.open(src, int(f.packed.size()));
    Bytes out(readSize);
    z.read(out.data(), int(readSize));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), f.plain.begin()));
    z.close();
    EXPECT_EQ(src.tell(), int(f.packed.size())) << readSize;
    EXPECT_EQ(f.trailer(src), BlockFixture::TRAILER);
  }
}

TEST(ZlibLoadCB, UnknownSizeEndsJustBehindTheCompressedStream)
{
  BlockFixture f;
  InPlaceMemLoadCB src(f.stream.data(), int(f.stream.size()));
  ZlibLoadCB z(src, 0x7FFFFFFF);
  Bytes out(f.plain.size() + 100);
  EXPECT_EQ(z.tryRead(out.data(), int(out.size())), int(f.plain.size()));
  EXPECT_EQ(src.tell(), int(f.packed.size()));
  EXPECT_EQ(f.trailer(src), BlockFixture::TRAILER);
  z.close();
}

TEST(ZlibLoadCB, ZeroReadAndSkipping)
{
  BlockFixture f;
  InPlaceMemLoadCB src(f.stream.data(), int(f.stream.size()));
  ZlibLoadCB z(src, int(f.packed.size()));
  EXPECT_EQ(z.tryRead(nullptr, 0), 0);
  EXPECT_EQ(src.tell(), 0); // nothing fetched
  z.seekrel(0);
  z.seekrel(10000);
  char c[3];
  z.read(c, 3);
  EXPECT_EQ(memcmp(c, f.plain.data() + 10000, 3), 0);
}

TEST(ZlibLoadCB, TruncatedOrCorruptInputThrowsInsteadOfEndingTheProcess)
{
  BlockFixture f;
  Bytes corrupt = f.packed;
  for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] ^= 0x5A;
  Bytes badHeader = f.packed;
  badHeader[0] = 0x00;
  Bytes truncated(f.packed.begin(), f.packed.begin() + f.packed.size() / 2);

  static int hookCalls;
  static int lastCode;
  hookCalls = 0;
  kor_on_zlib_error_cb = [](const char *, int code)
  {
    ++hookCalls;
    lastCode = code;
  };
  LogCapture log;
  for (const Bytes *input : {&corrupt, &badHeader, &truncated})
    for (bool fatalErrors : {true, false})
    {
      InPlaceMemLoadCB src(input->data(), int(input->size()));
      ZlibLoadCB z(src, int(input->size()), false, fatalErrors);
      Bytes out(f.plain.size() * 2); // past the plain size, so the end is reached
      const auto e = thrown<IGenLoad::LoadException>([&] { z.read(out.data(), int(out.size())); });
      EXPECT_STREQ(e.message, "ZLIB read error");
      EXPECT_EQ(e.position, -1);
      EXPECT_EQ(z.tryRead(out.data(), 1), 0); // finished
      const int at = src.tell();
      z.close();
      EXPECT_EQ(src.tell(), at); // a failed reader leaves the source alone
    }
  kor_on_zlib_error_cb = nullptr;
  EXPECT_EQ(hookCalls, 3); // once per failure with fatal errors
  EXPECT_EQ(lastCode >> 16, 2);
  EXPECT_EQ(lastCode & 0xFF, Z_BUF_ERROR & 0xFF);
}

TEST(ZlibLoadCB, WithoutFatalErrorsTryReadGivesMinusOne)
{
  const Bytes junk(100, 0xFF);
  InPlaceMemLoadCB src(junk.data(), int(junk.size()));
  ZlibLoadCB z(src, int(junk.size()));
  char buf[16];
  EXPECT_EQ(z.tryRead(buf, 16), -1);
}

TEST(ZlibDecompressSaveCB, InflatesPiecesAndIgnoresWhatFollows)
{
  BlockFixture f;
  DynamicMemGeneralSaveCB mem(tmpmem);
  {
    ZlibDecompressSaveCB z(mem, false, true);
    for (size_t pos = 0; pos < f.stream.size(); pos += 999)
      z.write(f.stream.data() + pos, int(std::min<size_t>(999, f.stream.size() - pos)));
    z.write("junk", 4);
    z.finish();
    EXPECT_TRUE(z.finished());
    EXPECT_FALSE(z.failed());
  }
  EXPECT_EQ(saved(mem), f.plain);
}

TEST(ZlibDecompressSaveCB, FailuresAreReportedNotFatal)
{
  BlockFixture f;
  DynamicMemGeneralSaveCB mem(tmpmem);
  LogCapture log;
  {
    ZlibDecompressSaveCB z(mem, false, true);
    z.write(f.packed.data(), int(f.packed.size() / 2));
    EXPECT_STREQ(thrown<IGenSave::SaveException>([&] { z.finish(); }).message, "zlib stream wasn't finished");
  }
  {
    const Bytes junk(64, 0xFF);
    ZlibDecompressSaveCB quiet(mem, false, false);
    quiet.write(junk.data(), int(junk.size()));
    EXPECT_TRUE(quiet.failed());
    ZlibDecompressSaveCB loud(mem, false, true);
    EXPECT_STREQ(thrown<IGenSave::SaveException>([&] { loud.write(junk.data(), int(junk.size())); }).message,
                 "zlib inflate error");
  }
}

TEST(ZlibCompressData, MakesOneZlibStream)
{
  TempDir dir;
  const Bytes plain = sample_data(200000, 11);
  for (size_t size : {plain.size(), size_t(0)})
  {
    InPlaceMemLoadCB src(plain.data(), int(plain.size()));
    DynamicMemGeneralSaveCB mem(tmpmem);
    const int n = zlib_compress_data(mem, 6, src, int(size));
    EXPECT_EQ(n, int(mem.size()));
    bool ok = false;
    EXPECT_EQ(python_decompress(dir, saved(mem), 15, &ok), Bytes(plain.begin(), plain.begin() + size));
    EXPECT_TRUE(ok);
  }
  InPlaceMemLoadCB shortSrc(plain.data(), 1000);
  DynamicMemGeneralSaveCB mem(tmpmem);
  EXPECT_THROW(zlib_compress_data(mem, 6, shortSrc, 2000), IGenLoad::LoadException);
}

TEST(ZlibSaveCB, RestrictedOperationsAreReported)
{
  DynamicMemGeneralSaveCB mem(tmpmem);
  ZlibSaveCB z(mem, 6);
  AssertionRecorder rec;
  EXPECT_EQ(z.tell(), 0);
  z.finish();
  z.write("x", 1);
  ASSERT_EQ(rec.conditions().size(), 2u);
  EXPECT_EQ(rec.conditions()[0], "0 && \"restricted by design\"");
  EXPECT_EQ(rec.conditions()[1], "!isFinished");
}
} // namespace
