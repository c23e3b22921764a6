// Tests of the downloader's torrent session, run in a network namespace of their own (see inNetns.sh): the
// settings it starts with and the live setters, listening, the plug-ins a peer sees, statistics, forced peers, and
// the release.
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedLoader.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lt = libtorrent;

// Under ThreadSanitizer: Debian's libtorrent is not instrumented, so its own locking is invisible and its threads'
// memory uses look like races.
extern "C" const char *__tsan_default_suppressions()
{
  // Two suppressions, one on each line: the first ignores intercepted calls made from the library
  // itself, the second drops race reports with a frame matching "libtorrent". The second also
  // hides a race in our own code when such a frame stands in its stack, so a quiet run says little
  // about code called from the library's threads.
  return "called_from_lib:libtorrent-rasterbar.so\nrace:libtorrent\n";
}

namespace
{
// This has to be a macro: GTEST_SKIP() returns from the function it stands in, so inside a helper
// it would leave only the helper and the test would go on. The text from network_beyond_loopback()
// is the reason shown; an empty one lets the test run.
#define SKIP_WITHOUT_NAMESPACE()                                                                                       \
  if (const std::string why = network_beyond_loopback(); !why.empty()) GTEST_SKIP() << why

// A free TCP port of 127.0.0.1, found by binding port 0.
uint16_t free_port()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port in `address` is still 0 here, which makes the kernel choose one; getsockname() then
  // overwrites `address` with the choice, in network byte order, hence ntohs() at the end.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  // Closing gives the port up, so that the caller's session can bind it. Nothing listened or
  // connected on it, so no connection is left waiting that could block the new bind.
  close(fd);
  return ntohs(address.sin_port);
}

// Waits at most 20 s until `ss -ltn` lists an IPv4 listener on `port` (2.0 listens on each interface's address,
// here 127.0.0.1%lo, for 0.0.0.0).
bool listening(uint16_t port)
{
  // The colon belongs to the suffix: without it, port 7032 would also match a listener on 27032.
  const std::string suffix = ":" + std::to_string(port);
  for (int i = 0; i < 400; i++)
  {
    std::istringstream lines(run_command("ss -ltnH"));
    for (std::string line; std::getline(lines, line);)
    {
      std::istringstream fields(line);
      std::string state, received, sent, local;
      fields >> state >> received >> sent >> local;
      // IPv6 addresses are printed in brackets, so a leading '[' rules them out;
      // ListensOnThePortRange depends on that, as it asks about the IPv4 listener alone. The size
      // check keeps the start position given to compare() from wrapping below zero on a short
      // field.
      if (!local.empty() && local[0] != '[' && local.size() > suffix.size() &&
          local.compare(local.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// One row of SettingsReadBack: a name for the failure messages, the setters to call and the values
// the session must then report. Rows are filled by position, so a field added or moved here has to
// change in each row too.
struct Combination
{
  const char *name;
  // A plain function pointer, so the lambdas in the table must not capture anything; they get the
  // loader as their argument.
  void (*set)(ZedLoader &);
  // Expected values after the session starts.
  int downloadLimit, uploadLimit, connections, outPolicy, inPolicy, level;
  bool preferRc4, utp, dht, lsd;
};

// Each row gets a loader of its own and calls its setters before the first getSession(), so this
// checks how stored values enter the settings a session starts with. LiveSetters covers the other
// path, setters called on a session that is already running.
TEST(SessionTest, SettingsReadBack)
{
  SKIP_WITHOUT_NAMESPACE();
  const int enabled = lt::settings_pack::pe_enabled, forced = lt::settings_pack::pe_forced;
  const Combination combinations[] = {
      {"defaults", [](ZedLoader &) {}, 0, 0, 50, enabled, enabled, 3, false, true, true, true},
      {"limits and encryption",
       [](ZedLoader &l)
       {
         l.setDownloadLimit(1000);
         l.setUploadLimit(2000);
         l.setIncomingEncryption(true);
         l.setOutcomingEncryption(true);
         l.setEncryptionLevel(2);
         l.setPreferRc4(true);
       },
       1000, 2000, 50, forced, forced, 2, true, true, true, true},
      {"silent with its own limit",
       [](ZedLoader &l)
       {
         l.setDownloadLimit(1000);
         // The silent limit of 300 takes the place of the normal 1000, and 7 connections that of
         // the default 50. The upload limit has no silent counterpart in this call, and the row
         // expects it to stay 0.
         l.setSilentModeSettings(300, 7);
         l.setSilentMode(true);
       },
       300, 0, 7, enabled, enabled, 3, false, true, true, true},
      {"silent without a limit keeps the normal one",
       [](ZedLoader &l)
       {
         l.setDownloadLimit(1000);
         // A silent download limit of 0 means no limit of its own, not unlimited: the row expects
         // the normal 1000 to stay, while the 9 connections still apply.
         l.setSilentModeSettings(0, 9);
         l.setSilentMode(true);
       },
       1000, 0, 9, enabled, enabled, 3, false, true, true, true},
      {"switches off",
       [](ZedLoader &l)
       {
         l.setUTP(false);
         l.setDHT(false);
         l.setLSD(false);
       },
       0, 0, 50, enabled, enabled, 3, false, false, false, false},
  };
  for (const Combination &c : combinations)
  {
    ZedLoader loader{ZePath()}; // without the file database
    uint16_t port = free_port();
    // The upper port lies 10 above the lower one, which agrees with the max_retry_port_bind of 10
    // expected below; listen_interfaces names the lower port only. The sum is an int, hence the
    // cast.
    loader.setLookupPorts(port, uint16_t(port + 10));
    // Only the host is given here; the check of dht_bootstrap_nodes below expects port 6881
    // appended to it. A loopback address also keeps the DHT from looking for a router elsewhere.
    loader.dhtRouter = "127.0.0.1";
    c.set(loader);
    // get_settings() returns a copy, a snapshot of this moment. LiveSetters therefore calls it
    // again after each group of changes instead of reading an old pack.
    lt::settings_pack s = loader.getSession().get_settings();
    EXPECT_EQ(s.get_str(lt::settings_pack::user_agent), "zeload/4.0.1.1") << c.name;
    // The entries taken from `c` vary with the row; the plain numbers must hold for all rows, so a
    // setter that disturbed an unrelated setting would show up here too.
    const std::pair<int, int> ints[] = {{lt::settings_pack::mixed_mode_algorithm, 0},
                                        {lt::settings_pack::urlseed_wait_retry, 128},
                                        {lt::settings_pack::torrent_connect_boost, 16},
                                        {lt::settings_pack::peer_timeout, 90},
                                        {lt::settings_pack::peer_connect_timeout, 10},
                                        {lt::settings_pack::inactivity_timeout, 60},
                                        {lt::settings_pack::suggest_mode, 1},
                                        {lt::settings_pack::handshake_timeout, 7},
                                        {lt::settings_pack::send_buffer_low_watermark, 2097152},
                                        {lt::settings_pack::send_buffer_watermark, 8388608},
                                        {lt::settings_pack::send_buffer_watermark_factor, 100},
                                        {lt::settings_pack::seed_choking_algorithm, 1},
                                        {lt::settings_pack::connection_speed, 10},
                                        {lt::settings_pack::max_http_recv_buffer_size, 8388608},
                                        {lt::settings_pack::max_suggest_pieces, 15},
                                        {lt::settings_pack::dht_announce_interval, 600},
                                        {lt::settings_pack::unchoke_slots_limit, 16},
                                        {lt::settings_pack::connections_slack, 15},
                                        {lt::settings_pack::alert_queue_size, 10000},
                                        {lt::settings_pack::max_allowed_in_request_queue, 5000},
                                        {lt::settings_pack::upload_rate_limit, c.uploadLimit},
                                        {lt::settings_pack::download_rate_limit, c.downloadLimit},
                                        {lt::settings_pack::connections_limit, c.connections},
                                        {lt::settings_pack::out_enc_policy, c.outPolicy},
                                        {lt::settings_pack::in_enc_policy, c.inPolicy},
                                        {lt::settings_pack::allowed_enc_level, c.level},
                                        {lt::settings_pack::alert_mask, 0x40025B},
                                        {lt::settings_pack::max_retry_port_bind, 10}};
    // The row's name and the library's name for the setting go into the message, since the numeric
    // id alone would not tell which entry of the table failed.
    for (const auto &[id, value] : ints) EXPECT_EQ(s.get_int(id), value) << c.name << ": " << lt::name_for_setting(id);
    const std::pair<int, bool> bools[] = {
        {lt::settings_pack::announce_to_all_tiers, true}, {lt::settings_pack::announce_to_all_trackers, true},
        {lt::settings_pack::anonymous_mode, false},       {lt::settings_pack::strict_end_game_mode, false},
        {lt::settings_pack::enable_outgoing_utp, c.utp},  {lt::settings_pack::enable_incoming_utp, c.utp},
        {lt::settings_pack::prefer_rc4, c.preferRc4},     {lt::settings_pack::enable_dht, c.dht},
        {lt::settings_pack::enable_lsd, c.lsd},           {lt::settings_pack::enable_upnp, true},
        {lt::settings_pack::enable_natpmp, true}};
    for (const auto &[id, value] : bools)
      EXPECT_EQ(s.get_bool(id), value) << c.name << ": " << lt::name_for_setting(id);
    std::string p = std::to_string(port);
    // The whole string is compared, so the order counts: IPv4 first, then IPv6, both on the same
    // port.
    EXPECT_EQ(s.get_str(lt::settings_pack::listen_interfaces), "0.0.0.0:" + p + ",[::]:" + p) << c.name;
    EXPECT_EQ(s.get_str(lt::settings_pack::dht_bootstrap_nodes), "127.0.0.1:6881") << c.name;
  }
}

TEST(SessionTest, LiveSetters)
{
  SKIP_WITHOUT_NAMESPACE();
  LogCapture log;
  ZedLoader loader{ZePath()}; // without the file database
  uint16_t port = free_port();
  loader.setLookupPorts(port, port);
  loader.dhtRouter = "127.0.0.1";
  // Set before the session starts, so that silent mode below has a normal limit to fall back on.
  loader.setDownloadLimit(5000);
  lt::session &session = loader.getSession();
  Zenmo2DownloaderStats stats;
  // Both ends of the uptime are pinned to 0, the clock and the recorded start, so the result is 0
  // - 0 = 0 however long the start really took. This comes after getSession(), so nothing done by
  // the start can replace the two values.
  loader.clock = [] { return uint32_t(0); };
  loader.sessionStart = 0;
  ASSERT_TRUE(loader.getStats(&stats));
  EXPECT_EQ(stats.uptime, 0u) << "right after the start";

  // With a silent limit of 0 the download limit must stay at 5000 while the connections drop to
  // 11. Leaving silent mode further down must bring back the default 50.
  loader.setSilentModeSettings(0, 11);
  loader.setSilentMode(true);
  EXPECT_EQ(session.get_settings().get_int(lt::settings_pack::connections_limit), 11);
  EXPECT_EQ(session.get_settings().get_int(lt::settings_pack::download_rate_limit), 5000) << "the normal limit";
  loader.setDownloadLimit(0);
  EXPECT_TRUE(log.contains("Set download limit to 0 (0.00 MB/sec)"));
  EXPECT_EQ(session.get_settings().get_int(lt::settings_pack::download_rate_limit), 0) << "also in silent mode";
  loader.setSilentMode(false);
  EXPECT_EQ(session.get_settings().get_int(lt::settings_pack::connections_limit), 50);

  loader.setUploadLimit(700);
  loader.setUTP(false);
  loader.setDHT(false);
  loader.setLSD(false);
  loader.setIncomingEncryption(true);
  loader.setOutcomingEncryption(true);
  loader.setEncryptionLevel(1);
  loader.setPreferRc4(true);
  lt::settings_pack s = session.get_settings();
  EXPECT_EQ(s.get_int(lt::settings_pack::upload_rate_limit), 700);
  EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_outgoing_utp));
  EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_incoming_utp));
  EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_dht));
  EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_lsd));
  EXPECT_EQ(s.get_int(lt::settings_pack::in_enc_policy), int(lt::settings_pack::pe_forced));
  EXPECT_EQ(s.get_int(lt::settings_pack::out_enc_policy), int(lt::settings_pack::pe_forced));
  EXPECT_EQ(s.get_int(lt::settings_pack::allowed_enc_level), 1);
  EXPECT_TRUE(s.get_bool(lt::settings_pack::prefer_rc4));
  loader.setDHT(true);
  EXPECT_TRUE(session.get_settings().get_bool(lt::settings_pack::enable_dht));
  // These ports differ from the running session's, so an unchanged listen_interfaces shows that
  // the call did not reach it.
  loader.setLookupPorts(1, 2);
  EXPECT_EQ(session.get_settings().get_str(lt::settings_pack::listen_interfaces),
            "0.0.0.0:" + std::to_string(port) + ",[::]:" + std::to_string(port))
      << "a live session keeps its ports";
}

// With the defaults (the namespace's ports are all free) the session listens on 27032; with 27032 taken by
// another IPv4 socket, its IPv4 listener moves on to 27033.
TEST(SessionTest, ListensOnThePortRange)
{
  SKIP_WITHOUT_NAMESPACE();
  {
    // The loader lives in a block of its own because its port has to be free again before the
    // plain socket below binds 27032; that bind is an ASSERT and would end the test.
    ZedLoader loader{ZePath()}; // without the file database
    loader.dhtRouter = "127.0.0.1";
    loader.getSession();
    EXPECT_TRUE(listening(27032));
  }
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(27032);
  // The address part is left zero, which is any IPv4 address, so 27032 is taken on every IPv4
  // interface at once. The second loader must then be looked for on 27033: a check for 27032 would
  // find this socket instead.
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  {
    ZedLoader loader{ZePath()}; // without the file database
    loader.dhtRouter = "127.0.0.1";
    loader.getSession();
    EXPECT_TRUE(listening(27033));
  }
  close(taken);
}

// The plug-in keys (ut_pex, ut_metadata) of the "m" dictionary in our extended handshake, as a python3 peer reads
// them; the library's built-in extensions are always there.
std::string extension_keys(uint16_t port, const std::string &infoHashHex)
{
  // The peer sets the extension bit in its handshake and skips the 68 bytes of the answer (1 + 19
  // + 8 + 20 + 20). It then reads length-prefixed messages, passing over keep-alives of length 0,
  // until message 20 with sub-id 0, the extended handshake. It decodes that dictionary and prints
  // the two wanted keys, sorted. A closed connection ends the script before it prints them.
  const std::string script = R"PY(
import socket, sys
port, info = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port), timeout=20)
reserved = bytearray(8); reserved[5] |= 0x10
s.sendall(b"\x13BitTorrent protocol" + bytes(reserved) + info + b"-PY0001-000000000000")
def read(n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk: raise SystemExit("closed")
        data += chunk
    return data
read(68)
def decode(b, i):
    c = b[i:i+1]
    if c == b"i":
        j = b.index(b"e", i); return int(b[i+1:j]), j + 1
    if c == b"l":
        i += 1; out = []
        while b[i:i+1] != b"e":
            v, i = decode(b, i); out.append(v)
        return out, i + 1
    if c == b"d":
        i += 1; out = {}
        while b[i:i+1] != b"e":
            k, i = decode(b, i); v, i = decode(b, i); out[k] = v
        return out, i + 1
    j = b.index(b":", i); n = int(b[i:j]); return b[j+1:j+1+n], j + 1 + n
while True:
    length = int.from_bytes(read(4), "big")
    if length == 0: continue
    body = read(length)
    if body[0] == 20 and body[1] == 0:
        m = decode(body[2:], 0)[0].get(b"m", {})
        print(" ".join(sorted(k.decode() for k in m if k in (b"ut_pex", b"ut_metadata"))))
        break
)PY";
  TempDir dir;
  dir.write("peer.py", script);
  return run_command("python3 " + shell_quote(dir / "peer.py") + " " + std::to_string(port) + " " + infoHashHex);
}

TEST(SessionTest, PluginsFollowTheirSettings)
{
  SKIP_WITHOUT_NAMESPACE();
  TempDir dir;
  // With pieces of 16384 bytes, 70000 bytes make five: four full ones (65536) and a last one of
  // 4464. The zep built in the loop repeats the same name, size and piece length, so both describe
  // one file.
  dir.write("data/file.bin", std::string(70000, 'x'));
  lt::file_storage files;
  lt::add_files(files, dir / "data/file.bin");
  lt::create_torrent maker(files, 16384);
  // The path is the folder that holds the file, not the file itself, since the torrent's own file
  // name is added to it.
  lt::set_piece_hashes(maker, dir.path() + "/data");
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), maker.generate());
  auto info = std::make_shared<lt::torrent_info>(bytes, lt::from_span);
  std::ostringstream hex;
  hex << info->info_hashes().v1;
  std::string hash = hex.str();

  // The expected text ends in a newline because the script's print() adds one. With both switches
  // off that leaves a bare "\n", which differs from the empty output of a script that never got to
  // its print().
  struct
  {
    bool pex, metadata;
    const char *keys;
  } cases[] = {{true, true, "ut_metadata ut_pex\n"},
               {true, false, "ut_pex\n"},
               {false, true, "ut_metadata\n"},
               {false, false, "\n"}};
  for (const auto &c : cases)
  {
    // The torrent's storage: its one file in the data folder.
    ZedZep zep;
    zep.pieceLength = 16384;
    zep.files.emplace_back();
    zep.files.back().path = ZePath("file.bin");
    zep.files.back().size = 70000;
    ZePath game(dir.path() + "/data"), cache(dir.path() + "/cache");
    bool sparse = true, tolerance = false;
    LtDisk disk(zep, game, cache, sparse, tolerance);
    EventQueue events;
    // Declared after the disk and the event queue, and so destroyed before them: the loader's
    // disks are given pointers to both.
    ZedLoader loader{ZePath()}; // without the file database
    ASSERT_TRUE(loader.disks->expect({&disk, &events, info, {}}));
    uint16_t port = free_port();
    loader.setLookupPorts(port, port);
    loader.dhtRouter = "127.0.0.1";
    loader.setPeerExchange(c.pex);
    loader.setTorrentExchange(c.metadata);
    lt::add_torrent_params params;
    params.ti = info;
    params.save_path = dir.path() + "/data";
    lt::torrent_handle torrent = loader.getSession().add_torrent(params);
    ASSERT_TRUE(listening(port));
    // A torrent still checking its files, or not yet started by the queue, turns peers away.
    for (int i = 0; i < 400; i++)
    {
      lt::torrent_status status = torrent.status();
      // The state alone is not enough: by default the library adds a torrent paused and
      // auto-managed, so it can be past its checks and still wait for the queue to start it.
      if (status.state != lt::torrent_status::checking_files &&
          status.state != lt::torrent_status::checking_resume_data && !(status.flags & lt::torrent_flags::paused))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(extension_keys(port, hash), c.keys) << c.pex << " " << c.metadata;
  }
}

TEST(SessionTest, TwoFirstCallsGetOneSession)
{
  SKIP_WITHOUT_NAMESPACE();
  ZedLoader loader{ZePath()}; // without the file database
  loader.setLookupPorts(free_port(), 0);
  loader.dhtRouter = "127.0.0.1";
  // Both slots start as null, so the check below notices a thread that stored nothing. Each thread
  // writes only its own slot and the test reads them after both joins, so they need no lock.
  lt::session *sessions[2] = {};
  std::thread a([&] { sessions[0] = &loader.getSession(); });
  std::thread b([&] { sessions[1] = &loader.getSession(); });
  a.join();
  b.join();
  EXPECT_NE(sessions[0], nullptr);
  EXPECT_EQ(sessions[0], sessions[1]);
}

// A download that waits for its stop, recording the peers it is handed.
class PeerAction : public ZedProject::Action
{
public:
  PeerAction(ZedProject &project, RecordingClient &client) : Action(project, "peers"), client(client) {}
  bool init() override { return true; }
  void action() override
  {
    client.record("running");
    // The wait ends when the action is told to stop; running out the 20 s instead fails the test,
    // so an action that nobody stops does not pass unnoticed.
    EXPECT_TRUE(stopEvent.wait(20000));
  }
  void connectPeers(const ZedEndpoints &peers) override
  {
    for (const auto &[address, port] : peers) client.record("peer " + address + ":" + std::to_string(port));
  }
  RecordingClient &client;
};

TEST(SessionTest, ForcedPeersReachEveryProject)
{
  SKIP_WITHOUT_NAMESPACE();
  TempDir dir;
  ZedLoader loader{ZePath()}; // without the file database
  RecordingClient first, second;
  auto *one = static_cast<ZedProject *>(loader.registerProject("one", (dir / "one").c_str(), &first));
  auto *two = static_cast<ZedProject *>(loader.registerProject("two", (dir / "two").c_str(), &second));
  one->actionManager->add(new PeerAction(*one, first));
  two->actionManager->add(new PeerAction(*two, second));
  // Both actions must be running before the first addPeer(), otherwise a peer could arrive while a
  // project has no action to hand it to.
  ASSERT_TRUE(first.waitFor("running"));
  ASSERT_TRUE(second.waitFor("running"));
  // Capturing starts only now, so the output of registering and starting the projects stays out of
  // the check on addPeer().
  LogCapture log;
  // The .invalid domain is reserved and never resolves, so this is the failing lookup: the peer
  // must not enter the list.
  loader.addPeer("name.invalid", 1);
  EXPECT_TRUE(loader.forcedPeers().empty());
  for (const std::string &piece : log.redirected())
    EXPECT_EQ(piece.find("invalid"), std::string::npos) << "nothing logged: " << piece;
  loader.addPeer("localhost", 6881);
  loader.addPeer("localhost", 6881);
  EXPECT_EQ(loader.forcedPeers(), (ZedEndpoints{{"127.0.0.1", 6881}}));
  for (RecordingClient *client : {&first, &second}) EXPECT_TRUE(client->waitFor("peer 127.0.0.1:6881", 2));
}

// Counts the folders below /proc/self/task, one for each thread of the process, leaving out "."
// and "..". A result of 0 means the folder could not be opened, as a running process has at least
// one thread.
size_t thread_count()
{
  size_t count = 0;
  if (DIR *d = opendir("/proc/self/task"))
  {
    while (dirent *e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count;
}

TEST(SessionTest, FreeStopsProjectsThenReleasesTheSession)
{
  SKIP_WITHOUT_NAMESPACE();
  TempDir dir;
  LogCapture log;
  // Taken before the loader exists but after the log capture, so anything the capture starts is
  // part of the count on both sides of the comparison.
  size_t threadsBefore = thread_count();
  // The clients stand outside the block because the actions still report to them while the loader
  // is being released, and the test reads those records afterwards.
  RecordingClient first, second;
  {
    auto *loader = new ZedLoader(ZePath());
    loader->setLookupPorts(free_port(), 0);
    loader->dhtRouter = "127.0.0.1";
    auto *one = static_cast<ZedProject *>(loader->registerProject("one", (dir / "one").c_str(), &first));
    auto *two = static_cast<ZedProject *>(loader->registerProject("two", (dir / "two").c_str(), &second));
    loader->getSession();
    one->actionManager->add(new ScriptedAction(*one, first, "A", ScriptedAction::INIT_TRUE, true));
    two->actionManager->add(new ScriptedAction(*two, second, "B", ScriptedAction::INIT_TRUE, true));
    // Both actions must be under way when free() is called, or the test would not show that
    // running projects are stopped.
    ASSERT_TRUE(first.waitFor("A run"));
    ASSERT_TRUE(second.waitFor("B run"));
    // This call ends the loader's life: it was made with new and no delete follows, so the pointer
    // must not be used after it.
    loader->free();
  }
  EXPECT_TRUE(first.waitFor("A gone"));
  EXPECT_TRUE(second.waitFor("B gone"));
  std::vector<std::string> lines;
  for (const std::string &piece : log.redirected())
    if (piece.find("LT session") != std::string::npos) lines.push_back(piece.substr(0, piece.find('\n')));
  // Comparing whole vectors checks the order and also that neither line appears twice.
  EXPECT_EQ(lines, (std::vector<std::string>{"Releasing LT session...", "LT session deleted"}));
  // The count is compared once, with no retry, so the threads must really have ended by now; one
  // that was merely told to stop could still be listed.
  EXPECT_EQ(thread_count(), threadsBefore) << "the pump, the session's and the projects' threads are gone";
}
} // namespace
