// The download-project registry.
#include "projectMgr.h"

#include "downloaderProject.h"

#include "../appWnd/appWindow.h"
#include "../statSender.h"

#include <osApiWrappers/kor_threadId.h>

#include <algorithm>

DownloaderProjectMgr proj_mgr;

DownloaderProjectMgr::DownloaderProjectMgr() = default;
DownloaderProjectMgr::~DownloaderProjectMgr() = default;

DownloaderProject *DownloaderProjectMgr::getProject(const char *name, const char *folder)
{
  std::lock_guard<std::mutex> guard(mutex);
  auto key = std::make_pair(std::string(name), ZePath(std::string(folder)));
  auto found = owned.find(key);
  if (found != owned.end()) return found->second.get();
  const bool seed = is_main_thread() && AppWindow::isChecked("seeding_on");
  auto wrapper = std::make_unique<DownloaderProject>(key.first, key.second, seed);
  DownloaderProject *made = wrapper.get();
  owned.emplace(std::move(key), std::move(wrapper));
  projects.push_back(made);
  return made;
}

bool DownloaderProjectMgr::hasProject(const char *name, const char *folder)
{
  std::lock_guard<std::mutex> guard(mutex);
  return owned.count(std::make_pair(std::string(name), ZePath(std::string(folder)))) != 0;
}

size_t DownloaderProjectMgr::projectCount()
{
  std::lock_guard<std::mutex> guard(mutex);
  return owned.size();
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
}

void DownloaderProjectMgr::remove(PolledProject *project)
{
  std::lock_guard<std::mutex> guard(mutex);
  projects.erase(std::remove(projects.begin(), projects.end(), project), projects.end());
}

bool DownloaderProjectMgr::act()
{
  std::vector<PolledProject *> polled;
  {
    std::lock_guard<std::mutex> guard(mutex);
    polled = projects;
  }
  bool more = false;
  for (PolledProject *p : polled) more |= p->poll();
  return more;
}

void DownloaderProjectMgr::shutdown()
{
  stat_sender.counter("exit", 1);
  std::vector<PolledProject *> stopped;
  {
    std::lock_guard<std::mutex> guard(mutex);
    stopped = projects;
    projects.clear();
    for (auto &entry : owned) projects.push_back(entry.second.get());
  }
  for (PolledProject *p : stopped) p->shutdownProject();
}
