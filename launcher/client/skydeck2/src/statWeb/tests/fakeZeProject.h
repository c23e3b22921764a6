// Download projects for the status web server's tests and benchmark: a downloader project with a chosen state,
// network status and peers, and a registry entry that holds it.
#pragma once

#include "downloaderProject/projectMgr.h"

#include <zeload/zedRecords.h>
#include <zeload/zenmo2Downloader.h>

#include <cstdio>
#include <cstring>
#include <vector>

class FakeZeProject : public IZenmo2DownloaderProject
{
public:
  int32_t getState() override { return state; }
  bool getNetStatus(Zenmo2DownloaderNetStatus *out) override
  {
    if (!out) return false;
    *out = status;
    return true;
  }
  // A new copy of `peers`, or null when `noPeers` is set.
  IZenmo2DownloaderPeers *getPeersInfo() override
  {
    if (noPeers) return nullptr;
    ZedPeersInfo *list = new ZedPeersInfo;
    list->peers = peers;
    return list;
  }

  IZenmo2Zep *getZep() override { return nullptr; }
  const char *getZepPath() override { return ""; }
  bool poll() override { return false; }
  void stop() override {}
  void shutdown() override {}
  bool pause() override { return false; }
  bool resume() override { return false; }
  bool isPaused() override { return false; }
  void checkFilesFast() override {}
  void download() override {}
  bool downloadFiles(const char **, uint32_t) override { return false; }
  void update() override {}
  void seed() override {}
  void uninstall() override {}
  void purify(const char **, uint32_t) override {}
  void purifyEx(const char **, uint32_t, const char **, uint32_t) override {}
  void setCacheFolder(const char *) override {}
  void setPacksFolder(const char *) override {}
  void enablePack(const char *) override {}
  void enableTag(const char *) override {}
  void enableAllPacks() override {}
  void setPackPriority(const char *, uint32_t) override {}
  int64_t getPackFilesSize(const char *) override { return 0; }
  int64_t getPacksFilesSize(const char **, uint32_t) override { return 0; }
  void downloadOnlyChangedFiles() override {}
  void downloadOnlyPackFiles() override {}
  void setFileTimeInFastCheck(FastCheckFileTime) override {}
  void forceWin32Platform() override {}
  void disableSparseMode() override {}
  void addUnpackPlatform(const char *) override {}
  void resetFastCheckResult() override {}
  void setOldZepPath(const char *) override {}
  void ignoreRunningProcess(const char *) override {}
  void useSamePacks(IZenmo2DownloaderProject *) override {}
  void addCleanupMask(const char *) override {}
  void addCleanupIgnoreMask(const char *) override {}
  const char *getErrorDesc() override { return ""; }
  void getFilesToResPatch() override {}
  bool stopCurrentAction() override { return true; }

  int32_t state = ZE2_STATE_UNKNOWN;
  Zenmo2DownloaderNetStatus status;
  std::vector<Zenmo2DownloaderPeer> peers;
  bool noPeers = false;
};

// A registry entry; `project` is null until a test gives it one.
class FakeDownloaderProject final : public PolledProject
{
public:
  explicit FakeDownloaderProject(IZenmo2DownloaderProject *zeProject = nullptr) { project = zeProject; }
  bool act() override { return false; }
};

// A zero-filled peer record with its address, port and kind.
inline Zenmo2DownloaderPeer fake_peer(const char *address, uint32_t port, int32_t kind)
{
  Zenmo2DownloaderPeer peer;
  memset(&peer, 0, sizeof(peer));
  snprintf(peer.address, sizeof(peer.address), "%s", address);
  peer.port = port;
  peer.kind = kind;
  return peer;
}
