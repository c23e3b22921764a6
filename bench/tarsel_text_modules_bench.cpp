// The script modules regexp2 and utf8: regexp2 replace over a 10 MB text against the same pattern through pcre_exec
// in a plain C loop, and utf8 toLower over 10 MB of mixed-script text against python3's str.lower (a whole process;
// its start-up is timed apart).
#include <bindTarselEx/sqRegExp.h>
#include <bindTarselEx/sqUtf8.h>

#include <benchmark/benchmark.h>
#include <pcre.h>

#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{
// About 10 MB of words and numbers: "word123 " repeated with varying digits.
const std::string &ascii_text()
{
  static std::string text = []
  {
    std::string t;
    for (int i = 0; t.size() < 10000000; i++) t += "word" + std::to_string(i % 1000) + " ";
    return t;
  }();
  return text;
}

// About 10 MB of Latin, Greek, Cyrillic and ASCII letters, upper and lower case.
const std::string &mixed_text()
{
  static std::string text = []
  {
    const char *pieces[] = {"Hello ", "\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4 ", "\xCE\xA3\xCE\x91\xCE\xA3 ",
                            "\xD0\x9F\xD1\x80\xD0\xB8\xD0\x92\xD0\x95\xD0\xA2 ", "WORLD "};
    std::string t;
    for (int i = 0; t.size() < 10000000; i++) t += pieces[i % 5];
    return t;
  }();
  return text;
}

constexpr const char *kPattern = "([a-z]+)(\\d+)";
constexpr const char *kRewrite = "\\2-\\1";

void BM_Regexp2Replace_10MB(benchmark::State &state)
{
  bindtarsel::RegExp re(kPattern);
  size_t size = 0;
  for (auto _ : state) size = strlen(re.replace(kRewrite, ascii_text().c_str()));
  state.counters["out_bytes"] = double(size);
}

// The same replacement written directly over pcre_exec.
void BM_PcreExecLoop_10MB(benchmark::State &state)
{
  const char *error = nullptr;
  int at = 0;
  pcre *code = pcre_compile(kPattern, PCRE_UTF8, &error, &at, nullptr);
  const std::string &text = ascii_text();
  std::string out;
  for (auto _ : state)
  {
    out.clear();
    int vec[30], start = 0, len = int(text.size()), checked = 0;
    while (start <= len && pcre_exec(code, nullptr, text.data(), len, start, checked, vec, 30) > 0)
    {
      checked = PCRE_NO_UTF8_CHECK;
      out.append(text, size_t(start), size_t(vec[0] - start));
      out.append(text, size_t(vec[4]), size_t(vec[5] - vec[4]));
      out += '-';
      out.append(text, size_t(vec[2]), size_t(vec[3] - vec[2]));
      start = vec[1] > vec[0] ? vec[1] : vec[1] + 1;
    }
    if (start < len) out.append(text, size_t(start), std::string::npos);
    benchmark::DoNotOptimize(out.data());
  }
  pcre_free(code);
  state.counters["out_bytes"] = double(out.size());
}

void BM_Utf8ToLower_10MB(benchmark::State &state)
{
  bindtarsel::Utf8 u(mixed_text().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(u.toLower());
}

void python(benchmark::State &state, const std::string &body)
{
  char path[] = "/tmp/kortextbench-XXXXXX";
  int fd = mkstemp(path);
  FILE *f = fdopen(fd, "wb");
  fwrite(mixed_text().data(), 1, mixed_text().size(), f);
  fclose(f);
  std::string cmd =
      "/usr/bin/python3 -c \"t = open('" + std::string(path) + "', encoding='utf-8').read()\n" + body + "\"";
  for (auto _ : state)
    if (system(cmd.c_str()) != 0) state.SkipWithError("python3 failed");
  remove(path);
}
void BM_PythonStrLower_10MB(benchmark::State &state)
{
  python(state, "t.lower()");
}
void BM_PythonReadOnly_10MB(benchmark::State &state)
{
  python(state, "");
}
} // namespace

BENCHMARK(BM_Regexp2Replace_10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PcreExecLoop_10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToLower_10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonStrLower_10MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PythonReadOnly_10MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
