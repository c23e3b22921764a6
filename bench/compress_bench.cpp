// The zstd and zlib stream adapters against direct library loops over the same data.
#include <ioSys/kor_memIo.h>
#include <ioSys/kor_zlibIo.h>
#include <ioSys/kor_zstdIo.h>
#include <memory/kor_memBase.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{
constexpr size_t DATA_SIZE = 1 << 20;
// The adapters and the direct loops move data in the same pieces, 16 of them per 1 MiB, so the
// number of calls matches.
constexpr size_t PIECE = 65536;

// Generates the text on the first call and shares it afterwards. It is word-like, so it
// compresses, with some raw bytes mixed in.
const std::vector<char> &plain_data()
{
  static const std::vector<char> data = []
  {
    static const char *words[] = {"alpha ", "bravo ", "charlie ", "delta\n", "echo ", "foxtrot ", "golf ", "hotel\t"};
    std::vector<char> out;
    uint32_t x = 1;
    while (out.size() < DATA_SIZE)
    {
      // Relies on 32-bit unsigned wrap-around; the higher bits of x then choose what is appended.
      x = x * 1664525u + 1013904223u;
      // True when the top four bits are zero, about one step in 16.
      if ((x >> 28) == 0) out.push_back(char(x >> 8));
      // The size test inside the loop cuts the last word short, so the data is exactly DATA_SIZE
      // bytes, which the decoding loops count on.
      for (const char *w = words[(x >> 24) & 7]; *w && out.size() < DATA_SIZE; ++w) out.push_back(*w);
    }
    return out;
  }();
  return data;
}

std::vector<char> zstd_packed(int level)
{
  const auto &plain = plain_data();
  std::vector<char> out(ZSTD_compressBound(plain.size()));
  // Compresses into the full bound, then shrinks the vector to the size returned.
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), level));
  return out;
}

// Copies into a preallocated buffer, so that only the adapter is measured.
class SinkSave : public IGenSave
{
public:
  // write never grows the buffer, so cap must cover the output of a whole pass, and the caller has
  // to set pos back to 0 before the next one.
  explicit SinkSave(size_t cap) : buf(cap) {}
  void write(const void *ptr, int size) override
  {
    memcpy(buf.data() + pos, ptr, size);
    pos += size_t(size);
  }
  int tell() override { return int(pos); }
  void seekto(int p) override { pos = size_t(p); }
  void seektoend(int) override {}
  const char *getTargetName() override { return "(sink)"; }
  void beginBlock() override {}
  void endBlock(unsigned) override {}
  int getBlockLevel() override { return 0; }
  void flush() override {}

  std::vector<char> buf;
  size_t pos = 0;
};

void BM_ZstdDecodeDirect(benchmark::State &state)
{
  const auto packed = zstd_packed(int(state.range(0)));
  std::vector<char> out(DATA_SIZE);
  ZSTD_DStream *ds = ZSTD_createDStream();
  for (auto _ : state)
  {
    // Restarts the stream for a new frame while keeping its allocated context, so creation is not
    // timed.
    ZSTD_initDStream(ds);
    // Lives across all pieces of a pass, as its position records how much packed data is already
    // consumed.
    ZSTD_inBuffer in = {packed.data(), packed.size(), 0};
    size_t done = 0;
    while (done < DATA_SIZE)
    {
      // Offers the decoder one piece at a time. A single call may fill only part of it, so the
      // loop below repeats until the piece is full.
      ZSTD_outBuffer o = {out.data() + done, std::min(PIECE, DATA_SIZE - done), 0};
      while (o.pos < o.size) ZSTD_decompressStream(ds, &o, &in);
      done += o.pos;
    }
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeDStream(ds);
  state.SetBytesProcessed(int64_t(state.iterations() * DATA_SIZE));
}

void BM_ZstdDecodeStream(benchmark::State &state)
{
  const auto packed = zstd_packed(int(state.range(0)));
  std::vector<char> out(DATA_SIZE);
  for (auto _ : state)
  {
    // The adapter is built anew in each iteration, so its set-up counts in the time.
    ZstdLoadFromMemCB z(kor::Span<const char>(packed.data(), packed.size()));
    for (size_t done = 0; done < DATA_SIZE; done += PIECE)
      z.read(out.data() + done, int(std::min(PIECE, DATA_SIZE - done)));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * DATA_SIZE));
}

void BM_ZstdEncodeDirect(benchmark::State &state)
{
  const auto &plain = plain_data();
  SinkSave sink(ZSTD_compressBound(DATA_SIZE));
  std::vector<char> outArea(ZSTD_CStreamOutSize());
  ZSTD_CStream *cs = ZSTD_createCStream();
  for (auto _ : state)
  {
    sink.pos = 0;
    // Drops the state of the last frame but keeps the context and its parameters.
    ZSTD_CCtx_reset(cs, ZSTD_reset_session_only);
    ZSTD_CCtx_setParameter(cs, ZSTD_c_compressionLevel, int(state.range(0)));
    for (size_t done = 0; done < DATA_SIZE; done += PIECE)
    {
      ZSTD_inBuffer in = {plain.data() + done, std::min(PIECE, DATA_SIZE - done), 0};
      // Only the last piece ends the frame: at done = 983040, adding 65536 reaches 1048576.
      const ZSTD_EndDirective mode = done + PIECE >= DATA_SIZE ? ZSTD_e_end : ZSTD_e_continue;
      for (;;)
      {
        ZSTD_outBuffer o = {outArea.data(), outArea.size(), 0};
        const size_t left = ZSTD_compressStream2(cs, &o, &in, mode);
        sink.write(outArea.data(), int(o.pos));
        // The two modes finish differently. While continuing, it is enough that the input is
        // consumed; at the end, the call must report 0 bytes left to flush, or the frame would be
        // cut off.
        if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
      }
    }
    benchmark::DoNotOptimize(sink.buf.data());
  }
  ZSTD_freeCStream(cs);
  state.SetBytesProcessed(int64_t(state.iterations() * DATA_SIZE));
}

void BM_ZstdEncodeStream(benchmark::State &state)
{
  const auto &plain = plain_data();
  SinkSave sink(ZSTD_compressBound(DATA_SIZE));
  for (auto _ : state)
  {
    sink.pos = 0;
    ZstdSaveCB z(sink, int(state.range(0)));
    for (size_t done = 0; done < DATA_SIZE; done += PIECE)
      z.write(plain.data() + done, int(std::min(PIECE, DATA_SIZE - done)));
    // Ends the stream inside the timed loop, matching the ZSTD_e_end step of the direct version.
    z.finish();
    benchmark::DoNotOptimize(sink.buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * DATA_SIZE));
}

std::vector<char> zlib_packed()
{
  const auto &plain = plain_data();
  uLongf size = compressBound(uLong(plain.size()));
  std::vector<char> out(size);
  // size goes in as the capacity and comes back as the packed length.
  compress2((Bytef *)out.data(), &size, (const Bytef *)plain.data(), uLong(plain.size()), 6);
  out.resize(size);
  return out;
}

void BM_ZlibUncompress(benchmark::State &state)
{
  const auto packed = zlib_packed();
  std::vector<char> out(DATA_SIZE);
  for (auto _ : state)
  {
    // Set again on each pass, because uncompress overwrites it with the length it produced.
    uLongf size = DATA_SIZE;
    uncompress((Bytef *)out.data(), &size, (const Bytef *)packed.data(), uLong(packed.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * DATA_SIZE));
}

void BM_ZlibLoadStream(benchmark::State &state)
{
  const auto packed = zlib_packed();
  std::vector<char> out(DATA_SIZE);
  for (auto _ : state)
  {
    // Source and adapter are both rebuilt per pass, since a pass reads the packed data to its end.
    InPlaceMemLoadCB src(packed.data(), int(packed.size()));
    ZlibLoadCB z(src, int(packed.size()));
    for (size_t done = 0; done < DATA_SIZE; done += PIECE)
      z.read(out.data() + done, int(std::min(PIECE, DATA_SIZE - done)));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * DATA_SIZE));
}
} // namespace

// The argument is the compression level: for decoding, the level the input was packed with before
// timing; for encoding, the level being measured.
BENCHMARK(BM_ZstdDecodeDirect)->Arg(1)->Arg(3)->Arg(19);
BENCHMARK(BM_ZstdDecodeStream)->Arg(1)->Arg(3)->Arg(19);
BENCHMARK(BM_ZstdEncodeDirect)->Arg(1)->Arg(3)->Arg(19)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZstdEncodeStream)->Arg(1)->Arg(3)->Arg(19)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibUncompress);
BENCHMARK(BM_ZlibLoadStream);
BENCHMARK_MAIN();
