// The version and manifest requests against the manifest-index stand-in: local versions, remote versions and
// their comparison, manifest downloads checked by MD5, fallback hosts, time-outs and the life of a request; and
// the basic user info with its string lists.
#include "sessionTestUtil.h"
#include "testUtil.h"

#include <zenmo2/zeSessionActions.h>
#include <zenmo2/zeSessionResults.h>
#include <zenmo2/zeSystem.h>

#include <gmock/gmock.h>

#include <climits>
#include <thread>

namespace
{
// A small bencode writer for the test manifests: texts, integers and dictionaries (keys given in order).
std::string bstr(const std::string &s)
{
  return std::to_string(s.size()) + ":" + s;
}
std::string bint(long long v)
{
  return "i" + std::to_string(v) + "e";
}
std::string bdict(const std::vector<std::pair<std::string, std::string>> &entries)
{
  std::string out = "d";
  for (const auto &[key, value] : entries) out += bstr(key) + value;
  return out + "e";
}
std::string manifest(const std::string &version)
{
  return bdict({{"zep", bdict({{"version", bstr(version)}})}});
}

class ZeSessionVersions : public ServiceTest
{
protected:
  ZeSessionVersions() : ServiceTest(new ZeSession("versions", "", 0, "")) {}
  void SetUpSession() override
  {
    // No fallback unless a test asks: the built-in address reaches nobody.
    s->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_FALLBACK, 0);
  }

  // Method, listener and query of every request the stand-in saw for a path.
  std::vector<std::string> seen(const std::string &path)
  {
    ZeJson log;
    services->server->log(log);
    std::vector<std::string> out;
    for (const ZeParserVal &e : log.root.a())
      if (e.at("path").s() == path) out.push_back(e.at("listener").s() + " " + e.at("query").s());
    return out;
  }
  std::string folder() { return dir.path(); }

  TempDir dir;
};

const char *VERSION = "/zeitem/get_version.php";

// Answer body, local manifest and tag -> status, result and the query sent.
TEST_F(ZeSessionVersions, VersionAnswers)
{
  struct Row
  {
    const char *answer;
    std::string local; // the manifest's bytes; empty: none
    const char *tag;
    unsigned checkStatus;
    bool newer;
    unsigned remoteStatus;
    std::string remote;
  };
  const Row rows[] = {
      {"1.2.3\n", manifest("1.2.3"), nullptr, 0, true, 0, "1.2.3\n"},
      {"1.2.2", manifest("1.2.3"), nullptr, 0, true, 0, "1.2.2"},
      {"1.2.3", manifest("1.2.3"), "beta", 0, false, 0, "1.2.3"},
      {"DONE", manifest("1.2.3"), nullptr, 0, true, 0, ""},
      {"DONE", bdict({{"zep", bdict({{"name", bstr("x")}})}}), nullptr, 0, false, 0, ""},
      {"", manifest("1.2.3"), nullptr, 0, true, 0, ""},
      {"NOITEM here", manifest("1.2.3"), nullptr, 5, false, 5, "untouched"},
      {"ERROR", manifest("1.2.3"), nullptr, 0xffff, false, 0xffff, "untouched"},
      {"1234", bdict({{"zep", bdict({{"version", bint(1234)}})}}), nullptr, 0, false, 0, "1234"},
      {"1.0", bdict({{"other", bstr("x")}}), nullptr, 0, true, 0, "1.0"},
  };
  for (const Row &r : rows)
  {
    services->server->reset();
    answer(VERSION, r.answer);
    write_file(folder() + "/game.zep", r.local);
    bool newer = !r.newer;
    Zenmo2Status check = r.tag ? s->checkTagVersionSync(folder().c_str(), "game", r.tag, &newer)
                               : s->checkVersionSync(folder().c_str(), "game", &newer);
    EXPECT_EQ(check, r.checkStatus) << r.answer;
    if (check == ZENMO2_OK)
    {
      EXPECT_EQ(newer, r.newer) << r.answer;
    }
    std::string remote = "untouched";
    EXPECT_EQ(s->getRemoteVersionSync("game", r.tag, remote), r.remoteStatus) << r.answer;
    EXPECT_EQ(remote, r.remote) << r.answer;
    // The version check always sends "tag"; the remote version only a non-empty one.
    std::string tag = r.tag ? r.tag : "";
    EXPECT_EQ(seen(VERSION), (std::vector<std::string>{"127.0.0.5 proj=game&tag=" + tag,
                                                       "127.0.0.5 proj=game" + (tag.empty() ? "" : "&tag=" + tag)}))
        << r.answer;
  }
}

TEST_F(ZeSessionVersions, LocalVersion)
{
  struct Row
  {
    std::string bytes;
    unsigned status;
    std::string version;
  };
  const Row rows[] = {
      {manifest("1.2.3"), 0, "1.2.3"},
      {bdict({{"zep", bdict({{"version", bint(1234)}})}}), 0, "1234"},
      {bdict({{"zep", bdict({{"name", bstr("x")}})}}), 7, ""},
      {bdict({{"name", bstr("x")}}), 7, ""},
      {"not bencode", 7, ""},
  };
  for (const Row &r : rows)
  {
    write_file(folder() + "/game.zep", r.bytes);
    IZenmo2Binary *binary = nullptr;
    EXPECT_EQ(s->getLocalVersionSync(folder().c_str(), "game", &binary), r.status) << r.bytes;
    if (r.status != ZENMO2_OK)
    {
      EXPECT_EQ(binary, nullptr);
      continue;
    }
    ASSERT_NE(binary, nullptr);
    EXPECT_EQ(std::string(binary->data(), binary->size()), r.version);
    binary->free();
  }
  // The callback runs on the caller's thread before the asynchronous form returns.
  write_file(folder() + "/game.zep", manifest("9"));
  struct Cb : IZenmo2Cb
  {
    void onMessage(int m, void *, int st, const void *d) override
    {
      msg = m, status = st, thread = std::this_thread::get_id();
      auto *binary = static_cast<IZenmo2Binary *>(const_cast<void *>(d));
      version = std::string(binary->data(), binary->size());
      binary->free();
    }
    int msg = 0, status = -1;
    std::string version;
    std::thread::id thread;
  } cb;
  Zenmo2AsyncCall call = {&cb, nullptr};
  EXPECT_EQ(s->getLocalVersionAsync(folder().c_str(), "game", &call), ZENMO2_OK);
  EXPECT_EQ(cb.msg, ZENMO2_MSG_LOCAL_VERSION);
  EXPECT_EQ(cb.version, "9");
  EXPECT_EQ(cb.thread, std::this_thread::get_id());
}

class ManifestFiles : public ZeSessionVersions
{
protected:
  // Serves `content` as /files/game.zep and an index answer naming it with the MD5 of `indexed`.
  void serve(const std::string &content, const std::string &indexed, const std::string &indexPath)
  {
    std::string source = dir / "source.zep";
    write_file(source, indexed);
    std::string md5 = run_command("md5sum " + shell_quote(source) + " | cut -c1-32");
    md5.erase(md5.find_last_not_of("\n") + 1);
    answer("/files/game.zep", content);
    answer(indexPath, md5 + "\n" + services->url(5, "/files/game.zep"));
  }
  std::string big()
  {
    std::string text;
    for (int i = 0; i < 3000; i++) text += bstr("file" + std::to_string(i)) + bint(i * 7919);
    return bdict({{"files", "d" + text + "e"}, {"zep", bdict({{"version", bstr("2.0")}})}});
  }
};

const char *ZEP = "/zeitem/get_zep.php";
const char *NEWER = "/zeitem/get_version_zep.php";

TEST_F(ManifestFiles, DownloadEqualsTheSource)
{
  std::string content = big();
  serve(content, content, ZEP);
  IZenmo2Binary *binary = nullptr;
  ASSERT_EQ(s->getTagCurrentZepSync("game", "beta", &binary), ZENMO2_OK);
  std::string got = dir / "got.zep";
  write_file(got, std::string(binary->data(), binary->size()));
  binary->free();
  int status = -1;
  run_command("cmp " + shell_quote(got) + " " + shell_quote(dir / "source.zep"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen(ZEP), (std::vector<std::string>{"127.0.0.5 consist=1&proj=game&tag=beta"}));

  // Without a tag: an empty "tag"; the newer manifest sends the local version, empty without a manifest.
  ASSERT_EQ(s->getCurrentZepSync("game", &binary), ZENMO2_OK);
  binary->free();
  EXPECT_EQ(seen(ZEP).back(), "127.0.0.5 consist=1&proj=game&tag=");
  serve(content, content, NEWER);
  ASSERT_EQ(s->checkNewerZepZepSync(folder().c_str(), "game", nullptr, &binary), ZENMO2_OK);
  binary->free();
  write_file(folder() + "/game.zep", manifest("1.5"));
  ASSERT_EQ(s->checkNewerZepZepSync(folder().c_str(), "game", "t", &binary), ZENMO2_OK);
  binary->free();
  EXPECT_EQ(seen(NEWER),
            (std::vector<std::string>{"127.0.0.5 proj=game&tag=&ver=", "127.0.0.5 proj=game&tag=t&ver=1%2e5"}));
}

TEST_F(ManifestFiles, FailedDownloads)
{
  LogCapture log;
  IZenmo2Binary *binary = nullptr;
  // A file that does not match its MD5: the retries run out.
  serve(big() + "tampered", big(), ZEP);
  EXPECT_EQ(s->getCurrentZepSync("game", &binary), ZENMO2_FAILED);
  EXPECT_TRUE(log.contains("doesn't match"));
  EXPECT_EQ(binary, nullptr);
  // The index has no such manifest.
  answer(ZEP, "NOITEM");
  EXPECT_EQ(s->getCurrentZepSync("game", &binary), ZENMO2_NO_ITEM);
  // A malformed index answer.
  answer(ZEP, "just text");
  EXPECT_EQ(s->getCurrentZepSync("game", &binary), ZENMO2_FAILED);
  EXPECT_TRUE(log.contains("Unexpected answer"));
  // Files that begin with a status prefix.
  serve("ERROR: no", "ERROR: no", ZEP);
  EXPECT_EQ(s->getCurrentZepSync("game", &binary), ZENMO2_FAILED);
  serve("DONE", "DONE", ZEP);
  EXPECT_EQ(s->getCurrentZepSync("game", &binary), ZENMO2_OK);
  EXPECT_EQ(binary, nullptr);
}

// A closed primary (nothing listens on 127.0.0.7) falls over to the hosts in order, then the address.
TEST_F(ManifestFiles, FallbackOrder)
{
  LogCapture log;
  std::string port = std::to_string(services->server->port);
  s->setOptionStringSync(ZENMO2_OPT_VERSION_URL, ("https://127.0.0.7:" + port + VERSION).c_str());
  s->setOptionStringSync(ZENMO2_OPT_ZEP_URL, ("https://127.0.0.7:" + port + ZEP).c_str());
  const char *hosts[] = {"127.0.0.3", "127.0.0.4"};
  s->setOptionStringsSync(ZENMO2_OPT_ZEPMASTER_FALLBACK_HOSTS, hosts, 2);
  s->setOptionStringSync(ZENMO2_OPT_ZEPMASTER_FALLBACK_IP, "127.0.0.5");
  s->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_FALLBACK, 1);
  answer(VERSION, "", "127.0.0.3", "\"code\": 500");
  answer(VERSION, "", "127.0.0.4", "\"code\": 500");
  answer(VERSION, "3.0");
  std::string remote;
  EXPECT_EQ(s->getRemoteVersionSync("game", nullptr, remote), ZENMO2_OK);
  EXPECT_EQ(remote, "3.0");
  EXPECT_EQ(seen(VERSION),
            (std::vector<std::string>{"127.0.0.3 proj=game", "127.0.0.4 proj=game", "127.0.0.5 proj=game"}));
  EXPECT_TRUE(log.contains("doing fallback call"));

  // Switched off: the version requests make one attempt; the manifest requests still try the hosts.
  services->server->reset();
  s->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_FALLBACK, 0);
  EXPECT_EQ(s->getRemoteVersionSync("game", nullptr, remote), ZENMO2_FAILED);
  EXPECT_TRUE(seen(VERSION).empty());
  std::string content = big();
  serve(content, content, ZEP);
  answer(ZEP, "", "127.0.0.3", "\"code\": 500");
  IZenmo2Binary *binary = nullptr;
  EXPECT_EQ(s->getCurrentZepSync("game", &binary), ZENMO2_OK);
  if (binary) binary->free();
  EXPECT_EQ(seen(ZEP),
            (std::vector<std::string>{"127.0.0.3 consist=1&proj=game&tag=", "127.0.0.4 consist=1&proj=game&tag="}));
  EXPECT_TRUE(log.contains("no fallback left"));
}

TEST_F(ManifestFiles, RemoteVersionTimeoutsAreItsOwn)
{
  ZeHttp *http = ZeHttp::self();
  uint32_t total = http->timeout;
  http->timeout = 6;
  answer(VERSION, "", "", "\"silent\": true");
  write_file(folder() + "/game.zep", manifest("1"));
  s->setOptionIntSync(ZENMO2_OPT_VERSION_CONNECT_TIMEOUT, 1);
  s->setOptionIntSync(ZENMO2_OPT_VERSION_TIMEOUT, 1);
  uint32_t since = ZeSystem::tickCount();
  std::string remote;
  EXPECT_EQ(s->getRemoteVersionSync("game", nullptr, remote), ZENMO2_TIMEOUT);
  uint32_t own = ZeSystem::ticksElapsed(since, ZeSystem::tickCount());
  since = ZeSystem::tickCount();
  bool newer;
  EXPECT_EQ(s->checkVersionSync(folder().c_str(), "game", &newer), ZENMO2_TIMEOUT);
  uint32_t client = ZeSystem::ticksElapsed(since, ZeSystem::tickCount());
  http->timeout = total;
  EXPECT_LT(own, 3500u);
  EXPECT_GE(client, 5000u);
}

TEST_F(ManifestFiles, RequestLife)
{
  // A second request of a running kind gives 1; its callback arrives on a worker thread.
  answer(VERSION, "4.0", "", "\"delayMs\": 300");
  struct Cb : IZenmo2Cb
  {
    void onMessage(int, void *, int st, const void *d) override
    {
      status = st, thread = std::this_thread::get_id();
      static_cast<IZenmo2String *>(const_cast<void *>(d))->free();
      ended.set();
    }
    int status = -1;
    std::thread::id thread;
    ZeEvent ended;
  } cb;
  Zenmo2AsyncCall call = {&cb, nullptr};
  ASSERT_EQ(s->getRemoteVersionAsync("game", nullptr, &call), ZENMO2_OK);
  std::string remote;
  EXPECT_EQ(s->getRemoteVersionSync("game", nullptr, remote), ZENMO2_BUSY);
  ASSERT_TRUE(cb.ended.wait(30000));
  EXPECT_EQ(cb.status, 0);
  EXPECT_NE(cb.thread, std::this_thread::get_id());

  // Stopping a pending manifest fetch ends it with 0xffff, and no retry reaches the server.
  answer(ZEP, "", "", "\"silent\": true");
  struct Status : IZenmo2Cb
  {
    void onMessage(int, void *, int st, const void *) override { status = st; }
    int status = -1;
  } stopped;
  Zenmo2AsyncCall fetch = {&stopped, nullptr};
  ASSERT_EQ(s->getCurrentZepAsync("game", &fetch), ZENMO2_OK);
  for (int i = 0; i < 1000 && seen(ZEP).empty(); i++) ZeSystem::sleep(10);
  s->stopAction(ZeSession::GET_ZEP);
  EXPECT_EQ(stopped.status, 0xffff);
  // The fetch has ended: no retry can follow.
  EXPECT_EQ(seen(ZEP).size(), 1u);
}

// Stored user data -> id, tags, payment methods and the meta walk.
TEST(ZeSessionUserInfo, SnapshotTable)
{
  struct Row
  {
    const char *userId, *tags;
    int64_t id;
    std::vector<std::string> tagList;
    uint32_t methods;
  };
  const Row rows[] = {
      {"42", "", 42, {}, 32},
      {"12ab", "autopay_pp,autopay_amzn", 12, {"autopay_amzn", "autopay_pp"}, 52},
      {"", ",b,a,b,", 0, {"", "a", "b"}, 32},
      {"99999999999999999999",
       "AUTOPAY_PP,autopay_qiwi,,autopay_wm",
       INT64_MAX,
       {"", "AUTOPAY_PP", "autopay_qiwi", "autopay_wm"},
       41},
      {" -7x", "autopay_yam", -7, {"autopay_yam"}, 34},
      {"-99999999999999999999", "a", INT64_MIN, {"a"}, 32},
  };
  for (const Row &r : rows)
  {
    ZeSession *s = new ZeSession("info", "", 0, "");
    s->onLogin("login", "nick", r.userId, "tok", "", r.tags, "", "", 0, "orig", "sfx", {{"b", "2"}, {"a", "1"}});
    IZenmo2UserInfo *info = nullptr;
    ASSERT_EQ(s->user()->getBasicUserInfoSync(&info), ZENMO2_OK);
    EXPECT_EQ(info->getId(), r.id) << r.userId;
    EXPECT_EQ(info->getPaymentMethods(), r.methods) << r.tags;
    EXPECT_STREQ(info->getLogin(), "login");
    EXPECT_STREQ(info->getNick(), "nick");
    EXPECT_STREQ(info->getToken(), "tok");
    EXPECT_STREQ(info->getOriginalNick(), "orig");
    EXPECT_STREQ(info->getNickSuffix(), "sfx");
    // Two independent lists.
    IZenmo2Strings *first = info->getTags(), *second = info->getTags();
    first->free();
    std::vector<std::string> tags;
    for (unsigned i = 0; i < second->count(); i++) tags.push_back(second->get(i));
    EXPECT_EQ(tags, r.tagList) << r.tags;
    EXPECT_EQ(second->get(second->count()), nullptr);
    second->free();

    // Before any reset the walk finds nothing and leaves its outputs alone.
    const char *key = "k0", *value = "v0";
    EXPECT_FALSE(info->getNextMeta(key, value));
    EXPECT_STREQ(key, "k0");
    info->resetMetaIterator();
    std::vector<std::string> walk;
    while (info->getNextMeta(key, value)) walk.push_back(std::string(key) + "=" + value);
    EXPECT_EQ(walk, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_FALSE(info->getNextMeta(key, value));
    info->free();
    s->free();
  }
}

TEST(ZeSessionUserInfo, EntryPoints)
{
  ZeSession *s = new ZeSession("info", "", 0, "");
  IZenmo2UserInfo *info = nullptr;
  EXPECT_EQ(s->getBasicUserInfoSync(&info), ZENMO2_NOT_LOGGED_IN);
  EXPECT_EQ(s->getBasicUserInfoSync(nullptr), ZENMO2_WRONG_PARAM);
  EXPECT_EQ(s->getBasicUserInfoAsync(nullptr), ZENMO2_WRONG_PARAM);
  s->onLogin("l", "", "1", "", "", "", "", "", 0, "", "", {});
  struct Cb : IZenmo2Cb
  {
    void onMessage(int m, void *, int st, const void *d) override
    {
      msg = m, status = st;
      static_cast<IZenmo2UserInfo *>(const_cast<void *>(d))->free();
    }
    int msg = 0, status = -1;
  } cb;
  Zenmo2AsyncCall call = {&cb, nullptr};
  EXPECT_EQ(s->getBasicUserInfoAsync(&call), ZENMO2_OK);
  EXPECT_EQ(cb.msg, ZENMO2_MSG_BASIC_USER_INFO);
  EXPECT_EQ(cb.status, 0);
  // Without a callback nobody receives the object: the request releases it.
  Zenmo2AsyncCall silent = {nullptr, nullptr};
  EXPECT_EQ(s->getUserInfoAsync(&silent), ZENMO2_OK);
  s->free();
}
} // namespace
