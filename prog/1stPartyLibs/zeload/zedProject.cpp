// The project core, its actions and the action thread that runs them one at a time.
#include <zeload/zedProject.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <map>
#include <sys/stat.h>

ZedProject::ZedProject(IZenmo2DownloaderProjectCB *cb, const std::string &name, const ZePath &zepPath)
    : cb(cb), name(name), zepPath(zepPath)
{
  actionManager = std::make_unique<ActionManager>(this, name);
  actionManager->start();
  cb->onProjectState(ZE2_STATE_UNKNOWN, ZE2_STATE_UNKNOWN);
}

ZedProject::~ZedProject()
{
  actionManager->stopAll();
  shutdownActions();
}

void ZedProject::onStateChanged(int32_t newState, int32_t previous)
{
  cb->onProjectState(newState, previous);
}

void ZedProject::onNewError(int32_t code)
{
  cb->onError(code);
}

void ZedProject::onTerminated()
{
  cb->onActionTerminated();
  int32_t previous = state;
  state = ZE2_STATE_UNKNOWN;
  onStateChanged(state, previous);
}

void ZedProject::onState(int32_t newState)
{
  if (newState == state) return;
  int32_t previous = state;
  state = newState;
  onStateChanged(state, previous);
}

void ZedProject::onError(int32_t code)
{
  if (code == lastError) return;
  lastError = code;
  onNewError(code);
}

void ZedProject::clearError()
{
  lastError = ZE2_ERROR_NONE;
  errorDesc.clear();
}

bool ZedProject::initZep(ZepReset mode)
{
  zepLock.lock();
  struct stat st = {};
  FileId id;
  if (::stat(zepPath.str().c_str(), &st) == 0)
    id = {int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, uint64_t(st.st_ino)};
  if (!zep.files.empty() && mode != ZEP_PARSE && id == zepId)
  {
    if (mode == ZEP_REUSE_STATUS)
      for (ZedZep::File &file : zep.files) file.status = IZenmo2ZepFile::Status(0);
    ZeDebug::out("Using previously loaded %s", zepPath.str().c_str());
    zepLock.unlock();
    return true;
  }
  if (!zep.files.empty()) zep.reset();
  bool parsed = zed_parse_zep(zepPath, zep, ZED_ZEP_PIECES);
  if (parsed)
  {
    skippedFilesLogged = false;
    zepId = id;
  }
  zepLock.unlock();
  return parsed;
}

bool ZedProject::loadOldZep(ZedZep &target) const
{
  ZePath path = oldZepPath.str().empty() ? zed_get_old_zep_path(zepPath) : oldZepPath;
  if (!ZeFs::fileExists(path))
  {
    ZeDebug::out("File %s doesn't exist", path.str().c_str());
    return false;
  }
  if (zed_parse_zep(path, target, 0)) return true;
  ZeDebug::out("Couldn't load %s", path.str().c_str());
  return false;
}

bool ZedProject::isFileEnabled(uint32_t index) const
{
  return index < zep.files.size() && !zep.files[index].inPack && !downloadOnlyPackFiles;
}

void ZedProject::shutdownActions()
{
  if (!actionManager) return;
  actionManager->stopEvent.set();
  actionManager->wait(0xFFFFFFFF);
}

ZedProject::Action::Action(ZedProject &project, const std::string &name) : project(project), name(name) {}

ZedProject::Action::~Action()
{
  ZeDebug::out("%s destructor", name.c_str());
}

bool ZedProject::Action::init()
{
  if (!project.initZep(ZEP_REUSE_STATUS)) return false;
  return initFilesOfInterest();
}

void ZedProject::Action::onStop()
{
  ZeDebug::out("Action \"%s\" stopped", name.c_str());
  project.onTerminated();
}

bool ZedProject::Action::initFilesOfInterest()
{
  const std::vector<ZedZep::File> &files = project.zep.files;
  filesOfInterest.resize(files.size());
  if (project.downloadOnlyChangedFiles)
  {
    if (!diffFromOldZep(filesOfInterest, nullptr) || stopEvent.check()) return false;
  }
  else
  {
    for (uint32_t i = 0; i < files.size(); i++)
      if (project.isFileEnabled(i)) filesOfInterest.set(i);
  }
  if (!project.skippedFilesLogged)
    for (size_t i = 0; i < files.size(); i++)
      if (!filesOfInterest.test(i)) ZeDebug::out("Skipped file %s", files[i].path.str().c_str());
  project.skippedFilesLogged = true;
  return true;
}

bool ZedProject::Action::diffFromOldZep(ZedBitset &bits, ZedZep *old)
{
  const std::vector<ZedZep::File> &files = project.zep.files;
  bits.resize(files.size());
  ZedZep temporary;
  ZedZep &oldZep = old ? *old : temporary;
  if (!project.loadOldZep(oldZep) || stopEvent.check()) return false;
  std::map<ZePath, uint32_t> changed;
  for (uint32_t i = 0; i < files.size(); i++)
    if (project.isFileEnabled(i)) changed.emplace(files[i].path, i);
  if (stopEvent.check()) return false;
  for (const ZedZep::File &file : oldZep.files)
  {
    auto it = changed.find(file.path);
    if (it != changed.end() && files[it->second].hash == file.hash) changed.erase(it);
  }
  for (const auto &[path, index] : changed) bits.set(index);
  return true;
}

ZedProject::ActionManager::ActionManager(ZedProject *project, const std::string &projectName)
    : ZeBetterThread(projectName + " action manager"), project(project)
{
}

ZedProject::ActionManager::~ActionManager()
{
  stopEvent.set();
  doneEvent.wait(-1);
  pending.reset();
  current.reset();
}

void ZedProject::ActionManager::action()
{
  for (;;)
  {
    ZeEvent::waitMultiple(stopEvent, wakeEvent, -1);
    if (stopEvent.check()) return;
    wakeEvent.reset();
    switchActions();
    if (!current) continue; // only the action thread empties the slot, so it can be read unlocked here
    if (current->init())
    {
      current->action();
      ZeDebug::out("Delete complete action \"%s\"", current->name.c_str());
    }
    else
    {
      project->onError(ZE2_ERROR_ZEP);
      ZeDebug::out("Delete uninited action \"%s\"", current->name.c_str());
    }
    lock.lock();
    current.reset();
    lock.unlock();
  }
}

void *ZedProject::ActionManager::cast(ZedTypeId id)
{
  lock.lock();
  void *result = current ? current->cast(id) : nullptr;
  lock.unlock();
  return result;
}

void ZedProject::ActionManager::add(Action *action)
{
  lock.lock();
  cancelPendingAction();
  pending.reset(action);
  if (current) current->stopEvent.set();
  wakeEvent.set();
  lock.unlock();
}

void ZedProject::ActionManager::cancelPendingAction()
{
  lock.lock();
  if (pending)
  {
    ZeDebug::out("Pending action \"%s\" cancelled before run", pending->name.c_str());
    pending.reset();
  }
  lock.unlock();
}

void ZedProject::ActionManager::switchActions()
{
  lock.lock();
  if (pending)
  {
    ZeDebug::out("Going to action \"%s\"", pending->name.c_str());
    current = std::move(pending);
  }
  lock.unlock();
}

void ZedProject::ActionManager::stopAll()
{
  lock.lock();
  cancelPendingAction();
  if (current) current->stopEvent.set();
  lock.unlock();
}

bool ZedProject::ActionManager::stopOnlyCurrent()
{
  lock.lock();
  if (current)
  {
    current->stopEvent.set();
    wakeEvent.set();
  }
  bool nonePending = !pending;
  lock.unlock();
  return nonePending;
}

void ZedProject::ActionManager::connectPeers(const ZedEndpoints &peers)
{
  lock.lock();
  if (current) current->connectPeers(peers);
  lock.unlock();
}

void ZedProject::ActionManager::pause()
{
  lock.lock();
  if (current) current->pause();
  lock.unlock();
}

void ZedProject::ActionManager::resume()
{
  lock.lock();
  if (current) current->resume();
  lock.unlock();
}

bool ZedProject::ActionManager::isPaused()
{
  lock.lock();
  bool paused = current && current->isPaused();
  lock.unlock();
  return paused;
}

void ZedProject::ActionManager::onPackPriorityChanged(const char *pack, uint32_t priority)
{
  lock.lock();
  if (current) current->onPackPriorityChanged(pack, priority);
  lock.unlock();
}
