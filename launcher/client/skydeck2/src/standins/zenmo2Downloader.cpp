// The downloader stand-in: each call is a log line.
#include "zenmo2Downloader.h"

#include <debug/kor_log.h>
#include <zenmo2/zeSystem.h>

#include <cstdlib>

namespace
{
class DownloaderStandIn final : public IZenmo2Downloader
{
public:
  void setTrackerExchange(bool on) override { logdbg("Downloader stand-in: setTrackerExchange(%d)", on ? 1 : 0); }
  void enableStatsd() override { logdbg("Downloader stand-in: enableStatsd"); }
  void free() override
  {
    logdbg("Downloader stand-in: free");
#ifdef SKYDECK_TEST_HOOKS
    // Test builds: the release takes SKYDECK_TEST_RELEASE_MS milliseconds, as a real one stopping torrents may.
    if (const char *ms = getenv("SKYDECK_TEST_RELEASE_MS")) ZeSystem::sleep(unsigned(atoi(ms)));
#endif
    delete this;
  }
};
} // namespace

IZenmo2Downloader *zenmo2_create_downloader()
{
  logdbg("Downloader stand-in: created");
  return new DownloaderStandIn;
}
