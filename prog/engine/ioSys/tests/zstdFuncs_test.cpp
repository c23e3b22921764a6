// Zstd functions: buffer and streaming calls, prepared dictionaries against the zstd command, training, memory hooks.
#define ZSTD_STATIC_LINKING_ONLY
#include "streamTestUtil.h"
#include "toolCheck.h"

#include "../zstdMem.h"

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

// Only a view: the byte vector has to outlive every use of the span and must not be resized
// meanwhile.
kor::Span<const char> span_of(const Bytes &b)
{
  return {(const char *)b.data(), b.size()};
}

// Runs the command-line tool as an independent reference; args picks the direction, "-d" for
// unpacking. The file names are reused on each call, and -f lets the tool overwrite the previous
// output. On failure ok is false and the result is empty, so callers have to look at ok to tell
// that from empty output.
Bytes zstd_command(const TempDir &dir, const Bytes &in, const std::string &args, bool *ok)
{
  write_file(dir.file("cmd.in"), in);
  *ok = run("zstd -q -f " + args + " " + dir.file("cmd.in") + " -o " + dir.file("cmd.out")) == 0;
  return *ok ? read_bytes(dir.file("cmd.out")) : Bytes();
}

// ZSTD_getFrameHeader returns 0 only for a complete header. An error code or a count of bytes
// still needed is nonzero and fails the expectation.
ZSTD_frameHeader header_of(const Bytes &frame)
{
  ZSTD_frameHeader fh = {};
  EXPECT_EQ(ZSTD_getFrameHeader(&fh, frame.data(), frame.size()), 0u);
  return fh;
}

TEST(ZstdBuffer, CompressHonoursTheWindowLogAndDecodes)
{
  const Bytes plain = sample_data(300000);
  // The buffer starts at the worst-case size and is cut to the returned length after the error
  // check, since an error code is a huge size_t that must never reach resize().
  Bytes packed(zstd_compress_bound(plain.size()));
  const size_t n = zstd_compress(packed.data(), packed.size(), plain.data(), plain.size(), 3, 15);
  ASSERT_FALSE(ZSTD_isError(n));
  packed.resize(n);
  // The input of 300000 bytes is larger than the 32768-byte window asked for. With a smaller
  // input, the frame could record the content size as its window and the check would mean nothing.
  EXPECT_EQ(header_of(packed).windowSize, 1u << 15);
  Bytes out(plain.size());
  EXPECT_EQ(zstd_decompress(out.data(), out.size(), packed.data(), packed.size()), plain.size());
  EXPECT_EQ(out, plain);
}

TEST(ZstdBuffer, ErrorsAreLoggedAndReturned)
{
  const Bytes plain = sample_data(10000);
  char small[16];
  LogCapture log;
  // 16 bytes cannot hold the packed form of this input. The call after it fails for another
  // reason: plain sample data is not a zstd frame. Each of them must log one line and return a
  // zstd error code.
  EXPECT_TRUE(ZSTD_isError(zstd_compress(small, sizeof(small), plain.data(), plain.size(), 3, 0)));
  EXPECT_TRUE(ZSTD_isError(zstd_decompress(small, sizeof(small), plain.data(), 100)));
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].text.rfind("zstd_compress err=", 0), 0u);
  EXPECT_NE(log.lines()[0].text.find("srcSz=10000"), std::string::npos);
  EXPECT_EQ(log.lines()[1].text.rfind("zstd_decompress err=", 0), 0u);
}

TEST(ZstdStreamFunctions, CompressedFramesDecodeWithTheCommand)
{
  TempDir dir;
  const Bytes plain = sample_data(500000, 3);
  // The size is given once and then passed as -1 for unknown. Both must pack the whole source, but
  // only the first can store the content size in the frame header.
  for (int64_t size : {int64_t(plain.size()), int64_t(-1)})
  {
    InPlaceMemLoadCB src(plain.data(), int(plain.size()));
    DynamicMemGeneralSaveCB mem(tmpmem);
    const int64_t n = zstd_stream_compress_data(mem, src, size, 3);
    EXPECT_EQ(n, mem.size());
    const Bytes packed = saved(mem);
    EXPECT_EQ(header_of(packed).frameContentSize, size < 0 ? ZSTD_CONTENTSIZE_UNKNOWN : plain.size());
    bool ok = false;
    EXPECT_EQ(zstd_command(dir, packed, "-d", &ok), plain);
    EXPECT_TRUE(ok);
  }
  InPlaceMemLoadCB src(plain.data(), int(plain.size()));
  DynamicMemGeneralSaveCB mem(tmpmem);
  // Level 19 with a window log argument of 0, in the variant that takes the source as one piece.
  EXPECT_GT(zstd_compress_data_solid(mem, src, plain.size(), 19, 0), 0);
  bool ok = false;
  EXPECT_EQ(zstd_command(dir, saved(mem), "-d", &ok), plain);
}

TEST(ZstdStreamFunctions, ShortSourceWithAKnownSizeFails)
{
  const Bytes plain = sample_data(1000);
  InPlaceMemLoadCB src(plain.data(), int(plain.size()));
  DynamicMemGeneralSaveCB mem(tmpmem);
  LogCapture log;
  // The two functions report a short source differently: the streaming one returns -1, the solid
  // one lets the exception of the source through. The second call may find the source partly read,
  // which does not matter, as it never holds 2000 bytes.
  EXPECT_EQ(zstd_stream_compress_data(mem, src, 2000, 3), -1);
  EXPECT_THROW(zstd_compress_data_solid(mem, src, 2000, 3, 0), IGenLoad::LoadException);
}

// Input that ends inside a frame fails instead of waiting for bytes that cannot come.
TEST(ZstdStreamFunctions, DecompressOfACutFrameFails)
{
  const Bytes plain = sample_data(5000);
  Bytes frame(zstd_compress_bound(plain.size()));
  frame.resize(zstd_compress(frame.data(), frame.size(), plain.data(), plain.size(), 3));
  LogCapture log;
  // The cuts fall inside the 4-byte magic number, shortly after it, in the middle, and one byte
  // before the end.
  for (size_t cut : {size_t(2), size_t(9), frame.size() / 2, frame.size() - 1})
  {
    InPlaceMemLoadCB src(frame.data(), int(cut));
    DynamicMemGeneralSaveCB out(tmpmem);
    EXPECT_EQ(zstd_stream_decompress_data(out, src), -1) << cut;
    InPlaceMemLoadCB sized(frame.data(), int(cut));
    // With the size given, the decoder has been told that no more input exists, and it must still
    // notice that the frame is incomplete.
    EXPECT_EQ(zstd_stream_decompress_data(out, sized, int64_t(cut)), -1) << cut;
  }
}

// A frame shorter than 16 bytes that fills the whole output area: the work buffer must hold both areas.
TEST(ZstdStreamFunctions, DecompressOfATinyFrameWithAFullBlock)
{
  TempDir dir;
  const uint8_t rle[] = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38, 0x03, 0x00, 0x10, 'x'}; // one RLE block of 128 KiB
  const Bytes frame(rle, rle + sizeof(rle));
  bool ok = false;
  // The command decodes the handmade frame first. This proves that the frame is valid and that 10
  // bytes really expand to 131072, so a failure further down can only be ours.
  const Bytes plain = zstd_command(dir, frame, "-d", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(plain, Bytes(131072, 'x'));
  InPlaceMemLoadCB src(frame.data(), int(frame.size()));
  DynamicMemGeneralSaveCB out(tmpmem);
  EXPECT_EQ(zstd_stream_decompress_data(out, src, int64_t(frame.size())), int64_t(plain.size()));
  EXPECT_EQ(saved(out), plain);
}

TEST(ZstdStreamFunctions, DecompressLeavesTheSourceBehindTheFrame)
{
  TempDir dir;
  const Bytes plain = sample_data(200000, 5);
  bool ok = false;
  Bytes stream = zstd_command(dir, plain, "-19", &ok);
  const size_t frameSize = stream.size();
  // Extra bytes behind the frame stand for the next field of a container. A decoder that reads
  // ahead must not leave the source inside or behind them.
  stream.insert(stream.end(), {'T', 'A', 'I', 'L'});

  // Form 0 gives no size, form 1 the exact frame size, and form 2 a size of 0 together with a null
  // dictionary. All three have to stop at the end of the frame.
  for (int form = 0; form < 3; ++form)
  {
    InPlaceMemLoadCB src(stream.data(), int(stream.size()));
    DynamicMemGeneralSaveCB mem(tmpmem);
    const int64_t n = form == 0   ? zstd_stream_decompress_data(mem, src)
                      : form == 1 ? zstd_stream_decompress_data(mem, src, int64_t(frameSize))
                                  : zstd_stream_decompress_data(mem, src, 0, nullptr);
    EXPECT_EQ(n, int64_t(plain.size())) << form;
    EXPECT_EQ(saved(mem), plain);
    EXPECT_EQ(src.tell(), int(frameSize));
  }

  InPlaceMemLoadCB src(stream.data(), int(stream.size()));
  DynamicMemGeneralSaveCB mem(tmpmem);
  LogCapture log;
  // Unlike the four-argument form above, a size of 0 is an error here. It must be caught before
  // anything is read, so the source still stands at 0.
  EXPECT_EQ(zstd_stream_decompress_data(mem, src, 0), -1);
  EXPECT_EQ(src.tell(), 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "compressed size can not be zero, that's an error");

  const Bytes truncated(stream.begin(), stream.begin() + frameSize / 2);
  InPlaceMemLoadCB shortSrc(truncated.data(), int(truncated.size()));
  EXPECT_EQ(zstd_stream_decompress_data(mem, shortSrc), -1);
}

// Records sharing their structure, as a dictionary is meant for.
std::vector<Bytes> dictionary_samples(int count)
{
  std::vector<Bytes> out;
  // The multipliers and remainders scatter the numbers without randomness, so each run trains on
  // the same data: ids go 0, 7919, 15838, and i = 13 gives 102947 % 100003 = 2944.
  for (int i = 0; i < count; ++i)
  {
    const std::string s = "{\"id\":" + std::to_string(i * 7919 % 100003) + ",\"name\":\"player_" +
                          std::to_string(i * 31 % 977) +
                          "\",\"inventory\":[\"sword\",\"shield\",\"potion\"],\"level\":" + std::to_string(i % 60) +
                          ",\"guild\":\"" + (i % 3 ? "northern lights" : "southern cross") +
                          "\",\"settings\":{\"sound\":true,\"music\":false,\"language\":\"en\"}}";
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}

struct DictFixture
{
  TempDir dir;
  std::vector<Bytes> samples = dictionary_samples(400);
  Bytes dict;

  // Trains a reference dictionary of at most 4096 bytes with the command, from one file per
  // sample. A constructor cannot use ASSERT macros, so a failed training is only noted here and a
  // test has to check that dict is not empty.
  DictFixture()
  {
    std::string files;
    for (size_t i = 0; i < samples.size(); ++i)
    {
      write_file(dir.file("s" + std::to_string(i)), samples[i]);
      files += " " + dir.file("s" + std::to_string(i));
    }
    EXPECT_EQ(run("zstd -q -f --train --maxdict=4096" + files + " -o " + dir.file("dict")), 0);
    dict = read_bytes(dir.file("dict"));
  }
  std::string dictArg() const { return "-D " + dir.file("dict"); }
};

TEST(ZstdDictionaries, WorkBothWaysWithTheCommand)
{
  DictFixture f;
  ASSERT_FALSE(f.dict.empty());
  const Bytes &plain = f.samples[17];
  // Compression and decompression need separate prepared objects made from the same dictionary
  // bytes. The level belongs to the compression one, which is why the calls using cdict below need
  // none or repeat the same 3.
  ZSTD_CDict *cdict = zstd_create_cdict(span_of(f.dict), 3);
  ZSTD_DDict *ddict = zstd_create_ddict(span_of(f.dict), true);
  ASSERT_TRUE(cdict && ddict);

  // The command's output through our three decoders.
  bool ok = false;
  const Bytes theirs = zstd_command(f.dir, plain, f.dictArg(), &ok);
  ASSERT_TRUE(ok);
  {
    InPlaceMemLoadCB src(theirs.data(), int(theirs.size()));
    DynamicMemGeneralSaveCB mem(tmpmem);
    EXPECT_EQ(zstd_stream_decompress_data(mem, src, int64_t(theirs.size()), ddict), int64_t(plain.size()));
    EXPECT_EQ(saved(mem), plain);
  }
  {
    // A decompression context holds only working state; the dictionary is passed with each call.
    // The context has to be destroyed by hand.
    ZSTD_DCtx *dctx = zstd_create_dctx(false);
    Bytes out(plain.size());
    EXPECT_EQ(zstd_decompress_with_dict(dctx, out.data(), out.size(), theirs.data(), theirs.size(), ddict),
              plain.size());
    EXPECT_EQ(out, plain);
    zstd_destroy_dctx(dctx);
  }
  {
    // Reads from the span directly, with no source stream, so theirs must stay alive as long as
    // the reader.
    ZstdLoadFromMemCB z(span_of(theirs), ddict, true);
    Bytes out(plain.size());
    z.read(out.data(), int(out.size()));
    EXPECT_EQ(out, plain);
  }

  // Ours through the command.
  {
    InPlaceMemLoadCB src(plain.data(), int(plain.size()));
    DynamicMemGeneralSaveCB mem(tmpmem);
    EXPECT_GT(zstd_stream_compress_data_with_dict(mem, src, int64_t(plain.size()), 3, cdict), 0);
    // Each command call sets ok anew, so the value left by an earlier step cannot hide a failure
    // here.
    EXPECT_EQ(zstd_command(f.dir, saved(mem), "-d " + f.dictArg(), &ok), plain);
    EXPECT_TRUE(ok);
  }
  {
    ZSTD_CCtx *cctx = zstd_create_cctx();
    Bytes packed(zstd_compress_bound(plain.size()));
    const size_t n = zstd_compress_with_dict(cctx, packed.data(), packed.size(), plain.data(), plain.size(), cdict);
    ASSERT_FALSE(ZSTD_isError(n));
    packed.resize(n);
    EXPECT_EQ(zstd_command(f.dir, packed, "-d " + f.dictArg(), &ok), plain);
    EXPECT_TRUE(ok);
    zstd_destroy_cctx(cctx);
  }
  zstd_destroy_cdict(cdict);
  zstd_destroy_ddict(ddict);
  // An empty dictionary gives null instead of an object, so callers must be ready for null.
  EXPECT_EQ(zstd_create_cdict({}, 3), nullptr);
  EXPECT_EQ(zstd_create_ddict({}), nullptr);
}

TEST(ZstdDictionaries, TrainedDictionaryDecodesWithTheCommand)
{
  DictFixture f;
  // Training takes all samples joined in one buffer, plus a list of their lengths. The two must be
  // in the same order and agree in total, since the lengths are the only borders between samples.
  Bytes all;
  std::vector<size_t> sizes;
  for (const Bytes &s : f.samples)
  {
    all.insert(all.end(), s.begin(), s.end());
    sizes.push_back(s.size());
  }
  Bytes dict(4096);
  const size_t n =
      zstd_train_dict_buffer({(char *)dict.data(), dict.size()}, 3, span_of(all), {sizes.data(), sizes.size()});
  ASSERT_GT(n, 0u);
  // The 4096 bytes are just the capacity. The returned length is the real size, and the bytes
  // behind it must not become part of the dictionary.
  dict.resize(n);
  write_file(f.dir.file("ours.dict"), dict);

  const Bytes &plain = f.samples[5];
  ZSTD_CDict *cdict = zstd_create_cdict(span_of(dict), 3);
  InPlaceMemLoadCB src(plain.data(), int(plain.size()));
  DynamicMemGeneralSaveCB mem(tmpmem);
  ASSERT_GT(zstd_stream_compress_data_with_dict(mem, src, int64_t(plain.size()), 3, cdict), 0);
  bool ok = false;
  EXPECT_EQ(zstd_command(f.dir, saved(mem), "-d -D " + f.dir.file("ours.dict"), &ok), plain);
  EXPECT_TRUE(ok);
  zstd_destroy_cdict(cdict);

  // Two samples of 10 bytes are too little to train on. The failure comes back as length 0 and not
  // as a zstd error code, so a check for 0 is enough.
  const size_t tiny[] = {10, 10};
  EXPECT_EQ(zstd_train_dict_buffer({(char *)dict.data(), dict.size()}, 3, span_of(all), tiny), 0u);
}

TEST(ZstdMemHooks, BlocksRecordWhereTheyCameFrom)
{
  struct Case
  {
    size_t size;
    int64_t kind;
  };
  // The middle sizes sit on both sides of a limit: with the 16 bytes in front, 524271 makes 524287
  // and 524272 makes 524288, which is 512 KiB. Below it the recorded kind is 1, from it on -1.
  for (const Case &c : {Case{100, 1}, Case{524271, 1}, Case{524272, -1}, Case{4 << 20, -1}})
  {
    void *p = zstd_alloc(nullptr, c.size);
    ASSERT_NE(p, nullptr);
    // The kind lies 16 bytes before the pointer handed out. zstd_free gets neither a size nor a
    // kind, so this record must survive whatever the user writes into the block.
    EXPECT_EQ(*(const int64_t *)((char *)p - 16), c.kind) << c.size;
    // Fills the block up to its last byte before freeing it, so the full requested size has to be
    // usable.
    memset(p, 0xAB, c.size);
    zstd_free(nullptr, p);
  }
  // Freeing null must do nothing, and in particular must not look for a record in front of it.
  zstd_free(nullptr, nullptr);
}
} // namespace
