// The online session as its clients see it: status codes, options, message ids, call records, returned texts and
// the three session interfaces with their factories. The slot order of every interface is fixed: binary clients
// call through it. No interface has a virtual destructor; objects are released through their free().
#pragma once

#include <zenmo2/iZenmo2Strings.h>

#include <cstdint>
#include <string>

// The status of every session operation and answer.
enum Zenmo2Status : uint32_t
{
  ZENMO2_OK = 0,
  ZENMO2_BUSY = 1,          // a request of the same kind is still in its slot
  ZENMO2_WRONG_PARAM = 2,   // bad argument, unknown option, not available here; text answer "WRONG"
  ZENMO2_LOGIN_ERROR = 3,   // "LOGINERROR"
  ZENMO2_NOT_LOGGED_IN = 4, // the operation needs a login
  ZENMO2_NO_ITEM = 5,       // "NOITEM", text answer "EMPTY", transport error 78
  ZENMO2_ALREADY = 6,       // "ALREADY", "LOGININUSE"
  ZENMO2_NOT_FOUND = 7,     // "NOTFOUND"; a local manifest that does not exist
  ZENMO2_FORBIDDEN = 8,
  ZENMO2_EXPIRED = 9,
  ZENMO2_NO_MONEY = 10,
  ZENMO2_FROZEN = 11,
  ZENMO2_BRUTEFORCE = 12, // a "FROZEN" login answer locked by brute-force protection
  ZENMO2_NOT_OWNER = 13,
  ZENMO2_ERASED = 14,
  ZENMO2_PSN_UNKNOWN = 15,
  ZENMO2_PSN_RESTRICTED = 16,
  ZENMO2_NO_EULA = 17,
  ZENMO2_2STEP = 18,
  ZENMO2_BAD_PAYMENT = 19,
  ZENMO2_UNUSED_20 = 20,
  ZENMO2_UNUSED_21 = 21,
  ZENMO2_2STEP_ERROR = 22,
  ZENMO2_TIMEOUT = 23,     // transport error 28
  ZENMO2_UNRESOLVED = 24,  // transport error 6
  ZENMO2_CERT_FAILED = 25, // transport error 60
  ZENMO2_CA_FILE_BAD = 26, // transport error 77
  ZENMO2_TLS_FAILED = 27,  // transport error 35
  ZENMO2_PAY_LIMIT = 28,
  ZENMO2_BAD_DOMAIN = 29,
  ZENMO2_WRONG_EMAIL = 30,
  ZENMO2_DOI_INCOMPLETE = 31,
  ZENMO2_NEED_2STEP = 32,
  ZENMO2_RETRY = 33,
  ZENMO2_UPDATE = 34,
  ZENMO2_FAILED = 0xffff, // "ERROR", an answer that can't be read, other transport errors, not started
};

// Option ids of setOptionIntSync (int), setOptionStringSync (string) and setOptionStringsSync (list).
enum Zenmo2SessionOptions : int32_t
{
  ZENMO2_OPT_CONNECT_TIMEOUT = 1,           // int: HTTP client, PSN login and version query
  ZENMO2_OPT_TIMEOUT = 2,                   // int: the same three total time-outs
  ZENMO2_OPT_PSN_CONNECT_TIMEOUT = 3,       // int
  ZENMO2_OPT_PSN_TIMEOUT = 4,               // int
  ZENMO2_OPT_HTTP_VERBOSE = 5,              // int
  ZENMO2_OPT_LOGIN_URL = 6,                 // string
  ZENMO2_OPT_TOKEN_LOGIN_URL = 7,           // string
  ZENMO2_OPT_PSN_LOGIN_URL = 8,             // string
  ZENMO2_OPT_VERSION_URL = 9,               // string
  ZENMO2_OPT_ZEP_URL = 10,                  // string
  ZENMO2_OPT_STOKEN_URL = 11,               // string
  ZENMO2_OPT_STOKEN_LOGIN_URL = 12,         // string
  ZENMO2_OPT_TAG_URL = 13,                  // string
  ZENMO2_OPT_CA_BUNDLES = 14,               // list: host, CA file, host, CA file...
  ZENMO2_OPT_DNS_SERVERS = 15,              // list
  ZENMO2_OPT_LOGIN_FALLBACK = 16,           // int
  ZENMO2_OPT_LOGIN_FALLBACK_IP = 17,        // string
  ZENMO2_OPT_ZEPMASTER_FALLBACK = 18,       // int
  ZENMO2_OPT_ZEPMASTER_FALLBACK_IP = 19,    // string
  ZENMO2_OPT_SHOP_FALLBACK = 20,            // int
  ZENMO2_OPT_SHOP_FALLBACK_IP = 21,         // string
  ZENMO2_OPT_STEAM_LOGIN_URL = 22,          // string
  ZENMO2_OPT_STEAM_LINK_URL = 23,           // string
  ZENMO2_OPT_TENCENT_BUY_GOLD_URL = 24,     // string, answers 2
  ZENMO2_OPT_TENCENT_PAYMENT_CONF_URL = 25, // string, answers 2
  ZENMO2_OPT_DMM_LOGIN_URL = 26,            // string
  ZENMO2_OPT_ZEP_VERSION_URL = 27,          // string
  ZENMO2_OPT_TWO_STEP_CODE_URL = 28,        // string
  ZENMO2_OPT_SSO_STOKEN_LOGIN_URL = 29,     // string
  ZENMO2_OPT_ZEPMASTER_TIMEOUT = 30,        // int
  ZENMO2_OPT_VERSION_CONNECT_TIMEOUT = 31,  // int
  ZENMO2_OPT_VERSION_TIMEOUT = 32,          // int
  ZENMO2_OPT_WEGAME_LOGIN_URL = 33,         // string
  ZENMO2_OPT_FIREBASE_PREFIX = 34,          // string
  ZENMO2_OPT_GUEST_PREFIX = 35,             // string
  ZENMO2_OPT_SYSTEM_ID_PATH = 36,           // string
  ZENMO2_OPT_META = 37,                     // int
  ZENMO2_OPT_CHANNEL_CODE = 38,             // string
  ZENMO2_OPT_EXTERNAL_LOGIN_URL = 39,       // string
  ZENMO2_OPT_AUTH_HOST = 40,                // string
  ZENMO2_OPT_SSO_HOST = 41,                 // string
  ZENMO2_OPT_API_HOST = 42,                 // string
  ZENMO2_OPT_HUAWEI_LOGIN_URL = 43,         // string
  ZENMO2_OPT_ZEPMASTER_FALLBACK_HOSTS = 44, // list
  ZENMO2_OPT_WEB_LOGIN_POLL_LIMIT = 45,     // int
};

// The message id IZenmo2Cb::onMessage receives, per operation.
enum Zenmo2Msg : int32_t
{
  ZENMO2_MSG_LOGIN = 1,
  ZENMO2_MSG_USER_INFO = 2,
  ZENMO2_MSG_PURCHASES_COUNT = 3,
  ZENMO2_MSG_CHECK_VERSION = 8,
  ZENMO2_MSG_GET_ZEP = 9,
  ZENMO2_MSG_LOCAL_VERSION = 10,
  ZENMO2_MSG_BUY_ITEM = 11,
  ZENMO2_MSG_RENEW_TOKEN = 12,
  ZENMO2_MSG_ITEM_INFO = 13,
  ZENMO2_MSG_MULTI_ITEMS_INFO = 14,
  ZENMO2_MSG_MULTI_PURCHASES_COUNT = 15,
  ZENMO2_MSG_BASIC_USER_INFO = 16,
  ZENMO2_MSG_OPEN_ITEM_PAGE = 17,
  ZENMO2_MSG_TOKEN_LOGIN = 18,
  ZENMO2_MSG_LOGGED_URL = 20,
  ZENMO2_MSG_PSN_LOGIN = 21,
  ZENMO2_MSG_STOKEN = 22, // both the short-lived-token query and its login
  ZENMO2_MSG_TWO_STEP_LOGIN = 23,
  ZENMO2_MSG_TAG_USER = 24,
  ZENMO2_MSG_TENCENT_LOGIN = 25,
  ZENMO2_MSG_REMOTE_VERSION = 26,
  ZENMO2_MSG_STEAM_LOGIN = 27,
  ZENMO2_MSG_TENCENT_BUY_GOLD = 28,
  ZENMO2_MSG_TENCENT_GOLD_RATE = 29,
  ZENMO2_MSG_STEAM_LINK_TOKEN = 30,
  ZENMO2_MSG_DMM_LOGIN = 31,
  ZENMO2_MSG_CHECK_NEWER_ZEP = 32,
  ZENMO2_MSG_TWO_STEP_CODE = 33,
  ZENMO2_MSG_SSO_STOKEN_LOGIN = 34,
  ZENMO2_MSG_XBOX_LOGIN = 35,
  ZENMO2_MSG_XBOX_LINK = 36,
  ZENMO2_MSG_SSO_LOGGED_URL = 37,
  ZENMO2_MSG_NSWITCH_LOGIN = 38,
  ZENMO2_MSG_SSO_SHORT_TOKEN = 39,
  ZENMO2_MSG_EPIC_LOGIN = 40,
  ZENMO2_MSG_WEB_LOGIN_SESSION_ID = 41,
  ZENMO2_MSG_WEB_LOGIN = 42,
  ZENMO2_MSG_KONGZHONG_LOGIN = 43,
  ZENMO2_MSG_RENEW_JWT = 44,
  ZENMO2_MSG_APPLE_LOGIN = 45,
  ZENMO2_MSG_KONGZHONG_LOGGED_URL = 46,
  ZENMO2_MSG_GOOGLE_PLAY_LOGIN = 47,
  ZENMO2_MSG_WEGAME_LOGIN = 48,
  ZENMO2_MSG_FIREBASE_LOGIN = 49,
  ZENMO2_MSG_GOOGLE_PURCHASE = 50,
  ZENMO2_MSG_GUEST_LOGIN = 51,
  ZENMO2_MSG_FACEBOOK_LOGIN = 52,
  ZENMO2_MSG_APPLE_PURCHASE = 53,
  ZENMO2_MSG_SAMSUNG_LOGIN = 54,
  ZENMO2_MSG_OPENID_JWT = 55,
  ZENMO2_MSG_EXTERNAL_LOGIN = 56,
  ZENMO2_MSG_HUAWEI_LOGIN = 57,
  ZENMO2_MSG_HUAWEI_PURCHASE = 58,
};

// The payment method bit set a purchase sends, and a user's payment methods.
enum Zenmo2PaymentMethods : uint32_t
{
  ZENMO2_PAY_QIWI = 1,
  ZENMO2_PAY_YAM = 2,
  ZENMO2_PAY_PAYPAL = 4,
  ZENMO2_PAY_WEBMONEY = 8,
  ZENMO2_PAY_AMAZON = 16,
  ZENMO2_PAY_OWN_CURRENCY = 32,
};

// Result objects of the operations that return one; each is released through its own free().

// Implemented by the client: one call per completed asynchronous request, on the thread that completed it.
class IZenmo2Cb
{
public:
  virtual void onMessage(int msg, void *handle, int status, const void *data) = 0;
};

// What a client passes to every asynchronous operation; `handle` is written once the request has started.
struct Zenmo2AsyncCall
{
  IZenmo2Cb *cb;
  void *handle;
};

// A returned text.
class IZenmo2String
{
public:
  virtual void free() = 0;
  virtual unsigned length() = 0;    // bytes, the terminator excluded
  virtual const char *string() = 0; // NUL-terminated, valid until free()
};

// Returned bytes, without a terminating zero.
class IZenmo2Binary
{
public:
  virtual void free() = 0;
  virtual unsigned size() = 0;
  virtual const char *data() = 0;
};

// A snapshot of the logged-in user. Texts stay valid until free().
class IZenmo2UserInfo
{
public:
  virtual int64_t getId() = 0;
  virtual const char *getNick() = 0;
  virtual void free() = 0;
  virtual const char *getToken() = 0;
  // A new list, released by the caller.
  virtual IZenmo2Strings *getTags() = 0;
  virtual uint32_t getPaymentMethods() = 0;
  virtual const char *getOriginalNick() = 0;
  virtual const char *getNickSuffix() = 0;
  virtual const char *getLogin() = 0;
  // Starts the walk of the meta entries at the first one.
  virtual void resetMetaIterator() = 0;
  // The current entry, then the next; false at the end (and before the first reset), outputs untouched.
  virtual bool getNextMeta(const char *&key, const char *&value) = 0;
};

// A shop item as the item service describes it. Texts stay valid as long as the object.
class IZenmo2ItemInfoBase
{
public:
  virtual const char *getGuid() = 0;
  virtual int64_t getItemId() = 0;
  virtual const char *getTitle() = 0;
  virtual const char *getUrl() = 0;
  virtual const char *getShortDesc() = 0;
  virtual float getPrice() = 0;
  virtual float getPriceUsd() = 0;
  virtual const char *getPriceCurr() = 0;
  virtual float getDiscountMul() = 0;
  virtual int64_t getDiscountTill() = 0;
  // Bit 0: can be bought many times; bit 1: can be bought.
  virtual uint32_t getFlags() = 0;
};

// One item, released by its receiver.
class IZenmo2ItemInfo : public IZenmo2ItemInfoBase
{
public:
  virtual void free() = 0;
};

// Several items by guid. The items belong to the collection and live until it is released.
class IZenmo2ItemsInfo
{
public:
  virtual void free() = 0;
  // The item of exactly this guid; null for a null or unknown guid.
  virtual IZenmo2ItemInfoBase *itemInfo(const char *guid) = 0;
  virtual uint32_t getGuidsCount() = 0;
  // In ascending byte order; null for an index past the end.
  virtual const char *getGuid(unsigned index) = 0;
};

// Purchase counts by guid.
class IZenmo2ItemPurchases
{
public:
  virtual void free() = 0;
  // The count of exactly this guid; 0 for a null or unknown guid.
  virtual int32_t purchaseCount(const char *guid) = 0;
  virtual uint32_t getGuidsCount() = 0;
  virtual const char *getGuid(unsigned index) = 0;
};

// What a store purchase notification confirmed.
class IZenmo2GooglePurchaseInfo
{
public:
  virtual void free() = 0;
  virtual const char *getPurchaseToken() = 0;
  virtual const char *getItemId() = 0;
};

class IZenmo2UserProc;
class IZenmo2ItemProc;

// The session itself: logins, tokens, state and options. Where a name has two forms, the first returns a new
// IZenmo2String (or takes an IZenmo2String** out-parameter) and the second fills a string.
class IZenmo2Session
{
public:
  virtual void free() = 0;
  virtual IZenmo2UserProc *user() = 0;
  virtual IZenmo2ItemProc *item() = 0;
  virtual uint32_t getStateSync() = 0;
  virtual Zenmo2Status setOptionIntSync(Zenmo2SessionOptions option, int value) = 0;
  virtual Zenmo2Status setOptionStringSync(Zenmo2SessionOptions option, const char *value) = 0;
  virtual Zenmo2Status setOptionStringsSync(Zenmo2SessionOptions option, const char **values, unsigned count) = 0;
  virtual Zenmo2Status loginSync(const char *login, const char *password, bool clientFlag,
                                 const char *game = nullptr) = 0;
  virtual Zenmo2Status loginAsync(const char *login, const char *password, bool clientFlag, Zenmo2AsyncCall *call,
                                  const char *game = nullptr) = 0;
  virtual Zenmo2Status twoStepLoginSync(const char *login, const char *password, const char *code, bool clientFlag) = 0;
  virtual Zenmo2Status twoStepLoginAsync(const char *login, const char *password, const char *code, bool clientFlag,
                                         Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status psnLoginSync(const char *code, const char *game, int issuer, const char *lang) = 0;
  virtual Zenmo2Status psnLoginAsync(const char *code, const char *game, int issuer, const char *lang,
                                     Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status steamLoginSync(bool withToken, const void *ticket, unsigned ticketLen, int appId,
                                      const char *lang, const char *nick, bool known) = 0;
  virtual Zenmo2Status steamLoginAsync(bool withToken, const void *ticket, unsigned ticketLen, int appId,
                                       const char *lang, const char *nick, bool known, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status dmmLoginSync(bool flag, const char *dmmId, const char *dmmToken, const char *appId,
                                    const char *game) = 0;
  virtual Zenmo2Status dmmLoginAsync(bool flag, const char *dmmId, const char *dmmToken, const char *appId,
                                     const char *game, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status xboxLoginSync(const char *authorization, const char *signature) = 0;
  virtual Zenmo2Status xboxLoginAsync(const char *authorization, const char *signature, Zenmo2AsyncCall *call) = 0;
  virtual IZenmo2String *getXboxLoginUrlSync() = 0;
  virtual void getXboxLoginUrlSync(std::string &out) = 0;
  virtual Zenmo2Status nswitchLoginSync(const char *accountToken, const char *nick, const char *game) = 0;
  virtual Zenmo2Status nswitchLoginAsync(const char *accountToken, const char *nick, const char *game,
                                         Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status epicLoginSync(const char *epicToken, const char *game) = 0;
  virtual Zenmo2Status epicLoginAsync(const char *epicToken, const char *game, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status appleLoginSync(const char *identityToken) = 0;
  virtual Zenmo2Status appleLoginAsync(const char *identityToken, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status googlePlayLoginSync(const char *code, const char *firebaseId = nullptr) = 0;
  virtual Zenmo2Status googlePlayLoginAsync(const char *code, Zenmo2AsyncCall *call,
                                            const char *firebaseId = nullptr) = 0;
  virtual Zenmo2Status facebookLoginSync(const char *token, bool limited) = 0;
  virtual Zenmo2Status facebookLoginAsync(const char *token, bool limited, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status firebaseLoginSync(const char *firebaseId, bool known) = 0;
  virtual Zenmo2Status firebaseLoginAsync(const char *firebaseId, Zenmo2AsyncCall *call, bool known) = 0;
  virtual Zenmo2Status guestLoginSync(const char *guestId, const char *nick, bool known) = 0;
  virtual Zenmo2Status guestLoginAsync(const char *guestId, Zenmo2AsyncCall *call, const char *nick, bool known) = 0;
  virtual Zenmo2Status samsungLoginSync(const char *token) = 0;
  virtual Zenmo2Status samsungLoginAsync(const char *token, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status externalLoginSync(const char *bearer) = 0;
  virtual Zenmo2Status externalLoginAsync(const char *bearer, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status huaweiLoginSync(const char *token) = 0;
  virtual Zenmo2Status huaweiLoginAsync(const char *token, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status tokenLoginSync(const char *token) = 0;
  virtual Zenmo2Status tokenLoginAsync(const char *token, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status stokenLoginSync(const char *stoken) = 0;
  virtual Zenmo2Status stokenLoginAsync(const char *stoken, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status ssoStokenLoginSync(const char *stoken) = 0;
  virtual Zenmo2Status ssoStokenLoginAsync(const char *stoken, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getWebLoginSessionIdSync(IZenmo2String **out) = 0;
  virtual Zenmo2Status getWebLoginSessionIdSync(std::string &out) = 0;
  virtual Zenmo2Status getWebLoginSessionIdAsync(Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status webLoginSync(const char *gsid) = 0;
  virtual Zenmo2Status webLoginAsync(const char *gsid, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status kongZhongLoginSync(const char *token) = 0;
  virtual Zenmo2Status kongZhongLoginAsync(const char *token, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status tencentLoginSync() = 0;
  virtual Zenmo2Status tencentLoginAsync(Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status wegameLoginSync(uint64_t wegameId, const char *ticket, const char *nick = nullptr) = 0;
  virtual Zenmo2Status wegameLoginAsync(uint64_t wegameId, const char *ticket, Zenmo2AsyncCall *call,
                                        const char *nick = nullptr) = 0;
  virtual unsigned getTencentZoneIdSync() = 0;
  virtual IZenmo2String *getTencentAppDataSync() = 0;
  virtual void getTencentAppDataSync(std::string &out) = 0;
  virtual Zenmo2Status getSteamLinkTokenSync(const void *ticket, unsigned ticketLen, int appId,
                                             IZenmo2String **out) = 0;
  virtual Zenmo2Status getSteamLinkTokenSync(const void *ticket, unsigned ticketLen, int appId, std::string &out) = 0;
  virtual Zenmo2Status getSteamLinkTokenAsync(const void *ticket, unsigned ticketLen, int appId,
                                              Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status linkXboxSync(const char *login, const char *authorization, const char *signature) = 0;
  virtual Zenmo2Status linkXboxAsync(const char *login, const char *authorization, const char *signature,
                                     Zenmo2AsyncCall *call) = 0;
  virtual IZenmo2String *getXboxLinkUrlSync() = 0;
  virtual void getXboxLinkUrlSync(std::string &out) = 0;
  virtual IZenmo2String *getUserTokenSync() = 0;
  virtual void getUserTokenSync(std::string &out) = 0;
  virtual IZenmo2String *getUserJwtSync() = 0;
  virtual void getUserJwtSync(std::string &out) = 0;
  virtual IZenmo2String *getCountryCodeSync() = 0;
  virtual void getCountryCodeSync(std::string &out) = 0;
  virtual int64_t getUserTokenExpirationTime() = 0;
  virtual int64_t getUserTokenLifeTime() = 0;
  virtual Zenmo2Status renewUserTokenSync() = 0;
  virtual Zenmo2Status renewUserTokenAsync(Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status renewUserJwtSync() = 0;
  virtual Zenmo2Status renewUserJwtAsync(Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getTwoStepCodeAsync(Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getTwoStepCodeSync(IZenmo2String **out) = 0;
  virtual Zenmo2Status getTwoStepCodeSync(std::string &out) = 0;
  virtual Zenmo2Status getLoggedUrlSync(const char *url, IZenmo2String **out, const char *host = nullptr) = 0;
  virtual Zenmo2Status getLoggedUrlSync(const char *url, std::string &out, const char *host = nullptr) = 0;
  virtual Zenmo2Status getLoggedUrlAsync(const char *url, Zenmo2AsyncCall *call, const char *host = nullptr) = 0;
  virtual Zenmo2Status getSsoLoggedUrlSync(const char *url, IZenmo2String **out, const char *host = nullptr,
                                           const char *service = nullptr) = 0;
  virtual Zenmo2Status getSsoLoggedUrlSync(const char *url, std::string &out, const char *host = nullptr,
                                           const char *service = nullptr) = 0;
  virtual Zenmo2Status getSsoLoggedUrlAsync(const char *url, Zenmo2AsyncCall *call, const char *host = nullptr,
                                            const char *service = nullptr) = 0;
  virtual Zenmo2Status getKongZhongLoggedUrlSync(const char *url, IZenmo2String **out) = 0;
  virtual Zenmo2Status getKongZhongLoggedUrlSync(const char *url, std::string &out) = 0;
  virtual Zenmo2Status getKongZhongLoggedUrlAsync(const char *url, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getSsoShortTokenSync(IZenmo2String **out) = 0;
  virtual Zenmo2Status getSsoShortTokenSync(std::string &out) = 0;
  virtual Zenmo2Status getSsoShortTokenAsync(Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getUserStokenSync(IZenmo2String **out) = 0;
  virtual Zenmo2Status getUserStokenSync(std::string &out) = 0;
  virtual Zenmo2Status getUserStokenAsync(Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getOpenIdJwtSync(IZenmo2String **out) = 0;
  virtual Zenmo2Status getOpenIdJwtSync(std::string &out) = 0;
  virtual Zenmo2Status getOpenIdJwtAsync(Zenmo2AsyncCall *call) = 0;
  virtual bool isHasTwoStepRequest() = 0;
  virtual bool isHasOrvantaPassTwoStepTypeSync() = 0;
  virtual bool isHasIVAssistantTwoStepTypeSync() = 0;
  virtual bool isHasEmailTwoStepTypeSync() = 0;
  virtual int getNswitchEshopErrorCodeSync() = 0;
  virtual IZenmo2String *getNswitchEshopErrorMessageSync() = 0;
  virtual void getNswitchEshopErrorMessageSync(std::string &out) = 0;
  virtual void getDistrSync(std::string &out) = 0;
  virtual bool getPsnPlusStatusSync() = 0;
  virtual bool getGamePassStatusSync() = 0;
  virtual int getKongZhongFcmSync() = 0;
  virtual void getKongZhongMsgSync(std::string &out) = 0;
  virtual void getKongZhongAccountIdSync(std::string &out) = 0;
};

// User information and tags.
class IZenmo2UserProc
{
public:
  virtual Zenmo2Status getUserInfoSync(IZenmo2UserInfo **out) = 0;
  virtual Zenmo2Status getUserInfoAsync(Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getBasicUserInfoSync(IZenmo2UserInfo **out) = 0;
  virtual Zenmo2Status getBasicUserInfoAsync(Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status addUserTagSync(const char *tag) = 0;
  virtual Zenmo2Status addUserTagAsync(const char *tag, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status addUserTagsSync(const char **tags, unsigned count) = 0;
  virtual Zenmo2Status addUserTagsAsync(const char **tags, unsigned count, Zenmo2AsyncCall *call) = 0;
};

// Shop items, purchases, versions and manifests.
class IZenmo2ItemProc
{
public:
  virtual Zenmo2Status getPurchasesCountSync(const char *guid, int *count) = 0;
  virtual Zenmo2Status getPurchasesCountAsync(const char *guid, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getMultiPurchasesCountSync(const char **guids, unsigned count, IZenmo2ItemPurchases **out) = 0;
  virtual Zenmo2Status getMultiPurchasesCountAsync(const char **guids, unsigned count, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status buyItemSync(const char *guid, Zenmo2PaymentMethods method) = 0;
  virtual Zenmo2Status buyItemAsync(const char *guid, Zenmo2PaymentMethods method, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getItemInfoSync(const char *guid, IZenmo2ItemInfo **out) = 0;
  virtual Zenmo2Status getItemInfoAsync(const char *guid, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status openItemPageSync(const char *guid) = 0;
  virtual Zenmo2Status openItemPageAsync(const char *guid, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getMultiItemsInfoSync(const char **guids, unsigned count, IZenmo2ItemsInfo **out) = 0;
  virtual Zenmo2Status getMultiItemsInfoAsync(const char **guids, unsigned count, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status checkVersionAsync(const char *folder, const char *project, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status checkVersionSync(const char *folder, const char *project, bool *newer) = 0;
  virtual Zenmo2Status checkTagVersionAsync(const char *folder, const char *project, const char *tag,
                                            Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status checkTagVersionSync(const char *folder, const char *project, const char *tag, bool *newer) = 0;
  virtual Zenmo2Status getLocalVersionAsync(const char *folder, const char *project, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getLocalVersionSync(const char *folder, const char *project, IZenmo2Binary **out) = 0;
  virtual Zenmo2Status getCurrentZepAsync(const char *project, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getCurrentZepSync(const char *project, IZenmo2Binary **out) = 0;
  virtual Zenmo2Status getTagCurrentZepAsync(const char *project, const char *tag, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getTagCurrentZepSync(const char *project, const char *tag, IZenmo2Binary **out) = 0;
  virtual Zenmo2Status checkNewerZepAsync(const char *folder, const char *project, const char *tag,
                                          Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status checkNewerZepZepSync(const char *folder, const char *project, const char *tag,
                                            IZenmo2Binary **out) = 0;
  virtual Zenmo2Status getRemoteVersionAsync(const char *project, const char *tag, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getRemoteVersionSync(const char *project, const char *tag, IZenmo2String **out) = 0;
  virtual Zenmo2Status getRemoteVersionSync(const char *project, const char *tag, std::string &out) = 0;
  virtual Zenmo2Status buyTencentGoldAsync(unsigned gold, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status buyTencentGoldSync(unsigned gold) = 0;
  virtual Zenmo2Status getTencentGoldRateAsync(Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status getTencentGoldRateSync(float *rate) = 0;
  virtual Zenmo2Status notifyGooglePlayPurchaseAsync(const char *purchase, bool acknowledge, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status notifyGooglePlayPurchaseSync(const char *purchase, bool acknowledge,
                                                    IZenmo2GooglePurchaseInfo **out) = 0;
  virtual Zenmo2Status notifyHuaweiPurchaseAsync(const char *purchase, bool acknowledge, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status notifyHuaweiPurchaseSync(const char *purchase, bool acknowledge,
                                                IZenmo2GooglePurchaseInfo **out) = 0;
  virtual Zenmo2Status notifyApplePurchaseAsync(const char *purchase, Zenmo2AsyncCall *call) = 0;
  virtual Zenmo2Status notifyApplePurchaseSync(const char *purchase, IZenmo2String **out) = 0;
  virtual Zenmo2Status notifyApplePurchaseSync(const char *purchase, std::string &out) = 0;
};

// Factories: each returns a new session, released through its free().
IZenmo2Session *zenmo2_create_session(const char *app);
IZenmo2Session *zenmo2_create_app_session(const char *app, unsigned appId);
IZenmo2Session *zenmo2_create_session_distr(const char *app, const char *distr);
IZenmo2Session *zenmo2_create_app_session_distr(const char *app, unsigned appId, const char *distr);
IZenmo2Session *zenmo2_create_app_game_session_distr(const char *app, const char *game, unsigned appId,
                                                     const char *distr);
// A copy of the session's name, game, id and tag (the given id in the second form); with null, a session with
// none of them.
IZenmo2Session *zenmo2_create_session_from_session(IZenmo2Session *session);
IZenmo2Session *zenmo2_create_session_from_session(IZenmo2Session *session, unsigned appId);
