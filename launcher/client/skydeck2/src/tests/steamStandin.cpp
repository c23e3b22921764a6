// A stand-in Steam client library for the overlay glue's tests, built as libsteam_api.so; never installed.
//
// Every call is appended as one line to the file that STEAM_STANDIN_CALLS names, and so are the library's load
// (with its path) and unload. STEAM_STANDIN_INIT=fail makes SteamAPI_Init return false; =slow makes it wait until
// standin_release_init() is called (at most 30 s). standin_wait_init() waits until SteamAPI_Init was entered.
// Built with STANDIN_NO_UTILS, the library lacks SteamUtils, so the utilities come through the client interface.
#include "steamInterfaces.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
constexpr steam::HSteamPipe PIPE = 7;

void record(const std::string &line)
{
  const char *file = getenv("STEAM_STANDIN_CALLS");
  if (!file) return;
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t written = write(fd, text.data(), text.size());
  (void)written;
  close(fd);
}

bool initMode(const char *mode)
{
  const char *value = getenv("STEAM_STANDIN_INIT");
  return value && strcmp(value, mode) == 0;
}

std::mutex initLock;
std::condition_variable initChanged;
bool entered = false;
bool released = false;

void unexpectedSlot()
{
  record("unexpected slot");
  abort();
}

void setOverlayNotificationPosition(void *, int32_t position)
{
  record("SetOverlayNotificationPosition " + std::to_string(position));
}

bool overlayNeedsPresent(void *)
{
  record("BOverlayNeedsPresent");
  return true;
}

void *utilsMethods[steam::UTILS_SLOTS];
steam::Interface utils{utilsMethods};

void *getISteamUtils(void *, steam::HSteamPipe pipe, const char *version)
{
  record("GetISteamUtils " + std::to_string(pipe) + " " + version);
  return strcmp(version, steam::UTILS_VERSION) == 0 ? &utils : nullptr;
}

void *clientMethods[steam::CLIENT_SLOTS];
steam::Interface client{clientMethods};

// Where this library was loaded from.
std::string ownPath()
{
  Dl_info info;
  return dladdr(reinterpret_cast<void *>(&record), &info) && info.dli_fname ? info.dli_fname : "?";
}

__attribute__((constructor)) void onLoad()
{
  for (void *&slot : utilsMethods) slot = reinterpret_cast<void *>(&unexpectedSlot);
  for (void *&slot : clientMethods) slot = reinterpret_cast<void *>(&unexpectedSlot);
  utilsMethods[steam::UTILS_SET_OVERLAY_NOTIFICATION_POSITION] =
      reinterpret_cast<void *>(&setOverlayNotificationPosition);
  utilsMethods[steam::UTILS_BOVERLAY_NEEDS_PRESENT] = reinterpret_cast<void *>(&overlayNeedsPresent);
  clientMethods[steam::CLIENT_GET_ISTEAMUTILS] = reinterpret_cast<void *>(&getISteamUtils);
  record("load " + ownPath());
}

__attribute__((destructor)) void onUnload()
{
  record("unload");
}
} // namespace

STANDIN_EXPORT bool SteamAPI_Init()
{
  record("SteamAPI_Init");
  std::unique_lock<std::mutex> lock(initLock);
  entered = true;
  initChanged.notify_all();
  if (initMode("slow")) initChanged.wait_for(lock, std::chrono::seconds(30), [] { return released; });
  return !initMode("fail");
}

STANDIN_EXPORT void SteamAPI_Shutdown()
{
  record("SteamAPI_Shutdown");
}

#ifndef STANDIN_NO_UTILS
STANDIN_EXPORT void *SteamUtils()
{
  record("SteamUtils");
  return &utils;
}
#endif

STANDIN_EXPORT void *SteamInternal_CreateInterface(const char *version)
{
  record(std::string("SteamInternal_CreateInterface ") + version);
  return strcmp(version, steam::CLIENT_VERSION) == 0 ? &client : nullptr;
}

STANDIN_EXPORT steam::HSteamPipe SteamAPI_GetHSteamPipe()
{
  record("SteamAPI_GetHSteamPipe");
  return PIPE;
}

// Test hooks: waits (at most 30 s) until SteamAPI_Init has been entered; lets a slow one return.
STANDIN_EXPORT bool standin_wait_init()
{
  std::unique_lock<std::mutex> lock(initLock);
  return initChanged.wait_for(lock, std::chrono::seconds(30), [] { return entered; });
}

STANDIN_EXPORT void standin_release_init()
{
  std::lock_guard<std::mutex> lock(initLock);
  released = true;
  initChanged.notify_all();
}
