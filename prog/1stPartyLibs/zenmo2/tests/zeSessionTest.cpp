// The session object: interfaces, factories, stored data with its getters and setters, the sweep, stopping a kind
// and the release, with a test request record in the slots.
#include "testUtil.h"

#include <zenmo2/zeSession.h>
#include <zenmo2/zeSystem.h>

#include <gmock/gmock.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <thread>

namespace
{
// A request whose stop() asks a completer to finish it; it stands in for the framework's requests.
class TestAction : public ZeSession::AsyncAction
{
public:
  // Each test request carries the login message whatever its id is, so only the id tells the kinds
  // apart here.
  TestAction(ZeSession &s, ZeSession::ActionId id, IZenmo2Cb *cb = nullptr) : AsyncAction(s, id, ZENMO2_MSG_LOGIN, cb)
  {
  }
  // Only counts the call and leaves the event unset, so code that stops a begun request keeps
  // waiting until the test sets the event itself. The counter is atomic because one thread calls
  // stop() while another reads the count.
  void stop() override { stops++; }
  std::atomic<int> stops{0};
};

// The session lives on the heap and the tests give it up through free(), which also deals with
// whatever is left in the slots.
ZeSession *newSession(const char *app = "app", const char *game = "game", unsigned id = 5, const char *distr = "d")
{
  return new ZeSession(app, game, id, distr);
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
int countLines(LogCapture &log, const std::string &text)
{
  int n = 0;
  for (const std::string &line : log.redirected())
    if (line.find(text) != std::string::npos) n++;
  return n;
}

TEST(ZeSession, InterfacesAreTheObjectsOwnBases)
{
  ZeSession *s = newSession();
  IZenmo2Session *session = s;
  // The casts shift the pointer to the matching base, so equality shows that the getters hand out
  // the session itself and no helper object.
  EXPECT_EQ(session->user(), static_cast<IZenmo2UserProc *>(s));
  EXPECT_EQ(session->item(), static_cast<IZenmo2ItemProc *>(s));
  EXPECT_EQ(session->user(), session->user());
  EXPECT_EQ(session->item(), session->item());
  EXPECT_EQ(session->getStateSync(), 0u);
  // -1 is the value before a KongZhong login; the account getter depends on it, see
  // ProviderSettersAndGetters.
  EXPECT_EQ(session->getKongZhongFcmSync(), -1);
  EXPECT_EQ(s->wegameId, 0u);
  EXPECT_EQ(session->getUserTokenExpirationTime(), 0);
  session->free();
}

TEST(ZeSession, FactoriesStoreNameGameIdAndTag)
{
  struct Row
  {
    IZenmo2Session *session;
    const char *app, *game;
    unsigned id;
    const char *distr;
  };
  LogCapture log;
  // The source for the two copying rows. It is also a row itself, so the loop at the end frees it
  // exactly once.
  IZenmo2Session *base = zenmo2_create_app_game_session_distr("a", "g", 9, "t");
  const Row rows[] = {
      {zenmo2_create_session("a"), "a", "", 0, ""},
      {zenmo2_create_app_session("a", 7), "a", "", 7, ""},
      {zenmo2_create_session_distr("a", "t"), "a", "", 0, "t"},
      {zenmo2_create_app_session_distr("a", 7, "t"), "a", "", 7, "t"},
      {base, "a", "g", 9, "t"},
      {zenmo2_create_session_from_session(base), "a", "g", 9, "t"},
      {zenmo2_create_session_from_session(base, 77), "a", "g", 77, "t"},
      {zenmo2_create_session_from_session(nullptr), "", "", 0, ""},
      {zenmo2_create_session_from_session(nullptr, 3), "", "", 3, ""},
      {zenmo2_create_app_game_session_distr(nullptr, "", 1, nullptr), "", "", 1, ""},
  };
  for (const Row &r : rows)
  {
    ZeSession *s = static_cast<ZeSession *>(r.session);
    EXPECT_EQ(s->appName, r.app);
    EXPECT_EQ(s->game, r.game);
    EXPECT_EQ(s->appId, r.id);
    EXPECT_EQ(s->distr, r.distr);
    // Filled beforehand so that a getter which leaves its output alone for an empty tag would fail
    // the rows without one.
    std::string distr = "old";
    s->getDistrSync(distr);
    EXPECT_EQ(distr, r.distr);
  }
  // The line holds application, id and tag; the game "g" does not appear in it.
  EXPECT_TRUE(log.contains("Created zenmo2 session for a / 9 / t"));
  EXPECT_TRUE(log.contains("Created zenmo2 session for  / 3 / "));
  for (const Row &r : rows) r.session->free();
}

TEST(ZeSession, LoginStoresEverythingAndStaysLoggedIn)
{
  ZeSession *s = newSession();
  // The clock is read on both sides of the call because the second may change in between: the
  // expiry must lie from before + 100 to after + 100.
  int64_t before = time(nullptr);
  s->onLogin("l", "n", "u", "tok", "jwt", "a,b", "en", "DE", 100, "orig", "sfx", {{"k", "v"}});
  int64_t after = time(nullptr);
  EXPECT_EQ(s->getStateSync(), 1u);
  std::string text;
  s->getUserTokenSync(text);
  EXPECT_EQ(text, "tok");
  s->getUserJwtSync(text);
  EXPECT_EQ(text, "jwt");
  IZenmo2String *country = s->getCountryCodeSync();
  EXPECT_STREQ(country->string(), "DE");
  EXPECT_EQ(country->length(), 2u);
  // The caller owns the returned string object and has to free it, unlike the getters that fill a
  // std::string.
  country->free();
  EXPECT_EQ(s->getUserTokenLifeTime(), 100);
  EXPECT_GE(s->getUserTokenExpirationTime(), before + 100);
  EXPECT_LE(s->getUserTokenExpirationTime(), after + 100);
  EXPECT_EQ(s->login, "l");
  EXPECT_EQ(s->nick, "n");
  EXPECT_EQ(s->userId, "u");
  EXPECT_EQ(s->tags, "a,b");
  EXPECT_EQ(s->lang, "en");
  EXPECT_EQ(s->nickOrig, "orig");
  EXPECT_EQ(s->nickSuffix, "sfx");
  EXPECT_EQ(s->meta, (ZeSession::Meta{{"k", "v"}}));

  // Later answers replace data but never clear the state; an empty meta empties the store.
  s->onTwoStepResponse("", "", false, false, false);
  s->onLogin("", "", "", "", "", "", "", "", 0, "", "", {});
  EXPECT_EQ(s->getStateSync(), 1u);
  EXPECT_TRUE(s->meta.empty());
  s->free();
}

TEST(ZeSession, ExpiryIsNowPlusLifeTimeSaturated)
{
  ZeSession *s = newSession();
  int64_t before = time(nullptr);
  s->onNewToken("t", 0);
  EXPECT_GE(s->getUserTokenExpirationTime(), before);
  EXPECT_LE(s->getUserTokenExpirationTime(), int64_t(time(nullptr)));

  // Now plus INT64_MAX would overflow a signed 64-bit value, so the expiry stops at INT64_MAX
  // while the life time is kept as given.
  s->onLogin("", "", "", "", "", "", "", "", INT64_MAX, "", "", {});
  EXPECT_EQ(s->getUserTokenExpirationTime(), INT64_MAX);
  EXPECT_EQ(s->getUserTokenLifeTime(), INT64_MAX);
  // At the other end nothing overflows: INT64_MIN plus the positive current time is still a valid,
  // very negative expiry. The bound adds 1 because the comparison is strict.
  s->onNewToken("t", INT64_MIN);
  EXPECT_LT(s->getUserTokenExpirationTime(), INT64_MIN + int64_t(time(nullptr)) + 1);
  s->onNewToken("t", -60);
  EXPECT_LT(s->getUserTokenExpirationTime(), int64_t(time(nullptr)));
  s->free();
}

TEST(ZeSession, TwoStepRequestNeedsBothIds)
{
  struct Row
  {
    const char *request, *user;
    bool expected;
  };
  const Row rows[] = {{"r", "u", true}, {"", "u", false}, {"r", "", false}, {"", "", false}};
  ZeSession *s = newSession();
  for (const Row &r : rows)
  {
    // The three type flags stay true in every row, so the result can depend only on the two ids.
    s->onTwoStepResponse(r.request, r.user, true, true, true);
    EXPECT_EQ(s->isHasTwoStepRequest(), r.expected) << r.request << "/" << r.user;
  }
  s->onTwoStepResponse("r", "u", true, false, false);
  EXPECT_TRUE(s->isHasOrvantaPassTwoStepTypeSync());
  EXPECT_FALSE(s->isHasEmailTwoStepTypeSync());
  EXPECT_FALSE(s->isHasIVAssistantTwoStepTypeSync());
  s->onTwoStepResponse("r", "u", false, true, true);
  EXPECT_TRUE(s->isHasEmailTwoStepTypeSync());
  EXPECT_TRUE(s->isHasIVAssistantTwoStepTypeSync());
  s->free();
}

TEST(ZeSession, ProviderSettersAndGetters)
{
  ZeSession *s = newSession();
  s->onLogin("kzlogin", "", "", "", "", "", "", "", 0, "", "", {});
  std::string account = "untouched";
  // While the fcm value is -1 the getter does not write to its output, not even to clear it.
  s->getKongZhongAccountIdSync(account);
  EXPECT_EQ(account, "untouched"); // fcm -1
  // 0 already counts as a KongZhong login; from here the account id is the login name stored by
  // onLogin.
  s->onKongZhongLogin(0);
  s->getKongZhongAccountIdSync(account);
  EXPECT_EQ(account, "kzlogin");
  EXPECT_EQ(s->getKongZhongFcmSync(), 0);

  s->onKongZhongLoginFail("blocked");
  s->onNswitchLogin(2813, "eshop down");
  s->onPsnLogin(true);
  s->onXboxLogin(true);
  s->onTencentZoneId(12);
  s->onTencentAppData("app data");
  s->onTencentPaymentConf(1.5f);
  // The largest value shows that all 64 bits survive the store.
  s->onWegameLogin(UINT64_MAX);
  s->onNewJwt("j2");
  s->onNewTags("t2");
  std::string text;
  s->getKongZhongMsgSync(text);
  EXPECT_EQ(text, "blocked");
  EXPECT_EQ(s->getNswitchEshopErrorCodeSync(), 2813);
  IZenmo2String *message = s->getNswitchEshopErrorMessageSync();
  EXPECT_STREQ(message->string(), "eshop down");
  message->free();
  EXPECT_TRUE(s->getPsnPlusStatusSync());
  EXPECT_TRUE(s->getGamePassStatusSync());
  EXPECT_EQ(s->getTencentZoneIdSync(), 12u);
  s->getTencentAppDataSync(text);
  EXPECT_EQ(text, "app data");
  EXPECT_EQ(s->tencentGoldRate, 1.5f);
  EXPECT_EQ(s->wegameId, UINT64_MAX);
  s->getUserJwtSync(text);
  EXPECT_EQ(text, "j2");
  EXPECT_EQ(s->tags, "t2");
  IZenmo2String *xbox = s->getXboxLoginUrlSync();
  EXPECT_EQ(std::string(xbox->string()), s->urls[ZeSession::XBOX_LOGIN]);
  xbox->free();
  s->getXboxLinkUrlSync(text);
  EXPECT_EQ(text, s->urls[ZeSession::XBOX_LINK]);
  s->free();
}

TEST(ZeSession, SweepTakesOnlyBegunFinishedUnheldRequests)
{
  ZeSession *s = newSession();
  // One request for each state the sweep has to tell apart. This one has its event set from
  // construction, as a new request does, so the event alone cannot be what marks a request for
  // removal.
  auto *notBegun = new TestAction(*s, ZeSession::LOGIN);
  auto *running = new TestAction(*s, ZeSession::USER_INFO);
  auto *held = new TestAction(*s, ZeSession::GET_ZEP);
  auto *finished = new TestAction(*s, ZeSession::TAG_USER);
  running->beginAction();
  held->beginAction();
  held->event.set();
  // Begun and finished like the last one, so the holder count is the only thing that keeps it in
  // its slot.
  held->holders = 1;
  finished->beginAction();
  finished->done(ZENMO2_OK, nullptr);
  finished->event.set();
  s->actions[ZeSession::LOGIN] = notBegun;
  s->actions[ZeSession::USER_INFO] = running;
  s->actions[ZeSession::GET_ZEP] = held;
  s->actions[ZeSession::TAG_USER] = finished;
  s->gcActions();
  EXPECT_EQ(s->actions[ZeSession::LOGIN], notBegun);
  EXPECT_EQ(s->actions[ZeSession::USER_INFO], running);
  EXPECT_EQ(s->actions[ZeSession::GET_ZEP], held);
  EXPECT_EQ(s->actions[ZeSession::TAG_USER], nullptr);
  // Needed before free(): the running request's stop() never sets its event, so free() would wait
  // for it without end.
  held->holders = 0;
  running->event.set();
  s->free();
}

TEST(ZeSession, DoneCallsBackWithTheRequestAsHandle)
{
  struct Cb : IZenmo2Cb
  {
    void onMessage(int m, void *h, int st, const void *d) override
    {
      msg = m, handle = h, status = st, data = d;
      calls++;
    }
    int msg = 0, status = 0, calls = 0;
    void *handle = nullptr;
    const void *data = nullptr;
  } cb;
  ZeSession *s = newSession();
  // Lives on the stack and never enters a slot. Its event stays unset to the end, which would
  // block free() if the session knew of it.
  TestAction action(*s, ZeSession::LOGIN, &cb);
  // A new request looks idle: the event is set and the status is a failure until done() stores
  // another. beginAction() clears the event.
  EXPECT_TRUE(action.event.check());
  EXPECT_EQ(action.status, ZENMO2_FAILED);
  action.beginAction();
  EXPECT_FALSE(action.event.check());
  int payload = 3;
  action.done(ZENMO2_ALREADY, &payload);
  EXPECT_EQ(cb.calls, 1);
  EXPECT_EQ(cb.handle, &action);
  EXPECT_EQ(cb.msg, ZENMO2_MSG_LOGIN);
  EXPECT_EQ(cb.status, 6);
  EXPECT_EQ(cb.data, &payload);
  // done() stores the status and calls back but does not signal. The completing code sets the
  // event afterwards, as its last step, because from then on a sweep may take the request.
  EXPECT_FALSE(action.event.check());
  s->free();
}

TEST(ZeSession, FreeWithoutRequestsReturnsAtOnce)
{
  LogCapture log;
  ZeSession *s = newSession();
  s->free();
  EXPECT_EQ(countLines(log, "Action "), 0);
}

// free() stops a running request once, then waits in 100 ms rounds until it completes.
TEST(ZeSession, FreeStopsAndWaitsForARunningRequest)
{
  LogCapture log;
  ZeSession *s = newSession();
  auto *action = new TestAction(*s, ZeSession::GET_ZEP);
  action->beginAction();
  s->actions[ZeSession::GET_ZEP] = action;
  std::thread completer(
      [&]
      {
        // Polls every 10 ms for the third waiting line. The limit of 3000 tries, about 30 seconds,
        // lets the request complete even if the line never comes, so the test fails instead of
        // hanging.
        for (int i = 0; i < 3000 && countLines(log, "Action 4 is still active, waiting more") < 3; i++)
          ZeSystem::sleep(10);
        // Has to be read before the event is set, since free() may then release the request.
        EXPECT_EQ(action->stops, 1);
        action->event.set();
      });
  s->free();
  completer.join();
  EXPECT_EQ(countLines(log, "Action 4 is active, stop it"), 1);
  int waits = countLines(log, "Action 4 is still active, waiting more");
  EXPECT_GE(waits, 3);
  // The completer notices the third line up to a poll late, so one more 100 ms round may log
  // before the event is seen.
  EXPECT_LE(waits, 4);
}

// A request whose completion stores into the session: stopAction waits outside the lock, so both end.
TEST(ZeSession, StopActionLetsACompletionTakeTheLock)
{
  class StoringAction : public ZeSession::AsyncAction
  {
  public:
    explicit StoringAction(ZeSession &s) : AsyncAction(s, ZeSession::RENEW_TOKEN, ZENMO2_MSG_RENEW_TOKEN, nullptr) {}
    void stop() override
    {
      // stop() returns at once and the completion runs on its own thread. If stopAction kept the
      // session lock while waiting, onNewToken would block on it and the event would never be set.
      worker = std::thread(
          [this]
          {
            session.onNewToken("renewed", 1);
            done(ZENMO2_OK, nullptr);
            event.set();
          });
    }
    std::thread worker;
  };
  LogCapture log;
  ZeSession *s = newSession();
  // Many rounds give the completion and the wait a chance to meet in different orders.
  for (int round = 0; round < 1000; round++)
  {
    auto *action = new StoringAction(*s);
    action->beginAction();
    {
      // Slots are shared state, so the store takes the session lock; the guard ends before
      // stopAction, which needs the lock itself.
      std::lock_guard<ZeCriticalSection> guard(s->lock);
      s->actions[ZeSession::RENEW_TOKEN] = action;
    }
    s->stopAction(ZeSession::RENEW_TOKEN);
    EXPECT_TRUE(action->event.check());
    EXPECT_EQ(s->actions[ZeSession::RENEW_TOKEN], action); // it stays in its slot
    // The join comes before the sweep because destroying a std::thread that is still joinable
    // terminates the program.
    action->worker.join();
    s->gcActions();
    // An assertion that ends the test, since the next round would overwrite a request still in the
    // slot.
    ASSERT_EQ(s->actions[ZeSession::RENEW_TOKEN], nullptr);
  }
  EXPECT_EQ(countLines(log, "Action 7 is active, stop it and wait"), 1000);
  // A finished request is not stopped.
  auto *finished = new TestAction(*s, ZeSession::LOGIN);
  // Never begun, so its event is still set from construction, and that is enough for stopAction to
  // leave it alone.
  s->actions[ZeSession::LOGIN] = finished;
  s->stopAction(ZeSession::LOGIN);
  EXPECT_EQ(finished->stops, 0);
  s->free();
}
} // namespace
