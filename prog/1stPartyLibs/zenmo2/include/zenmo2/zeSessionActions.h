// The session's request framework: the HTTP, fallback and login request bases, every request class, the result
// adapters of the synchronous forms and doAction, the common body of every operation.
#pragma once

#include <zenmo2/zeFallbackRequest.h>
#include <zenmo2/zeHttp.h>
#include <zenmo2/zeJson.h>
#include <zenmo2/zeSession.h>
#include <zenmo2/zeZepmaster.h>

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
  // The status of a JSON status word, exact match; `def` for any other word.
  static Zenmo2Status checkJsonAnswer(const std::string &word, Zenmo2Status def);
  // The status of the first text prefix the body begins with; `def` for an empty body or none.
  static Zenmo2Status checkServerAnswer(const std::vector<char> &body, Zenmo2Status def);
  // Whether the body begins with a text prefix; its status then goes to `status`.
  static bool findServerPrefix(const std::vector<char> &body, Zenmo2Status &status);
  // The status of a transport error.
  static Zenmo2Status curlError(int code);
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
};

// Requests whose answer handling is not built yet: their run starts nothing, so the operation answers 0xffff.
#define ZE_SESSION_NOT_BUILT                                                                                           \
  template <typename... A> bool run(const A &...)                                                                      \
  {                                                                                                                    \
    return false;                                                                                                      \
  }
#define ZE_SESSION_LOGIN(Name)                                                                                         \
  class ZeSession::Name : public ZeSession::CommonLoginAction                                                          \
  {                                                                                                                    \
  public:                                                                                                              \
    using CommonLoginAction::CommonLoginAction;                                                                        \
    ZE_SESSION_NOT_BUILT                                                                                               \
  };
#define ZE_SESSION_REQUEST(Name, Base)                                                                                 \
  class ZeSession::Name : public ZeSession::Base                                                                       \
  {                                                                                                                    \
  public:                                                                                                              \
    using Base::Base;                                                                                                  \
    ZE_SESSION_NOT_BUILT                                                                                               \
  };
#define ZE_SESSION_LOCAL(Name)                                                                                         \
  class ZeSession::Name : public ZeSession::AsyncAction                                                                \
  {                                                                                                                    \
  public:                                                                                                              \
    using AsyncAction::AsyncAction;                                                                                    \
    void stop() override {}                                                                                            \
    ZE_SESSION_NOT_BUILT                                                                                               \
  };

ZE_SESSION_LOGIN(LoginAction)
ZE_SESSION_LOGIN(TwoStepLoginAction)
ZE_SESSION_LOGIN(TokenLoginAction)
ZE_SESSION_LOGIN(StokenLoginAction)
ZE_SESSION_LOGIN(SsoStokenLoginAction)
ZE_SESSION_LOGIN(PsnLoginAction)
ZE_SESSION_LOGIN(SteamLoginAction)
ZE_SESSION_LOGIN(DmmLoginAction)
ZE_SESSION_LOGIN(XboxLoginAction)
ZE_SESSION_LOGIN(NSwitchLoginAction)
ZE_SESSION_LOGIN(EpicLoginAction)
ZE_SESSION_LOGIN(AppleLoginAction)
ZE_SESSION_LOGIN(GooglePlayLoginAction)
ZE_SESSION_LOGIN(FacebookLoginAction)
ZE_SESSION_LOGIN(FirebaseLoginAction)
ZE_SESSION_LOGIN(GuestLoginAction)
ZE_SESSION_LOGIN(SamsungLoginAction)
ZE_SESSION_LOGIN(ExternalLoginAction)
ZE_SESSION_LOGIN(HuaweiLoginAction)
ZE_SESSION_LOGIN(KongZhongLoginAction)
ZE_SESSION_LOGIN(WegameLoginAction)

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
};

ZE_SESSION_REQUEST(TagUserAction, FallbackAction)
ZE_SESSION_REQUEST(ItemInfoAction, FallbackAction)
ZE_SESSION_REQUEST(PurchaseAction, FallbackAction)
ZE_SESSION_REQUEST(RenewJwtAction, FallbackAction)
ZE_SESSION_REQUEST(RenewTokenAction, FallbackAction)
ZE_SESSION_REQUEST(ApplePurchaseAction, FallbackAction)
ZE_SESSION_REQUEST(GooglePurchaseAction, FallbackAction)
ZE_SESSION_REQUEST(HuaweiPurchaseAction, FallbackAction)
ZE_SESSION_REQUEST(SteamLinkTokenAction, FallbackAction)
ZE_SESSION_REQUEST(TencentBuyGoldAction, FallbackAction)
ZE_SESSION_REQUEST(TencentPaymentConfAction, FallbackAction)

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

ZE_SESSION_REQUEST(XboxLinkAction, AsyncHttpAction)
ZE_SESSION_REQUEST(GetStokenAction, AsyncHttpAction)
ZE_SESSION_REQUEST(LoggedUrlAction, AsyncHttpAction)
ZE_SESSION_REQUEST(PurchCountAction, AsyncHttpAction)
ZE_SESSION_REQUEST(MultiPurchCountAction, AsyncHttpAction)
ZE_SESSION_REQUEST(MultiItemInfoAction, AsyncHttpAction)
ZE_SESSION_REQUEST(OpenItemPageAction, AsyncHttpAction)
ZE_SESSION_REQUEST(SsoLoggedUrlAction, AsyncHttpAction)
ZE_SESSION_REQUEST(SsoGetShortTokenAction, AsyncHttpAction)
ZE_SESSION_REQUEST(GetOpenIdJwtAction, AsyncHttpAction)
ZE_SESSION_REQUEST(WebLoginSessionIdAction, AsyncHttpAction)

// Without a pending two-step request it does not start: the event is set, no status is stored.
class ZeSession::GetTwoStepCodeAction : public ZeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool run();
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

ZE_SESSION_LOCAL(KongZhongLoggedUrlAction)

#undef ZE_SESSION_LOGIN
#undef ZE_SESSION_REQUEST
#undef ZE_SESSION_LOCAL
#undef ZE_SESSION_NOT_BUILT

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
