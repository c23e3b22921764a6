// The session's request framework: the HTTP, fallback and login request bases, every request class, the result
// adapters of the synchronous forms and doAction, the common body of every operation.
#pragma once

#include <zenmo2/zeFallbackRequest.h>
#include <zenmo2/zeHttp.h>
#include <zenmo2/zeJson.h>
#include <zenmo2/zeSession.h>
#include <zenmo2/zeZepmaster.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

// A request sent over HTTP; it is the receiver of its own transfers. The pending handle is the only state the
// sending thread and the worker threads both write; `httpLock` guards it.
class ZeSession::AsyncHttpAction : public ZeSession::AsyncAction, public IHttpCallback
{
public:
  AsyncHttpAction(ZeSession &session, ActionId id, Zenmo2Msg msg, IZenmo2Cb *cb) : AsyncAction(session, id, msg, cb) {}
  // Cancels the pending transfer, if any.
  void stop() override;

  // Start one transfer with this request as receiver; the client's handle, null when none started.
  virtual void *doPost(const std::string &url, const ZeHttp::Params &params);
  virtual void *doPost(const std::string &url, const ZeHttp::Params &params, const ZeHttp::Params &headers);
  virtual void *doPost(const std::string &url, const ZeFormData &form);
  virtual void *doPost(const std::string &url, const ZeHttp::Bytes &body);
  virtual void *doPost(const std::string &url, const ZeHttp::Params &params, unsigned connectTimeout, unsigned timeout);
  virtual void *doGet(const std::string &url, const ZeHttp::Params &params);
  virtual void *doGet(const std::string &url, const ZeHttp::Params &params, unsigned connectTimeout, unsigned timeout);

  bool onHttpStart(const std::string &url) override;
  // done(parseServerJson(body)).
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  // done(curlError(code)).
  void onHttpError(const std::string &url, int code) override;
  void onHttpProgress(const std::string &url, int percent) override;
  // Forgets the handle, then sets the event: the last touch of the request, which a sweep may destroy at once.
  void onHttpEnd(const std::string &url) override;

  // Send through the matching doPost or doGet and keep the handle; without one the event is set and false is
  // returned, with no done() and no callback.
  bool sendPost(const std::string &url, const ZeHttp::Params &params);
  bool sendPost(const std::string &url, const ZeFormData &form);
  bool sendPost(const std::string &url, const ZeHttp::Params &params, const ZeHttp::Params &headers);
  bool sendPost(const std::string &url, const ZeHttp::Bytes &body);
  bool sendPost(const std::string &url, const ZeHttp::Params &params, unsigned connectTimeout, unsigned timeout);
  bool sendGet(const std::string &url, const ZeHttp::Params &params);
  bool sendGet(const std::string &url, const ZeHttp::Params &params, unsigned connectTimeout, unsigned timeout);
  // Stores the pending handle under the request's lock.
  void setHttpAct(void *handle);

  // A JSON answer's "status" word mapped by checkJsonAnswer; 0xffff when the body is not JSON.
  static Zenmo2Status parseServerJson(const std::vector<char> &body);
  // The same with the decoded answer kept; false, and `status` untouched, when the body is not JSON.
  static bool readJsonAnswer(const std::vector<char> &body, ZeJson &answer, Zenmo2Status &status);
  // The status of a JSON status word, exact match; `def` for any other word.
  static Zenmo2Status checkJsonAnswer(const std::string &word, Zenmo2Status def);
  // The status of the first text prefix the body begins with; `def` for an empty body or none.
  static Zenmo2Status checkServerAnswer(const std::vector<char> &body, Zenmo2Status def);
  // Whether the body begins with a text prefix; its status then goes to `status`.
  static bool findServerPrefix(const std::vector<char> &body, Zenmo2Status &status);
  // The status of a transport error.
  static Zenmo2Status curlError(int code);
  // The session's endpoint URL of a kind, read under its lock.
  std::string endpoint(ActionId kind) const;
  // Adds "game", "gapp_id", "distr" and "meta" of the session to a login's form.
  void setCommonLoginParams(ZeHttp::Params &params, const char *gameName) const;
  void setCommonLoginParams(ZeFormData &form, const char *gameName) const;

  void *httpAct = nullptr;
  ZeCriticalSection httpLock;

protected:
  // Keeps the handle of a started transfer unless the request has ended meanwhile (a stale handle could name a
  // later transfer once the client reuses the memory).
  bool keepHandle(void *handle);
  bool httpEnded = false; // guarded by httpLock
};

// A request whose transfers retry on fallback hosts. The fallback settings are the session's; their values are
// copied under the session lock each time the request sends.
class ZeSession::FallbackAction : public ZeSession::AsyncHttpAction
{
public:
  FallbackAction(ZeSession &session, ActionId id, Zenmo2Msg msg, IZenmo2Cb *cb, const std::string *address,
                 bool useFallback);
  FallbackAction(ZeSession &session, ActionId id, Zenmo2Msg msg, IZenmo2Cb *cb, const std::vector<std::string> *hosts,
                 const std::string *address, bool useFallback);
  // Ends the fallback chain: no further host, the running attempt cancelled.
  void stop() override;

  // A new self-deleting chain over the list and the address, the address alone, or no host at all.
  ZeFallbackRequest *createFallback() const;

  void *doPost(const std::string &url, const ZeHttp::Params &params) override;
  void *doPost(const std::string &url, const ZeHttp::Params &params, const ZeHttp::Params &headers) override;
  void *doPost(const std::string &url, const ZeFormData &form) override;
  void *doPost(const std::string &url, const ZeHttp::Bytes &body) override;
  void *doPost(const std::string &url, const ZeHttp::Params &params, unsigned connectTimeout,
               unsigned timeout) override;
  void *doGet(const std::string &url, const ZeHttp::Params &params) override;
  void *doGet(const std::string &url, const ZeHttp::Params &params, unsigned connectTimeout, unsigned timeout) override;
  // Extra headers of the request; null when it has none.
  virtual const ZeHttp::Params *getRequestHeaders() const { return nullptr; }

  void onHttpEnd(const std::string &url) override;

  ZeFallbackRequest *fallback = nullptr; // not owned; guarded by httpLock, cleared at the end
  const std::vector<std::string> *fallbackHosts;
  const std::string *fallbackAddress;

private:
  // Sends through a new chain made current; `send` starts its first attempt.
  template <typename Send> void *sendThrough(Send send);
};

// A login request: its answer is read by parseServerAnswer.
class ZeSession::CommonLoginAction : public ZeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  // done(parseServerAnswer(body)).
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  // The login answer's status; an OK answer stores the user's data in the session.
  virtual Zenmo2Status parseServerAnswer(const std::vector<char> &body);
  // The status a non-OK answer reports.
  virtual Zenmo2Status onErrorStatus(const ZeJson &answer, Zenmo2Status result);
  // Reads a provider's extra members of an OK answer.
  virtual void onOkStatus(const ZeJson &answer);

  // Whether an OK answer whose tags hold "psnrestricted" is refused (the password and two-step logins).
  bool tagsCheck = false;

protected:
  // Adds the common fields with `game` (null or empty: the session's) and posts them to the request's URL, with
  // the request's own headers when it has them.
  bool postLogin(ZeHttp::Params &fields, const char *game);
  bool postLogin(const std::string &url, ZeHttp::Params &fields, const char *game);
  // The text of "msg" when the answer has it (a non-text value gives empty) as the KongZhong message.
  void storeFailMessage(const ZeJson &answer);
};

// The password login, first step: it clears the pending two-step data before it sends.
class ZeSession::LoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &login, const std::string &password, bool clientFlag, const std::string &game);
  // "2STEP" stores the pending two-step data and gives 18; any other answer is the common login answer.
  Zenmo2Status parseServerAnswer(const std::vector<char> &body) override;
  // "LOGINERROR" with "msg" stores the KongZhong message.
  Zenmo2Status onErrorStatus(const ZeJson &answer, Zenmo2Status result) override;
  // Stores "fcm", or -1 without it.
  void onOkStatus(const ZeJson &answer) override;
};

// The second step of a password login, with the code the user was sent.
class ZeSession::TwoStepLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &login, const std::string &password, const std::string &code, bool clientFlag);
};

class ZeSession::TokenLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &token);
};

class ZeSession::StokenLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &stoken);
};

class ZeSession::SsoStokenLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &stoken);
};

// The bearer token goes in the request's own "Authorization" header.
class ZeSession::ExternalLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &token);
  const ZeHttp::Params *getRequestHeaders() const override { return &headers; }

  ZeHttp::Params headers;
};

// The guest id goes out hashed, signed with the application's guest prefix.
class ZeSession::GuestLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &guestId, const std::string &nick, bool known, const std::string &signPrefix);
};

// Stores the PlayStation Plus flag of an OK answer.
class ZeSession::PsnLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &code, const std::string &game, int issuer, const std::string &lang, int connectTimeout,
           int timeout);
  void onOkStatus(const ZeJson &answer) override;
};

// Stores the Game Pass flag of an OK answer.
class ZeSession::XboxLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &authorization, const std::string &signature);
  void onOkStatus(const ZeJson &answer) override;
};

// The bearer token goes in the request's own "Authorization" header; an OK answer stores the eShop error.
class ZeSession::NSwitchLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &token, const std::string &game, const std::string &nick, const std::string &lang);
  const ZeHttp::Params *getRequestHeaders() const override { return &headers; }
  void onOkStatus(const ZeJson &answer) override;

  ZeHttp::Params headers;
};

class ZeSession::DmmLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &dmmId, const std::string &dmmToken, const std::string &dmmAppId, const std::string &game);
};

class ZeSession::EpicLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &token, const std::string &game);
};

class ZeSession::AppleLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &idToken);
};

class ZeSession::GooglePlayLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &code, const std::string &firebaseId);
};

// The id goes out signed with the application's Firebase prefix.
class ZeSession::FirebaseLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &firebaseId, bool known, const std::string &signPrefix);
};

class ZeSession::FacebookLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &token, bool limited);
};

class ZeSession::SamsungLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &token);
};

class ZeSession::HuaweiLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &token);
};

// Posts to the password login URL with the channel code; stores "fcm" and, for any error, "msg".
class ZeSession::KongZhongLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &token);
  void onOkStatus(const ZeJson &answer) override;
  Zenmo2Status onErrorStatus(const ZeJson &answer, Zenmo2Status result) override;
  // The password login URL with "channelcode=" added unless its path or query has one or there is no code.
  static std::string loginUrl(const std::string &url, const std::string &channelCode);
};

// An OK answer stores the caller's WeGame id; any error stores "msg".
class ZeSession::WegameLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(uint64_t wegameId, const std::string &ticket, const std::string &nick);
  void onOkStatus(const ZeJson &answer) override;
  Zenmo2Status onErrorStatus(const ZeJson &answer, Zenmo2Status result) override;

  uint64_t wegameId = 0;
};

// A multipart form; the ticket's bytes are sent whole.
class ZeSession::SteamLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &token, const std::vector<char> &ticket, int steamAppId, const std::string &lang,
           const std::string &nick, bool known);
};

// Not available on this platform: completes at once with 0xffff and reports that it did not start.
class ZeSession::TencentLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run();
};

// The in-browser login is not available here: completes at once with 2 and reports that it did not start.
class ZeSession::WebLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &gsid);

  // The poll of a browser login, never started on this platform.
  // Stops the poll: a pending wait between polls ends, the running poll is cancelled.
  void stop() override;
  // "OK" is the common login answer; "RETRY" waits "delay" seconds (unless stopped) and polls again; any other
  // answer completes with its status.
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  // A time-out within the session's web-login limit polls again; any other error completes.
  void onHttpError(const std::string &url, int code) override;
  // Ignored while a repeated poll is in flight.
  void onHttpEnd(const std::string &url) override;
  // Posts the poll fields again; 0xffff when that can't start.
  void repeatRequest(const std::string &url);

  ZeHttp::Params pollFields;
  std::atomic<bool> pollInFlight{false};
  ZeEvent stopEvent;
  int64_t pollStart = 0; // seconds since the epoch
};

// Adds tags to the user; the answer's tag string replaces the stored one.
class ZeSession::TagUserAction : public ZeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool run(const std::string &token, const std::set<std::string> &tags);
  Zenmo2Status parseServerAnswer(const std::vector<char> &body);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
};

// A new token for the user, posted to the token login URL; stores the token, its lifetime and the tags.
class ZeSession::RenewTokenAction : public ZeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool run(const std::string &token);
  Zenmo2Status parseServerAnswer(const std::vector<char> &body);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
};

// A new JWT for the user, sent as the JSON body {"jwt":"..."}; stores the answer's JWT.
class ZeSession::RenewJwtAction : public ZeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool run(const std::string &jwt);
  Zenmo2Status parseServerAnswer(const std::vector<char> &body);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  // {"jwt":<the JWT as a JSON string>}, without spaces.
  static std::string body(const std::string &jwt);
};

// One item: the first member of the answer's "items", under the key the server spelled.
class ZeSession::ItemInfoAction : public ZeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  ~ItemInfoAction() override;
  bool run(const std::string &guid, const std::string &token);
  static Zenmo2Status parseServerAnswer(const std::vector<char> &body, IZenmo2ItemInfo *&item);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
};

// Buys an item with a payment method; the answer's status only.
class ZeSession::PurchaseAction : public ZeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool run(const std::string &token, const std::string &guid, Zenmo2PaymentMethods method);
  // The "pay" text of a single method; null for 0, a combination or an unknown value.
  static const char *payName(uint32_t method);
};

// A Google Play or Huawei store purchase: confirmed, it gives the purchase's token and product id.
class ZeSession::StorePurchaseAction : public ZeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  ~StorePurchaseAction() override;
  bool run(const std::string &token, const std::string &purchase, bool acknowledge);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;

  std::string productId;
  std::string purchaseToken;
};

class ZeSession::GooglePurchaseAction : public ZeSession::StorePurchaseAction
{
public:
  using StorePurchaseAction::StorePurchaseAction;
};

class ZeSession::HuaweiPurchaseAction : public ZeSession::StorePurchaseAction
{
public:
  using StorePurchaseAction::StorePurchaseAction;
};

// An Apple store purchase: confirmed, it gives the transaction id as a new text.
class ZeSession::ApplePurchaseAction : public ZeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  ~ApplePurchaseAction() override;
  bool run(const std::string &token, const std::string &purchase);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
};

// The Tencent gold rate: the stored one when known, else asked of the payment-configuration URL. The data is a
// pointer to the session's rate.
class ZeSession::TencentPaymentConfAction : public ZeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool run();
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
};

// Buys Tencent gold; the answer's status only.
class ZeSession::TencentBuyGoldAction : public ZeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool run(const std::string &token, unsigned gold);
};

// The version of a local manifest: the bencoded file's "zep" then "version" as text; empty when the file can't
// be read or decoded or has none.
std::string getZepVersion(const ZePath &path);

// The version queries: a plain-text answer.
class ZeSession::CommonVersionAction : public ZeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  // A body that begins with a status prefix gives that status and no version; any other body (also an empty
  // one) gives 0 and is the version, byte for byte.
  static Zenmo2Status parseServerAnswer(const std::vector<char> &body, std::string &version);
};

// The remote version of a project and tag, as a new text.
class ZeSession::GetVersionAction : public ZeSession::CommonVersionAction
{
public:
  using CommonVersionAction::CommonVersionAction;
  ~GetVersionAction() override;
  bool run(const std::string &project, const std::string &tag, unsigned connectTimeout, unsigned timeout);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
};

// Whether the remote version differs from the local manifest's: the data is non-null exactly then.
class ZeSession::CheckVersionAction : public ZeSession::CommonVersionAction
{
public:
  using CommonVersionAction::CommonVersionAction;
  bool run(const ZePath &manifest, const std::string &project, const std::string &tag);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  // Sets `newer` false, classifies the body and, with status 0, compares it with the local version (any
  // difference counts; there is no ordering).
  static Zenmo2Status compareVersions(const std::vector<char> &body, const ZePath &manifest, bool &newer);

  ZePath path;
  bool newerFlag = true; // what the data points at
};

// The purchase count of one item, at the purchase-check URL; the data points at the session's count.
class ZeSession::PurchCountAction : public ZeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool run(const std::string &token, const std::string &guid);
  // The count of the first member whose key matches the guid, letter case ignored; 0 without one.
  static Zenmo2Status parseServerAnswer(const std::vector<char> &body, const std::string &guid, int &count);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;

  std::string guid;
};

// The purchase counts of several items, at the purchase-check URL.
class ZeSession::MultiPurchCountAction : public ZeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  ~MultiPurchCountAction() override;
  bool run(const std::string &token, const std::set<std::string> &guids);
  static Zenmo2Status parseServerAnswer(const std::vector<char> &body, const std::set<std::string> &guids,
                                        IZenmo2ItemPurchases *&purchases);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;

  std::set<std::string> guids;
};

// Several items by guid, without fallback.
class ZeSession::MultiItemInfoAction : public ZeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  ~MultiItemInfoAction() override;
  bool run(const std::set<std::string> &guids, const std::string &token);
  static Zenmo2Status parseServerAnswer(const std::vector<char> &body, const std::set<std::string> &guids,
                                        IZenmo2ItemsInfo *&items);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;

  std::set<std::string> guids;
};

// Exchanges the JWT for an OpenID token, returned as a new text and not stored.
class ZeSession::GetOpenIdJwtAction : public ZeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  ~GetOpenIdJwtAction() override;
  bool run(const std::string &jwt);
  // A non-empty "id_token" gives 0 and a new text, whatever the status; else 0xffff.
  static Zenmo2Status parseServerAnswer(const std::vector<char> &body, IZenmo2String *&out);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
};

// The requests whose OK answer carries a short-lived token: the result is a new text built from it.
class ZeSession::ShortTokenAction : public ZeSession::AsyncHttpAction
{
public:
  ShortTokenAction(ZeSession &session, ActionId id, Zenmo2Msg msg, IZenmo2Cb *cb, const char *tokenKey)
      : AsyncHttpAction(session, id, msg, cb), tokenKey(tokenKey)
  {
  }
  ~ShortTokenAction() override;
  // The status of the answer; on 0 `out` is a new text of result(token).
  Zenmo2Status parseServerAnswer(const std::vector<char> &body, IZenmo2String *&out) const;
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  // What the request returns for a non-empty token.
  virtual std::string result(const std::string &token) const { return token; }

  const char *tokenKey; // "stoken" or "short_token"
};

// The short-lived token of the api service.
class ZeSession::GetStokenAction : public ZeSession::ShortTokenAction
{
public:
  GetStokenAction(ZeSession &session, ActionId id, Zenmo2Msg msg, IZenmo2Cb *cb)
      : ShortTokenAction(session, id, msg, cb, "stoken")
  {
  }
  bool run(const std::string &token, const std::string &jwt);
};

// The short token of the login-SSO service.
class ZeSession::SsoGetShortTokenAction : public ZeSession::ShortTokenAction
{
public:
  SsoGetShortTokenAction(ZeSession &session, ActionId id, Zenmo2Msg msg, IZenmo2Cb *cb)
      : ShortTokenAction(session, id, msg, cb, "short_token")
  {
  }
  bool run(const std::string &token);
};

// A URL of the token-login page that logs the browser in and goes on to the return URL.
class ZeSession::LoggedUrlAction : public ZeSession::ShortTokenAction
{
public:
  LoggedUrlAction(ZeSession &session, ActionId id, Zenmo2Msg msg, IZenmo2Cb *cb)
      : ShortTokenAction(session, id, msg, cb, "stoken")
  {
  }
  bool run(const std::string &token, const std::string &url, const std::string &host);
  std::string result(const std::string &stoken) const override;
  // "/zenmo/token_login.php?stoken=<stoken>&ret=<return URL>", both URL-encoded.
  static std::string tokenLoginPath(const std::string &stoken, const std::string &returnUrl);
  // The token-login site (on the host argument, else on the host of a return URL with a scheme) with the path.
  static std::string loggedUrl(const std::string &stoken, const std::string &returnUrl, const std::string &host);

  std::string returnUrl;
  std::string host;
};

// A URL of the SSO short-token login with the return URL and the service.
class ZeSession::SsoLoggedUrlAction : public ZeSession::ShortTokenAction
{
public:
  SsoLoggedUrlAction(ZeSession &session, ActionId id, Zenmo2Msg msg, IZenmo2Cb *cb)
      : ShortTokenAction(session, id, msg, cb, "short_token")
  {
  }
  bool run(const std::string &token, const std::string &url, const std::string &host, const std::string &service);
  std::string result(const std::string &shortToken) const override;

  std::string returnUrl;
  std::string host; // kept; no part of the URL
  std::string service;
  std::string pageUrl; // the URL of kind 34, read at the start
};

// A game-session id for a browser login, as a new text.
class ZeSession::WebLoginSessionIdAction : public ZeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  ~WebLoginSessionIdAction() override;
  bool run();
  static Zenmo2Status parseServerAnswer(const std::vector<char> &body, IZenmo2String *&out);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
};

// The shop page of an item: the item info, then with a token a short-lived token, then the page "opened". The
// request stays alive until the ends of both exchanges have been delivered.
class ZeSession::OpenItemPageAction : public ZeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool run(const std::string &guid, const std::string &token);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  // In step 1 the plain item URL is opened; otherwise the error completes.
  void onHttpError(const std::string &url, int code) override;
  // Sets the event once the request is finished and no exchange is left.
  void onHttpEnd(const std::string &url) override;
  void onItemInfoReceived(const std::vector<char> &body);
  void onUserStokenReceived(const std::vector<char> &body);
  // The site of the item URL with the token-login path.
  std::string getLoginUrl() const;
  // Not available here: logs that and completes with 0.
  void openUrlInBrowser(const std::string &url);

  // Completes with `result`; the request is finished.
  void finish(Zenmo2Status result);

  // 0 item info, 1 short-lived token, 2 finished; the ends of both exchanges read it.
  std::atomic<int32_t> step{0};
  std::string guid;
  std::string token;
  std::string stoken;
  std::string itemUrl;
  int32_t exchanges = 0; // started and not yet ended; guarded by httpLock
};

// Without a pending two-step request it does not start: the event is set, no status is stored.
class ZeSession::GetTwoStepCodeAction : public ZeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  ~GetTwoStepCodeAction() override;
  bool run();
  // "Message" of a JSON answer as a new text with 0, whatever its status; else 0xffff.
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
};

// Links an Xbox account to a login: the answer's status only, nothing stored.
class ZeSession::XboxLinkAction : public ZeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool run(const std::string &login, const std::string &authorization, const std::string &signature,
           const std::string &game);
};

// A link token for the logged-in user from a Steam ticket, as a new text.
class ZeSession::SteamLinkTokenAction : public ZeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  ~SteamLinkTokenAction() override;
  bool run(const std::string &token, const std::vector<char> &ticket, int steamAppId);
  // The status of the answer; on 0 `out` is a new text with the non-empty token.
  static Zenmo2Status parseServerAnswer(const std::vector<char> &body, IZenmo2String *&out);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
};

// The manifest file requests, through the manifest index: the file's bytes as a new ZeBinary.
class ZeSession::ZepmasterAction : public ZeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  ~ZepmasterAction() override;
  // Stops a running index fetch (no further host, the transfer cancelled), else the plain transfer.
  void stop() override;
  // Starts the index fetch of `url` with at most 5 retries over the session's manifest-index hosts, and its
  // address while the manifest-index fallback switch is on; false when one is pending or it did not start.
  bool getFromZepmaster(const std::string &url, const ZeHttp::Params &params);
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  // The binary takes the body over.
  void onHttpBody(const std::string &url, std::vector<char> &body) override;
  void onHttpEnd(const std::string &url) override;

  ZepmasterGetFile *zepmaster = nullptr; // not owned; guarded by httpLock, cleared at the end
  bool fetching = false;                 // a fetch was started
};

// The current manifest of a project and tag.
class ZeSession::GetZepAction : public ZeSession::ZepmasterAction
{
public:
  using ZepmasterAction::ZepmasterAction;
  bool run(const std::string &project, const std::string &tag);
};

// The manifest newer than the local one ("ver" is the local version, empty without a manifest).
class ZeSession::CheckNewerZepAction : public ZeSession::ZepmasterAction
{
public:
  using ZepmasterAction::ZepmasterAction;
  bool run(const ZePath &manifest, const std::string &project, const std::string &tag);
};

// The stored user data as a new ZeBasicUserInfo, completed inside its start.
class ZeSession::BasicUserinfoAction : public ZeSession::AsyncAction
{
public:
  using AsyncAction::AsyncAction;
  ~BasicUserinfoAction() override;
  void stop() override {}
  bool run(const std::string &userId, const std::string &login, const std::string &nick, const std::string &token,
           const std::string &tags, const std::string &nickOrig, const std::string &nickSuffix, const Meta &meta);
};

// The local manifest's version as a new ZeBinary (7 without one), completed inside its start.
class ZeSession::GetZepVersionAction : public ZeSession::AsyncAction
{
public:
  using AsyncAction::AsyncAction;
  ~GetZepVersionAction() override;
  void stop() override {}
  bool run(const ZePath &manifest);
};

// The partner URL signed with MD5, built inside its start without a request.
class ZeSession::KongZhongLoggedUrlAction : public ZeSession::AsyncAction
{
public:
  using AsyncAction::AsyncAction;
  ~KongZhongLoggedUrlAction() override;
  void stop() override {}
  bool run(const std::string &userId, uint64_t wegameId, const std::string &url);
  // The signed URL at `timestamp`, with the session's channel code `channelCode` and the partner key `key`.
  static std::string signedUrl(const std::string &url, const std::string &userId, uint64_t wegameId,
                               const std::string &channelCode, int64_t timestamp, const std::string &key);
};

// A result no receiver took is released with its request: an asynchronous call without a callback.
template <typename T> void releaseUntaken(const ZeSession::AsyncAction &action)
{
  if (!action.cb && action.data) static_cast<T *>(const_cast<void *>(action.data))->free();
}

// What the synchronous form does with a completed request's result: each `take` sees the status and data.
namespace ze_session_out
{
// Status only.
struct None
{
  void take(Zenmo2Status, const void *) const {}
};
// The result object, owned by the caller from then on.
template <typename T> struct Object
{
  T **out;
  void take(Zenmo2Status status, const void *data) const
  {
    if (status == ZENMO2_OK) *out = static_cast<T *>(const_cast<void *>(data));
  }
};
// A copy of the result text; the text object is released.
struct Text
{
  std::string *out;
  void take(Zenmo2Status status, const void *data) const
  {
    auto *text = static_cast<IZenmo2String *>(const_cast<void *>(data));
    if (status == ZENMO2_OK && text) *out = std::string(text->string(), text->length());
    if (text) text->free();
  }
};
// Whether the result is there.
struct Flag
{
  bool *out;
  void take(Zenmo2Status status, const void *data) const
  {
    if (status == ZENMO2_OK) *out = data != nullptr;
  }
};
// A copy of the number the result points at.
template <typename T> struct Value
{
  T *out;
  void take(Zenmo2Status status, const void *data) const
  {
    if (status == ZENMO2_OK && data) *out = *static_cast<const T *>(data);
  }
};
// An asynchronous form that waited: the result object is released.
template <typename T> struct Release
{
  void take(Zenmo2Status, const void *data) const
  {
    if (data) static_cast<T *>(const_cast<void *>(data))->free();
  }
};
} // namespace ze_session_out

template <typename Action> Action *ZeSession::makeAction(ActionId id, Zenmo2Msg msg, IZenmo2Cb *cb)
{
  Action *action;
  if constexpr (std::is_base_of_v<FallbackAction, Action>)
  {
    switch (fallbackGroup(id))
    {
    case FALLBACK_LOGIN:
      action = new Action(*this, id, msg, cb, &loginFallbackIp, loginFallback);
      break;
    case FALLBACK_SHOP:
      action = new Action(*this, id, msg, cb, &shopFallbackIp, shopFallback);
      break;
    case FALLBACK_VERSION:
    case FALLBACK_ZEPMASTER:
      action = new Action(*this, id, msg, cb, &zepmasterFallbackHosts, &zepmasterFallbackIp, zepmasterFallback);
      break;
    default:
      action = new Action(*this, id, msg, cb, nullptr, false);
      break;
    }
  }
  else
    action = new Action(*this, id, msg, cb);
  if constexpr (std::is_base_of_v<CommonLoginAction, Action>) action->tagsCheck = id == LOGIN || id == TWO_STEP_LOGIN;
  return action;
}

template <bool NeedLogin, typename Action, typename Out, typename MakeArgs>
Zenmo2Status ZeSession::doAction(ActionId id, Zenmo2Msg msg, Zenmo2AsyncCall *call, Out out, MakeArgs makeArgs)
{
  Action *action;
  std::optional<decltype(makeArgs())> args;
  {
    // The sweep and the slot check under one hold of the lock.
    std::lock_guard<ZeCriticalSection> guard(lock);
    gcActions();
    if (actions[id]) return ZENMO2_BUSY;
    if (NeedLogin && !(state & 1)) return ZENMO2_NOT_LOGGED_IN;
    action = makeAction<Action>(id, msg, call ? call->cb : nullptr);
    // Held by this thread until it is done with it: a sweep must not take it while it starts.
    action->holders = 1;
    actions[id] = action;
    args.emplace(makeArgs());
  }
  bool started = std::apply([action](const auto &...a) { return action->run(a...); }, *args);
  if (!started)
  {
    {
      std::lock_guard<ZeCriticalSection> guard(lock);
      actions[id] = nullptr;
    }
    delete action;
    return ZENMO2_FAILED;
  }
  if (call)
  {
    call->handle = action;
    std::lock_guard<ZeCriticalSection> guard(lock);
    action->holders--;
    return ZENMO2_OK;
  }
  action->event.wait(-1);
  {
    std::lock_guard<ZeCriticalSection> guard(lock);
    actions[id] = nullptr;
  }
  Zenmo2Status result = action->status;
  out.take(result, action->data);
  action->data = nullptr; // taken: the request no longer releases it
  delete action;
  return result;
}
