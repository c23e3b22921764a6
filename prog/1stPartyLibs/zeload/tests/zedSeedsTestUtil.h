// Helpers of the seed pool, statistics and balancer tests: a torrent view driven by the test, the SDK log's lines
// and statsd datagrams caught by socat.
#pragma once

#include <zeload/zedTorrentView.h>

#include <kor_testProcesses.h>
#include <kor_testSupport.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

class LogCapture;

// A torrent whose state, connections and rates the test sets; its changes are recorded in `calls`.
class FakeTorrent final : public ZedTorrentView
{
public:
  // This second's connections: p2p rates, and (URL, rate) per URL-seed connection (an empty URL: unknown).
  void connect(const std::vector<int32_t> &p2p, const std::vector<std::pair<std::string, int32_t>> &urlSeeds);

  State state() override { return current; }
  const std::vector<Peer> &peers() override { return list; }
  const std::set<std::string> &urlSeeds() override { return seeds; }
  void addUrlSeed(const std::string &url) override;
  void removeUrlSeed(const std::string &url, std::vector<std::string> *sharing = nullptr) override;
  void addTracker(const std::string &url) override { calls.push_back("tracker " + url); }

  State current = libtorrent::torrent_status::downloading;
  std::set<std::string> seeds;
  std::vector<std::string> calls; // "add URL", "remove URL", "tracker URL"

private:
  std::set<std::string> texts; // what the peers' views point into
  std::vector<Peer> list;
};

// The SDK log's lines captured so far, line ends dropped.
std::vector<std::string> log_lines(LogCapture &log);

// socat as the statsd server on a free port of 127.0.0.1, and the statsd client sending to it in the tagged form
// (the fixed tags are left out of what `take` gives).
class StatsdSink
{
public:
  StatsdSink();
  ~StatsdSink();
  StatsdSink(const StatsdSink &) = delete;
  StatsdSink &operator=(const StatsdSink &) = delete;

  // The datagrams that arrived since the last call, in order, e.g. "error,error=stuck:1|c": a marker is sent and
  // waited for (at most 20 s), so everything sent before the call is there.
  std::vector<std::string> take();

private:
  TempDir dir;
  std::string file = dir / "received";
  int pid = -1;
  size_t consumed = 0;
  int marks = 0;
};
