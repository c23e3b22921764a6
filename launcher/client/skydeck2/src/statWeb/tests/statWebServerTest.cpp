// The status web server on 127.0.0.1: its routes through curl, its listening address through ss, and its
// websocket answers through a python3-websockets client against projects registered in proj_mgr.
#include "fakeZeProject.h"
#include "statWebServer.h"

#include "launcherTestUtil.h"

#include <fileManager.h>
#include <kor_testProcesses.h>
#include <zenmo2/zeDebug.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

namespace
{
// Guards zeLog: the server logs from its own threads while the test thread clears and searches the
// text.
std::mutex zeLogLock;
std::string zeLog;

// Appends the text as it comes and adds no line feed, so a line logged in pieces still ends up
// whole in zeLog.
void zeSink(const char *text)
{
  std::lock_guard<std::mutex> g(zeLogLock);
  zeLog += text;
}

// Whether the SDK log has the whole line `line`.
bool zeLogHas(const std::string &line)
{
  // The line feed put in front lets the log's first line match too. With "ab\n" logged, "ab" is
  // found but "b" is not, and a last line without its line feed doesn't count yet.
  std::lock_guard<std::mutex> g(zeLogLock);
  return ("\n" + zeLog).find("\n" + line + "\n") != std::string::npos;
}

const std::string webui = "<html><body>web ui</body></html>\n";
const std::string status = "<html><body>launcher status</body></html>\n";

class StatWebServerTest : public testing::Test
{
protected:
  void SetUp() override
  {
    {
      std::lock_guard<std::mutex> g(zeLogLock);
      zeLog.clear();
    }
    // The sink that was set before is kept so that TearDown can put it back for the tests that
    // follow in this process.
    previousSink = ZeDebug::redirectDebug(&zeSink);
    ASSERT_TRUE(files.addZipBuf("", make_zip({{"webui.html", webui}, {"launcher-status.html", status}}), false));
    // Nothing holds the port after this call, so a test can take it itself before starting the
    // server, as FailedStartStaysActive does.
    port = free_tcp_port();
  }
  void TearDown() override
  {
    // Runs after every test, also when SetUp or the body left early, so stop is also called with
    // no server started or after the test's own stop. It comes before the old sink is put back, so
    // what the server logs while stopping still goes to zeLog.
    StatWebServer::stop();
    ZeDebug::redirectDebug(previousSink);
  }

  // Starts the server and waits until it accepts connections.
  void start(FileManager *fm, bool localOnly = true)
  {
    StatWebServer::start(fm, port, localOnly);
    // A failed ASSERT returns from this helper only; the calling test goes on with its own checks.
    ASSERT_NE(StatWebServer::pContext, nullptr);
    ASSERT_TRUE(wait_listening("127.0.0.1", port));
  }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // curl -i's whole output: the answer's header bytes and body.
  std::string get(const std::string &path) const
  {
    // The time limit turns a server that accepts but never answers into a failed comparison
    // instead of a hanging test.
    return run_command("curl -s -i --max-time 20 " + shell_quote(url(path)));
  }
  std::string code(const std::string &path) const
  {
    // The body is thrown away and only the status is printed, such as "404"; curl prints "000"
    // when no answer came.
    return run_command("curl -s -o /dev/null -w '%{http_code}' --max-time 20 " + shell_quote(url(path)));
  }
  // The websocket client's verdict: "ok\n" when its check held.
  std::string ws(const std::string &args) const
  {
    // `args` goes to the shell as it stands, so callers quote paths in it themselves.
    return run_command(std::string(SYSTEM_PYTHON) + " " + shell_quote(WS_CLIENT) + " " + args);
  }
  std::string wsUrl() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

  // The server gets a pointer to this member. TearDown stops the server before the fixture's
  // members are destroyed, so the pointer stays valid as long as pages are served.
  FileManager files{false, true};
  ZeDebug::DebugFn previousSink = nullptr;
  int port = 0;
};

// The exact bytes expected of a 200 answer, so an extra header or another header order fails the
// comparison. For `webui` the length line reads "Content-Length: 33", its line feed counted.
std::string answer(const std::string &type, const std::string &body)
{
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Registers the projects in proj_mgr for the scope.
class Registered
{
public:
  explicit Registered(std::vector<PolledProject *> list) : list(std::move(list))
  {
    // The parameter hides the member of the same name and has been moved from; a plain `list` here
    // would walk the emptied vector and register nothing.
    for (PolledProject *p : this->list) proj_mgr.add(p);
  }
  // Declared after the projects in a test, this object is destroyed first, so they leave proj_mgr
  // while they still exist. That also holds when an ASSERT ends the test early. The server is
  // still running then, as TearDown comes later.
  ~Registered()
  {
    for (PolledProject *p : list) proj_mgr.remove(p);
  }

private:
  // Not owned: the projects belong to the test body.
  std::vector<PolledProject *> list;
};
} // namespace

TEST_F(StatWebServerTest, PagesFromTheFileManager)
{
  start(&files);
  EXPECT_EQ(get("/"), answer("text/html", webui));
  EXPECT_EQ(get("/launcher-status"), answer("text/html", status));
  // This route answers 200 with an empty body although the packed files hold no page for it, so it
  // doesn't depend on them.
  EXPECT_EQ(get("/launcher-ui"), answer("text/plain; charset=UTF-8", ""));
}

// Only the exact routes are answered, and nothing of the working folder is served.
TEST_F(StatWebServerTest, AnythingElseIsNotFound)
{
  TempDir folder;
  write_file(folder / "launcher.ico", std::string("icon"));
  write_file(folder / ".launcher_log/launcher.log", std::string("secret log"));
  write_file(folder / "webui.html", std::string("from the folder"));
  char previous[4096];
  // The working folder belongs to the whole process, so it is saved here and restored at the end,
  // before `folder` is destroyed.
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(folder.path().c_str()), 0);
  start(&files);
  // Near misses of the real routes (a query, a trailing or doubled slash), files that do exist in
  // the working folder, and the packed page asked for by its file name rather than as "/".
  for (const char *path : {"/?x=1", "/launcher-status/", "/launcher.ico", "/.launcher_log/launcher.log", "/webui.html",
                           "/launcher-ui/", "//"})
    EXPECT_EQ(code(path), "404") << path;
  EXPECT_EQ(chdir(previous), 0);
}

TEST_F(StatWebServerTest, NoFileManager)
{
  start(nullptr);
  EXPECT_TRUE(zeLogHas("StatWebServer warning: FileManager was not provided"));
  EXPECT_EQ(code("/"), "404");
  EXPECT_EQ(code("/launcher-status"), "404");
  // The one route that needs no file still answers as it does with a file manager.
  EXPECT_EQ(get("/launcher-ui"), answer("text/plain; charset=UTF-8", ""));
}

TEST_F(StatWebServerTest, ListeningAddress)
{
  // Only listening TCP sockets on this port, with numeric addresses and no header line; the fourth
  // column is the local address and port.
  const std::string ss = "ss -ltnH " + shell_quote("sport = :" + std::to_string(port)) + " | awk '{print $4}'";
  start(&files, true);
  EXPECT_EQ(run_command(ss), "127.0.0.1:" + std::to_string(port) + "\n");
  StatWebServer::stop();
  // The second start would do nothing if the server were still active.
  ASSERT_FALSE(StatWebServer::active);
  start(&files, false);
  EXPECT_EQ(run_command(ss), "0.0.0.0:" + std::to_string(port) + "\n");
}

// A taken port: no server, yet active until stop; a second start while active does nothing.
TEST_F(StatWebServerTest, FailedStartStaysActive)
{
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  StatWebServer::start(&files, port, true);
  EXPECT_TRUE(StatWebServer::active);
  EXPECT_EQ(StatWebServer::pContext, nullptr);
  // The port is free again from here, so the second start's missing context can only come from the
  // server still being active, not from the port.
  close(taken);
  StatWebServer::start(&files, port, true);
  EXPECT_EQ(StatWebServer::pContext, nullptr);
  StatWebServer::stop();
  EXPECT_FALSE(StatWebServer::active);
}

TEST(StatWebServerState, NamesCutToTheBuffer)
{
  const struct
  {
    // States 0 to 7 have names and the numbers on either side give an empty text. The size counts
    // the ending zero: size 4 leaves "Dow" of "Downloading", size 1 leaves nothing.
    int state;
    size_t size;
    const char *name;
  } cases[] = {{0, 64, "Idle"},    {1, 64, "Checking"},    {2, 64, "Preparing"},
               {3, 64, "Copying"}, {4, 64, "Downloading"}, {5, 64, "Finished"},
               {6, 64, "Seeding"}, {7, 64, "Other"},       {8, 64, ""},
               {-1, 64, ""},       {4, 4, "Dow"},          {0, 1, ""}};
  for (const auto &c : cases)
  {
    char buffer[64];
    // With no zero byte left in the buffer, the text's end must be written by the call itself,
    // also for unknown states.
    memset(buffer, 'x', sizeof(buffer));
    StatWebServer::zeloadStateToString(c.state, buffer, c.size);
    EXPECT_STREQ(buffer, c.name) << c.state << " in " << c.size;
  }
}

// One project checking, one downloading with peers that cover every source and state flag, all protocols and the
// round-trip-time rules.
TEST_F(StatWebServerTest, WebsocketAnswersWithEveryProject)
{
  FakeZeProject checking;
  checking.state = ZE2_STATE_CHECKING;
  checking.status.progress = 0.5f; // not reported while checking
  FakeZeProject loading;
  loading.state = ZE2_STATE_DOWNLOADING;
  Zenmo2DownloaderNetStatus &st = loading.status;
  st.progress = 0.25f;
  // Sizes beyond 4294967295 show that the numbers reach the JSON without being cut to 32 bits.
  st.torrentSize = 5000000000;
  st.bytesLeft = 3000000000;
  st.bytesWanted = 4000000000;
  st.bytesDownloaded = 1000000000;
  st.bytesUploaded = 123;
  // Three different peer counts keep the fields apart: `peers` becomes total_peers_used (3),
  // `btPeers` becomes p2p_peers_available (4), and total_peers is the length of the peer list (5).
  st.peers = 3;
  st.btPeers = 4;
  st.httpSeeds = 2;
  st.uploadSpeed = 10;
  st.peerDownloadSpeed = 20000;
  st.httpDownloadSpeed = 30000;
  st.secondsLeft = 120;
  st.activeTime = 60;
  st.finishedTime = 0;

  // The last argument is the protocol: 0 to 3 give TCP, UTP, HTTP BEP19 and HTTP BEP17, and 7,
  // used further down, gives an empty text.
  Zenmo2DownloaderPeer all = fake_peer("10.0.0.1", 6881, 0);
  all.downloadSpeed = 100;
  all.uploadSpeed = 50;
  all.downloaded = 6000000000;
  all.uploaded = 7;
  all.fromTracker = all.fromDht = all.fromPex = all.fromLsd = all.fromResumeData = true;
  all.connectedByUs = true;
  all.handshake = all.queued = all.onParole = all.seed = all.snubbed = all.holePunched = true;
  all.engineCounter = 2;
  // The three counters come out as peer_send_quota, peer_download_rate_peak and
  // peer_round_trip_time.
  all.engineCounters[0] = 1024;
  all.engineCounters[1] = 900;
  all.engineCounters[2] = 42;
  snprintf(all.client, sizeof(all.client), "%s", "Transmission 4.0");
  Zenmo2DownloaderPeer incoming = fake_peer("::1%lo", 51413, 1);
  // Both choke flags set keep UNCHOKED and R-UNCHOKED out of the state. INCOMING is there because
  // connectedByUs isn't set. With no time measured, the round trip is "N/A".
  incoming.choked = incoming.peerChoked = true;
  incoming.fromDht = true;
  Zenmo2DownloaderPeer incomingTimed = fake_peer("10.0.0.3", 80, 2);
  incomingTimed.choked = incomingTimed.peerChoked = true;
  incomingTimed.connecting = true;
  // A time is set, yet the expected answer has no peer_round_trip_time at all for this peer, which
  // is still connecting; the same goes for `connecting` below.
  incomingTimed.engineCounters[2] = 15;
  Zenmo2DownloaderPeer connecting = fake_peer("10.0.0.4", 443, 3);
  connecting.connectedByUs = connecting.connecting = true;
  // Only peerChoked stays unset, which gives R-UNCHOKED without UNCHOKED.
  connecting.choked = true;
  connecting.engineCounters[2] = 9;
  Zenmo2DownloaderPeer unknown = fake_peer("10.0.0.5", 1, 7);
  // Connected by us and not connecting, so the round trip is given as the number 0, not as "N/A".
  unknown.connectedByUs = true;
  unknown.choked = unknown.peerChoked = true;
  loading.peers = {all, incoming, incomingTimed, connecting, unknown};

  FakeDownloaderProject first(&checking), second(&loading);
  Registered registered({&first, &second});

  TempDir scratch;
  const std::string expected = scratch.write("expected.json", R"([
  {"state": "Checking"},
  {"state": "Downloading", "progress": 0.25, "project_size": 5000000000, "wanted": 4000000000,
   "downloaded": 1000000000, "to_download": 3000000000, "uploaded": 123, "upload_speed": 10,
   "p2p_download_speed": 20000, "http_download_speed": 30000, "p2p_peers_available": 4,
   "http_peers_available": 2, "total_peers": 5, "total_peers_used": 3, "active_time": 60, "finished_time": 0,
   "eta": 120, "peers": [
    {"peer_download_speed": 100, "peer_upload_speed": 50, "peer_ip": "10.0.0.1:6881",
     "peer_downloaded": 6000000000, "peer_uploaded": 7, "peer_source": "TRACKER DHT PEX LSD RESUMED ",
     "peer_state": "UNCHOKED R-UNCHOKED HANDSHAKE QUEUED ON-PAROLE SEED SNUBBED NAT ", "peer_protocol": "TCP",
     "peer_failcount": 2, "peer_send_quota": 1024, "peer_download_rate_peak": 900,
     "peer_client": "Transmission 4.0", "peer_round_trip_time": 42},
    {"peer_download_speed": 0, "peer_upload_speed": 0, "peer_ip": "::1%lo:51413", "peer_downloaded": 0,
     "peer_uploaded": 0, "peer_source": "DHT ", "peer_state": "INCOMING ", "peer_protocol": "UTP",
     "peer_failcount": 0, "peer_send_quota": 0, "peer_download_rate_peak": 0, "peer_client": "",
     "peer_round_trip_time": "N/A"},
    {"peer_download_speed": 0, "peer_upload_speed": 0, "peer_ip": "10.0.0.3:80", "peer_downloaded": 0,
     "peer_uploaded": 0, "peer_source": "", "peer_state": "INCOMING CONNECTING ", "peer_protocol": "HTTP BEP19",
     "peer_failcount": 0, "peer_send_quota": 0, "peer_download_rate_peak": 0, "peer_client": ""},
    {"peer_download_speed": 0, "peer_upload_speed": 0, "peer_ip": "10.0.0.4:443", "peer_downloaded": 0,
     "peer_uploaded": 0, "peer_source": "", "peer_state": "R-UNCHOKED CONNECTING ", "peer_protocol": "HTTP BEP17",
     "peer_failcount": 0, "peer_send_quota": 0, "peer_download_rate_peak": 0, "peer_client": ""},
    {"peer_download_speed": 0, "peer_upload_speed": 0, "peer_ip": "10.0.0.5:1", "peer_downloaded": 0,
     "peer_uploaded": 0, "peer_source": "", "peer_state": "", "peer_protocol": "", "peer_failcount": 0,
     "peer_send_quota": 0, "peer_download_rate_peak": 0, "peer_client": "", "peer_round_trip_time": 0}
   ]}
])");
  start(&files);
  EXPECT_EQ(ws("expect " + wsUrl() + " " + shell_quote(expected)), "ok\n");

  // The same text as the compact writer's, peers in order, with the line feed.
  std::vector<StatWebServer::ProjectStatus> projects;
  {
    // The caller holds the registry's lock while readProjects walks it; statusJson then works from
    // the filled vector with the lock released.
    std::lock_guard<std::mutex> g(proj_mgr.lock());
    ASSERT_TRUE(StatWebServer::readProjects(projects));
  }
  const std::string text = StatWebServer::statusJson(projects);
  // Searching backwards from position 0 can match only at the very start, so this is a check of
  // the prefix.
  EXPECT_EQ(text.rfind("[{\"state\":\"Checking\"},{", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(StatWebServerTest, WebsocketWithoutProjectsIsAnEmptyArray)
{
  TempDir scratch;
  start(&files);
  EXPECT_EQ(ws("expect " + wsUrl() + " " + shell_quote(scratch.write("expected.json", "[]"))), "ok\n");
}

TEST_F(StatWebServerTest, ProjectWithoutDownloaderObjectSendsNothing)
{
  FakeZeProject idle;
  FakeDownloaderProject first(&idle), second(nullptr);
  Registered registered({&first, &second});
  start(&files);
  // One project without a downloader object holds back the whole answer, the entry of the valid
  // first project included.
  EXPECT_EQ(ws("silent " + wsUrl()), "ok\n");
  EXPECT_TRUE(zeLogHas("StatWebServer: Couldn't get project info"));
}
