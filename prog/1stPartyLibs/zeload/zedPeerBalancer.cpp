// The peer balancer's tick: sampling, the highband seed's switching and rotation, and the one-minute evaluation.
#include <zeload/zedPeerBalancer.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeStr.h>
#include <zenmo2/zeUrl.h>

#include <sys/types.h>

#include <vector>

namespace
{
// Limits only the seeds the one-minute evaluation adds; rotateHighBand adds its seed without
// looking at the count.
constexpr size_t MAX_URL_SEEDS = 8;

std::string rate_text(uint64_t rate)
{
  return ZeStr::bytesString(long(rate), "GB/s", "MB/s", "KB/s", "B/s");
}
} // namespace

// A speed of 0 switches its rules off: without minSpeed the highband seed is never turned on,
// without desiredSpeed no ordinary seed is added or dropped. Both timeouts are counted in ticks.
ZedProject::Download::PeerBalancer::PeerBalancer(std::shared_ptr<ZedTorrentView> torrent, const std::string &project,
                                                 const std::string &version, ZedHttpSeeds &seeds, uint64_t minSpeed,
                                                 uint64_t desiredSpeed, uint64_t foreignCdnTimeout,
                                                 uint64_t firstForeignCheckTimeout, ZedDownloadStats *stats)
    : stats(stats), torrent(std::move(torrent)), seeds(seeds), project(project), version(version), minSpeed(minSpeed),
      desiredSpeed(desiredSpeed), foreignCdnTimeout(foreignCdnTimeout),
      firstForeignCheckTimeout(firstForeignCheckTimeout)
{
}

void ZedProject::Download::PeerBalancer::tick()
{
  // Ticks in another state count for nothing, so the timeouts and the minute below measure
  // downloading time only.
  if (torrent->state() != libtorrent::torrent_status::downloading) return;
  tickCount++;

  // The equality fires once per slow period; slowTicks starts over when the evaluation finds the
  // speed good again.
  if (minSpeed && slow && ++slowTicks == foreignCdnTimeout)
  {
    highbandOn = true;
    // Zero makes the modulo test below pick a seed in this same tick.
    rotationTicks = 0;
    ZeDebug::out("Couldn't reach average %s and turned on highband HTTP seed", rate_text(minSpeed).c_str());
  }

  const std::string *slowest = manageSpeedsAndHttpSeeds();

  bool rotated = false;
  // From 60 on the early check is left out, as the evaluation at tick 60 judges the speed anyway.
  if (tickCount == firstForeignCheckTimeout && firstForeignCheckTimeout < 60)
  {
    SpeedStats::Sample http = speeds.maxHttp(0), p2p = speeds.maxP2p(0);
    SpeedStats::Sample best = http.first + http.second > p2p.first + p2p.second ? http : p2p;
    uint64_t total = best.first + best.second;
    bool tooSlow = minSpeed && total <= minSpeed;
    ZeDebug::out("After %zd sec downloading max p2p: %s; http: %s; total: %s that is %s than minimal %s",
                 ssize_t(firstForeignCheckTimeout), rate_text(best.first).c_str(), rate_text(best.second).c_str(),
                 rate_text(total).c_str(), tooSlow ? "less" : "more", rate_text(minSpeed).c_str());
    if (tooSlow)
    {
      ZeDebug::out("Turned on highband HTTP seed usage");
      rotationTicks = 0;
      slow = highbandOn = true;
      rotateHighBand();
      // The seed was picked just now: counting this tick and skipping the block below puts the
      // next rotation exactly 300 ticks later.
      rotationTicks++;
      rotated = true;
    }
  }

  if (highbandOn && !rotated)
  {
    // A recovered speed does not stop the highband seed at once; it stays until the running 300
    // ticks are over.
    if (rotationTicks % 300 == 0)
    {
      if (slow)
        rotateHighBand();
      else
        stopHighBand();
    }
    rotationTicks++;
  }

  if (tickCount % 60) return;

  auto [p2p, http] = speeds.avg(0);
  uint64_t total = p2p + http;
  ZeDebug::out("Avg speed: p2p: %s; http: %s; total: %s. Desired speed: %s", rate_text(p2p).c_str(),
               rate_text(http).c_str(), rate_text(total).c_str(),
               desiredSpeed ? rate_text(desiredSpeed).c_str() : "n/a");
  if (minSpeed)
  {
    // Two thresholds keep the state from flapping. With a minimum of 100 and a desired speed of
    // 500, a total of 100 sets slow, 300 then leaves it set, and 500 clears it; 300 alone would
    // not have set it.
    slow = slow ? total < (desiredSpeed ? desiredSpeed : minSpeed) : total <= minSpeed;
    if (!slow) slowTicks = 0;
  }
  if (!desiredSpeed) return;
  if (total >= desiredSpeed)
  {
    if (slowest) disconnectSlowestHttpSeed(*slowest);
    return;
  }
  if (torrent->urlSeeds().size() >= MAX_URL_SEEDS && slowest) disconnectSlowestHttpSeed(*slowest);
  // Read again after the removal: a new seed is requested only if a place is free.
  if (torrent->urlSeeds().size() >= MAX_URL_SEEDS) return;
  std::string url = seeds.getSeed(project, version);
  if (url.empty()) return;
  torrent->addUrlSeed(url);
  ZeDebug::out("HTTP seed %s added", url.c_str());
}

// Takes one speed sample per tick and returns the ordinary seed with the lowest average, or null
// when none was sampled. The pointer is to a key of seedSpeeds and dies with that entry.
const std::string *ZedProject::Download::PeerBalancer::manageSpeedsAndHttpSeeds()
{
  int32_t p2p = 0, http = 0;
  for (const ZedTorrentView::Peer &peer : torrent->peers())
  {
    if (!peer.urlSeed)
    {
      p2p += peer.rate;
      continue;
    }
    http += peer.rate;
    // A highband seed counts in the total but is never a candidate for removal as the slowest.
    if (peer.url.empty() || seeds.isHighSeed(peer.url)) continue;
    auto entry = seedSpeeds.find(peer.url);
    if (entry == seedSpeeds.end()) entry = seedSpeeds.emplace(std::string(peer.url), SpeedStats()).first;
    entry->second.push(0, uint64_t(peer.rate));
  }
  speeds.push(uint64_t(p2p), uint64_t(http));

  const std::string *slowest = nullptr;
  uint64_t lowest = 0;
  for (const auto &[url, s] : seedSpeeds)
  {
    uint64_t average = s.avg(0).second;
    // On equal averages the seed met first stays: of 40, 25 and 25 the first 25 is returned.
    if ((slowest && average >= lowest) || seeds.isHighSeed(url)) continue;
    slowest = &url;
    lowest = average;
  }
  return slowest;
}

// Takes the URL by value, since the caller's string is the key of the entry erased here.
void ZedProject::Download::PeerBalancer::disconnectSlowestHttpSeed(std::string url)
{
  auto entry = seedSpeeds.find(url);
  if (entry == seedSpeeds.end()) entry = seedSpeeds.emplace(url, SpeedStats()).first;
  uint64_t average = entry->second.avg(0).second;
  ZeDebug::out("Slowest HTTP seed %s with average speed %s", url.c_str(), rate_text(average).c_str());
  // Seeds at one address and port are told apart by no connection: they go together.
  std::vector<std::string> removed;
  torrent->removeUrlSeed(url, &removed);
  // The requested seed goes in front, so it is recalled and forgotten even when no other went with
  // it.
  removed.insert(removed.begin(), url);
  for (const std::string &u : removed)
  {
    seeds.recallLowerTier(u);
    ZeDebug::out("HTTP seed %s removed", u.c_str());
    seedSpeeds.erase(u);
  }
  if (stats)
    stats->gauge(ZedDownloadStats::hostMetric("slowest_%s", ZeUrl(url).host()).c_str(), int32_t(average / 1024));
}

void ZedProject::Download::PeerBalancer::rotateHighBand()
{
  std::string previous = currentHighbandSeed;
  if (!previous.empty()) seeds.recall(previous);
  currentHighbandSeed = seeds.getHighSeed(project, version);
  // The same seed again, or still none: the torrent is left as it is.
  if (currentHighbandSeed == previous) return;
  ZeDebug::out("Current highband HTTP seed changed from %s to %s", previous.c_str(), currentHighbandSeed.c_str());
  if (!previous.empty()) torrent->removeUrlSeed(previous);
  if (!currentHighbandSeed.empty()) torrent->addUrlSeed(currentHighbandSeed);
}

void ZedProject::Download::PeerBalancer::stopHighBand()
{
  if (!highbandOn) return;
  ZeDebug::out("Highband HTTP seed %s removed", currentHighbandSeed.c_str());
  if (!currentHighbandSeed.empty()) torrent->removeUrlSeed(currentHighbandSeed);
  highbandOn = false;
  seeds.recall(currentHighbandSeed);
  // Left empty, so that a later rotateHighBand has no previous seed to recall or remove a second
  // time.
  currentHighbandSeed.clear();
}
