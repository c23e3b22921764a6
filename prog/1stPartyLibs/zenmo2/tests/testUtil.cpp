// Helpers of the SDK tests.
#include "testUtil.h"

namespace
{
// The sinks are plain functions without a context argument, so the captured pieces live here and
// all LogCapture objects share them. The lock lets other threads log while a test reads.
std::mutex captureLock;
std::vector<std::string> redirectedPieces, externalPieces;
} // namespace

LogCapture::LogCapture()
{
  oldNewLine = ZeDebug::appendNewLine;
  oldNewLineExternal = ZeDebug::appendNewLineExternal;
  oldThreads = ZeDebug::debugThreads;
  // Emptied before the sink goes in, or the pieces of an earlier capture would count for this
  // test.
  clear();
  oldRedirect = ZeDebug::redirectDebug(&LogCapture::toRedirect);
  // The external sink stays off until a test calls captureExternal().
  oldExternal = ZeDebug::setExternalDebug(nullptr);
}

LogCapture::~LogCapture()
{
  ZeDebug::redirectDebug(oldRedirect);
  ZeDebug::setExternalDebug(oldExternal);
  ZeDebug::appendNewLine = oldNewLine;
  ZeDebug::appendNewLineExternal = oldNewLineExternal;
  ZeDebug::debugThreads = oldThreads;
}

void LogCapture::toRedirect(const char *text)
{
  std::lock_guard<std::mutex> guard(captureLock);
  redirectedPieces.emplace_back(text);
}

void LogCapture::toExternal(const char *text)
{
  std::lock_guard<std::mutex> guard(captureLock);
  externalPieces.emplace_back(text);
}

std::vector<std::string> LogCapture::redirected()
{
  std::lock_guard<std::mutex> guard(captureLock);
  // A copy made under the lock, so the caller can loop over it while logging goes on.
  return redirectedPieces;
}

std::vector<std::string> LogCapture::external()
{
  std::lock_guard<std::mutex> guard(captureLock);
  return externalPieces;
}

bool LogCapture::contains(const std::string &text)
{
  std::lock_guard<std::mutex> guard(captureLock);
  // Each piece is searched by itself; a text split over two pieces isn't found.
  for (const std::string &piece : redirectedPieces)
    if (piece.find(text) != std::string::npos) return true;
  return false;
}

void LogCapture::clear()
{
  std::lock_guard<std::mutex> guard(captureLock);
  redirectedPieces.clear();
  externalPieces.clear();
}
