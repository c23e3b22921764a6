// The download-family stand-ins: set up as every action, then report that no download engine is there.
#include <zeload/zedDownload.h>

ZedProject::Download::Download(ZedProject &project, ZedStorage &storage, const std::string &name)
    : Action(project, name), storage(storage)
{
}

void ZedProject::Download::action()
{
  project.onState(ZE2_STATE_PREPARING);
  project.errorDesc = "download engine not available";
  project.onError(ZE2_ERROR_UNKNOWN);
  project.onTerminated();
}

void ZedProject::Download::connectPeers(const ZedEndpoints &added)
{
  lock.lock();
  peers.insert(added.begin(), added.end());
  lock.unlock();
}

void ZedProject::Download::pause()
{
  lock.lock();
  paused = true;
  netStatus.paused = true;
  lock.unlock();
}

void ZedProject::Download::resume()
{
  lock.lock();
  paused = false;
  netStatus.paused = false;
  lock.unlock();
}

bool ZedProject::Download::isPaused()
{
  lock.lock();
  bool result = paused;
  lock.unlock();
  return result;
}

void ZedProject::Download::onPackPriorityChanged(const char *pack, uint32_t priority)
{
  lock.lock();
  packPriorities.emplace_back(pack ? pack : "", priority);
  lock.unlock();
}

bool ZedProject::Download::getNetStatus(Zenmo2DownloaderNetStatus &status)
{
  lock.lock();
  status = netStatus;
  lock.unlock();
  return true;
}
