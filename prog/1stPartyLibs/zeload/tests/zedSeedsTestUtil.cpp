// Helpers of the seed pool, statistics and balancer tests.
#include "zedSeedsTestUtil.h"

#include <statsd/statsd.h>
#include <zenmo2/zeUrl.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace
{
// The tags as they stand in each datagram, in the order the client writes them: `take` matches its
// marker with them, and `split_datagrams` strips them.
const std::string FIXED_TAGS = ",env=test,circuit=c,application=a,project=p";

// Cuts the run-together datagrams after each type ("|c" or "|g").
std::vector<std::string> split_datagrams(const std::string &text)
{
  std::vector<std::string> out;
  size_t start = 0;
  // With `i + 1 < size()` an empty text gives no datagrams; `size() - 1` would wrap around. Text
  // after the last type is dropped.
  for (size_t i = 0; i + 1 < text.size(); i++)
  {
    if (text[i] != '|' || (text[i + 1] != 'c' && text[i + 1] != 'g')) continue;
    // For "a:1|cb:2|g" the first cut is at i = 3: substr(0, 5) gives "a:1|c", and the next
    // datagram starts at 5.
    std::string line = text.substr(start, i + 2 - start);
    for (size_t at; (at = line.find(FIXED_TAGS)) != std::string::npos;) line.erase(at, FIXED_TAGS.size());
    out.push_back(line);
    start = i + 2;
  }
  return out;
}
} // namespace

void FakeTorrent::connect(const std::vector<int32_t> &p2p, const std::vector<std::pair<std::string, int32_t>> &urlSeeds)
{
  list.clear();
  for (int32_t rate : p2p) list.push_back({rate, false, {}, {}});
  for (const auto &[url, rate] : urlSeeds)
  {
    // The peers keep views of these strings. Set nodes don't move on insert and `texts` is not
    // emptied here, so the views stay valid.
    const std::string &u = *texts.insert(url).first;
    const std::string &h = *texts.insert(url.empty() ? std::string() : ZeUrl(url).host()).first;
    list.push_back({rate, true, u, h});
  }
}

void FakeTorrent::addUrlSeed(const std::string &url)
{
  seeds.insert(url);
  calls.push_back("add " + url);
}

void FakeTorrent::removeUrlSeed(const std::string &url, std::vector<std::string> *sharing)
{
  seeds.erase(url);
  calls.push_back("remove " + url);
  // The fake reports no other URL on the same connection, and whatever the caller's vector held is
  // gone.
  if (sharing) sharing->clear();
}

std::vector<std::string> log_lines(LogCapture &log)
{
  std::vector<std::string> lines;
  // A copy, since the line ends are cut from it in place.
  for (std::string piece : log.redirected())
  {
    while (!piece.empty() && piece.back() == '\n') piece.pop_back();
    if (!piece.empty()) lines.push_back(piece);
  }
  return lines;
}

StatsdSink::StatsdSink()
{
  // A free UDP port: bound and given back at once.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof(address));
  // Port 0 in the bind lets the kernel choose; the chosen port is read back here.
  getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
  int port = ntohs(address.sin_port);
  close(probe);
  pid = spawn_group({"socat", "-u", "UDP-RECV:" + std::to_string(port) + ",bind=127.0.0.1", "-"}, file);
  EXPECT_GT(pid, 0) << "socat did not start";
  const char *const keys[] = {nullptr};
  statsd::shutdown();
  EXPECT_TRUE(statsd::init(nullptr, keys, "127.0.0.1", port, statsd::Env::test, {"c"}, {"a"}, {}, {"p"}, {}));
  // Ready once a first datagram has come through.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // UDP sent before socat listens is lost, so the counter is repeated until something lands in the
  // file.
  while (read_file(file).empty() && std::chrono::steady_clock::now() < until)
  {
    statsd::counter("sink_ready", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(read_file(file).empty()) << "socat received nothing";
  // Moves `consumed` past the readiness counters.
  take();
}

StatsdSink::~StatsdSink()
{
  statsd::shutdown();
  stop_group(pid);
}

std::vector<std::string> StatsdSink::take()
{
  // A new number per call, so an earlier marker can't match; the tags after it in the search keep
  // "sink_mark_1" from matching "sink_mark_10".
  std::string mark = "sink_mark_" + std::to_string(++marks);
  statsd::counter(mark.c_str(), 1);
  std::string text;
  size_t at = std::string::npos;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until)
  {
    text = read_file(file);
    if ((at = text.find(mark + FIXED_TAGS + ":1|c", consumed)) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(at, std::string::npos) << "the marker " << mark << " did not arrive";
  // `consumed` stays put, so the next call covers these datagrams again.
  if (at == std::string::npos) return {};
  std::vector<std::string> lines;
  // Leaves out the sink's own counters, such as "sink_ready" or a late marker.
  for (const std::string &line : split_datagrams(text.substr(consumed, at - consumed)))
    if (line.rfind("sink_", 0) != 0) lines.push_back(line);
  // The first "|c" from `at` ends the marker itself; the next call starts right after it.
  consumed = text.find("|c", at) + 2;
  return lines;
}
