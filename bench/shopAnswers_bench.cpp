// The answer handling of the several-items info and purchase count requests: 10,000 guids against an answer of
// 10,000 items in mixed letter case, against the SDK's own JSON decode of the same bytes and against python3
// json.loads with a dict lookup per guid (timed by python3 itself, reported as manual time).
#include <zenmo2/zeJson.h>
#include <zenmo2/zeSessionActions.h>
#include <zenmo2/zeSessionResults.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

namespace
{
const int COUNT = 10000;

// "guid-00042" with the letters of every other guid upper-cased and some in mixed case.
std::string answerKey(int i)
{
  char key[32];
  snprintf(key, sizeof(key), i % 3 == 0 ? "GUID-%05d" : i % 3 == 1 ? "guid-%05d" : "GuId-%05d", i);
  return key;
}

struct Data
{
  std::set<std::string> guids;
  std::vector<char> items, counts;

  Data()
  {
    std::string items = "{\"status\": \"OK\", \"items\": {";
    std::string counts = items;
    for (int i = 0; i < COUNT; i++)
    {
      char guid[32];
      snprintf(guid, sizeof(guid), "GUID-%05d", i);
      guids.insert(guid);
      std::string key = answerKey(i);
      char item[512];
      snprintf(item, sizeof(item),
               "%s\"%s\": {\"title\": \"Item %d\", \"url\": \"https://shop.example/item/%d\", \"short_desc\": "
               "\"A thing\", \"shop_price\": %d.99, \"shop_price_curr\": \"EUR\", \"price_usd\": %d.49, "
               "\"discount_mul\": 0.75, \"discount_till\": 1700000000, \"multi_purch\": %d, \"can_be_bought\": "
               "true, \"item_id\": %d}",
               i ? ", " : "", key.c_str(), i, i, i % 50, i % 40, i % 2, 100000 + i);
      items += item;
      counts += (i ? ", \"" : "\"") + key + "\": " + std::to_string(i % 7);
    }
    items += "}}";
    counts += "}}";
    this->items.assign(items.begin(), items.end());
    this->counts.assign(counts.begin(), counts.end());
  }
};

const Data &data()
{
  static const Data d;
  return d;
}

void BM_ItemsInfoAnswer(benchmark::State &state)
{
  const Data &d = data();
  for (auto _ : state)
  {
    IZenmo2ItemsInfo *items = nullptr;
    ZeSession::MultiItemInfoAction::parseServerAnswer(d.items, d.guids, items);
    if (!items || items->getGuidsCount() != COUNT) state.SkipWithError("wrong result");
    if (items) items->free();
  }
}
BENCHMARK(BM_ItemsInfoAnswer)->Unit(benchmark::kMillisecond);

void BM_ItemsInfoDecodeOnly(benchmark::State &state)
{
  const Data &d = data();
  for (auto _ : state)
  {
    ZeJson json;
    benchmark::DoNotOptimize(json.decode(d.items));
  }
}
BENCHMARK(BM_ItemsInfoDecodeOnly)->Unit(benchmark::kMillisecond);

void BM_PurchasesAnswer(benchmark::State &state)
{
  const Data &d = data();
  for (auto _ : state)
  {
    IZenmo2ItemPurchases *purchases = nullptr;
    ZeSession::MultiPurchCountAction::parseServerAnswer(d.counts, d.guids, purchases);
    if (!purchases || purchases->getGuidsCount() != COUNT) state.SkipWithError("wrong result");
    if (purchases) purchases->free();
  }
}
BENCHMARK(BM_PurchasesAnswer)->Unit(benchmark::kMillisecond);

void BM_PurchasesDecodeOnly(benchmark::State &state)
{
  const Data &d = data();
  for (auto _ : state)
  {
    ZeJson json;
    benchmark::DoNotOptimize(json.decode(d.counts));
  }
}
BENCHMARK(BM_PurchasesDecodeOnly)->Unit(benchmark::kMillisecond);

// python3 decodes the answer and looks every requested guid up in a dict of the lower-cased keys, 20 times; the
// mean of its own timing is the iteration time.
void pythonPeer(benchmark::State &state, const std::vector<char> &body)
{
  std::string file = "/tmp/shopAnswers_bench_" + std::to_string(getpid()) + ".json";
  std::ofstream(file, std::ios::binary).write(body.data(), std::streamsize(body.size()));
  std::string script = "import json, time\n"
                       "raw = open('" +
                       file +
                       "', 'rb').read()\n"
                       "guids = ['GUID-%05d' % i for i in range(" +
                       std::to_string(COUNT) +
                       ")]\n"
                       "t = time.perf_counter()\n"
                       "for _ in range(20):\n"
                       "    items = json.loads(raw)['items']\n"
                       "    index = {k.lower(): v for k, v in items.items()}\n"
                       "    found = {g: index.get(g.lower()) for g in guids}\n"
                       "print((time.perf_counter() - t) / 20)\n";
  std::string command = "python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\"";
  FILE *pipe = popen(command.c_str(), "r");
  double seconds = 0;
  if (!pipe || fscanf(pipe, "%lf", &seconds) != 1) state.SkipWithError("python3 failed");
  if (pipe) pclose(pipe);
  unlink(file.c_str());
  for (auto _ : state) state.SetIterationTime(seconds);
}

void BM_ItemsInfoPython(benchmark::State &state)
{
  pythonPeer(state, data().items);
}
BENCHMARK(BM_ItemsInfoPython)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PurchasesPython(benchmark::State &state)
{
  pythonPeer(state, data().counts);
}
BENCHMARK(BM_PurchasesPython)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
