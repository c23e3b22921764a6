// The login answer and the common login fields, through test login requests posting to the service stand-in:
// one with the tags check on (as the password login), one with it off (as the Steam login), one multipart form.
#include "sessionTestActions.h"
#include "sessionTestUtil.h"
#include "testUtil.h"

#include <gmock/gmock.h>

#include <ctime>

namespace
{
class ZeSessionLogin : public ServiceTest
{
protected:
  ZeSessionLogin() : ServiceTest(new ZeSession("login", "sessiongame", 12, "steam")) {}

  // Posts a login whose answer is `body`; the request's status.
  Zenmo2Status login(const std::string &body, bool tagsCheck)
  {
    answer("/login.php", body);
    TestLoginAction action(*s, tagsCheck ? ZeSession::LOGIN : ZeSession::STEAM_LOGIN, ZENMO2_MSG_LOGIN, nullptr,
                           nullptr, false);
    action.tagsCheck = tagsCheck;
    EXPECT_TRUE(action.run(s->urls[ZeSession::LOGIN], ZeHttp::Params{}));
    EXPECT_TRUE(action.event.wait(60000));
    return action.status;
  }
  // The form fields of the last request the stand-in saw.
  ZeParserVal lastForm()
  {
    ZeJson log;
    services->server->log(log);
    return log.root.a().empty() ? ZeParserVal() : log.root.a().back().at("form");
  }

  std::map<std::string, std::string> formFields()
  {
    ZeParserVal form = lastForm();
    std::map<std::string, std::string> fields;
    for (const auto &f : form.o()) fields[f.first] = f.second.s();
    return fields;
  }
};

const char *FULL = R"({"status": "OK", "login": "l@x", "nick": "Nick", "user_id": "42", "token": "T", "jwt": "J",
  "lang": "de", "country": "AT", "token_exp": 3600, "nickorig": "NickO", "nicksfx": "#1", "tags": "a,b",
  "meta": {"k": "v", "n": 5}})";

TEST_F(ZeSessionLogin, OkStoresEverything)
{
  int64_t before = time(nullptr);
  EXPECT_EQ(login(FULL, true), ZENMO2_OK);
  int64_t after = time(nullptr);
  EXPECT_EQ(s->getStateSync(), 1u);
  EXPECT_EQ(s->login, "l@x");
  EXPECT_EQ(s->nick, "Nick");
  EXPECT_EQ(s->userId, "42");
  EXPECT_EQ(s->token, "T");
  EXPECT_EQ(s->jwt, "J");
  EXPECT_EQ(s->lang, "de");
  EXPECT_EQ(s->country, "AT");
  EXPECT_EQ(s->nickOrig, "NickO");
  EXPECT_EQ(s->nickSuffix, "#1");
  EXPECT_EQ(s->tags, "a,b");
  EXPECT_EQ(s->tokenLifeTime, 3600);
  EXPECT_GE(s->tokenExpirationTime, before + 3600);
  EXPECT_LE(s->tokenExpirationTime, after + 3600);
  EXPECT_EQ(s->meta, (ZeSession::Meta{{"k", "v"}, {"n", "5"}}));
}

// Answer -> status, and whether the earlier login's data stayed.
TEST_F(ZeSessionLogin, AnswerTable)
{
  struct Row
  {
    const char *body;
    bool tagsCheck;
    unsigned status;
    bool stored;
  };
  const Row rows[] = {
      {R"({"status": "FROZEN", "error": "Login locked: Account bruteforce protection"})", true, 12, false},
      {R"({"status": "FROZEN", "error": "Account frozen"})", true, 11, false},
      {R"({"status": "OK", "login": "new", "tags": "x,psnrestricted,y"})", true, 16, false},
      {R"({"status": "OK", "login": "new", "tags": "x,psnrestricted,y"})", false, 0, true},
      {R"({"status": "OK", "login": "new", "tags": "notpsnrestricted,psnrestrictedx"})", true, 0, true},
      {"not json", true, 0xffff, false},
      {R"({"status": "UNHEARD_OF"})", true, 0xffff, false},
      {R"({"status": "BADPAYMENT"})", true, 19, false},
  };
  for (const Row &r : rows)
  {
    s->onLogin("old", "", "", "", "", "", "", "", 0, "", "", {{"m", "1"}});
    EXPECT_EQ(login(r.body, r.tagsCheck), r.status) << r.body;
    EXPECT_EQ(s->login, r.stored ? "new" : "old") << r.body;
    EXPECT_EQ(s->getStateSync(), 1u);
  }
}

TEST_F(ZeSessionLogin, MissingMembersAndTheMetaSwitch)
{
  int64_t before = time(nullptr);
  EXPECT_EQ(login(R"({"status": "OK"})", true), ZENMO2_OK);
  EXPECT_EQ(s->getStateSync(), 1u);
  EXPECT_EQ(s->token, "");
  EXPECT_EQ(s->tokenLifeTime, 0);
  EXPECT_GE(s->tokenExpirationTime, before);
  EXPECT_LE(s->tokenExpirationTime, int64_t(time(nullptr)));
  EXPECT_TRUE(s->meta.empty());

  // A value of another type reads as its text or integer form.
  EXPECT_EQ(login(R"({"status": "OK", "token": 77, "token_exp": "120", "meta": {"a": true, "b": [1]}})", true),
            ZENMO2_OK);
  EXPECT_EQ(s->token, "77");
  EXPECT_EQ(s->tokenLifeTime, 120);

  // Switched off, "meta" is not read and the store empties.
  EXPECT_EQ(login(FULL, true), ZENMO2_OK);
  EXPECT_FALSE(s->meta.empty());
  s->setOptionIntSync(ZENMO2_OPT_META, 0);
  EXPECT_EQ(login(FULL, true), ZENMO2_OK);
  EXPECT_TRUE(s->meta.empty());
  EXPECT_EQ(lastForm().in("meta"), false);
}

// Session -> the fields the stand-in recorded.
TEST_F(ZeSessionLogin, CommonFields)
{
  struct Row
  {
    const char *app, *game;
    unsigned id;
    const char *distr;
    bool meta;
    const char *callGame;
    std::map<std::string, std::string> expected;
  };
  const Row rows[] = {
      {"a", "", 0, "", true, nullptr, {{"game", ""}, {"meta", "1"}, {"user", "u"}}},
      {"a", "", 0, "", false, nullptr, {{"game", ""}, {"user", "u"}}},
      {"a", "g", 0xFFFFFFFFu, "d", false, "", {{"game", "g"}, {"distr", "d"}, {"user", "u"}}},
      {"a", "g", 7, "", true, "own", {{"game", "own"}, {"gapp_id", "7"}, {"meta", "1"}, {"user", "u"}}},
  };
  for (const Row &r : rows)
  {
    ZeSession *session = new ZeSession(r.app, r.game, r.id, r.distr);
    session->setOptionIntSync(ZENMO2_OPT_META, r.meta);
    TestLoginAction action(*session, ZeSession::LOGIN, ZENMO2_MSG_LOGIN, nullptr, nullptr, false);
    // A field already in the form is overwritten.
    ASSERT_TRUE(
        action.run(services->url(2, "/login.php"), ZeHttp::Params{{"user", "u"}, {"game", "stale"}}, r.callGame));
    ASSERT_TRUE(action.event.wait(60000));
    EXPECT_EQ(formFields(), r.expected) << r.game << "/" << r.id;
    session->free();
  }

  // The multipart form carries the same fields.
  TestLoginAction action(*s, ZeSession::STEAM_LOGIN, ZENMO2_MSG_STEAM_LOGIN, nullptr, nullptr, false);
  ZeFormData form;
  form["ticket"] = std::string("abc");
  ASSERT_TRUE(action.run(services->url(2, "/login_steam.php"), form, nullptr));
  ASSERT_TRUE(action.event.wait(60000));
  EXPECT_EQ(formFields(),
            (std::map<std::string, std::string>{
                {"distr", "steam"}, {"game", "sessiongame"}, {"gapp_id", "12"}, {"meta", "1"}, {"ticket", "abc"}}));
}
} // namespace
