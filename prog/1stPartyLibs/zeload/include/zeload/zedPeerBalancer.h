// The peer balancer: a torrent plug-in that weighs BitTorrent peers against HTTP URL seeds once a second.
#pragma once

#include <zeload/zedDownload.h>
#include <zeload/zedDownloadStats.h>
#include <zeload/zedHttpSeeds.h>
#include <zeload/zedTorrentView.h>

#include <libtorrent/extensions.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// While the torrent downloads: a download that stays at most minSpeed gets a highband seed (picked anew every 300
// downloading seconds while it stays slow, dropped once it is not); once a minute, with a desired speed, one more
// ordinary URL seed is added while slower than it (the slowest replaced at 8 URL seeds), and the slowest ordinary
// seed is removed and demoted in the pool while at least as fast. Runs on the network thread only.
class ZedProject::Download::PeerBalancer : public libtorrent::torrent_plugin
{
public:
  // Speeds in bytes per second (0: not set), time-outs in seconds; `stats` (may be null) takes the slowest-seed
  // gauge.
  PeerBalancer(std::shared_ptr<ZedTorrentView> torrent, const std::string &project, const std::string &version,
               ZedHttpSeeds &seeds, uint64_t minSpeed, uint64_t desiredSpeed, uint64_t foreignCdnTimeout,
               uint64_t firstForeignCheckTimeout, ZedDownloadStats *stats);

  void tick() override;

  // Samples the connections into speeds and seedSpeeds; the key of the slowest ordinary seed, or null.
  const std::string *manageSpeedsAndHttpSeeds();
  // Removes the URL seed (with the seeds sharing its endpoint), demotes it in the pool, reports its last rate.
  void disconnectSlowestHttpSeed(std::string url);
  // Releases the current highband seed and puts a free one, maybe the same, in its place.
  void rotateHighBand();
  // Takes the highband seed away while one is in use.
  void stopHighBand();

  SpeedStats speeds{60};
  std::map<std::string, SpeedStats, std::less<>> seedSpeeds; // ordinary seeds' latest rates, by URL
  ZedDownloadStats *stats;
  std::shared_ptr<ZedTorrentView> torrent;
  ZedHttpSeeds &seeds;
  std::string project, version;
  uint32_t tickCount = 0;     // downloading seconds seen
  uint32_t slowTicks = 0;     // downloading seconds slow since last cleared
  uint32_t rotationTicks = 0; // seconds since the highband seed was switched on
  bool slow = false;
  bool highbandOn = false;
  std::string currentHighbandSeed;
  uint64_t minSpeed, desiredSpeed;
  uint64_t foreignCdnTimeout;
  uint64_t firstForeignCheckTimeout;
};
