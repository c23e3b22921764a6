// The ordered registry of download projects that the main loop polls. Projects are not owned by it.
#pragma once

#include <mutex>
#include <vector>

class IZenmo2DownloaderProject;

// A registered project: one poll delivers its queued callbacks.
class DownloaderProject
{
public:
  virtual ~DownloaderProject() = default;
  // Whether the poll did work.
  virtual bool poll() = 0;

  // The downloader's project; not owned, null until the downloader made it.
  IZenmo2DownloaderProject *project = nullptr;
};

class DownloaderProjectMgr
{
public:
  void add(DownloaderProject *project);
  void remove(DownloaderProject *project);
  // Polls every project once, in registration order; whether any poll did work.
  bool act();
  // Counts "exit" and forgets every project.
  void shutdown();
  // Held while the list changes; readers of the projects from other threads take it too.
  std::mutex &lock() { return mutex; }
  // The projects in registration order; the caller holds lock().
  const std::vector<DownloaderProject *> &list() const { return projects; }

private:
  std::mutex mutex;
  std::vector<DownloaderProject *> projects;
};

extern DownloaderProjectMgr proj_mgr;
