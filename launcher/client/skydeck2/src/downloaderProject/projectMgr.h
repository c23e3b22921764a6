// The registry of download projects that the main loop polls: the launcher's wrappers, one per (name, folder) in
// key order, and projects registered from outside (not owned) after them.
#pragma once

#include <zenmo2/zePath.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class IZenmo2DownloaderProject;
class DownloaderProject;

// A registered project: one act() delivers one of its queued reports.
class PolledProject
{
public:
  virtual ~PolledProject() = default;
  // Whether more reports remain after this one.
  virtual bool act() = 0;
  // Asks the project to stop and waits for its end; nothing by default.
  virtual void shutdown() {}

  // The downloader's project; not owned, null when the downloader made none.
  IZenmo2DownloaderProject *project = nullptr;
};

class DownloaderProjectMgr
{
public:
  DownloaderProjectMgr();
  // Deletes every wrapper.
  ~DownloaderProjectMgr();

  // Main thread, or any thread while the main thread only polls: the wrapper of (name, ZePath(folder)), made on
  // the first call with the page's "seeding_on" switch (read on the main thread only) and registered. Never null.
  DownloaderProject *getProject(const char *name, const char *folder);
  // Whether a wrapper of (name, folder) exists.
  bool hasProject(const char *name, const char *folder);
  // The number of wrappers made by getProject.
  size_t projectCount();
  // Whether every wrapper's downloader project is idle, done or seeding; true with none.
  bool allProjectsAreDone();
  // The seed-after-download flag of every wrapper made so far.
  void setSeedAfterDownload(bool on);

  void add(PolledProject *project);
  void remove(PolledProject *project);
  // Main thread: polls every project once, in list order; whether any has more reports.
  bool act();
  // Shuts every wrapper down in key order, then counts "exit"; the wrappers stay. Projects registered from
  // outside are forgotten.
  void shutdown();
  // Held while the list changes; readers of the projects from other threads take it too.
  std::mutex &lock() { return mutex; }
  // The projects: the wrappers in key order, then the others in registration order; the caller holds lock().
  const std::vector<PolledProject *> &list() const { return projects; }

private:
  typedef std::pair<std::string, ZePath> Key;

  // Under the mutex: the list changed.
  void changed() { version.fetch_add(1, std::memory_order_release); }

  std::mutex mutex;
  std::vector<PolledProject *> projects;
  std::map<Key, std::unique_ptr<DownloaderProject>> owned;
  std::atomic<uint64_t> version{0};
  // act()'s copy of the list, refreshed when the version moved: the wrappers, then the others. Main thread.
  std::vector<DownloaderProject *> polledWrappers;
  std::vector<PolledProject *> polledOthers;
  uint64_t polledVersion = UINT64_MAX;
};

extern DownloaderProjectMgr proj_mgr;
