// The registry of download projects that the main loop polls: the launcher's wrappers, one per (name, folder),
// and projects registered from outside (not owned).
#pragma once

#include <zenmo2/zePath.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class IZenmo2DownloaderProject;
class DownloaderProject;

// A registered project: one poll delivers its queued reports.
class PolledProject
{
public:
  virtual ~PolledProject() = default;
  // Whether more reports remain after this poll.
  virtual bool poll() = 0;
  // Asks the project to stop and waits for its end; nothing by default.
  virtual void shutdownProject() {}

  // The downloader's project; not owned, null when the downloader made none.
  IZenmo2DownloaderProject *project = nullptr;
};

class DownloaderProjectMgr
{
public:
  DownloaderProjectMgr();
  ~DownloaderProjectMgr();

  // Main thread, or any thread while the main thread only polls: the wrapper of (name, folder), made and
  // registered on the first call. Never null.
  DownloaderProject *getProject(const char *name, const char *folder);
  // Whether a wrapper of (name, folder) exists.
  bool hasProject(const char *name, const char *folder);
  // The number of wrappers made by getProject.
  size_t projectCount();
  // The seed-after-download flag of every wrapper made so far.
  void setSeedAfterDownload(bool on);

  void add(PolledProject *project);
  void remove(PolledProject *project);
  // Polls every project once, in registration order; whether any has more reports.
  bool act();
  // Counts "exit", stops every project and waits for each; the wrappers stay, their script callbacks dropped.
  // Projects registered from outside are forgotten.
  void shutdown();
  // Held while the list changes; readers of the projects from other threads take it too.
  std::mutex &lock() { return mutex; }
  // The projects in registration order; the caller holds lock().
  const std::vector<PolledProject *> &list() const { return projects; }

private:
  std::mutex mutex;
  std::vector<PolledProject *> projects;
  std::map<std::pair<std::string, ZePath>, std::unique_ptr<DownloaderProject>> owned;
};

extern DownloaderProjectMgr proj_mgr;
