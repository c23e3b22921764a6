// The Steam overlay glue; in this form Steam is never used.
#pragma once

class SteamPopupAsync
{
public:
  // Whether the glue was started: false in this form.
  static bool init();
  static void setTopRight();
  static void shutdown();
};
