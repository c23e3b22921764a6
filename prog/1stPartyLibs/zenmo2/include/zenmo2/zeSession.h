// ZeSession: the online session behind its three interfaces, with its stored user data, request slots, options
// and endpoints, and the request bases its operations run on.
#pragma once

#include <zenmo2/zeCriticalSection.h>
#include <zenmo2/zeEvent.h>
#include <zenmo2/zePath.h>
#include <zenmo2/zenmo2Session.h>

#include <eastl/bitset.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The members are guarded by `lock`; the request classes nested here read and write them through it. The object
// is released only through free().
class ZeSession final : public IZenmo2Session, public IZenmo2UserProc, public IZenmo2ItemProc
{
public:
  // The kind of a request: its slot and its endpoint URL.
  enum ActionId : int32_t
  {
    LOGIN = 0,
    USER_INFO = 1,
    PURCHASES_COUNT = 2,
    CHECK_VERSION = 3,
    GET_ZEP = 4,
    LOCAL_VERSION = 5,
    BUY_ITEM = 6,
    RENEW_TOKEN = 7,
    ITEM_INFO = 8,
    MULTI_ITEMS_INFO = 9,
    MULTI_PURCHASES_COUNT = 10,
    BASIC_USER_INFO = 11,
    OPEN_ITEM_PAGE = 12,
    TOKEN_LOGIN = 13,
    UNUSED_14 = 14,
    LOGGED_URL = 15,
    PSN_LOGIN = 16,
    GET_STOKEN = 17,
    STOKEN_LOGIN = 18,
    TWO_STEP_LOGIN = 19,
    TAG_USER = 20,
    TENCENT_LOGIN = 21,
    REMOTE_VERSION = 22,
    STEAM_LOGIN = 23,
    TENCENT_BUY_GOLD = 24,
    TENCENT_PAYMENT_CONF = 25,
    STEAM_LINK_TOKEN = 26,
    DMM_LOGIN = 27,
    CHECK_NEWER_ZEP = 28,
    TWO_STEP_CODE = 29,
    SSO_STOKEN_LOGIN = 30,
    XBOX_LOGIN = 31,
    XBOX_LINK = 32,
    SSO_LOGGED_URL = 33,
    SSO_SHORT_TOKEN_PAGE = 34, // the base of the URL the SSO logged URL builds
    NSWITCH_LOGIN = 35,
    SSO_SHORT_TOKEN = 36,
    EPIC_LOGIN = 37,
    WEB_LOGIN_SESSION_ID = 38,
    WEB_LOGIN = 39,
    WEB_LOGIN_PAGE = 40, // the base of the browser page URL
    KONGZHONG_LOGIN = 41,
    RENEW_JWT = 42,
    APPLE_LOGIN = 43,
    KONGZHONG_LOGGED_URL = 44,
    GOOGLE_PLAY_LOGIN = 45,
    WEGAME_LOGIN = 46,
    FIREBASE_LOGIN = 47,
    GUEST_LOGIN = 48,
    GOOGLE_PURCHASE = 49,
    FACEBOOK_LOGIN = 50,
    APPLE_PURCHASE = 51,
    SAMSUNG_LOGIN = 52,
    OPENID_JWT = 53,
    EXTERNAL_LOGIN = 54,
    HUAWEI_LOGIN = 55,
    HUAWEI_PURCHASE = 56,
    ACTIONS_COUNT = 57,
  };
  typedef eastl::bitset<ACTIONS_COUNT> ActionSet;
  typedef std::map<std::string, std::string> Meta;

  // The fallback a request of one kind gets (the fallback groups).
  enum FallbackGroup : int32_t
  {
    FALLBACK_NONE,      // the fallback machinery without any fallback host
    FALLBACK_LOGIN,     // the login address while the login switch is on
    FALLBACK_VERSION,   // manifest-index hosts and address while the manifest-index switch is on
    FALLBACK_ZEPMASTER, // manifest-index hosts always, the address while the switch is on; 5 retries
    FALLBACK_SHOP,      // the shop address while the shop switch is on
    FALLBACK_NOT_SENT,  // requests without a fallback base
  };
  static FallbackGroup fallbackGroup(ActionId id);
  // The retry limit of the manifest file requests.
  static const int ZEPMASTER_RETRIES = 5;

  // What a request of one kind falls back on, copied under the session lock when it is created or sends.
  struct Fallback
  {
    bool enabled = false;
    std::vector<std::string> hosts;
    std::string address;
  };
  Fallback fallbackFor(ActionId id) const;

  // The request bases and every request class (zeSessionActions.h).
  class AsyncAction;
  class AsyncHttpAction;
  class FallbackAction;
  class CommonLoginAction;
  class CommonVersionAction;
  class ZepmasterAction;
  class LoginAction;
  class TwoStepLoginAction;
  class TokenLoginAction;
  class StokenLoginAction;
  class SsoStokenLoginAction;
  class PsnLoginAction;
  class SteamLoginAction;
  class DmmLoginAction;
  class XboxLoginAction;
  class NSwitchLoginAction;
  class EpicLoginAction;
  class AppleLoginAction;
  class GooglePlayLoginAction;
  class FacebookLoginAction;
  class FirebaseLoginAction;
  class GuestLoginAction;
  class SamsungLoginAction;
  class ExternalLoginAction;
  class HuaweiLoginAction;
  class KongZhongLoginAction;
  class TencentLoginAction;
  class WegameLoginAction;
  class WebLoginAction;
  class TagUserAction;
  class ItemInfoAction;
  class PurchaseAction;
  class RenewJwtAction;
  class RenewTokenAction;
  class ApplePurchaseAction;
  class StorePurchaseAction;
  class GooglePurchaseAction;
  class HuaweiPurchaseAction;
  class SteamLinkTokenAction;
  class TencentBuyGoldAction;
  class TencentPaymentConfAction;
  class GetVersionAction;
  class CheckVersionAction;
  class XboxLinkAction;
  class ShortTokenAction;
  class GetStokenAction;
  class LoggedUrlAction;
  class PurchCountAction;
  class MultiPurchCountAction;
  class MultiItemInfoAction;
  class OpenItemPageAction;
  class SsoLoggedUrlAction;
  class SsoGetShortTokenAction;
  class GetOpenIdJwtAction;
  class GetTwoStepCodeAction;
  class WebLoginSessionIdAction;
  class GetZepAction;
  class CheckNewerZepAction;
  class BasicUserinfoAction;
  class GetZepVersionAction;
  class KongZhongLoggedUrlAction;

  // The default hosts of the services and the built-in fallback addresses.
  static const char *const DEFAULT_AUTH_HOST;
  static const char *const DEFAULT_SSO_HOST;
  static const char *const DEFAULT_API_HOST;
  static const char *const DEFAULT_ZEPMASTER_HOST;
  static const char *const DEFAULT_LOGIN_FALLBACK_IP;
  static const char *const DEFAULT_ZEPMASTER_FALLBACK_IP;
  static const char *const DEFAULT_SHOP_FALLBACK_IP;
  // The token-login site (https:// and the account site's host) and the partner signing key of the signed
  // partner URL: settings of the build.
  static const char *const TOKEN_LOGIN_SITE;
  // The purchase-check URL's default: the purchase-check service (a setting) and its fixed path.
  static const char *const DEFAULT_PURCHASE_CHECK_URL;
  static const char *const KONGZHONG_PARTNER_KEY;
  // The default endpoint URL of a kind; empty where it has none.
  static std::string defaultUrl(ActionId id);

  // Null or empty texts are stored empty. A non-empty name becomes the HTTP client's user-agent suffix.
  ZeSession(const char *app, const char *game, unsigned appId, const char *distr);
  ZeSession(const ZeSession &) = delete;
  ZeSession &operator=(const ZeSession &) = delete;

  static void *operator new(size_t size);
  static void operator delete(void *p);

  // IZenmo2Session
  void free() override;
  IZenmo2UserProc *user() override;
  IZenmo2ItemProc *item() override;
  uint32_t getStateSync() override;
  Zenmo2Status setOptionIntSync(Zenmo2SessionOptions option, int value) override;
  Zenmo2Status setOptionStringSync(Zenmo2SessionOptions option, const char *value) override;
  Zenmo2Status setOptionStringsSync(Zenmo2SessionOptions option, const char **values, unsigned count) override;
  Zenmo2Status loginSync(const char *login, const char *password, bool clientFlag, const char *game = nullptr) override;
  Zenmo2Status loginAsync(const char *login, const char *password, bool clientFlag, Zenmo2AsyncCall *call,
                          const char *game = nullptr) override;
  Zenmo2Status twoStepLoginSync(const char *login, const char *password, const char *code, bool clientFlag) override;
  Zenmo2Status twoStepLoginAsync(const char *login, const char *password, const char *code, bool clientFlag,
                                 Zenmo2AsyncCall *call) override;
  Zenmo2Status psnLoginSync(const char *code, const char *game, int issuer, const char *lang) override;
  Zenmo2Status psnLoginAsync(const char *code, const char *game, int issuer, const char *lang,
                             Zenmo2AsyncCall *call) override;
  Zenmo2Status steamLoginSync(bool withToken, const void *ticket, unsigned ticketLen, int appId, const char *lang,
                              const char *nick, bool known) override;
  Zenmo2Status steamLoginAsync(bool withToken, const void *ticket, unsigned ticketLen, int appId, const char *lang,
                               const char *nick, bool known, Zenmo2AsyncCall *call) override;
  Zenmo2Status dmmLoginSync(bool flag, const char *dmmId, const char *dmmToken, const char *appId,
                            const char *game) override;
  Zenmo2Status dmmLoginAsync(bool flag, const char *dmmId, const char *dmmToken, const char *appId, const char *game,
                             Zenmo2AsyncCall *call) override;
  Zenmo2Status xboxLoginSync(const char *authorization, const char *signature) override;
  Zenmo2Status xboxLoginAsync(const char *authorization, const char *signature, Zenmo2AsyncCall *call) override;
  IZenmo2String *getXboxLoginUrlSync() override;
  void getXboxLoginUrlSync(std::string &out) override;
  Zenmo2Status nswitchLoginSync(const char *accountToken, const char *nick, const char *game) override;
  Zenmo2Status nswitchLoginAsync(const char *accountToken, const char *nick, const char *game,
                                 Zenmo2AsyncCall *call) override;
  Zenmo2Status epicLoginSync(const char *epicToken, const char *game) override;
  Zenmo2Status epicLoginAsync(const char *epicToken, const char *game, Zenmo2AsyncCall *call) override;
  Zenmo2Status appleLoginSync(const char *identityToken) override;
  Zenmo2Status appleLoginAsync(const char *identityToken, Zenmo2AsyncCall *call) override;
  Zenmo2Status googlePlayLoginSync(const char *code, const char *firebaseId = nullptr) override;
  Zenmo2Status googlePlayLoginAsync(const char *code, Zenmo2AsyncCall *call, const char *firebaseId = nullptr) override;
  Zenmo2Status facebookLoginSync(const char *token, bool limited) override;
  Zenmo2Status facebookLoginAsync(const char *token, bool limited, Zenmo2AsyncCall *call) override;
  Zenmo2Status firebaseLoginSync(const char *firebaseId, bool known) override;
  Zenmo2Status firebaseLoginAsync(const char *firebaseId, Zenmo2AsyncCall *call, bool known) override;
  Zenmo2Status guestLoginSync(const char *guestId, const char *nick, bool known) override;
  Zenmo2Status guestLoginAsync(const char *guestId, Zenmo2AsyncCall *call, const char *nick, bool known) override;
  Zenmo2Status samsungLoginSync(const char *token) override;
  Zenmo2Status samsungLoginAsync(const char *token, Zenmo2AsyncCall *call) override;
  Zenmo2Status externalLoginSync(const char *bearer) override;
  Zenmo2Status externalLoginAsync(const char *bearer, Zenmo2AsyncCall *call) override;
  Zenmo2Status huaweiLoginSync(const char *token) override;
  Zenmo2Status huaweiLoginAsync(const char *token, Zenmo2AsyncCall *call) override;
  Zenmo2Status tokenLoginSync(const char *token) override;
  Zenmo2Status tokenLoginAsync(const char *token, Zenmo2AsyncCall *call) override;
  Zenmo2Status stokenLoginSync(const char *stoken) override;
  Zenmo2Status stokenLoginAsync(const char *stoken, Zenmo2AsyncCall *call) override;
  Zenmo2Status ssoStokenLoginSync(const char *stoken) override;
  Zenmo2Status ssoStokenLoginAsync(const char *stoken, Zenmo2AsyncCall *call) override;
  Zenmo2Status getWebLoginSessionIdSync(IZenmo2String **out) override;
  Zenmo2Status getWebLoginSessionIdSync(std::string &out) override;
  Zenmo2Status getWebLoginSessionIdAsync(Zenmo2AsyncCall *call) override;
  Zenmo2Status webLoginSync(const char *gsid) override;
  Zenmo2Status webLoginAsync(const char *gsid, Zenmo2AsyncCall *call) override;
  Zenmo2Status kongZhongLoginSync(const char *token) override;
  Zenmo2Status kongZhongLoginAsync(const char *token, Zenmo2AsyncCall *call) override;
  Zenmo2Status tencentLoginSync() override;
  Zenmo2Status tencentLoginAsync(Zenmo2AsyncCall *call) override;
  Zenmo2Status wegameLoginSync(uint64_t wegameId, const char *ticket, const char *nick = nullptr) override;
  Zenmo2Status wegameLoginAsync(uint64_t wegameId, const char *ticket, Zenmo2AsyncCall *call,
                                const char *nick = nullptr) override;
  unsigned getTencentZoneIdSync() override;
  IZenmo2String *getTencentAppDataSync() override;
  void getTencentAppDataSync(std::string &out) override;
  Zenmo2Status getSteamLinkTokenSync(const void *ticket, unsigned ticketLen, int appId, IZenmo2String **out) override;
  Zenmo2Status getSteamLinkTokenSync(const void *ticket, unsigned ticketLen, int appId, std::string &out) override;
  Zenmo2Status getSteamLinkTokenAsync(const void *ticket, unsigned ticketLen, int appId,
                                      Zenmo2AsyncCall *call) override;
  Zenmo2Status linkXboxSync(const char *login, const char *authorization, const char *signature) override;
  Zenmo2Status linkXboxAsync(const char *login, const char *authorization, const char *signature,
                             Zenmo2AsyncCall *call) override;
  IZenmo2String *getXboxLinkUrlSync() override;
  void getXboxLinkUrlSync(std::string &out) override;
  IZenmo2String *getUserTokenSync() override;
  void getUserTokenSync(std::string &out) override;
  IZenmo2String *getUserJwtSync() override;
  void getUserJwtSync(std::string &out) override;
  IZenmo2String *getCountryCodeSync() override;
  void getCountryCodeSync(std::string &out) override;
  int64_t getUserTokenExpirationTime() override;
  int64_t getUserTokenLifeTime() override;
  Zenmo2Status renewUserTokenSync() override;
  Zenmo2Status renewUserTokenAsync(Zenmo2AsyncCall *call) override;
  Zenmo2Status renewUserJwtSync() override;
  Zenmo2Status renewUserJwtAsync(Zenmo2AsyncCall *call) override;
  Zenmo2Status getTwoStepCodeAsync(Zenmo2AsyncCall *call) override;
  Zenmo2Status getTwoStepCodeSync(IZenmo2String **out) override;
  Zenmo2Status getTwoStepCodeSync(std::string &out) override;
  Zenmo2Status getLoggedUrlSync(const char *url, IZenmo2String **out, const char *host = nullptr) override;
  Zenmo2Status getLoggedUrlSync(const char *url, std::string &out, const char *host = nullptr) override;
  Zenmo2Status getLoggedUrlAsync(const char *url, Zenmo2AsyncCall *call, const char *host = nullptr) override;
  Zenmo2Status getSsoLoggedUrlSync(const char *url, IZenmo2String **out, const char *host = nullptr,
                                   const char *service = nullptr) override;
  Zenmo2Status getSsoLoggedUrlSync(const char *url, std::string &out, const char *host = nullptr,
                                   const char *service = nullptr) override;
  Zenmo2Status getSsoLoggedUrlAsync(const char *url, Zenmo2AsyncCall *call, const char *host = nullptr,
                                    const char *service = nullptr) override;
  Zenmo2Status getKongZhongLoggedUrlSync(const char *url, IZenmo2String **out) override;
  Zenmo2Status getKongZhongLoggedUrlSync(const char *url, std::string &out) override;
  Zenmo2Status getKongZhongLoggedUrlAsync(const char *url, Zenmo2AsyncCall *call) override;
  Zenmo2Status getSsoShortTokenSync(IZenmo2String **out) override;
  Zenmo2Status getSsoShortTokenSync(std::string &out) override;
  Zenmo2Status getSsoShortTokenAsync(Zenmo2AsyncCall *call) override;
  Zenmo2Status getUserStokenSync(IZenmo2String **out) override;
  Zenmo2Status getUserStokenSync(std::string &out) override;
  Zenmo2Status getUserStokenAsync(Zenmo2AsyncCall *call) override;
  Zenmo2Status getOpenIdJwtSync(IZenmo2String **out) override;
  Zenmo2Status getOpenIdJwtSync(std::string &out) override;
  Zenmo2Status getOpenIdJwtAsync(Zenmo2AsyncCall *call) override;
  bool isHasTwoStepRequest() override;
  bool isHasOrvantaPassTwoStepTypeSync() override;
  bool isHasIVAssistantTwoStepTypeSync() override;
  bool isHasEmailTwoStepTypeSync() override;
  int getNswitchEshopErrorCodeSync() override;
  IZenmo2String *getNswitchEshopErrorMessageSync() override;
  void getNswitchEshopErrorMessageSync(std::string &out) override;
  void getDistrSync(std::string &out) override;
  bool getPsnPlusStatusSync() override;
  bool getGamePassStatusSync() override;
  int getKongZhongFcmSync() override;
  void getKongZhongMsgSync(std::string &out) override;
  void getKongZhongAccountIdSync(std::string &out) override;
  // IZenmo2UserProc
  Zenmo2Status getUserInfoSync(IZenmo2UserInfo **out) override;
  Zenmo2Status getUserInfoAsync(Zenmo2AsyncCall *call) override;
  Zenmo2Status getBasicUserInfoSync(IZenmo2UserInfo **out) override;
  Zenmo2Status getBasicUserInfoAsync(Zenmo2AsyncCall *call) override;
  Zenmo2Status addUserTagSync(const char *tag) override;
  Zenmo2Status addUserTagAsync(const char *tag, Zenmo2AsyncCall *call) override;
  Zenmo2Status addUserTagsSync(const char **tags, unsigned count) override;
  Zenmo2Status addUserTagsAsync(const char **tags, unsigned count, Zenmo2AsyncCall *call) override;
  // IZenmo2ItemProc
  Zenmo2Status getPurchasesCountSync(const char *guid, int *count) override;
  Zenmo2Status getPurchasesCountAsync(const char *guid, Zenmo2AsyncCall *call) override;
  Zenmo2Status getMultiPurchasesCountSync(const char **guids, unsigned count, IZenmo2ItemPurchases **out) override;
  Zenmo2Status getMultiPurchasesCountAsync(const char **guids, unsigned count, Zenmo2AsyncCall *call) override;
  Zenmo2Status buyItemSync(const char *guid, Zenmo2PaymentMethods method) override;
  Zenmo2Status buyItemAsync(const char *guid, Zenmo2PaymentMethods method, Zenmo2AsyncCall *call) override;
  Zenmo2Status getItemInfoSync(const char *guid, IZenmo2ItemInfo **out) override;
  Zenmo2Status getItemInfoAsync(const char *guid, Zenmo2AsyncCall *call) override;
  Zenmo2Status openItemPageSync(const char *guid) override;
  Zenmo2Status openItemPageAsync(const char *guid, Zenmo2AsyncCall *call) override;
  Zenmo2Status getMultiItemsInfoSync(const char **guids, unsigned count, IZenmo2ItemsInfo **out) override;
  Zenmo2Status getMultiItemsInfoAsync(const char **guids, unsigned count, Zenmo2AsyncCall *call) override;
  Zenmo2Status checkVersionAsync(const char *folder, const char *project, Zenmo2AsyncCall *call) override;
  Zenmo2Status checkVersionSync(const char *folder, const char *project, bool *newer) override;
  Zenmo2Status checkTagVersionAsync(const char *folder, const char *project, const char *tag,
                                    Zenmo2AsyncCall *call) override;
  Zenmo2Status checkTagVersionSync(const char *folder, const char *project, const char *tag, bool *newer) override;
  Zenmo2Status getLocalVersionAsync(const char *folder, const char *project, Zenmo2AsyncCall *call) override;
  Zenmo2Status getLocalVersionSync(const char *folder, const char *project, IZenmo2Binary **out) override;
  Zenmo2Status getCurrentZepAsync(const char *project, Zenmo2AsyncCall *call) override;
  Zenmo2Status getCurrentZepSync(const char *project, IZenmo2Binary **out) override;
  Zenmo2Status getTagCurrentZepAsync(const char *project, const char *tag, Zenmo2AsyncCall *call) override;
  Zenmo2Status getTagCurrentZepSync(const char *project, const char *tag, IZenmo2Binary **out) override;
  Zenmo2Status checkNewerZepAsync(const char *folder, const char *project, const char *tag,
                                  Zenmo2AsyncCall *call) override;
  Zenmo2Status checkNewerZepZepSync(const char *folder, const char *project, const char *tag,
                                    IZenmo2Binary **out) override;
  Zenmo2Status getRemoteVersionAsync(const char *project, const char *tag, Zenmo2AsyncCall *call) override;
  Zenmo2Status getRemoteVersionSync(const char *project, const char *tag, IZenmo2String **out) override;
  Zenmo2Status getRemoteVersionSync(const char *project, const char *tag, std::string &out) override;
  Zenmo2Status buyTencentGoldAsync(unsigned gold, Zenmo2AsyncCall *call) override;
  Zenmo2Status buyTencentGoldSync(unsigned gold) override;
  Zenmo2Status getTencentGoldRateAsync(Zenmo2AsyncCall *call) override;
  Zenmo2Status getTencentGoldRateSync(float *rate) override;
  Zenmo2Status notifyGooglePlayPurchaseAsync(const char *purchase, bool acknowledge, Zenmo2AsyncCall *call) override;
  Zenmo2Status notifyGooglePlayPurchaseSync(const char *purchase, bool acknowledge,
                                            IZenmo2GooglePurchaseInfo **out) override;
  Zenmo2Status notifyHuaweiPurchaseAsync(const char *purchase, bool acknowledge, Zenmo2AsyncCall *call) override;
  Zenmo2Status notifyHuaweiPurchaseSync(const char *purchase, bool acknowledge,
                                        IZenmo2GooglePurchaseInfo **out) override;
  Zenmo2Status notifyApplePurchaseAsync(const char *purchase, Zenmo2AsyncCall *call) override;
  Zenmo2Status notifyApplePurchaseSync(const char *purchase, IZenmo2String **out) override;
  Zenmo2Status notifyApplePurchaseSync(const char *purchase, std::string &out) override;

  // The common body of every operation: the sweep; 1 for a busy slot; 4 without a login when one is needed; the
  // request of class Action made in the slot and run with the arguments `makeArgs` gives (a tuple, made under
  // the lock); 0xffff with the slot freed when it does not start. With a call record its handle is written and 0
  // returned; without one the completion is awaited outside the lock, `out` takes the result and the status is
  // returned.
  template <bool NeedLogin, typename Action, typename Out, typename MakeArgs>
  Zenmo2Status doAction(ActionId id, Zenmo2Msg msg, Zenmo2AsyncCall *call, Out out, MakeArgs makeArgs);
  // A request of one kind with the fallback set-up of its group and, for logins, the tags check.
  template <typename Action> Action *makeAction(ActionId id, Zenmo2Msg msg, IZenmo2Cb *cb);
  // The project's manifest in the folder ("zep" set as extension); whether it exists.
  static bool getDescFilePath(const std::string &folder, const std::string &project, ZePath &path);

  // Destroys the finished requests that nobody holds.
  void gcActions();
  // Stops the running request of one kind and waits for it outside the lock; it stays in its slot meanwhile.
  void stopAction(ActionId id);

  // Setters, called by the requests' answers; each takes the lock.
  // The texts and the map are taken by value and moved in: an answer's temporaries are not copied twice.
  void onLogin(std::string login, std::string nick, std::string userId, std::string token, std::string jwt,
               std::string tags, std::string lang, std::string country, int64_t tokenLifeTime, std::string nickOrig,
               std::string nickSuffix, Meta meta);
  void onTwoStepResponse(const std::string &requestId, const std::string &userId, bool orvantaPass, bool email,
                         bool ivAssistant);
  void onNewToken(const std::string &token, int64_t lifeTime);
  void onNewJwt(const std::string &jwt);
  void onNewTags(const std::string &tags);
  void onTencentZoneId(unsigned zoneId);
  void onTencentAppData(const char *data);
  void onTencentPaymentConf(float rate);
  void onNswitchLogin(int code, const std::string &message);
  void onPsnLogin(bool plus);
  void onXboxLogin(bool gamePass);
  void onKongZhongLogin(int fcm);
  void onKongZhongLoginFail(const std::string &message);
  void onWegameLogin(uint64_t id);

  // Replaces the host of every endpoint URL whose bit is set; empty URLs stay empty.
  void updateApiHost(const ActionSet &set, const char *host);
  // A new session from this one's name, game, id (or the given one) and tag; nothing else is copied.
  ZeSession *createFromMe() const;
  ZeSession *createFromMe(unsigned newAppId) const;

  // 1. Guards every member below.
  ZeCriticalSection lock;
  // 2. The request of each kind, owned; null when none.
  AsyncAction *actions[ACTIONS_COUNT] = {};
  // 3. From the factory.
  std::string appName;
  std::string distr;
  std::string game;
  uint32_t appId = 0;
  // 4. Stored user data.
  std::string login;
  std::string nick;
  std::string nickOrig;
  std::string nickSuffix;
  std::string userId;
  std::string token;
  std::string tags;
  std::string jwt;
  std::string lang;
  std::string country;
  int64_t tokenExpirationTime = 0; // seconds since the epoch
  int64_t tokenLifeTime = 0;       // seconds
  // 5. Signing prefixes (options 34, 35).
  std::string firebasePrefix;
  std::string guestPrefix;
  // 6. As the last login answer gave it.
  Meta meta;
  // 7. Endpoint URL per kind, and the kinds each service host serves.
  std::string urls[ACTIONS_COUNT];
  ActionSet authHosts;
  ActionSet ssoHosts;
  ActionSet apiHosts;
  // 8.
  std::string tencentAppData;
  // 9. Fallback addresses and the manifest-index fallback hosts.
  std::string loginFallbackIp;
  std::string zepmasterFallbackIp;
  std::string shopFallbackIp;
  std::vector<std::string> zepmasterFallbackHosts;
  // 10. The pending two-step request.
  std::string twoStepRequestId;
  std::string twoStepUserId;
  bool twoStepOrvantaPass = false;
  bool twoStepEmail = false;
  bool twoStepIvAssistant = false;
  // 11. Bit 0: logged in.
  uint32_t state = 0;
  // 12.
  uint32_t tencentZoneId = 0;
  float tencentGoldRate = 0; // above 0 once known
  // 19. The single-item purchase count: written only by this session's one running count request, read by its
  // receiver after the request has ended. The URL the count requests go to.
  int32_t purchaseCount = 0;
  std::string purchaseCheckUrl;
  // 13. Time-outs in seconds (0: the HTTP client's default), the poll limit and the switches.
  int32_t psnConnectTimeout = 0;
  int32_t psnTimeout = 0;
  int32_t versionConnectTimeout = 0;
  int32_t versionTimeout = 0;
  int32_t webLoginPollLimit = 120;
  bool loginFallback = false;
  bool zepmasterFallback = true;
  bool shopFallback = true;
  bool metaEnabled = true;
  // 14.
  int32_t nswitchEshopErrorCode = 0;
  std::string nswitchEshopErrorMessage;
  // 15.
  bool psnPlus = false;
  bool gamePass = false;
  // 16. -1 until a KongZhong answer.
  int32_t kongZhongFcm = -1;
  std::string kongZhongFailMessage;
  // 17. Option 38.
  std::string channelCode;
  // 18.
  uint64_t wegameId = 0;

  // Overwrites the text's whole buffer, then empties it.
  static void wipeSecret(std::string &text);

private:
  ~ZeSession();
  // A stored text copied under the lock: as a new text, or into `out`.
  IZenmo2String *copyText(const std::string &value);
  void copyText(const std::string &value, std::string &out);
};

// The request record every request derives from: its kind, message, completion event, status and result. The
// event is set while the request is not running: before it began and once it has completed.
class ZeSession::AsyncAction
{
public:
  AsyncAction(ZeSession &session, ActionId id, Zenmo2Msg msg, IZenmo2Cb *cb);
  virtual ~AsyncAction() = default;
  AsyncAction(const AsyncAction &) = delete;
  AsyncAction &operator=(const AsyncAction &) = delete;
  // Ends a running request; it then completes and sets its event.
  virtual void stop() = 0;

  // Resets the event and marks the request begun; every run that sends calls it first.
  void beginAction();
  // Stores status and data, then calls the callback with this request as the handle; the event stays as it is.
  void done(Zenmo2Status result, const void *resultData);
  // Whether the sweep may destroy the request: begun, completed and held by nobody (under the session lock).
  bool finished() const { return holders == 0 && begun && event.check(); }

  static void *operator new(size_t size);
  static void operator delete(void *p);

  ZeSession &session;
  ActionId id;
  Zenmo2Msg msg;
  ZeEvent event;
  bool begun = false;
  const void *data = nullptr;
  IZenmo2Cb *cb;
  Zenmo2Status status = ZENMO2_FAILED;
  // Threads that still use the request after its end (its starter, a waiter); the sweep skips it meanwhile.
  // Guarded by the session lock.
  int32_t holders = 0;
};

// The session's returned text.
class ZeSessionString final : public IZenmo2String
{
public:
  explicit ZeSessionString(std::string text) : text(std::move(text)) {}
  void free() override { delete this; }
  unsigned length() override { return unsigned(text.size()); }
  const char *string() override { return text.c_str(); }

  static void *operator new(size_t size);
  static void operator delete(void *p);

  std::string text;

private:
  ~ZeSessionString() = default;
};
