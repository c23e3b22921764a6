// The download-project registry.
#include "projectMgr.h"

#include "../statSender.h"

#include <algorithm>

DownloaderProjectMgr proj_mgr;

void DownloaderProjectMgr::add(DownloaderProject *project)
{
  std::lock_guard<std::mutex> guard(mutex);
  projects.push_back(project);
}

void DownloaderProjectMgr::remove(DownloaderProject *project)
{
  std::lock_guard<std::mutex> guard(mutex);
  // Erases every entry equal to project and keeps the others in order; an unregistered pointer
  // changes nothing.
  projects.erase(std::remove(projects.begin(), projects.end(), project), projects.end());
}

bool DownloaderProjectMgr::act()
{
  std::vector<DownloaderProject *> polled;
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Polling a copy without the lock lets poll() call add() or remove(); a project added
    // meanwhile waits for the next act().
    polled = projects;
  }
  bool worked = false;
  // The |= does not short-circuit, so later projects are polled even after one did work.
  for (DownloaderProject *p : polled) worked |= p->poll();
  return worked;
}

void DownloaderProjectMgr::shutdown()
{
  stat_sender.counter("exit", 1);
  std::lock_guard<std::mutex> guard(mutex);
  projects.clear();
}
