// Parsing a 10 MB settings-like BLK text, against RapidJSON's DOM parse of the same tree written as JSON.
#include "../prog/engine/ioSys/dataBlock/blkParser.h"

#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_memIo.h>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <random>
#include <string>

namespace
{
// Blocks of a few dozen typed settings each, nested two deep, until the text is about 10 MB.
std::string settings_text()
{
  // The fixed seed gives the same text on each run of one build.
  std::mt19937 rng(1);
  std::string s;
  char line[256];
  // The size is tested only between sections, so the text ends with a whole section, slightly
  // above 10 * 2^20 = 10485760 bytes.
  for (int b = 0; s.size() < 10u << 20; b++)
  {
    s += "section_" + std::to_string(b) + "{\r\n";
    for (int i = 0; i < 8; i++)
    {
      // %g keeps six significant digits: 12345 / 64.0 = 192.890625 is written as 192.891.
      snprintf(line, sizeof(line), "  intValue%d:i=%d\r\n  realValue%d:r=%g\r\n  name%d:t=\"item %u of the list\"\r\n",
               i, int(rng() % 100000), i, (rng() % 100000) / 64.0, i, unsigned(rng()));
      s += line;
    }
    snprintf(line, sizeof(line), "  enabled:b=yes\r\n  pos:p3=%g, %g, %g\r\n  color:c=%u, %u, %u, 255\r\n",
             (rng() % 1000) / 8.0, (rng() % 1000) / 8.0, (rng() % 1000) / 8.0, unsigned(rng() % 256),
             unsigned(rng() % 256), unsigned(rng() % 256));
    s += line;
    s += "  sub{\r\n    size:ip2=1920, 1080\r\n    path:t=\"content/data/file.bin\"\r\n  }\r\n}\r\n";
  }
  return s;
}

// Parses a fresh copy of the text on each call, so the BLK time includes that allocation and copy.
bool parse(DataBlock &blk, const std::string &text)
{
  kor::Vector<char> buf;
  buf.resize_noinit(text.size() + 2);
  memcpy(buf.data(), text.data(), text.size());
  // resize_noinit leaves the memory unset, so the two extra bytes must be zeroed here to end the
  // text.
  buf[text.size()] = buf[text.size() + 1] = '\0';
  DataBlockParser parser(buf, "bench.blk", false, nullptr);
  return parser.parse(blk, true);
}

// Writes a block as one object: its parameters first, then its child blocks by recursion. Names
// that repeat within a block become repeated keys.
void write_json(const DataBlock &blk, rapidjson::Writer<rapidjson::StringBuffer> &w)
{
  w.StartObject();
  for (uint32_t i = 0; i < blk.paramCount(); i++)
  {
    w.Key(blk.getParamName(i));
    switch (blk.getParamType(i))
    {
    case DataBlock::TYPE_INT:
      w.Int(blk.getInt(i));
      break;
    case DataBlock::TYPE_REAL:
      w.Double(blk.getReal(i));
      break;
    case DataBlock::TYPE_STRING:
      w.String(blk.getStr(i));
      break;
    case DataBlock::TYPE_BOOL:
      w.Bool(blk.getBool(i));
      break;
    case DataBlock::TYPE_POINT3:
    {
      Point3 p = blk.getPoint3(i);
      w.StartArray();
      w.Double(p.x), w.Double(p.y), w.Double(p.z);
      w.EndArray();
      break;
    }
    case DataBlock::TYPE_IPOINT2:
    {
      IPoint2 p = blk.getIPoint2(i);
      w.StartArray();
      w.Int(p.x), w.Int(p.y);
      w.EndArray();
      break;
    }
    case DataBlock::TYPE_R3OZEZOD:
    {
      R3OZEZOD c = blk.getR3ozezod(i);
      w.StartArray();
      w.Int(c.r), w.Int(c.g), w.Int(c.b), w.Int(c.a);
      w.EndArray();
      break;
    }
    default:
      // A key must be followed by a value, so a type without a case still writes null. The
      // generated text uses only the types handled above.
      w.Null();
      break;
    }
  }
  for (uint32_t i = 0; i < blk.blockCount(); i++)
  {
    w.Key(blk.getBlock(i)->getBlockName());
    write_json(*blk.getBlock(i), w);
  }
  w.EndObject();
}

// Both parsers run in each iteration and are timed separately by hand, so the time the library
// itself prints is the sum of the two; the counters hold the comparison.
void BM_BlkTextVsRapidJson(benchmark::State &state)
{
  const std::string text = settings_text();
  DataBlock tree;
  if (!parse(tree, text)) return state.SkipWithError("the generated text does not parse");
  rapidjson::StringBuffer json;
  rapidjson::Writer<rapidjson::StringBuffer> writer(json);
  write_json(tree, writer);
  const std::string jsonText(json.GetString(), json.GetSize());

  double blkSeconds = 0, jsonSeconds = 0;
  for (auto _ : state)
  {
    auto t0 = std::chrono::steady_clock::now();
    // blk and doc are destroyed at the end of the iteration, after t2, so neither figure includes
    // freeing its tree.
    DataBlock blk;
    benchmark::DoNotOptimize(parse(blk, text));
    auto t1 = std::chrono::steady_clock::now();
    rapidjson::Document doc;
    doc.Parse(jsonText.data(), jsonText.size());
    benchmark::DoNotOptimize(doc.HasParseError());
    auto t2 = std::chrono::steady_clock::now();
    blkSeconds += std::chrono::duration<double>(t1 - t0).count();
    jsonSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = double(state.iterations());
  // Each rate uses the length of its own text: 10.5 million bytes over 100 iterations in 5 seconds
  // give 210 MB/s. As the JSON text has another length, the rates alone do not compare the parse
  // times.
  state.counters["blk_MBps"] = text.size() * n / blkSeconds / 1e6;
  state.counters["json_MBps"] = jsonText.size() * n / jsonSeconds / 1e6;
  // Same tree: how the BLK parse time compares with RapidJSON's (above 1: faster).
  state.counters["blk_vs_json"] = jsonSeconds / blkSeconds;
}
// At least two seconds of running, to steady the averages.
BENCHMARK(BM_BlkTextVsRapidJson)->Unit(benchmark::kMillisecond)->MinTime(2);
} // namespace

BENCHMARK_MAIN();
