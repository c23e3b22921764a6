// Download statistics: windows of rate samples, the metric sender of one download and its torrent plug-in.
#pragma once

#include <zeload/zedTorrentView.h>

#include <libtorrent/extensions.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The newest `window` samples of (p2p, HTTP) rates in bytes per second; no allocation after construction.
class SpeedStats
{
public:
  using Sample = std::pair<uint64_t, uint64_t>; // (p2p, HTTP)

  // A window below 1 is 1.
  explicit SpeedStats(int32_t window = 1);

  // The newest sample; the oldest is dropped when the window is full.
  void push(uint64_t p2p, uint64_t http);
  // Integer means of the newest n samples (all for 0); (0, 0) without samples.
  Sample avg(uint64_t n) const;
  // The sample with the largest HTTP (p2p) rate among the newest n (all for 0); the newest of equal maxima wins;
  // (0, 0) when every such rate is 0.
  Sample maxHttp(uint64_t n) const { return largest(n, &Sample::second); }
  Sample maxP2p(uint64_t n) const { return largest(n, &Sample::first); }
  // The i-th newest sample, i < sampleCount.
  const Sample &newest(uint64_t i) const { return samples[(head + samples.size() - 1 - i) % samples.size()]; }

  std::vector<Sample> samples; // a ring of `window` slots; the newest just before `head`
  uint64_t sampleCount = 0;
  int32_t window;

private:
  Sample largest(uint64_t n, uint64_t Sample::*part) const;
  size_t head = 0;
};

// The metrics of one download: its counters and gauges, and the periodic rates once a minute while the switch
// is on. counter and gauge touch no member and may be called from any thread; the rest runs on the network thread.
class ZedDownloadStats
{
public:
  explicit ZedDownloadStats(const std::atomic<bool> &statsdEnabled) : statsdEnabled(statsdEnabled) {}
  virtual ~ZedDownloadStats() = default;

  // The statsd counter `name` of 1, tagged tagName=tagValue (untagged when tagName is null), logged.
  void counter(const char *name, const char *tagName = nullptr, const char *tagValue = nullptr);
  // A statsd gauge increment of `value` for `name`, logged.
  void gauge(const char *name, int32_t value);
  // Prunes hosts silent for a full window; every 60th downloading second with the switch on, sends the means.
  void sendStats();

  // The metric name `format` (one "%s") filled with the host, "." and "-" written as "_".
  static std::string hostMetric(const char *format, std::string_view host);

  uint32_t downloadTicks = 0; // consecutive downloading seconds
  std::map<std::string, SpeedStats, std::less<>> hostSpeeds;
  SpeedStats speeds{60};
  const std::atomic<bool> &statsdEnabled; // the downloader's switch, read on every call
};

// The statistics plug-in of a download torrent: samples its rates once a second while it downloads, and while it
// is finished or seeding counts seeding minutes and adds the seed trackers after five of them.
class ZedDownloadStatsLt : public libtorrent::torrent_plugin, public ZedDownloadStats
{
public:
  // Hosts and their summed rates in ascending host order; the hosts are the view's texts.
  using HostRates = std::vector<std::pair<std::string_view, int32_t>>;

  ZedDownloadStatsLt(std::shared_ptr<ZedTorrentView> torrent, const std::set<std::string> &seedTrackers,
                     const std::atomic<bool> &statsdEnabled);

  // Adds the connections' rates: URL seeds' to http, the others' to p2p.
  void getSpeed(int32_t &p2p, int32_t &http) const;
  // The URL seeds' rates summed by host.
  void getDownloads(HostRates &out) const;
  void tick() override;

  std::shared_ptr<ZedTorrentView> torrent;
  std::set<std::string> seedTrackers;
  bool seedTrackersAdded = false;
  uint32_t seedTicks = 0; // consecutive finished or seeding seconds

private:
  HostRates downloads; // this second's, kept to reuse its room
};
