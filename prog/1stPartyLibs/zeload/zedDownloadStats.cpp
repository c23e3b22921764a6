// Download statistics: the sample windows, the metric sender and the statistics plug-in's once-a-second tick.
#include <zeload/zedDownloadStats.h>

#include <statsd/statsd.h>
#include <zenmo2/zeDebug.h>

#include <algorithm>

// Collects download speeds in ring buffers of samples and turns their averages into metrics.
// tick() drives it by the torrent's state: while downloading, it pushes one sample into the
// overall window and one into each known host's window, then calls sendStats(), which drops idle
// hosts and reports on every 60th tick. The tick counters restart when the state changes, so the
// waits count unbroken downloading or seeding only. A window below 1 is raised to 1, since push()
// takes a remainder by it.
SpeedStats::SpeedStats(int32_t window) : window(window < 1 ? 1 : window)
{
  samples.reserve(size_t(this->window));
}

void SpeedStats::push(uint64_t p2p, uint64_t http)
{
  if (samples.size() < size_t(window))
  {
    samples.emplace_back(p2p, http);
    // While the window fills, head is the next free slot and wraps to 0 with the last one. With a
    // window of 3 it goes 1, 2, 0, so the fourth push overwrites the oldest sample.
    head = samples.size() % size_t(window);
  }
  else
  {
    samples[head] = {p2p, http};
    head = (head + 1) % size_t(window);
  }
  sampleCount = samples.size();
}

SpeedStats::Sample SpeedStats::avg(uint64_t n) const
{
  if (!sampleCount) return {0, 0};
  // An n of 0 asks for the whole window, and a larger n is cut to the samples there are.
  uint64_t count = n && n < sampleCount ? n : sampleCount;
  Sample sum{0, 0};
  for (uint64_t i = 0; i < count; i++)
  {
    sum.first += newest(i).first;
    sum.second += newest(i).second;
  }
  return {sum.first / count, sum.second / count};
}

SpeedStats::Sample SpeedStats::largest(uint64_t n, uint64_t Sample::*part) const
{
  uint64_t count = n && n < sampleCount ? n : sampleCount;
  Sample best{0, 0};
  for (uint64_t i = 0; i < count; i++)
    if (newest(i).*part > best.*part) best = newest(i);
  return best;
}

void ZedDownloadStats::counter(const char *name, const char *tagName, const char *tagValue)
{
  if (!tagName)
  {
    statsd::counter(name, 1);
    ZeDebug::out("Stat %s=1", name);
    return;
  }
  statsd::counter(name, 1, statsd::MetricTag{tagName, tagValue});
  ZeDebug::out("Stat %s=1, %s=%s", name, tagName, tagValue ? tagValue : "");
}

void ZedDownloadStats::gauge(const char *name, int32_t value)
{
  statsd::gauge_inc(name, value);
  ZeDebug::out("Stat %s=%d", name, value);
}

std::string ZedDownloadStats::hostMetric(const char *format, std::string_view host)
{
  std::string safe(host);
  std::replace(safe.begin(), safe.end(), '.', '_');
  std::replace(safe.begin(), safe.end(), '-', '_');
  // Measured first, then written: "http_%s" with host "a-b.c" gives "http_a_b_c", 10 characters,
  // and the terminator falls on the string's own.
  int length = snprintf(nullptr, 0, format, safe.c_str());
  std::string name(size_t(length > 0 ? length : 0), '\0');
  snprintf(name.data(), name.size() + 1, format, safe.c_str());
  return name;
}

void ZedDownloadStats::sendStats()
{
  for (auto it = hostSpeeds.begin(); it != hostSpeeds.end();)
  {
    const SpeedStats &s = it->second;
    // A host goes only when its window is full and averages 0; the division rounds down, so 60
    // samples adding up to 59 count as idle too. This runs on every call, not just on reporting
    // ticks.
    it = s.sampleCount == uint64_t(s.window) && s.avg(0).second == 0 ? hostSpeeds.erase(it) : std::next(it);
  }
  if (!statsdEnabled || downloadTicks % 60) return;
  auto [p2p, http] = speeds.avg(0);
  uint64_t total = p2p + http;
  if (total < 1024) counter("error", "error", "stuck");
  gauge("download_kbs", int32_t(total / 1024));
  gauge("download_p2p_kbs", int32_t(p2p / 1024));
  gauge("download_http_kbs", int32_t(http / 1024));
  for (const auto &[host, s] : hostSpeeds) gauge(hostMetric("http_%s", host).c_str(), int32_t(s.avg(0).second / 1024));
}

ZedDownloadStatsLt::ZedDownloadStatsLt(std::shared_ptr<ZedTorrentView> torrent,
                                       const std::set<std::string> &seedTrackers,
                                       const std::atomic<bool> &statsdEnabled)
    : ZedDownloadStats(statsdEnabled), torrent(std::move(torrent)), seedTrackers(seedTrackers)
{
}

void ZedDownloadStatsLt::getSpeed(int32_t &p2p, int32_t &http) const
{
  for (const ZedTorrentView::Peer &peer : torrent->peers()) (peer.urlSeed ? http : p2p) += peer.rate;
}

void ZedDownloadStatsLt::getDownloads(HostRates &out) const
{
  out.clear();
  for (const ZedTorrentView::Peer &peer : torrent->peers())
  {
    if (!peer.urlSeed || peer.host.empty()) continue;
    // Keeps the list sorted by host with one summed entry per host; the merge in tick() depends on
    // that order.
    auto at = std::lower_bound(out.begin(), out.end(), peer.host,
                               [](const auto &entry, std::string_view host) { return entry.first < host; });
    if (at == out.end() || at->first != peer.host) at = out.insert(at, {peer.host, 0});
    at->second += peer.rate;
  }
}

void ZedDownloadStatsLt::tick()
{
  ZedTorrentView::State state = torrent->state();
  if (state == libtorrent::torrent_status::finished || state == libtorrent::torrent_status::seeding)
  {
    seedTicks++;
    if (seedTicks >= 300)
    {
      if (!seedTrackersAdded)
      {
        for (const std::string &url : seedTrackers)
        {
          ZeDebug::out("Using seed tracker %s", url.c_str());
          torrent->addTracker(url);
        }
        seedTrackersAdded = true;
      }
      if (seedTicks % 60 == 0) counter("seeder");
    }
    downloadTicks = 0;
    return;
  }
  seedTicks = 0;
  if (state != libtorrent::torrent_status::downloading)
  {
    downloadTicks = 0;
    return;
  }
  downloadTicks++;
  int32_t p2p = 0, http = 0;
  getSpeed(p2p, http);
  speeds.push(uint64_t(p2p), uint64_t(http));
  getDownloads(downloads);
  for (const auto &[host, rate] : downloads)
    if (hostSpeeds.find(host) == hostSpeeds.end()) hostSpeeds.emplace(std::string(host), SpeedStats(60));
  // Both lists are walked side by side in host order. With b and d known and only d loading, b
  // gets 0 and d its rate; without those zeros an idle host's average would never fall and
  // sendStats() would keep it.
  auto rate = downloads.begin();
  for (auto &[host, s] : hostSpeeds)
  {
    while (rate != downloads.end() && rate->first < host) ++rate;
    s.push(0, rate != downloads.end() && rate->first == host ? uint64_t(rate->second) : 0);
  }
  sendStats();
}
