// The online session's object: its getters under contention against a std::mutex-guarded std::string, and its
// construction and copy against constructing the texts of its 57 endpoint URLs.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeSessionActions.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Times session operations next to plainer work on comparable data. Setup runs before each timed
// loop, so only the loop body counts. Both contention benchmarks pass their read and write lambdas
// to one shared template, which makes their times comparable, and the login parse is likewise set
// against a bare JSON decode of the same bytes. Sessions are made with new and given back through
// free().
const int READERS = 8;
const int READS = 1000000; // in all
const int WRITES = 10000;

void quiet(const char *) {}

// 8 threads read the token while one renews it.
template <typename Read, typename Write> void contention(benchmark::State &state, Read read, Write write)
{
  for (auto _ : state)
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < READERS; t++)
      threads.emplace_back(
          [&]
          {
            std::string out;
            // Each reader takes 1000000 / 8 = 125000 reads; a reader count that does not divide
            // READS would drop the remainder.
            for (int i = 0; i < READS / READERS; i++)
            {
              read(out);
              benchmark::DoNotOptimize(out.data());
            }
          });
    threads.emplace_back(
        [&]
        {
          for (int i = 0; i < WRITES; i++) write(i);
        });
    // The threads hold read and write by reference, so they must end inside this iteration;
    // destroying a joinable std::thread would call std::terminate.
    for (std::thread &t : threads) t.join();
  }
}

void BM_SessionTokenReads(benchmark::State &state)
{
  ZeDebug::redirectDebug(&quiet);
  ZeSession *s = new ZeSession("bench", "", 0, "");
  contention(
      state, [&](std::string &out) { s->getUserTokenSync(out); },
      [&](int i) { s->onNewToken(i % 2 ? "token-odd-0123456789abcdef" : "token-even-0123456789abcdef", 3600); });
  s->free();
}
// The main thread mostly waits in join, so its CPU time would say little; wall time is what counts
// here.
BENCHMARK(BM_SessionTokenReads)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MutexStringReads(benchmark::State &state)
{
  std::mutex lock;
  std::string token;
  contention(
      state,
      [&](std::string &out)
      {
        // The lock covers the whole copy, including an allocation when out is still too small.
        std::lock_guard<std::mutex> guard(lock);
        out = token;
      },
      [&](int i)
      {
        std::lock_guard<std::mutex> guard(lock);
        token = i % 2 ? "token-odd-0123456789abcdef" : "token-even-0123456789abcdef";
      });
}
BENCHMARK(BM_MutexStringReads)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SessionConstruct(benchmark::State &state)
{
  ZeDebug::redirectDebug(&quiet);
  for (auto _ : state)
  {
    ZeSession *s = new ZeSession("bench", "game", 1, "distr");
    benchmark::DoNotOptimize(s->urls);
    s->free();
  }
}
BENCHMARK(BM_SessionConstruct);

void BM_SessionCreateFromMe(benchmark::State &state)
{
  ZeDebug::redirectDebug(&quiet);
  ZeSession *base = new ZeSession("bench", "game", 1, "distr");
  for (auto _ : state)
  {
    // Both the copy and its release are timed, while base is reused by every pass and freed only
    // after the loop.
    ZeSession *s = base->createFromMe(2);
    benchmark::DoNotOptimize(s->urls);
    s->free();
  }
  base->free();
}
BENCHMARK(BM_SessionCreateFromMe);

// The floor: the 57 endpoint texts constructed as std::strings.
void BM_Construct57Strings(benchmark::State &state)
{
  std::vector<std::string> defaults;
  for (int i = 0; i < ZeSession::ACTIONS_COUNT; i++) defaults.push_back(ZeSession::defaultUrl(ZeSession::ActionId(i)));
  for (auto _ : state)
  {
    std::string *urls = new std::string[ZeSession::ACTIONS_COUNT];
    // Assigning from c_str() makes the string measure and copy the text, as from a plain literal.
    for (int i = 0; i < ZeSession::ACTIONS_COUNT; i++) urls[i] = defaults[i].c_str();
    benchmark::DoNotOptimize(urls);
    delete[] urls;
  }
}
BENCHMARK(BM_Construct57Strings);
// A 4 KiB login answer with a 50-member meta, through the login answer and through the JSON reader alone.
std::vector<char> loginAnswer()
{
  std::string body = R"({"status": "OK", "login": "user@example.test", "nick": "Nick", "user_id": "123456",)"
                     R"( "token": "0123456789abcdef0123456789abcdef", "jwt": ")" +
                     std::string(1500, 'j') + R"(", "token_exp": 3600, "tags": "a,b,c", "meta": {)";
  // For i = 1 this appends , "member1": "value-7919-padding-padding"; only the first member goes
  // without the comma.
  for (int i = 0; i < 50; i++)
    body += (i ? ", " : "") + std::string("\"member") + std::to_string(i) + "\": \"value-" + std::to_string(i * 7919) +
            "-padding-padding\"";
  body += "}}";
  // Pads with spaces, which JSON allows after the closing brace; max keeps a longer body from
  // being cut.
  body.resize(std::max<size_t>(body.size(), 4096), ' ');
  return std::vector<char>(body.begin(), body.end());
}

void BM_ParseLoginAnswer(benchmark::State &state)
{
  ZeDebug::redirectDebug(&quiet);
  ZeSession *s = new ZeSession("bench", "", 0, "");
  ZeSession::CommonLoginAction login(*s, ZeSession::LOGIN, ZENMO2_MSG_LOGIN, nullptr, nullptr, false);
  std::vector<char> body = loginAnswer();
  for (auto _ : state) benchmark::DoNotOptimize(login.parseServerAnswer(body));
  s->free();
}
BENCHMARK(BM_ParseLoginAnswer);

void BM_JsonDecodeOnly(benchmark::State &state)
{
  std::vector<char> body = loginAnswer();
  for (auto _ : state)
  {
    // A fresh reader per pass, so its construction and destruction are timed too.
    ZeJson json;
    benchmark::DoNotOptimize(json.decode(body));
  }
}
BENCHMARK(BM_JsonDecodeOnly);
} // namespace

BENCHMARK_MAIN();
