// The session's settings: construction, the default endpoints and host sets, the three option setters, the host
// rewrite, the copy and the fallback groups.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeHttp.h>
#include <zenmo2/zeSession.h>
#include <zenmo2/zeSystem.h>
#include <zenmo2/zeUrl.h>
#include <zenmo2/zeZepmaster.h>

#include <mutex>
#include <set>

const char *const ZeSession::DEFAULT_AUTH_HOST = "auth.orvanta.example";
const char *const ZeSession::DEFAULT_SSO_HOST = "sso.orvanta.example";
const char *const ZeSession::DEFAULT_API_HOST = "api.orvanta.example";
const char *const ZeSession::DEFAULT_ZEPMASTER_HOST = "zepmaster.orvanta.example";
// Documentation addresses (TEST-NET-1): the built-in fallbacks reach nobody until an option sets real ones.
const char *const ZeSession::DEFAULT_LOGIN_FALLBACK_IP = "192.0.2.10";
const char *const ZeSession::DEFAULT_ZEPMASTER_FALLBACK_IP = "192.0.2.11";
const char *const ZeSession::DEFAULT_SHOP_FALLBACK_IP = "192.0.2.12";
const char *const ZeSession::DEFAULT_PURCHASE_CHECK_URL = "https://purchase.orvanta.example/check_purchase.php";

namespace
{
enum Host
{
  AUTH,
  SSO,
  API,
  ZEPMASTER,
  NO_HOST,
};

struct Endpoint
{
  ZeSession::ActionId id;
  Host host;
  const char *path;
};

// One row per kind with a default endpoint; a path given as "" is the site root.
const Endpoint ENDPOINTS[] = {
    {ZeSession::LOGIN, AUTH, "/login.php"},
    {ZeSession::GET_ZEP, ZEPMASTER, "/zeitem/get_zep.php"},
    {ZeSession::BUY_ITEM, API, "/item_purchase.php"},
    {ZeSession::ITEM_INFO, API, "/item_info.php"},
    {ZeSession::TOKEN_LOGIN, AUTH, "/login_token.php"},
    {ZeSession::PSN_LOGIN, AUTH, "/login_psn.php"},
    {ZeSession::GET_STOKEN, API, "/user_stoken.php"},
    {ZeSession::STOKEN_LOGIN, API, "/login_stoken.php"},
    {ZeSession::TAG_USER, AUTH, "/tag.php"},
    {ZeSession::REMOTE_VERSION, ZEPMASTER, "/zeitem/get_version.php"},
    {ZeSession::STEAM_LOGIN, AUTH, "/login_steam.php"},
    {ZeSession::TENCENT_BUY_GOLD, NO_HOST, nullptr},
    {ZeSession::TENCENT_PAYMENT_CONF, NO_HOST, nullptr},
    {ZeSession::STEAM_LINK_TOKEN, AUTH, "/steam_link.php"},
    {ZeSession::DMM_LOGIN, AUTH, "/login_dmm.php"},
    {ZeSession::CHECK_NEWER_ZEP, ZEPMASTER, "/zeitem/get_version_zep.php"},
    {ZeSession::TWO_STEP_CODE, AUTH, "/api/auth/requestTwoStep"},
    {ZeSession::SSO_STOKEN_LOGIN, SSO, "/sso/LoginByStoken"},
    {ZeSession::XBOX_LOGIN, AUTH, "/login_live.php"},
    {ZeSession::XBOX_LINK, AUTH, "/live_link.php"},
    {ZeSession::SSO_LOGGED_URL, SSO, "/en/sso/getShortToken"},
    {ZeSession::SSO_SHORT_TOKEN_PAGE, SSO, "/sso/loginByShortToken"},
    {ZeSession::NSWITCH_LOGIN, AUTH, "/login_nintendo.php"},
    {ZeSession::EPIC_LOGIN, AUTH, "/login_epic.php"},
    {ZeSession::WEB_LOGIN_SESSION_ID, SSO, "/proxy/api/gameSession/getGsid"},
    {ZeSession::WEB_LOGIN, SSO, "/proxy/api/gameSession/getGsidResult"},
    {ZeSession::WEB_LOGIN_PAGE, SSO, ""},
    {ZeSession::RENEW_JWT, SSO, "/api/permissions/refreshJwt"},
    {ZeSession::APPLE_LOGIN, AUTH, "/login_apple.php"},
    {ZeSession::GOOGLE_PLAY_LOGIN, AUTH, "/login_googleplay.php"},
    {ZeSession::WEGAME_LOGIN, NO_HOST, nullptr},
    {ZeSession::FIREBASE_LOGIN, AUTH, "/login_firebase.php"},
    {ZeSession::GUEST_LOGIN, AUTH, "/login_guest.php"},
    {ZeSession::GOOGLE_PURCHASE, API, "/google_purchase.php"},
    {ZeSession::FACEBOOK_LOGIN, AUTH, "/login_facebook.php"},
    {ZeSession::APPLE_PURCHASE, API, "/apple_purchase.php"},
    {ZeSession::SAMSUNG_LOGIN, AUTH, "/login_samsung.php"},
    {ZeSession::OPENID_JWT, SSO, "/proxy/oauth/exchange"},
    {ZeSession::EXTERNAL_LOGIN, AUTH, "/login_external.php"},
    {ZeSession::HUAWEI_LOGIN, AUTH, "/login_huawei.php"},
    {ZeSession::HUAWEI_PURCHASE, API, "/huawei_purchase.php"},
};
// Checks the row count alone, so a deliberate change must update the number too. It does not
// notice a kind listed twice.
static_assert(sizeof(ENDPOINTS) / sizeof(ENDPOINTS[0]) == 41);

const char *hostName(Host host)
{
  switch (host)
  {
  case AUTH:
    return ZeSession::DEFAULT_AUTH_HOST;
  case SSO:
    return ZeSession::DEFAULT_SSO_HOST;
  case API:
    return ZeSession::DEFAULT_API_HOST;
  case ZEPMASTER:
    return ZeSession::DEFAULT_ZEPMASTER_HOST;
  case NO_HOST:
    break;
  }
  return "";
}

// A URL option: its kind and the line it logs.
struct UrlOption
{
  Zenmo2SessionOptions option;
  ZeSession::ActionId id;
  const char *log;
};

const UrlOption URL_OPTIONS[] = {
    {ZENMO2_OPT_LOGIN_URL, ZeSession::LOGIN, "Overrided login URL: %s"},
    {ZENMO2_OPT_TOKEN_LOGIN_URL, ZeSession::TOKEN_LOGIN, "Overrided token login URL: %s"},
    {ZENMO2_OPT_PSN_LOGIN_URL, ZeSession::PSN_LOGIN, "Overrided PSN login URL: %s"},
    {ZENMO2_OPT_VERSION_URL, ZeSession::REMOTE_VERSION, "Overrided game version URL: %s"},
    {ZENMO2_OPT_ZEP_URL, ZeSession::GET_ZEP, "Overrided .zep download URL: %s"},
    {ZENMO2_OPT_STOKEN_URL, ZeSession::GET_STOKEN, "Overrided short token URL: %s"},
    {ZENMO2_OPT_STOKEN_LOGIN_URL, ZeSession::STOKEN_LOGIN, "Overrided short token login URL: %s"},
    {ZENMO2_OPT_TAG_URL, ZeSession::TAG_USER, "Overrided tag user URL: %s"},
    {ZENMO2_OPT_STEAM_LOGIN_URL, ZeSession::STEAM_LOGIN, "Overrided Steam login URL: %s"},
    {ZENMO2_OPT_STEAM_LINK_URL, ZeSession::STEAM_LINK_TOKEN, "Overrided Steam link URL: %s"},
    {ZENMO2_OPT_TENCENT_BUY_GOLD_URL, ZeSession::TENCENT_BUY_GOLD, "Overrided Tencent purchase gold URL: %s"},
    {ZENMO2_OPT_TENCENT_PAYMENT_CONF_URL, ZeSession::TENCENT_PAYMENT_CONF, "Overrided Tencent payment conf URL: %s"},
    {ZENMO2_OPT_DMM_LOGIN_URL, ZeSession::DMM_LOGIN, "Overrided DMM login URL: %s"},
    {ZENMO2_OPT_ZEP_VERSION_URL, ZeSession::CHECK_NEWER_ZEP, "Overrided .zep version check URL: %s"},
    {ZENMO2_OPT_TWO_STEP_CODE_URL, ZeSession::TWO_STEP_CODE, "Overrided two step code URL: %s"},
    {ZENMO2_OPT_SSO_STOKEN_LOGIN_URL, ZeSession::SSO_STOKEN_LOGIN, "Overrided SSO short token login URL: %s"},
    {ZENMO2_OPT_WEGAME_LOGIN_URL, ZeSession::WEGAME_LOGIN, "Overrided WeGame login URL: %s"},
    {ZENMO2_OPT_EXTERNAL_LOGIN_URL, ZeSession::EXTERNAL_LOGIN, "Overrided external login URL: %s"},
    {ZENMO2_OPT_HUAWEI_LOGIN_URL, ZeSession::HUAWEI_LOGIN, "Overrided huawei login URL: %s"},
};

const UrlOption *findUrlOption(Zenmo2SessionOptions option)
{
  for (const UrlOption &o : URL_OPTIONS)
    if (o.option == option) return &o;
  return nullptr;
}

// A text option: where it is stored, its default and its line (none when null).
struct TextOption
{
  Zenmo2SessionOptions option;
  // A pointer to member, so one static table serves every session; the setter applies it to
  // `this`.
  std::string ZeSession::*field;
  const char *def;
  // Null also marks the value as secret: the setter then does not log it and wipes the old value
  // before storing the new one. Giving a prefix row a format would turn off both.
  const char *log;
};

const TextOption TEXT_OPTIONS[] = {
    {ZENMO2_OPT_LOGIN_FALLBACK_IP, &ZeSession::loginFallbackIp, ZeSession::DEFAULT_LOGIN_FALLBACK_IP,
     "Overrided fallback IP: %s"},
    {ZENMO2_OPT_ZEPMASTER_FALLBACK_IP, &ZeSession::zepmasterFallbackIp, ZeSession::DEFAULT_ZEPMASTER_FALLBACK_IP,
     "Overrided zepmaster fallback IP: %s"},
    {ZENMO2_OPT_SHOP_FALLBACK_IP, &ZeSession::shopFallbackIp, ZeSession::DEFAULT_SHOP_FALLBACK_IP,
     "Overrided Orvanta.Net fallback IP: %s"},
    {ZENMO2_OPT_FIREBASE_PREFIX, &ZeSession::firebasePrefix, "", nullptr},
    {ZENMO2_OPT_GUEST_PREFIX, &ZeSession::guestPrefix, "", nullptr},
    {ZENMO2_OPT_CHANNEL_CODE, &ZeSession::channelCode, "", "Overrided channelCode: %s"},
};

bool hasText(const char *text)
{
  return text && *text;
}
} // namespace

namespace
{
// The default URL of every kind and the host sets, built once from the endpoint table.
struct Defaults
{
  std::string urls[ZeSession::ACTIONS_COUNT];
  // Bit j is set when the default URL of kind j lies on that host. The sets are derived from the
  // defaults, so a kind keeps its membership even after its own URL was overridden.
  ZeSession::ActionSet auth, sso, api;

  Defaults()
  {
    for (int j = 0; j < ZeSession::ACTIONS_COUNT; j++)
    {
      // The first row with this id wins and ends the search. A kind without a row, such as
      // RENEW_TOKEN, ends up with the same empty URL as one marked NO_HOST.
      for (const Endpoint &e : ENDPOINTS)
        if (e.id == j)
        {
          // LOGIN joins the scheme, DEFAULT_AUTH_HOST and "/login.php"; WEB_LOGIN_PAGE, whose path
          // is "", ends right after the host. The NO_HOST test has to come first because those
          // rows carry a null path, which must not be appended to a std::string.
          if (e.host != NO_HOST) urls[j] = std::string("https://") + hostName(e.host) + e.path;
          break;
        }
      if (urls[j].empty()) continue;
      // The host is parsed back out of the finished URL and compared by content. ZEPMASTER kinds
      // such as GET_ZEP match none of the three, so no host option moves them; they change through
      // their own URL options.
      std::string host = ZeUrl(urls[j]).host();
      if (host == ZeSession::DEFAULT_AUTH_HOST)
        auth.set(j);
      else if (host == ZeSession::DEFAULT_SSO_HOST)
        sso.set(j);
      else if (host == ZeSession::DEFAULT_API_HOST)
        api.set(j);
    }
  }
};

const Defaults &defaults()
{
  static const Defaults table;
  return table;
}
} // namespace

// Returns a copy, empty for a kind without a default. The id indexes the array directly, so it
// must be a valid kind below ACTIONS_COUNT.
std::string ZeSession::defaultUrl(ActionId id)
{
  return defaults().urls[id];
}

ZeSession::ZeSession(const char *app, const char *gameName, unsigned id, const char *distrTag)
    : appName(hasText(app) ? app : ""), distr(hasText(distrTag) ? distrTag : ""),
      game(hasText(gameName) ? gameName : ""), appId(id), loginFallbackIp(DEFAULT_LOGIN_FALLBACK_IP),
      zepmasterFallbackIp(DEFAULT_ZEPMASTER_FALLBACK_IP), shopFallbackIp(DEFAULT_SHOP_FALLBACK_IP),
      purchaseCheckUrl(DEFAULT_PURCHASE_CHECK_URL)
{
  const Defaults &table = defaults();
  for (int j = 0; j < ACTIONS_COUNT; j++) urls[j] = table.urls[j];
  authHosts = table.auth;
  ssoHosts = table.sso;
  apiHosts = table.api;
  // The suffix belongs to the ZeHttp object rather than to this session, so a later session with
  // an app name replaces it, while one without a name leaves it alone.
  if (!appName.empty()) ZeHttp::self()->userAgentSuffix = appName;
  ZeDebug::out("Created zenmo2 session for %s / %u / %s", appName.c_str(), appId, distr.c_str());
}

ZeSession *ZeSession::createFromMe() const
{
  return createFromMe(appId);
}

// Passes only the names, the tag and the id through the constructor. URLs, fallback settings and
// prefixes set by options are not carried over: the new session starts from the defaults. The
// caller owns the returned object.
ZeSession *ZeSession::createFromMe(unsigned newAppId) const
{
  return new ZeSession(appName.c_str(), game.c_str(), newAppId, distr.c_str());
}

// Works on the URLs now in force, not on the defaults, so a host option also changes a URL that
// was overridden earlier, while a URL option set afterwards replaces the whole result. The order
// of the calls therefore matters. setOptionStringSync calls this with `lock` already held, so the
// lock must allow its owner to take it again.
void ZeSession::updateApiHost(const ActionSet &set, const char *host)
{
  std::string name = host ? host : "";
  std::lock_guard<ZeCriticalSection> guard(lock);
  for (int i = 0; i < ACTIONS_COUNT; i++)
    if (set.test(i) && !urls[i].empty()) urls[i] = ZeUrl(urls[i]).setHost(name).str();
}

Zenmo2Status ZeSession::setOptionIntSync(Zenmo2SessionOptions option, int value)
{
  std::lock_guard<ZeCriticalSection> guard(lock);
  bool on = value != 0;
  switch (option)
  {
  case ZENMO2_OPT_CONNECT_TIMEOUT:
    ZeHttp::self()->connectTimeout = uint32_t(value);
    // The general value overwrites the PSN and version ones, so the specific options must come
    // after it. A PSN connect timeout of 5 followed by a general one of 10 leaves PSN at 10; the
    // other way round, PSN ends at 5 and the rest at 10.
    psnConnectTimeout = versionConnectTimeout = value;
    return ZENMO2_OK;
  case ZENMO2_OPT_TIMEOUT:
    ZeHttp::self()->timeout = uint32_t(value);
    psnTimeout = versionTimeout = value;
    return ZENMO2_OK;
  case ZENMO2_OPT_PSN_CONNECT_TIMEOUT:
    psnConnectTimeout = value;
    return ZENMO2_OK;
  case ZENMO2_OPT_PSN_TIMEOUT:
    psnTimeout = value;
    return ZENMO2_OK;
  case ZENMO2_OPT_HTTP_VERBOSE:
    ZeHttp::self()->curlDebug = on;
    return ZENMO2_OK;
  case ZENMO2_OPT_LOGIN_FALLBACK:
    loginFallback = on;
    return ZENMO2_OK;
  case ZENMO2_OPT_ZEPMASTER_FALLBACK:
    zepmasterFallback = on;
    return ZENMO2_OK;
  case ZENMO2_OPT_SHOP_FALLBACK:
    shopFallback = on;
    return ZENMO2_OK;
  case ZENMO2_OPT_ZEPMASTER_TIMEOUT:
    ZepmasterGetFile::defaultTimeoutSec = value;
    return ZENMO2_OK;
  case ZENMO2_OPT_VERSION_CONNECT_TIMEOUT:
    versionConnectTimeout = value;
    return ZENMO2_OK;
  case ZENMO2_OPT_VERSION_TIMEOUT:
    versionTimeout = value;
    return ZENMO2_OK;
  case ZENMO2_OPT_META:
    metaEnabled = on;
    return ZENMO2_OK;
  case ZENMO2_OPT_WEB_LOGIN_POLL_LIMIT:
    webLoginPollLimit = value;
    return ZENMO2_OK;
  default:
    return ZENMO2_WRONG_PARAM;
  }
}

// Looks the option up in the URL table, then in the text table, then in the switch, and ends at
// the first match. Null and "" mean the same: go back to the built-in value, except for the system
// ID path, where an empty path is passed on.
Zenmo2Status ZeSession::setOptionStringSync(Zenmo2SessionOptions option, const char *value)
{
  // `text` may hold a signing prefix: it is wiped on every path out.
  struct Wiped
  {
    std::string &text;
    ~Wiped() { ZeSession::wipeSecret(text); }
  };
  std::string text = value ? value : "";
  // Locals are destroyed in reverse order: the lock is released first, then the text is wiped,
  // then the string is freed. `wiped` must therefore be declared after `text`, which it refers to.
  Wiped wiped{text};
  std::lock_guard<ZeCriticalSection> guard(lock);
  if (const UrlOption *url = findUrlOption(option))
  {
    // Clearing a URL option brings back the built-in host as well, even if a host option had moved
    // this kind before.
    urls[url->id] = text.empty() ? defaultUrl(url->id) : text;
    ZeDebug::out(url->log, urls[url->id].c_str());
    bool tencent = option == ZENMO2_OPT_TENCENT_BUY_GOLD_URL || option == ZENMO2_OPT_TENCENT_PAYMENT_CONF_URL;
    return tencent ? ZENMO2_WRONG_PARAM : ZENMO2_OK;
  }
  for (const TextOption &o : TEXT_OPTIONS)
  {
    if (o.option != option) continue;
    // A signing prefix (an option without a log line) leaves nothing of its old value behind.
    if (!o.log) wipeSecret(this->*o.field);
    this->*o.field = text.empty() ? o.def : text;
    if (o.log) ZeDebug::out(o.log, (this->*o.field).c_str());
    return ZENMO2_OK;
  }
  switch (option)
  {
  case ZENMO2_OPT_SYSTEM_ID_PATH:
    if (!ZeSystem::setSystemIdPath(ZePath(text))) return ZENMO2_FAILED;
    ZeDebug::out("System ID path: %s", text.c_str());
    return ZENMO2_OK;
  case ZENMO2_OPT_AUTH_HOST:
    updateApiHost(authHosts, text.empty() ? DEFAULT_AUTH_HOST : text.c_str());
    break;
  case ZENMO2_OPT_SSO_HOST:
    updateApiHost(ssoHosts, text.empty() ? DEFAULT_SSO_HOST : text.c_str());
    break;
  case ZENMO2_OPT_API_HOST:
    updateApiHost(apiHosts, text.empty() ? DEFAULT_API_HOST : text.c_str());
    break;
  default:
    return ZENMO2_WRONG_PARAM;
  }
  return ZENMO2_OK;
}

// The lists are written under the session lock: requests copy the hosts under it when they send.
Zenmo2Status ZeSession::setOptionStringsSync(Zenmo2SessionOptions option, const char **values, unsigned count)
{
  if (!values) return ZENMO2_WRONG_PARAM;
  std::lock_guard<ZeCriticalSection> guard(lock);
  switch (option)
  {
  case ZENMO2_OPT_CA_BUNDLES:
    // Entries come in pairs, a key and its path: with a count of 4, the keys are at 0 and 2 and
    // the paths at 1 and 3. The even count keeps values[i + 1] inside the array.
    if (count < 2 || count % 2) return ZENMO2_WRONG_PARAM;
    for (unsigned i = 0; i < count; i += 2)
    {
      if (!hasText(values[i])) return ZENMO2_WRONG_PARAM;
      // Adds to the map or replaces the entry of an equal key; keys not named in this call stay. A
      // null path is stored as an empty one.
      ZeHttp::self()->caBundles[values[i]] = ZePath(values[i + 1] ? values[i + 1] : "");
    }
    return ZENMO2_OK;
  case ZENMO2_OPT_DNS_SERVERS:
  {
    // Collected locally first, so a null or empty entry returns with the old servers untouched. A
    // std::set drops duplicates and sorts, so the order given by the caller is not kept.
    std::set<std::string> servers;
    for (unsigned i = 0; i < count; i++)
    {
      if (!hasText(values[i])) return ZENMO2_WRONG_PARAM;
      servers.insert(values[i]);
    }
    ZeHttp::self()->dnsServers = std::move(servers);
    return ZENMO2_OK;
  }
  case ZENMO2_OPT_ZEPMASTER_FALLBACK_HOSTS:
  {
    // A vector keeps the caller's order and any repeats. The finished list replaces the old one as
    // a whole, and a count of 0 clears it.
    std::vector<std::string> hosts;
    for (unsigned i = 0; i < count; i++)
    {
      if (!hasText(values[i])) return ZENMO2_WRONG_PARAM;
      hosts.push_back(values[i]);
    }
    ZeDebug::out("%u zepmaster fallback hosts added", count);
    zepmasterFallbackHosts = std::move(hosts);
    return ZENMO2_OK;
  }
  default:
    return ZENMO2_WRONG_PARAM;
  }
}

// Sorts a kind into the group of fallback settings that applies to it, from the id alone. A new
// kind without a case lands in FALLBACK_NOT_SENT, and fallbackFor then fills in no fallback for
// it.
ZeSession::FallbackGroup ZeSession::fallbackGroup(ActionId id)
{
  switch (id)
  {
  case LOGIN:
  case RENEW_TOKEN:
  case TOKEN_LOGIN:
  case PSN_LOGIN:
  case TWO_STEP_LOGIN:
  case TAG_USER:
  case STEAM_LOGIN:
  case TENCENT_BUY_GOLD:
  case TENCENT_PAYMENT_CONF:
  case STEAM_LINK_TOKEN:
  case DMM_LOGIN:
  case NSWITCH_LOGIN:
  case EPIC_LOGIN:
  case APPLE_LOGIN:
  case GOOGLE_PLAY_LOGIN:
  case FIREBASE_LOGIN:
  case GUEST_LOGIN:
  case FACEBOOK_LOGIN:
  case SAMSUNG_LOGIN:
  case EXTERNAL_LOGIN:
  case HUAWEI_LOGIN:
    return FALLBACK_LOGIN;
  case STOKEN_LOGIN:
  case TENCENT_LOGIN:
  case SSO_STOKEN_LOGIN:
  case XBOX_LOGIN:
  case WEB_LOGIN:
  case KONGZHONG_LOGIN:
  case RENEW_JWT:
  case WEGAME_LOGIN:
    return FALLBACK_NONE;
  case CHECK_VERSION:
  case REMOTE_VERSION:
    return FALLBACK_VERSION;
  case GET_ZEP:
  case CHECK_NEWER_ZEP:
    return FALLBACK_ZEPMASTER;
  case BUY_ITEM:
  case ITEM_INFO:
  case GOOGLE_PURCHASE:
  case APPLE_PURCHASE:
  case HUAWEI_PURCHASE:
    return FALLBACK_SHOP;
  default:
    return FALLBACK_NOT_SENT;
  }
}

ZeSession::Fallback ZeSession::fallbackFor(ActionId id) const
{
  Fallback f;
  std::lock_guard<const ZeCriticalSection> guard(lock);
  switch (fallbackGroup(id))
  {
  case FALLBACK_LOGIN:
    f.enabled = loginFallback;
    if (f.enabled) f.address = loginFallbackIp;
    break;
  case FALLBACK_VERSION:
    f.enabled = zepmasterFallback;
    // The comma operator puts both assignments under the one condition, so switching the flag off
    // drops the hosts and the address together.
    if (f.enabled) f.hosts = zepmasterFallbackHosts, f.address = zepmasterFallbackIp;
    break;
  case FALLBACK_ZEPMASTER:
    // Unlike the version kinds, these keep the host list even when the zepmaster fallback is
    // switched off; here the flag decides about the address alone.
    f.enabled = true;
    f.hosts = zepmasterFallbackHosts;
    if (zepmasterFallback) f.address = zepmasterFallbackIp;
    break;
  case FALLBACK_SHOP:
    f.enabled = shopFallback;
    if (f.enabled) f.address = shopFallbackIp;
    break;
  case FALLBACK_NONE:
  case FALLBACK_NOT_SENT:
    break;
  }
  return f;
}
