// The login requests: password and two-step logins with the two-step code, the token, external and guest
// logins, the platform logins with their hooks, the Xbox link, and the Steam login and link token. None of them
// logs what it sends.
#include <zenmo2/zeSessionActions.h>
#include <zenmo2/zeStr.h>
#include <zenmo2/zeSystem.h>
#include <zenmo2/zeUrl.h>

#include <util/kor_gccBogusRestrict.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace
{
// Builds the form of each login, sends it and turns the answer into session data. A run method
// begins the action, fills its own fields and mostly goes through postLogin, which adds the common
// ones; some requests call sendPost directly because they need other fields, headers or timeouts.
// The answer is then read by the shared parser, which calls onOkStatus or onErrorStatus for what
// one platform adds. run returns whether the request could be started, and the session is changed
// through its locked setters.
typedef std::lock_guard<ZeCriticalSection> Guard;

std::string decimal(uint64_t value)
{
  // The largest value, 18446744073709551615, has 20 digits and fits with its closing zero.
  char text[24];
  snprintf(text, sizeof(text), "%" PRIu64, value);
  return text;
}

std::string sha1Hex(const std::string &text)
{
  return ZeStr::sha1String(text.data(), text.size());
}

// The fields both password logins share: the credentials, "nojwt" for application id 0 and the system id.
ZeHttp::Params passwordFields(const ZeSession &session, const std::string &login, const std::string &password,
                              bool clientFlag)
{
  ZeHttp::Params fields = {{"login", login}, {"password", password}};
  KOR_GCC12_BOGUS_RESTRICT_BEGIN
  if (session.appId == 0) fields["nojwt"] = "1";
  KOR_GCC12_BOGUS_RESTRICT_END
  fields[clientFlag ? "client" : "declient"] = ZeSystem::getSystemId();
  return fields;
}

// The ticket's bytes as a text part, zero bytes included.
void putTicket(ZeFormData &form, const std::vector<char> &ticket, int steamAppId)
{
  form["code"].chunk.data = ticket;
  form["app_id"] = std::to_string(steamAppId);
}
} // namespace

// Password and two-step login

bool ZeSession::LoginAction::run(const std::string &login, const std::string &password, bool clientFlag,
                                 const std::string &gameName)
{
  // Marks the action busy before anything is sent, as a fast answer could otherwise arrive ahead
  // of the reset.
  beginAction();
  ZeHttp::Params fields = passwordFields(session, login, password, clientFlag);
  KOR_GCC12_BOGUS_RESTRICT_BEGIN
  fields["v"] = "2";
  KOR_GCC12_BOGUS_RESTRICT_END
  // Cleared before the request goes out, also when it then fails to start.
  session.onTwoStepResponse("", "", false, false, false);
  // An empty game name makes the common fields use the session's game.
  return postLogin(fields, gameName.c_str());
}

// Looks for the two-step status first and leaves other answers to the shared parser, which decodes
// the body again.
Zenmo2Status ZeSession::LoginAction::parseServerAnswer(const std::vector<char> &body)
{
  ZeJson answer;
  // A body that does not decode goes on to the shared parser too, which reports it as failed.
  if (!answer.decode(body)) return CommonLoginAction::parseServerAnswer(body);
  const ZeParserVal &root = answer.root;
  if (checkJsonAnswer(root.at("status").s(), ZENMO2_FAILED) != ZENMO2_2STEP)
    return CommonLoginAction::parseServerAnswer(body);
  // The user is not logged in yet: just the ids and the offered methods are stored.
  // GetTwoStepCodeAction needs the two ids later.
  session.onTwoStepResponse(root.at("requestId").s(), root.at("userId").s(), root.at("hasOvPass").b(),
                            root.at("hasTwoStepEmail").b(), root.at("hasIVR").b());
  return ZENMO2_2STEP;
}

Zenmo2Status ZeSession::LoginAction::onErrorStatus(const ZeJson &answer, Zenmo2Status result)
{
  // Here the message is stored for a wrong login alone; the KongZhong and Wegame logins store it
  // for other error results too.
  if (result == ZENMO2_LOGIN_ERROR) storeFailMessage(answer);
  return CommonLoginAction::onErrorStatus(answer, result);
}

void ZeSession::LoginAction::onOkStatus(const ZeJson &answer)
{
  // -1 marks an answer without "fcm", so that a value from an earlier login does not stay behind.
  session.onKongZhongLogin(answer.root.in("fcm") ? int(answer.root.at("fcm").i()) : -1);
}

bool ZeSession::TwoStepLoginAction::run(const std::string &login, const std::string &password, const std::string &code,
                                        bool clientFlag)
{
  beginAction();
  ZeHttp::Params fields = passwordFields(session, login, password, clientFlag);
  fields["2step"] = code;
  // The second step goes to the address of the password login, with the code as an additional
  // field. The short postLogin would take the address from this action's own id, so the address is
  // named here.
  return postLogin(endpoint(LOGIN), fields, nullptr);
}

ZeSession::GetTwoStepCodeAction::~GetTwoStepCodeAction()
{
  // The result is kept as an untyped pointer, so its type has to be named here for the release.
  releaseUntaken<IZenmo2String>(*this);
}

bool ZeSession::GetTwoStepCodeAction::run()
{
  beginAction();
  ZeHttp::Params params;
  {
    // Both ids are copied under one lock, so they belong to the same two-step answer.
    Guard guard(session.lock);
    if (!session.twoStepRequestId.empty() && !session.twoStepUserId.empty())
      params = {{"requestId", session.twoStepRequestId}, {"userId", session.twoStepUserId}};
  }
  if (params.empty())
  {
    // Nothing was sent, so no answer will come to end the action. Without this, free() and
    // stopAction would wait for it in vain.
    event.set();
    return false;
  }
  return keepHandle(ZeHttp::self()->getTimeout(endpoint(TWO_STEP_CODE), params, 60, 60, 60, this));
}

void ZeSession::GetTwoStepCodeAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  ZeJson answer;
  // An answer without "Message" is a failure, while one whose "Message" is not a text still
  // succeeds with an empty string.
  if (!answer.decode(body) || !answer.root.in("Message")) return done(ZENMO2_FAILED, nullptr);
  const ZeParserVal &message = answer.root.at("Message");
  // Cast to the interface before the pointer becomes `const void *`: a receiver casts it back to
  // IZenmo2String, and the address of the interface may differ from that of the object.
  done(ZENMO2_OK, static_cast<IZenmo2String *>(new ZeSessionString(message.isString() ? message.s() : "")));
}

// Token, external and guest logins

bool ZeSession::TokenLoginAction::run(const std::string &token)
{
  beginAction();
  // Sent without the common login fields; the token is the whole form. The two logins below also
  // skip them.
  return sendPost(endpoint(TOKEN_LOGIN), {{"token", token}});
}

bool ZeSession::StokenLoginAction::run(const std::string &stoken)
{
  beginAction();
  return sendPost(endpoint(STOKEN_LOGIN), {{"stoken", stoken}});
}

bool ZeSession::SsoStokenLoginAction::run(const std::string &stoken)
{
  beginAction();
  return sendPost(endpoint(SSO_STOKEN_LOGIN), {{"stoken", stoken}, {"format", "auth"}});
}

bool ZeSession::ExternalLoginAction::run(const std::string &token)
{
  beginAction();
  // Set before postLogin, which asks for the request's headers when it sends. The token travels in
  // the header, and the form holds the common fields alone.
  headers["Authorization"] = "Bearer " + token;
  ZeHttp::Params fields;
  return postLogin(fields, nullptr);
}

bool ZeSession::GuestLoginAction::run(const std::string &guestId, const std::string &nick, bool known,
                                      const std::string &signPrefix)
{
  beginAction();
  // The guest id itself is not sent, just its SHA-1 in hex.
  std::string hashed = sha1Hex(guestId);
  // The signature covers the prefix followed by the hex text of the hash, not by the raw id: sign
  // = sha1(prefix + sha1(id)). Both fields must use the same `hashed`.
  ZeHttp::Params fields = {{"guest_id", hashed}, {"sign", sha1Hex(signPrefix + hashed)}};
  if (!nick.empty()) fields["nick"] = nick;
  KOR_GCC12_BOGUS_RESTRICT_BEGIN
  if (known) fields["known"] = "1";
  KOR_GCC12_BOGUS_RESTRICT_END
  return postLogin(fields, nullptr);
}

// Platform logins

bool ZeSession::PsnLoginAction::run(const std::string &code, const std::string &gameName, int issuer,
                                    const std::string &lang, int connectTimeout, int timeout)
{
  beginAction();
  ZeHttp::Params fields = {{"code", code}, {"issuer", std::to_string(issuer)}, {"lang", lang}};
  // Done by hand because postLogin has no way to pass the two timeouts to sendPost.
  setCommonLoginParams(fields, gameName.c_str());
  return sendPost(endpoint(PSN_LOGIN), fields, unsigned(connectTimeout), unsigned(timeout));
}

void ZeSession::PsnLoginAction::onOkStatus(const ZeJson &answer)
{
  // Runs after the common data has been stored, so a refused login does not change the flag.
  session.onPsnLogin(answer.root.at("psn_plus").b());
}

bool ZeSession::XboxLoginAction::run(const std::string &authorization, const std::string &signature)
{
  beginAction();
  ZeHttp::Params fields;
  // Null takes the session's game. The form has nothing but the common fields; the proof of
  // identity is in the two headers.
  setCommonLoginParams(fields, nullptr);
  return sendPost(endpoint(XBOX_LOGIN), fields, {{"Authorization", authorization}, {"Signature", signature}});
}

void ZeSession::XboxLoginAction::onOkStatus(const ZeJson &answer)
{
  session.onXboxLogin(answer.root.at("game_pass").b());
}

bool ZeSession::XboxLinkAction::run(const std::string &login, const std::string &authorization,
                                    const std::string &signature, const std::string &gameName)
{
  beginAction();
  // Links an account instead of logging in: the common fields are not added, so the game has to
  // come in as an argument.
  return sendPost(endpoint(XBOX_LINK), {{"game", gameName}, {"login", login}},
                  {{"Authorization", authorization}, {"Signature", signature}});
}

bool ZeSession::NSwitchLoginAction::run(const std::string &token, const std::string &gameName, const std::string &nick,
                                        const std::string &lang)
{
  beginAction();
  // The account token goes into the header; the form gets the nick and the language.
  headers["Authorization"] = "Bearer " + token;
  ZeHttp::Params fields = {{"nick", nick}, {"lang", lang}};
  return postLogin(fields, gameName.c_str());
}

void ZeSession::NSwitchLoginAction::onOkStatus(const ZeJson &answer)
{
  // The shop's code and message are stored even though the login itself succeeded; the application
  // reads them through the two error getters.
  session.onNswitchLogin(int(answer.root.at("eshop_error").i()), answer.root.at("eshop_msg").s());
}

bool ZeSession::DmmLoginAction::run(const std::string &dmmId, const std::string &dmmToken, const std::string &dmmAppId,
                                    const std::string &gameName)
{
  beginAction();
  // "app_id" is the id passed in by the caller; the session's own application id goes separately
  // as "gapp_id".
  ZeHttp::Params fields = {{"dmm_id", dmmId}, {"dmm_token", dmmToken}, {"app_id", dmmAppId}};
  return postLogin(fields, gameName.c_str());
}

bool ZeSession::EpicLoginAction::run(const std::string &token, const std::string &gameName)
{
  beginAction();
  ZeHttp::Params fields = {{"epic_token", token}};
  return postLogin(fields, gameName.c_str());
}

bool ZeSession::AppleLoginAction::run(const std::string &idToken)
{
  beginAction();
  ZeHttp::Params fields = {{"id_token", idToken}};
  return postLogin(fields, nullptr);
}

bool ZeSession::GooglePlayLoginAction::run(const std::string &code, const std::string &firebaseId)
{
  beginAction();
  ZeHttp::Params fields = {{"code", code}};
  // Left out when empty, so the server does not see a blank id.
  if (!firebaseId.empty()) fields["firebase_id"] = firebaseId;
  return postLogin(fields, nullptr);
}

bool ZeSession::FirebaseLoginAction::run(const std::string &firebaseId, bool known, const std::string &signPrefix)
{
  beginAction();
  // The signature covers the prefix and the id as it is sent. Unlike the guest login, the id is
  // not hashed first.
  ZeHttp::Params fields = {{"firebase_id", firebaseId}, {"sign", sha1Hex(signPrefix + firebaseId)}};
  KOR_GCC12_BOGUS_RESTRICT_BEGIN
  if (known) fields["known"] = "1";
  KOR_GCC12_BOGUS_RESTRICT_END
  return postLogin(fields, nullptr);
}

bool ZeSession::FacebookLoginAction::run(const std::string &token, bool limited)
{
  beginAction();
  ZeHttp::Params fields = {{"fb_token", token}};
  KOR_GCC12_BOGUS_RESTRICT_BEGIN
  if (limited) fields["limited"] = "1";
  KOR_GCC12_BOGUS_RESTRICT_END
  return postLogin(fields, nullptr);
}

bool ZeSession::SamsungLoginAction::run(const std::string &token)
{
  beginAction();
  ZeHttp::Params fields = {{"samsung_token", token}};
  return postLogin(fields, nullptr);
}

bool ZeSession::HuaweiLoginAction::run(const std::string &token)
{
  beginAction();
  ZeHttp::Params fields = {{"hw_token", token}};
  return postLogin(fields, nullptr);
}

// Adds the channel code unless the address names one already: the code "abc" appends
// "channelcode=abc", and an address that contains "channelcode=" is kept as it is.
std::string ZeSession::KongZhongLoginAction::loginUrl(const std::string &url, const std::string &channelCode)
{
  ZeUrl result(url);
  // The code goes in as the application set it: the service reads it unencoded.
  if (!channelCode.empty() && result.uri().find("channelcode=") == std::string::npos)
    result.appendUri("channelcode=" + channelCode);
  return result.str();
}

bool ZeSession::KongZhongLoginAction::run(const std::string &token)
{
  beginAction();
  std::string url;
  {
    // The address and the code are read under one lock, so they fit together.
    Guard guard(session.lock);
    // The base is the address of the password login, so changing that one moves this login as
    // well.
    url = loginUrl(session.urls[LOGIN], session.channelCode);
  }
  ZeHttp::Params fields = {{"kz_token", token}};
  setCommonLoginParams(fields, nullptr);
  // The address is not the one of this action's kind, and it is built at run time, hence the
  // direct send.
  return sendPost(url, fields);
}

void ZeSession::KongZhongLoginAction::onOkStatus(const ZeJson &answer)
{
  session.onKongZhongLogin(answer.root.in("fcm") ? int(answer.root.at("fcm").i()) : -1);
}

Zenmo2Status ZeSession::KongZhongLoginAction::onErrorStatus(const ZeJson &answer, Zenmo2Status result)
{
  // Stored before the shared mapping and for whatever error came, so the message is there when the
  // callback runs.
  storeFailMessage(answer);
  return CommonLoginAction::onErrorStatus(answer, result);
}

bool ZeSession::WegameLoginAction::run(uint64_t id, const std::string &ticket, const std::string &nick)
{
  beginAction();
  // The answer hook receives just the server's answer, so the id is kept in the action until then.
  wegameId = id;
  ZeHttp::Params fields = {{"ticket", ticket}, {"wegame_id", decimal(id)}};
  // An empty nick is left out of the form instead of being sent blank.
  if (!nick.empty()) fields["nick"] = nick;
  return postLogin(fields, nullptr);
}

void ZeSession::WegameLoginAction::onOkStatus(const ZeJson &)
{
  // The session learns the id once the server has accepted the login; a failed one keeps the
  // earlier id.
  session.onWegameLogin(wegameId);
}

Zenmo2Status ZeSession::WegameLoginAction::onErrorStatus(const ZeJson &answer, Zenmo2Status result)
{
  // As with KongZhong, the server's message is kept for the application before the result is
  // mapped.
  storeFailMessage(answer);
  return CommonLoginAction::onErrorStatus(answer, result);
}

// Steam login and link token

bool ZeSession::SteamLoginAction::run(const std::string &token, const std::vector<char> &ticket, int steamAppId,
                                      const std::string &lang, const std::string &nick, bool known)
{
  beginAction();
  ZeFormData form;
  // May be empty: steamLoginSync and steamLoginAsync pass an empty text when the caller asked for
  // a login without the token. The field is sent all the same.
  form["token"] = token;
  putTicket(form, ticket, steamAppId);
  form["lang"] = lang;
  form["nick"] = nick;
  if (known) form["known"] = std::string("1");
  // The form-data overload writes the same common fields as the map one, after this login's own.
  setCommonLoginParams(form, nullptr);
  return sendPost(endpoint(STEAM_LOGIN), form);
}

ZeSession::SteamLinkTokenAction::~SteamLinkTokenAction()
{
  // Releases the token string of onHttpResponse if no one has taken it over.
  releaseUntaken<IZenmo2String>(*this);
}

bool ZeSession::SteamLinkTokenAction::run(const std::string &token, const std::vector<char> &ticket, int steamAppId)
{
  beginAction();
  ZeFormData form;
  // Here the stored token says which account the ticket is to be linked with.
  form["token"] = token;
  putTicket(form, ticket, steamAppId);
  return sendPost(endpoint(STEAM_LINK_TOKEN), form);
}

Zenmo2Status ZeSession::SteamLinkTokenAction::parseServerAnswer(const std::vector<char> &body, IZenmo2String *&out)
{
  // Set first, so each early return leaves a null result that onHttpResponse can pass on.
  out = nullptr;
  ZeJson answer;
  if (!answer.decode(body)) return ZENMO2_FAILED;
  Zenmo2Status result = checkJsonAnswer(answer.root.at("status").s(), ZENMO2_FAILED);
  if (result != ZENMO2_OK) return result;
  std::string token = answer.root.at("token").s();
  // Up to the first zero byte, as a C text would end.
  token.resize(strnlen(token.c_str(), token.size()));
  // A success without a usable token counts as failed, so a caller that gets OK has a text that is
  // not empty.
  if (token.empty()) return ZENMO2_FAILED;
  out = new ZeSessionString(std::move(token));
  return ZENMO2_OK;
}

void ZeSession::SteamLinkTokenAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  IZenmo2String *token;
  Zenmo2Status result = parseServerAnswer(body, token);
  // On failure `token` is null. On success the action holds the string until it is taken or the
  // destructor releases it.
  done(result, token);
}
