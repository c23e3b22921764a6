// The download-project registry.
#include "projectMgr.h"

#include "downloaderProject.h"

#include "../appWnd/appWindow.h"
#include "../statSender.h"

#include <osApiWrappers/kor_threadId.h>

#include <algorithm>
#include <iterator>

// Keeps one download wrapper for each pair of name and folder, creates it on first request and
// polls it together with other projects registered from outside. The shared list holds the
// wrappers first, in key order, and the added projects after them; both polling and insertion
// depend on that split. A mutex guards the map and the list, while polling and shutdown work on
// copies so that project code runs without the lock.
DownloaderProjectMgr proj_mgr;

DownloaderProjectMgr::DownloaderProjectMgr() = default;
DownloaderProjectMgr::~DownloaderProjectMgr() = default;

// Neither argument may be null, since both are turned into std::string. The lock is released while
// the window is asked about seeding, so another thread can create the same project meanwhile; the
// emplace below notices that and returns the existing wrapper.
DownloaderProject *DownloaderProjectMgr::getProject(const char *name, const char *folder)
{
  Key key{std::string(name), ZePath(std::string(folder))};
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = owned.find(key);
    if (found != owned.end()) return found->second.get();
  }
  // The checkbox is read on the main thread only. A project first requested elsewhere starts with
  // seeding off until setSeedAfterDownload() changes it.
  const bool seed = is_main_thread() && AppWindow::isChecked("seeding_on");
  std::lock_guard<std::mutex> guard(mutex);
  auto [at, made] = owned.emplace(std::move(key), nullptr);
  if (!made) return at->second.get();
  at->second = std::make_unique<DownloaderProject>(at->first.first, at->first.second, seed);
  // The wrappers lead the list in key order.
  projects.insert(projects.begin() + std::distance(owned.begin(), at), at->second.get());
  // With wrappers A and C and an added project X, a new B goes in at index 1, giving A, B, C, X.
  changed();
  return at->second.get();
}

bool DownloaderProjectMgr::hasProject(const char *name, const char *folder)
{
  std::lock_guard<std::mutex> guard(mutex);
  return owned.count(Key(std::string(name), ZePath(std::string(folder)))) != 0;
}

size_t DownloaderProjectMgr::projectCount()
{
  std::lock_guard<std::mutex> guard(mutex);
  return owned.size();
}

bool DownloaderProjectMgr::allProjectsAreDone()
{
  std::lock_guard<std::mutex> guard(mutex);
  for (auto &entry : owned)
  {
    IZenmo2DownloaderProject *p = entry.second->project;
    // A wrapper without a downloader project counts as idle and does not hold up the answer.
    const int32_t state = p ? p->getState() : ZE2_STATE_UNKNOWN;
    if (state != ZE2_STATE_UNKNOWN && state != ZE2_STATE_DONE && state != ZE2_STATE_SEEDING) return false;
  }
  return true;
}

void DownloaderProjectMgr::setSeedAfterDownload(bool on)
{
  std::lock_guard<std::mutex> guard(mutex);
  for (auto &entry : owned) entry.second->setSeedAfterDownload(on);
}

void DownloaderProjectMgr::add(PolledProject *project)
{
  std::lock_guard<std::mutex> guard(mutex);
  projects.push_back(project);
  changed();
}

void DownloaderProjectMgr::remove(PolledProject *project)
{
  std::lock_guard<std::mutex> guard(mutex);
  projects.erase(std::remove(projects.begin(), projects.end(), project), projects.end());
  changed();
}

bool DownloaderProjectMgr::act()
{
  // The lock is taken only after the list has changed. It is free again during the polling,
  // because a report may call getProject(), which locks the same non-recursive mutex.
  if (polledVersion != version.load(std::memory_order_acquire))
  {
    std::lock_guard<std::mutex> guard(mutex);
    polledVersion = version.load(std::memory_order_relaxed);
    polledWrappers.clear();
    for (auto &entry : owned) polledWrappers.push_back(entry.second.get());
    polledOthers.assign(projects.begin() + std::ptrdiff_t(polledWrappers.size()), projects.end());
  }
  // By index: a report may register a project, which refreshes the copy under this loop.
  bool more = false;
  // The |= does not short-circuit, so each project is polled even when an earlier one has more
  // waiting.
  for (size_t i = 0; i < polledWrappers.size(); i++) more |= polledWrappers[i]->act();
  for (size_t i = 0; i < polledOthers.size(); i++) more |= polledOthers[i]->act();
  return more;
}

void DownloaderProjectMgr::shutdown()
{
  std::vector<PolledProject *> stopped;
  {
    std::lock_guard<std::mutex> guard(mutex);
    stopped = projects;
    projects.clear();
    // The wrappers stay listed since they remain in owned, and getProject() and act() use its size
    // and order as positions in this list.
    for (auto &entry : owned) projects.push_back(entry.second.get());
    changed();
  }
  for (PolledProject *p : stopped) p->shutdown();
  stat_sender.counter("exit", 1);
}
