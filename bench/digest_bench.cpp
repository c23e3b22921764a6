// Each digest against the same work done directly: OpenSSL EVP one-shot digests and zlib's crc32, over buffers
// of 64 B to 1 MiB. Each benchmark times batches of both in turn and keeps the fastest batch of each, which a busy
// machine disturbs least; it ends with a table of those ratios (ours / direct). The goal is 1.10 or less, and
// 1.00 or less for CRC-32.
#include <hash/kor_crc32.h>
#include <hash/kor_md5.h>
#include <hash/kor_sha1.h>
#include <hash/kor_sha256.h>
#include <hash/kor_sha3.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
const int sizes[] = {64, 1024, 16384, 1 << 20};

const std::vector<unsigned char> &data()
{
  static const std::vector<unsigned char> bytes = []
  {
    std::vector<unsigned char> b(1 << 20);
    std::mt19937 rnd(1);
    for (unsigned char &c : b) c = (unsigned char)rnd();
    return b;
  }();
  return bytes;
}

void ours_md5(const unsigned char *p, int n, unsigned char *out)
{
  md5_ctx ctx;
  md5_init(&ctx);
  md5_append(&ctx, p, n);
  md5_finish(&ctx, out);
}
void ours_sha1(const unsigned char *p, int n, unsigned char *out)
{
  sha1_csum(p, n, out);
}
void ours_sha256(const unsigned char *p, int n, unsigned char *out)
{
  sha256_csum(p, n, out);
}
void ours_sha3(const unsigned char *p, int n, unsigned char *out)
{
  sha3_256_csum(p, n, out);
}
void ours_crc32(const unsigned char *p, int n, unsigned char *out)
{
  unsigned crc = calc_crc32(p, unsigned(n), 0xffffffff);
  memcpy(out, &crc, 4);
}
void zlib_crc32(const unsigned char *p, int n, unsigned char *out)
{
  unsigned crc = unsigned(crc32(0, p, unsigned(n)));
  memcpy(out, &crc, 4);
}

// The direct one-shot digest, with its implementation fetched once as the adapters do.
template <const char *Name> void evp_digest(const unsigned char *p, int n, unsigned char *out)
{
  static EVP_MD *md = EVP_MD_fetch(nullptr, Name, nullptr);
  EVP_Digest(p, size_t(n), out, nullptr, md, nullptr);
}
constexpr char md5_name[] = "MD5", sha1_name[] = "SHA1", sha256_name[] = "SHA256", sha3_name[] = "SHA3-256";

typedef void (*DigestFn)(const unsigned char *, int, unsigned char *);

struct Pair
{
  const char *name;
  DigestFn ours, direct;
};
const Pair pairs[] = {
    {"md5", ours_md5, evp_digest<md5_name>},
    {"sha1", ours_sha1, evp_digest<sha1_name>},
    {"sha256", ours_sha256, evp_digest<sha256_name>},
    {"sha3_256", ours_sha3, evp_digest<sha3_name>},
    {"crc32", ours_crc32, zlib_crc32},
};

struct Result
{
  const char *name;
  int bytes;
  double oursNs, directNs; // fastest batch, per call
};
std::vector<Result> results;

// Seconds taken by `calls` digests of `n` bytes.
double time_batch(DigestFn fn, const unsigned char *p, int n, int calls)
{
  unsigned char out[64];
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; i++)
  {
    fn(p, n, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One iteration: a batch of ours and a batch of the direct calls, in alternating order; the reported time is ours.
void bm_pair(benchmark::State &st, const Pair *pair)
{
  const unsigned char *p = data().data();
  int n = int(st.range(0));
  int calls = std::max(1, (256 << 10) / n);
  double bestOurs = 1e9, bestDirect = 1e9;
  bool oursFirst = true;
  for (auto _ : st)
  {
    double ours, direct;
    if (oursFirst)
    {
      ours = time_batch(pair->ours, p, n, calls);
      direct = time_batch(pair->direct, p, n, calls);
    }
    else
    {
      direct = time_batch(pair->direct, p, n, calls);
      ours = time_batch(pair->ours, p, n, calls);
    }
    oursFirst = !oursFirst;
    st.SetIterationTime(ours / calls);
    bestOurs = std::min(bestOurs, ours);
    bestDirect = std::min(bestDirect, direct);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * n);
  st.counters["ratio"] = bestOurs / bestDirect;
  results.push_back({pair->name, n, 1e9 * bestOurs / calls, 1e9 * bestDirect / calls});
}

void print_summary()
{
  printf("\nFastest batch against the direct calls (ratio = time ours / time direct; goal <= 1.10, crc32 <= 1.00)\n");
  printf("%-9s %8s %12s %12s %7s\n", "digest", "bytes", "ours MB/s", "direct MB/s", "ratio");
  for (const Result &r : results)
    printf("%-9s %8d %12.1f %12.1f %6.2fx\n", r.name, r.bytes, 1e3 * r.bytes / r.oursNs, 1e3 * r.bytes / r.directNs,
           r.oursNs / r.directNs);
}
} // namespace

int main(int argc, char **argv)
{
  for (const Pair &p : pairs)
    for (int n : sizes) benchmark::RegisterBenchmark(p.name, bm_pair, &p)->Arg(n)->UseManualTime()->Iterations(200);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
