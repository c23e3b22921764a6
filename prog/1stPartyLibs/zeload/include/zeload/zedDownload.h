// The download-family actions in their stand-in form: each reports that the download engine is not available.
#pragma once

#include <zeload/zedHttpSeeds.h>
#include <zeload/zedLtDisk.h>
#include <zeload/zedProject.h>
#include <zeload/zedStorage.h>

#include <map>
#include <set>
#include <string>
#include <vector>

// The download action: its peers, pause and pack priorities kept under its own lock for the client's thread.
class ZedProject::Download : public ZedProject::Action
{
public:
  class PeerBalancer; // zedPeerBalancer.h

  Download(ZedProject &project, ZedStorage &storage, const std::string &name = "Files download");

  // Itself for the download family.
  void *cast(ZedTypeId id) override { return id == ZED_TYPE_DOWNLOAD ? this : nullptr; }
  // State 2, then "download engine not available" with error 0, then the termination report.
  void action() override;
  void connectPeers(const ZedEndpoints &peers) override;
  void pause() override;
  void resume() override;
  bool isPaused() override;
  void onPackPriorityChanged(const char *pack, uint32_t priority) override;

  // Copies the network status into `status`; true.
  bool getNetStatus(Zenmo2DownloaderNetStatus &status);
  // The peer list: null without a torrent.
  IZenmo2DownloaderPeers *getPeersInfo() { return nullptr; }
  // Files added by the client while this action runs: taken by the next download-family action.
  void addDownloadFiles() {}

  ZedStorage &storage;
  ZeCriticalSection lock; // guards what the forwarding operations touch
  Zenmo2DownloaderNetStatus netStatus;
  bool paused = false;
  ZedEndpoints peers;
  std::vector<std::pair<std::string, uint32_t>> packPriorities;
};

class ZedProject::Update : public ZedProject::Download
{
public:
  Update(ZedProject &project, ZedStorage &storage) : Download(project, storage, "Files update") {}
};

class ZedProject::Seed : public ZedProject::Download
{
public:
  Seed(ZedProject &project, ZedStorage &storage) : Download(project, storage, "Forced seeding") {}
};

class ZedProject::PartialDownload : public ZedProject::Download
{
public:
  PartialDownload(ZedProject &project, ZedStorage &storage) : Download(project, storage, "Partial download") {}
};

class ZedProject::Uninstall : public ZedProject::Download
{
public:
  Uninstall(ZedProject &project, ZedStorage &storage) : Download(project, storage, "Uninstall") {}
};
