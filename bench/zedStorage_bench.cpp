// The cross-project file database and the file selection, in one run. Against a baseline of
// std::unordered_map<std::string, std::vector<Record>> filled with the same 10^6 records (ten manifests of 100,000
// files from the test writer, a tenth of the hashes in every folder):
// - lookups: the in-memory part of findFile (stat is stubbed out by this program), hits and misses, against the
//   baseline's lookup and walk of the same records, without a lock and under a std::mutex;
// - building: addZep of the ten manifests, against parsing them alone;
// - memory: the heap bytes of each, printed at the end;
// - selection: initFilesOfInterest over 100,000 files with 20 enabled packs and 5 partial packs present on disk
//   (warm cache), against one stat per partial-pack file; and without the partial packs, the tag matching alone.
#include "zedBenchClient.h"

#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>
#include <zeload/zedStorage.h>
#include <zeload/zedUtils.h>
#include <zeload/zedZep.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// While set, stat answers for any path with `stubbedSize` and the manifests' time, without a system call.
static std::atomic<bool> stubbed{false};
static thread_local uint64_t stubbedSize = 0;
constexpr int64_t FILE_TIME = 1600000000;

extern "C" int stat(const char *__restrict path, struct stat *__restrict buf) noexcept
{
  if (!stubbed.load(std::memory_order_relaxed)) return fstatat(AT_FDCWD, path, buf, 0);
  *buf = {};
  buf->st_mode = S_IFREG | 0644;
  buf->st_size = off_t(stubbedSize);
  buf->st_mtime = FILE_TIME;
  return 0;
}

namespace
{
constexpr int MANIFESTS = 10, FILES = 100000, SHARED = FILES / 10;
std::string root;

void quiet(const char *) {}

std::string folderOf(int manifest)
{
  return root + "/g" + std::to_string(manifest);
}

std::string zepOf(int manifest)
{
  return folderOf(manifest) + "/game.zep";
}

// Writes the ten manifests, four writers at a time: the first tenth of each one's files have the same contents in
// every manifest, the rest their own.
bool makeManifests()
{
  std::string list;
  for (int m = 0; m < MANIFESTS; m++)
  {
    if (!ZeFs::createTree(ZePath(folderOf(m)))) return false;
    std::string d = "{\"project\": \"game\", \"files\": [";
    for (int f = 0; f < FILES; f++)
    {
      char entry[200];
      snprintf(entry, sizeof(entry),
               "%s{\"path\": \"content/dir%03d/file%06d.dat\", \"size\": %d, \"seed\": %d, \"mtime\": %lld}",
               f ? "," : "", f % 500, f, 1 + f % 97, f < SHARED ? f : m * 1000000 + f, (long long)FILE_TIME);
      d += entry;
    }
    std::ofstream(folderOf(m) + "/game.json") << d << "]}";
    list += folderOf(m) + "\n";
  }
  std::ofstream(root + "/folders") << list;
  const std::string cmd = "xargs -P4 -I{} sh -c '/usr/bin/python3 " ZEP_WRITER
                          " {}/game.zep --no-model < {}/game.json > /dev/null' < " +
                          root + "/folders";
  return system(cmd.c_str()) == 0;
}

struct Record
{
  uint64_t folder;
  std::string path;
  int64_t time;
};
using Baseline = std::unordered_map<std::string, std::vector<Record>>;

struct Query
{
  std::string hash;
  uint64_t size;
};

std::vector<ZedZep> parsed(MANIFESTS);
std::unique_ptr<ZedStorage> storage;
std::unique_ptr<Baseline> baseline;
std::vector<std::string> baselineFolders;
std::vector<Query> hits, misses;

size_t heapBytes()
{
  return mallinfo2().uordblks;
}

size_t storageBytes = 0, baselineBytes = 0;

void build()
{
  for (int m = 0; m < MANIFESTS; m++) zed_parse_zep(ZePath(zepOf(m)), parsed[m], 0);
  size_t before = heapBytes();
  storage = std::make_unique<ZedStorage>(ZePath());
  for (int m = 0; m < MANIFESTS; m++) storage->addZep(ZePath(folderOf(m)), ZePath(zepOf(m)));
  storageBytes = heapBytes() - before;

  before = heapBytes();
  baseline = std::make_unique<Baseline>();
  for (int m = 0; m < MANIFESTS; m++)
  {
    baselineFolders.push_back(folderOf(m));
    ZedZep zep; // each manifest parsed on its own, as addZep does, so that both heaps are laid out alike
    zed_parse_zep(ZePath(zepOf(m)), zep, 0);
    for (const ZedZep::File &file : zep.files)
      (*baseline)[file.hash()].push_back({uint64_t(m), file.path.str(), file.mtime});
  }
  baselineBytes = heapBytes() - before;

  for (int i = 0; i < 100000; i++)
  {
    const ZedZep::File &file = parsed[i % MANIFESTS].files[size_t(i) * 7919 % FILES];
    hits.push_back({file.hash(), uint64_t(file.size)});
    const std::string miss = "miss" + std::to_string(i);
    misses.push_back({zed_sha1_string(miss.data(), miss.size()), 1});
  }
}

// The queries leave out the first folder, so a shared hash walks past its first record.
void BM_FindFile(benchmark::State &state)
{
  const std::vector<Query> &queries = state.range(0) ? hits : misses;
  const ZePath leaveOut(folderOf(0));
  size_t found = 0;
  stubbed = true;
  for (auto _ : state)
    for (const Query &query : queries)
    {
      stubbedSize = query.size;
      found += !storage->findFile(query.hash, leaveOut, query.size).str().empty();
    }
  stubbed = false;
  state.counters["found"] = double(found / state.iterations());
  state.SetItemsProcessed(int64_t(state.iterations() * queries.size()));
}

// The same walk over the baseline: the folder left out, the candidate's path, its stat, size and time. With
// `locked`, under a std::mutex as the database's lookups are: its atomic operations keep the lookups from
// overlapping their cache misses, which the unlocked loop does.
void BM_BaselineFind(benchmark::State &state)
{
  const std::vector<Query> &queries = state.range(0) ? hits : misses;
  const bool locked = state.range(1);
  const std::string leaveOut = folderOf(0);
  std::mutex mutex;
  size_t found = 0;
  stubbed = true;
  for (auto _ : state)
    for (const Query &query : queries)
    {
      stubbedSize = query.size;
      std::string result;
      if (locked) mutex.lock();
      auto it = baseline->find(query.hash);
      if (it != baseline->end())
        for (const Record &record : it->second)
        {
          const std::string &folder = baselineFolders[record.folder];
          if (folder == leaveOut) continue;
          std::string candidate = folder + "/" + record.path;
          struct stat st;
          if (stat(candidate.c_str(), &st) != 0 || uint64_t(st.st_size) != query.size) continue;
          if (record.time != int64_t(st.st_mtime)) continue;
          result = std::move(candidate);
          break;
        }
      if (locked) mutex.unlock();
      found += !result.empty();
    }
  stubbed = false;
  state.counters["found"] = double(found / state.iterations());
  state.SetItemsProcessed(int64_t(state.iterations() * queries.size()));
}

BENCHMARK(BM_BaselineFind)->ArgNames({"hits", "locked"})->ArgsProduct({{1, 0}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindFile)->ArgName("hits")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ParseTenManifests(benchmark::State &state)
{
  for (auto _ : state)
    for (int m = 0; m < MANIFESTS; m++)
    {
      ZedZep zep;
      if (!zed_parse_zep(ZePath(zepOf(m)), zep, 0)) state.SkipWithError("not read");
      benchmark::DoNotOptimize(zep.files.data());
    }
}

void BM_AddZepTenManifests(benchmark::State &state)
{
  for (auto _ : state)
  {
    auto db = std::make_unique<ZedStorage>(ZePath());
    for (int m = 0; m < MANIFESTS; m++)
      if (!db->addZep(ZePath(folderOf(m)), ZePath(zepOf(m)))) state.SkipWithError("not added");
    state.PauseTiming(); // its destruction is not building
    db.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_ParseTenManifests)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddZepTenManifests)->Unit(benchmark::kMillisecond);

// The selection's game: 100,000 files in 500 folders; packs p00 to p24 of four folders (800 files) each, of which
// 20 are enabled and 5 partial with their files on disk.
std::string selectionGame()
{
  return root + "/selection";
}

bool makeSelectionGame()
{
  std::string d = "{\"project\": \"game\", \"files\": [";
  for (int f = 0; f < FILES; f++)
  {
    char entry[160];
    snprintf(entry, sizeof(entry), "%s{\"path\": \"content/dir%03d/file%06d.dat\", \"size\": 1, \"seed\": %d}",
             f ? "," : "", f % 500, f, f);
    d += entry;
  }
  d += "], \"tags\": {";
  for (int p = 0; p < 25; p++)
  {
    char tag[200];
    snprintf(tag, sizeof(tag),
             "%s\"pack_p%02d\": {\"\": [\"content/dir%03d/*\", \"content/dir%03d/*\", \"content/dir%03d/*\", "
             "\"content/dir%03d/*\"]}",
             p ? "," : "", p, p * 4, p * 4 + 1, p * 4 + 2, p * 4 + 3);
    d += tag;
  }
  const std::string game = selectionGame();
  if (!ZeFs::createTree(ZePath(game))) return false;
  std::ofstream(game + "/game.json") << d << "}}";
  const std::string cmd =
      "/usr/bin/python3 " ZEP_WRITER " " + game + "/game.zep --no-model < " + game + "/game.json > /dev/null";
  if (system(cmd.c_str()) != 0) return false;
  for (int dir = 80; dir < 100; dir++)
  {
    char folder[32];
    snprintf(folder, sizeof(folder), "/content/dir%03d", dir);
    if (!ZeFs::createTree(ZePath(game + folder))) return false;
    for (int f = dir; f < FILES; f += 500)
    {
      char file[64];
      snprintf(file, sizeof(file), "%s/file%06d.dat", folder, f);
      int fd = open((game + file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      close(fd);
    }
  }
  return true;
}

using NullClient = ZedNullClient;

void BM_InitFilesOfInterest(benchmark::State &state)
{
  ZedLoader loader{ZePath()};
  NullClient client;
  ZedProject project(loader, "game", ZePath(selectionGame()), &client);
  if (!project.initZep(ZedProject::ZEP_REUSE)) state.SkipWithError("the manifest was not read");
  char pack[8];
  for (int p = 0; p < 25; p++)
  {
    snprintf(pack, sizeof(pack), "p%02d", p);
    if (p < 20)
      project.enablePack(pack);
    else if (state.range(0))
      project.enablePartialPack(pack);
  }
  ZedProject::Action action(project, "selection");
  size_t selected = 0;
  for (auto _ : state)
  {
    state.PauseTiming(); // a fresh load: no presence known, the skipped files already logged once
    for (ZedZep::File &file : project.zep.files) file.presenceState = 0;
    project.skippedFilesLogged = true;
    state.ResumeTiming();
    action.initFilesOfInterest();
    selected = 0;
    for (size_t i = 0; i < project.zep.files.size(); i++) selected += action.filesOfInterest.test(i);
  }
  state.counters["selected"] = double(selected);
}

void BM_StatPartialPackFiles(benchmark::State &state)
{
  std::vector<std::string> paths;
  for (int dir = 80; dir < 100; dir++)
    for (int f = dir; f < FILES; f += 500)
    {
      char file[64];
      snprintf(file, sizeof(file), "/content/dir%03d/file%06d.dat", dir, f);
      paths.push_back(selectionGame() + file);
    }
  size_t present = 0;
  for (auto _ : state)
  {
    present = 0;
    for (const std::string &path : paths)
    {
      struct stat st;
      present += ::stat(path.c_str(), &st) == 0;
    }
  }
  state.counters["present"] = double(present);
}

BENCHMARK(BM_StatPartialPackFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitFilesOfInterest)->ArgName("partial")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
  ZeDebug::redirectDebug(&quiet);
  char dir[] = "/tmp/zedStorage_bench.XXXXXX";
  if (!mkdtemp(dir))
  {
    fprintf(stderr, "zedStorage_bench: no scratch folder\n");
    return 1;
  }
  root = dir;
  const std::string cleanup = "rm -rf " + root;
  if (!makeManifests() || !makeSelectionGame())
  {
    fprintf(stderr, "zedStorage_bench: the manifest writer failed\n");
    return system(cleanup.c_str()) == 0 ? 1 : 2;
  }
  build();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("memory of %zu records: database %zu bytes, baseline %zu bytes (%.3fx)\n", size_t(storage->getDbSize()),
         storageBytes, baselineBytes, double(storageBytes) / double(baselineBytes));
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
