// The download projects against their floors, in one run: the registry's act() over 20 idle wrappers against 20
// direct poll() calls on the same downloader projects; the files-status report of a 65,535-file manifest (the most
// a data block holds) against building and saving the same data block directly; and a burst of 1,000 pack
// completions in one main-loop pass (reports and the pass's delayed actions) against one report write.
#include "downloaderProject/downloaderProject.h"
#include "shell.h"
#include "statWeb/tests/fakeZeProject.h"

#include <debug/kor_logSys.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_threadId.h>
#include <util/kor_delayedAction.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace
{
// One manifest file.
struct File final : public IZenmo2ZepFile
{
  std::string path;
  int64_t size = 0;
  std::vector<std::string> tags;

  const char *getPath() const override { return path.c_str(); }
  const char *getHash() const override { return ""; }
  int64_t getSize() const override { return size; }
  int64_t getUnpackedSize() const override { return 0; }
  unsigned getTagsCount() const override { return unsigned(tags.size()); }
  // There is no range check, so i must stay below getTagsCount().
  const char *getTag(unsigned i) const override { return tags[i].c_str(); }
  bool isUnpackable() const override { return false; }
  IZenmo2DownloaderProjectCB::UnpackType getUnpackType() const override
  {
    return IZenmo2DownloaderProjectCB::UNPACK_NONE;
  }
  bool isInPack(const char *) const override { return false; }
  IZenmo2Strings *getPacks() const override { return nullptr; }
  Status getStatus() const override { return STATUS_COMPLETE; }
  int getZipIdx() const override { return -1; }
};

// A view over files kept by the project below; free() keeps them.
class SharedZep final : public IZenmo2Zep
{
public:
  // Keeps a reference to the vector itself, not to its elements, so files added later are seen
  // too. The vector must outlive the view.
  explicit SharedZep(const std::vector<File> &files) : files(files) {}
  const char *getProject() const override { return "game"; }
  const char *getVersion() const override { return "1"; }
  int getPieceSize() const override { return 16384; }
  unsigned getFileCount() const override { return unsigned(files.size()); }
  // The pointer leads into the vector's storage and would dangle after a resize.
  const IZenmo2ZepFile *getFile(unsigned i) const override { return &files[i]; }
  void free() override {}

private:
  const std::vector<File> &files;
};

// An idle downloader project with a manifest of n files, one in ten with two tags.
class Project final : public FakeZeProject
{
public:
  explicit Project(unsigned n = 0) : view(files)
  {
    // The view is already bound here, but it refers to the vector object, so it sees the new size.
    files.resize(n);
    for (unsigned i = 0; i < n; i++)
    {
      // Spreads the files over up to 100 folders: file 1234 becomes data/dir34/file1234.bin with
      // size 2234 and no tags, while file 1230 gets both tags.
      files[i].path = "data/dir" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".bin";
      files[i].size = 1000 + i;
      if (i % 10 == 0) files[i].tags = {"pack_hq", "tex"};
    }
  }
  // Hands out the same member each time. This works with callers that free the manifest after use,
  // because the view's free() does nothing.
  IZenmo2Zep *getZep() override { return &view; }
  // A real call as the downloader's own is, which the floor's loop may not inline speculatively.
  [[gnu::noipa]] bool poll() override { return false; }

  // Must stay declared before view, so that it is constructed before the view binds to it and
  // destroyed after it.
  std::vector<File> files;
  SharedZep view;
};

// Registers the next project it is given.
class Downloader final : public IZenmo2Downloader
{
public:
  // Not owned. Whoever creates a wrapper sets it first; while it is null, registration returns
  // null.
  IZenmo2DownloaderProject *next = nullptr;
  // Ignores the name, the folder and the callback, and leaves next as it is, so two registrations
  // in a row get the same project unless next is changed between them.
  IZenmo2DownloaderProject *registerProject(const char *, const char *, IZenmo2DownloaderProjectCB *) override
  {
    return next;
  }
  void free() override {}
  bool getStats(Zenmo2DownloaderStats *) override { return false; }
  void enableStatsd() override {}
  void addHttpSeed(const char *, int32_t) override {}
  void addHighbandHttpSeed(const char *) override {}
  void forceHttpSeed(const char *) override {}
  void setLookupPorts(uint16_t, uint16_t) override {}
  void setTrackers(const char **, uint32_t) override {}
  void setLocalTrackers(const char **, uint32_t) override {}
  void setSeedTrackers(const char **, uint32_t) override {}
  void setBalancerSpeeds(uint32_t, uint32_t) override {}
  void setBalancerForeignCdnTimeout(uint32_t) override {}
  void setBalancerFirstForeignCheckTimeout(uint32_t) override {}
  void setSilentMode(bool) override {}
  void setSilentModeSettings(uint32_t, uint32_t) override {}
  void addPeer(const char *, int32_t) override {}
  void setDHT(bool) override {}
  void setLSD(bool) override {}
  void setPeerExchange(bool) override {}
  void setTorrentExchange(bool) override {}
  void setTrackerExchange(bool) override {}
  void setUTP(bool) override {}
  void setIncomingEncryption(bool) override {}
  void setOutcomingEncryption(bool) override {}
  void setEncryptionLevel(int32_t) override {}
  void setPreferRc4(bool) override {}
  void setDownloadLimit(uint32_t) override {}
  void setUploadLimit(uint32_t) override {}
};

Downloader downloader;

// A scratch game folder for the benchmark's run, under TMPDIR.
std::string scratch()
{
  // Stays empty if mkdtemp fails, in which case the next call tries again. main removes the folder
  // at the end.
  static std::string dir;
  if (dir.empty())
  {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dlprojbenchXXXXXX";
    // mkdtemp replaces the six X characters in place, hence the writable buffer; dir takes the
    // finished name only on success.
    if (mkdtemp(pattern.data())) dir = pattern;
  }
  return dir;
}

// A wrapper over project in the scratch folder.
std::unique_ptr<DownloaderProject> wrap(Project &project, const std::string &name)
{
  // next is set just around the constructor: a registration made during it gets this project, and
  // one made later gets null. The project must outlive the wrapper that uses it.
  downloader.next = &project;
  auto w = std::make_unique<DownloaderProject>(name, ZePath(scratch()), false);
  downloader.next = nullptr;
  return w;
}

// Twenty distinct names, game0 to game19, are each paired with their own Project through
// downloader.next. Every poll() returns false, so the loop measures the cost of the registry's
// walk and not of any download work.
void BM_ProjMgrActIdle20(benchmark::State &state)
{
  DownloaderProjectMgr mgr;
  std::vector<std::unique_ptr<Project>> projects;
  for (int i = 0; i < 20; i++)
  {
    projects.push_back(std::make_unique<Project>());
    downloader.next = projects.back().get();
    mgr.getProject(("game" + std::to_string(i)).c_str(), scratch().c_str());
  }
  downloader.next = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(mgr.act());
}
BENCHMARK(BM_ProjMgrActIdle20);

void BM_DirectPoll20(benchmark::State &state)
{
  std::vector<std::unique_ptr<Project>> projects;
  // Raw pointers to the interface, owned by projects, so the loop makes virtual calls through the
  // base type.
  std::vector<IZenmo2DownloaderProject *> list;
  for (int i = 0; i < 20; i++)
  {
    projects.push_back(std::make_unique<Project>());
    list.push_back(projects.back().get());
  }
  for (auto _ : state)
  {
    bool more = false;
    // The |= operator does not short-circuit, so all 20 projects are polled even if one returns
    // true.
    for (IZenmo2DownloaderProject *p : list) more |= p->poll();
    benchmark::DoNotOptimize(more);
  }
}
BENCHMARK(BM_DirectPoll20);

// A function-local static: the files are generated once, on the first call, and both full-size
// benchmarks share them.
Project &manifestMax()
{
  static Project project(DataBlock::maxBlocksCount);
  return project;
}

// The wrapper and the manifest are made before the loop, so only the report is timed.
void BM_ReportMax(benchmark::State &state)
{
  auto w = wrap(manifestMax(), "report");
  for (auto _ : state) w->saveFilesStatusBlk();
}
BENCHMARK(BM_ReportMax)->Unit(benchmark::kMillisecond);

// The floor for BM_ReportMax: the same manifest is walked through the same interface and saved as
// text, without the wrapper's own code around it.
void BM_DirectBlkMax(benchmark::State &state)
{
  const std::string path = scratch() + "/content/direct.blk";
  auto w = wrap(manifestMax(), "direct");
  // The direct save writes into the content folder, so this untimed report has to come before the
  // loop.
  w->saveFilesStatusBlk(); // the folder
  for (auto _ : state)
  {
    IZenmo2Zep *zep = manifestMax().getZep();
    // A fresh block in each iteration, so building, saving and destroying it all count towards the
    // time.
    DataBlock blk(tmpmem);
    // Declared outside the file loop so that its buffer is reused from one path to the next.
    std::string text;
    for (unsigned i = 0, n = zep->getFileCount(); i < n; i++)
    {
      const IZenmo2ZepFile *file = zep->getFile(i);
      DataBlock *entry = blk.addNewBlock("file");
      text = file->getPath();
      // The generated paths hold no backslash, so this adds just the cost of the scan.
      std::replace(text.begin(), text.end(), '\\', '/');
      entry->setStr("path", text.c_str());
      entry->setInt64("size", file->getSize());
      entry->setInt("status", file->getStatus());
      // Files without tags get no tags block. With 65,535 files, numbers 0, 10, up to 65530 have
      // tags, which makes 6,554 nested blocks.
      if (const unsigned tags = file->getTagsCount())
      {
        DataBlock *list = entry->addBlock("tags");
        for (unsigned t = 0; t < tags; t++) list->addStr("tag", file->getTag(t));
      }
    }
    zep->free();
    benchmark::DoNotOptimize(dblk::save_to_text_file(blk, path.c_str()));
  }
}
BENCHMARK(BM_DirectBlkMax)->Unit(benchmark::kMillisecond);

// Shared by the burst and the single report, so their times compare over the same 10,000 files.
Project &manifest10k()
{
  static Project project(10000);
  return project;
}

void BM_PackBurst1000(benchmark::State &state)
{
  auto w = wrap(manifest10k(), "burst");
  for (auto _ : state)
  {
    for (int i = 0; i < 1000; i++) w->onPackComplete("hq");
    // Runs inside the timed iteration, so actions queued by the 1,000 calls are paid for here and
    // do not pile up into the next iteration.
    perform_delayed_actions();
  }
}
BENCHMARK(BM_PackBurst1000)->Unit(benchmark::kMillisecond);

// The yardstick for BM_PackBurst1000: one report over the same manifest, with no delayed-action
// pass.
void BM_OneReport10k(benchmark::State &state)
{
  auto w = wrap(manifest10k(), "one");
  for (auto _ : state) w->saveFilesStatusBlk();
}
BENCHMARK(BM_OneReport10k)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
  // Comes before any benchmark, since the delayed-action pass runs on this thread.
  init_main_thread_id();
  debug_set_log_callback([](int, const char *, const void *, int, const char *, int) { return 0; });
  // Has to be in place before the benchmarks create wrappers, whose projects come from this
  // downloader.
  zeload = &downloader;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zeload = nullptr;
  // If no benchmark asked for the folder, as under a filter, scratch() creates it here and it is
  // removed at once. The quotes keep a TMPDIR with spaces in one piece, and DoNotOptimize uses up
  // the otherwise ignored result.
  if (!scratch().empty()) benchmark::DoNotOptimize(system(("rm -rf '" + scratch() + "'").c_str()));
  return 0;
}
