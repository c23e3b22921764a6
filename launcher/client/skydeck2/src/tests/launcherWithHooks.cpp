// The launcher with the stand-ins of the run tests, set through the environment: SKYDECK_TEST_RELEASE_MS makes the
// downloader's release take that many milliseconds longer, as one stopping torrents may,
// SKYDECK_TEST_RESUME_PERIOD_MS is the period in milliseconds of a download's resume-file saves,
// SKYDECK_TEST_SOURCES_LOST_MS the time in milliseconds without data from any source that ends a download, and
// SKYDECK_TEST_STATS_HOST is the metrics server's host in place of the maker's.
#include "shell.h"
#include "statSender.h"

#include <zeload/zedDownload.h>
#include <zenmo2/zeSystem.h>

#include <cstdlib>

namespace
{
unsigned releaseMs = 0;

void slowRelease()
{
  ZeSystem::sleep(releaseMs);
}
} // namespace

int main(int argc, char **argv)
{
  if (const char *ms = getenv("SKYDECK_TEST_RESUME_PERIOD_MS"))
    ZedProject::Download::resumeSavePeriodMs = uint32_t(strtoul(ms, nullptr, 10));
  if (const char *ms = getenv("SKYDECK_TEST_SOURCES_LOST_MS"))
    ZedProject::Download::sourcesLostTimeoutMs = uint32_t(strtoul(ms, nullptr, 10));
  if (const char *host = getenv("SKYDECK_TEST_STATS_HOST")) stat_sender.host = host;
  if (const char *ms = getenv("SKYDECK_TEST_RELEASE_MS"))
  {
    releaseMs = unsigned(strtoul(ms, nullptr, 10));
    downloader_release_hook = slowRelease;
  }
  return launcher_main(argc, argv);
}
