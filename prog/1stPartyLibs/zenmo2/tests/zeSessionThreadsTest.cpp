// The session under threads: operations of mixed kinds against the service stand-in with random delays while
// other threads sweep and a last one frees the session, and the list options changing while requests send.
#include "sessionTestActions.h"
#include "sessionTestUtil.h"
#include "testUtil.h"

#include <zenmo2/zeSystem.h>

#include <gmock/gmock.h>

#include <atomic>
#include <random>
#include <thread>

namespace
{
namespace out = ze_session_out;

const ZeSession::ActionId KINDS[] = {ZeSession::ITEM_INFO,      ZeSession::GET_STOKEN, ZeSession::TAG_USER,
                                     ZeSession::REMOTE_VERSION, ZeSession::PSN_LOGIN,  ZeSession::RENEW_JWT};

// Checks inside each callback that the handle is the request of that message.
class CheckingCb : public IZenmo2Cb
{
public:
  void onMessage(int msg, void *handle, int, const void *) override
  {
    auto *action = static_cast<ZeSession::AsyncAction *>(handle);
    if (int(action->id) + 1000 != msg || action->msg != msg) wrong++;
    calls++;
  }
  std::atomic<int> calls{0}, wrong{0};
};

TEST(ZeSessionThreads, MixedOperationsSweepsAndFree)
{
  SessionServices *services = SessionServices::require();
  if (!services) return;
  const char *paths[] = {"/d0", "/d10", "/d40", "/d90"};
  services->server->answer(R"({"path": "/d10", "delayMs": 10})");
  services->server->answer(R"({"path": "/d40", "delayMs": 40})");
  services->server->answer(R"({"path": "/d90", "delayMs": 90})");
  ZeSession *s = new ZeSession("threads", "", 0, "");
  services->point(s);
  s->onLogin("l", "", "", "t", "j", "", "", "", 60, "", "", {});
  CheckingCb cb;
  std::atomic<int> started{0}, busy{0};
  std::atomic<bool> working{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&, t]
        {
          std::mt19937 random(unsigned(t) * 7919u);
          for (int i = 0; i < 30; i++)
          {
            ZeSession::ActionId id = KINDS[random() % std::size(KINDS)];
            std::string url = services->url(2 + int(random() % 3), paths[random() % 4]);
            Zenmo2AsyncCall call = {&cb, nullptr};
            Zenmo2Status status;
            if (random() % 2)
              status = s->doAction<false, TestPostAction>(id, Zenmo2Msg(1000 + id), &call, out::None(),
                                                          [&] { return std::make_tuple(url, ZeHttp::Params{}); });
            else
              status = s->doAction<false, TestFallbackAction>(id, Zenmo2Msg(1000 + id), &call, out::None(),
                                                              [&] { return std::make_tuple(url); });
            if (status == ZENMO2_OK) started++;
            if (status == ZENMO2_BUSY) busy++;
            // Some synchronous work and a real operation in between.
            if (i % 5 == 0)
              s->doAction<false, TestPostAction>(ZeSession::ActionId(ZeSession::EXTERNAL_LOGIN + t % 2),
                                                 ZENMO2_MSG_EXTERNAL_LOGIN, nullptr, out::None(),
                                                 [&] { return std::make_tuple(url, ZeHttp::Params{}); });
            IZenmo2UserInfo *info = nullptr;
            if (s->getBasicUserInfoSync(&info) == ZENMO2_OK) info->free();
          }
        });
  std::vector<std::thread> sweepers;
  for (int t = 0; t < 2; t++)
    sweepers.emplace_back(
        [&]
        {
          while (working) s->gcActions();
        });
  for (std::thread &t : threads) t.join();
  working = false;
  for (std::thread &t : sweepers) t.join();
  s->free(); // returns once every request has completed and called back
  EXPECT_EQ(cb.calls, started.load());
  EXPECT_EQ(cb.wrong, 0);
  EXPECT_GT(started, 0);
}

// The five version and manifest requests and the user snapshot from 8 threads while another stores alternating
// user data: one request per kind at a time (the others get 1), and every snapshot from one onLogin call.
TEST(ZeSessionThreads, VersionRequestsAndSnapshots)
{
  SessionServices *services = SessionServices::require();
  if (!services) return;
  TempDir dir;
  dir.write("game.zep", "d3:zepd7:version3:1.0ee");
  services->server->answer(R"({"path": "/zeitem/get_version.php", "body": "1.1", "delayMs": 5})");
  services->server->answer(R"({"path": "/zeitem/get_zep.php", "body": "NOITEM"})");
  services->server->answer(R"({"path": "/zeitem/get_version_zep.php", "body": "NOITEM"})");
  ZeSession *s = new ZeSession("snapshots", "", 0, "");
  services->point(s);
  s->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_FALLBACK, 0);
  // 160 requests against one stand-in on a loaded machine: no answer may miss a default time-out.
  for (Zenmo2SessionOptions o : {ZENMO2_OPT_CONNECT_TIMEOUT, ZENMO2_OPT_TIMEOUT, ZENMO2_OPT_ZEPMASTER_TIMEOUT,
                                 ZENMO2_OPT_VERSION_CONNECT_TIMEOUT, ZENMO2_OPT_VERSION_TIMEOUT})
    ASSERT_EQ(s->setOptionIntSync(o, 60), ZENMO2_OK) << o;
  std::atomic<bool> storing{true};
  std::atomic<int> torn{0}, unexpected{0};
  auto login = [&](int i)
  {
    std::string v = i % 2 ? "odd" : "even";
    s->onLogin(v, v, i % 2 ? "1" : "2", v, v, v, v, v, 60, v, v, {{"k", v}});
  };
  login(0); // logged in before any request thread asks for user info
  std::thread writer(
      [&]
      {
        for (int i = 1; storing; i++) login(i);
      });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&, t]
        {
          const char *folder = dir.path().c_str();
          for (int i = 0; i < 20; i++)
          {
            Zenmo2Status status = ZENMO2_OK;
            IZenmo2Binary *binary = nullptr;
            bool newer = false;
            std::string text;
            switch ((t + i) % 6)
            {
            case 0:
              status = s->getLocalVersionSync(folder, "game", &binary);
              break;
            case 1:
              status = s->getRemoteVersionSync("game", nullptr, text);
              break;
            case 2:
              status = s->checkVersionSync(folder, "game", &newer);
              break;
            case 3:
              status = s->getCurrentZepSync("game", &binary);
              break;
            case 4:
              status = s->checkNewerZepZepSync(folder, "game", nullptr, &binary);
              break;
            case 5:
            {
              IZenmo2UserInfo *info = nullptr;
              status = s->getBasicUserInfoSync(&info);
              if (status != ZENMO2_OK) break;
              std::string v = info->getLogin();
              int64_t id = v == "odd" ? 1 : 2;
              const char *key, *value;
              info->resetMetaIterator();
              bool whole = info->getNextMeta(key, value) && v == value && v == info->getNick() &&
                           v == info->getToken() && v == info->getOriginalNick() && v == info->getNickSuffix() &&
                           info->getId() == id;
              if (!whole) torn++;
              info->free();
              break;
            }
            }
            if (binary) binary->free();
            // NOITEM answers give 5; a running kind gives 1.
            if (status != ZENMO2_OK && status != ZENMO2_BUSY && status != ZENMO2_NO_ITEM) unexpected = int(status);
          }
        });
  for (std::thread &t : threads) t.join();
  storing = false;
  writer.join();
  s->free();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(unexpected, 0) << "the last unexpected status";
}

// The list options take the session lock; requests copy the host list under it as they send.
TEST(ZeSessionThreads, ListOptionsWhileRequestsSend)
{
  SessionServices *services = SessionServices::require();
  if (!services) return;
  ZeSession *s = new ZeSession("lists", "", 0, "");
  services->point(s);
  std::atomic<bool> working{true};
  std::vector<std::thread> setters;
  for (int t = 0; t < 8; t++)
    setters.emplace_back(
        [&, t]
        {
          std::string a = "127.0.0." + std::to_string(3 + t % 3), b = "127.0.0.4";
          const char *hosts[] = {a.c_str(), b.c_str()};
          for (int i = 0; working; i++)
            s->setOptionStringsSync(ZENMO2_OPT_ZEPMASTER_FALLBACK_HOSTS, hosts, unsigned(i % 3));
        });
  for (int i = 0; i < 40; i++)
  {
    // A primary that fails, so that the chain walks the hosts it copied.
    std::string url = services->url(2 + i % 2, "/status-fail");
    s->doAction<false, TestFallbackAction>(ZeSession::REMOTE_VERSION, ZENMO2_MSG_REMOTE_VERSION, nullptr, out::None(),
                                           [&] { return std::make_tuple(url); });
  }
  working = false;
  for (std::thread &t : setters) t.join();

  // The CA and DNS lists between themselves (the HTTP client reads them unlocked while it prepares a transfer,
  // so no request runs meanwhile).
  std::vector<std::thread> more;
  for (int t = 0; t < 8; t++)
    more.emplace_back(
        [&, t]
        {
          std::string host = "h" + std::to_string(t) + ".test", dns = "127.0.0." + std::to_string(t + 10);
          const char *pair[] = {host.c_str(), "/nonexistent/ca.crt"};
          const char *servers[] = {dns.c_str()};
          for (int i = 0; i < 200; i++)
          {
            s->setOptionStringsSync(ZENMO2_OPT_CA_BUNDLES, pair, 2);
            s->setOptionStringsSync(ZENMO2_OPT_DNS_SERVERS, servers, unsigned((i + 1) % 2));
          }
        });
  for (std::thread &t : more) t.join();
  EXPECT_TRUE(ZeHttp::self()->dnsServers.empty());
  for (int t = 0; t < 8; t++) ZeHttp::self()->caBundles.erase("h" + std::to_string(t) + ".test");
  s->free();
}
} // namespace
