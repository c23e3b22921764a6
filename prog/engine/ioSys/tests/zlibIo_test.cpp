// Zlib streams: output checked by python3's zlib, its output read back, block ends, failures and the writers.
#include "streamTestUtil.h"
#include "toolCheck.h"

#include <ioSys/kor_memIo.h>
#include <ioSys/kor_zlibIo.h>
#include <memory/kor_memBase.h>

#include <cstring>
#include <optional>
#include <unistd.h>

namespace
{
// Copies the collected output, so the result stays valid after the memory stream is gone.
Bytes saved(const DynamicMemGeneralSaveCB &s)
{
  return bytes_of(s.data(), s.size());
}

// One python3 run over numbered files in dir: for each i, the script reads "in.<i>" and writes "out.<i>"; a case it
// cannot handle leaves no output file.
void python_each(const TempDir &dir, const char *script, const std::vector<std::string> &args)
{
  // The script gets the folder as argv[1] and the cases from argv[2] on. The cases are appended
  // without quoting, so they must hold nothing special to the shell; the callers pass only digits,
  // commas and minus signs.
  std::string cmd =
      std::string(SYSTEM_PYTHON) + " " + shell_quote(dir.write("each.py", script)) + " " + shell_quote(dir.path());
  for (const std::string &a : args) cmd += " " + a;
  EXPECT_EQ(run(cmd), 0) << cmd;
}

// base keeps its two placeholders and is filled in twice: for case 0, base % ('in', 0) ends in
// "in.0" and base % ('out', 0) in "out.0".
const char *const COMPRESS_EACH = R"PY(import os, sys, zlib
for i, form in enumerate(sys.argv[2:]):
    level, wbits = map(int, form.split(','))
    base = os.path.join(sys.argv[1], '%s.%d')
    c = zlib.compressobj(level, zlib.DEFLATED, wbits)
    data = open(base % ('in', i), 'rb').read()
    open(base % ('out', i), 'wb').write(c.compress(data) + c.flush())
)PY";

// A zlib error skips only its own case. The missing output file is the sole sign of it, since the
// script still exits with 0.
const char *const DECOMPRESS_EACH = R"PY(import os, sys, zlib
for i, wbits in enumerate(sys.argv[2:]):
    base = os.path.join(sys.argv[1], '%s.%d')
    try:
        plain = zlib.decompress(open(base % ('in', i), 'rb').read(), int(wbits))
    except zlib.error:
        continue
    open(base % ('out', i), 'wb').write(plain)
)PY";

// Compresses with python3's zlib once per (level, wbits) form, in one run: wbits 15 for the zlib format, -15 for
// raw deflate.
std::vector<Bytes> python_compress_each(const TempDir &dir, const Bytes &plain,
                                        const std::vector<std::pair<int, int>> &forms)
{
  std::vector<std::string> args;
  for (size_t i = 0; i < forms.size(); i++)
  {
    // Every form gets its own copy of the same input, because the script pairs inputs with
    // arguments by index.
    write_file(dir.file("in." + std::to_string(i)), plain);
    args.push_back(std::to_string(forms[i].first) + "," + std::to_string(forms[i].second));
  }
  python_each(dir, COMPRESS_EACH, args);
  std::vector<Bytes> out;
  for (size_t i = 0; i < forms.size(); i++) out.push_back(read_bytes(dir.file("out." + std::to_string(i))));
  return out;
}

Bytes python_compress(const TempDir &dir, const Bytes &plain, int level, int wbits = 15)
{
  return python_compress_each(dir, plain, {{level, wbits}})[0];
}

// Decompresses each (packed, wbits) case with python3's zlib, in one run; a case python rejects gives no value.
std::vector<std::optional<Bytes>> python_decompress_each(const TempDir &dir,
                                                         const std::vector<std::pair<Bytes, int>> &cases)
{
  std::vector<std::string> args;
  for (size_t i = 0; i < cases.size(); i++)
  {
    write_file(dir.file("in." + std::to_string(i)), cases[i].first);
    // Numbering restarts at 0 on each call, so a second call in the same folder could find an
    // output of the first. Without the unlink, a rejected case would then look decoded.
    unlink(dir.file("out." + std::to_string(i)).c_str());
    args.push_back(std::to_string(cases[i].second));
  }
  python_each(dir, DECOMPRESS_EACH, args);
  std::vector<std::optional<Bytes>> out;
  for (size_t i = 0; i < cases.size(); i++)
  {
    std::string path = dir.file("out." + std::to_string(i));
    // An empty optional means that python refused the data, which differs from a present but empty
    // result for a stream of zero bytes.
    out.push_back(file_exists(path) ? std::optional<Bytes>(read_bytes(path)) : std::nullopt);
  }
  return out;
}

TEST(ZlibSaveCB, OutputDecodesWithPython)
{
  TempDir dir;
  const Bytes plain = sample_data(300000);
  std::vector<std::pair<Bytes, int>> outputs;
  std::vector<std::string> names;
  // Two formats times three levels give six streams. They are collected first, so that python is
  // started once for all of them.
  for (bool raw : {false, true})
    for (int level : {1, 6, 9})
    {
      DynamicMemGeneralSaveCB mem(tmpmem);
      ZlibSaveCB z(mem, level, raw);
      // Before any data the ratio is 0. After finish() it must lie strictly between 0 and 1 for
      // this compressible sample.
      EXPECT_EQ(z.getCompressionRatio(), 0.f);
      // Odd piece sizes, and a flush in the middle that must keep the stream whole.
      size_t pos = 0;
      // The piece sizes run 1, 8, 57, 400, 2801, 19608, 67256, 50787 and so on, never above 70001,
      // so both tiny and large writes occur.
      for (size_t piece = 1; pos < plain.size(); piece = piece * 7 % 70001 + 1)
      {
        const size_t n = std::min(piece, plain.size() - pos);
        z.write(plain.data() + pos, int(n));
        pos += n;
        // True for exactly one piece, the one that crosses the middle. With 300000 bytes, that is
        // the write that moves pos from 146423 to 184959.
        if (pos > plain.size() / 2 && pos - n <= plain.size() / 2) z.flush();
      }
      z.finish();
      EXPECT_GT(z.getCompressionRatio(), 0.f);
      EXPECT_LT(z.getCompressionRatio(), 1.f);
      outputs.push_back({saved(mem), raw ? -15 : 15});
      names.push_back("raw " + std::to_string(raw) + " level " + std::to_string(level));
    }
  std::vector<std::optional<Bytes>> decoded = python_decompress_each(dir, outputs);
  for (size_t i = 0; i < outputs.size(); i++)
  {
    // Must stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(decoded[i].has_value()) << names[i];
    EXPECT_EQ(*decoded[i], plain) << names[i];
  }
}

TEST(ZlibLoadCB, ReadsPythonOutputAtEveryLevel)
{
  TempDir dir;
  const Bytes plain = sample_data(100000, 7);
  std::vector<std::pair<int, int>> forms;
  for (int level = 1; level <= 9; ++level) forms.push_back({level, 15});
  const std::vector<Bytes> packed = python_compress_each(dir, plain, forms);
  for (int level = 1; level <= 9; ++level)
  {
    // Level 1 is stored at index 0.
    const Bytes &p = packed[size_t(level - 1)];
    InPlaceMemLoadCB src(p.data(), int(p.size()));
    ZlibLoadCB z(src, int(p.size()), false, true);
    Bytes out(plain.size());
    z.read(out.data(), int(out.size()));
    EXPECT_EQ(out, plain) << "level " << level;
    char more;
    // A clean end of stream gives 0, even though this reader was opened with fatal errors on.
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
  // read() has to deliver the full count, so one byte past the end throws where tryRead() would
  // return a short count.
  EXPECT_STREQ(thrown<IGenLoad::LoadException>([&] { z.read(&c, 1); }).message, "ZLIB read error");
}

// Raw deflate has no trailer that keeps input back: when the input is used up, inflate may still hold output.
TEST(ZlibLoadCB, SmallReadsDrainWhatInflateHoldsAfterTheInput)
{
  TempDir dir;
  Bytes plain;
  // Makes 36 highly repetitive bytes, which pack so small that the input can be used up while most
  // of the output is still to come.
  for (int i = 0; i < 12; i++) plain.insert(plain.end(), {'a', 'b', 'c'});
  for (int wbits : {-15, 15})
  {
    const Bytes packed = python_compress(dir, plain, 6, wbits);
    InPlaceMemLoadCB src(packed.data(), int(packed.size()));
    ZlibLoadCB z(src, int(packed.size()), wbits < 0, false);
    Bytes out;
    char piece[7];
    // The 7-byte buffer forces at least six reads for 36 bytes. The loop stops on 0 as well as on
    // -1, so output lost at the end shows up only in the comparison below.
    for (int n; (n = z.tryRead(piece, sizeof(piece))) > 0;) out.insert(out.end(), piece, piece + n);
    EXPECT_EQ(out, plain) << "wbits " << wbits;
  }
}

// A packed block followed by a 4-byte field, as a caller lays them out.
struct BlockFixture
{
  // Members are initialized in the order they are declared: packed uses dir and plain, so both
  // must stay above it.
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
  // Reads from wherever the source stands, so it returns TRAILER only when the source is exactly
  // behind the packed block.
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
  // One read takes the whole block, and two stop early, after 1 and after 40000 of the 70000
  // bytes. In the early cases close() has to move the source over the rest of the packed data, or
  // the caller would take compressed bytes for its next field.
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
  // The size is the largest int, so it gives no hint where the block ends; the end must come from
  // the zlib stream itself. The output buffer is 100 bytes too large, so that the read runs into
  // that end and returns a short count.
  ZlibLoadCB z(src, 0x7FFFFFFF);
  Bytes out(f.plain.size() + 100);
  EXPECT_EQ(z.tryRead(out.data(), int(out.size())), int(f.plain.size()));
  // Checked before close(): reaching the end of the stream has to be enough to put the source
  // right behind it, with no read-ahead left consumed.
  EXPECT_EQ(src.tell(), int(f.packed.size()));
  EXPECT_EQ(f.trailer(src), BlockFixture::TRAILER);
  z.close();
}

TEST(ZlibLoadCB, ZeroReadAndSkipping)
{
  BlockFixture f;
  InPlaceMemLoadCB src(f.stream.data(), int(f.stream.size()));
  ZlibLoadCB z(src, int(f.packed.size()));
  // A null buffer is accepted when the size is 0, and the call must not touch the source.
  EXPECT_EQ(z.tryRead(nullptr, 0), 0);
  EXPECT_EQ(src.tell(), 0); // nothing fetched
  z.seekrel(0);
  // Offsets count unpacked bytes, so the next read starts at plain byte 10000. The seek by 0
  // before it must change nothing.
  z.seekrel(10000);
  char c[3];
  z.read(c, 3);
  EXPECT_EQ(memcmp(c, f.plain.data() + 10000, 3), 0);
}

TEST(ZlibLoadCB, TruncatedOrCorruptInputThrowsInsteadOfEndingTheProcess)
{
  BlockFixture f;
  Bytes corrupt = f.packed;
  // XOR with a nonzero value changes each of the 64 bytes in the middle, while the header stays
  // intact, so the failure comes during inflating. A zero first byte in badHeader fails at the
  // zlib header instead.
  for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] ^= 0x5A;
  Bytes badHeader = f.packed;
  badHeader[0] = 0x00;
  Bytes truncated(f.packed.begin(), f.packed.begin() + f.packed.size() / 2);

  // A lambda without captures is needed for the plain function pointer, and it can reach these
  // variables only because they are static. The counter is reset by hand, since a static keeps its
  // value if the test is repeated in one process.
  static int hookCalls;
  static int lastCode;
  hookCalls = 0;
  kor_on_zlib_error_cb = [](const char *, int code)
  {
    ++hookCalls;
    lastCode = code;
  };
  LogCapture log;
  // Three bad inputs with both error modes make six failing readers. read() throws in both modes,
  // but the hook is expected for only three of them.
  for (const Bytes *input : {&corrupt, &badHeader, &truncated})
    for (bool fatalErrors : {true, false})
    {
      InPlaceMemLoadCB src(input->data(), int(input->size()));
      ZlibLoadCB z(src, int(input->size()), false, fatalErrors);
      Bytes out(f.plain.size() * 2); // past the plain size, so the end is reached
      const auto e = thrown<IGenLoad::LoadException>([&] { z.read(out.data(), int(out.size())); });
      EXPECT_STREQ(e.message, "ZLIB read error");
      EXPECT_EQ(e.position, -1);
      // After the failure the reader counts as ended, so it gives 0 here and does not report the
      // error a second time.
      EXPECT_EQ(z.tryRead(out.data(), 1), 0); // finished
      const int at = src.tell();
      z.close();
      EXPECT_EQ(src.tell(), at); // a failed reader leaves the source alone
    }
  // The hook is global, so it has to be removed before later tests cause errors of their own.
  kor_on_zlib_error_cb = nullptr;
  EXPECT_EQ(hookCalls, 3); // once per failure with fatal errors
  // The code left over is from the last reader with fatal errors, the one on truncated input. Its
  // low byte is Z_BUF_ERROR, which is -5 and so 0xFB after masking: inflate ran out of input
  // before the stream ended.
  EXPECT_EQ(lastCode >> 16, 2);
  EXPECT_EQ(lastCode & 0xFF, Z_BUF_ERROR & 0xFF);
}

TEST(ZlibLoadCB, WithoutFatalErrorsTryReadGivesMinusOne)
{
  const Bytes junk(100, 0xFF);
  InPlaceMemLoadCB src(junk.data(), int(junk.size()));
  ZlibLoadCB z(src, int(junk.size()));
  char buf[16];
  // tryRead() reports the bad header as -1, where read() would throw; 0 stays reserved for the end
  // of the data.
  EXPECT_EQ(z.tryRead(buf, 16), -1);
}

TEST(ZlibDecompressSaveCB, InflatesPiecesAndIgnoresWhatFollows)
{
  BlockFixture f;
  DynamicMemGeneralSaveCB mem(tmpmem);
  {
    ZlibDecompressSaveCB z(mem, false, true);
    // The stream includes the 4-byte trailer, and the last piece is cut to what is left. Both the
    // trailer and the later "junk" come after the end of the zlib data and must be swallowed
    // without setting the failed state.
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
    // Half a stream is no error while writing, because more could follow. Only finish() can tell
    // that the end is missing.
    EXPECT_STREQ(thrown<IGenSave::SaveException>([&] { z.finish(); }).message, "zlib stream wasn't finished");
  }
  {
    const Bytes junk(64, 0xFF);
    // The last argument selects how errors show up: with false, write() returns and failed()
    // tells, with true, write() itself throws.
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
  // The source holds 200000 bytes in both rounds, so the size argument alone sets how much is
  // packed. Size 0 must still yield a valid stream that decodes to nothing.
  for (size_t size : {plain.size(), size_t(0)})
  {
    InPlaceMemLoadCB src(plain.data(), int(plain.size()));
    DynamicMemGeneralSaveCB mem(tmpmem);
    const int n = zlib_compress_data(mem, 6, src, int(size));
    EXPECT_EQ(n, int(mem.size()));
    std::optional<Bytes> decoded = python_decompress_each(dir, {{saved(mem), 15}})[0];
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, Bytes(plain.begin(), plain.begin() + size));
  }
  InPlaceMemLoadCB shortSrc(plain.data(), 1000);
  DynamicMemGeneralSaveCB mem(tmpmem);
  // The source ends at 1000 of the 2000 bytes asked for, and this surfaces as the load exception
  // of the source's side, not as a shorter stream.
  EXPECT_THROW(zlib_compress_data(mem, 6, shortSrc, 2000), IGenLoad::LoadException);
}

TEST(ZlibSaveCB, RestrictedOperationsAreReported)
{
  DynamicMemGeneralSaveCB mem(tmpmem);
  ZlibSaveCB z(mem, 6);
  // Has to exist before the calls below, so that their assertions are recorded and the test can go
  // on.
  AssertionRecorder rec;
  EXPECT_EQ(z.tell(), 0);
  z.finish();
  // Writing after finish() is the second violation. The recorder keeps the order, so tell()
  // accounts for entry 0 and this write for entry 1.
  z.write("x", 1);
  ASSERT_EQ(rec.conditions().size(), 2u);
  EXPECT_EQ(rec.conditions()[0], "0 && \"restricted by design\"");
  EXPECT_EQ(rec.conditions()[1], "!isFinished");
}
} // namespace
