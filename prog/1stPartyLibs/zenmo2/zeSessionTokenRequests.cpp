// The token requests and the pages they open: token and JWT renewal, the OpenID token, short-lived tokens and
// the logged-in URLs built from them, the signed partner URL, the web login with its poll, the item page and the
// user tags. None of them logs a token or a URL's query.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeSessionActions.h>
#include <zenmo2/zeStr.h>
#include <zenmo2/zeSystem.h>
#include <zenmo2/zeUrl.h>

#include <util/kor_gccBogusRestrict.h>

#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>

// Trades the user's token or JWT for renewed credentials, short-lived tokens and logged-in URLs. A
// typical run posts its fields, and onHttpResponse later parses the body and ends the request with
// done. Renewals and tag changes write into the session, while the other answers become strings
// owned by the action until taken. ShortTokenAction leaves the final text to result, which the URL
// actions use to wrap the token. The web login poll and the item page span several exchanges, so
// they hold back the end of the request until the last one.
const char *const ZeSession::TOKEN_LOGIN_SITE = "https://account.orvanta.example";
// A placeholder of the partner's length and alphabet: the build that talks to the partner sets the real key.
const char *const ZeSession::KONGZHONG_PARTNER_KEY = "0000000000000000000000000000000000000000000000000000000000000000";

namespace
{
typedef std::lock_guard<ZeCriticalSection> Guard;

// The status of an answer that carries a text under `key` on "OK": an empty or missing one gives 0xffff.
Zenmo2Status readText(const std::vector<char> &body, const char *key, std::string &text)
{
  ZeJson answer;
  Zenmo2Status status;
  if (!ZeSession::AsyncHttpAction::readJsonAnswer(body, answer, status)) return ZENMO2_FAILED;
  if (status != ZENMO2_OK) return status;
  // The text is written only on an OK status; the earlier returns leave the caller's string alone.
  text = answer.root.at(key).s();
  return text.empty() ? ZENMO2_FAILED : ZENMO2_OK;
}

std::string md5Hex(const std::string &text)
{
  // Sized for the largest digest OpenSSL has; size then tells how many bytes count, which is 16
  // for MD5.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return ZeStr::hexString(reinterpret_cast<const char *>(digest), size);
}
} // namespace

// Token and JWT renewal, OpenID token

bool ZeSession::RenewTokenAction::run(const std::string &token)
{
  beginAction();
  // The token login's URL: option 7 moves both.
  return sendPost(endpoint(TOKEN_LOGIN), {{"token", token}});
}

Zenmo2Status ZeSession::RenewTokenAction::parseServerAnswer(const std::vector<char> &body)
{
  ZeJson answer;
  Zenmo2Status status;
  if (!readJsonAnswer(body, answer, status)) return ZENMO2_FAILED;
  if (status != ZENMO2_OK) return status;
  // The session changes only after the OK check, so a refused renewal keeps the old token. The
  // action has no result object: the new values are read from the session.
  session.onNewToken(answer.root.at("token").s(), answer.root.at("token_exp").i());
  session.onNewTags(answer.root.at("tags").s());
  return ZENMO2_OK;
}

void ZeSession::RenewTokenAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  done(parseServerAnswer(body), nullptr);
}

// Written as a JSON string: a quote or backslash in the JWT can't change the body's structure.
std::string ZeSession::RenewJwtAction::body(const std::string &jwt)
{
  std::string out = "{\"jwt\":";
  ZeJsoner().saveStr(out, std::vector<char>(jwt.begin(), jwt.end()));
  return out + "}";
}

bool ZeSession::RenewJwtAction::run(const std::string &jwt)
{
  beginAction();
  std::string text = body(jwt);
  // Posted as a raw body and not as form fields, since this endpoint gets a JSON object.
  return sendPost(endpoint(RENEW_JWT), ZeHttp::Bytes(text.begin(), text.end()));
}

Zenmo2Status ZeSession::RenewJwtAction::parseServerAnswer(const std::vector<char> &body)
{
  ZeJson answer;
  Zenmo2Status status;
  if (!readJsonAnswer(body, answer, status)) return ZENMO2_FAILED;
  // The JWT is replaced only on OK; any other status goes back as it is, with the session
  // unchanged.
  if (status == ZENMO2_OK) session.onNewJwt(answer.root.at("jwt").s());
  return status;
}

void ZeSession::RenewJwtAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  done(parseServerAnswer(body), nullptr);
}

ZeSession::GetOpenIdJwtAction::~GetOpenIdJwtAction()
{
  releaseUntaken<IZenmo2String>(*this);
}

bool ZeSession::GetOpenIdJwtAction::run(const std::string &jwt)
{
  beginAction();
  // The JWT travels in the Authorization header, so the form is empty.
  return sendPost(endpoint(OPENID_JWT), ZeHttp::Params(), {{"Authorization", "Bearer " + jwt}});
}

Zenmo2Status ZeSession::GetOpenIdJwtAction::parseServerAnswer(const std::vector<char> &body, IZenmo2String *&out)
{
  out = nullptr;
  ZeJson answer;
  // This answer is decoded without readJsonAnswer and no status is looked for in it: a non-empty
  // id_token alone makes it a success.
  if (!answer.decode(body)) return ZENMO2_FAILED;
  std::string idToken = answer.root.at("id_token").s();
  if (idToken.empty()) return ZENMO2_FAILED;
  out = new ZeSessionString(std::move(idToken));
  return ZENMO2_OK;
}

void ZeSession::GetOpenIdJwtAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  IZenmo2String *text;
  Zenmo2Status result = parseServerAnswer(body, text);
  done(result, text);
}

// Short-lived tokens and logged-in URLs

ZeSession::ShortTokenAction::~ShortTokenAction()
{
  releaseUntaken<IZenmo2String>(*this);
}

// Shared by the short-token actions: tokenKey names the member that holds the token, and result
// turns the token into the text the caller gets, for example a full URL.
Zenmo2Status ZeSession::ShortTokenAction::parseServerAnswer(const std::vector<char> &body, IZenmo2String *&out) const
{
  out = nullptr;
  std::string token;
  Zenmo2Status status = readText(body, tokenKey, token);
  if (status == ZENMO2_OK) out = new ZeSessionString(result(token));
  return status;
}

void ZeSession::ShortTokenAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  IZenmo2String *text;
  Zenmo2Status status = parseServerAnswer(body, text);
  done(status, text);
}

bool ZeSession::GetStokenAction::run(const std::string &token, const std::string &jwt)
{
  beginAction();
  ZeHttp::Params fields = {{"token", token}};
  // The JWT is an optional extra; an empty one is left out of the form.
  if (!jwt.empty()) fields["jwt"] = jwt;
  return sendPost(endpoint(GET_STOKEN), fields);
}

// Posts the same form to the same endpoint as SsoLoggedUrlAction, which goes on to build a page
// URL from the answer.
bool ZeSession::SsoGetShortTokenAction::run(const std::string &token)
{
  beginAction();
  return sendPost(endpoint(SSO_LOGGED_URL), {{"token", token}});
}

std::string ZeSession::LoggedUrlAction::tokenLoginPath(const std::string &stoken, const std::string &returnUrl)
{
  // Both values are encoded, because a return URL with its own "&" would otherwise spill its
  // parameters into this query.
  return "/zenmo/token_login.php?stoken=" + ZeUrl::urlencode(stoken) + "&ret=" + ZeUrl::urlencode(returnUrl);
}

// An absolute return URL moves the page to its host: the stoken goes to the site the caller names.
std::string ZeSession::LoggedUrlAction::loggedUrl(const std::string &stoken, const std::string &returnUrl,
                                                  const std::string &host)
{
  // The host is chosen in this order: the one given explicitly, then that of a return URL with a
  // protocol, then the default site. A relative return URL such as "/shop" has no protocol and
  // stays on the default.
  ZeUrl base(TOKEN_LOGIN_SITE);
  ZeUrl ret(returnUrl);
  if (!host.empty())
    base.setHost(host);
  else if (!ret.proto().empty())
    base.setHost(ret.host());
  return base.append(tokenLoginPath(stoken, returnUrl)).str();
}

bool ZeSession::LoggedUrlAction::run(const std::string &token, const std::string &url, const std::string &hostName)
{
  beginAction();
  // Saved before the send because result needs them when the answer comes, which may be on another
  // thread before sendPost returns.
  returnUrl = url;
  host = hostName;
  return sendPost(endpoint(GET_STOKEN), {{"token", token}});
}

std::string ZeSession::LoggedUrlAction::result(const std::string &stoken) const
{
  return loggedUrl(stoken, returnUrl, host);
}

bool ZeSession::SsoLoggedUrlAction::run(const std::string &token, const std::string &url, const std::string &hostName,
                                        const std::string &serviceName)
{
  beginAction();
  returnUrl = url;
  host = hostName;
  service = serviceName;
  // The page address is fixed when the request starts, so result doesn't have to look it up when
  // the answer arrives.
  pageUrl = endpoint(SSO_SHORT_TOKEN_PAGE);
  return sendPost(endpoint(SSO_LOGGED_URL), {{"token", token}});
}

std::string ZeSession::SsoLoggedUrlAction::result(const std::string &shortToken) const
{
  std::string url = pageUrl + "?short_token=" + ZeUrl::urlencode(shortToken);
  // Both an empty service and "any" leave the parameter out. With service S the query reads
  // short_token, service=S, return_url.
  if (!service.empty() && service != "any") url += "&service=" + ZeUrl::urlencode(service);
  return url + "&return_url=" + ZeUrl::urlencode(returnUrl);
}

ZeSession::KongZhongLoggedUrlAction::~KongZhongLoggedUrlAction()
{
  releaseUntaken<IZenmo2String>(*this);
}

// The channel comes from the URL's own channelCode if that has a value, else from the channelCode
// argument, else from a default that depends on whether there is a WeGame id. Time and key are
// parameters, so equal input gives an equal URL.
std::string ZeSession::KongZhongLoggedUrlAction::signedUrl(const std::string &url, const std::string &userId,
                                                           uint64_t wegameId, const std::string &channelCode,
                                                           int64_t timestamp, const std::string &key)
{
  std::string channel = wegameId ? "weg" : "963";
  ZeUrl result(url);
  std::string uri = result.uri();
  std::string inUrl;
  size_t at = uri.find("channelCode=");
  if (at != std::string::npos)
  {
    // 12 is the length of "channelCode=". From "channelCode=abc&x=1" this takes "abc". Without a
    // following "&", find returns npos and the oversized count makes substr stop at the end of the
    // string.
    size_t begin = at + 12;
    inUrl = uri.substr(begin, uri.find('&', begin) - begin);
  }
  if (!inUrl.empty())
    channel = inUrl;
  else if (!channelCode.empty())
    channel = channelCode;

  // A uint64 has at most 20 digits, so 24 bytes hold it with its terminator; the signed timestamp
  // below needs no more.
  char id[24];
  snprintf(id, sizeof(id), "%" PRIu64, wegameId);
  // A WeGame id other than 0 takes the place of the user id, in the signature as well as in the
  // query.
  std::string accountId = wegameId ? id : userId;
  char stamp[24];
  snprintf(stamp, sizeof(stamp), "%" PRId64, timestamp);
  // Names and values are joined without separators and the key goes last. Account 7, channel "weg"
  // and time 100 give "accountId7channelCodewegtimestamp100" followed by the key. Changing the
  // order or the spelling changes the signature.
  std::string sign = md5Hex("accountId" + accountId + "channelCode" + channel + "timestamp" + stamp + key);
  std::string query = "accountId=" + accountId;
  // A channel already in the URL is signed but not added a second time.
  if (inUrl.empty()) query += "&channelCode=" + channel;
  query += "&timestamp=" + std::string(stamp) + "&sign=" + sign;
  return result.appendUri(query).str();
}

bool ZeSession::KongZhongLoggedUrlAction::run(const std::string &userId, uint64_t wegameId, const std::string &url)
{
  beginAction();
  std::string channelCode;
  {
    Guard guard(session.lock);
    channelCode = session.channelCode;
  }
  // The URL is built locally without a request, so done and the event both follow before run
  // returns. The timestamp is the current time in seconds.
  std::string text = signedUrl(url, userId, wegameId, channelCode, int64_t(time(nullptr)), KONGZHONG_PARTNER_KEY);
  done(ZENMO2_OK, static_cast<IZenmo2String *>(new ZeSessionString(std::move(text))));
  event.set();
  return true;
}

// Web login and its poll

bool ZeSession::WebLoginAction::run(const std::string &)
{
  beginAction();
  ZeDebug::out("In-browser web auth not implemented on this platform");
  done(ZENMO2_WRONG_PARAM, nullptr);
  event.set();
  return false;
}

void ZeSession::WebLoginAction::stop()
{
  // Wakes a delay loop in onHttpResponse, which then returns without sending another poll.
  stopEvent.set();
  // Cleared so that onHttpEnd doesn't take the stopped poll for one still to be answered and
  // swallow the end of the request.
  pollInFlight = false;
  FallbackAction::stop();
}

void ZeSession::WebLoginAction::repeatRequest(const std::string &url)
{
  // Set first: the new poll may end on another thread before the send returns.
  pollInFlight = true;
  if (sendPost(url, pollFields)) return;
  // No new poll is under way after all, so the flag is taken back and the end of the current
  // exchange can close the request.
  pollInFlight = false;
  done(ZENMO2_FAILED, nullptr);
}

void ZeSession::WebLoginAction::onHttpResponse(const std::string &url, const std::vector<char> &body)
{
  // This poll is over. Unless repeatRequest sets the flag again, the onHttpEnd that follows ends
  // the request.
  pollInFlight = false;
  ZeJson answer;
  Zenmo2Status status;
  if (!readJsonAnswer(body, answer, status)) return done(ZENMO2_FAILED, nullptr);
  if (status == ZENMO2_OK) return CommonLoginAction::onHttpResponse(url, body);
  if (status != ZENMO2_RETRY) return done(status, nullptr);
  int64_t delay = answer.root.at("delay").i();
  // Waits in slices of 100 up to delay * 1000, so a delay of 2 means at most 20 waits, and one of
  // 0 or less polls again at once. The slices run inside the response handler, which stays
  // occupied meanwhile.
  for (int64_t waited = 0; waited < delay * 1000; waited += 100)
    if (stopEvent.wait(100)) return;
  repeatRequest(url);
}

void ZeSession::WebLoginAction::onHttpError(const std::string &url, int code)
{
  pollInFlight = false;
  int64_t limit;
  {
    Guard guard(session.lock);
    limit = session.webLoginPollLimit;
  }
  // A timeout is a normal outcome for a poll while the user is still logging in, so it is repeated
  // until the limit. With a limit of 300, a timeout 299 seconds after pollStart polls again and
  // one at 300 is reported as an error.
  if (curlError(code) == ZENMO2_TIMEOUT && int64_t(time(nullptr)) - pollStart < limit)
  {
    ZeDebug::out("Web auth still not complete, need to ask more");
    return repeatRequest(url);
  }
  AsyncHttpAction::onHttpError(url, code);
}

void ZeSession::WebLoginAction::onHttpEnd(const std::string &url)
{
  // The end of the old exchange arrives after its handler has already started the next poll.
  // Passing it on would end the request too early.
  if (pollInFlight) return;
  FallbackAction::onHttpEnd(url);
}

ZeSession::WebLoginSessionIdAction::~WebLoginSessionIdAction()
{
  releaseUntaken<IZenmo2String>(*this);
}

// A session whose appId is 0 asks for a login without a JWT through the "nojwt" field. The common
// login parameters are added after it.
bool ZeSession::WebLoginSessionIdAction::run()
{
  beginAction();
  ZeHttp::Params fields;
  KOR_GCC12_BOGUS_RESTRICT_BEGIN
  if (session.appId == 0) fields["nojwt"] = "1";
  KOR_GCC12_BOGUS_RESTRICT_END
  setCommonLoginParams(fields, nullptr);
  return sendPost(endpoint(WEB_LOGIN_SESSION_ID), fields);
}

Zenmo2Status ZeSession::WebLoginSessionIdAction::parseServerAnswer(const std::vector<char> &body, IZenmo2String *&out)
{
  out = nullptr;
  std::string gsid;
  // readText turns an OK answer without a gsid into a failure, so a result object never holds an
  // empty id.
  Zenmo2Status status = readText(body, "gsid", gsid);
  if (status == ZENMO2_OK) out = new ZeSessionString(std::move(gsid));
  return status;
}

void ZeSession::WebLoginSessionIdAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  IZenmo2String *text;
  Zenmo2Status status = parseServerAnswer(body, text);
  done(status, text);
}

// Item page

bool ZeSession::OpenItemPageAction::run(const std::string &itemGuid, const std::string &userToken)
{
  beginAction();
  // The steps are 0 while waiting for the item information, 1 while waiting for the stoken and 2
  // once the outcome is settled. Answers are routed by this value alone.
  step = 0;
  guid = itemGuid;
  token = userToken;
  ZeHttp::Params fields = {{"guid", guid}};
  if (!token.empty()) fields["token"] = token;
  {
    Guard guard(httpLock);
    // Counts the exchanges whose end has not been seen. It is set before the send, as the exchange
    // may end on another thread first.
    exchanges = 1;
  }
  return sendPost(endpoint(ITEM_INFO), fields);
}

void ZeSession::OpenItemPageAction::finish(Zenmo2Status result)
{
  // Set before done because onHttpEnd closes the request only at step 2.
  step = 2;
  done(result, nullptr);
}

void ZeSession::OpenItemPageAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  if (step == 0) return onItemInfoReceived(body);
  if (step == 1) return onUserStokenReceived(body);
}

void ZeSession::OpenItemPageAction::onItemInfoReceived(const std::vector<char> &body)
{
  ZeJson answer;
  Zenmo2Status status;
  if (!readJsonAnswer(body, answer, status)) return finish(ZENMO2_FAILED);
  if (status == ZENMO2_OK)
  {
    // The member named exactly as the guid, letter case included.
    itemUrl = answer.root.at("items").at(guid).at("url").s();
    if (itemUrl.empty()) status = ZENMO2_FAILED;
  }
  if (status != ZENMO2_OK) return finish(status);
  // Without a user token there is nobody to log in, so the plain item URL is used and the second
  // exchange is skipped.
  if (token.empty()) return openUrlInBrowser(itemUrl);
  // The step and the count both change before the post, since its answer may arrive at once. The
  // raised count also keeps the end of the item-info exchange from closing the request.
  step = 1;
  {
    Guard guard(httpLock);
    exchanges++;
  }
  // doPost is used directly because a failed send has to undo the count before the request is
  // finished.
  if (void *handle = doPost(endpoint(GET_STOKEN), {{"token", token}}))
  {
    keepHandle(handle);
    return;
  }
  // The end of the item-info exchange, still to come, sets the event.
  {
    Guard guard(httpLock);
    exchanges--;
  }
  finish(ZENMO2_FAILED);
}

void ZeSession::OpenItemPageAction::onUserStokenReceived(const std::vector<char> &body)
{
  Zenmo2Status status = readText(body, "stoken", stoken);
  // Only this status ends the request with an error. Any other failure to get a stoken falls back
  // to the item page without a login.
  if (status == ZENMO2_PSN_RESTRICTED) return finish(status);
  openUrlInBrowser(status == ZENMO2_OK ? getLoginUrl() : itemUrl);
}

std::string ZeSession::OpenItemPageAction::getLoginUrl() const
{
  // The login page is taken from the item URL's own site, not from TOKEN_LOGIN_SITE, and returns
  // to the item afterwards.
  return ZeUrl::combine(ZeUrl(ZeUrl(itemUrl).site()), LoggedUrlAction::tokenLoginPath(stoken, itemUrl)).str();
}

// The URL may hold a short-lived token: it is not logged.
void ZeSession::OpenItemPageAction::openUrlInBrowser(const std::string &)
{
  ZeDebug::out("Open URL in browser not implemented on this platform");
  finish(ZENMO2_OK);
}

void ZeSession::OpenItemPageAction::onHttpError(const std::string &url, int code)
{
  // Losing the stoken exchange costs only the login, so the item page is still opened. An error at
  // step 0 leaves no URL to open and is reported.
  if (step == 1) return openUrlInBrowser(itemUrl);
  step = 2;
  AsyncHttpAction::onHttpError(url, code);
}

void ZeSession::OpenItemPageAction::onHttpEnd(const std::string &url)
{
  {
    Guard guard(httpLock);
    // Both conditions are needed. With two exchanges the first end lowers the count from 2 to 1
    // and returns; the second reaches 0 and passes if the step is 2. The decrement comes first in
    // the test, so it happens at any step.
    if (--exchanges > 0 || step != 2) return;
  }
  AsyncHttpAction::onHttpEnd(url);
}

// User tags

bool ZeSession::TagUserAction::run(const std::string &token, const std::set<std::string> &tagSet)
{
  beginAction();
  ZeHttp::Params fields = {{"token", token}};
  unsigned index = 0;
  // Tags are numbered in set order: {"a", "b"} gives tags[0]=a and tags[1]=b.
  for (const std::string &tag : tagSet) fields["tags[" + std::to_string(index++) + "]"] = tag;
  return sendPost(endpoint(TAG_USER), fields);
}

Zenmo2Status ZeSession::TagUserAction::parseServerAnswer(const std::vector<char> &body)
{
  ZeJson answer;
  Zenmo2Status status;
  if (!readJsonAnswer(body, answer, status)) return ZENMO2_FAILED;
  // The session takes the tags from the answer and not the ones that were sent, and only on OK.
  if (status == ZENMO2_OK) session.onNewTags(answer.root.at("tags").s());
  return status;
}

void ZeSession::TagUserAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  done(parseServerAnswer(body), nullptr);
}
