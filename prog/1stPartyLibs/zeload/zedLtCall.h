// Calls of the torrent engine that may throw (a handle's calls do for a torrent that is gone): run with the
// exception logged as the engine's error.
#pragma once

#include <zenmo2/zeDebug.h>

#include <exception>
#include <utility>

// Runs `call`; true when it returned, false when it threw, the exception then logged as "LT error: %s" with its
// message.
template <typename Call> bool zed_lt_call(Call &&call)
{
  try
  {
    std::forward<Call>(call)();
    return true;
  }
  catch (const std::exception &e)
  {
    ZeDebug::out("LT error: %s", e.what());
    return false;
  }
}
