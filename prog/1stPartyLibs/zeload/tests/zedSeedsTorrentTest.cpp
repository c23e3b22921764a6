// The plug-ins on a real torrent over loopback: two nginx web seeds (one throttled) and a python3-libtorrent peer
// feed a rate-limited session; the balancer drops the throttled seed at its first evaluation.
#include "zedSeedsTestUtil.h"

#include <zeload/zedDownloadStats.h>
#include <zeload/zedPeerBalancer.h>

#include <testUtil.h>

#include <gtest/gtest.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <chrono>
#include <random>
#include <thread>

namespace lt = libtorrent;

// Under ThreadSanitizer: Debian's libtorrent is not instrumented, so its own locking is invisible and its threads'
// memory uses look like races.
extern "C" const char *__tsan_default_suppressions()
{
  return "called_from_lib:libtorrent-rasterbar.so\nrace:libtorrent\n";
}

namespace
{
// nginx serving `root` on address:port, each connection limited to `limitRate` bytes a second (0: unlimited).
class NginxSeed
{
public:
  NginxSeed(const std::string &dir, const std::string &root, const std::string &address, int limitRate)
      : address(address), port(free_tcp_port())
  {
    run_command("mkdir -p " + shell_quote(dir + "/tmp"));
    std::string temp = dir + "/tmp";
    std::string conf = "daemon off; user root; worker_processes 1; pid " + dir + "/nginx.pid; error_log " + dir +
                       "/error.log;\nevents { worker_connections 64; }\nhttp { access_log " + dir +
                       "/access.log; client_body_temp_path " + temp + "; proxy_temp_path " + temp +
                       "; fastcgi_temp_path " + temp + "; uwsgi_temp_path " + temp + "; scgi_temp_path " + temp +
                       ";\n  server { listen " + address + ":" + std::to_string(port) + "; root " + root +
                       "; limit_rate " + std::to_string(limitRate) + "; } }\n";
    write_file(dir + "/nginx.conf", conf);
    pid = spawn_group({"nginx", "-p", dir, "-c", dir + "/nginx.conf"});
    EXPECT_TRUE(wait_listening(address, port)) << "nginx did not start: " << read_file(dir + "/error.log");
  }
  ~NginxSeed() { stop_group(pid); }
  std::string url() const { return "http://" + address + ":" + std::to_string(port); }

  std::string address;
  int port;

private:
  int pid = -1;
};

const char *SEED_PY = R"(import libtorrent as lt, signal, sys
ses = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
                  'enable_upnp': False, 'enable_natpmp': False})
ses.add_torrent({'ti': lt.torrent_info(sys.argv[1]), 'save_path': sys.argv[2], 'flags': lt.torrent_flags.seed_mode})
print('PORT', ses.listen_port(), flush=True)
signal.pause()
)";

// The python3-libtorrent peer seeding the torrent from `savePath`.
class PythonSeed
{
public:
  PythonSeed(const TempDir &dir, const std::string &torrent, const std::string &savePath)
  {
    std::string script = dir.write("seed.py", SEED_PY), out = dir / "seed.out";
    pid = spawn_group({SYSTEM_PYTHON, script, torrent, savePath}, out);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until)
    {
      std::string text = read_file(out);
      if (text.rfind("PORT ", 0) == 0 && text.find('\n') != std::string::npos)
      {
        port = std::stoi(text.substr(5));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the python3-libtorrent seed did not start";
  }
  ~PythonSeed() { stop_group(pid); }

  int port = 0;

private:
  int pid = -1;
};

// Two files of random bytes, 5 MiB in all, in the folder "game" under `content`, and their torrent file (v1,
// 64 KiB pieces) in `dir`.
std::string make_torrent(const TempDir &dir, const std::string &content)
{
  std::mt19937 random(80);
  for (auto [name, size] : {std::pair{"a.bin", 4 << 20}, std::pair{"b.bin", 1 << 20}})
  {
    std::string bytes(size_t(size), '\0');
    for (char &c : bytes) c = char(random());
    write_file(content + "/game/" + name, bytes);
  }
  lt::file_storage files;
  lt::add_files(files, content + "/game");
  lt::create_torrent creator(files, 65536, lt::create_torrent::v1_only);
  lt::set_piece_hashes(creator, content);
  std::vector<char> bytes = creator.generate_buf();
  return dir.write("game.torrent", std::string(bytes.begin(), bytes.end()));
}

// A session on 127.0.0.1 without DHT, discovery or port mapping, its download limited to `limit` bytes a second;
// loopback peers join the global class, so the limit applies to them.
std::unique_ptr<lt::session> make_session(int limit)
{
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_int(lt::settings_pack::download_rate_limit, limit);
  auto session = std::make_unique<lt::session>(lt::session_params(std::move(pack), {}));
  lt::ip_filter classes;
  classes.add_rule(lt::make_address("127.0.0.0"), lt::make_address("127.255.255.255"),
                   1u << static_cast<uint32_t>(lt::session::global_peer_class_id));
  session->set_peer_class_filter(classes);
  return session;
}

// Forwards the torrent's tick, which comes once a second, `times` times on the network thread: a plug-in that
// counts downloading seconds in ticks sees `times` of them a second.
class QuickTicks : public lt::torrent_plugin
{
public:
  QuickTicks(std::shared_ptr<lt::torrent_plugin> plugin, int times) : plugin(std::move(plugin)), times(times) {}
  void tick() override
  {
    for (int i = 0; i < times; i++) plugin->tick();
  }

private:
  std::shared_ptr<lt::torrent_plugin> plugin;
  int times;
};

bool log_has(LogCapture &log, const std::string &line)
{
  for (const std::string &l : log_lines(log))
    if (l == line) return true;
  return false;
}

TEST(SeedsTorrentTest, BalancerDropsTheThrottledWebSeed)
{
  ASSERT_TRUE(have_program("nginx") && have_program("socat"));
  TempDir dir;
  const std::string www = dir / "www", content = www + "/P/V";
  const std::string torrentFile = make_torrent(dir, content);

  NginxSeed throttled(dir / "slow", www, "127.0.0.1", 1024), fast(dir / "fast", www, "127.0.0.2", 0);
  PythonSeed peer(dir, torrentFile, content);
  ASSERT_GT(peer.port, 0);
  StatsdSink sink;
  LogCapture log;

  ZedHttpSeeds pool;
  pool.add(throttled.url(), 1);
  pool.add(fast.url(), 1);
  // As the torrent lists them: a multi-file torrent adds the "/".
  const std::string slowUrl = throttled.url() + "/P/V/", fastUrl = fast.url() + "/P/V/";
  std::atomic<bool> statsdOn{false};

  std::unique_ptr<lt::session> session = make_session(40 << 10);

  lt::add_torrent_params params;
  params.ti = std::make_shared<lt::torrent_info>(torrentFile);
  params.save_path = dir / "download";
  params.url_seeds = {pool.getSeed("P", "V"), pool.getSeed("P", "V")};
  lt::torrent_handle handle = session->add_torrent(std::move(params));
  auto view = std::make_shared<ZedLtTorrentView>(handle);
  auto stats = std::make_shared<ZedDownloadStatsLt>(view, std::set<std::string>{}, statsdOn);
  auto balancer =
      std::make_shared<ZedProject::Download::PeerBalancer>(view, "P", "V", pool, 0, 1024, 300, 60, stats.get());
  handle.add_extension([stats](const lt::torrent_handle &, lt::client_data_t) { return stats; });
  // Four ticks a second: the evaluation after 60 downloading seconds' ticks comes after 15 s.
  auto ticks = std::make_shared<QuickTicks>(balancer, 4);
  handle.add_extension([ticks](const lt::torrent_handle &, lt::client_data_t) { return ticks; });
  handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), uint16_t(peer.port)));

  // The limit keeps the download going past the first evaluation.
  const std::string removed = "HTTP seed " + slowUrl + " removed";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!log_has(log, removed) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string all;
  for (const std::string &l : log_lines(log)) all += l + "\n";
  ASSERT_TRUE(log_has(log, removed)) << "no removal within 60 s; the log:\n" << all;

  std::vector<std::string> lines = log_lines(log);
  size_t evaluations = 0;
  for (const std::string &l : lines) evaluations += l.rfind("Avg speed: ", 0) == 0;
  EXPECT_EQ(evaluations, 1u) << "dropped at the first evaluation";
  EXPECT_FALSE(handle.status({}).is_finished) << "still downloading: the rate limit held";
  EXPECT_EQ(handle.url_seeds(), std::set<std::string>{fastUrl});
  EXPECT_EQ(pool.tierSeeds[1], std::set<uint32_t>{1});
  EXPECT_EQ(pool.tierSeeds[2], std::set<uint32_t>{0}) << "demoted behind tier 1";
  EXPECT_EQ(pool.usedSeeds[1], std::set<uint32_t>{1}) << "its used mark cleared";
  bool gauge = false;
  for (const std::string &datagram : sink.take()) gauge = gauge || datagram.rfind("slowest_127_0_0_1:+", 0) == 0;
  EXPECT_TRUE(gauge) << "the slowest-seed gauge reached socat";
  session->remove_torrent(handle);
}
// One seed named "localhost" on one nginx (its name looked up off the calling thread), and two named by the IP
// literal of another nginx under two paths: those two share an address and port, so their connections are summed
// under the first URL, and removing it with `sharing` takes both.
TEST(SeedsTorrentTest, ViewMapsConnectionsToUrlsByAddress)
{
  ASSERT_TRUE(have_program("nginx"));
  TempDir dir;
  const std::string www = dir / "www", content = www + "/P/V";
  const std::string torrentFile = make_torrent(dir, content);
  NginxSeed named(dir / "named", www, "127.0.0.1", 16 << 10), literal(dir / "literal", www, "127.0.0.2", 16 << 10);
  const std::string byName = "http://localhost:" + std::to_string(named.port) + "/P/V/";
  const std::string first = literal.url() + "/P/V/", second = literal.url() + "/x/../P/V/";
  std::unique_ptr<lt::session> session = make_session(0);
  lt::add_torrent_params params;
  params.ti = std::make_shared<lt::torrent_info>(torrentFile);
  params.save_path = dir / "download";
  params.url_seeds = {byName, first, second};
  lt::torrent_handle handle = session->add_torrent(std::move(params));
  ZedLtTorrentView view(handle);

  std::set<std::string> seen;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until)
  {
    seen.clear();
    for (const ZedTorrentView::Peer &peer : view.peers())
      if (peer.urlSeed) seen.insert(std::string(peer.url) + " " + std::string(peer.host));
    if (seen.size() == 2 && !seen.count(" ")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(seen, (std::set<std::string>{byName + " localhost", first + " 127.0.0.2"}));

  std::vector<std::string> sharing;
  view.removeUrlSeed(literal.url() + "/P/V", &sharing); // as the pool gives it: without the "/"
  EXPECT_EQ(sharing, std::vector<std::string>{second});
  EXPECT_EQ(view.urlSeeds(), std::set<std::string>{byName});
  EXPECT_EQ(handle.url_seeds(), std::set<std::string>{byName});
  session->remove_torrent(handle);
}
} // namespace
