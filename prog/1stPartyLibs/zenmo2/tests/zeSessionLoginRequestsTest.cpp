// The login requests against the auth and login-SSO stand-in: what each sends, how its answer is read and what it
// stores; the two-step states, the fallback rule, the entry checks, and that no credential reaches the log.
#include "sessionRequestTestUtil.h"
#include "sessionTestActions.h"

#include <zenmo2/zeSessionActions.h>
#include <zenmo2/zeSystem.h>

#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <thread>

namespace
{
// A form is compared as a whole map, so a field that is absent, extra or changed fails the test;
// the order in which the fields were sent doesn't matter.
typedef std::map<std::string, std::string> Fields;

// Every credential the tests pass: none may reach the log.
const char *const SECRETS[] = {"pw-S3cret",        "code-S3cret",     "tok-S3cret",     "stok-S3cret",
                               "bearer-S3cret",    "guest-S3cret-id", "gprefix-S3cret", "fprefix-S3cret",
                               "auth-S3cret",      "sig-S3cret",      "ticket-S3cret",  "answer-tok-S3cret",
                               "answer-jwt-S3cret"};

// The login and token here differ from those oldUser() stores, which is how a test tells that this
// answer was taken over. The token and jwt texts are also in SECRETS, so the answer's credentials
// count as well as the sent ones. OverlappingSteps relies on this exact login and token pair.
const char *OK_ANSWER = R"({"status": "OK", "login": "new", "token": "answer-tok-S3cret", "jwt": "answer-jwt-S3cret"})";

// The fixture makes the session with game "sessiongame", application id 0 and no distribution
// name; the expected forms below rest on these values. SetUpSession() adds the options the login
// requests need, and oldUser() gives a test a known user to compare with afterwards.
class ZeSessionLoginRequests : public RequestTest
{
protected:
  ZeSessionLoginRequests() : RequestTest(new ZeSession("logins", "sessiongame", 0, ""))
  {
    secrets.assign(std::begin(SECRETS), std::end(SECRETS));
  }
  void SetUpSession() override
  {
    // The base set-up runs first, so the options below have the last word where both set the same
    // one.
    RequestTest::SetUpSession();
    s->setOptionStringSync(ZENMO2_OPT_GUEST_PREFIX, "gprefix-S3cret");
    // The WeGame login has a whole URL of its own as an option, so it is set apart from the hosts;
    // Fallback has to move it separately for the same reason.
    s->setOptionStringSync(ZENMO2_OPT_WEGAME_LOGIN_URL, services->url(2, "/login_wegame.php").c_str());
    // The verbose trace writes about each request to the log, so these tests run with the log at
    // its most talkative; with it off, a credential in the trace would go unnoticed.
    s->setOptionIntSync(ZENMO2_OPT_HTTP_VERBOSE, 1);
  }
  // Stores login "old" with token "old-token" directly, without a request. A refused login must
  // leave both as they are, an accepted one replaces them.
  void oldUser() { s->onLogin("old", "", "", "old-token", "", "", "", "", 0, "", "", {}); }
};

// Read once during static initialisation; the expected "client" and "declient" fields all compare
// with this one value.
const std::string SYSTEM_ID = ZeSystem::getSystemId();

// Entry point -> listener, path, fields and headers sent, status of an OK answer; the user is then logged in.
TEST_F(ZeSessionLoginRequests, RequestTable)
{
  // The guest id itself isn't sent: the form carries its SHA-1, and the signature is the SHA-1 of
  // the prefix followed by that hash, not by the plain id. Firebase differs, see EntryChecks.
  std::string guestHash = sha1sum("guest-S3cret-id");
  struct Row
  {
    const char *name;
    std::function<Zenmo2Status(ZeSession *)> call;
    // The last number of the loopback address that must get the request: 2 stands for 127.0.0.2.
    // It shows which of the service hosts a login goes to.
    int listener;
    std::string path, query;
    Fields fields;
    // Empty by default, so a row can leave it out; such a row then demands that no authorization
    // header is sent.
    Fields headers = {};
  };
  // The session's own game, expected where the call names none or passes an empty one; the first
  // row passes "own" and must see that instead.
  const std::string G = "sessiongame";
  // Some rows pin edge cases. A null language or signature is sent as an empty value, not left
  // out. The WeGame id 18446744073709551615 is the largest unsigned 64-bit number, so a signed or
  // narrower conversion would show. guestLoginAsync with a null call must have finished when it
  // returns, as the checks read the stored login at once; loginAsync refuses a null call instead,
  // see EntryChecks.
  const Row rows[] = {
      {"password, client", [](ZeSession *x) { return x->loginSync("u", "pw-S3cret", true, "own"); }, 2, "/login.php",
       "",
       Fields{{"login", "u"},
              {"password", "pw-S3cret"},
              {"v", "2"},
              {"nojwt", "1"},
              {"client", SYSTEM_ID},
              {"game", "own"}}},
      {"password, declient, empty game", [](ZeSession *x) { return x->loginSync("u", "pw-S3cret", false, ""); }, 2,
       "/login.php", "",
       Fields{{"login", "u"},
              {"password", "pw-S3cret"},
              {"v", "2"},
              {"nojwt", "1"},
              {"declient", SYSTEM_ID},
              {"game", G}}},
      {"two-step", [](ZeSession *x) { return x->twoStepLoginSync("u", "pw-S3cret", "code-S3cret", true); }, 2,
       "/login.php", "",
       Fields{{"login", "u"},
              {"password", "pw-S3cret"},
              {"2step", "code-S3cret"},
              {"nojwt", "1"},
              {"client", SYSTEM_ID},
              {"game", G}}},
      {"token", [](ZeSession *x) { return x->tokenLoginSync("tok-S3cret"); }, 2, "/login_token.php", "",
       Fields{{"token", "tok-S3cret"}}},
      {"stoken", [](ZeSession *x) { return x->stokenLoginSync("stok-S3cret"); }, 4, "/login_stoken.php", "",
       Fields{{"stoken", "stok-S3cret"}}},
      {"SSO stoken", [](ZeSession *x) { return x->ssoStokenLoginSync("stok-S3cret"); }, 3, "/sso/LoginByStoken", "",
       Fields{{"stoken", "stok-S3cret"}, {"format", "auth"}}},
      {"external", [](ZeSession *x) { return x->externalLoginSync("bearer-S3cret"); }, 2, "/login_external.php", "",
       Fields{{"game", G}}, Fields{{"authorization", "Bearer bearer-S3cret"}}},
      {"guest", [](ZeSession *x) { return x->guestLoginSync("guest-S3cret-id", "", false); }, 2, "/login_guest.php", "",
       Fields{{"guest_id", guestHash}, {"sign", sha1sum("gprefix-S3cret" + guestHash)}, {"game", G}}},
      {"guest, nick, known, async without call",
       [](ZeSession *x) { return x->guestLoginAsync("guest-S3cret-id", nullptr, "gn", true); }, 2, "/login_guest.php",
       "",
       Fields{{"guest_id", guestHash},
              {"sign", sha1sum("gprefix-S3cret" + guestHash)},
              {"nick", "gn"},
              {"known", "1"},
              {"game", G}}},
      {"PSN", [](ZeSession *x) { return x->psnLoginSync("code-S3cret", "pg", 256, "fr"); }, 2, "/login_psn.php", "",
       Fields{{"code", "code-S3cret"}, {"issuer", "256"}, {"lang", "fr"}, {"game", "pg"}}},
      {"PSN, null lang", [](ZeSession *x) { return x->psnLoginSync("code-S3cret", "pg", -1, nullptr); }, 2,
       "/login_psn.php", "", Fields{{"code", "code-S3cret"}, {"issuer", "-1"}, {"lang", ""}, {"game", "pg"}}},
      {"Xbox", [](ZeSession *x) { return x->xboxLoginSync("auth-S3cret", "sig-S3cret"); }, 2, "/login_live.php", "",
       Fields{{"game", G}}, Fields{{"authorization", "auth-S3cret"}, {"signature", "sig-S3cret"}}},
      {"Xbox, null signature", [](ZeSession *x) { return x->xboxLoginSync("auth-S3cret", nullptr); }, 2,
       "/login_live.php", "", Fields{{"game", G}}, Fields{{"authorization", "auth-S3cret"}, {"signature", ""}}},
      {"Switch", [](ZeSession *x) { return x->nswitchLoginSync("tok-S3cret", "sn", "sg"); }, 2, "/login_nintendo.php",
       "", Fields{{"nick", "sn"}, {"lang", "en-US"}, {"game", "sg"}}, Fields{{"authorization", "Bearer tok-S3cret"}}},
      {"DMM", [](ZeSession *x) { return x->dmmLoginSync(true, "did", "tok-S3cret", "app", "dg"); }, 2, "/login_dmm.php",
       "", Fields{{"dmm_id", "did"}, {"dmm_token", "tok-S3cret"}, {"app_id", "app"}, {"game", "dg"}}},
      {"Epic", [](ZeSession *x) { return x->epicLoginSync("tok-S3cret", "eg"); }, 2, "/login_epic.php", "",
       Fields{{"epic_token", "tok-S3cret"}, {"game", "eg"}}},
      {"Apple", [](ZeSession *x) { return x->appleLoginSync("tok-S3cret"); }, 2, "/login_apple.php", "",
       Fields{{"id_token", "tok-S3cret"}, {"game", G}}},
      {"Google Play", [](ZeSession *x) { return x->googlePlayLoginSync("code-S3cret"); }, 2, "/login_googleplay.php",
       "", Fields{{"code", "code-S3cret"}, {"game", G}}},
      {"Google Play, Firebase id", [](ZeSession *x) { return x->googlePlayLoginSync("code-S3cret", "fid"); }, 2,
       "/login_googleplay.php", "", Fields{{"code", "code-S3cret"}, {"firebase_id", "fid"}, {"game", G}}},
      {"Facebook", [](ZeSession *x) { return x->facebookLoginSync("tok-S3cret", false); }, 2, "/login_facebook.php", "",
       Fields{{"fb_token", "tok-S3cret"}, {"game", G}}},
      {"Facebook, limited", [](ZeSession *x) { return x->facebookLoginSync("tok-S3cret", true); }, 2,
       "/login_facebook.php", "", Fields{{"fb_token", "tok-S3cret"}, {"limited", "1"}, {"game", G}}},
      {"Samsung", [](ZeSession *x) { return x->samsungLoginSync("tok-S3cret"); }, 2, "/login_samsung.php", "",
       Fields{{"samsung_token", "tok-S3cret"}, {"game", G}}},
      {"Huawei", [](ZeSession *x) { return x->huaweiLoginSync("tok-S3cret"); }, 2, "/login_huawei.php", "",
       Fields{{"hw_token", "tok-S3cret"}, {"game", G}}},
      {"KongZhong", [](ZeSession *x) { return x->kongZhongLoginSync("tok-S3cret"); }, 2, "/login.php", "",
       Fields{{"kz_token", "tok-S3cret"}, {"game", G}}},
      {"WeGame", [](ZeSession *x) { return x->wegameLoginSync(18446744073709551615ull, "ticket-S3cret"); }, 2,
       "/login_wegame.php", "",
       Fields{{"ticket", "ticket-S3cret"}, {"wegame_id", "18446744073709551615"}, {"game", G}}},
      {"WeGame, nick", [](ZeSession *x) { return x->wegameLoginSync(7, "ticket-S3cret", "wn"); }, 2,
       "/login_wegame.php", "", Fields{{"ticket", "ticket-S3cret"}, {"wegame_id", "7"}, {"nick", "wn"}, {"game", G}}},
  };
  for (const Row &r : rows)
  {
    // Each row starts with an empty record, so the request read further down is this row's own.
    // The answer is set after the reset, anew for each row.
    services->server->reset();
    answer(r.path, OK_ANSWER);
    // Puts the login back to "old"; otherwise "new" from the row before would satisfy the check
    // even if this login stored nothing.
    s->onLogin("old", "", "", "", "", "", "", "", 0, "", "", {});
    EXPECT_EQ(r.call(s), ZENMO2_OK) << r.name;
    EXPECT_EQ(s->login, "new") << r.name;
    SentRequest req = only();
    EXPECT_EQ(req.listener, "127.0.0." + std::to_string(r.listener)) << r.name;
    EXPECT_EQ(req.method, "POST") << r.name;
    EXPECT_EQ(req.path, r.path) << r.name;
    EXPECT_EQ(req.query, r.query) << r.name;
    // Equality of the whole form also catches a field that slips in, such as "known" or "nick"
    // where the caller gave none.
    EXPECT_EQ(req.form, r.fields) << r.name;
    // The count comes first because operator[] would insert an empty value for an absent header.
    // The Xbox row with a null signature expects a header that is present but empty, and "(none)"
    // keeps the two cases apart.
    for (const auto &[name, value] : r.headers)
      EXPECT_EQ(req.headers.count(name) ? req.headers[name] : "(none)", value) << r.name << " " << name;
    // A login that carries its token in the form must not send it, or one from an earlier row, as
    // a header too.
    if (r.headers.empty())
    {
      EXPECT_EQ(req.headers.count("authorization"), 0u) << r.name;
    }
  }
}

// Session settings that change the fields: the application id, the channel code and the login URL.
TEST_F(ZeSessionLoginRequests, SessionSettings)
{
  // A second session, because the application id and the distribution name are given at
  // construction. Compared with the two-step row of RequestTable, "gapp_id" and "distr" are added
  // and "nojwt" is absent; id 0 and an empty name, as in the fixture's session, send neither
  // field.
  ZeSession *other = new ZeSession("logins", "g7", 7, "dist");
  services->point(other);
  other->setOptionIntSync(ZENMO2_OPT_META, 0);
  answer("/login.php", OK_ANSWER);
  EXPECT_EQ(other->twoStepLoginSync("u", "pw-S3cret", "code-S3cret", false), ZENMO2_OK);
  EXPECT_EQ(only().form, (Fields{{"login", "u"},
                                 {"password", "pw-S3cret"},
                                 {"2step", "code-S3cret"},
                                 {"declient", SYSTEM_ID},
                                 {"game", "g7"},
                                 {"gapp_id", "7"},
                                 {"distr", "dist"}}));
  other->free();

  // The KongZhong login: the channel code added once, and never a second one.
  struct Row
  {
    const char *code, *loginQuery, *sentQuery;
  };
  // An empty code adds nothing. "cc7" opens a query where the URL has none and is joined with an
  // ampersand to "x=1"; a URL that already names a channelcode keeps its own value, "mine", and
  // the option is passed over.
  const Row rows[] = {
      {"", "", ""},
      {"cc7", "", "channelcode=cc7"},
      {"cc7", "?x=1", "x=1&channelcode=cc7"},
      {"cc7", "?channelcode=mine", "channelcode=mine"},
  };
  for (const Row &r : rows)
  {
    services->server->reset();
    s->setOptionStringSync(ZENMO2_OPT_CHANNEL_CODE, r.code);
    s->setOptionStringSync(ZENMO2_OPT_LOGIN_URL, (services->url(2, "/login.php") + r.loginQuery).c_str());
    EXPECT_EQ(s->kongZhongLoginSync("tok-S3cret"), ZENMO2_OK);
    EXPECT_EQ(only().query, r.sentQuery) << r.code << r.loginQuery;
  }
  EXPECT_EQ(ZeSession::KongZhongLoginAction::loginUrl("https://h/p#f", "c"), "https://h/p#f?channelcode=c");
}

// Answer -> status and what the password login stores.
TEST_F(ZeSessionLoginRequests, PasswordAnswers)
{
  struct Row
  {
    const char *body;
    // The number the call must return: 0 for success, 0xffff for an answer that can't be read or
    // has no more specific status.
    unsigned status;
    const char *login;   // stored login afterwards
    int fcm;             // stored fcm afterwards
    const char *message; // stored KongZhong message afterwards
  };
  // Each row starts from login "old", fcm 9 and message "old msg". A success without "fcm" stores
  // -1 rather than keeping 9. The psnrestricted tag turns an OK into 16 and nothing is stored. For
  // LOGINERROR a "msg" that isn't a string stores an empty text, while an absent one keeps the
  // old. A plain ERROR doesn't store its message here, though the KongZhong login does. The
  // bruteforce text makes FROZEN 12 instead of the 11 in the word table.
  const Row rows[] = {
      {R"({"status": "OK", "login": "new", "fcm": 3})", 0, "new", 3, "old msg"},
      {R"({"status": "OK", "login": "new"})", 0, "new", -1, "old msg"},
      {R"({"status": "OK", "login": "new", "tags": "a,psnrestricted"})", 16, "old", 9, "old msg"},
      {R"({"status": "LOGINERROR", "msg": "kz says no"})", 3, "old", 9, "kz says no"},
      {R"({"status": "LOGINERROR", "msg": 5})", 3, "old", 9, ""},
      {R"({"status": "LOGINERROR"})", 3, "old", 9, "old msg"},
      {R"({"status": "ERROR", "msg": "not stored"})", 0xffff, "old", 9, "old msg"},
      {R"({"status": "FROZEN", "error": "x Account bruteforce y"})", 12, "old", 9, "old msg"},
      {"<html>", 0xffff, "old", 9, "old msg"},
  };
  for (const Row &r : rows)
  {
    // All three stored values are set again for each row, so that a value left by the row before
    // can't pass for one that this answer stored or kept.
    oldUser();
    s->onKongZhongLogin(9);
    s->onKongZhongLoginFail("old msg");
    answer("/login.php", r.body);
    EXPECT_EQ(s->loginSync("u", "pw-S3cret", true), r.status) << r.body;
    EXPECT_EQ(s->login, r.login) << r.body;
    EXPECT_EQ(s->getKongZhongFcmSync(), r.fcm) << r.body;
    std::string message;
    s->getKongZhongMsgSync(message);
    EXPECT_EQ(message, r.message) << r.body;
  }

  // Every word of the status table, once.
  struct Word
  {
    const char *word;
    unsigned status;
  };
  // Two words may share a status: ALREADY and LOGININUSE are both 6. The match is case-sensitive,
  // so "ok" counts as unknown and gives 0xffff like the empty word; a success in lower case would
  // otherwise log the user in. The real "OK" follows the loop, where it also shows that the
  // refusals before it don't block a login.
  const Word words[] = {{"ERROR", 0xffff},     {"LOGINERROR", 3},      {"EXPIRED", 9},     {"NOMONEY", 10},
                        {"NOITEM", 5},         {"FROZEN", 11},         {"NOTOWNER", 13},   {"ERASED", 14},
                        {"PSNUNKNOWN", 15},    {"PSN_RESTRICTED", 16}, {"NOEULA", 17},     {"2STEP", 18},
                        {"BADPAYMENT", 19},    {"2STEPERROR", 22},     {"ALREADY", 6},     {"PAYLIMIT", 28},
                        {"NOTFOUND", 7},       {"BADDOMAIN", 29},      {"WRONGEMAIL", 30}, {"LOGININUSE", 6},
                        {"DOIINCOMPLETE", 31}, {"NEED_2STEP", 32},     {"RETRY", 33},      {"UPDATE", 34},
                        {"FORBIDDEN", 8},      {"ok", 0xffff},         {"", 0xffff}};
  for (const Word &w : words)
  {
    answer("/login.php", std::string(R"({"status": ")") + w.word + "\"}");
    EXPECT_EQ(s->loginSync("u", "pw-S3cret", true), w.status) << w.word;
  }
  answer("/login.php", OK_ANSWER);
  EXPECT_EQ(s->loginSync("u", "pw-S3cret", true), ZENMO2_OK);
}

// The platform hooks: what an answer stores, per login.
TEST_F(ZeSessionLoginRequests, PlatformHooks)
{
  answer("/login_psn.php", R"({"status": "OK", "psn_plus": true})");
  EXPECT_EQ(s->psnLoginSync("code-S3cret", "g", 1, "en"), ZENMO2_OK);
  EXPECT_TRUE(s->getPsnPlusStatusSync());
  // The flag is true from the answer before; one without "psn_plus" must set it back to false, not
  // leave it.
  answer("/login_psn.php", R"({"status": "OK"})");
  EXPECT_EQ(s->psnLoginSync("code-S3cret", "g", 1, "en"), ZENMO2_OK);
  EXPECT_FALSE(s->getPsnPlusStatusSync());

  // The flag arrives as the number 1 here and as a JSON true for PSN; both must read as true.
  answer("/login_live.php", R"({"status": "OK", "game_pass": 1})");
  EXPECT_EQ(s->xboxLoginSync("auth-S3cret", "sig-S3cret"), ZENMO2_OK);
  EXPECT_TRUE(s->getGamePassStatusSync());

  answer("/login_nintendo.php", R"({"status": "OK", "eshop_error": 2813, "eshop_msg": "shop closed"})");
  // An empty token and nick are accepted and the request goes out; only a null nick is refused, as
  // EntryChecks shows.
  EXPECT_EQ(s->nswitchLoginSync("", "", "g"), ZENMO2_OK);
  EXPECT_EQ(s->getNswitchEshopErrorCodeSync(), 2813);
  std::string text;
  s->getNswitchEshopErrorMessageSync(text);
  EXPECT_EQ(text, "shop closed");
  // An empty token still sends the bearer word.
  EXPECT_THAT(sentTo("/login_nintendo.php").back().headers["authorization"], testing::StartsWith("Bearer"));
  // Without "eshop_error" the next success must clear the stored code, so 2813 can't be mistaken
  // for an error of this login.
  answer("/login_nintendo.php", R"({"status": "OK"})");
  EXPECT_EQ(s->nswitchLoginSync("tok-S3cret", "n", "g"), ZENMO2_OK);
  EXPECT_EQ(s->getNswitchEshopErrorCodeSync(), 0);

  // KongZhong: fcm or -1; the message of every error status.
  answer("/login.php", R"({"status": "OK", "fcm": 1})");
  EXPECT_EQ(s->kongZhongLoginSync("tok-S3cret"), ZENMO2_OK);
  EXPECT_EQ(s->getKongZhongFcmSync(), 1);
  answer("/login.php", R"({"status": "OK"})");
  EXPECT_EQ(s->kongZhongLoginSync("tok-S3cret"), ZENMO2_OK);
  EXPECT_EQ(s->getKongZhongFcmSync(), -1);
  // The same answer leaves the message untouched in the password login, see PasswordAnswers; here
  // the message of an ERROR is kept.
  answer("/login.php", R"({"status": "ERROR", "msg": "kz error"})");
  EXPECT_EQ(s->kongZhongLoginSync("tok-S3cret"), 0xffff);
  s->getKongZhongMsgSync(text);
  EXPECT_EQ(text, "kz error");
  // The WeGame login stores its error text in the same place as the KongZhong one, so it is read
  // through the same getter and replaces "kz error".
  answer("/login_wegame.php", R"({"status": "EXPIRED", "msg": "wegame error"})");
  EXPECT_EQ(s->wegameLoginSync(1, "ticket-S3cret"), 9u);
  s->getKongZhongMsgSync(text);
  EXPECT_EQ(text, "wegame error");

  // WeGame: the caller's id, not the answer's.
  answer("/login_wegame.php", R"({"status": "OK", "wegame_id": 5})");
  // The id needs more than 32 bits, so a cut to 32 bits would show as well as a mix-up with the
  // answer's 5.
  EXPECT_EQ(s->wegameLoginSync(1234567890123ull, "ticket-S3cret"), ZENMO2_OK);
  EXPECT_EQ(s->wegameId, 1234567890123ull);

  // The Xbox link: the status only, the user as it was.
  oldUser();
  // The answer carries a login and a token on purpose: had the link request read it as a login
  // does, "old" and "old-token" would be replaced.
  answer("/live_link.php", R"({"status": "OK", "login": "new", "token": "answer-tok-S3cret"})");
  EXPECT_EQ(s->linkXboxSync("xl", "auth-S3cret", "sig-S3cret"), ZENMO2_OK);
  EXPECT_EQ(s->login, "old");
  EXPECT_EQ(s->token, "old-token");
  SentRequest link = sentTo("/live_link.php").back();
  EXPECT_EQ(link.form, (Fields{{"game", "sessiongame"}, {"login", "xl"}}));
  EXPECT_EQ(link.headers["authorization"], "auth-S3cret");
  EXPECT_EQ(link.headers["signature"], "sig-S3cret");
  answer("/live_link.php", R"({"status": "NOTOWNER"})");
  EXPECT_EQ(s->linkXboxSync("xl", "auth-S3cret", nullptr), 13u);

  // The token login does not refuse a PSN-restricted account.
  answer("/login_token.php", R"({"status": "OK", "login": "new", "tags": "psnrestricted"})");
  EXPECT_EQ(s->tokenLoginSync("tok-S3cret"), ZENMO2_OK);
  EXPECT_EQ(s->login, "new");

  // The URLs the Xbox requests post to.
  s->getXboxLoginUrlSync(text);
  EXPECT_EQ(text, services->url(2, "/login_live.php"));
  s->getXboxLinkUrlSync(text);
  EXPECT_EQ(text, services->url(2, "/live_link.php"));
}

// Refused before any request: argument checks, a missing prefix, no user; Tencent is not available.
TEST_F(ZeSessionLoginRequests, EntryChecks)
{
  Zenmo2AsyncCall call;
  CbRecorder cb;
  call.cb = &cb;
  // Any ticket that isn't null will do: it passes the argument check, so that the refusal comes
  // from the user who isn't there.
  const char zeros[3] = {0, 0, 0};
  struct Row
  {
    const char *name;
    std::function<Zenmo2Status(ZeSession *)> call;
    unsigned status;
  };
  // Status 2 is for bad arguments and 4 for no user. The link token shows the order of the checks:
  // a null ticket gives 2 although no user is logged in either, and with a valid ticket the absent
  // user gives 4. The nine-character guest id is one short of the shortest accepted, tested
  // further down.
  const Row rows[] = {
      {"login without password", [](ZeSession *x) { return x->loginSync("u", "", true); }, 2},
      {"login async without call", [](ZeSession *x) { return x->loginAsync("u", "pw", true, nullptr); }, 2},
      {"two-step without code", [](ZeSession *x) { return x->twoStepLoginSync("u", "pw", nullptr, true); }, 2},
      {"guest id of 9", [](ZeSession *x) { return x->guestLoginSync("123456789", "", false); }, 2},
      {"Firebase without prefix", [](ZeSession *x) { return x->firebaseLoginSync("fid", false); }, 2},
      {"Switch null nick", [](ZeSession *x) { return x->nswitchLoginSync("t", nullptr, "g"); }, 2},
      {"Steam null ticket", [](ZeSession *x) { return x->steamLoginSync(true, nullptr, 3, 1, "en", "n", false); }, 2},
      {"link token null ticket",
       [](ZeSession *x)
       {
         std::string out;
         return x->getSteamLinkTokenSync(nullptr, 3, 1, out);
       },
       2},
      {"link token without user",
       [&](ZeSession *x)
       {
         std::string out;
         return x->getSteamLinkTokenSync(zeros, 3, 1, out);
       },
       4},
      {"two-step code without pending data",
       [](ZeSession *x)
       {
         // A failed request for the code must leave the caller's string alone, not empty it.
         std::string out = "untouched";
         Zenmo2Status st = x->getTwoStepCodeSync(out);
         EXPECT_EQ(out, "untouched");
         return st;
       },
       0xffff},
      {"Tencent", [](ZeSession *x) { return x->tencentLoginSync(); }, 0xffff},
      {"Tencent with a call record", [&](ZeSession *x) { return x->tencentLoginAsync(&call); }, 0xffff},
  };
  for (const Row &r : rows) EXPECT_EQ(r.call(s), r.status) << r.name;
  EXPECT_TRUE(sent().empty());
  // Of the refused calls only the one with a call record reports through the callback, and exactly
  // once, besides returning the status. No wait is needed, so the callback has run by the time the
  // call returns.
  ASSERT_EQ(cb.all().size(), 1u);
  EXPECT_EQ(cb.all()[0].msg, ZENMO2_MSG_TENCENT_LOGIN);
  EXPECT_EQ(cb.all()[0].status, 0xffff);

  // Accepted: a guest id of exactly 10 characters; Firebase once its prefix is set, signed over prefix + id.
  EXPECT_EQ(s->guestLoginSync("1234567890", "", false), ZENMO2_OK);
  // Until now the prefix was unset and the same login gave 2. The signature is taken over
  // "fprefix-S3cretfid", the two literals being joined by the compiler; unlike the guest id, the
  // Firebase id goes in unhashed and is itself sent in the form.
  s->setOptionStringSync(ZENMO2_OPT_FIREBASE_PREFIX, "fprefix-S3cret");
  EXPECT_EQ(s->firebaseLoginSync("fid", true), ZENMO2_OK);
  EXPECT_EQ(sentTo("/login_firebase.php").back().form, (Fields{{"firebase_id", "fid"},
                                                               {"sign", sha1sum("fprefix-S3cret"
                                                                                "fid")},
                                                               {"known", "1"},
                                                               {"game", "sessiongame"}}));
}

// A password login that fails to start has still cleared the pending two-step data.
class NoStartLogin : public ZeSession::LoginAction
{
public:
  using LoginAction::LoginAction;
  // A null result stands for a request that didn't start, which makes run() return false.
  // Everything run() does before sending is still the real action's code.
  void *doPost(const std::string &, const ZeHttp::Params &) override { return nullptr; }
};

// The two-step states: "2STEP", the code twice, the second step, and the next password login's clear.
TEST_F(ZeSessionLoginRequests, TwoStepStates)
{
  // "userId" is a number here and a string in OverlappingSteps; both forms are accepted.
  // "hasTwoStepEmail" as 1 counts as true, and the absent "hasIVR" leaves its flag false.
  answer("/login.php", R"({"status": "2STEP", "userId": 77, "requestId": "rq-1", "hasOvPass": true,
                            "hasTwoStepEmail": 1})");
  oldUser();
  EXPECT_EQ(s->loginSync("u", "pw-S3cret", true), 18u);
  EXPECT_EQ(s->login, "old");
  EXPECT_TRUE(s->isHasTwoStepRequest());
  EXPECT_TRUE(s->isHasOrvantaPassTwoStepTypeSync());
  EXPECT_TRUE(s->isHasEmailTwoStepTypeSync());
  EXPECT_FALSE(s->isHasIVAssistantTwoStepTypeSync());

  // For the code request the text decides, not the status word: ERROR with a "Message" succeeds,
  // OK without one fails with 0xffff, and a "Message" that isn't a string succeeds with an empty
  // text.
  answer("/api/auth/requestTwoStep", R"({"status": "ERROR", "Message": "code sent"})");
  // Asking twice must work, since a request for the code doesn't use up the pending data.
  for (int i = 0; i < 2; i++)
  {
    std::string message;
    EXPECT_EQ(s->getTwoStepCodeSync(message), ZENMO2_OK);
    EXPECT_EQ(message, "code sent");
  }
  // The pointer form stays null on failure. On success the caller owns the text, even an empty
  // one, and has to free it.
  IZenmo2String *text = nullptr;
  answer("/api/auth/requestTwoStep", R"({"status": "OK"})");
  EXPECT_EQ(s->getTwoStepCodeSync(&text), 0xffff);
  EXPECT_EQ(text, nullptr);
  answer("/api/auth/requestTwoStep", R"({"Message": 5})");
  EXPECT_EQ(s->getTwoStepCodeSync(&text), ZENMO2_OK);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text->string(), "");
  text->free();
  std::vector<SentRequest> codes = sentTo("/api/auth/requestTwoStep");
  // Two from the loop and two from the pointer form; the one that failed was sent too, as only its
  // answer was at fault.
  ASSERT_EQ(codes.size(), 4u);
  EXPECT_EQ(codes[0].method, "GET");
  // The hyphen of "rq-1" is percent-encoded, with lower-case hex digits, and the number 77 is sent
  // as plain text.
  EXPECT_EQ(codes[0].query, "requestId=rq%2d1&userId=77");

  // The second step logs in and leaves the pending data; it never touches the fcm value.
  s->onKongZhongLogin(4);
  answer("/login.php", R"({"status": "OK", "login": "new"})");
  EXPECT_EQ(s->twoStepLoginSync("u", "pw-S3cret", "code-S3cret", true), ZENMO2_OK);
  EXPECT_EQ(s->login, "new");
  EXPECT_EQ(s->getKongZhongFcmSync(), 4);
  EXPECT_TRUE(s->isHasTwoStepRequest());

  // A password login clears it before it sends, also when it does not start.
  NoStartLogin action(*s, ZeSession::LOGIN, ZENMO2_MSG_LOGIN, nullptr, nullptr, false);
  EXPECT_FALSE(action.run("u", "pw-S3cret", true, ""));
  EXPECT_FALSE(s->isHasTwoStepRequest());
  EXPECT_FALSE(s->isHasOrvantaPassTwoStepTypeSync());
  EXPECT_FALSE(s->isHasEmailTwoStepTypeSync());

  // "2STEP" without "userId": the pending state can't be used, the code request sends nothing.
  answer("/login.php", R"({"status": "2STEP", "requestId": "rq-2", "hasIVR": true})");
  EXPECT_EQ(s->loginSync("u", "pw-S3cret", true), 18u);
  EXPECT_FALSE(s->isHasTwoStepRequest());
  EXPECT_TRUE(s->isHasIVAssistantTwoStepTypeSync());
  std::string message;
  EXPECT_EQ(s->getTwoStepCodeSync(message), 0xffff);
  EXPECT_EQ(sentTo("/api/auth/requestTwoStep").size(), 4u);
}

// The Steam ticket: sent byte for byte; the token part always present; the link token's answers.
TEST_F(ZeSessionLoginRequests, SteamTickets)
{
  // The zero bytes would end a C string after the first character, and 0xff isn't valid UTF-8, so
  // handling the ticket as text would damage it. In hex the five bytes are 74 00 ff 00 78.
  std::vector<char> ticket = {'t', 0, '\xff', 0, 'x'};
  answer("/login_steam.php", OK_ANSWER);
  std::vector<char> copy = ticket;
  EXPECT_EQ(s->steamLoginSync(false, copy.data(), unsigned(copy.size()), 480, "en", "sn", false), ZENMO2_OK);
  SentRequest login = sentTo("/login_steam.php").back();
  EXPECT_EQ(login.formHex["code"], "7400ff0078");
  // The binary part has been compared in hex; without it the remaining fields can be compared
  // exactly as text.
  login.form.erase("code");
  EXPECT_EQ(login.form,
            (Fields{{"token", ""}, {"app_id", "480"}, {"lang", "en"}, {"nick", "sn"}, {"game", "sessiongame"}}));
  EXPECT_THAT(login.headers["content-type"], testing::StartsWith("multipart/form-data"));
  // The first argument now asks for the current user's token, which the login before has just
  // stored; with false the "token" part was sent empty. The last argument adds "known".
  EXPECT_EQ(s->steamLoginSync(true, copy.data(), unsigned(copy.size()), 480, "en", "sn", true), ZENMO2_OK);
  login = sentTo("/login_steam.php").back();
  EXPECT_EQ(login.form["token"], "answer-tok-S3cret");
  EXPECT_EQ(login.form["known"], "1");

  struct Row
  {
    const char *body;
    unsigned status;
    // Null means that no text may be handed out, whatever the answer contains.
    const char *token;
  };
  // An OK needs a token that isn't empty, otherwise it turns into 0xffff. With LOGINERROR the
  // status wins and the token in the answer is ignored.
  const Row rows[] = {
      {R"({"status": "OK", "token": "link-1"})", 0, "link-1"},
      {R"({"status": "OK", "token": ""})", 0xffff, nullptr},
      {R"({"status": "OK"})", 0xffff, nullptr},
      {R"({"status": "LOGINERROR", "token": "link-1"})", 3, nullptr},
      {"nope", 0xffff, nullptr},
  };
  for (const Row &r : rows)
  {
    answer("/steam_link.php", r.body);
    // Both forms are tried on the same answer: on failure the string keeps "untouched" and the
    // pointer stays null.
    std::string out = "untouched";
    EXPECT_EQ(s->getSteamLinkTokenSync(ticket.data(), unsigned(ticket.size()), 9, out), r.status) << r.body;
    EXPECT_EQ(out, r.token ? r.token : "untouched") << r.body;
    IZenmo2String *text = nullptr;
    EXPECT_EQ(s->getSteamLinkTokenSync(ticket.data(), unsigned(ticket.size()), 9, &text), r.status) << r.body;
    EXPECT_EQ(text != nullptr, r.token != nullptr) << r.body;
    if (text)
    {
      EXPECT_STREQ(text->string(), r.token);
      text->free();
    }
  }
  SentRequest link = sentTo("/steam_link.php").back();
  EXPECT_EQ(link.formHex["code"], "7400ff0078");
  EXPECT_EQ(link.form["token"], "answer-tok-S3cret");
  EXPECT_EQ(link.form["app_id"], "9");
  // Ticket, token and application id are the whole form; the language, nick and game of the Steam
  // login are not sent here.
  EXPECT_EQ(link.form.size(), 3u);

  // The asynchronous form hands the text to the callback.
  answer("/steam_link.php", R"({"status": "OK", "token": "link-2"})");
  CbRecorder cb;
  Zenmo2AsyncCall call;
  call.cb = &cb;
  ASSERT_EQ(s->getSteamLinkTokenAsync(ticket.data(), unsigned(ticket.size()), 9, &call), ZENMO2_OK);
  ASSERT_TRUE(cb.waitCalls(1));
  CbRecorder::Call got = cb.all()[0];
  EXPECT_EQ(got.msg, ZENMO2_MSG_STEAM_LINK_TOKEN);
  EXPECT_EQ(got.status, 0);
  // The callback passes the text as a plain pointer, so the receiver casts it back according to
  // the message id, and then owns it and must free it.
  auto *token = static_cast<IZenmo2String *>(const_cast<void *>(got.data));
  ASSERT_NE(token, nullptr);
  EXPECT_STREQ(token->string(), "link-2");
  token->free();
}

// With the login fallback on and the primary closed, the marked logins retry on 127.0.0.3; the others never do.
TEST_F(ZeSessionLoginRequests, Fallback)
{
  s->setOptionIntSync(ZENMO2_OPT_LOGIN_FALLBACK, 1);
  s->setOptionStringSync(ZENMO2_OPT_LOGIN_FALLBACK_IP, "127.0.0.3");
  // Nothing listens on 127.0.0.7; the host rewrite keeps each URL's port.
  s->setOptionStringSync(ZENMO2_OPT_AUTH_HOST, "127.0.0.7");
  s->setOptionStringSync(ZENMO2_OPT_API_HOST, "127.0.0.7");
  s->setOptionStringSync(ZENMO2_OPT_SSO_HOST, "127.0.0.7");
  s->setOptionStringSync(ZENMO2_OPT_WEGAME_LOGIN_URL, ("https://" + hostPort(7) + "/login_wegame.php").c_str());
  std::vector<char> ticket = {'t'};
  struct Row
  {
    const char *name;
    std::function<Zenmo2Status(ZeSession *)> call;
    bool fallback;
  };
  const Row rows[] = {
      {"password", [](ZeSession *x) { return x->loginSync("u", "pw-S3cret", true); }, true},
      {"two-step", [](ZeSession *x) { return x->twoStepLoginSync("u", "pw-S3cret", "c", true); }, true},
      {"token", [](ZeSession *x) { return x->tokenLoginSync("tok-S3cret"); }, true},
      {"external", [](ZeSession *x) { return x->externalLoginSync("bearer-S3cret"); }, true},
      {"guest", [](ZeSession *x) { return x->guestLoginSync("guest-S3cret-id", "", false); }, true},
      {"PSN", [](ZeSession *x) { return x->psnLoginSync("c", "g", 1, ""); }, true},
      {"Switch", [](ZeSession *x) { return x->nswitchLoginSync("t", "n", "g"); }, true},
      {"DMM", [](ZeSession *x) { return x->dmmLoginSync(true, "i", "t", "a", "g"); }, true},
      {"Epic", [](ZeSession *x) { return x->epicLoginSync("t", "g"); }, true},
      {"Apple", [](ZeSession *x) { return x->appleLoginSync("t"); }, true},
      {"Google Play", [](ZeSession *x) { return x->googlePlayLoginSync("c"); }, true},
      {"Facebook", [](ZeSession *x) { return x->facebookLoginSync("t", false); }, true},
      {"Samsung", [](ZeSession *x) { return x->samsungLoginSync("t"); }, true},
      {"Huawei", [](ZeSession *x) { return x->huaweiLoginSync("t"); }, true},
      {"Steam", [&](ZeSession *x) { return x->steamLoginSync(false, ticket.data(), 1, 1, "en", "n", false); }, true},
      {"stoken", [](ZeSession *x) { return x->stokenLoginSync("stok-S3cret"); }, false},
      {"SSO stoken", [](ZeSession *x) { return x->ssoStokenLoginSync("stok-S3cret"); }, false},
      {"Xbox", [](ZeSession *x) { return x->xboxLoginSync("auth-S3cret", "sig-S3cret"); }, false},
      {"Xbox link", [](ZeSession *x) { return x->linkXboxSync("l", "auth-S3cret", "sig-S3cret"); }, false},
      {"KongZhong", [](ZeSession *x) { return x->kongZhongLoginSync("tok-S3cret"); }, false},
      {"WeGame", [](ZeSession *x) { return x->wegameLoginSync(1, "ticket-S3cret"); }, false},
  };
  for (const Row &r : rows)
  {
    services->server->reset();
    EXPECT_EQ(r.call(s), r.fallback ? 0u : 0xffffu) << r.name;
    std::vector<SentRequest> all = sent();
    // The failed first attempt leaves no trace in the record because nothing listens there, so a
    // single request means the retry alone.
    ASSERT_EQ(all.size(), r.fallback ? 1u : 0u) << r.name;
    if (r.fallback)
    {
      EXPECT_EQ(all[0].listener, "127.0.0.3") << r.name;
    }
  }
  s->firebaseLoginSync("fid", false); // refused: no prefix
  s->setOptionStringSync(ZENMO2_OPT_FIREBASE_PREFIX, "fprefix-S3cret");
  services->server->reset();
  EXPECT_EQ(s->firebaseLoginSync("fid", false), ZENMO2_OK);
  EXPECT_EQ(sent().size(), 1u);
  // The link token falls back too; it needs the user the last login made.
  answer("/steam_link.php", R"({"status": "OK", "token": "link-1"})");
  std::string link;
  EXPECT_EQ(s->getSteamLinkTokenSync(ticket.data(), 1, 1, link), ZENMO2_OK);
  EXPECT_EQ(link, "link-1");
}

// The password login and the second step overlap while readers watch the two-step data and the user: every read
// sees one whole state.
TEST_F(ZeSessionLoginRequests, OverlappingSteps)
{
  s->setOptionIntSync(ZENMO2_OPT_HTTP_VERBOSE, 0);
  oldUser();
  answer("/login.php", R"({"status": "2STEP", "userId": "U1", "requestId": "R1", "hasOvPass": true,
                            "hasTwoStepEmail": true, "hasIVR": true})");
  // The pending state is complete before the readers start, so from their first read on it is
  // either whole or wholly cleared.
  ASSERT_EQ(s->loginSync("u", "pw-S3cret", true), 18u);
  std::atomic<bool> stop{false};
  // The readers only count; the main thread judges the totals once they have all ended.
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++)
    readers.emplace_back(
        [&]
        {
          while (!stop)
          {
            // The queries, for the race detector; the whole state is read at once below.
            s->isHasTwoStepRequest();
            s->isHasEmailTwoStepTypeSync();
            s->getUserTokenSync()->free();
            // All fields are read under a single hold of the session's lock. Separate getter calls
            // could fall on either side of a write and show a mix that was never stored.
            std::lock_guard<ZeCriticalSection> guard(s->lock);
            bool cleared = s->twoStepRequestId.empty() && s->twoStepUserId.empty() && !s->twoStepOrvantaPass &&
                           !s->twoStepEmail && !s->twoStepIvAssistant;
            bool pending = s->twoStepRequestId == "R1" && s->twoStepUserId == "U1" && s->twoStepOrvantaPass &&
                           s->twoStepEmail && s->twoStepIvAssistant;
            // Login and token must belong together: "old" with "answer-tok-S3cret" would mean that
            // one was written without the other.
            bool user = (s->login == "old" && s->token == "old-token") ||
                        (s->login == "new" && s->token == "answer-tok-S3cret");
            if (!(cleared || pending) || !user) torn++;
            reads++;
          }
        });
  for (int round = 0; round < 5; round++)
  {
    // The delay keeps the first request open while the second starts. Both read this answer, and
    // its values are the same each round, so the pending state looks alike whichever ends last.
    answer("/login.php", R"({"status": "2STEP", "userId": "U1", "requestId": "R1", "hasOvPass": true,
                              "hasTwoStepEmail": true, "hasIVR": true})",
           "", "\"delayMs\": 20");
    CbRecorder first, second;
    Zenmo2AsyncCall a, b;
    a.cb = &first;
    b.cb = &second;
    ASSERT_EQ(s->loginAsync("u", "pw-S3cret", true, &a), ZENMO2_OK);
    ASSERT_EQ(s->twoStepLoginAsync("u", "pw-S3cret", "code-S3cret", true, &b), ZENMO2_OK);
    ASSERT_TRUE(first.waitCalls(1));
    ASSERT_TRUE(second.waitCalls(1));
    EXPECT_EQ(first.all()[0].status, 18);
    EXPECT_EQ(second.all()[0].status, 18);
    // The slots free once the requests have ended, a moment after their callbacks; only this thread sweeps.
    ASSERT_TRUE(static_cast<ZeSession::AsyncAction *>(a.handle)->event.wait(30000));
    ASSERT_TRUE(static_cast<ZeSession::AsyncAction *>(b.handle)->event.wait(30000));
    // The second step's own answer: the same path, so it too read "2STEP"; a plain OK ends the round.
    answer("/login.php", OK_ANSWER);
    // Stores the "new" user, and oldUser() then changes back, so the readers meet both changes in
    // each round. The pending data stays until the next round's password login clears it.
    EXPECT_EQ(s->twoStepLoginSync("u", "pw-S3cret", "code-S3cret", true), ZENMO2_OK);
    oldUser();
  }
  // The readers loop until this is set, so it must come before the joins.
  stop = true;
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Without a single read, zero torn states would prove nothing.
  EXPECT_GT(reads.load(), 0);
}
} // namespace
