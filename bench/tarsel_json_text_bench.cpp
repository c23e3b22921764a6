// Launcher-like JSON documents of 50 MB and 1 MB (arrays of objects with short string keys, numbers and strings):
// parse_json onto the stack against RapidJSON Parse plus rapidjson_to_tarsel and against the DOM parse alone (the
// 50 MB one also through the zstd stream parser); the writer, compact and pretty, against RapidJSON's Writer and
// PrettyWriter; the zstd writer against writing the text and one ZSTD_compress at level 1. The value floor: the
// documents' script values made from a prepared list, with the release inside or outside the timing.
#include "tarsel_json_floor.h"

#include <tarsel_json/direct_json.h>
#include <tarsel_json/rapidjson.h>

#include <benchmark/benchmark.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqstdblob.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <stdio.h>
#include <string>
#include <vector>

namespace
{
// Measures reading and writing of generated JSON text, with each stage of the work also timed by
// itself: tokenizing, DOM building, DOM copying and creation of script values. The text is
// generated once per size class and shared by the benchmarks, which prepare their inputs before
// the timed loop. Parsing benchmarks leave a value on the VM stack and pop it, inside or outside
// the timing, while the writers work from a Loaded that keeps one value on the stack top and the
// same document as a DOM. Benchmarks that go through time_each supply their own times and must be
// registered with UseManualTime.
const std::string &document(size_t bytes)
{
  static std::string docs[2];
  // The slot depends on the size class and not on the exact size: 1 << 20 uses slot 0 and 50 << 20
  // slot 1. A filled slot is returned as it is, so a request for 20 MB after one for 50 MB would
  // get the 50 MB text.
  std::string &t = docs[bytes > (1u << 20) ? 1 : 0];
  if (!t.empty()) return t;
  t = "[";
  char buf[256];
  // Stops after the record that reaches the requested size, so the text ends up slightly longer
  // than asked; throughput is therefore computed from doc.size().
  for (int i = 0; t.size() < bytes; i++)
  {
    // The comma precedes each record but the first, which avoids a trailing one. Record 4 has size
    // 16396, progress 4.5 and ok true. The product i * 4099 is an int and fits up to i = 523904;
    // the 50 MB text ends below that.
    snprintf(buf, sizeof buf,
             "%s{\"id\":%d,\"name\":\"file_%d.bin\",\"size\":%d,\"progress\":%d.5,\"state\":\"downloading\",\"ok\":%s}",
             i ? "," : "", i, i, i * 4099, i % 100, i % 3 ? "true" : "false");
    t += buf;
  }
  t += "]";
  return t;
}

// Runs body once per iteration, each timed whole (its value's release included), and reports the iterations' min
// and median in milliseconds beside their mean.
template <typename Body> void time_each(benchmark::State &state, Body &&body)
{
  std::vector<double> ms;
  // Reserved up front so that storing a time does not reallocate between iterations.
  ms.reserve(size_t(state.max_iterations));
  for (auto _ : state)
  {
    auto start = std::chrono::steady_clock::now();
    // Objects local to the body are destroyed before it returns, which puts their release ahead of
    // the second clock reading.
    body();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Becomes the reported time only for a benchmark registered with UseManualTime.
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1e3);
  }
  std::sort(ms.begin(), ms.end());
  // Needs at least one completed iteration, since front() of an empty vector is undefined.
  state.counters["min_ms"] = ms.front();
  // An even count averages the two middle times: 50 runs use ms[24] and ms[25], and 2 runs give
  // their mean.
  state.counters["median_ms"] = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
}

struct Vm
{
  HSQUIRRELVM v = sq_open(1024);
  ~Vm() { sq_close(v); }
};

void BM_ParseJsonOntoStack(benchmark::State &state)
{
  // The argument is in megabytes, and the shift turns 50 into 52428800 bytes. Generating the text
  // happens here, ahead of the timing.
  const std::string &doc = document(size_t(state.range(0)) << 20);
  Vm vm;
  eastl::string err;
  time_each(state,
            [&]
            {
              if (!parse_json_directly_to_tarsel(vm.v, doc.data(), doc.data() + doc.size(), err))
                state.SkipWithError("parse");
              // Releases the parsed value within the timed body and keeps the stack from growing
              // over the iterations.
              sq_poptop(vm.v);
            });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
void BM_RapidjsonParseThenConvert(benchmark::State &state)
{
  const std::string &doc = document(size_t(state.range(0)) << 20);
  Vm vm;
  time_each(state,
            [&]
            {
              // The DOM lives in the body, so the time covers parsing, conversion and the release
              // of both the script value and the tree.
              rapidjson::Document d;
              d.Parse(doc.data(), doc.size());
              benchmark::DoNotOptimize(rapidjson_to_tarsel(vm.v, d).GetObject());
            });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
// Needs no VM; what BM_RapidjsonParseThenConvert takes beyond this is roughly the cost of
// conversion.
void BM_RapidjsonDomParse(benchmark::State &state)
{
  const std::string &doc = document(size_t(state.range(0)) << 20);
  time_each(state,
            [&]
            {
              rapidjson::Document d;
              d.Parse(doc.data(), doc.size());
              benchmark::DoNotOptimize(d.GetType());
            });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
// parse_json with the value's release outside the timing.
void BM_ParseJsonReleaseOutside(benchmark::State &state)
{
  const std::string &doc = document(size_t(state.range(0)) << 20);
  Vm vm;
  eastl::string err;
  for (auto _ : state)
  {
    if (!parse_json_directly_to_tarsel(vm.v, doc.data(), doc.data() + doc.size(), err)) state.SkipWithError("parse");
    // Pausing has a cost of its own, which is small beside a 50 MB parse; this benchmark is
    // registered for that size alone.
    state.PauseTiming();
    sq_poptop(vm.v);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
void BM_RapidjsonCopyFrom(benchmark::State &state)
{
  const std::string &doc = document(size_t(state.range(0)) << 20);
  rapidjson::Document src;
  src.Parse(doc.data(), doc.size());
  for (auto _ : state)
  {
    rapidjson::Document d;
    // The copy uses the new document's own allocator, so its memory is freed with d at the end of
    // each timed iteration.
    d.CopyFrom(src, d.GetAllocator());
    benchmark::DoNotOptimize(d.GetType());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
// RapidJSON's reader over the text with a handler that keeps nothing: the text's reading alone.
void BM_RapidjsonReaderOnly(benchmark::State &state)
{
  const std::string &doc = document(size_t(state.range(0)) << 20);
  time_each(state,
            [&]
            {
              rapidjson::Reader reader;
              // StringStream finds the end by the terminating zero, hence c_str() and no length.
              rapidjson::StringStream in(doc.c_str());
              rapidjson::BaseReaderHandler<> discard;
              benchmark::DoNotOptimize(reader.Parse(in, discard).IsError());
            });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
// The document's values made from the prepared list; range(1) set: their release outside the timing.
void BM_ValueFloor(benchmark::State &state)
{
  const std::string &doc = document(size_t(state.range(0)) << 20);
  // The lambda frees the DOM before the timing starts; the tape keeps its own copy of the string
  // bytes and does not refer to it.
  json_floor::Tape tape = [&doc]
  {
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    return json_floor::Tape(d);
  }();
  Vm vm;
  // The second argument also selects the clock: 0 goes through time_each and needs UseManualTime,
  // 1 uses the library's timer and must be registered without it.
  if (!state.range(1))
    time_each(state,
              [&]
              {
                // The Builder is a temporary, so each iteration starts with a new intern cache and
                // pays for filling it.
                SQObjectPtr value = json_floor::Builder(vm.v, tape).build();
                benchmark::DoNotOptimize(value._unVal.raw);
              });
  else
    for (auto _ : state)
    {
      SQObjectPtr value = json_floor::Builder(vm.v, tape).build();
      benchmark::DoNotOptimize(value._unVal.raw);
      state.PauseTiming();
      // Drops the reference while the timer is paused; the destructor then has nothing left to
      // release.
      value.Null();
      state.ResumeTiming();
    }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
void BM_ParseZstdStream(benchmark::State &state)
{
  const std::string &doc = document(50u << 20);
  std::string frame(ZSTD_compressBound(doc.size()), '\0');
  // The buffer is first sized for the worst case, then cut to the length of the frame that was
  // written.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), doc.data(), doc.size(), 1));
  Vm vm;
  eastl::string err;
  for (auto _ : state)
  {
    if (!parse_json_zstd_stream_directly_to_tarsel(vm.v, frame.data(), frame.size(), err)) state.SkipWithError("parse");
    sq_poptop(vm.v);
  }
  // Counts the uncompressed text and not the frame, so the rate compares directly with the plain
  // text parsers.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

// The document as a script value on the VM's top, and as a DOM.
struct Loaded : Vm
{
  rapidjson::Document dom;
  size_t bytes;
  explicit Loaded(size_t mb)
  {
    const std::string &doc = document(mb << 20);
    bytes = doc.size();
    eastl::string err;
    // The value is never popped: the writers address it as index -1, so code using a Loaded has to
    // leave the stack as it found it.
    parse_json_directly_to_tarsel(v, doc.data(), doc.data() + doc.size(), err);
    dom.Parse(doc.data(), doc.size());
  }
};

void BM_WriteJson(benchmark::State &state)
{
  Loaded l(size_t(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(directly_convert_tarsel_val_to_json_string(l.v, -1, state.range(1)).size());
  // The bytes are those of the compact source text in pretty mode too, so the rate is per document
  // size and not per output size.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(l.bytes));
}
void BM_RapidjsonWriter(benchmark::State &state)
{
  Loaded l(size_t(state.range(0)));
  for (auto _ : state)
  {
    // A new buffer each time makes its growth part of the measurement.
    rapidjson::StringBuffer buf;
    if (state.range(1))
    {
      rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
      l.dom.Accept(w);
    }
    else
    {
      rapidjson::Writer<rapidjson::StringBuffer> w(buf);
      l.dom.Accept(w);
    }
    benchmark::DoNotOptimize(buf.GetSize());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(l.bytes));
}
// Output callback that discards the data and adds up its length, so storing the compressed output
// is not timed.
void count_bytes(const void *, size_t n, void *total)
{
  *static_cast<size_t *>(total) += n;
}
void BM_WriteZstdJson(benchmark::State &state)
{
  Loaded l(50);
  for (auto _ : state)
  {
    size_t total = 0;
    directly_convert_tarsel_val_to_zstd_json(l.v, -1, &count_bytes, &total);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(l.bytes));
}
void BM_WriteThenCompress(benchmark::State &state)
{
  Loaded l(50);
  for (auto _ : state)
  {
    eastl::string text = directly_convert_tarsel_val_to_json_string(l.v, -1, false);
    // The worst-case size guarantees room for a single compress call; allocating and zero-filling
    // it is part of the measured cost.
    std::string out(ZSTD_compressBound(text.size()), '\0');
    benchmark::DoNotOptimize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(l.bytes));
}
} // namespace

// The 1 MB rows compared with each other run 50 iterations each, timed alike, for a figure stable under load.
constexpr int kSmallRuns = 50;
// The rows with UseManualTime are exactly those whose body runs through time_each; a new row has
// to follow the same pairing.
BENCHMARK(BM_ParseJsonOntoStack)->Arg(50)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_ParseJsonOntoStack)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kSmallRuns);
BENCHMARK(BM_RapidjsonParseThenConvert)->Arg(50)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_RapidjsonParseThenConvert)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kSmallRuns);
BENCHMARK(BM_RapidjsonDomParse)->Arg(50)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_RapidjsonDomParse)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kSmallRuns);
BENCHMARK(BM_ParseJsonReleaseOutside)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RapidjsonCopyFrom)->Arg(50)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RapidjsonReaderOnly)->Arg(50)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_RapidjsonReaderOnly)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kSmallRuns);
BENCHMARK(BM_ValueFloor)->Args({50, 0})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_ValueFloor)->Args({50, 1})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ValueFloor)->Args({1, 0})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kSmallRuns);
BENCHMARK(BM_ParseZstdStream)->Unit(benchmark::kMillisecond)->Iterations(2);
// The arguments are megabytes and the pretty flag, kept the same for both writers so that their
// rows pair up.
BENCHMARK(BM_WriteJson)->Args({50, 0})->Args({50, 1})->Args({1, 0})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RapidjsonWriter)->Args({50, 0})->Args({50, 1})->Args({1, 0})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WriteZstdJson)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WriteThenCompress)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
