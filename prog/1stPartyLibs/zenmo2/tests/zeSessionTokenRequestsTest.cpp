// The token requests against the auth, login-SSO and api stand-in with a logged-in user: token and JWT renewal,
// the OpenID token, short-lived tokens and logged-in URLs, the signed partner URL, the web login with its poll
// handlers, the item page with the ends of its two exchanges, and the user tags.
#include "sessionRequestTestUtil.h"

#include <zenmo2/zeSessionActions.h>
#include <zenmo2/zeSystem.h>

#include <gmock/gmock.h>

#include <ctime>
#include <functional>
#include <thread>

namespace
{
// A sorted map, so an expected form compares equal to the one sent whatever order the fields are
// written in.
typedef std::map<std::string, std::string> Fields;

// What no log line may show.
const char *const SECRETS[] = {"tok-user-1", "jwt-user-1", "st0ken1", "sh0rt1", "id-t0ken", "new-t0ken", "jwt-2nd"};

// Each test starts with a logged-in session. The expectations below rest on what logIn() stores by
// default: token "tok-user-1", JWT "jwt-user-1", tags "t1", a lifetime of 3600 and the user id 42.
class ZeSessionTokenRequests : public RequestTest
{
protected:
  ZeSessionTokenRequests() : RequestTest(new ZeSession("tokens", "tg", 0, ""))
  {
    secrets.assign(std::begin(SECRETS), std::end(SECRETS));
  }
  void SetUpSession() override
  {
    RequestTest::SetUpSession();
    logIn();
  }
};

TEST_F(ZeSessionTokenRequests, TokenRenewal)
{
  struct Row
  {
    const char *body;
    unsigned status;
    // Both are what the session must hold after the call, not what the answer carried.
    const char *token, *tags;
    int64_t lifeTime;
  };
  // An OK answer replaces all three values, so a missing "tags" or "token_exp" becomes "" or 0
  // instead of keeping the old one. With a status other than OK, without a status or with text
  // that is no JSON, the values from the login stay, even when the answer carries a token.
  const Row rows[] = {
      {R"({"status": "OK", "token": "new-t0ken", "token_exp": 600, "tags": "x,y"})", 0, "new-t0ken", "x,y", 600},
      {R"({"status": "OK", "token": "new-t0ken"})", 0, "new-t0ken", "", 0},
      {R"({"status": "EXPIRED", "token": "other"})", 9, "tok-user-1", "t1", 3600},
      {R"({"token": "other"})", 0xffff, "tok-user-1", "t1", 3600},
      {"not json", 0xffff, "tok-user-1", "t1", 3600},
  };
  for (const Row &r : rows)
  {
    // The reset empties the request log, which only() needs below. The new login brings back the
    // token that a successful row has replaced.
    services->server->reset();
    logIn();
    answer("/login_token.php", r.body);
    // The expiry is the time of the renewal plus the lifetime, and the clock may tick during the
    // call. With 600 seconds and the clock going from 1000 to 1001, both 1600 and 1601 are right,
    // hence the two bounds.
    int64_t before = time(nullptr);
    EXPECT_EQ(s->renewUserTokenSync(), r.status) << r.body;
    int64_t after = time(nullptr);
    std::string token;
    s->getUserTokenSync(token);
    EXPECT_EQ(token, r.token) << r.body;
    EXPECT_EQ(s->tags, r.tags) << r.body;
    EXPECT_EQ(s->getUserTokenLifeTime(), r.lifeTime) << r.body;
    if (r.status == 0)
    {
      EXPECT_GE(s->getUserTokenExpirationTime(), before + r.lifeTime);
      EXPECT_LE(s->getUserTokenExpirationTime(), after + r.lifeTime);
    }
    SentRequest req = only();
    EXPECT_EQ(req.listener, "127.0.0.2");
    // The renewal identifies itself with the old token, also in the rows that end with a new one.
    EXPECT_EQ(req.form, (Fields{{"token", "tok-user-1"}}));
  }

  // Option 7 moves the token login and the renewal together; a null call record waits.
  s->setOptionStringSync(ZENMO2_OPT_TOKEN_LOGIN_URL, services->url(4, "/moved_token.php").c_str());
  services->server->reset();
  EXPECT_EQ(s->renewUserTokenAsync(nullptr), ZENMO2_OK);
  EXPECT_EQ(s->tokenLoginSync("tok-user-1"), ZENMO2_OK);
  std::vector<SentRequest> moved = sentTo("/moved_token.php");
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].listener, "127.0.0.4");

  // The asynchronous form reports message 12.
  CbRecorder cb;
  Zenmo2AsyncCall call;
  call.cb = &cb;
  ASSERT_EQ(s->renewUserTokenAsync(&call), ZENMO2_OK);
  // The asynchronous call may return before its callback has run, so the record is read only after
  // this wait.
  ASSERT_TRUE(cb.waitCalls(1));
  EXPECT_EQ(cb.all()[0].msg, ZENMO2_MSG_RENEW_TOKEN);
  EXPECT_EQ(cb.all()[0].status, 0);
}

TEST_F(ZeSessionTokenRequests, JwtRenewalAndOpenId)
{
  answer("/api/permissions/refreshJwt", R"({"status": "OK", "jwt": "jwt-2nd"})");
  EXPECT_EQ(s->renewUserJwtSync(), ZENMO2_OK);
  std::string jwt;
  s->getUserJwtSync(jwt);
  EXPECT_EQ(jwt, "jwt-2nd");
  SentRequest req = only();
  EXPECT_EQ(req.listener, "127.0.0.3");
  // The old JWT travels as a raw JSON body, not as a form field like the token in the renewal
  // above.
  EXPECT_EQ(req.body, R"({"jwt":"jwt-user-1"})");
  EXPECT_EQ(req.headers["content-type"], "application/octet-stream");
  answer("/api/permissions/refreshJwt", R"({"status": "EXPIRED", "jwt": "x"})");
  // With a null call record the status of the finished request comes back directly, here 9 for
  // EXPIRED. The "jwt" in that answer must not be stored.
  EXPECT_EQ(s->renewUserJwtAsync(nullptr), 9u);
  s->getUserJwtSync(jwt);
  EXPECT_EQ(jwt, "jwt-2nd");

  // A quote and a backslash stay inside the JSON string.
  std::string odd = "a\"b\\c\",\"x\":\"";
  // Copied into the body without escaping, this value would end the JSON string at its first
  // quote, and its tail would read as a second member "x".
  logIn("tok-user-1", odd);
  // The reset also removes the EXPIRED answer set above; with it still in place the next renewal
  // could not return OK.
  services->server->reset();
  EXPECT_EQ(s->renewUserJwtSync(), ZENMO2_OK);
  int status = -1;
  // Python's JSON parser reads the body back, so the escaping is checked by something other than
  // the code that wrote it.
  std::string read =
      run_python("import json, sys\nsys.stdout.write(json.loads(sys.stdin.read())['jwt'])", only().body, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read, odd);
  // The characters of an ordinary JWT, among them the dot, hyphen and underscore, pass through
  // without escapes.
  EXPECT_EQ(ZeSession::RenewJwtAction::body("eyJh.eyJz-_.c2ln"), R"({"jwt":"eyJh.eyJz-_.c2ln"})");

  // An empty JWT: 4 without traffic, also for a logged-in user.
  logIn("tok-user-1", "");
  services->server->reset();
  EXPECT_EQ(s->renewUserJwtSync(), ZENMO2_NOT_LOGGED_IN);
  EXPECT_TRUE(sent().empty());

  // The OpenID token: "id_token" whatever the status.
  logIn();
  // A null token marks a row that must fail and leave the caller's string as it was.
  struct Row
  {
    const char *body;
    unsigned status;
    const char *token;
  };
  // Only a non-empty "id_token" decides: the first row succeeds despite its ERROR, and the third
  // fails despite its OK because the text is empty.
  const Row rows[] = {
      {R"({"status": "ERROR", "id_token": "id-t0ken"})", 0, "id-t0ken"},
      {R"({"id_token": "id-t0ken"})", 0, "id-t0ken"},
      {R"({"status": "OK", "id_token": ""})", 0xffff, nullptr},
      {R"({"status": "OK"})", 0xffff, nullptr},
      {"[", 0xffff, nullptr},
  };
  for (const Row &r : rows)
  {
    services->server->reset();
    answer("/proxy/oauth/exchange", r.body);
    std::string out = "untouched";
    EXPECT_EQ(s->getOpenIdJwtSync(out), r.status) << r.body;
    EXPECT_EQ(out, r.token ? r.token : "untouched") << r.body;
    // The second overload hands out an object that the caller must free. On failure the pointer
    // stays null.
    IZenmo2String *text = nullptr;
    EXPECT_EQ(s->getOpenIdJwtSync(&text), r.status) << r.body;
    EXPECT_EQ(text != nullptr, r.token != nullptr);
    if (text) text->free();
    // Each row sends two requests, one for each overload, so the last one is taken here; only()
    // would not fit.
    SentRequest req = sent().back();
    EXPECT_EQ(req.listener, "127.0.0.3");
    // The user JWT goes into the header and the form stays empty, unlike in the JWT renewal, which
    // puts it into the body.
    EXPECT_EQ(req.headers["authorization"], "Bearer jwt-user-1");
    EXPECT_TRUE(req.form.empty());
  }
  // The OpenID token is handed to the caller only and must not replace the stored user JWT.
  std::string jwtNow;
  s->getUserJwtSync(jwtNow);
  EXPECT_EQ(jwtNow, "jwt-user-1");
  // Unlike the two renewals, this call refuses a null record instead of waiting.
  EXPECT_EQ(s->getOpenIdJwtAsync(nullptr), ZENMO2_WRONG_PARAM);
}

TEST_F(ZeSessionTokenRequests, ShortTokensAndLoggedUrls)
{
  // These two answers stay in force for the whole table below, whose URLs therefore contain
  // st0ken1 or sh0rt1.
  answer("/user_stoken.php", R"({"status": "OK", "stoken": "st0ken1"})");
  answer("/en/sso/getShortToken", R"({"status": "OK", "short_token": "sh0rt1"})");
  std::string out;
  EXPECT_EQ(s->getUserStokenSync(out), ZENMO2_OK);
  EXPECT_EQ(out, "st0ken1");
  EXPECT_EQ(sentTo("/user_stoken.php").back().form, (Fields{{"token", "tok-user-1"}, {"jwt", "jwt-user-1"}}));
  EXPECT_EQ(s->getSsoShortTokenSync(out), ZENMO2_OK);
  EXPECT_EQ(out, "sh0rt1");
  EXPECT_EQ(sentTo("/en/sso/getShortToken").back().listener, "127.0.0.3");

  // A relative return URL names no host, so the login page is then taken from this default site.
  std::string site = ZeSession::TOKEN_LOGIN_SITE;
  std::string sso = services->url(3, "/sso/loginByShortToken");
  struct Row
  {
    const char *name;
    // The rows call different methods with different optional arguments, so each brings its own
    // call.
    std::function<Zenmo2Status(ZeSession *, std::string &)> call;
    std::string url;
  };
  const Row rows[] = {
      {"absolute return URL",
       [](ZeSession *x, std::string &o) { return x->getLoggedUrlSync("https://H/item?id=5", o); },
       "https://H/zenmo/token_login.php?stoken=st0ken1&ret=https%3a%2f%2fH%2fitem%3fid%3d5"},
      {"relative return URL", [](ZeSession *x, std::string &o) { return x->getLoggedUrlSync("/profile", o); },
       site + "/zenmo/token_login.php?stoken=st0ken1&ret=%2fprofile"},
      {"the host argument wins",
       [](ZeSession *x, std::string &o) { return x->getLoggedUrlSync("https://H/p", o, "own.example"); },
       "https://own.example/zenmo/token_login.php?stoken=st0ken1&ret=https%3a%2f%2fH%2fp"},
      {"service any", [](ZeSession *x, std::string &o) { return x->getSsoLoggedUrlSync("/r", o, "h", "any"); },
       sso + "?short_token=sh0rt1&return_url=%2fr"},
      {"no service", [](ZeSession *x, std::string &o) { return x->getSsoLoggedUrlSync("/r", o, nullptr, ""); },
       sso + "?short_token=sh0rt1&return_url=%2fr"},
      {"service ANY", [](ZeSession *x, std::string &o) { return x->getSsoLoggedUrlSync("/r", o, nullptr, "ANY"); },
       sso + "?short_token=sh0rt1&service=ANY&return_url=%2fr"},
  };
  for (const Row &r : rows)
  {
    std::string url;
    EXPECT_EQ(r.call(s, url), ZENMO2_OK) << r.name;
    EXPECT_EQ(url, r.url) << r.name;
  }
  // The logged-in URL sends no JWT; the stoken request none when it is empty.
  EXPECT_EQ(sentTo("/user_stoken.php").back().form, (Fields{{"token", "tok-user-1"}}));
  logIn("tok-user-1", "");
  EXPECT_EQ(s->getUserStokenSync(out), ZENMO2_OK);
  EXPECT_EQ(sentTo("/user_stoken.php").back().form, (Fields{{"token", "tok-user-1"}}));

  // Failures: no text and the out parameter untouched.
  const char *failures[][2] = {
      {R"({"status": "EXPIRED", "stoken": "st0ken1"})", "9"}, {R"({"status": "OK"})", "65535"}, {"nope", "65535"}};
  for (const auto &f : failures)
  {
    answer("/user_stoken.php", f[0]);
    std::string url = "untouched";
    // The expected status is kept as text to share an array with the answer: "65535" is the 0xffff
    // that other tests write in hex.
    EXPECT_EQ(s->getLoggedUrlSync("/x", url), unsigned(std::stoi(f[1]))) << f[0];
    EXPECT_EQ(url, "untouched");
    IZenmo2String *text = nullptr;
    EXPECT_EQ(s->getUserStokenSync(&text), unsigned(std::stoi(f[1]))) << f[0];
    EXPECT_EQ(text, nullptr);
  }
}

// The partner URL: the channel from the URL, the option or the default; the MD5 recomputed by md5sum.
TEST_F(ZeSessionTokenRequests, PartnerUrl)
{
  const std::string key = ZeSession::KONGZHONG_PARTNER_KEY;
  struct Row
  {
    std::string url;
    // A value other than 0 takes the place of the user id "42" as the account id, in the query and
    // in the signature.
    uint64_t wegameId;
    const char *option;
    std::string accountId, channel, expectedPrefix;
    // True when the URL has no usable channel code of its own, so that one must be appended.
    bool channelInQuery;
  };
  // A non-empty channelCode in the URL wins over the option, and the option over the default,
  // which is "963" without a WeGame id and "weg" with one. An empty "channelCode=" counts as
  // missing. The joining character depends on the URL: "?" when it has no query, "&" when it has
  // one, nothing when it already ends in "&". The last row holds the largest 64-bit id, which a
  // signed conversion would print as -1.
  const Row rows[] = {
      {"https://p.example/enter?channelCode=77", 0, "", "42", "77", "https://p.example/enter?channelCode=77&", false},
      {"https://p.example/enter", 0, "", "42", "963", "https://p.example/enter?", true},
      {"https://p.example/enter?channelCode=", 0, "", "42", "963", "https://p.example/enter?channelCode=&", true},
      {"https://p.example/enter?a=1&", 0, "cc5", "42", "cc5", "https://p.example/enter?a=1&", true},
      {"https://p.example/enter?channelCode=8&x=1", 99, "cc5", "99", "8", "https://p.example/enter?channelCode=8&x=1&",
       false},
      {"https://p.example/enter", 18446744073709551615ull, "", "18446744073709551615", "weg",
       "https://p.example/enter?", true},
  };
  for (const Row &r : rows)
  {
    // The time stamp is an argument here, so the result is fixed and can be compared as a whole.
    std::string url =
        ZeSession::KongZhongLoggedUrlAction::signedUrl(r.url, "42", r.wegameId, r.option, 1700000000, key);
    // Names and values are signed without separators and with the key at the end. The first row
    // signs "accountId42channelCode77timestamp1700000000" plus the key. The channel is part of the
    // signature even when the query does not repeat it.
    std::string sign = md5sum("accountId" + r.accountId + "channelCode" + r.channel + "timestamp1700000000" + key);
    std::string query = "accountId=" + r.accountId + (r.channelInQuery ? "&channelCode=" + r.channel : "") +
                        "&timestamp=1700000000&sign=" + sign;
    EXPECT_EQ(url, r.expectedPrefix + query) << r.url;
  }

  // Through the session: the stored user id, the WeGame id and option 38; completed inside the call.
  s->onWegameLogin(0);
  s->setOptionStringSync(ZENMO2_OPT_CHANNEL_CODE, "cc9");
  int64_t before = time(nullptr);
  std::string url;
  EXPECT_EQ(s->getKongZhongLoggedUrlSync("https://p.example/enter", url), ZENMO2_OK);
  int64_t after = time(nullptr);
  long long stamp = 0;
  // An MD5 has 32 hex digits; the 33rd byte is for the terminator, and %32s keeps sscanf within
  // the array.
  char sign[33] = {};
  // Any difference in the fixed text before a field stops the scan early, so a result of 2 also
  // confirms the account, the channel and the order of the fields.
  ASSERT_EQ(sscanf(url.c_str(), "https://p.example/enter?accountId=42&channelCode=cc9&timestamp=%lld&sign=%32s", &stamp,
                   sign),
            2)
      << url;
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // The session took its own time, so the signature is recomputed from the stamp found in the URL.
  EXPECT_EQ(sign, md5sum("accountId42channelCodecc9timestamp" + std::to_string(stamp) + key));
  EXPECT_TRUE(sent().empty());
  CbRecorder cb;
  Zenmo2AsyncCall call;
  call.cb = &cb;
  EXPECT_EQ(s->getKongZhongLoggedUrlAsync("https://p.example/enter", &call), ZENMO2_OK);
  ASSERT_EQ(cb.all().size(), 1u);
  // The receiver of the message owns the object. The data arrives as a const pointer, so the const
  // has to be cast away before free() can be called.
  auto *text = static_cast<IZenmo2String *>(const_cast<void *>(cb.all()[0].data));
  EXPECT_THAT(text->string(), testing::StartsWith("https://p.example/enter?accountId=42&channelCode=cc9&"));
  text->free();
  // The partner key is not in SECRETS, so this test searches the log for it itself.
  for (const std::string &line : log.redirected()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST_F(ZeSessionTokenRequests, WebLoginSessionIdAndWebLogin)
{
  struct Row
  {
    unsigned appId;
    Fields fields;
  };
  // The app id selects the extra field: 0 sends "nojwt", an ordinary id such as 7 sends "gapp_id",
  // and 0xFFFFFFFF sends neither. The game name goes out in every case.
  const Row rows[] = {
      {0, Fields{{"nojwt", "1"}, {"game", "tg"}}},
      {7, Fields{{"gapp_id", "7"}, {"game", "tg"}}},
      {0xFFFFFFFFu, Fields{{"game", "tg"}}},
  };
  for (const Row &r : rows)
  {
    ZeSession *session = new ZeSession("tokens", "tg", r.appId, "");
    services->point(session);
    session->setOptionIntSync(ZENMO2_OPT_META, 0);
    services->server->reset();
    answer("/proxy/api/gameSession/getGsid", R"({"status": "OK", "gsid": "gs-1"})");
    std::string gsid;
    EXPECT_EQ(session->getWebLoginSessionIdSync(gsid), ZENMO2_OK);
    EXPECT_EQ(gsid, "gs-1");
    SentRequest req = only();
    EXPECT_EQ(req.listener, "127.0.0.3");
    EXPECT_EQ(req.form, r.fields) << r.appId;
    session->free();
  }
  answer("/proxy/api/gameSession/getGsid", R"({"status": "OK"})");
  IZenmo2String *text = nullptr;
  // An OK status without a "gsid" is still a failure and gives no text object.
  EXPECT_EQ(s->getWebLoginSessionIdSync(&text), 0xffff);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(s->getWebLoginSessionIdSync(nullptr), ZENMO2_WRONG_PARAM);

  EXPECT_EQ(s->webLoginSync(""), ZENMO2_WRONG_PARAM);
  EXPECT_EQ(s->webLoginSync("gs-1"), 0xffff);
  // The failed web login must not leave its action in the slot.
  EXPECT_EQ(s->actions[ZeSession::WEB_LOGIN], nullptr);
  EXPECT_TRUE(log.contains("In-browser web auth not implemented on this platform"));
}

// The poll handlers, driven directly: a RETRY polls again, a stop ends the wait, a time-out polls again within
// the limit and completes with 23 after it.
TEST_F(ZeSessionTokenRequests, WebLoginPoll)
{
  std::string pollUrl = services->url(3, "/proxy/api/gameSession/getGsidResult");
  answer("/proxy/api/gameSession/getGsidResult", R"({"status": "OK", "login": "web", "token": "new-t0ken"})");
  auto makePoll = [&]
  {
    auto *poll = new ZeSession::WebLoginAction(*s, ZeSession::WEB_LOGIN, ZENMO2_MSG_WEB_LOGIN, nullptr, nullptr, false);
    poll->pollFields = {{"gsid", "gs-1"}};
    poll->beginAction();
    return std::unique_ptr<ZeSession::WebLoginAction>(poll);
  };

  auto retry = makePoll();
  retry->onHttpResponse(pollUrl, ZeHttp::Bytes(std::begin(R"({"status": "RETRY", "delay": 1})"),
                                               std::end(R"({"status": "RETRY", "delay": 1})") - 1));
  // The RETRY does not complete the action. After its delay of 1 the handler polls again, and the
  // OK answer to that poll ends this wait.
  ASSERT_TRUE(retry->event.wait(30000));
  EXPECT_EQ(retry->status, ZENMO2_OK);
  EXPECT_EQ(s->login, "web");
  std::vector<SentRequest> polls = sentTo("/proxy/api/gameSession/getGsidResult");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].form, (Fields{{"gsid", "gs-1"}}));

  // A stop ends the wait of a long delay without completing.
  auto stopped = makePoll();
  uint32_t since = ZeSystem::tickCount();
  // The handler blocks for the length of the delay, so it needs its own thread while this one
  // calls stop(). Nothing orders the two, so a stop that comes before the wait begins must end it
  // as well.
  std::thread waiter(
      [&]
      {
        stopped->onHttpResponse(pollUrl, ZeHttp::Bytes(std::begin(R"({"status": "RETRY", "delay": 60})"),
                                                       std::end(R"({"status": "RETRY", "delay": 60})") - 1));
      });
  stopped->stop();
  waiter.join();
  // The bound is half the requested delay of 60 seconds, so passing it means that the wait was cut
  // short.
  EXPECT_LT(ZeSystem::ticksElapsed(since, ZeSystem::tickCount()), 30000u);
  EXPECT_EQ(stopped->status, 0xffff);
  EXPECT_FALSE(stopped->pollInFlight);
  // Still the one poll of the first case: the stopped action has sent none.
  EXPECT_EQ(sentTo("/proxy/api/gameSession/getGsidResult").size(), 1u);
  // No exchange is left that could end this action, so the test sets the event itself before the
  // pointer destroys the action at the end of the test.
  stopped->event.set();

  // Time-outs: within option 45's limit another poll, after it 23.
  s->setOptionIntSync(ZENMO2_OPT_WEB_LOGIN_POLL_LIMIT, 100);
  auto early = makePoll();
  early->pollStart = time(nullptr);
  early->onHttpError(pollUrl, 28);
  ASSERT_TRUE(early->event.wait(30000));
  EXPECT_EQ(early->status, ZENMO2_OK);
  EXPECT_TRUE(log.contains("Web auth still not complete, need to ask more"));
  EXPECT_EQ(sentTo("/proxy/api/gameSession/getGsidResult").size(), 2u);
  auto late = makePoll();
  // The start is moved back 101 seconds, just past the limit of 100, so the case needs no real
  // waiting.
  late->pollStart = time(nullptr) - 101;
  late->onHttpError(pollUrl, 28);
  EXPECT_EQ(late->status, ZENMO2_TIMEOUT);
  auto other = makePoll();
  // This poll is within the limit, so its failure comes from the error code 7, which is not
  // handled as a time-out, and not from its age.
  other->pollStart = time(nullptr);
  other->onHttpError(pollUrl, 7);
  EXPECT_EQ(other->status, 0xffff);
  // Neither the late time-out nor the other error has sent a further poll.
  EXPECT_EQ(sentTo("/proxy/api/gameSession/getGsidResult").size(), 2u);
  late->event.set();
  other->event.set();

  // Any other answer completes with its status.
  auto refused = makePoll();
  refused->onHttpResponse(
      pollUrl, ZeHttp::Bytes(std::begin(R"({"status": "FORBIDDEN"})"), std::end(R"({"status": "FORBIDDEN"})") - 1));
  EXPECT_EQ(refused->status, 8u);
  refused->event.set();
}

// The item page: the item info, with a token the stoken, and what it "opens".
TEST_F(ZeSessionTokenRequests, ItemPage)
{
  const char *ITEMS = R"({"status": "OK", "items": {"G1": {"url": "https://shop.example/item/G1"}}})";
  struct Row
  {
    const char *name;
    const char *token;
    const char *guid;
    std::string itemAnswer, stokenAnswer;
    unsigned status;
    // The number of requests shows how far the action got: 1 when it ended after the item info, 2
    // when it also asked for the stoken.
    size_t requests;
    // No browser is started on this platform, so the log line about it is the sign that the page
    // would have opened.
    bool opened;
  };
  // The guid is looked up with its exact case, and an item without a URL ends the action before
  // the stoken is requested. Among the stoken answers here PSN_RESTRICTED stops the opening with
  // 16, while ERROR and unreadable text still let the page open with status 0.
  const Row rows[] = {
      {"no token", "", "G1", ITEMS, "", 0, 1, true},
      {"token", "tok-user-1", "G1", ITEMS, R"({"status": "OK", "stoken": "st0ken1"})", 0, 2, true},
      {"case differs", "tok-user-1", "g1", ITEMS, "", 0xffff, 1, false},
      {"no url", "tok-user-1", "G1", R"({"status": "OK", "items": {"G1": {}}})", "", 0xffff, 1, false},
      {"NOITEM", "tok-user-1", "G1", R"({"status": "NOITEM"})", "", 5, 1, false},
      {"PSN restricted", "tok-user-1", "G1", ITEMS, R"({"status": "PSN_RESTRICTED"})", 16, 2, false},
      {"stoken ERROR", "tok-user-1", "G1", ITEMS, R"({"status": "ERROR"})", 0, 2, true},
      {"stoken not JSON", "tok-user-1", "G1", ITEMS, "<", 0, 2, true},
  };
  for (const Row &r : rows)
  {
    services->server->reset();
    // Without this the "Open URL" line of an earlier row would count for the rows that must not
    // open anything.
    log.clear();
    logIn(r.token);
    answer("/item_info.php", r.itemAnswer);
    answer("/user_stoken.php", r.stokenAnswer);
    EXPECT_EQ(s->openItemPageSync(r.guid), r.status) << r.name;
    std::vector<SentRequest> all = sent();
    ASSERT_EQ(all.size(), r.requests) << r.name;
    EXPECT_EQ(all[0].path, "/item_info.php");
    // Without a login the token field is left out, not sent empty.
    EXPECT_EQ(all[0].form, *r.token ? Fields({{"guid", r.guid}, {"token", r.token}}) : Fields({{"guid", r.guid}}));
    if (r.requests == 2)
    {
      EXPECT_EQ(all[1].path, "/user_stoken.php");
      EXPECT_EQ(all[1].form, (Fields{{"token", r.token}}));
    }
    EXPECT_EQ(log.contains("Open URL in browser not implemented on this platform"), r.opened) << r.name;
  }

  // A failed stoken request opens the plain URL.
  logIn();
  answer("/item_info.php", ITEMS);
  // Nothing listens on host 7, so the item info arrives but the stoken exchange fails to connect.
  s->setOptionStringSync(ZENMO2_OPT_STOKEN_URL, ("https://" + hostPort(7) + "/user_stoken.php").c_str());
  EXPECT_EQ(s->openItemPageSync("G1"), ZENMO2_OK);

  // This action is never run; it only serves to build the login URL from the two fields set below.
  ZeSession::OpenItemPageAction page(*s, ZeSession::OPEN_ITEM_PAGE, ZENMO2_MSG_OPEN_ITEM_PAGE, nullptr);
  page.itemUrl = "https://shop.example:8443/item/G1?x=1";
  // The space shows the encoding of the stoken: it appears as "+" in the URL.
  page.stoken = "st 1";
  // The site ends at the host: the port is not part of it.
  EXPECT_EQ(page.getLoginUrl(), "https://shop.example/zenmo/token_login.php?stoken=st+1&ret="
                                "https%3a%2f%2fshop.example%3a8443%2fitem%2fG1%3fx%3d1");
}

// The ends of the two exchanges in either order: the event is set once, after both.
class HeldItemPage : public ZeSession::OpenItemPageAction
{
public:
  using OpenItemPageAction::OpenItemPageAction;
  // Nothing goes out: the test delivers the answers and ends itself.
  void *doPost(const std::string &url, const ZeHttp::Params &) override
  {
    posted.push_back(url);
    // Any non-null handle will do to make the post count as started, and run() below succeeds with
    // it.
    return this;
  }
  std::vector<std::string> posted;
};

TEST_F(ZeSessionTokenRequests, ItemPageEnds)
{
  const std::string items = R"({"status": "OK", "items": {"G1": {"url": "https://shop.example/item/G1"}}})";
  const std::string stoken = R"({"status": "OK", "stoken": "st0ken1"})";
  for (bool stokenFirst : {false, true})
  {
    HeldItemPage page(*s, ZeSession::OPEN_ITEM_PAGE, ZENMO2_MSG_OPEN_ITEM_PAGE, nullptr);
    ASSERT_TRUE(page.run("G1", "tok"));
    // The item answer makes the action post the stoken request from inside the handler, so two
    // exchanges are open from here until their ends are delivered.
    page.onHttpResponse("item", ZeHttp::Bytes(items.begin(), items.end()));
    ASSERT_EQ(page.posted.size(), 2u);
    EXPECT_EQ(page.step.load(), 1);
    // In this order the item exchange ends first. The event must stay unset, because the stoken
    // exchange is still open.
    if (!stokenFirst)
    {
      page.onHttpEnd("item");
      EXPECT_FALSE(page.event.check());
    }
    page.onHttpResponse("stoken", ZeHttp::Bytes(stoken.begin(), stoken.end()));
    EXPECT_EQ(page.status, ZENMO2_OK);
    // The status is already final here, but a waiting caller must not wake while an exchange can
    // still call into the action.
    EXPECT_FALSE(page.event.check());
    page.onHttpEnd("stoken");
    // If the item end came before, this is the second end and sets the event. If not, the item
    // exchange is still open and the event waits for its end below.
    EXPECT_EQ(page.event.check(), !stokenFirst);
    if (stokenFirst)
    {
      page.onHttpEnd("item");
      EXPECT_TRUE(page.event.check());
    }
  }

  // Through the session, the stoken answer early and late: the caller wakes once, after both ends.
  for (int delay : {0, 300})
  {
    answer("/item_info.php", items);
    // Without a delay the stoken answer can arrive close to the end of the item exchange; with 300
    // ms it comes well after it.
    answer("/user_stoken.php", stoken, "", "\"delayMs\": " + std::to_string(delay));
    CbRecorder cb;
    Zenmo2AsyncCall call;
    call.cb = &cb;
    // The order of the two ends can vary from run to run, so the call is repeated. Each round must
    // also have ended fully, or the next could not start.
    for (int round = 0; round < 3; round++) EXPECT_EQ(s->openItemPageSync("G1"), ZENMO2_OK);
    ASSERT_EQ(s->openItemPageAsync("G1", &call), ZENMO2_OK);
    ASSERT_TRUE(cb.waitCalls(1));
    EXPECT_EQ(cb.all()[0].msg, ZENMO2_MSG_OPEN_ITEM_PAGE);
    // The callback may come before the action has finished. Only after its event is set does the
    // count below prove that no second callback followed.
    ASSERT_TRUE(static_cast<ZeSession::AsyncAction *>(call.handle)->event.wait(30000));
    EXPECT_EQ(cb.all().size(), 1u);
  }
}

TEST_F(ZeSessionTokenRequests, UserTags)
{
  answer("/tag.php", R"({"status": "OK", "tags": "a,b,old"})");
  const char *tags[] = {"b", "a", "b"};
  // The list "b", "a", "b" goes out sorted and without the duplicate, as tags[0]=a and tags[1]=b.
  EXPECT_EQ(s->addUserTagsSync(tags, 3), ZENMO2_OK);
  // The session takes over the server's list, including "old", which was not among the tags added.
  EXPECT_EQ(s->tags, "a,b,old");
  SentRequest req = only();
  EXPECT_EQ(req.listener, "127.0.0.2");
  EXPECT_EQ(req.form, (Fields{{"token", "tok-user-1"}, {"tags[0]", "a"}, {"tags[1]", "b"}}));

  const char *withEmpty[] = {"a", "", "b"};
  services->server->reset();
  // One empty tag rejects the whole list, and it does so before anything is sent.
  EXPECT_EQ(s->addUserTagsSync(withEmpty, 3), ZENMO2_WRONG_PARAM);
  EXPECT_EQ(s->addUserTagSync(nullptr), ZENMO2_WRONG_PARAM);
  EXPECT_EQ(s->addUserTagsSync(tags, 0), ZENMO2_WRONG_PARAM);
  EXPECT_TRUE(sent().empty());

  answer("/tag.php", R"({"status": "ERROR", "tags": "x"})");
  EXPECT_EQ(s->addUserTagSync("c"), 0xffff);
  // A failed request leaves the stored tags alone, although the answer carried some.
  EXPECT_EQ(s->tags, "a,b,old");
  answer("/tag.php", R"({"status": "OK"})");
  EXPECT_EQ(s->addUserTagSync("c"), ZENMO2_OK);
  // An OK answer without "tags" clears the stored ones, as in the token renewal.
  EXPECT_EQ(s->tags, "");

  // This session is never logged in. Each call below must give the same status without a request,
  // including the partner URL, which needs no server at all.
  ZeSession *out = new ZeSession("tokens", "tg", 0, "");
  services->point(out);
  services->server->reset();
  EXPECT_EQ(out->addUserTagSync("a"), ZENMO2_NOT_LOGGED_IN);
  EXPECT_EQ(out->renewUserTokenSync(), ZENMO2_NOT_LOGGED_IN);
  EXPECT_EQ(out->renewUserJwtSync(), ZENMO2_NOT_LOGGED_IN);
  std::string text;
  EXPECT_EQ(out->getOpenIdJwtSync(text), ZENMO2_NOT_LOGGED_IN);
  EXPECT_EQ(out->getLoggedUrlSync("/x", text), ZENMO2_NOT_LOGGED_IN);
  EXPECT_EQ(out->getKongZhongLoggedUrlSync("/x", text), ZENMO2_NOT_LOGGED_IN);
  EXPECT_TRUE(sent().empty());
  out->free();
}
} // namespace
