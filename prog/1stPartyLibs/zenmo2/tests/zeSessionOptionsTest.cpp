// Session options and endpoints: the default endpoints and host sets, the three setters, host rewrites, the copy
// and the fallback groups.
#include "testUtil.h"

#include <zenmo2/zeHttp.h>
#include <zenmo2/zeSession.h>
#include <zenmo2/zeSystem.h>
#include <zenmo2/zeUrl.h>
#include <zenmo2/zeZepmaster.h>

#include <gmock/gmock.h>

#include <set>

namespace
{
// The origins carry no trailing slash, so the tests append a path that starts with one.
// WEB_LOGIN_PAGE is compared with the bare SSO origin.
const std::string AUTH = "https://auth.orvanta.example";
const std::string SSO = "https://sso.orvanta.example";
const std::string API = "https://api.orvanta.example";
const std::string ZEPMASTER = "https://zepmaster.orvanta.example";

// Each test has a fresh session, so changes to its own fields end with the test. ZeHttp::self()
// and ZepmasterGetFile::defaultTimeoutSec are shared by the whole process, and a test that changes
// them has to put them back.
class ZeSessionOptions : public testing::Test
{
protected:
  void TearDown() override { s->free(); }
  ZeSession *s = new ZeSession("app", "game", 5, "distr");
};

TEST_F(ZeSessionOptions, FreshEndpointsAndHostSets)
{
  EXPECT_EQ(s->urls[ZeSession::LOGIN], AUTH + "/login.php");
  EXPECT_EQ(s->urls[ZeSession::REMOTE_VERSION], ZEPMASTER + "/zeitem/get_version.php");
  EXPECT_EQ(s->urls[ZeSession::WEB_LOGIN_PAGE], SSO);
  EXPECT_EQ(s->urls[ZeSession::HUAWEI_PURCHASE], API + "/huawei_purchase.php");
  for (ZeSession::ActionId empty : {ZeSession::TENCENT_BUY_GOLD, ZeSession::TENCENT_PAYMENT_CONF,
                                    ZeSession::WEGAME_LOGIN, ZeSession::CHECK_VERSION, ZeSession::USER_INFO})
    EXPECT_EQ(s->urls[empty], "") << empty;
  int withUrl = 0;
  // Adds 1 for each URL that is not empty, as the bool converts to 0 or 1.
  for (const std::string &url : s->urls) withUrl += !url.empty();
  EXPECT_EQ(withUrl, 38); // 41 rows, three of them empty

  // Turns the bit set into a set of ids, so that it can be compared with a plain list and a
  // mismatch prints readable numbers.
  auto bits = [](const ZeSession::ActionSet &set)
  {
    std::set<int> ids;
    for (int i = 0; i < ZeSession::ACTIONS_COUNT; i++)
      if (set.test(i)) ids.insert(i);
    return ids;
  };
  // The three sets list the kinds by number, so renumbering ActionId means updating them. They
  // share no id (20 + 8 + 7 = 35 different kinds), hence no host option can move a URL that
  // belongs to another one.
  EXPECT_EQ(bits(s->authHosts),
            (std::set<int>{0, 13, 16, 20, 23, 26, 27, 29, 31, 32, 35, 37, 43, 45, 47, 48, 50, 52, 54, 55}));
  EXPECT_EQ(bits(s->ssoHosts), (std::set<int>{30, 33, 34, 38, 39, 40, 42, 53}));
  EXPECT_EQ(bits(s->apiHosts), (std::set<int>{6, 8, 17, 18, 49, 51, 56}));

  EXPECT_FALSE(s->loginFallback);
  EXPECT_TRUE(s->zepmasterFallback);
  EXPECT_TRUE(s->shopFallback);
  EXPECT_TRUE(s->metaEnabled);
  EXPECT_EQ(s->webLoginPollLimit, 120);
  EXPECT_EQ(s->loginFallbackIp, ZeSession::DEFAULT_LOGIN_FALLBACK_IP);
  EXPECT_TRUE(s->zepmasterFallbackHosts.empty());
  // Creating a session also writes its application name into the shared HTTP object.
  EXPECT_EQ(ZeHttp::self()->userAgentSuffix, "app");
}

// Every URL option: the kind it sets, its line, and the default an empty or null value restores.
TEST_F(ZeSessionOptions, UrlOptionsSetTheirKindAndLog)
{
  struct Row
  {
    // Kept as a plain integer and cast below, so the table pins the numeric value of each option
    // as well as its effect.
    int option;
    ZeSession::ActionId id;
    // The exact start of the log line, spelling included; the new URL follows it directly.
    const char *line;
  };
  const Row rows[] = {
      {6, ZeSession::LOGIN, "Overrided login URL: "},
      {7, ZeSession::TOKEN_LOGIN, "Overrided token login URL: "},
      {8, ZeSession::PSN_LOGIN, "Overrided PSN login URL: "},
      {9, ZeSession::REMOTE_VERSION, "Overrided game version URL: "},
      {10, ZeSession::GET_ZEP, "Overrided .zep download URL: "},
      {11, ZeSession::GET_STOKEN, "Overrided short token URL: "},
      {12, ZeSession::STOKEN_LOGIN, "Overrided short token login URL: "},
      {13, ZeSession::TAG_USER, "Overrided tag user URL: "},
      {22, ZeSession::STEAM_LOGIN, "Overrided Steam login URL: "},
      {23, ZeSession::STEAM_LINK_TOKEN, "Overrided Steam link URL: "},
      {24, ZeSession::TENCENT_BUY_GOLD, "Overrided Tencent purchase gold URL: "},
      {25, ZeSession::TENCENT_PAYMENT_CONF, "Overrided Tencent payment conf URL: "},
      {26, ZeSession::DMM_LOGIN, "Overrided DMM login URL: "},
      {27, ZeSession::CHECK_NEWER_ZEP, "Overrided .zep version check URL: "},
      {28, ZeSession::TWO_STEP_CODE, "Overrided two step code URL: "},
      {29, ZeSession::SSO_STOKEN_LOGIN, "Overrided SSO short token login URL: "},
      {33, ZeSession::WEGAME_LOGIN, "Overrided WeGame login URL: "},
      {39, ZeSession::EXTERNAL_LOGIN, "Overrided external login URL: "},
      {43, ZeSession::HUAWEI_LOGIN, "Overrided huawei login URL: "},
  };
  for (const Row &r : rows)
  {
    // A new capture for each row, so the expected line can only come from this row's option.
    LogCapture log;
    auto option = Zenmo2SessionOptions(r.option);
    // Read before the override. For the kinds without a default endpoint, such as WEGAME_LOGIN,
    // this is the empty string, and restoring means emptying again.
    std::string def = s->urls[r.id];
    // 24 and 25 store and log like the others, and answer 2.
    Zenmo2Status applied = r.option == 24 || r.option == 25 ? ZENMO2_WRONG_PARAM : ZENMO2_OK;
    EXPECT_EQ(s->setOptionStringSync(option, "http://h:1/p"), applied) << r.option;
    EXPECT_EQ(s->urls[r.id], "http://h:1/p") << r.option;
    EXPECT_TRUE(log.contains(std::string(r.line) + "http://h:1/p")) << r.option;
    EXPECT_EQ(s->setOptionStringSync(option, ""), applied);
    EXPECT_EQ(s->urls[r.id], def) << r.option;
    // Stores a different value first; otherwise the null value would have nothing to undo, since
    // the empty string has already restored the default.
    EXPECT_EQ(s->setOptionStringSync(option, "x"), applied);
    EXPECT_EQ(s->setOptionStringSync(option, nullptr), applied);
    EXPECT_EQ(s->urls[r.id], def) << r.option;
  }
  // The loop compares with values read from the session itself, so one literal address confirms
  // that they were the real defaults.
  EXPECT_EQ(s->urls[ZeSession::LOGIN], AUTH + "/login.php");
}

TEST_F(ZeSessionOptions, HostRewrites)
{
  ASSERT_EQ(s->setOptionStringSync(ZENMO2_OPT_AUTH_HOST, "h"), ZENMO2_OK);
  for (int i = 0; i < ZeSession::ACTIONS_COUNT; i++)
  {
    // The expected address is built from the static default and not from the session's current
    // URL, so a kind outside the set must match it unchanged.
    std::string def = ZeSession::defaultUrl(ZeSession::ActionId(i));
    if (s->authHosts.test(i))
      EXPECT_EQ(s->urls[i], ZeUrl(def).setHost("h").str()) << i;
    else
      EXPECT_EQ(s->urls[i], def) << i;
  }
  // The loop trusts ZeUrl for its expectation; this literal checks the rewritten address
  // independently.
  EXPECT_EQ(s->urls[ZeSession::LOGIN], "https://h/login.php");
  // An empty host brings back the default addresses instead of producing URLs without a host.
  EXPECT_EQ(s->setOptionStringSync(ZENMO2_OPT_AUTH_HOST, ""), ZENMO2_OK);
  for (int i = 0; i < ZeSession::ACTIONS_COUNT; i++)
    EXPECT_EQ(s->urls[i], ZeSession::defaultUrl(ZeSession::ActionId(i))) << i;

  // The sets stay as built: a URL moved by its option is moved again, its scheme, port and path kept.
  s->setOptionStringSync(ZENMO2_OPT_LOGIN_URL, "http://elsewhere:8443/x?y=z");
  // The new host names no port, so the 8443 of the overridden URL survives, as do its scheme, path
  // and query.
  s->setOptionStringSync(ZENMO2_OPT_AUTH_HOST, "127.0.0.2");
  EXPECT_EQ(s->urls[ZeSession::LOGIN], "http://127.0.0.2:8443/x?y=z");
  s->setOptionStringSync(ZENMO2_OPT_SSO_HOST, "s.test");
  s->setOptionStringSync(ZENMO2_OPT_API_HOST, "a.test");
  EXPECT_EQ(s->urls[ZeSession::WEB_LOGIN_PAGE], "https://s.test");
  EXPECT_EQ(s->urls[ZeSession::ITEM_INFO], "https://a.test/item_info.php");
  // REMOTE_VERSION is in none of the three host sets, so all three rewrites pass it by.
  EXPECT_EQ(s->urls[ZeSession::REMOTE_VERSION], ZEPMASTER + "/zeitem/get_version.php");
  EXPECT_EQ(s->urls[ZeSession::TENCENT_BUY_GOLD], "");
  EXPECT_EQ(s->urls[ZeSession::TENCENT_PAYMENT_CONF], "");
  // An empty URL in a set stays empty.
  ZeSession::ActionSet all;
  // With every bit set, even REMOTE_VERSION is moved: the set passed in decides what is rewritten,
  // not the kind of the URL. Only empty URLs are left out.
  all.set();
  s->updateApiHost(all, "x");
  EXPECT_EQ(s->urls[ZeSession::TENCENT_BUY_GOLD], "");
  EXPECT_EQ(s->urls[ZeSession::REMOTE_VERSION], "https://x/zeitem/get_version.php");
}

// Each id belongs to one setter; the two others, and every setter for 0 and 46, answer 2.
TEST_F(ZeSessionOptions, EachIdHasOneSetter)
{
  // 13 integer options and 3 lists; the other 29 of the 45 ids take a string. A new option has to
  // be added here unless it is a string.
  const std::set<int> ints = {1, 2, 3, 4, 5, 16, 18, 20, 30, 31, 32, 37, 45};
  const std::set<int> lists = {14, 15, 44};
  const char *none[] = {"x"};
  // Runs one step past each end, so that 0 and 46 check the limits: known is false for them and
  // all three setters must refuse.
  for (int id = 0; id <= 46; id++)
  {
    auto option = Zenmo2SessionOptions(id);
    bool known = id >= 1 && id <= 45;
    // The string ids are found by elimination. Id 6 is in neither set, so it is a string option,
    // while 46 fails the known test and is none of the three.
    bool isInt = ints.count(id), isList = lists.count(id), isString = known && !isInt && !isList;
    // Only the setters that must refuse are called, so the loop changes no setting, neither in the
    // session nor in the shared HTTP object.
    if (!isInt)
    {
      EXPECT_EQ(s->setOptionIntSync(option, 1), ZENMO2_WRONG_PARAM) << id;
    }
    if (!isString)
    {
      EXPECT_EQ(s->setOptionStringSync(option, "x"), ZENMO2_WRONG_PARAM) << id;
    }
    if (!isList)
    {
      EXPECT_EQ(s->setOptionStringsSync(option, none, 1), ZENMO2_WRONG_PARAM) << id;
    }
    // A null list answers 2 for every id.
    EXPECT_EQ(s->setOptionStringsSync(option, nullptr, 0), ZENMO2_WRONG_PARAM) << id;
  }
}

TEST_F(ZeSessionOptions, IntOptions)
{
  ZeHttp *http = ZeHttp::self();
  // Saved because these two belong to the shared HTTP object; they are written back at the end of
  // the test.
  uint32_t connect = http->connectTimeout, total = http->timeout;
  // Any value other than 0 switches the option on, here 7.
  EXPECT_EQ(s->setOptionIntSync(ZENMO2_OPT_LOGIN_FALLBACK, 7), ZENMO2_OK);
  EXPECT_TRUE(s->loginFallback);
  EXPECT_EQ(s->setOptionIntSync(ZENMO2_OPT_LOGIN_FALLBACK, 0), ZENMO2_OK);
  EXPECT_FALSE(s->loginFallback);
  // The general timeouts also overwrite the PSN and version ones. A caller who wants special
  // values must set them after the general ones, as the test does next.
  s->setOptionIntSync(ZENMO2_OPT_CONNECT_TIMEOUT, 4);
  s->setOptionIntSync(ZENMO2_OPT_TIMEOUT, 9);
  EXPECT_EQ(http->connectTimeout, 4u);
  EXPECT_EQ(http->timeout, 9u);
  EXPECT_EQ(s->psnConnectTimeout, 4);
  EXPECT_EQ(s->versionConnectTimeout, 4);
  EXPECT_EQ(s->psnTimeout, 9);
  EXPECT_EQ(s->versionTimeout, 9);
  s->setOptionIntSync(ZENMO2_OPT_PSN_CONNECT_TIMEOUT, 1);
  s->setOptionIntSync(ZENMO2_OPT_PSN_TIMEOUT, 2);
  s->setOptionIntSync(ZENMO2_OPT_VERSION_CONNECT_TIMEOUT, 3);
  s->setOptionIntSync(ZENMO2_OPT_VERSION_TIMEOUT, 6);
  // The special options don't work backwards: the general connect timeout is still 4 after the PSN
  // one became 1 and the version one 3.
  EXPECT_EQ(http->connectTimeout, 4u);
  EXPECT_EQ(s->psnConnectTimeout, 1);
  EXPECT_EQ(s->psnTimeout, 2);
  EXPECT_EQ(s->versionConnectTimeout, 3);
  EXPECT_EQ(s->versionTimeout, 6);
  // Stored in a static member, so it applies to every session and not just to this one.
  s->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_TIMEOUT, 11);
  EXPECT_EQ(ZepmasterGetFile::defaultTimeoutSec, 11);
  s->setOptionIntSync(ZENMO2_OPT_HTTP_VERBOSE, 1);
  EXPECT_TRUE(http->curlDebug);
  s->setOptionIntSync(ZENMO2_OPT_HTTP_VERBOSE, 0);
  EXPECT_FALSE(http->curlDebug);
  s->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_FALLBACK, 0);
  s->setOptionIntSync(ZENMO2_OPT_SHOP_FALLBACK, 0);
  s->setOptionIntSync(ZENMO2_OPT_META, 0);
  s->setOptionIntSync(ZENMO2_OPT_WEB_LOGIN_POLL_LIMIT, 30);
  EXPECT_FALSE(s->zepmasterFallback);
  EXPECT_FALSE(s->shopFallback);
  EXPECT_FALSE(s->metaEnabled);
  EXPECT_EQ(s->webLoginPollLimit, 30);
  // Puts the shared values back for the tests that follow. The checks above are EXPECTs, which let
  // the test go on after a failure, so these lines are still reached.
  http->connectTimeout = connect;
  http->timeout = total;
  ZepmasterGetFile::defaultTimeoutSec = 0;
}

TEST_F(ZeSessionOptions, TextOptions)
{
  struct Row
  {
    Zenmo2SessionOptions option;
    // A pointer to a member, so that one loop can check a different string field of the session
    // for each row.
    std::string ZeSession::*field;
    std::string def;
    const char *line; // null: nothing logged
  };
  const Row rows[] = {
      {ZENMO2_OPT_LOGIN_FALLBACK_IP, &ZeSession::loginFallbackIp, ZeSession::DEFAULT_LOGIN_FALLBACK_IP,
       "Overrided fallback IP: "},
      {ZENMO2_OPT_ZEPMASTER_FALLBACK_IP, &ZeSession::zepmasterFallbackIp, ZeSession::DEFAULT_ZEPMASTER_FALLBACK_IP,
       "Overrided zepmaster fallback IP: "},
      {ZENMO2_OPT_SHOP_FALLBACK_IP, &ZeSession::shopFallbackIp, ZeSession::DEFAULT_SHOP_FALLBACK_IP,
       "Overrided Orvanta.Net fallback IP: "},
      {ZENMO2_OPT_FIREBASE_PREFIX, &ZeSession::firebasePrefix, "", nullptr},
      {ZENMO2_OPT_GUEST_PREFIX, &ZeSession::guestPrefix, "", nullptr},
      {ZENMO2_OPT_CHANNEL_CODE, &ZeSession::channelCode, "", "Overrided channelCode: "},
  };
  for (const Row &r : rows)
  {
    LogCapture log;
    // Each row goes from v1 back to its default through a null value, so the stored text and the
    // restored one are both seen to change.
    EXPECT_EQ(s->setOptionStringSync(r.option, "v1"), ZENMO2_OK);
    EXPECT_EQ(s->*r.field, "v1");
    // An option without a line must log nothing at all, which is stricter than the absence of one
    // text.
    if (r.line)
      EXPECT_TRUE(log.contains(std::string(r.line) + "v1")) << r.option;
    else
      EXPECT_TRUE(log.redirected().empty()) << r.option;
    EXPECT_EQ(s->setOptionStringSync(r.option, nullptr), ZENMO2_OK);
    EXPECT_EQ(s->*r.field, r.def);
  }
}

TEST_F(ZeSessionOptions, SystemIdPath)
{
  TempDir dir;
  LogCapture log;
  std::string path = dir / "sysid";
  EXPECT_EQ(s->setOptionStringSync(ZENMO2_OPT_SYSTEM_ID_PATH, path.c_str()), ZENMO2_OK);
  EXPECT_TRUE(log.contains("System ID path: " + path));
  // Drops the line of the successful call, which would otherwise satisfy the search that must find
  // nothing after the failing one.
  log.clear();
  // The parent folders don't exist and are not created, so the option answers ZENMO2_FAILED and
  // logs no new path.
  std::string bad = dir / "missing/folder/sysid";
  EXPECT_EQ(s->setOptionStringSync(ZENMO2_OPT_SYSTEM_ID_PATH, bad.c_str()), ZENMO2_FAILED);
  EXPECT_FALSE(log.contains("System ID path"));
}

TEST_F(ZeSessionOptions, ListOptions)
{
  ZeHttp *http = ZeHttp::self();
  // This list holds pairs of a host and its bundle path. Three entries leave b.test without a
  // path, and the odd count is refused before even the complete first pair is stored.
  const char *three[] = {"a.test", "/ca/a", "b.test"};
  EXPECT_EQ(s->setOptionStringsSync(ZENMO2_OPT_CA_BUNDLES, three, 3), ZENMO2_WRONG_PARAM);
  EXPECT_EQ(http->caBundles.count("a.test"), 0u);
  // Pairs are stored one by one: the empty host in the second pair makes the call fail, but the
  // first pair has already been kept. An error here does not mean that nothing changed.
  const char *secondEmpty[] = {"a.test", "/ca/a", "", "/ca/b"};
  EXPECT_EQ(s->setOptionStringsSync(ZENMO2_OPT_CA_BUNDLES, secondEmpty, 4), ZENMO2_WRONG_PARAM);
  EXPECT_EQ(http->caBundles.at("a.test").str(), "/ca/a");
  // A later call replaces the path of a known host, and a null path is accepted and stored as an
  // empty one.
  const char *replace[] = {"a.test", "/ca/new", "b.test", nullptr};
  EXPECT_EQ(s->setOptionStringsSync(ZENMO2_OPT_CA_BUNDLES, replace, 4), ZENMO2_OK);
  EXPECT_EQ(http->caBundles.at("a.test").str(), "/ca/new");
  EXPECT_EQ(http->caBundles.at("b.test").str(), "");
  // No entries is an error for the bundles, whereas it clears the two other lists. The entries are
  // therefore erased by hand below, as the map is shared by all sessions.
  EXPECT_EQ(s->setOptionStringsSync(ZENMO2_OPT_CA_BUNDLES, replace, 0), ZENMO2_WRONG_PARAM);
  http->caBundles.erase("a.test");
  http->caBundles.erase("b.test");

  // The servers are kept in a set, so the repeated address collapses and three entries become two.
  const char *dns[] = {"127.0.0.9", "127.0.0.8", "127.0.0.9"};
  EXPECT_EQ(s->setOptionStringsSync(ZENMO2_OPT_DNS_SERVERS, dns, 3), ZENMO2_OK);
  EXPECT_EQ(http->dnsServers, (std::set<std::string>{"127.0.0.8", "127.0.0.9"}));
  // One empty entry rejects the whole list and the two earlier servers stay, unlike the bundles,
  // where the pairs before the bad one are kept.
  const char *dnsEmpty[] = {"127.0.0.7", ""};
  EXPECT_EQ(s->setOptionStringsSync(ZENMO2_OPT_DNS_SERVERS, dnsEmpty, 2), ZENMO2_WRONG_PARAM);
  EXPECT_EQ(http->dnsServers.size(), 2u);
  // Clears the list, which also leaves the shared HTTP object without test servers.
  EXPECT_EQ(s->setOptionStringsSync(ZENMO2_OPT_DNS_SERVERS, dns, 0), ZENMO2_OK);
  EXPECT_TRUE(http->dnsServers.empty());

  LogCapture log;
  // The fallback hosts keep their order and their duplicates, so h1 appears twice and the log
  // counts 3.
  const char *hosts[] = {"h1", "h2", "h1"};
  EXPECT_EQ(s->setOptionStringsSync(ZENMO2_OPT_ZEPMASTER_FALLBACK_HOSTS, hosts, 3), ZENMO2_OK);
  EXPECT_EQ(s->zepmasterFallbackHosts, (std::vector<std::string>{"h1", "h2", "h1"}));
  EXPECT_TRUE(log.contains("3 zepmaster fallback hosts added"));
  const char *oneEmpty[] = {"h3", ""};
  EXPECT_EQ(s->setOptionStringsSync(ZENMO2_OPT_ZEPMASTER_FALLBACK_HOSTS, oneEmpty, 2), ZENMO2_WRONG_PARAM);
  EXPECT_EQ(s->zepmasterFallbackHosts.size(), 3u);
  EXPECT_EQ(s->setOptionStringsSync(ZENMO2_OPT_ZEPMASTER_FALLBACK_HOSTS, hosts, 0), ZENMO2_OK);
  EXPECT_TRUE(s->zepmasterFallbackHosts.empty());
  EXPECT_TRUE(log.contains("0 zepmaster fallback hosts added"));
}

TEST_F(ZeSessionOptions, CopyTakesOnlyNameGameIdAndTag)
{
  // Everything set here differs from its default, so a setting that leaked into the copy would
  // show up below.
  s->setOptionStringSync(ZENMO2_OPT_LOGIN_URL, "http://x/y");
  s->setOptionStringSync(ZENMO2_OPT_API_HOST, "a.test");
  s->setOptionIntSync(ZENMO2_OPT_LOGIN_FALLBACK, 1);
  s->setOptionIntSync(ZENMO2_OPT_SHOP_FALLBACK, 0);
  s->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_FALLBACK, 0);
  s->setOptionStringSync(ZENMO2_OPT_GUEST_PREFIX, "g");
  s->onLogin("l", "", "", "tok", "", "", "", "", 10, "", "", {});
  // The argument replaces the application id; the call without one, further down, keeps the
  // original 5.
  ZeSession *copy = s->createFromMe(77);
  EXPECT_EQ(copy->appId, 77u);
  EXPECT_EQ(copy->appName, "app");
  EXPECT_EQ(copy->game, "game");
  EXPECT_EQ(copy->distr, "distr");
  for (int i = 0; i < ZeSession::ACTIONS_COUNT; i++)
    EXPECT_EQ(copy->urls[i], ZeSession::defaultUrl(ZeSession::ActionId(i)));
  EXPECT_FALSE(copy->loginFallback);
  EXPECT_TRUE(copy->zepmasterFallback);
  EXPECT_TRUE(copy->shopFallback);
  EXPECT_EQ(copy->guestPrefix, "");
  // The login is not carried over: the copy starts in state 0 with no token, although the original
  // is logged in.
  EXPECT_EQ(copy->getStateSync(), 0u);
  EXPECT_EQ(copy->token, "");
  // The copy is a session of its own with its own lifetime, so it is freed separately and the
  // original stays usable.
  copy->free();
  ZeSession *same = s->createFromMe();
  EXPECT_EQ(same->appId, 5u);
  same->free();
}

TEST_F(ZeSessionOptions, FallbackGroups)
{
  // Each group gets values of its own, so a kind that was given another group's hosts or address
  // would be noticed.
  const char *hosts[] = {"h1", "h2"};
  s->setOptionStringsSync(ZENMO2_OPT_ZEPMASTER_FALLBACK_HOSTS, hosts, 2);
  s->setOptionStringSync(ZENMO2_OPT_ZEPMASTER_FALLBACK_IP, "zip");
  s->setOptionStringSync(ZENMO2_OPT_LOGIN_FALLBACK_IP, "lip");
  s->setOptionStringSync(ZENMO2_OPT_SHOP_FALLBACK_IP, "sip");
  struct Row
  {
    ZeSession::ActionId id;
    bool enabled;
    std::vector<std::string> hosts;
    std::string address;
  };
  // Used twice, once with the default switches and once with all three reversed. A kind without a
  // fallback must come back disabled and with no hosts or address, even though the session has
  // them configured.
  auto check = [&](const std::vector<Row> &rows)
  {
    for (const Row &r : rows)
    {
      ZeSession::Fallback f = s->fallbackFor(r.id);
      EXPECT_EQ(f.enabled, r.enabled) << r.id;
      EXPECT_EQ(f.hosts, r.hosts) << r.id;
      EXPECT_EQ(f.address, r.address) << r.id;
    }
  };
  // Default switches: login off, manifest index and shop on.
  check({{ZeSession::LOGIN, false, {}, ""},
         {ZeSession::RENEW_TOKEN, false, {}, ""},
         {ZeSession::CHECK_VERSION, true, {"h1", "h2"}, "zip"},
         {ZeSession::REMOTE_VERSION, true, {"h1", "h2"}, "zip"},
         {ZeSession::GET_ZEP, true, {"h1", "h2"}, "zip"},
         {ZeSession::CHECK_NEWER_ZEP, true, {"h1", "h2"}, "zip"},
         {ZeSession::ITEM_INFO, true, {}, "sip"},
         {ZeSession::STOKEN_LOGIN, false, {}, ""},
         {ZeSession::USER_INFO, false, {}, ""}});
  // Reverses the three switches while the hosts and addresses stay set, so any difference from the
  // first table comes from the switches alone.
  s->setOptionIntSync(ZENMO2_OPT_LOGIN_FALLBACK, 1);
  s->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_FALLBACK, 0);
  s->setOptionIntSync(ZENMO2_OPT_SHOP_FALLBACK, 0);
  // GET_ZEP is the special case: with the zepmaster switch off it stays enabled and keeps its
  // hosts, losing only the address, while CHECK_VERSION loses everything. WEGAME_LOGIN gains
  // nothing from the login switch.
  check({{ZeSession::LOGIN, true, {}, "lip"},
         {ZeSession::TENCENT_PAYMENT_CONF, true, {}, "lip"},
         {ZeSession::WEGAME_LOGIN, false, {}, ""},
         {ZeSession::CHECK_VERSION, false, {}, ""},
         {ZeSession::GET_ZEP, true, {"h1", "h2"}, ""},
         {ZeSession::BUY_ITEM, false, {}, ""}});
  // The group depends on the kind alone and is asked without a session. LOCAL_VERSION has a group
  // of its own, apart from kinds such as WEB_LOGIN that merely have no fallback.
  EXPECT_EQ(ZeSession::fallbackGroup(ZeSession::WEB_LOGIN), ZeSession::FALLBACK_NONE);
  EXPECT_EQ(ZeSession::fallbackGroup(ZeSession::GET_ZEP), ZeSession::FALLBACK_ZEPMASTER);
  EXPECT_EQ(ZeSession::fallbackGroup(ZeSession::LOCAL_VERSION), ZeSession::FALLBACK_NOT_SENT);
}
} // namespace
