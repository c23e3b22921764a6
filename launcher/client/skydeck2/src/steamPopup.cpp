// The Steam overlay glue in its least form: never started.
#include "steamPopup.h"

bool SteamPopupAsync::init()
{
  return false;
}

void SteamPopupAsync::setTopRight() {}

void SteamPopupAsync::shutdown() {}
