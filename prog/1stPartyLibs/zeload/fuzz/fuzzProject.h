// What the downloader's project fuzz targets share: a client that hears nothing, a quiet log and a scratch folder
// removed with everything below it.
#pragma once

#include <zeload/zenmo2Downloader.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// A project's client that ignores every report.
struct SilentClient final : IZenmo2DownloaderProjectCB
{
  void onProjectState(int32_t, int32_t) override {}
  void onProgress(float) override {}
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *) override {}
  void onPackComplete(const char *) override {}
  void onActionTerminated() override {}
  void onBrokenFiles(IZenmo2Strings *) override {}
  void onFilesCheckDone() override {}
  void onDownloadDone() override {}
  void onUninstallDone() override {}
  void onPurifyDone() override {}
  void onError(int32_t) override {}
  void onTorrentPause(bool) override {}
  void onFilesToDownload(IZenmo2Strings *) override {}
};

// Sends the downloader's log nowhere, for the whole run.
inline void quiet_downloader_log()
{
  static bool once = []
  {
    ZeDebug::redirectDebug([](const char *) {});
    return true;
  }();
  (void)once;
}

// A folder of its own under $TMPDIR (default /tmp) for the run; removed with its contents (links removed, never
// followed) at exit.
struct ScratchFolder
{
  explicit ScratchFolder(const char *tag)
  {
    const char *tmp = getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + ".XXXXXX";
    if (!mkdtemp(name.data())) abort();
    root = ZePath(name);
  }
  ~ScratchFolder() { ZeFs::removeTree(root, false); }
  ZePath path(const std::string &rel) const { return ZePath(root.str() + "/" + rel); }
  ZePath root;
};

// The game of fuzzGame.zep (made by tests/zepWriter.py): its manifest at game/game.zep and its three files, with
// the manifest's times; returns the folder. KOR_FUZZ_GAME_ZEP names the manifest's source.
inline const ZePath &write_fuzz_game(const ZePath &game)
{
  struct File
  {
    const char *path;
    char fill;
    size_t size;
    time_t mtime;
  };
  static const File FILES[] = {{"a.bin", 'a', 20000, 1700000000},
                               {"maps/m1.map", 'm', 3000, 1700000000},
                               {"maps/m2.map", 'n', 4000, 1700000001}};
  std::vector<char> zep;
  ZeFs::createTree(game);
  if (!ZeFs::loadFile(ZePath(std::string(KOR_FUZZ_GAME_ZEP)), zep) ||
      !ZeFs::saveFile(ZePath(game.str() + "/game.zep"), zep))
    abort();
  for (const File &f : FILES)
  {
    const ZePath path(game.str() + "/" + f.path);
    ZeFs::createTree(path.base());
    if (!ZeFs::saveFile(path, std::string(f.size, f.fill))) abort();
    const struct timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
    utimensat(AT_FDCWD, path.str().c_str(), times, 0);
  }
  return game;
}

// The bytes of every file below a folder, taken once, to tell later that none has changed.
struct FolderSnapshot
{
  explicit FolderSnapshot(const ZePath &folder)
  {
    for (const ZePath &file : ZeFs::findFilesNoFollow(folder, "*", true))
    {
      std::vector<char> bytes;
      ZeFs::loadFile(file, bytes);
      files.emplace_back(file, std::move(bytes));
    }
  }
  bool unchanged() const
  {
    std::vector<char> bytes;
    for (const auto &[file, was] : files)
      if (!ZeFs::loadFile(file, bytes) || bytes != was) return false;
    return true;
  }
  std::vector<std::pair<ZePath, std::vector<char>>> files;
};
