// Loading 5 MB of localization tables, against a plain memchr line scan of the same bytes.
#include <localization/kor_locTable.h>
#include <localization/kor_localization.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>

namespace
{
// Rows like a game's string table: a dotted key, then English, Russian and German texts, some of them quoted with
// separators, doubled quotes and line breaks inside, some with escapes.
const std::string &tables()
{
  static std::string text;
  if (!text.empty()) return text;
  std::mt19937 rng(20240607);
  const char *words[] = {"Download", "the", "update", "Загрузка", "обновления", "Spiel",  "wird", "geladen", "files",
                         "of",       "%d",  "game",   "Проверка", "файлов",     "Fehler", "beim", "Start",   "now"};
  auto phrase = [&](int n)
  {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? " " : "") + std::string(words[rng() % 18]);
    return s;
  };
  text = "key;English;Russian;German\r\n";
  for (int row = 0; text.size() < 5u << 20; row++)
  {
    text += "menu/section" + std::to_string(row % 97) + "/item_" + std::to_string(row);
    for (int col = 0; col < 3; col++)
    {
      text += ';';
      switch (rng() % 8)
      {
      case 0:
        text += "\"" + phrase(3) + "; \"\"" + phrase(2) + "\"\"\r\n" + phrase(4) + "\"";
        break;
      case 1:
        text += phrase(5) + "\\n" + phrase(3);
        break;
      default:
        text += phrase(2 + int(rng() % 9));
        break;
      }
    }
    text += "\r\n";
  }
  return text;
}

void free_texts(kor::Vector<char *> &texts)
{
  for (char *&s : texts) inimem->free(std::exchange(s, nullptr));
}

void BM_MemchrLineScan(benchmark::State &state)
{
  const std::string &text = tables();
  for (auto _ : state)
  {
    size_t lines = 0;
    for (const char *p = text.data(), *end = p + text.size(); (p = (const char *)memchr(p, '\n', size_t(end - p))); p++)
      lines++;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_MemchrLineScan)->Unit(benchmark::kMillisecond);

// One column into a fresh table: the reader, the name maps and a block per text.
void BM_LoadOneColumn(benchmark::State &state)
{
  std::string text = tables();
  for (auto _ : state)
  {
    LocalizationTable table;
    bool ok = table.loadCsvV2(text.data(), int(text.size()), 1);
    benchmark::DoNotOptimize(ok);
    state.PauseTiming();
    free_texts(table.table);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_LoadOneColumn)->Unit(benchmark::kMillisecond);

// All three languages into the full table.
void BM_LoadFullTable(benchmark::State &state)
{
  std::string text = tables();
  const int cols[] = {0, 1, 2};
  for (auto _ : state)
  {
    LocalizationTable table;
    for (const char *lang : {"English", "Russian", "German"}) table.fullLangs.addNameId(lang);
    bool ok = table.loadCsvV2Full(text.data(), int(text.size()), cols);
    benchmark::DoNotOptimize(ok);
    state.PauseTiming();
    free_texts(table.tableFull);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_LoadFullTable)->Unit(benchmark::kMillisecond);

// The whole road of a file: read, header lookup, one column, packing of the texts.
void BM_LoadFile(benchmark::State &state)
{
  char path[] = "/tmp/kor_loc_bench_XXXXXX";
  int fd = mkstemp(path);
  const std::string &text = tables();
  if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
  {
    state.SkipWithError("can't write the table file");
    return;
  }
  close(fd);
  for (auto _ : state)
  {
    bool ok = load_localization_table_from_csv_V2(path, "Russian");
    benchmark::DoNotOptimize(ok);
    state.PauseTiming();
    shutdown_localization();
    state.ResumeTiming();
  }
  unlink(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_LoadFile)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
