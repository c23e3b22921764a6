// The Steam overlay glue: the client library loaded from the working folder, its API initialised on a worker.
#include "steamPopup.h"

#include "script/scriptApi.h"
#include "steamInterfaces.h"

#include <debug/kor_log.h>
#include <zenmo2/zeBetterThreadPool.h>
#include <zenmo2/zeCriticalSection.h>
#include <zenmo2/zeSysHandle.h>

#include <dlfcn.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr const char *LIBRARY_NAME = "libsteam_api.so";

struct DlClose
{
  void operator()(void *library) const { dlclose(library); }
};

// The glue's state, read and written under crit. The library still held at process end is closed with apiDll.
ZeCriticalSection crit;
ZeSysHandle<void *, DlClose> apiDll;
bool inited = false;
bool setTopRightAfterInit = false;
void *steamUtils = nullptr;
steam::SteamAPI_ShutdownFn callSteamAPI_Shutdown = nullptr;

typedef std::lock_guard<ZeCriticalSection> CritLock;

// The library's export `name`, or null (also without a library).
template <typename Fn> Fn lookup(const char *name)
{
  CritLock lock(crit);
  return apiDll ? reinterpret_cast<Fn>(dlsym(apiDll.get(), name)) : nullptr;
}

// The absolute path of the library in the working folder; empty when that folder can't be named.
std::string libraryPath()
{
  char folder[4096];
  if (!getcwd(folder, sizeof(folder))) return std::string();
  return std::string(folder) + "/" + LIBRARY_NAME;
}

void setPositionTopRight()
{
  steam::method<steam::SetOverlayNotificationPositionFn>(steamUtils, steam::UTILS_SET_OVERLAY_NOTIFICATION_POSITION)(
      steamUtils, steam::POSITION_TOP_RIGHT);
}

// The worker's release step: logs `why` (when given) and closes the library, without SteamAPI_Shutdown.
void release(const char *why)
{
  if (why) logdbg("%s", why);
  CritLock lock(crit);
  apiDll.reset();
  callSteamAPI_Shutdown = nullptr;
}

// The utilities interface through the client interface; null when it can't be had (logged) or on a stop request.
void *utilsFromClient(const ZeEvent &stop)
{
  auto createInterface = lookup<steam::SteamInternal_CreateInterfaceFn>("SteamInternal_CreateInterface");
  if (!createInterface)
  {
    logdbg("Both SteamUtils() and SteamInternal_CreateInterface() not found in steam_api.dll");
    return nullptr;
  }
  auto getPipe = lookup<steam::SteamAPI_GetHSteamPipeFn>("SteamAPI_GetHSteamPipe");
  if (!getPipe)
  {
    logdbg("SteamAPI_GetHSteamPipe not found in steam_api library");
    return nullptr;
  }
  void *client = createInterface(steam::CLIENT_VERSION);
  if (!client)
  {
    logdbg("SteamInternal_CreateInterface() returned NULL");
    return nullptr;
  }
  if (stop.check()) return nullptr;
  void *utils = steam::method<steam::GetISteamUtilsFn>(client, steam::CLIENT_GET_ISTEAMUTILS)(client, getPipe(),
                                                                                              steam::UTILS_VERSION);
  if (!utils) logdbg("ISteamClient::GetISteamUtils() returned NULL");
  return utils;
}
} // namespace

bool SteamPopupAsync::init()
{
  if (!is_launched_from_steam())
  {
    logdbg("Not using Steam API because isn't running under Steam");
    return false;
  }
  // The file checked is the file loaded: the bare name would be searched on the loader's path instead.
  std::string path = libraryPath();
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0)
  {
    logdbg("%s not found, Steam API inaccessible", LIBRARY_NAME);
    return false;
  }
  {
    CritLock lock(crit);
    apiDll.reset(dlopen(path.c_str(), RTLD_LAZY));
    if (!apiDll)
    {
      logdbg("Couldn't load %s, Steam API inaccessible", LIBRARY_NAME);
      return false;
    }
  }
  running_threads.add(new SteamInitAsync);
  return true;
}

void SteamPopupAsync::setTopRight()
{
  CritLock lock(crit);
  if (inited)
    setPositionTopRight();
  else
    setTopRightAfterInit = true;
}

void SteamPopupAsync::shutdown()
{
  CritLock lock(crit);
  if (!inited) return;
  callSteamAPI_Shutdown();
  apiDll.reset();
  callSteamAPI_Shutdown = nullptr;
  steamUtils = nullptr;
  inited = false;
}

bool SteamPopupAsync::overlayNeedRedraw()
{
  CritLock lock(crit);
  if (!inited) return false;
  return steam::method<steam::BOverlayNeedsPresentFn>(steamUtils, steam::UTILS_BOVERLAY_NEEDS_PRESENT)(steamUtils);
}

SteamInitAsync::~SteamInitAsync()
{
  stopEvent.set();
  wait(0xFFFFFFFF);
}

void SteamInitAsync::action()
{
  if (stopEvent.check()) return;
  auto apiInit = lookup<steam::SteamAPI_InitFn>("SteamAPI_Init");
  if (!apiInit) return release("SteamAPI_Init not found in steam_api library");
  auto apiShutdown = lookup<steam::SteamAPI_ShutdownFn>("SteamAPI_Shutdown");
  if (!apiShutdown) return release("SteamAPI_Shutdown not found in steam_api library");
  {
    CritLock lock(crit);
    callSteamAPI_Shutdown = apiShutdown;
  }
  auto getUtils = lookup<steam::SteamUtilsFn>("SteamUtils");

  if (stopEvent.check()) return release(nullptr);
  if (!apiInit()) return release("SteamAPI_Init() returned false");

  if (stopEvent.check()) return release(nullptr);
  void *utils = nullptr;
  if (getUtils)
  {
    utils = getUtils();
    if (!utils) return release("SteamUtils() returned NULL");
  }
  else
  {
    utils = utilsFromClient(stopEvent);
    if (!utils) return release(nullptr);
  }

  logdbg("Steam API initialized");
  if (stopEvent.check()) return;

  CritLock lock(crit);
  steamUtils = utils;
  inited = true;
  if (setTopRightAfterInit)
  {
    setPositionTopRight();
    setTopRightAfterInit = false;
  }
}
