// The options that reach the HTTP client, against real servers: CA bundles per host over TLS, DNS servers through
// dnsmasq, the verbose trace without secrets, and the default time-outs.
#include "httpTestUtil.h"
#include "sessionTestUtil.h"
#include "testUtil.h"

#include <zenmo2/zeHttp.h>
#include <zenmo2/zeSession.h>
#include <zenmo2/zeSystem.h>

#include <gmock/gmock.h>

#include <csignal>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{
class ZeSessionHttpSettings : public testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!have_program("python3") || !have_program("openssl")) return;
    certs = new TempDir;
    if (makeTestCertificates(certs->path()).empty()) return;
    std::string tls = "{\"cert\": \"" + certs->file("srv.crt") + "\", \"key\": \"" + certs->file("srv.key") + "\"}";
    server = new ServiceStandIn("[{\"host\": \"127.0.0.2\", \"tls\": " + tls + "}, {\"host\": \"127.0.0.3\"}]");
  }
  static void TearDownTestSuite()
  {
    delete server;
    delete certs;
    server = nullptr;
    certs = nullptr;
  }
  void SetUp() override
  {
    if (!certs) GTEST_SKIP() << "python3 or openssl missing: the service stand-in needs them";
    ASSERT_NE(server, nullptr) << "openssl did not make the test certificates";
    ASSERT_TRUE(server->ok()) << "the service stand-in did not start: " << server->why;
    server->reset();
  }
  void TearDown() override
  {
    if (s) s->free();
  }

  static int get(const std::string &url)
  {
    ZeHttp::Bytes answer;
    int code = -1;
    ZeHttp::self()->getSync(url, answer, code);
    return code;
  }

  static TempDir *certs;
  static ServiceStandIn *server;
  ZeSession *s = new ZeSession("app", "", 0, "");
};
TempDir *ZeSessionHttpSettings::certs;
ServiceStandIn *ZeSessionHttpSettings::server;

TEST_F(ZeSessionHttpSettings, CaBundleOfAHostMakesItsCertificateVerify)
{
  std::string url = server->url("127.0.0.2", "/x");
  EXPECT_EQ(get(url), 60);
  std::string ca = certs->file("caA.crt");
  const char *pair[] = {"127.0.0.2", ca.c_str()};
  ASSERT_EQ(s->setOptionStringsSync(ZENMO2_OPT_CA_BUNDLES, pair, 2), ZENMO2_OK);
  EXPECT_EQ(get(url), 0);
  ZeHttp::self()->caBundles.erase("127.0.0.2");
  EXPECT_EQ(get(url), 60);
}

// dnsmasq answers the test name on port 53 of a loopback address of its own (the client's resolver takes no port;
// binding port 53 needs the superuser, as in CI). The system resolver doesn't know the name.
TEST_F(ZeSessionHttpSettings, DnsServersResolveThroughDnsmasq)
{
  if (!have_program("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "port 53 needs the superuser";
  pid_t pid = -1;
  std::string address;
  // A random address, so that parallel runs don't meet; another one when it is taken.
  for (int attempt = 0; attempt < 8 && pid < 0; attempt++)
  {
    address =
        "127.54." + std::to_string(getpid() % 200 + 1) + "." + std::to_string((getpid() / 200 + attempt) % 250 + 2);
    std::string listen = "--listen-address=" + address;
    const char *argv[] = {"dnsmasq",      "--keep-in-foreground", "--conf-file=/dev/null",
                          "--no-resolv",  "--no-hosts",           "--address=/svc.test/127.0.0.3",
                          listen.c_str(), "--bind-interfaces",    "--port=53",
                          "--user=root",  "--pid-file=",          nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawnp(&pid, argv[0], nullptr, &attr, const_cast<char **>(argv), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    // A dnsmasq that can't bind ends at once.
    for (int i = 0; i < 20 && pid > 0; i++)
    {
      if (waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
      ZeSystem::sleep(10);
    }
  }
  ASSERT_GT(pid, 0) << "dnsmasq did not start";
  std::shared_ptr<void> stop(nullptr,
                             [pid](void *)
                             {
                               kill(-pid, SIGTERM);
                               waitpid(pid, nullptr, 0);
                             });

  const char *servers[] = {address.c_str()};
  ASSERT_EQ(s->setOptionStringsSync(ZENMO2_OPT_DNS_SERVERS, servers, 1), ZENMO2_OK);
  std::string url = this->server->url("svc.test", "/resolved", false);
  // dnsmasq may need a moment before it answers: a bounded number of tries.
  LogCapture capture;
  int code = -1;
  for (int i = 0; i < 50 && (code = get(url)) != 0; i++) ZeSystem::sleep(100);
  EXPECT_EQ(code, 0) << testing::PrintToString(capture.redirected());
  ZeJson log;
  this->server->log(log);
  ASSERT_FALSE(log.root.a().empty());
  EXPECT_EQ(log.root.a().back().at("listener").s(), "127.0.0.3");
  // Without servers the system's resolver, which has never heard of svc.test, gets the name: within the request's
  // limit of a second, whether its name server answers or not.
  EXPECT_EQ(s->setOptionStringsSync(ZENMO2_OPT_DNS_SERVERS, servers, 0), ZENMO2_OK);
  ZeHttp::Bytes answer;
  int failed = 0;
  EXPECT_FALSE(ZeHttp::self()->getTimeoutSync(url, {}, 1, 1, answer, failed));
  EXPECT_NE(failed, 0);
}

TEST_F(ZeSessionHttpSettings, VerboseTraceHidesBodyAndCredentials)
{
  ASSERT_EQ(s->setOptionIntSync(ZENMO2_OPT_HTTP_VERBOSE, 1), ZENMO2_OK);
  LogCapture log;
  ZeHttp::Bytes answer;
  bool ok = ZeHttp::self()->postSync(server->url("127.0.0.3", "/trace", false), {{"password", "BodySeCrEt"}},
                                     {{"Authorization", "Bearer HeaderSeCrEt"}}, answer);
  s->setOptionIntSync(ZENMO2_OPT_HTTP_VERBOSE, 0);
  EXPECT_TRUE(ok);
  std::string all;
  for (const std::string &piece : log.redirected()) all += piece;
  EXPECT_THAT(all, testing::HasSubstr("POST /trace"));
  EXPECT_THAT(all, testing::Not(testing::HasSubstr("BodySeCrEt")));
  EXPECT_THAT(all, testing::Not(testing::HasSubstr("HeaderSeCrEt")));
  ZeJson recorded;
  server->log(recorded);
  ASSERT_EQ(recorded.root.a().size(), 1u);
  EXPECT_EQ(recorded.root.a()[0].at("form").at("password").s(), "BodySeCrEt");
}

TEST_F(ZeSessionHttpSettings, DefaultTimeoutsEndASilentServer)
{
  ZeHttp *http = ZeHttp::self();
  uint32_t connect = http->connectTimeout, total = http->timeout;
  server->answer("{\"path\": \"/silent\", \"silent\": true}");
  ASSERT_EQ(s->setOptionIntSync(ZENMO2_OPT_CONNECT_TIMEOUT, 2), ZENMO2_OK);
  ASSERT_EQ(s->setOptionIntSync(ZENMO2_OPT_TIMEOUT, 1), ZENMO2_OK);
  uint32_t since = ZeSystem::tickCount();
  Recorder rec;
  http->get(server->url("127.0.0.3", "/silent", false), {}, &rec);
  ASSERT_TRUE(rec.waitEnds());
  EXPECT_THAT(rec.events(), testing::Contains("error 28"));
  EXPECT_LT(ZeSystem::ticksElapsed(since, ZeSystem::tickCount()), 20000u);
  http->connectTimeout = connect;
  http->timeout = total;
}
} // namespace
