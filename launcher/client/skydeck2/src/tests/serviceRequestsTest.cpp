// The launcher-service requests against a python3 stand-in on 127.0.0.2-4 (one port): the fallback walk, the CDN
// configuration applied to a recording downloader, the version checks and the endpoint switches.
#include "launcherTestUtil.h"

#include "servicesTestUtil.h"
#include "shell.h"

#include <fileManager.h>
#include <launcherLog.h>
#include <kor_testProcesses.h>
#include <kor_testSupport.h>
#include <osApiWrappers/kor_threadId.h>
#include <zeload/zenmo2Downloader.h>
#include <zenmo2/zeBetterThreadPool.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zenmo2Session.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();
} // namespace

// One table over the CDN answers and faults: which hosts are asked, in order, and what the downloader is told.
TEST_F(ServiceRequests, CdnConfiguration)
{
  const std::string good =
      R"({"status":"OK","ip":"1.2.3.4","country":"NL","trackers":["udp://t2","udp://t1","","udp://t1"],)"
      R"("local_trackers":["udp://l"],"seed_trackers":["udp://s"],)"
      R"("seeds":[{"url":"http://a/","tier":0},{"url":""},{"url":"http://b/","tier":-3,"https":1},)"
      R"({"url":"http://c/","tier":"7"}],"high_seeds":["http://h/"],"force_seeds":["http://f/"],)"
      R"("speed_min":"100","speed_good":200,"hb_check":99999999999,"silent":{"conn":"5"}})";
  const std::vector<std::string> goodCalls = {"trackers udp://t1 udp://t2",
                                              "local udp://l",
                                              "seedtrackers udp://s",
                                              "seed http://a/ 1",
                                              "seed http://b/ 1",
                                              "seed http://c/ 7",
                                              "high http://h/",
                                              "force http://f/",
                                              "speeds 100 200",
                                              "hb 2147483647",
                                              "silent 0 5"};
  const std::vector<std::string> zeros = {"speeds 0 0", "hb 0", "silent 0 0"};
  struct Row
  {
    const char *name;
    std::string table;
    std::vector<std::string> hosts; // addresses asked, in order
    std::vector<std::string> calls; // downloader calls
    size_t failbackLines;
  };
  const std::string path = "/launcher/cdn_conf.php";
  auto row = [&](const std::string &addr, const std::string &json) { return "\"" + addr + " " + path + "\":" + json; };
  const std::string goodRow = "{\"body\":" + ::testing::PrintToString(good) + "}";
  const Row rows[] = {
      {"base answers", "{" + row("127.0.0.2", goodRow) + "}", {"127.0.0.2"}, goodCalls, 0},
      {"500 then first fallback",
       "{" + row("127.0.0.2", R"({"status":500,"body":"x"})") + "," + row("127.0.0.3", goodRow) + "}",
       {"127.0.0.2", "127.0.0.3"},
       goodCalls,
       1},
      {"cut after headers",
       "{" + row("127.0.0.2", R"({"fault":"cut_headers","body":"0123456789"})") + "," + row("127.0.0.3", goodRow) + "}",
       {"127.0.0.2", "127.0.0.3"},
       goodCalls,
       1},
      {"cut mid-body",
       "{" + row("127.0.0.2", R"({"fault":"cut_body","body":"0123456789abcdef"})") + "," + row("127.0.0.3", goodRow) +
           "}",
       {"127.0.0.2", "127.0.0.3"},
       goodCalls,
       1},
      {"slow base host",
       "{" + row("127.0.0.2", R"({"fault":"slow","body":")" + std::string(40, 'x') + R"("})") + "," +
           row("127.0.0.3", goodRow) + "}",
       {"127.0.0.2", "127.0.0.3"},
       goodCalls,
       1},
      {"not JSON then good",
       "{" + row("127.0.0.2", R"({"body":"<html>"})") + "," + row("127.0.0.3", goodRow) + "}",
       {"127.0.0.2", "127.0.0.3"},
       goodCalls,
       1},
      {"no status anywhere",
       "{" + row("*", R"({"body":"{\"trackers\":[]}"})") + "}",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
       {},
       3},
      {"status not OK",
       "{" + row("127.0.0.2", R"({"body":"{\"status\":\"ERR\",\"error\":\"bad\"}"})") + "}",
       {"127.0.0.2"},
       {},
       0},
      {"empty lists",
       "{" + row("127.0.0.2", R"({"body":"{\"status\":\"OK\",\"trackers\":[]}"})") + "}",
       {"127.0.0.2"},
       zeros,
       0},
      {"every host fails", "{" + row("*", R"({"status":500})") + "}", {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, {}, 3},
  };
  for (const Row &r : rows)
  {
    SCOPED_TRACE(r.name);
    services.setTable(r.table);
    services.clearRequests();
    RecordingDownloader rec;
    cdn_downloader = &rec;
    LogCapture log;
    ASSERT_TRUE(setup_cdn("game", "proj1", "", Sqrat::Object()));
    ASSERT_TRUE(wait_requests_done());
    const std::vector<std::string> asked = services.requests();
    ASSERT_EQ(asked.size(), r.hosts.size()) << log.all();
    for (size_t i = 0; i < asked.size(); i++)
    {
      EXPECT_TRUE(contains(asked[i], "\"address\": \"" + r.hosts[i] + "\"")) << asked[i];
      EXPECT_TRUE(contains(asked[i], "\"query\": {\"proj\": \"proj1\"}")) << asked[i];
    }
    EXPECT_EQ(rec.calls(), r.calls) << log.all();
    EXPECT_EQ(log.count("doing failback call"), r.failbackLines) << log.all();
  }
  cdn_downloader = &downloader;
}

// The tag goes along when given; an empty first argument or project sends nothing.
TEST_F(ServiceRequests, CdnArguments)
{
  EXPECT_FALSE(setup_cdn("game", "", "t", Sqrat::Object()));
  EXPECT_FALSE(setup_cdn("", "p", "t", Sqrat::Object()));
  EXPECT_FALSE(setup_cdn(nullptr, "p", "t", Sqrat::Object()));
  EXPECT_TRUE(services.requests().empty());
  services.setTable(R"({"* /launcher/cdn_conf.php":{"body":"{\"status\":\"OK\"}"}})");
  ASSERT_TRUE(setup_cdn("game", "p", "beta", Sqrat::Object()));
  ASSERT_TRUE(wait_requests_done());
  const std::vector<std::string> asked = services.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(contains(asked[0], R"("query": {"proj": "p", "tag": "beta"})")) << asked[0];
}

// An empty fallback list: the base host, then the fixed address, then the walk ends.
TEST_F(ServiceRequests, EmptyListGoesToFixedAddress)
{
  set_hosts({});
  services.setTable(R"({"* /launcher/cdn_conf.php":{"status":500}})");
  LogCapture log;
  ASSERT_TRUE(setup_cdn("game", "p", "", Sqrat::Object()));
  ASSERT_TRUE(wait_requests_done());
  const std::vector<std::string> asked = services.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(contains(asked[0], "127.0.0.2"));
  EXPECT_TRUE(log.has("Couldn't work with http://127.0.0.2:" + services.base().substr(17) +
                      "/launcher/cdn_conf.php, doing failback call"))
      << log.all();
  EXPECT_EQ(log.count("doing failback call"), 1u);
  EXPECT_TRUE(downloader.calls().empty());
}

// Every host with nothing listening: four tries, three failback lines, nothing applied.
TEST_F(ServiceRequests, NothingListening)
{
  set_hosts({"127.0.0.6", "127.0.0.7"});
  svc_api::overrideZepmaster("http://127.0.0.8:9");
  LogCapture log;
  ASSERT_TRUE(setup_cdn("game", "p", "", Sqrat::Object()));
  ASSERT_TRUE(wait_requests_done());
  EXPECT_EQ(log.count("doing failback call"), 3u) << log.all();
  EXPECT_EQ(log.count("Couldn't work with http://127.0.0.7:9/"), 1u) << log.all();
  EXPECT_TRUE(downloader.calls().empty());
}

// The launcher version: the local one with a line break is no update, a lower one is, every host failing is none.
TEST_F(ServiceRequests, LauncherCheck)
{
  appSettings.launcherVersion = "1.0.3.40";
  app_id = "app-x";
  const struct
  {
    const char *table;
    int result;
  } rows[] = {
      {R"({"127.0.0.2 /launcher/version.php":{"body":"1.0.3.40\n"}})", 0},
      {R"({"127.0.0.2 /launcher/version.php":{"body":"1.0.3.39"}})", 1},
      {R"({"* /launcher/version.php":{"status":500}})", 2},
  };
  for (const auto &r : rows)
  {
    SCOPED_TRACE(r.table);
    services.setTable(r.table);
    services.clearRequests();
    EXPECT_EQ(check_launcher_update(nullptr), r.result);
    ASSERT_TRUE(wait_requests_done());
    const std::vector<std::string> asked = services.requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(contains(asked[0], R"("query": {"app_id": "app-x", "ver": "1.0.3.40"})")) << asked[0];
  }
}

// overrideZepmaster: "https://" added to a URL without a scheme, the default back for empty text.
TEST_F(ServiceRequests, OverrideZepmaster)
{
  svc_api::overrideZepmaster("h:8443");
  EXPECT_EQ(zepmaster_url(), "https://h:8443");
  svc_api::overrideZepmaster("");
  EXPECT_EQ(zepmaster_url(), SKYDECK_ZEPMASTER_URL);
  svc_api::overrideZepmaster(nullptr);
  EXPECT_EQ(zepmaster_url(), SKYDECK_ZEPMASTER_URL);
}

TEST(CompareStrVersion, Table)
{
  const struct
  {
    const char *a, *b;
    int result;
  } rows[] = {
      {"1.0.3.40", "1.0.3.41", -1},
      {"1.0.10", "1.0.9", 1},
      {"1.2", "1.2.0", -1},
      {"v1.rc2", "1.2", 0},
      {"", "", 0},
      {nullptr, "", 0},
      {"1..2", "1.2", 0},
      {"1.0.3.40", "1.0.3.40\n", 0},
      {"1.999999999999999999999999999999", "1.2147483647", 0},
      {"1.999999999999999999999999999999", "1.2147483646", 1},
  };
  for (const auto &r : rows)
  {
    EXPECT_EQ(compareStrVersion(r.a, r.b), r.result) << (r.a ? r.a : "null") << " vs " << r.b;
    EXPECT_EQ(compareStrVersion(r.b, r.a), -r.result) << r.b << " vs " << (r.a ? r.a : "null");
  }
}

// Game checks without a session: a missing manifest is an update, without a request; a refused start is none.
TEST(GameCheck, MissingManifestAndRefusedStart)
{
  const ZePath dir = temp_dir();
  SyncScriptCall call;
  LogCapture log;
  EXPECT_EQ(check_game_update(dir.str().c_str(), "game", "", &call), 1);
  EXPECT_TRUE(call.done.check());
  EXPECT_EQ(call.result, 1);
  EXPECT_TRUE(log.has(dir.str() + "/game.zep not found")) << log.all();
  EXPECT_EQ(check_game_update("", "game", "", nullptr), 0);

  ASSERT_TRUE(ZeFs::saveFile(ZePath(dir.str() + "/game.zep"), std::string("d4:zepd7:version1:1ee")));
  IZenmo2Session *session = zenmo2;
  zenmo2 = nullptr;
  SyncScriptCall refused;
  EXPECT_EQ(check_game_update(dir.str().c_str(), "game", "", &refused), 0);
  EXPECT_TRUE(refused.done.check());
  EXPECT_EQ(refused.result, 0);
  EXPECT_TRUE(log.has("Version check of game not started, status 65535")) << log.all();
  EXPECT_EQ(check_game_update(dir.str().c_str(), "game", "tag", nullptr), 0);
  zenmo2 = session;
  ZeFs::removeTree(dir, false);
}

namespace
{
// The script machine running `script` (which may call setupCDN), with the stand-in services behind it.
class CdnHook : public ServiceRequests
{
protected:
  void SetUp() override
  {
    ServiceRequests::SetUp();
    services.setTable(std::string(R"({"* /launcher/cdn_conf.php":{"body":)") +
                      ::testing::PrintToString(std::string(
                          R"({"status":"OK","country":"DE","trackers":["udp://t0","udp://t1"],"speed_min":7,)"
                          R"("speed_good":9,"seeds":[{"url":"http://s/","tier":2,"https":1}]})")) +
                      "}}");
  }
  void TearDown() override
  {
    ServiceRequests::TearDown();
    shutdown_script();
    cb_queue.activate();
    scriptStoppedEvt.reset();
  }
  bool run(const std::string &script)
  {
    file_manager = &fileMgr;
    fileMgr.clear();
    EXPECT_TRUE(fileMgr.addZipBuf("", sign_zip(make_zip({{"script.nut", script}})), true));
    return init_script();
  }
};
} // namespace

// The hook sees the map; an emptied tracker is dropped and a negative speed reads as 0.
TEST_F(CdnHook, EditsApply)
{
  ASSERT_TRUE(run(R"(
    getroottable().seen <- null
    ::setupCDN("game", "p", "", function(t) {
      getroottable().seen = t
      return {tracker_0 = "", min_speed = -5}
    })
  )"));
  ASSERT_TRUE(wait_requests_done());
  EXPECT_EQ(downloader.calls(), (std::vector<std::string>{"trackers udp://t1", "seed http://s/ 2", "seed https://s/ 2",
                                                          "speeds 0 9", "hb 0", "silent 0 0"}));
  Sqrat::Object seen = Sqrat::RootTable(script_vm()).GetSlot("seen");
  ASSERT_EQ(seen.GetType(), OT_TABLE);
  EXPECT_EQ(std::string(seen.RawGetSlotValue<eastl::string>("country", "-").c_str()), "DE");
  EXPECT_EQ(std::string(seen.RawGetSlotValue<eastl::string>("tracker_1", "-").c_str()), "udp://t1");
  EXPECT_EQ(std::string(seen.RawGetSlotValue<eastl::string>("http_seed_1_2", "-").c_str()), "https://s/");
  EXPECT_EQ(std::string(seen.RawGetSlotValue<eastl::string>("min_speed", "-").c_str()), "7");
}

// Seeds added by the hook follow the key order, not the counter order; tiers come from the key.
TEST_F(CdnHook, AddedSeedsInKeyOrder)
{
  ASSERT_TRUE(run(R"(
    ::setupCDN("game", "p", "", @(t) {http_seed_10_2 = "http://ten/", http_seed_2_1 = "http://two/", http_seed_1_2 = ""})
  )"));
  ASSERT_TRUE(wait_requests_done());
  EXPECT_EQ(downloader.calls(),
            (std::vector<std::string>{"trackers udp://t0 udp://t1", "seed http://s/ 2", "seed http://ten/ 2",
                                      "seed http://two/ 1", "speeds 7 9", "hb 0", "silent 0 0"}));
}

// A hook that throws leaves the map as built: both the plain and the https seed are added.
TEST_F(CdnHook, ThrowingHookAppliesTheMap)
{
  LogCapture log;
  ASSERT_TRUE(run(R"(::setupCDN("game", "p", "", function(t) { throw "no" }))")) << log.all();
  ASSERT_TRUE(wait_requests_done());
  EXPECT_EQ(downloader.calls(), (std::vector<std::string>{"trackers udp://t0 udp://t1", "seed http://s/ 2",
                                                          "seed https://s/ 2", "speeds 7 9", "hb 0", "silent 0 0"}));
}

// Without a hook the https twin is not offered.
TEST_F(CdnHook, NoHookNoTwin)
{
  ASSERT_TRUE(setup_cdn("game", "p", "", Sqrat::Object()));
  ASSERT_TRUE(wait_requests_done());
  EXPECT_EQ(downloader.calls(), (std::vector<std::string>{"trackers udp://t0 udp://t1", "seed http://s/ 2",
                                                          "speeds 7 9", "hb 0", "silent 0 0"}));
}

// Shutdown beginning while the hook runs: nothing applied, the "terminated" line, the late answer not written.
TEST_F(CdnHook, StopDuringHook)
{
  LogCapture log;
  ASSERT_TRUE(run(
      R"(::setupCDN("game", "p", "", function(t) { ::debug("hook started"); ::sleep(200); return {min_speed = "1"} }))"));
  std::thread stopper(
      [&]
      {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!log.has("hook started") && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        scriptStoppedEvt.set();
      });
  ASSERT_TRUE(wait_requests_done());
  stopper.join();
  EXPECT_TRUE(log.has("CDN config terminated due to application stop")) << log.all();
  EXPECT_TRUE(downloader.calls().empty());
}

namespace
{
// The script machine with an online session whose manifest-index URLs point at the stand-in.
class WithSession : public CdnHook
{
protected:
  void SetUp() override
  {
    CdnHook::SetUp();
    ZeDebug::appendNewLine = false;
    ZeDebug::redirectDebug(zeDebug);
    zenmo2 = zenmo2_create_session("svcreq-test");
    zenmo2->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_FALLBACK, 0);
    svc_api::overrideZepmaster(services.base().c_str());
  }
  void TearDown() override
  {
    CdnHook::TearDown();
    zenmo2->free();
    zenmo2 = nullptr;
  }
};

size_t periodic_checkers()
{
  size_t n = 0;
  for (ZeBetterThread *job : running_threads.jobs()) n += job->name == "Periodic version check";
  return n;
}
} // namespace

// zepmasterFallbackHosts keeps text elements only; an empty one stays here while the session refuses the list.
TEST_F(WithSession, FallbackHostsSwitch)
{
  LogCapture log;
  ASSERT_TRUE(run(R"(
    ::zepmasterFallbackHosts(["127.0.0.3", 5])
    getroottable().notArray <- @() ::zepmasterFallbackHosts(7)
    getroottable().withEmpty <- @() ::zepmasterFallbackHosts(["", "127.0.0.4"])
  )"));
  EXPECT_EQ(zepmaster_hosts(), (std::vector<std::string>{"127.0.0.3"}));
  EXPECT_EQ(log.count("1 zepmaster fallback hosts added"), 1u) << log.all();
  EXPECT_TRUE(run_script_func("notArray", nullptr, true));
  EXPECT_EQ(zepmaster_hosts(), (std::vector<std::string>{"127.0.0.3"}));
  EXPECT_TRUE(run_script_func("withEmpty", nullptr, true));
  EXPECT_EQ(zepmaster_hosts(), (std::vector<std::string>{"", "127.0.0.4"}));
  EXPECT_EQ(log.count("zepmaster fallback hosts added"), 1u) << log.all();
}

// The game check asks the session (with and without a tag); a differing version is an update.
TEST_F(WithSession, GameCheckThroughSession)
{
  const ZePath dir = temp_dir();
  ASSERT_TRUE(ZeFs::saveFile(ZePath(dir.str() + "/game.zep"), std::string("d3:zepd7:version1:1ee")));
  services.setTable(R"({"* /zeitem/get_version.php":{"body":"1"}})");
  EXPECT_EQ(check_game_update(dir.str().c_str(), "game", "", nullptr), 0);
  services.setTable(R"({"* /zeitem/get_version.php":{"body":"2"}})");
  // The first check answers before its request leaves the session's slot; until then a check of the same kind is
  // refused as busy (and counts as no update), sending nothing.
  int newer = -1;
  EXPECT_TRUE(wait_until(
      "a second version check that the session takes", 10,
      [&]
      {
        newer = check_game_update(dir.str().c_str(), "game", "beta", nullptr);
        return services.requests().size() >= 2;
      },
      [&] { return std::to_string(services.requests().size()) + " requests"; }));
  EXPECT_EQ(newer, 1);
  const std::vector<std::string> asked = services.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(contains(asked[1], R"("query": {"proj": "game", "tag": "beta"})")) << asked[1];
  EXPECT_STREQ(svc_api::getLocalGameVersion(dir.str().c_str(), "game"), "1");
  EXPECT_STREQ(svc_api::getLocalGameVersion(dir.str().c_str(), "none"), "");
  EXPECT_STREQ(svc_api::getLocalGameVersion("", "game"), "");
  ZeFs::removeTree(dir, false);
}

// Periods 1 and 10 make one checker, the first; with a differing version the restart flag turns on after 1 s.
TEST_F(WithSession, PeriodicCheck)
{
  const ZePath dir = temp_dir();
  ASSERT_TRUE(ZeFs::saveFile(ZePath(dir.str() + "/game.zep"), std::string("d3:zepd7:version1:1ee")));
  services.setTable(R"({"* /zeitem/get_version.php":{"body":"1"}})");
  const auto start = std::chrono::steady_clock::now();
  svc_api::checkGameVersion(dir.str().c_str(), "game", nullptr, Sqrat::Object(), 1);
  svc_api::checkGameVersion(dir.str().c_str(), "game", "", Sqrat::Object(), 10);
  EXPECT_EQ(periodic_checkers(), 1u);
  EXPECT_FALSE(svc_api::isLauncherRestartNeeded());
  services.setTable(R"({"* /zeitem/get_version.php":{"body":"2"}})");
  while (!svc_api::isLauncherRestartNeeded() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
  {
    while (cb_queue.act())
    {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(svc_api::isLauncherRestartNeeded());
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
  ZeFs::removeTree(dir, false);
}

namespace
{
// The output of a shell command.
std::string command_output(const std::string &cmd)
{
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// A self-signed certificate for 127.0.0.2 made by openssl, registered as that host's CA.
struct TlsFiles
{
  TlsFiles() : dir(temp_dir())
  {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.2 -addext "
                            "subjectAltName=IP:127.0.0.2 -keyout " +
                            key() + " -out " + cert() + " 2>/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
    const char *hosts[] = {"127.0.0.2"};
    EXPECT_TRUE(launcher_add_ca(hosts, 1, cert().c_str()));
  }
  ~TlsFiles() { ZeFs::removeTree(dir, false); }
  std::string cert() const { return dir.str() + "/cert.pem"; }
  std::string key() const { return dir.str() + "/key.pem"; }
  ZePath dir;
};

// The update download: the index on the plain stand-in, the package on an HTTPS one.
class LauncherUpdate : public CdnHook
{
protected:
  void SetUp() override
  {
    CdnHook::SetUp();
    appSettings.launcherVersion = "1.0.3.40";
    app_id = "app-x";
    const char *given = getenv("SVCREQ_RO_DIR");
    folder = given ? ZePath(std::string(given)) : temp_dir();
    fixture = "update package bytes\n" + std::string(3000, 'u');
    files.setTable(R"({"* /pkg.bin":{"body":)" + ::testing::PrintToString(fixture) + "}}");
  }
  void TearDown() override
  {
    CdnHook::TearDown();
    ZeFs::removeTree(folder, false);
  }
  // The index answer naming the package with this digest.
  void answerWith(const std::string &md5)
  {
    const std::string body = md5 + "\nhttps://127.0.0.2:" + std::to_string(files.listenPort()) + "/pkg.bin";
    services.setTable(R"({"* /launcher/update.php":{"body":)" + ::testing::PrintToString(body) + "}}");
  }
  // The fixture's MD5 as md5sum gives it.
  std::string fixtureMd5()
  {
    const std::string path = tls.dir.str() + "/fixture.bin";
    EXPECT_TRUE(ZeFs::saveFile(ZePath(path), fixture));
    return command_output("md5sum " + path).substr(0, 32);
  }
  // Starts updateLauncher from the script and pumps until done or error ran; "done", "error" or "timeout".
  std::string runUpdate()
  {
    startUpdate();
    return pumpOutcome();
  }
  void startUpdate()
  {
    EXPECT_TRUE(run(R"(
      getroottable().outcome <- ""
      getroottable().progress <- []
      ::updateLauncher(::getroottable().folder, @(p) ::getroottable().progress.append(p),
                       @() ::getroottable().outcome = "done", @() ::getroottable().outcome = "error")
    )"));
  }
  std::string pumpOutcome(int seconds = 60)
  {
    Sqrat::RootTable root(script_vm());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string outcome;
    while (outcome.empty() && std::chrono::steady_clock::now() < deadline)
    {
      while (cb_queue.act())
      {
      }
      outcome = root.RawGetSlotValue<eastl::string>("outcome", "").c_str();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return outcome.empty() ? "timeout" : outcome;
  }
  bool run(const std::string &script)
  {
    file_manager = &fileMgr;
    fileMgr.clear();
    EXPECT_TRUE(fileMgr.addZipBuf(
        "", sign_zip(make_zip({{"script.nut", "::getroottable().folder <- \"" + folder.str() + "\"\n" + script}})),
        true));
    return init_script();
  }

  TlsFiles tls;
  Services files{{"127.0.0.2"}, tls.cert() + "," + tls.key()};
  ZePath folder;
  std::string fixture;
};
} // namespace

// Old files go first (a link as a link), then the package is stored under its pattern and done is called.
TEST_F(LauncherUpdate, StoresThePackage)
{
  const std::string upd = folder.str() + "/launcher_upd";
  ASSERT_TRUE(ZeFs::createTree(ZePath(upd + "/sub")));
  ASSERT_TRUE(ZeFs::saveFile(ZePath(upd + "/old.exe"), std::string("old")));
  ASSERT_TRUE(ZeFs::saveFile(ZePath(upd + "/sub/older.exe"), std::string("older")));
  ASSERT_TRUE(ZeFs::saveFile(ZePath(folder.str() + "/target.txt"), std::string("keep")));
  ASSERT_EQ(symlink((folder.str() + "/target.txt").c_str(), (upd + "/link").c_str()), 0);
  answerWith(fixtureMd5());
  LogCapture log;
  ASSERT_EQ(runUpdate(), "done") << log.all();
  EXPECT_TRUE(ZeFs::fileExists(ZePath(folder.str() + "/target.txt")));
  std::vector<std::string> names;
  for (const ZePath &p : ZeFs::findFilesNoFollow(ZePath(upd), "*", true)) names.push_back(p.str());
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  const std::regex pattern(".*/launcher_upd/app-x_1\\.0\\.3\\.40_upd[A-Z]{8}\\.exe");
  EXPECT_TRUE(std::regex_match(names[0], pattern)) << names[0];
  std::vector<char> stored;
  ASSERT_TRUE(ZeFs::loadFile(ZePath(names[0]), stored));
  EXPECT_EQ(std::string(stored.begin(), stored.end()), fixture);
  EXPECT_TRUE(log.has("Full updater command line: " + names[0] + " /DIR=\"" + folder.str() + "\" /SILENT"))
      << log.all();
  const std::vector<std::string> asked = services.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(contains(asked[0], R"("query": {"app_id": "app-x", "consist": "1"})")) << asked[0];
}

// A wrong digest: "Update error 102" and the error callback, nothing stored.
TEST_F(LauncherUpdate, WrongDigest)
{
  answerWith("0123456789abcdef0123456789abcdef");
  LogCapture log;
  ASSERT_EQ(runUpdate(), "error") << log.all();
  EXPECT_EQ(log.count("Update error 102"), 1u) << log.all();
  EXPECT_TRUE(ZeFs::findFilesNoFollow(ZePath(folder.str() + "/launcher_upd"), "*", true).empty());
}

namespace
{
std::string boxText, boxCaption;
void record_box(const char *text, const char *caption)
{
  boxText = text;
  boxCaption = caption;
}
} // namespace

// Run by ReadOnlyFolder inside a mount namespace where launcher_upd is a read-only bind mount.
TEST_F(LauncherUpdate, ReadOnlyChild)
{
  if (!getenv("SVCREQ_RO_DIR")) GTEST_SKIP() << "run by ReadOnlyFolder";
  update_error_box = &record_box;
  answerWith(fixtureMd5());
  LogCapture log;
  ASSERT_EQ(runUpdate(), "error") << log.all();
  EXPECT_EQ(boxText, "zenmo/err_save_file");
  EXPECT_EQ(boxCaption, "zenmo/launcher_upd_caption");
  EXPECT_TRUE(ZeFs::findFilesNoFollow(ZePath(folder.str() + "/launcher_upd"), "*", true).empty());
}

// A download folder that can't be written (root ignores modes, so a read-only bind mount): the error box and the
// error callback, not done.
TEST(LauncherUpdateReadOnly, ReadOnlyFolder)
{
  if (getenv("SVCREQ_RO_DIR")) GTEST_SKIP();
  const ZePath dir = temp_dir();
  ASSERT_TRUE(ZeFs::createTree(ZePath(dir.str() + "/launcher_upd")));
  const std::string cmd = "SVCREQ_RO_DIR=" + dir.str() + " unshare -m sh -c 'mount --bind -o ro " + dir.str() +
                          "/launcher_upd " + dir.str() + "/launcher_upd && exec /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=LauncherUpdate.ReadOnlyChild' 2>&1";
  const std::string out = command_output(cmd + "; echo \"exit=$?\"");
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  ZeFs::removeTree(dir, false);
}

// The script stopping while the package downloads: no callback of the update runs.
TEST_F(LauncherUpdate, StopMidDownloadCallsNothing)
{
  const std::string body = fixtureMd5() + "\nhttps://127.0.0.2:" + std::to_string(files.listenPort()) + "/slow.bin";
  services.setTable(R"({"* /launcher/update.php":{"body":)" + ::testing::PrintToString(body) + "}}");
  files.setTable(R"({"* /slow.bin":{"delay":0.5,"body":)" + ::testing::PrintToString(fixture) + "}}");
  startUpdate();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (files.requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(files.requests().empty());
  scriptStoppedEvt.set();
  ZeHttp::self()->stopAll();
  while (cb_queue.act())
  {
  }
  Sqrat::RootTable root(script_vm());
  EXPECT_EQ(std::string(root.RawGetSlotValue<eastl::string>("outcome", "-").c_str()), "");
  EXPECT_EQ(Sqrat::Array(root.GetSlot("progress")).Length(), 0);
}

// The script forms: checkLauncherUpdates calls back true for a differing version; checkGameVersion for a missing
// manifest calls back true without a request; every host failing calls back false.
TEST_F(CdnHook, ScriptChecks)
{
  appSettings.launcherVersion = "1.0.3.40";
  services.setTable(R"({"127.0.0.2 /launcher/version.php":{"body":"1.0.3.41"}})");
  ASSERT_TRUE(run(R"(
    getroottable().upd <- null
    getroottable().game <- null
    ::checkLauncherUpdates(@(v) ::getroottable().upd = v)
    ::checkGameVersion("/nonexistent-svcreq", "game", "", @(v) ::getroottable().game = v, 0)
    getroottable().again <- @() ::checkLauncherUpdates(@(v) ::getroottable().upd = v)
  )"));
  Sqrat::RootTable root(script_vm());
  auto isTrue = [](const Sqrat::Object &o) { return o.GetType() == OT_BOOL && o.GetObject()._unVal.nInteger != 0; };
  auto pumpUntilSet = [&](const char *name)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (root.GetSlot(name).GetType() == OT_NULL && std::chrono::steady_clock::now() < deadline)
    {
      while (cb_queue.act())
      {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return root.GetSlot(name);
  };
  EXPECT_EQ(pumpUntilSet("upd").GetType(), OT_BOOL);
  EXPECT_TRUE(isTrue(pumpUntilSet("upd")));
  EXPECT_TRUE(isTrue(pumpUntilSet("game")));
  const std::vector<std::string> asked = services.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(contains(asked[0], "/launcher/version.php"));

  services.setTable(R"({"* /launcher/version.php":{"status":500}})");
  root.SetValue("upd", Sqrat::Object());
  ASSERT_TRUE(run_script_func("again", nullptr, true));
  EXPECT_EQ(pumpUntilSet("upd").GetType(), OT_BOOL);
  EXPECT_FALSE(isTrue(pumpUntilSet("upd")));
  ASSERT_TRUE(wait_requests_done());
}
