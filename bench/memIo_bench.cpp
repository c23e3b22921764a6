// Throughput of the memory writers for many small writes and for large ones.
#include <ioSys/kor_chainedMemIo.h>
#include <ioSys/kor_memIo.h>
#include <memory/kor_memBase.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
// The writer is created inside the loop, so its growth from the start is part of the time. At the
// top of the range, 2^20 writes of 4 bytes make 4 MB.
void BM_DynamicSmallWrites(benchmark::State &state)
{
  for (auto _ : state)
  {
    DynamicMemGeneralSaveCB out(tmpmem, 0, 0);
    for (int64_t i = 0; i < state.range(0); i++) out.write(&i, 4);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(BM_DynamicSmallWrites)->Range(1 << 10, 1 << 20);

void BM_ChainedRoundTrip(benchmark::State &state)
{
  std::vector<char> piece(state.range(0), 'x');
  const int total = 32 << 20;
  for (auto _ : state)
  {
    MemorySaveCB out;
    // The piece sizes 64, 4096 and 2^20 all divide 32 MB, so the writes add up to exactly total,
    // for example 8192 writes of 4096 bytes.
    for (int at = 0; at < total; at += int(piece.size())) out.write(piece.data(), int(piece.size()));
    MemoryLoadCB in(out.takeMem(), true);
    // The first read that returns less than a whole piece ends the loop.
    while (in.tryRead(piece.data(), int(piece.size())) == int(piece.size()))
      ;
  }
  state.SetBytesProcessed(state.iterations() * int64_t(total) * 2);
}
BENCHMARK(BM_ChainedRoundTrip)->Arg(64)->Arg(4096)->Arg(1 << 20);
} // namespace

BENCHMARK_MAIN();
