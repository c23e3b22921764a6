// The Steam overlay glue: when Steam started the launcher, the Steam API is initialised on a worker thread and the
// overlay's notifications are moved to the window's top right corner. Nothing else of Steam is used.
#pragma once

#include <zenmo2/zeBetterThread.h>

// Process-wide operations over state guarded by one recursive lock.
class SteamPopupAsync
{
public:
  // Main thread, once at start-up: loads libsteam_api.so from the working folder when Steam started the process
  // and hands the API's initialisation to running_threads. Whether the glue was started (the shell's
  // steamEnabled); false, logged, when not started by Steam or the library is missing or can't be loaded.
  static bool init();
  // Sets the overlay position to top right once initialised; before that, remembers the request for the worker.
  static void setTopRight();
  // After initialisation: SteamAPI_Shutdown and the library closed; otherwise nothing.
  static void shutdown();
  // The utilities interface's BOverlayNeedsPresent once initialised; otherwise false.
  static bool overlayNeedRedraw();
};

// The worker of init: looks the API up, initialises it and gets the utilities interface. On any failure or stop
// request the library is closed again, without SteamAPI_Shutdown.
class SteamInitAsync final : public ZeBetterThread
{
public:
  SteamInitAsync() : ZeBetterThread("Steam API initialization") {}
  ~SteamInitAsync() override;
  void action() override;
};
