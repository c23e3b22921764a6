// A 20 MB event-like payload (tables of short strings and numbers, a few blobs): script value -> document -> script
// value against RapidJSON's CopyFrom, rapidjson_parse onto the stack against Parse plus rapidjson_to_tarsel, and
// repush between two VMs against the round trip through a document; the value floor makes the payload's script
// values from a prepared list.
#include "tarsel_json_floor.h"

#include <sqCrossCall/sqCrossCall.h>
#include <tarsel_json/rapidjson.h>

#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqstdblob.h>

#include <string.h>
#include <string>

namespace
{
HSQUIRRELVM open_vm()
{
  HSQUIRRELVM v = sq_open(1024);
  sq_pushroottable(v);
  sqstd_register_bloblib(v);
  sq_poptop(v);
  return v;
}

// The payload as JSON text: records of short strings and numbers, a blob form every 1000 records.
const std::string &payload_text()
{
  static std::string text = []
  {
    std::string t = "[";
    char buf[256];
    for (int i = 0; t.size() < 20u << 20; i++)
    {
      snprintf(buf, sizeof buf,
               "%s{\"id\":%d,\"name\":\"item%d\",\"state\":\"ready\",\"progress\":%d.25,\"size\":%d,\"ok\":true}",
               i ? "," : "", i, i, i % 100, i * 37);
      t += buf;
      if (i % 1000 == 999)
        t += ",{\"!blob!\":64,\"data\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"}";
    }
    return t + "]";
  }();
  return text;
}

struct Payload
{
  HSQUIRRELVM v = open_vm(), v2 = open_vm();
  rapidjson::Document doc;
  Sqrat::Object value;
  Payload()
  {
    doc.Parse(payload_text().data(), payload_text().size());
    value = rapidjson_to_tarsel(v, doc);
  }
  ~Payload()
  {
    value.Release();
    sq_close(v2);
    sq_close(v);
  }
};

void set_bytes(benchmark::State &state)
{
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload_text().size()));
}

void BM_ScriptToDocumentToScript(benchmark::State &state)
{
  Payload p;
  for (auto _ : state)
  {
    rapidjson::Document d = tarsel_to_rapidjson(p.value);
    Sqrat::Object back = rapidjson_to_tarsel(p.v, d);
    benchmark::DoNotOptimize(back.GetObject());
  }
  set_bytes(state);
}
void BM_ScriptToDocument(benchmark::State &state)
{
  Payload p;
  for (auto _ : state) benchmark::DoNotOptimize(tarsel_to_rapidjson(p.value).GetType());
  set_bytes(state);
}
void BM_DocumentToScript(benchmark::State &state)
{
  Payload p;
  for (auto _ : state) benchmark::DoNotOptimize(rapidjson_to_tarsel(p.v, p.doc).GetObject());
  set_bytes(state);
}
void BM_RapidjsonCopyFrom(benchmark::State &state)
{
  Payload p;
  for (auto _ : state)
  {
    rapidjson::Document d;
    d.CopyFrom(p.doc, d.GetAllocator());
    benchmark::DoNotOptimize(d.GetType());
  }
  set_bytes(state);
}
void BM_RapidjsonParseOntoStack(benchmark::State &state)
{
  Payload p;
  for (auto _ : state)
  {
    SQInteger top = sq_gettop(p.v);
    if (rapidjson_parse(p.v, payload_text())) state.SkipWithError("parse");
    sq_settop(p.v, top);
  }
  set_bytes(state);
}
void BM_RapidjsonParseThenConvert(benchmark::State &state)
{
  Payload p;
  for (auto _ : state)
  {
    rapidjson::Document d;
    d.Parse(payload_text().data(), payload_text().size());
    benchmark::DoNotOptimize(rapidjson_to_tarsel(p.v, d).GetObject());
  }
  set_bytes(state);
}
void BM_RepushBetweenVms(benchmark::State &state)
{
  Payload p;
  String err;
  for (auto _ : state)
  {
    sq_pushobj(p.v, p.value.GetObject());
    if (!sq_cross_push(p.v, -1, p.v2, &err)) state.SkipWithError("repush");
    sq_poptop(p.v2);
    sq_poptop(p.v);
  }
  set_bytes(state);
}
void BM_DocumentRoundTripBetweenVms(benchmark::State &state)
{
  Payload p;
  for (auto _ : state)
  {
    rapidjson::Document d = tarsel_to_rapidjson(p.value);
    benchmark::DoNotOptimize(rapidjson_to_tarsel(p.v2, d).GetObject());
  }
  set_bytes(state);
}
// The payload's values made from the prepared list, released inside the timing as the conversions' are; onto the
// VM that holds the payload already (range(0) 0, as document to script) or onto the second one (1, as repush).
void BM_ValueFloor(benchmark::State &state)
{
  Payload p;
  json_floor::Tape tape(p.doc);
  HSQUIRRELVM onto = state.range(0) ? p.v2 : p.v;
  for (auto _ : state) benchmark::DoNotOptimize(json_floor::Builder(onto, tape).build()._unVal.raw);
  set_bytes(state);
}
} // namespace

BENCHMARK(BM_ScriptToDocumentToScript)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScriptToDocument)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DocumentToScript)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RapidjsonCopyFrom)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RapidjsonParseOntoStack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RapidjsonParseThenConvert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ValueFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RepushBetweenVms)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DocumentRoundTripBetweenVms)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
