// The download action's file bookkeeping side by side with its floors in one run, on tmpfs, warm page cache, over
// one manifest of 100,000 files in 1,000 folders, each folder a pack:
// - the cleanup of the installed tree with 1,000 unlisted files and 20 masks, against `find GAME -printf '%P\n'`;
// - every file-complete event, files completing in manifest order, against a loop that asks the storage once per
//   file and per member of its pack up to the first incomplete one (what any pack check must ask);
// - getBrokenFiles with notifyDownload, 10 % of the files incomplete, against zed_save_file_list of that list (and
//   against the log lines that list alone takes).
#include "zedBenchClient.h"

#include <kor_netns.h>

#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zeload/zedStrings.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <benchmark/benchmark.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace lt = libtorrent;

namespace
{
using Clock = std::chrono::steady_clock;
constexpr int FILES = 100000, FOLDERS = 1000;
std::string root; // on tmpfs

void quiet(const char *) {}

double secondsSince(Clock::time_point start)
{
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool run(const std::string &command)
{
  return system(command.c_str()) == 0;
}

class NullClient : public ZedNullClient
{
public:
  void onFilesToDownload(IZenmo2Strings *files) override { listed = files->count(); }
  uint32_t listed = 0;
};

std::string game()
{
  return root + "/game";
}

std::string strayPath(int folder)
{
  char name[64];
  snprintf(name, sizeof(name), "/d%03d/stray%03d.tmp", folder, folder);
  return game() + name;
}

// The manifest with its files (1 to 100 bytes each) below the game folder; pack pNNN holds folder dNNN.
bool makeGame()
{
  std::string description = "{\"project\": \"game\", \"zepFileVersion\": \"1\", \"files\": [";
  for (int f = 0; f < FILES; f++)
  {
    char entry[160];
    snprintf(entry, sizeof(entry), "%s{\"path\": \"d%03d/f%06d.bin\", \"size\": %d, \"seed\": %d}", f ? "," : "",
             f % FOLDERS, f, 1 + f % 100, f);
    description += entry;
  }
  description += "], \"tags\": {";
  for (int p = 0; p < FOLDERS; p++)
  {
    char entry[80];
    snprintf(entry, sizeof(entry), "%s\"pack_p%03d\": {\"\": [\"d%03d/*\"]}", p ? "," : "", p, p);
    description += entry;
  }
  description += "}}";
  std::ofstream(root + "/game.json") << description;
  return ZeFs::createTree(ZePath(game())) && run("/usr/bin/python3 " ZEP_WRITER " " + game() + "/game.zep --game " +
                                                 game() + " < " + root + "/game.json > /dev/null");
}

bool haveGame()
{
  static const bool made = makeGame();
  return made;
}

// A project on the game with its download action set up, every file and pack of interest.
struct Setup
{
  Setup()
  {
    project = std::make_unique<ZedProject>(loader, "game", ZePath(game()), &client);
    project->enableAllPacks();
    ok = project->initZep(ZedProject::ZEP_PARSE);
    project->doEnableAllPacks();
    action = std::make_unique<ZedProject::Download>(*project, loader.storage);
    ok = ok && action->init();
    action->filesOfInterest.resize(project->zep.files.size());
    for (size_t i = 0; i < project->zep.files.size(); i++) action->filesOfInterest.set(i);
    project->disk->filesComplete.resize(project->zep.files.size());
  }
  // The state before the events: no file complete or reported, no pack done.
  void reset()
  {
    for (ZedZep::File &file : project->zep.files) file.status = IZenmo2ZepFile::STATUS_UNKNOWN;
    project->disk->filesComplete.resize(project->zep.files.size());
    action->completedPacks.clear();
    action->packsAwaitingFlush.clear();
    action->packsDoneDuringFlush.clear();
  }

  ZedLoader loader{ZePath()};
  NullClient client;
  std::unique_ptr<ZedProject> project;
  std::unique_ptr<ZedProject::Download> action;
  bool ok = false;
};

// The unlisted files back in place and ".obsolete" gone.
void restoreStrays()
{
  ZeFs::removeTree(ZePath(game() + "/.obsolete"), false);
  for (int d = 0; d < FOLDERS; d++) ZeFs::saveFile(ZePath(strayPath(d)), std::string("stray"));
}

void BM_Cleanup(benchmark::State &state)
{
  if (!haveGame()) return state.SkipWithError("the game could not be made");
  Setup s;
  if (!s.ok) return state.SkipWithError("no set-up");
  s.project->cleanupMasks = {"*.tmp"};
  for (int m = 1; m < 20; m++) s.project->cleanupMasks.insert("*.old" + std::to_string(m));
  s.project->cleanupIgnoreMasks = {"keep/*"};
  for (auto _ : state)
  {
    restoreStrays();
    const Clock::time_point start = Clock::now();
    s.action->cleanupAfterDownload();
    state.SetIterationTime(secondsSince(start));
  }
  const size_t parked = ZeFs::findFiles(ZePath(game() + "/.obsolete"), "*", false).size();
  state.counters["moved"] = double(parked);
  ZeFs::removeTree(ZePath(game() + "/.obsolete"), false);
}

void BM_FindTree(benchmark::State &state)
{
  if (!haveGame()) return state.SkipWithError("the game could not be made");
  restoreStrays();
  const std::string command = "find " + game() + " -printf '%P\\n' > /dev/null";
  for (auto _ : state)
  {
    const Clock::time_point start = Clock::now();
    if (!run(command)) state.SkipWithError("find failed");
    state.SetIterationTime(secondsSince(start));
  }
  for (int d = 0; d < FOLDERS; d++) ZeFs::removeFile(ZePath(strayPath(d)));
}

void BM_FileCompleteEvents(benchmark::State &state)
{
  if (!haveGame()) return state.SkipWithError("the game could not be made");
  Setup s;
  if (!s.ok) return state.SkipWithError("no set-up");
  ZedProject::Download &a = *s.action;
  LtDisk &disk = *s.project->disk;
  const int storageFiles = a.fileStorage.num_files();
  for (auto _ : state)
  {
    s.reset();
    const Clock::time_point start = Clock::now();
    for (int f = 0; f < storageFiles; f++)
    {
      if (a.fileStorage.pad_file_at(lt::file_index_t(f))) continue;
      disk.filesComplete.set(a.storageIdxToZepIdx(f));
      a.fileCompleteAction(f, false);
    }
    state.SetIterationTime(secondsSince(start));
  }
  state.counters["packs"] = double(a.packsAwaitingFlush.size() + a.packsDoneDuringFlush.size());
}

// The floor: each event asks the storage about its file, then about its pack's members up to the first incomplete.
void BM_FileCompleteFloor(benchmark::State &state)
{
  if (!haveGame()) return state.SkipWithError("the game could not be made");
  Setup s;
  if (!s.ok) return state.SkipWithError("no set-up");
  ZedProject::Download &a = *s.action;
  LtDisk &disk = *s.project->disk;
  const std::vector<ZedZep::File> &files = s.project->zep.files;
  std::vector<const std::vector<size_t> *> packOf(files.size());
  for (size_t i = 0; i < files.size(); i++)
    for (const std::string &tag : files[i].tags())
      if (const char *pack = get_pack_name(tag.c_str())) packOf[i] = &a.packFiles[pack];
  const int storageFiles = a.fileStorage.num_files();
  size_t asked = 0;
  for (auto _ : state)
  {
    s.reset();
    asked = 0;
    const Clock::time_point start = Clock::now();
    for (int f = 0; f < storageFiles; f++)
    {
      if (a.fileStorage.pad_file_at(lt::file_index_t(f))) continue;
      const unsigned index = a.storageIdxToZepIdx(f);
      disk.filesComplete.set(index);
      asked += disk.isFileComplete(index);
      if (const std::vector<size_t> *members = packOf[index])
        for (size_t member : *members)
          if (++asked, !disk.isFileComplete(unsigned(member))) break;
    }
    state.SetIterationTime(secondsSince(start));
    benchmark::DoNotOptimize(asked);
  }
  state.counters["asked"] = double(asked);
}

// A paused torrent of the manifest in a session of its own, for the file priorities getBrokenFiles reads.
struct WithTorrent : Setup
{
  WithTorrent()
  {
    if (!ok) return;
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    session = std::make_unique<lt::session>(pack);
    lt::add_torrent_params params;
    params.ti = action->torrentInfo;
    params.save_path = root + "/torrent";
    params.flags = lt::torrent_flags::paused;
    action->torrentHandle = session->add_torrent(params);
  }
  // Every tenth file incomplete; the others complete and reported during the check, as at a real start.
  void prepare()
  {
    reset();
    for (size_t i = 0; i < project->zep.files.size(); i++)
      if (i % 10)
      {
        project->disk->filesComplete.set(i);
        project->zep.files[i].status = IZenmo2ZepFile::STATUS_COMPLETE;
      }
  }
  ~WithTorrent()
  {
    if (session) session->remove_torrent(action->torrentHandle);
    action->torrentHandle = lt::torrent_handle();
  }
  std::unique_ptr<lt::session> session;
};

void BM_BrokenFilesAndNotify(benchmark::State &state)
{
  if (!haveGame()) return state.SkipWithError("the game could not be made");
  WithTorrent s;
  if (!s.ok || !s.action->torrentHandle.is_valid()) return state.SkipWithError("no set-up");
  for (auto _ : state)
  {
    s.prepare();
    const Clock::time_point start = Clock::now();
    s.action->notifyDownload();
    state.SetIterationTime(secondsSince(start));
  }
  state.counters["listed"] = double(s.client.listed);
  zed_remove_file_list(s.project->zepPath);
}

// What the required "Update file %s" lines alone cost: one a file listed.
void BM_UpdateLogLines(benchmark::State &state)
{
  if (!haveGame()) return state.SkipWithError("the game could not be made");
  Setup s;
  if (!s.ok) return state.SkipWithError("no set-up");
  for (auto _ : state)
  {
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < s.project->zep.files.size(); i += 10)
      ZeDebug::out("Update file %s", s.project->zep.files[i].path.str().c_str());
    state.SetIterationTime(secondsSince(start));
  }
}

void BM_SaveFileList(benchmark::State &state)
{
  if (!haveGame()) return state.SkipWithError("the game could not be made");
  Setup s;
  if (!s.ok) return state.SkipWithError("no set-up");
  ZedStrings list;
  for (size_t i = 0; i < s.project->zep.files.size(); i += 10)
    list.strings.push_back(s.project->zep.files[i].path.str());
  for (auto _ : state)
  {
    const Clock::time_point start = Clock::now();
    if (!zed_save_file_list(s.project->zepPath, list)) state.SkipWithError("not saved");
    state.SetIterationTime(secondsSince(start));
  }
  state.counters["listed"] = double(list.strings.size());
  zed_remove_file_list(s.project->zepPath);
}

BENCHMARK(BM_FindTree)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cleanup)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileCompleteFloor)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileCompleteEvents)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveFileList)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateLogLines)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrokenFilesAndNotify)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
  run_in_own_netns(KOR_IN_NETNS, argv);
  ZeDebug::redirectDebug(getenv("ZED_BENCH_LOG") ? [](const char *text) { fputs(text, stderr); } : &quiet);
  char dir[] = "/dev/shm/zedDownloadFiles_bench.XXXXXX";
  if (!mkdtemp(dir))
  {
    fprintf(stderr, "zedDownloadFiles_bench: no folder on /dev/shm\n");
    return 1;
  }
  root = dir;
  const std::string cleanup = "rm -rf " + root;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return run(cleanup) ? 0 : 1;
}
