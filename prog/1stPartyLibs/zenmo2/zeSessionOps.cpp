// Every session operation in its synchronous and asynchronous form: the argument checks, the stored data each
// passes into its request, and the result kind, over doAction.
#include <zenmo2/zeFs.h>
#include <zenmo2/zeSessionActions.h>

#include <set>
#include <string>
#include <tuple>

namespace
{
namespace out = ze_session_out;

// Required: not null and not empty.
bool given(const char *text)
{
  // The null test comes first, so the text is read just when there is one.
  return text && *text;
}
// Optional: null reads as empty.
std::string orEmpty(const char *text)
{
  return text ? text : "";
}

// A list of required entries as an ordered set; false for a null array, no entries or a missing entry.
bool collect(const char **values, unsigned count, std::set<std::string> &set)
{
  // An empty list is an error for the caller, not a request about nothing.
  if (!values || !count) return false;
  for (unsigned i = 0; i < count; i++)
  {
    // One null or empty entry refuses the whole list. The set may be partly filled by then, and
    // the callers drop it on false.
    if (!given(values[i])) return false;
    // Copies the text, so the caller's array is not needed after the call. Duplicates fall
    // together: "b", "a", "b" becomes "a", "b".
    set.insert(values[i]);
  }
  return true;
}
} // namespace

// The arguments of a request, made under the session lock so that stored data is copied whole.
#define ZE_ARGS(...) [&] { return std::make_tuple(__VA_ARGS__); }

// Builds the path of a project's local manifest and tells whether the file is there. Folder "data"
// with project "core" gives core.zep inside data. `path` is filled in both cases, which the
// checkNewerZep methods depend on.
bool ZeSession::getDescFilePath(const std::string &folder, const std::string &project, ZePath &path)
{
  path = ZePath(folder);
  path.append(project);
  path.setExt("zep");
  return ZeFs::fileExists(path);
}

// IZenmo2Session

Zenmo2Status ZeSession::loginSync(const char *name, const char *password, bool clientFlag, const char *gameName)
{
  // Wrong arguments are refused before a request exists, so nothing is sent and the stored data
  // stays as it is.
  if (!given(name) || !given(password)) return ZENMO2_WRONG_PARAM;
  // A null call record makes doAction wait for the result. The login itself returns no object,
  // hence the empty result kind; its data goes into the session.
  return doAction<false, LoginAction>(LOGIN, ZENMO2_MSG_LOGIN, nullptr, out::None(),
                                      ZE_ARGS(std::string(name), std::string(password), clientFlag, orEmpty(gameName)));
}

Zenmo2Status ZeSession::loginAsync(const char *name, const char *password, bool clientFlag, Zenmo2AsyncCall *call,
                                   const char *gameName)
{
  // The call record is required here: a null one would turn this into the waiting form without the
  // caller noticing.
  if (!given(name) || !given(password) || !call) return ZENMO2_WRONG_PARAM;
  // The texts are copied into std::string because the request may outlive the caller's pointers.
  // The lambda captures by reference, which is fine as the copies are made while doAction is being
  // called.
  return doAction<false, LoginAction>(LOGIN, ZENMO2_MSG_LOGIN, call, out::None(),
                                      ZE_ARGS(std::string(name), std::string(password), clientFlag, orEmpty(gameName)));
}

Zenmo2Status ZeSession::twoStepLoginSync(const char *name, const char *password, const char *code, bool clientFlag)
{
  // The password is asked for again: the session does not keep it from the first step, and the
  // second request sends it along with the code.
  if (!given(name) || !given(password) || !given(code)) return ZENMO2_WRONG_PARAM;
  // Has its own kind and message, although the request is posted to the address of the password
  // login.
  return doAction<false, TwoStepLoginAction>(
      TWO_STEP_LOGIN, ZENMO2_MSG_TWO_STEP_LOGIN, nullptr, out::None(),
      ZE_ARGS(std::string(name), std::string(password), std::string(code), clientFlag));
}

Zenmo2Status ZeSession::twoStepLoginAsync(const char *name, const char *password, const char *code, bool clientFlag,
                                          Zenmo2AsyncCall *call)
{
  // The code is required as in the waiting form, and the call record in addition.
  if (!given(name) || !given(password) || !given(code) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<false, TwoStepLoginAction>(
      TWO_STEP_LOGIN, ZENMO2_MSG_TWO_STEP_LOGIN, call, out::None(),
      ZE_ARGS(std::string(name), std::string(password), std::string(code), clientFlag));
}

Zenmo2Status ZeSession::psnLoginSync(const char *code, const char *gameName, int issuer, const char *language)
{
  // The game name is required, unlike in loginSync, so this login does not fall back to the
  // session's game. The language may be null and is then sent empty.
  if (!given(code) || !given(gameName)) return ZENMO2_WRONG_PARAM;
  // The two timeouts are session members and are read in the argument lambda, under the lock, like
  // other stored data.
  return doAction<false, PsnLoginAction>(
      PSN_LOGIN, ZENMO2_MSG_PSN_LOGIN, nullptr, out::None(),
      ZE_ARGS(std::string(code), std::string(gameName), issuer, orEmpty(language), psnConnectTimeout, psnTimeout));
}

Zenmo2Status ZeSession::psnLoginAsync(const char *code, const char *gameName, int issuer, const char *language,
                                      Zenmo2AsyncCall *call)
{
  // `language` is left out of the check on purpose, since null is a legal value for it.
  if (!given(code) || !given(gameName) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<false, PsnLoginAction>(
      PSN_LOGIN, ZENMO2_MSG_PSN_LOGIN, call, out::None(),
      ZE_ARGS(std::string(code), std::string(gameName), issuer, orEmpty(language), psnConnectTimeout, psnTimeout));
}

// A null ticket counts as missing, like a length of 0.
#define ZE_STEAM_LOGIN(Call)                                                                                           \
  if (!ticket || !ticketLen || !given(language) || !given(steamNick)) return ZENMO2_WRONG_PARAM;                       \
  const char *bytes = static_cast<const char *>(ticket);                                                               \
  return doAction<false, SteamLoginAction>(STEAM_LOGIN, ZENMO2_MSG_STEAM_LOGIN, Call, out::None(),                     \
                                           ZE_ARGS(withToken ? this->token : std::string(),                            \
                                                   std::vector<char>(bytes, bytes + ticketLen), steamAppId,            \
                                                   std::string(language), std::string(steamNick), known));

// The language and the nick are required here. Without `withToken` an empty token is passed, so
// the stored one does not leave the session.
Zenmo2Status ZeSession::steamLoginSync(bool withToken, const void *ticket, unsigned ticketLen, int steamAppId,
                                       const char *language, const char *steamNick, bool known){ZE_STEAM_LOGIN(nullptr)}

Zenmo2Status ZeSession::steamLoginAsync(bool withToken, const void *ticket, unsigned ticketLen, int steamAppId,
                                        const char *language, const char *steamNick, bool known, Zenmo2AsyncCall *call)
{
  // Tested ahead of the macro, which hands `call` on unchecked because the waiting form gives it
  // null.
  if (!call) return ZENMO2_WRONG_PARAM;
  ZE_STEAM_LOGIN(call)
}
#undef ZE_STEAM_LOGIN

// The leading flag has no effect.
Zenmo2Status ZeSession::dmmLoginSync(bool, const char *dmmId, const char *dmmToken, const char *dmmAppId,
                                     const char *gameName)
{
  // The four texts are required; the application id is a text given by the caller, not the numeric
  // id of the session.
  if (!given(dmmId) || !given(dmmToken) || !given(dmmAppId) || !given(gameName)) return ZENMO2_WRONG_PARAM;
  // The order of the arguments must match DmmLoginAction::run: id, token, application id, game.
  // They are all strings, so a swap would compile.
  return doAction<false, DmmLoginAction>(
      DMM_LOGIN, ZENMO2_MSG_DMM_LOGIN, nullptr, out::None(),
      ZE_ARGS(std::string(dmmId), std::string(dmmToken), std::string(dmmAppId), std::string(gameName)));
}

Zenmo2Status ZeSession::dmmLoginAsync(bool, const char *dmmId, const char *dmmToken, const char *dmmAppId,
                                      const char *gameName, Zenmo2AsyncCall *call)
{
  // The same four texts as in the waiting form, plus the call record.
  if (!given(dmmId) || !given(dmmToken) || !given(dmmAppId) || !given(gameName) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<false, DmmLoginAction>(
      DMM_LOGIN, ZENMO2_MSG_DMM_LOGIN, call, out::None(),
      ZE_ARGS(std::string(dmmId), std::string(dmmToken), std::string(dmmAppId), std::string(gameName)));
}

Zenmo2Status ZeSession::xboxLoginSync(const char *authorization, const char *signature)
{
  // The signature is optional; a null one is sent as an empty "Signature" header.
  if (!given(authorization)) return ZENMO2_WRONG_PARAM;
  return doAction<false, XboxLoginAction>(XBOX_LOGIN, ZENMO2_MSG_XBOX_LOGIN, nullptr, out::None(),
                                          ZE_ARGS(std::string(authorization), orEmpty(signature)));
}

Zenmo2Status ZeSession::xboxLoginAsync(const char *authorization, const char *signature, Zenmo2AsyncCall *call)
{
  // A missing signature does not stop the login here either, so the server decides about it.
  if (!given(authorization) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<false, XboxLoginAction>(XBOX_LOGIN, ZENMO2_MSG_XBOX_LOGIN, call, out::None(),
                                          ZE_ARGS(std::string(authorization), orEmpty(signature)));
}

// The account token and nick must not be null (they may be empty); a null gives 2. The language is "en-US".
#define ZE_NSWITCH_LOGIN(Call)                                                                                         \
  if (!accountToken || !switchNick || !given(gameName)) return ZENMO2_WRONG_PARAM;                                     \
  return doAction<false, NSwitchLoginAction>(                                                                          \
      NSWITCH_LOGIN, ZENMO2_MSG_NSWITCH_LOGIN, Call, out::None(),                                                      \
      ZE_ARGS(std::string(accountToken), std::string(gameName), std::string(switchNick), std::string("en-US")));

// The body is shared with the asynchronous form through the macro; null stands for the call record
// and makes it wait.
Zenmo2Status ZeSession::nswitchLoginSync(const char *accountToken, const char *switchNick,
                                         const char *gameName){ZE_NSWITCH_LOGIN(nullptr)}

Zenmo2Status ZeSession::nswitchLoginAsync(const char *accountToken, const char *switchNick, const char *gameName,
                                          Zenmo2AsyncCall *call)
{
  // The macro checks the texts but not the record, so that test stays here.
  if (!call) return ZENMO2_WRONG_PARAM;
  ZE_NSWITCH_LOGIN(call)
}
#undef ZE_NSWITCH_LOGIN

Zenmo2Status ZeSession::epicLoginSync(const char *epicToken, const char *gameName)
{
  // The game name is required, so the fallback to the session's game is not reached from here.
  if (!given(epicToken) || !given(gameName)) return ZENMO2_WRONG_PARAM;
  return doAction<false, EpicLoginAction>(EPIC_LOGIN, ZENMO2_MSG_EPIC_LOGIN, nullptr, out::None(),
                                          ZE_ARGS(std::string(epicToken), std::string(gameName)));
}

Zenmo2Status ZeSession::epicLoginAsync(const char *epicToken, const char *gameName, Zenmo2AsyncCall *call)
{
  // Both texts and the call record are needed; nothing about this login is optional.
  if (!given(epicToken) || !given(gameName) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<false, EpicLoginAction>(EPIC_LOGIN, ZENMO2_MSG_EPIC_LOGIN, call, out::None(),
                                          ZE_ARGS(std::string(epicToken), std::string(gameName)));
}

Zenmo2Status ZeSession::appleLoginSync(const char *identityToken)
{
  // The identity token is the one input; the game comes from the session, as AppleLoginAction
  // passes no name.
  if (!given(identityToken)) return ZENMO2_WRONG_PARAM;
  return doAction<false, AppleLoginAction>(APPLE_LOGIN, ZENMO2_MSG_APPLE_LOGIN, nullptr, out::None(),
                                           ZE_ARGS(std::string(identityToken)));
}

Zenmo2Status ZeSession::appleLoginAsync(const char *identityToken, Zenmo2AsyncCall *call)
{
  if (!given(identityToken) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<false, AppleLoginAction>(APPLE_LOGIN, ZENMO2_MSG_APPLE_LOGIN, call, out::None(),
                                           ZE_ARGS(std::string(identityToken)));
}

Zenmo2Status ZeSession::googlePlayLoginSync(const char *code, const char *firebaseId)
{
  // The Firebase id is optional: null becomes empty, and the request then leaves the field out.
  if (!given(code)) return ZENMO2_WRONG_PARAM;
  return doAction<false, GooglePlayLoginAction>(GOOGLE_PLAY_LOGIN, ZENMO2_MSG_GOOGLE_PLAY_LOGIN, nullptr, out::None(),
                                                ZE_ARGS(std::string(code), orEmpty(firebaseId)));
}

Zenmo2Status ZeSession::googlePlayLoginAsync(const char *code, Zenmo2AsyncCall *call, const char *firebaseId)
{
  // The call record comes before the optional id in this form, so that the id can be last in the
  // parameter list.
  if (!given(code) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<false, GooglePlayLoginAction>(GOOGLE_PLAY_LOGIN, ZENMO2_MSG_GOOGLE_PLAY_LOGIN, call, out::None(),
                                                ZE_ARGS(std::string(code), orEmpty(firebaseId)));
}

Zenmo2Status ZeSession::facebookLoginSync(const char *facebookToken, bool limited)
{
  // `limited` needs no check: the request adds its field for true and leaves it out for false.
  if (!given(facebookToken)) return ZENMO2_WRONG_PARAM;
  return doAction<false, FacebookLoginAction>(FACEBOOK_LOGIN, ZENMO2_MSG_FACEBOOK_LOGIN, nullptr, out::None(),
                                              ZE_ARGS(std::string(facebookToken), limited));
}

Zenmo2Status ZeSession::facebookLoginAsync(const char *facebookToken, bool limited, Zenmo2AsyncCall *call)
{
  // The flag is copied into the arguments together with the token, so both belong to this call.
  if (!given(facebookToken) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<false, FacebookLoginAction>(FACEBOOK_LOGIN, ZENMO2_MSG_FACEBOOK_LOGIN, call, out::None(),
                                              ZE_ARGS(std::string(facebookToken), limited));
}

Zenmo2Status ZeSession::firebaseLoginSync(const char *firebaseId, bool known)
{
  // Null as the call record makes the shared method wait; the checks are kept in one place there.
  return firebaseLoginAsync(firebaseId, nullptr, known);
}

// A null call record waits like the synchronous form.
Zenmo2Status ZeSession::firebaseLoginAsync(const char *firebaseId, Zenmo2AsyncCall *call, bool known)
{
  if (!given(firebaseId)) return ZENMO2_WRONG_PARAM;
  std::string prefix;
  // Copied under the lock because the prefix is a session member that another thread may set.
  copyText(firebasePrefix, prefix);
  // Without the prefix the signature could not be made, so the login is refused before anything is
  // sent.
  if (prefix.empty()) return ZENMO2_WRONG_PARAM;
  // The member is read again in the lambda, under the lock, so the request signs with the prefix
  // that is current at that moment.
  return doAction<false, FirebaseLoginAction>(FIREBASE_LOGIN, ZENMO2_MSG_FIREBASE_LOGIN, call, out::None(),
                                              ZE_ARGS(std::string(firebaseId), known, firebasePrefix));
}

Zenmo2Status ZeSession::guestLoginSync(const char *guestId, const char *guestNick, bool known)
{
  // The argument order changes on the way: the call record goes between the id and the nick.
  return guestLoginAsync(guestId, nullptr, guestNick, known);
}

// A guest id needs 10 characters or more; a null call record waits like the synchronous form.
Zenmo2Status ZeSession::guestLoginAsync(const char *guestId, Zenmo2AsyncCall *call, const char *guestNick, bool known)
{
  // The null test must come first, as building a std::string from null is not allowed. "guest1234"
  // has 9 characters and is refused; "guest12345" has 10 and passes.
  if (!given(guestId) || std::string(guestId).size() < 10) return ZENMO2_WRONG_PARAM;
  std::string prefix;
  copyText(guestPrefix, prefix);
  // A session whose guest prefix has not been set cannot sign the id, so the call ends as a wrong
  // parameter.
  if (prefix.empty()) return ZENMO2_WRONG_PARAM;
  // The id goes on unhashed; GuestLoginAction hashes and signs it. A null nick becomes empty and
  // is then left out of the form.
  return doAction<false, GuestLoginAction>(GUEST_LOGIN, ZENMO2_MSG_GUEST_LOGIN, call, out::None(),
                                           ZE_ARGS(std::string(guestId), orEmpty(guestNick), known, guestPrefix));
}

// Makes both forms of a login whose request takes a single text. An action used here needs a run
// method with one string argument; further arguments would need methods written by hand.
#define ZE_ONE_TOKEN_LOGIN(Name, Action, Id, Msg)                                                                      \
  Zenmo2Status ZeSession::Name##Sync(const char *value)                                                                \
  {                                                                                                                    \
    if (!given(value)) return ZENMO2_WRONG_PARAM;                                                                      \
    return doAction<false, Action>(Id, Msg, nullptr, out::None(), ZE_ARGS(std::string(value)));                        \
  }                                                                                                                    \
  Zenmo2Status ZeSession::Name##Async(const char *value, Zenmo2AsyncCall *call)                                        \
  {                                                                                                                    \
    if (!given(value) || !call) return ZENMO2_WRONG_PARAM;                                                             \
    return doAction<false, Action>(Id, Msg, call, out::None(), ZE_ARGS(std::string(value)));                           \
  }

// Names the method, the request class, its kind and its message; the four must belong together, as
// a wrong kind would pick another address and slot. The message of stokenLogin is also that of
// getUserStoken, so a callback that serves both cannot tell them apart by the message alone.
ZE_ONE_TOKEN_LOGIN(samsungLogin, SamsungLoginAction, SAMSUNG_LOGIN, ZENMO2_MSG_SAMSUNG_LOGIN)
ZE_ONE_TOKEN_LOGIN(externalLogin, ExternalLoginAction, EXTERNAL_LOGIN, ZENMO2_MSG_EXTERNAL_LOGIN)
ZE_ONE_TOKEN_LOGIN(huaweiLogin, HuaweiLoginAction, HUAWEI_LOGIN, ZENMO2_MSG_HUAWEI_LOGIN)
ZE_ONE_TOKEN_LOGIN(tokenLogin, TokenLoginAction, TOKEN_LOGIN, ZENMO2_MSG_TOKEN_LOGIN)
ZE_ONE_TOKEN_LOGIN(stokenLogin, StokenLoginAction, STOKEN_LOGIN, ZENMO2_MSG_STOKEN)
ZE_ONE_TOKEN_LOGIN(ssoStokenLogin, SsoStokenLoginAction, SSO_STOKEN_LOGIN, ZENMO2_MSG_SSO_STOKEN_LOGIN)
ZE_ONE_TOKEN_LOGIN(kongZhongLogin, KongZhongLoginAction, KONGZHONG_LOGIN, ZENMO2_MSG_KONGZHONG_LOGIN)
#undef ZE_ONE_TOKEN_LOGIN

Zenmo2Status ZeSession::getWebLoginSessionIdSync(IZenmo2String **result)
{
  // The pointer to fill is checked before the request, so a result cannot arrive with nowhere to
  // go.
  if (!result) return ZENMO2_WRONG_PARAM;
  return doAction<false, WebLoginSessionIdAction>(WEB_LOGIN_SESSION_ID, ZENMO2_MSG_WEB_LOGIN_SESSION_ID, nullptr,
                                                  out::Object<IZenmo2String>{result}, ZE_ARGS());
}

Zenmo2Status ZeSession::getWebLoginSessionIdSync(std::string &result)
{
  // A reference cannot be null, so this form has nothing to check. The result kind asks for the
  // plain text instead of a string object.
  return doAction<false, WebLoginSessionIdAction>(WEB_LOGIN_SESSION_ID, ZENMO2_MSG_WEB_LOGIN_SESSION_ID, nullptr,
                                                  out::Text{&result}, ZE_ARGS());
}

Zenmo2Status ZeSession::getWebLoginSessionIdAsync(Zenmo2AsyncCall *call)
{
  // The call record is not checked here. The result kind names the type of the string, which is
  // needed to release it through the right interface.
  return doAction<false, WebLoginSessionIdAction>(WEB_LOGIN_SESSION_ID, ZENMO2_MSG_WEB_LOGIN_SESSION_ID, call,
                                                  out::Release<IZenmo2String>(), ZE_ARGS());
}

// A running web login is stopped first.
Zenmo2Status ZeSession::webLoginSync(const char *gsid)
{
  // Checked before the stop, so a call with a bad id does not end a web login that is under way.
  if (!given(gsid)) return ZENMO2_WRONG_PARAM;
  // Returns after the earlier request has ended, so its slot is no longer busy when the new one is
  // made.
  stopAction(WEB_LOGIN);
  return doAction<false, WebLoginAction>(WEB_LOGIN, ZENMO2_MSG_WEB_LOGIN, nullptr, out::None(),
                                         ZE_ARGS(std::string(gsid)));
}

Zenmo2Status ZeSession::webLoginAsync(const char *gsid, Zenmo2AsyncCall *call)
{
  if (!given(gsid) || !call) return ZENMO2_WRONG_PARAM;
  // This can hold up the caller even in the asynchronous form: it waits until the earlier login
  // has really ended. Do not call it from a place that the earlier login needs in order to finish.
  stopAction(WEB_LOGIN);
  return doAction<false, WebLoginAction>(WEB_LOGIN, ZENMO2_MSG_WEB_LOGIN, call, out::None(),
                                         ZE_ARGS(std::string(gsid)));
}

Zenmo2Status ZeSession::tencentLoginSync()
{
  // The shared method does not test the record, so null passes through and makes it wait.
  return tencentLoginAsync(nullptr);
}

Zenmo2Status ZeSession::tencentLoginAsync(Zenmo2AsyncCall *call)
{
  // There is nothing to check or copy: the argument list is empty.
  return doAction<false, TencentLoginAction>(TENCENT_LOGIN, ZENMO2_MSG_TENCENT_LOGIN, call, out::None(), ZE_ARGS());
}

Zenmo2Status ZeSession::wegameLoginSync(uint64_t id, const char *ticket, const char *wegameNick)
{
  // The id is not checked, so 0 goes through to the server. The nick is optional.
  if (!given(ticket)) return ZENMO2_WRONG_PARAM;
  return doAction<false, WegameLoginAction>(WEGAME_LOGIN, ZENMO2_MSG_WEGAME_LOGIN, nullptr, out::None(),
                                            ZE_ARGS(id, std::string(ticket), orEmpty(wegameNick)));
}

Zenmo2Status ZeSession::wegameLoginAsync(uint64_t id, const char *ticket, Zenmo2AsyncCall *call, const char *wegameNick)
{
  // The id is again passed as it is; the ticket and the call record are what this form insists on.
  if (!given(ticket) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<false, WegameLoginAction>(WEGAME_LOGIN, ZENMO2_MSG_WEGAME_LOGIN, call, out::None(),
                                            ZE_ARGS(id, std::string(ticket), orEmpty(wegameNick)));
}

// The ticket is required like the Steam login's: not null, at least one byte.
#define ZE_STEAM_LINK(OutType, OutValue, Call)                                                                         \
  if (!ticket || !ticketLen) return ZENMO2_WRONG_PARAM;                                                                \
  const char *bytes = static_cast<const char *>(ticket);                                                               \
  return doAction<true, SteamLinkTokenAction>(                                                                         \
      STEAM_LINK_TOKEN, ZENMO2_MSG_STEAM_LINK_TOKEN, Call, OutType OutValue,                                           \
      ZE_ARGS(this->token, std::vector<char>(bytes, bytes + ticketLen), steamAppId));

Zenmo2Status ZeSession::getSteamLinkTokenSync(const void *ticket, unsigned ticketLen, int steamAppId,
                                              IZenmo2String **result)
{
  // Checked here, since the macro serves forms with different results and knows just the ticket.
  if (!result) return ZENMO2_WRONG_PARAM;
  // The result type and its braces are separate macro arguments, which the macro joins into one
  // expression such as out::Object<IZenmo2String>{result}.
  ZE_STEAM_LINK(out::Object<IZenmo2String>, {result}, nullptr)
}

// Writes into the caller's string; as a reference it needs no null test.
Zenmo2Status ZeSession::getSteamLinkTokenSync(const void *ticket, unsigned ticketLen, int steamAppId,
                                              std::string &result){ZE_STEAM_LINK(out::Text, {&result}, nullptr)}

Zenmo2Status ZeSession::getSteamLinkTokenAsync(const void *ticket, unsigned ticketLen, int steamAppId,
                                               Zenmo2AsyncCall *call)
{
  // The result kind below is empty because the callback gets the string itself; a null record
  // would leave neither a receiver nor an output.
  if (!call) return ZENMO2_WRONG_PARAM;
  ZE_STEAM_LINK(out::None, {}, call)
}
#undef ZE_STEAM_LINK

Zenmo2Status ZeSession::linkXboxSync(const char *name, const char *authorization, const char *signature)
{
  // The name is the account to link and the authorization proves the Xbox user; the signature may
  // be null.
  if (!given(name) || !given(authorization)) return ZENMO2_WRONG_PARAM;
  // The session's game is added by hand because the link request does not use the common login
  // fields.
  return doAction<false, XboxLinkAction>(
      XBOX_LINK, ZENMO2_MSG_XBOX_LINK, nullptr, out::None(),
      ZE_ARGS(std::string(name), std::string(authorization), orEmpty(signature), this->game));
}

Zenmo2Status ZeSession::linkXboxAsync(const char *name, const char *authorization, const char *signature,
                                      Zenmo2AsyncCall *call)
{
  // The same inputs as the waiting form; the missing signature is still accepted.
  if (!given(name) || !given(authorization) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<false, XboxLinkAction>(
      XBOX_LINK, ZENMO2_MSG_XBOX_LINK, call, out::None(),
      ZE_ARGS(std::string(name), std::string(authorization), orEmpty(signature), this->game));
}

Zenmo2Status ZeSession::renewUserTokenSync()
{
  // Works because the shared method accepts a null record and then waits.
  return renewUserTokenAsync(nullptr);
}

Zenmo2Status ZeSession::renewUserTokenAsync(Zenmo2AsyncCall *call)
{
  // The token is copied under the lock when the request is made, so a login that replaces it at
  // the same time cannot mix two tokens.
  return doAction<true, RenewTokenAction>(RENEW_TOKEN, ZENMO2_MSG_RENEW_TOKEN, call, out::None(), ZE_ARGS(this->token));
}

Zenmo2Status ZeSession::renewUserJwtSync()
{
  // The check for a stored JWT is in the shared method, so both forms report a missing one alike.
  return renewUserJwtAsync(nullptr);
}

// An empty stored JWT gives 4 before anything else.
Zenmo2Status ZeSession::renewUserJwtAsync(Zenmo2AsyncCall *call)
{
  {
    // The inner block lets the lock go before doAction, which takes it again to copy the
    // arguments.
    std::lock_guard<ZeCriticalSection> guard(lock);
    if (jwt.empty()) return ZENMO2_NOT_LOGGED_IN;
  }
  // The JWT is read afresh here, so a value stored since the check above is the one that is sent.
  return doAction<true, RenewJwtAction>(RENEW_JWT, ZENMO2_MSG_RENEW_JWT, call, out::None(), ZE_ARGS(this->jwt));
}

Zenmo2Status ZeSession::getTwoStepCodeAsync(Zenmo2AsyncCall *call)
{
  // Does not test for the two-step ids; the request does, and fails to start when one of them is
  // empty. A password login that was answered with the two-step status has to come first.
  return doAction<false, GetTwoStepCodeAction>(TWO_STEP_CODE, ZENMO2_MSG_TWO_STEP_CODE, call,
                                               out::Release<IZenmo2String>(), ZE_ARGS());
}

Zenmo2Status ZeSession::getTwoStepCodeSync(IZenmo2String **result)
{
  // The caller owns the place for the result, so it has to exist before the code is asked for.
  if (!result) return ZENMO2_WRONG_PARAM;
  return doAction<false, GetTwoStepCodeAction>(TWO_STEP_CODE, ZENMO2_MSG_TWO_STEP_CODE, nullptr,
                                               out::Object<IZenmo2String>{result}, ZE_ARGS());
}

Zenmo2Status ZeSession::getTwoStepCodeSync(std::string &result)
{
  // The same request with the text copied into a string, for callers that do not want an object to
  // release.
  return doAction<false, GetTwoStepCodeAction>(TWO_STEP_CODE, ZENMO2_MSG_TWO_STEP_CODE, nullptr, out::Text{&result},
                                               ZE_ARGS());
}

Zenmo2Status ZeSession::getLoggedUrlSync(const char *url, IZenmo2String **result, const char *host)
{
  // The host is not required; null is passed on as empty.
  if (!given(url) || !result) return ZENMO2_WRONG_PARAM;
  // The stored token comes first in the list, then what the caller gave; LoggedUrlAction takes
  // them in that order.
  return doAction<true, LoggedUrlAction>(LOGGED_URL, ZENMO2_MSG_LOGGED_URL, nullptr, out::Object<IZenmo2String>{result},
                                         ZE_ARGS(this->token, std::string(url), orEmpty(host)));
}

Zenmo2Status ZeSession::getLoggedUrlSync(const char *url, std::string &result, const char *host)
{
  // Checks one thing less than the form above, as the output is a reference.
  if (!given(url)) return ZENMO2_WRONG_PARAM;
  return doAction<true, LoggedUrlAction>(LOGGED_URL, ZENMO2_MSG_LOGGED_URL, nullptr, out::Text{&result},
                                         ZE_ARGS(this->token, std::string(url), orEmpty(host)));
}

Zenmo2Status ZeSession::getLoggedUrlAsync(const char *url, Zenmo2AsyncCall *call, const char *host)
{
  // The address must be given and so must the receiver; the host stays optional.
  if (!given(url) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<true, LoggedUrlAction>(LOGGED_URL, ZENMO2_MSG_LOGGED_URL, call, out::None(),
                                         ZE_ARGS(this->token, std::string(url), orEmpty(host)));
}

Zenmo2Status ZeSession::getSsoLoggedUrlSync(const char *url, IZenmo2String **result, const char *host,
                                            const char *service)
{
  // The host and the service are both optional and reach the request as empty texts when null.
  if (!given(url) || !result) return ZENMO2_WRONG_PARAM;
  // Apart from the additional service this follows getLoggedUrlSync, but with a kind of its own,
  // so the two do not share a slot.
  return doAction<true, SsoLoggedUrlAction>(SSO_LOGGED_URL, ZENMO2_MSG_SSO_LOGGED_URL, nullptr,
                                            out::Object<IZenmo2String>{result},
                                            ZE_ARGS(this->token, std::string(url), orEmpty(host), orEmpty(service)));
}

Zenmo2Status ZeSession::getSsoLoggedUrlSync(const char *url, std::string &result, const char *host, const char *service)
{
  // With the text form the address is the one argument that can be refused.
  if (!given(url)) return ZENMO2_WRONG_PARAM;
  return doAction<true, SsoLoggedUrlAction>(SSO_LOGGED_URL, ZENMO2_MSG_SSO_LOGGED_URL, nullptr, out::Text{&result},
                                            ZE_ARGS(this->token, std::string(url), orEmpty(host), orEmpty(service)));
}

Zenmo2Status ZeSession::getSsoLoggedUrlAsync(const char *url, Zenmo2AsyncCall *call, const char *host,
                                             const char *service)
{
  // The optional texts come after the call record in the parameter list, and neither is tested.
  if (!given(url) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<true, SsoLoggedUrlAction>(SSO_LOGGED_URL, ZENMO2_MSG_SSO_LOGGED_URL, call, out::None(),
                                            ZE_ARGS(this->token, std::string(url), orEmpty(host), orEmpty(service)));
}

Zenmo2Status ZeSession::getKongZhongLoggedUrlSync(const char *url, IZenmo2String **result)
{
  // An address and a place for the result are needed; the identity comes from the session.
  if (!given(url) || !result) return ZENMO2_WRONG_PARAM;
  // Identifies the user by user id and Wegame id and not by the token. The two are copied under
  // one lock. The Wegame id is the one stored by a successful Wegame login.
  return doAction<true, KongZhongLoggedUrlAction>(KONGZHONG_LOGGED_URL, ZENMO2_MSG_KONGZHONG_LOGGED_URL, nullptr,
                                                  out::Object<IZenmo2String>{result},
                                                  ZE_ARGS(this->userId, this->wegameId, std::string(url)));
}

Zenmo2Status ZeSession::getKongZhongLoggedUrlSync(const char *url, std::string &result)
{
  // Just the address is checked here; whether the session has a user id is not looked at.
  if (!given(url)) return ZENMO2_WRONG_PARAM;
  return doAction<true, KongZhongLoggedUrlAction>(KONGZHONG_LOGGED_URL, ZENMO2_MSG_KONGZHONG_LOGGED_URL, nullptr,
                                                  out::Text{&result},
                                                  ZE_ARGS(this->userId, this->wegameId, std::string(url)));
}

Zenmo2Status ZeSession::getKongZhongLoggedUrlAsync(const char *url, Zenmo2AsyncCall *call)
{
  // The call record must be there, as this form has no other way to give the address back.
  if (!given(url) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<true, KongZhongLoggedUrlAction>(KONGZHONG_LOGGED_URL, ZENMO2_MSG_KONGZHONG_LOGGED_URL, call,
                                                  out::None(), ZE_ARGS(this->userId, this->wegameId, std::string(url)));
}

// The three token queries: an IZenmo2String** form, a string form and an asynchronous form.
#define ZE_TOKEN_QUERY(Name, Action, Id, Msg, ...)                                                                     \
  Zenmo2Status ZeSession::Name##Sync(IZenmo2String **result)                                                           \
  {                                                                                                                    \
    if (!result) return ZENMO2_WRONG_PARAM;                                                                            \
    return doAction<true, Action>(Id, Msg, nullptr, out::Object<IZenmo2String>{result}, ZE_ARGS(__VA_ARGS__));         \
  }                                                                                                                    \
  Zenmo2Status ZeSession::Name##Sync(std::string &result)                                                              \
  {                                                                                                                    \
    return doAction<true, Action>(Id, Msg, nullptr, out::Text{&result}, ZE_ARGS(__VA_ARGS__));                         \
  }                                                                                                                    \
  Zenmo2Status ZeSession::Name##Async(Zenmo2AsyncCall *call)                                                           \
  {                                                                                                                    \
    if (!call) return ZENMO2_WRONG_PARAM;                                                                              \
    return doAction<true, Action>(Id, Msg, call, out::None(), ZE_ARGS(__VA_ARGS__));                                   \
  }

// The trailing arguments are the stored values that the request needs, which is why the macro
// takes a variable number: one for the short token and the OpenID token, two for getUserStoken.
// They are written with `this->` and are read inside the argument lambda, under the lock.
ZE_TOKEN_QUERY(getSsoShortToken, SsoGetShortTokenAction, SSO_SHORT_TOKEN, ZENMO2_MSG_SSO_SHORT_TOKEN, this->token)
ZE_TOKEN_QUERY(getUserStoken, GetStokenAction, GET_STOKEN, ZENMO2_MSG_STOKEN, this->token, this->jwt)
ZE_TOKEN_QUERY(getOpenIdJwt, GetOpenIdJwtAction, OPENID_JWT, ZENMO2_MSG_OPENID_JWT, this->jwt)
#undef ZE_TOKEN_QUERY

// IZenmo2UserProc

#define ZE_USER_SNAPSHOT ZE_ARGS(userId, login, nick, token, tags, nickOrig, nickSuffix, meta)

Zenmo2Status ZeSession::getUserInfoSync(IZenmo2UserInfo **result)
{
  // The eight members of the snapshot are copied under one lock, so the nick, the tags and the
  // token come from the same state of the session.
  if (!result) return ZENMO2_WRONG_PARAM;
  return doAction<true, BasicUserinfoAction>(USER_INFO, ZENMO2_MSG_USER_INFO, nullptr,
                                             out::Object<IZenmo2UserInfo>{result}, ZE_USER_SNAPSHOT);
}

Zenmo2Status ZeSession::getUserInfoAsync(Zenmo2AsyncCall *call)
{
  // The finished object reaches the caller through the callback, so without a record it would have
  // no receiver.
  if (!call) return ZENMO2_WRONG_PARAM;
  return doAction<true, BasicUserinfoAction>(USER_INFO, ZENMO2_MSG_USER_INFO, call, out::None(), ZE_USER_SNAPSHOT);
}

Zenmo2Status ZeSession::getBasicUserInfoSync(IZenmo2UserInfo **result)
{
  if (!result) return ZENMO2_WRONG_PARAM;
  // The same request class as getUserInfoSync with the same snapshot. The kind and the message
  // differ, so both queries have their own slot, and a callback can tell them apart.
  return doAction<true, BasicUserinfoAction>(BASIC_USER_INFO, ZENMO2_MSG_BASIC_USER_INFO, nullptr,
                                             out::Object<IZenmo2UserInfo>{result}, ZE_USER_SNAPSHOT);
}

Zenmo2Status ZeSession::getBasicUserInfoAsync(Zenmo2AsyncCall *call)
{
  // Kept apart from getUserInfoAsync just by the kind and message passed below.
  if (!call) return ZENMO2_WRONG_PARAM;
  return doAction<true, BasicUserinfoAction>(BASIC_USER_INFO, ZENMO2_MSG_BASIC_USER_INFO, call, out::None(),
                                             ZE_USER_SNAPSHOT);
}
#undef ZE_USER_SNAPSHOT

// The tags as an ordered set, each sent once.
#define ZE_ADD_TAGS(Call)                                                                                              \
  std::set<std::string> set;                                                                                           \
  if (!collect(tagList, count, set)) return ZENMO2_WRONG_PARAM;                                                        \
  return doAction<true, TagUserAction>(TAG_USER, ZENMO2_MSG_TAG_USER, Call, out::None(), ZE_ARGS(this->token, set));

Zenmo2Status ZeSession::addUserTagSync(const char *tag)
{
  // A single tag is a list of one. A null or empty tag is refused by the check of the list
  // entries.
  return addUserTagsSync(&tag, 1);
}

Zenmo2Status ZeSession::addUserTagAsync(const char *tag, Zenmo2AsyncCall *call)
{
  // The address of the parameter is valid just during this call, which is enough: the text is
  // copied into a set before the request is made.
  return addUserTagsAsync(&tag, 1, call);
}

// The whole body is the macro: collect the tags, then wait for the request. Tags given twice are
// sent once.
Zenmo2Status ZeSession::addUserTagsSync(const char **tagList, unsigned count){ZE_ADD_TAGS(nullptr)}

Zenmo2Status ZeSession::addUserTagsAsync(const char **tagList, unsigned count, Zenmo2AsyncCall *call)
{
  // Tested before the list is collected, so a call without a record does no work.
  if (!call) return ZENMO2_WRONG_PARAM;
  ZE_ADD_TAGS(call)
}
#undef ZE_ADD_TAGS

// IZenmo2ItemProc

Zenmo2Status ZeSession::getPurchasesCountSync(const char *guid, int *count)
{
  // Both pointers are needed: the guid names the item, and `count` receives the number.
  if (!given(guid) || !count) return ZENMO2_WRONG_PARAM;
  // The result is a plain number copied to the caller, so there is no object to release
  // afterwards.
  return doAction<true, PurchCountAction>(PURCHASES_COUNT, ZENMO2_MSG_PURCHASES_COUNT, nullptr, out::Value<int>{count},
                                          ZE_ARGS(this->token, std::string(guid)));
}

Zenmo2Status ZeSession::getPurchasesCountAsync(const char *guid, Zenmo2AsyncCall *call)
{
  // In this form the number is delivered through the call record, hence no output pointer.
  if (!given(guid) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<true, PurchCountAction>(PURCHASES_COUNT, ZENMO2_MSG_PURCHASES_COUNT, call, out::None(),
                                          ZE_ARGS(this->token, std::string(guid)));
}

Zenmo2Status ZeSession::getMultiPurchasesCountSync(const char **guids, unsigned count, IZenmo2ItemPurchases **result)
{
  std::set<std::string> set;
  // The list is collected first and the output tested second; either failure gives the same
  // status, and nothing has been sent.
  if (!collect(guids, count, set) || !result) return ZENMO2_WRONG_PARAM;
  // The set is copied into the arguments, so the local one may go away with this method. An item
  // listed twice is asked for once.
  return doAction<true, MultiPurchCountAction>(MULTI_PURCHASES_COUNT, ZENMO2_MSG_MULTI_PURCHASES_COUNT, nullptr,
                                               out::Object<IZenmo2ItemPurchases>{result}, ZE_ARGS(this->token, set));
}

Zenmo2Status ZeSession::getMultiPurchasesCountAsync(const char **guids, unsigned count, Zenmo2AsyncCall *call)
{
  std::set<std::string> set;
  // The caller may free its array of guids as soon as this returns, because the texts are in the
  // set by now.
  if (!collect(guids, count, set) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<true, MultiPurchCountAction>(MULTI_PURCHASES_COUNT, ZENMO2_MSG_MULTI_PURCHASES_COUNT, call,
                                               out::None(), ZE_ARGS(this->token, set));
}

Zenmo2Status ZeSession::buyItemSync(const char *guid, Zenmo2PaymentMethods method)
{
  // The payment method is passed on unchecked; its meaning is left to the request.
  if (!given(guid)) return ZENMO2_WRONG_PARAM;
  // No object comes back: the status is the whole result of a purchase.
  return doAction<true, PurchaseAction>(BUY_ITEM, ZENMO2_MSG_BUY_ITEM, nullptr, out::None(),
                                        ZE_ARGS(this->token, std::string(guid), method));
}

Zenmo2Status ZeSession::buyItemAsync(const char *guid, Zenmo2PaymentMethods method, Zenmo2AsyncCall *call)
{
  // Refused before a request exists, so a call with a missing record cannot spend anything.
  if (!given(guid) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<true, PurchaseAction>(BUY_ITEM, ZENMO2_MSG_BUY_ITEM, call, out::None(),
                                        ZE_ARGS(this->token, std::string(guid), method));
}

Zenmo2Status ZeSession::getItemInfoSync(const char *guid, IZenmo2ItemInfo **result)
{
  // Needs no login check here: the stored token is passed as it stands, even if it is empty.
  if (!given(guid) || !result) return ZENMO2_WRONG_PARAM;
  // The guid comes before the token, the other way round than in the purchase requests. Both are
  // strings, so keep the order when copying a call from there.
  return doAction<false, ItemInfoAction>(ITEM_INFO, ZENMO2_MSG_ITEM_INFO, nullptr, out::Object<IZenmo2ItemInfo>{result},
                                         ZE_ARGS(std::string(guid), this->token));
}

Zenmo2Status ZeSession::getItemInfoAsync(const char *guid, Zenmo2AsyncCall *call)
{
  // The item description reaches the caller through the record; the guid is copied for the time
  // after the return.
  if (!given(guid) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<false, ItemInfoAction>(ITEM_INFO, ZENMO2_MSG_ITEM_INFO, call, out::None(),
                                         ZE_ARGS(std::string(guid), this->token));
}

Zenmo2Status ZeSession::openItemPageSync(const char *guid)
{
  // The guid is the one input; the token is added from the session and is not checked.
  if (!given(guid)) return ZENMO2_WRONG_PARAM;
  // Takes guid and token in the same order as the item query; the status says how it went, and no
  // object is returned.
  return doAction<false, OpenItemPageAction>(OPEN_ITEM_PAGE, ZENMO2_MSG_OPEN_ITEM_PAGE, nullptr, out::None(),
                                             ZE_ARGS(std::string(guid), this->token));
}

Zenmo2Status ZeSession::openItemPageAsync(const char *guid, Zenmo2AsyncCall *call)
{
  // Both must be given; the status is then reported to the call record.
  if (!given(guid) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<false, OpenItemPageAction>(OPEN_ITEM_PAGE, ZENMO2_MSG_OPEN_ITEM_PAGE, call, out::None(),
                                             ZE_ARGS(std::string(guid), this->token));
}

Zenmo2Status ZeSession::getMultiItemsInfoSync(const char **guids, unsigned count, IZenmo2ItemsInfo **result)
{
  std::set<std::string> set;
  // One missing guid refuses the whole query, so the caller does not get a description for a part
  // of the list.
  if (!collect(guids, count, set) || !result) return ZENMO2_WRONG_PARAM;
  // The items go as an ordered set, so the order of the caller's array is lost; match the answers
  // by guid and not by position.
  return doAction<false, MultiItemInfoAction>(MULTI_ITEMS_INFO, ZENMO2_MSG_MULTI_ITEMS_INFO, nullptr,
                                              out::Object<IZenmo2ItemsInfo>{result}, ZE_ARGS(set, this->token));
}

Zenmo2Status ZeSession::getMultiItemsInfoAsync(const char **guids, unsigned count, Zenmo2AsyncCall *call)
{
  std::set<std::string> set;
  // As in the waiting form, the list must be complete and free of null or empty entries.
  if (!collect(guids, count, set) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<false, MultiItemInfoAction>(MULTI_ITEMS_INFO, ZENMO2_MSG_MULTI_ITEMS_INFO, call, out::None(),
                                              ZE_ARGS(set, this->token));
}

// The version check of both forms; `call` null is the synchronous form with `newer`, 7 without a manifest.
#define ZE_CHECK_VERSION(Call, Out)                                                                                    \
  ZePath path;                                                                                                         \
  if (!getDescFilePath(folder, project, path)) return ZENMO2_NOT_FOUND;                                                \
  return doAction<false, CheckVersionAction>(CHECK_VERSION, ZENMO2_MSG_CHECK_VERSION, Call, Out,                       \
                                             ZE_ARGS(path, std::string(project), tagText));

Zenmo2Status ZeSession::checkVersionAsync(const char *folder, const char *project, Zenmo2AsyncCall *call)
{
  if (!given(folder) || !given(project) || !call) return ZENMO2_WRONG_PARAM;
  // The macro expects a local of this name; an empty text stands for the check without a tag.
  std::string tagText;
  // A missing manifest returns from inside the macro, before a request is made, so the record then
  // gets no message and the caller has to look at the returned status.
  ZE_CHECK_VERSION(call, out::None())
}

Zenmo2Status ZeSession::checkVersionSync(const char *folder, const char *project, bool *newer)
{
  // The output is required: the status says whether the check worked, and `newer` what it found.
  if (!given(folder) || !given(project) || !newer) return ZENMO2_WRONG_PARAM;
  std::string tagText;
  // The result is a yes or no written into the caller's variable.
  ZE_CHECK_VERSION(nullptr, out::Flag{newer})
}

Zenmo2Status ZeSession::checkTagVersionAsync(const char *folder, const char *project, const char *tag,
                                             Zenmo2AsyncCall *call)
{
  // The tag must be given here. For a check without one there is checkVersionAsync, so an empty
  // tag is treated as a mistake.
  if (!given(folder) || !given(project) || !given(tag) || !call) return ZENMO2_WRONG_PARAM;
  // Safe from null because of the test above; the macro picks the text up by its name.
  std::string tagText = tag;
  ZE_CHECK_VERSION(call, out::None())
}

Zenmo2Status ZeSession::checkTagVersionSync(const char *folder, const char *project, const char *tag, bool *newer)
{
  // The folder, project and tag select the version to compare, and `newer` takes the answer; none
  // of the four may be missing.
  if (!given(folder) || !given(project) || !given(tag) || !newer) return ZENMO2_WRONG_PARAM;
  std::string tagText = tag;
  ZE_CHECK_VERSION(nullptr, out::Flag{newer})
}
#undef ZE_CHECK_VERSION

Zenmo2Status ZeSession::getLocalVersionAsync(const char *folder, const char *project, Zenmo2AsyncCall *call)
{
  if (!given(folder) || !given(project) || !call) return ZENMO2_WRONG_PARAM;
  ZePath path;
  // Ends here without a request, and so without a callback, when there is no manifest.
  if (!getDescFilePath(folder, project, path)) return ZENMO2_NOT_FOUND;
  // The request gets the finished path and nothing else; it needs neither a token nor a tag.
  return doAction<false, GetZepVersionAction>(LOCAL_VERSION, ZENMO2_MSG_LOCAL_VERSION, call, out::None(),
                                              ZE_ARGS(path));
}

Zenmo2Status ZeSession::getLocalVersionSync(const char *folder, const char *project, IZenmo2Binary **result)
{
  // The result is a binary object, so the caller needs a place for the pointer.
  if (!given(folder) || !given(project) || !result) return ZENMO2_WRONG_PARAM;
  ZePath path;
  // Here the path is of use just when the file exists, unlike in the checkNewerZep methods.
  if (!getDescFilePath(folder, project, path)) return ZENMO2_NOT_FOUND;
  return doAction<false, GetZepVersionAction>(LOCAL_VERSION, ZENMO2_MSG_LOCAL_VERSION, nullptr,
                                              out::Object<IZenmo2Binary>{result}, ZE_ARGS(path));
}

Zenmo2Status ZeSession::getCurrentZepAsync(const char *project, Zenmo2AsyncCall *call)
{
  if (!given(project) || !call) return ZENMO2_WRONG_PARAM;
  // The second text is the tag; empty asks for the untagged manifest.
  return doAction<false, GetZepAction>(GET_ZEP, ZENMO2_MSG_GET_ZEP, call, out::None(),
                                       ZE_ARGS(std::string(project), std::string()));
}

Zenmo2Status ZeSession::getCurrentZepSync(const char *project, IZenmo2Binary **result)
{
  // The project alone is enough; no local folder is involved, as the manifest comes from the
  // server.
  if (!given(project) || !result) return ZENMO2_WRONG_PARAM;
  return doAction<false, GetZepAction>(GET_ZEP, ZENMO2_MSG_GET_ZEP, nullptr, out::Object<IZenmo2Binary>{result},
                                       ZE_ARGS(std::string(project), std::string()));
}

Zenmo2Status ZeSession::getTagCurrentZepAsync(const char *project, const char *tag, Zenmo2AsyncCall *call)
{
  // The tag is required, so a forgotten tag cannot silently turn into a request for the untagged
  // manifest.
  if (!given(project) || !given(tag) || !call) return ZENMO2_WRONG_PARAM;
  // Uses the same kind and message as the untagged request: a callback cannot tell the two apart
  // by the message.
  return doAction<false, GetZepAction>(GET_ZEP, ZENMO2_MSG_GET_ZEP, call, out::None(),
                                       ZE_ARGS(std::string(project), std::string(tag)));
}

Zenmo2Status ZeSession::getTagCurrentZepSync(const char *project, const char *tag, IZenmo2Binary **result)
{
  // Refuses a null tag as well, which the std::string built below could not take.
  if (!given(project) || !given(tag) || !result) return ZENMO2_WRONG_PARAM;
  return doAction<false, GetZepAction>(GET_ZEP, ZENMO2_MSG_GET_ZEP, nullptr, out::Object<IZenmo2Binary>{result},
                                       ZE_ARGS(std::string(project), std::string(tag)));
}

// The request starts whether the local manifest exists or not; a null call record waits.
Zenmo2Status ZeSession::checkNewerZepAsync(const char *folder, const char *project, const char *tag,
                                           Zenmo2AsyncCall *call)
{
  // The tag is not tested, since null means no tag here. The record is not tested either.
  if (!given(folder) || !given(project)) return ZENMO2_WRONG_PARAM;
  ZePath path;
  // The return value is left unused on purpose: the call is made for the path it fills in.
  getDescFilePath(folder, project, path);
  return doAction<false, CheckNewerZepAction>(CHECK_NEWER_ZEP, ZENMO2_MSG_CHECK_NEWER_ZEP, call,
                                              out::Release<IZenmo2Binary>(),
                                              ZE_ARGS(path, std::string(project), orEmpty(tag)));
}

Zenmo2Status ZeSession::checkNewerZepZepSync(const char *folder, const char *project, const char *tag,
                                             IZenmo2Binary **result)
{
  // This form adds the output to what must be given; the tag remains optional.
  if (!given(folder) || !given(project) || !result) return ZENMO2_WRONG_PARAM;
  ZePath path;
  // A missing local manifest is no error here, so the request can also serve a project that is not
  // installed yet.
  getDescFilePath(folder, project, path);
  return doAction<false, CheckNewerZepAction>(CHECK_NEWER_ZEP, ZENMO2_MSG_CHECK_NEWER_ZEP, nullptr,
                                              out::Object<IZenmo2Binary>{result},
                                              ZE_ARGS(path, std::string(project), orEmpty(tag)));
}

// The three forms below share these arguments, so they ask with the same timeouts. Those are
// session members, read under the lock when the request is made. The macro expects locals named
// `project` and `tag`.
#define ZE_REMOTE_VERSION_ARGS ZE_ARGS(std::string(project), orEmpty(tag), versionConnectTimeout, versionTimeout)

Zenmo2Status ZeSession::getRemoteVersionAsync(const char *project, const char *tag, Zenmo2AsyncCall *call)
{
  // The tag may be null, unlike in checkTagVersionAsync; it then reaches the request as an empty
  // text.
  if (!given(project) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<false, GetVersionAction>(REMOTE_VERSION, ZENMO2_MSG_REMOTE_VERSION, call, out::None(),
                                           ZE_REMOTE_VERSION_ARGS);
}

Zenmo2Status ZeSession::getRemoteVersionSync(const char *project, const char *tag, IZenmo2String **result)
{
  // The version comes back as a string object, so the pointer that receives it must exist.
  if (!given(project) || !result) return ZENMO2_WRONG_PARAM;
  return doAction<false, GetVersionAction>(REMOTE_VERSION, ZENMO2_MSG_REMOTE_VERSION, nullptr,
                                           out::Object<IZenmo2String>{result}, ZE_REMOTE_VERSION_ARGS);
}

Zenmo2Status ZeSession::getRemoteVersionSync(const char *project, const char *tag, std::string &result)
{
  // The project is the one argument that can be wrong in this form.
  if (!given(project)) return ZENMO2_WRONG_PARAM;
  return doAction<false, GetVersionAction>(REMOTE_VERSION, ZENMO2_MSG_REMOTE_VERSION, nullptr, out::Text{&result},
                                           ZE_REMOTE_VERSION_ARGS);
}
#undef ZE_REMOTE_VERSION_ARGS

Zenmo2Status ZeSession::buyTencentGoldAsync(unsigned gold, Zenmo2AsyncCall *call)
{
  // An amount of 0 is refused before it gets to the payment service.
  if (!gold || !call) return ZENMO2_WRONG_PARAM;
  // The token and the amount are copied in one step; the amount is not limited upwards here.
  return doAction<true, TencentBuyGoldAction>(TENCENT_BUY_GOLD, ZENMO2_MSG_TENCENT_BUY_GOLD, call, out::None(),
                                              ZE_ARGS(this->token, gold));
}

Zenmo2Status ZeSession::buyTencentGoldSync(unsigned gold)
{
  // The same lower limit as above: 1 is the smallest amount that is sent.
  if (!gold) return ZENMO2_WRONG_PARAM;
  return doAction<true, TencentBuyGoldAction>(TENCENT_BUY_GOLD, ZENMO2_MSG_TENCENT_BUY_GOLD, nullptr, out::None(),
                                              ZE_ARGS(this->token, gold));
}

Zenmo2Status ZeSession::getTencentGoldRateAsync(Zenmo2AsyncCall *call)
{
  // The rate is delivered to the record, so without one the question would be pointless.
  if (!call) return ZENMO2_WRONG_PARAM;
  // The kind and the message have different names: the request reads the payment configuration,
  // while the caller is told about the gold rate.
  return doAction<false, TencentPaymentConfAction>(TENCENT_PAYMENT_CONF, ZENMO2_MSG_TENCENT_GOLD_RATE, call,
                                                   out::None(), ZE_ARGS());
}

Zenmo2Status ZeSession::getTencentGoldRateSync(float *rate)
{
  // The rate is written through this pointer, so it is tested before the request.
  if (!rate) return ZENMO2_WRONG_PARAM;
  return doAction<false, TencentPaymentConfAction>(TENCENT_PAYMENT_CONF, ZENMO2_MSG_TENCENT_GOLD_RATE, nullptr,
                                                   out::Value<float>{rate}, ZE_ARGS());
}

// Makes both forms of a store notice. The waiting form hands out an object and needs `result`; the
// asynchronous one needs the record. An action used here takes the token, the purchase text and
// the acknowledge flag, in this order.
#define ZE_STORE_NOTIFY(Name, Action, Id, Msg)                                                                         \
  Zenmo2Status ZeSession::Name##Async(const char *purchase, bool acknowledge, Zenmo2AsyncCall *call)                   \
  {                                                                                                                    \
    if (!given(purchase) || !call) return ZENMO2_WRONG_PARAM;                                                          \
    return doAction<true, Action>(Id, Msg, call, out::None(),                                                          \
                                  ZE_ARGS(this->token, std::string(purchase), acknowledge));                           \
  }                                                                                                                    \
  Zenmo2Status ZeSession::Name##Sync(const char *purchase, bool acknowledge, IZenmo2GooglePurchaseInfo **result)       \
  {                                                                                                                    \
    if (!given(purchase) || !result) return ZENMO2_WRONG_PARAM;                                                        \
    return doAction<true, Action>(Id, Msg, nullptr, out::Object<IZenmo2GooglePurchaseInfo>{result},                    \
                                  ZE_ARGS(this->token, std::string(purchase), acknowledge));                           \
  }

// Both stores report through IZenmo2GooglePurchaseInfo, as the macro fixes that type; a store with
// another kind of answer cannot use it.
ZE_STORE_NOTIFY(notifyGooglePlayPurchase, GooglePurchaseAction, GOOGLE_PURCHASE, ZENMO2_MSG_GOOGLE_PURCHASE)
ZE_STORE_NOTIFY(notifyHuaweiPurchase, HuaweiPurchaseAction, HUAWEI_PURCHASE, ZENMO2_MSG_HUAWEI_PURCHASE)
#undef ZE_STORE_NOTIFY

Zenmo2Status ZeSession::notifyApplePurchaseAsync(const char *purchase, Zenmo2AsyncCall *call)
{
  // This notice has no acknowledge flag, so it is written out instead of being made by the macro
  // above.
  if (!given(purchase) || !call) return ZENMO2_WRONG_PARAM;
  return doAction<true, ApplePurchaseAction>(APPLE_PURCHASE, ZENMO2_MSG_APPLE_PURCHASE, call, out::None(),
                                             ZE_ARGS(this->token, std::string(purchase)));
}

Zenmo2Status ZeSession::notifyApplePurchaseSync(const char *purchase, IZenmo2String **result)
{
  // The answer is a string and not a purchase object, the second difference from the other two
  // stores.
  if (!given(purchase) || !result) return ZENMO2_WRONG_PARAM;
  return doAction<true, ApplePurchaseAction>(APPLE_PURCHASE, ZENMO2_MSG_APPLE_PURCHASE, nullptr,
                                             out::Object<IZenmo2String>{result},
                                             ZE_ARGS(this->token, std::string(purchase)));
}

Zenmo2Status ZeSession::notifyApplePurchaseSync(const char *purchase, std::string &result)
{
  // The string form leaves just the purchase text to check; it is copied along with the stored
  // token.
  if (!given(purchase)) return ZENMO2_WRONG_PARAM;
  return doAction<true, ApplePurchaseAction>(APPLE_PURCHASE, ZENMO2_MSG_APPLE_PURCHASE, nullptr, out::Text{&result},
                                             ZE_ARGS(this->token, std::string(purchase)));
}
