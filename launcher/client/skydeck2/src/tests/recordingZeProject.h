// A downloader project that records the calls it gets and delivers queued reports on poll, and the manifest view
// it hands out.
#pragma once

#include "statWeb/tests/fakeZeProject.h"

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// One manifest file of FakeZep.
struct FakeZepFile final : public IZenmo2ZepFile
{
  std::string path;
  int64_t size = 0;
  Status status = STATUS_UNKNOWN;
  std::vector<std::string> tags;
  int zipIdx = -1;

  const char *getPath() const override { return path.c_str(); }
  const char *getHash() const override { return ""; }
  int64_t getSize() const override { return size; }
  int64_t getUnpackedSize() const override { return 0; }
  unsigned getTagsCount() const override { return unsigned(tags.size()); }
  const char *getTag(unsigned i) const override { return i < tags.size() ? tags[i].c_str() : nullptr; }
  bool isUnpackable() const override { return false; }
  IZenmo2DownloaderProjectCB::UnpackType getUnpackType() const override
  {
    return IZenmo2DownloaderProjectCB::UNPACK_NONE;
  }
  bool isInPack(const char *) const override { return false; }
  IZenmo2Strings *getPacks() const override { return nullptr; }
  Status getStatus() const override { return status; }
  int getZipIdx() const override { return zipIdx; }
};

// A file record of the view.
inline FakeZepFile zep_file(std::string path, int64_t size, IZenmo2ZepFile::Status status,
                            std::vector<std::string> tags = {}, int zipIdx = -1)
{
  FakeZepFile file;
  file.path = std::move(path);
  file.size = size;
  file.status = status;
  file.tags = std::move(tags);
  file.zipIdx = zipIdx;
  return file;
}

// A manifest view of given files; free() counts the releases.
class FakeZep final : public IZenmo2Zep
{
public:
  FakeZep(std::vector<FakeZepFile> files, int &freed) : files(std::move(files)), freed(freed) {}
  const char *getProject() const override { return "game"; }
  const char *getVersion() const override { return "1"; }
  int getPieceSize() const override { return 16384; }
  unsigned getFileCount() const override { return unsigned(files.size()); }
  const IZenmo2ZepFile *getFile(unsigned i) const override { return i < files.size() ? &files[i] : nullptr; }
  void free() override
  {
    freed++;
    delete this;
  }

private:
  ~FakeZep() = default;
  std::vector<FakeZepFile> files;
  int &freed;
};

// Records the calls it gets, one line each; poll() delivers one queued report to the registered callbacks.
class RecordingZeProject final : public FakeZeProject
{
public:
  typedef std::function<void(IZenmo2DownloaderProjectCB &)> Report;

  bool poll() override
  {
    polls++;
    if (!reports.empty())
    {
      Report report = std::move(reports.front());
      reports.pop_front();
      report(*cb);
    }
    return !reports.empty();
  }
  void stop() override { add("stop"); }
  void shutdown() override { add("shutdown"); }
  void checkFilesFast() override { add("checkFilesFast"); }
  void download() override { add("download"); }
  void update() override { add("update"); }
  void seed() override { add("seed"); }
  void uninstall() override { add("uninstall"); }
  void purifyEx(const char **masks, uint32_t count, const char **ignore, uint32_t ignoreCount) override
  {
    std::string line = "purifyEx";
    for (uint32_t i = 0; i < count; i++) line += " " + std::string(masks[i]);
    line += " |";
    for (uint32_t i = 0; i < ignoreCount; i++) line += " " + std::string(ignore[i]);
    add(line);
  }
  void setCacheFolder(const char *name) override { add("setCacheFolder " + std::string(name)); }
  void setPacksFolder(const char *path) override { add("setPacksFolder " + std::string(path)); }
  void enablePack(const char *pack) override { add("enablePack " + std::string(pack)); }
  void setPackPriority(const char *pack, uint32_t p) override
  {
    add("setPackPriority " + std::string(pack) + " " + std::to_string(p));
  }
  int64_t getPacksFilesSize(const char **names, uint32_t count) override
  {
    std::string line = "getPacksFilesSize";
    for (uint32_t i = 0; i < count; i++) line += " " + std::string(names[i]);
    add(line);
    return 42;
  }
  void setFileTimeInFastCheck(FastCheckFileTime mode) override
  {
    add("setFileTimeInFastCheck " + std::to_string(int(mode)));
  }
  void ignoreRunningProcess(const char *name) override { add("ignoreRunningProcess " + std::string(name)); }
  void useSamePacks(IZenmo2DownloaderProject *other) override { add(other == this ? "useSamePacks self" : "?"); }
  bool stopCurrentAction() override
  {
    add("stopCurrentAction");
    return true;
  }
  IZenmo2Zep *getZep() override { return files.empty() ? nullptr : new FakeZep(files, freed); }
  // The manifest comparison, called on any thread: counted, then `compared` reports on the caller's thread
  // (nothing is reported without one, as by a comparison that never ends).
  void getFilesToResPatch() override
  {
    comparisons++;
    if (compared) compared(*cb);
  }
  const char *getZepPath() override { return zepPath.c_str(); }

  void add(const std::string &line) { calls.push_back(line); }
  // The calls since the last take.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  IZenmo2DownloaderProjectCB *cb = nullptr;
  std::deque<Report> reports;
  std::vector<std::string> calls;
  int polls = 0;
  std::vector<FakeZepFile> files; // getZep's view; none when empty
  int freed = 0;
  std::string zepPath;
  std::atomic<int> comparisons{0};
  Report compared;
};
