// The session operations: doAction's steps with test requests, the argument conventions and pre-steps of the real
// operations (whose requests go to closed ports and answer 0xffff, or are not built and do not start), and the
// set-up of the requests each kind creates.
#include "sessionTestActions.h"
#include "sessionTestUtil.h"
#include "testUtil.h"

#include <zenmo2/zeSystem.h>

#include <gmock/gmock.h>

#include <thread>

namespace
{
namespace out = ze_session_out;

// Blocks in its start until released, then completes with status 0.
class GateAction : public ZeSession::AsyncAction
{
public:
  using AsyncAction::AsyncAction;
  void stop() override {}
  // Only marks the action as begun and reports a good start. Nothing here completes it, so it
  // keeps its slot busy until the test calls finish().
  bool run()
  {
    beginAction();
    return true;
  }
  // The test calls this to complete the action. done() reports the status before event is set, so
  // a thread that waits on event wakes to a result that is already in place.
  void finish()
  {
    done(ZENMO2_OK, nullptr);
    event.set();
  }
};

// Each test gets a session of its own whose service hosts are closed. An operation that answers
// ZENMO2_FAILED has therefore passed its argument, login and slot checks and got as far as
// starting, while the other codes show which check stopped it.
class ZeSessionOps : public testing::Test
{
protected:
  // Every service request goes to a closed port, without fallbacks.
  void SetUp() override
  {
    s->setOptionStringSync(ZENMO2_OPT_AUTH_HOST, "127.0.0.1:1");
    s->setOptionStringSync(ZENMO2_OPT_SSO_HOST, "127.0.0.1:1");
    s->setOptionStringSync(ZENMO2_OPT_API_HOST, "127.0.0.1:1");
    s->setOptionStringSync(ZENMO2_OPT_VERSION_URL, "https://127.0.0.1:1/v");
    s->setOptionStringSync(ZENMO2_OPT_ZEP_URL, "https://127.0.0.1:1/z");
    s->setOptionStringSync(ZENMO2_OPT_ZEP_VERSION_URL, "https://127.0.0.1:1/n");
    // With the fallbacks left on, a request refused at the closed port could go on to a fallback
    // host or address.
    s->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_FALLBACK, 0);
    s->setOptionIntSync(ZENMO2_OPT_SHOP_FALLBACK, 0);
    s->purchaseCheckUrl = "https://127.0.0.1:1/check_purchase.php";
  }
  void TearDown() override { s->free(); }
  // Fills in the login data directly, with no request, so that operations which need a login get
  // past that check although the login service can't be reached.
  void logIn() { s->onLogin("l", "n", "1", "tok", "jwt", "", "", "", 60, "", "", {}); }
  // Puts a running test request in a slot.
  GateAction *occupy(ZeSession::ActionId id)
  {
    // A call record with a null callback still selects the asynchronous form. doAction returns
    // while the action runs and leaves its handle in the record.
    Zenmo2AsyncCall call = {nullptr, nullptr};
    // The extra parentheses keep the commas between the template arguments from splitting the
    // macro's arguments. The lambda returns the arguments for the action's run() as a tuple, which
    // is empty because GateAction::run() takes none.
    EXPECT_EQ(
        (s->doAction<false, GateAction>(id, ZENMO2_MSG_LOGIN, &call, out::None(), [] { return std::make_tuple(); })),
        ZENMO2_OK);
    // The cast holds because doAction was told to create a GateAction, and the handle is that
    // object. The session keeps owning it, so callers may finish it but must not delete it.
    return static_cast<GateAction *>(call.handle);
  }

  ZeSession *s = new ZeSession("ops", "game", 3, "");
  CbRecorder cb;
};

// An ActionId has one slot in s->actions. While an unswept action runs there, a further operation
// of the same kind answers ZENMO2_BUSY in both its forms instead of waiting.
TEST_F(ZeSessionOps, BusySlotsLoginAndSharedKinds)
{
  GateAction *login = occupy(ZeSession::LOGIN);
  EXPECT_EQ(s->loginSync("a", "b", false), ZENMO2_BUSY);
  Zenmo2AsyncCall call = {&cb, nullptr};
  EXPECT_EQ(s->loginAsync("a", "b", false, &call), ZENMO2_BUSY);
  // Arguments are checked first.
  EXPECT_EQ(s->loginSync("", "b", false), ZENMO2_WRONG_PARAM);
  // Finishing alone does not empty the slot of an asynchronous action. gcActions() sweeps out the
  // completed ones, and only then is the pointer null.
  login->finish();
  s->gcActions();
  EXPECT_EQ(s->actions[ZeSession::LOGIN], nullptr);

  // Without a login: 4 and no request; a kind without the rule starts.
  int untouched = 9;
  EXPECT_EQ(s->getPurchasesCountSync("guid", &untouched), ZENMO2_NOT_LOGGED_IN);
  // The empty slot shows that the login check comes before an action is stored.
  EXPECT_EQ(s->actions[ZeSession::PURCHASES_COUNT], nullptr);
  IZenmo2ItemInfo *info = nullptr;
  // This one fails at the closed port instead of answering ZENMO2_NOT_LOGGED_IN, so it was started
  // without a login.
  EXPECT_EQ(s->getItemInfoSync("guid", &info), ZENMO2_FAILED);
  logIn();
  int count = 5;
  EXPECT_EQ(s->getPurchasesCountSync("guid", &count), ZENMO2_FAILED);
  // A failed request leaves the caller's variable alone: count keeps its 5.
  EXPECT_EQ(count, 5);

  // The two user-info kinds have slots of their own; the same-kind forms share theirs.
  GateAction *userInfo = occupy(ZeSession::USER_INFO);
  IZenmo2UserInfo *user = nullptr;
  EXPECT_EQ(s->getUserInfoSync(&user), ZENMO2_BUSY);
  // Succeeds while USER_INFO is busy and with the service hosts closed, so it neither shares that
  // slot nor depends on an answer from the service. The returned object belongs to the caller, who
  // frees it.
  EXPECT_EQ(s->getBasicUserInfoSync(&user), ZENMO2_OK);
  user->free();
  userInfo->finish();
  // The slot is busy, yet the next call answers ZENMO2_NOT_FOUND, because the search for the local
  // manifest p.zep in /tmp comes first.
  GateAction *versions = occupy(ZeSession::CHECK_VERSION);
  EXPECT_EQ(s->item()->checkTagVersionAsync("/tmp", "p", "t", &call), ZENMO2_NOT_FOUND); // 7 before the slot
  versions->finish();
  // The tagged and the untagged download both use the GET_ZEP slot, so one running action blocks
  // the two of them, and neither writes its output pointer.
  GateAction *zep = occupy(ZeSession::GET_ZEP);
  IZenmo2Binary *binary = nullptr;
  EXPECT_EQ(s->getTagCurrentZepSync("p", "t", &binary), ZENMO2_BUSY);
  EXPECT_EQ(s->getCurrentZepSync("p", &binary), ZENMO2_BUSY);
  zep->finish();
  EXPECT_EQ(binary, nullptr);
}

TEST_F(ZeSessionOps, ResultsOfTheSynchronousForm)
{
  // A request that completes at once: its callback comes before the asynchronous form returns 0.
  struct Cb : IZenmo2Cb
  {
    // The payload is only a pointer to an int, so the value is copied out here, during the
    // callback.
    void onMessage(int, void *h, int st, const void *d) override
    {
      handle = h, status = st, serial = *static_cast<const int *>(d);
    }
    void *handle = nullptr;
    int status = -1, serial = 0;
  } atOnce;
  Zenmo2AsyncCall call = {&atOnce, nullptr};
  // The 41 in the tuple goes into run() and comes back as the callback's payload, which ties the
  // message to this very start.
  EXPECT_EQ((s->doAction<false, TestAtOnceAction>(ZeSession::LOCAL_VERSION, ZENMO2_MSG_LOCAL_VERSION, &call,
                                                  out::None(), [] { return std::make_tuple(41); })),
            ZENMO2_OK);
  EXPECT_EQ(atOnce.status, 0);
  EXPECT_EQ(atOnce.serial, 41);
  // The callback got the same handle that the call record holds, so a caller can match a message
  // to its request even when it arrives before the asynchronous call has returned.
  EXPECT_EQ(atOnce.handle, call.handle);
  // Completed, it stays in its slot until the next sweep.
  EXPECT_EQ(s->actions[ZeSession::LOCAL_VERSION], call.handle);
  s->gcActions();
  EXPECT_EQ(s->actions[ZeSession::LOCAL_VERSION], nullptr);

  // Synchronously: the value copied, the slot freed at once.
  int value = 0;
  // A null call record selects the synchronous form. It waits, lets the out object copy the
  // payload (7 into value), and empties the slot itself, with no gcActions() needed.
  EXPECT_EQ((s->doAction<false, TestAtOnceAction>(ZeSession::PURCHASES_COUNT, ZENMO2_MSG_PURCHASES_COUNT, nullptr,
                                                  out::Value<int>{&value}, [] { return std::make_tuple(7); })),
            ZENMO2_OK);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(s->actions[ZeSession::PURCHASES_COUNT], nullptr);
  bool newer = false;
  // out::Flag turns the integer payload into a bool: 1 becomes true.
  EXPECT_EQ((s->doAction<false, TestAtOnceAction>(ZeSession::CHECK_VERSION, ZENMO2_MSG_CHECK_VERSION, nullptr,
                                                  out::Flag{&newer}, [] { return std::make_tuple(1); })),
            ZENMO2_OK);
  EXPECT_TRUE(newer);
}

TEST_F(ZeSessionOps, FailedStartFreesTheSlot)
{
  // The second round is the real check: if the first failure left its action in the slot, this
  // call would answer ZENMO2_BUSY instead of ZENMO2_FAILED.
  for (int round = 0; round < 2; round++)
  {
    EXPECT_EQ(s->tokenLoginSync("t"), ZENMO2_FAILED);
    EXPECT_EQ(s->actions[ZeSession::TOKEN_LOGIN], nullptr);
  }
  // The Tencent login completes inside its start with 0xffff.
  Zenmo2AsyncCall call = {&cb, nullptr};
  EXPECT_EQ(s->tencentLoginAsync(&call), ZENMO2_FAILED);
  // An ASSERT, because the lines below index the first message and must not run on an empty list.
  ASSERT_EQ(cb.all().size(), 1u);
  EXPECT_EQ(cb.all()[0].status, 0xffff);
  EXPECT_EQ(cb.all()[0].msg, ZENMO2_MSG_TENCENT_LOGIN);
  // Empty without a sweep, unlike the action that completed at once with success and stayed in its
  // slot until gcActions().
  EXPECT_EQ(s->actions[ZeSession::TENCENT_LOGIN], nullptr);
}

TEST_F(ZeSessionOps, WebLoginIsNotAvailable)
{
  LogCapture log;
  EXPECT_EQ(s->webLoginSync("gsid"), ZENMO2_FAILED);
  EXPECT_TRUE(log.contains("In-browser web auth not implemented on this platform"));
  Zenmo2AsyncCall call = {&cb, nullptr};
  // The return value and the callback differ here: the call answers ZENMO2_FAILED, while the one
  // message it sends carries status 2.
  EXPECT_EQ(s->webLoginAsync("gsid", &call), ZENMO2_FAILED);
  ASSERT_EQ(cb.all().size(), 1u);
  EXPECT_EQ(cb.all()[0].status, 2);
  EXPECT_EQ(cb.all()[0].msg, ZENMO2_MSG_WEB_LOGIN);
  EXPECT_EQ(s->webLoginAsync("gsid", nullptr), ZENMO2_WRONG_PARAM);
  EXPECT_EQ(s->webLoginSync(""), ZENMO2_WRONG_PARAM);
}

// A running web login is stopped and awaited before the new one.
TEST_F(ZeSessionOps, WebLoginStopsTheRunningOne)
{
  // stop() hands finish() to another thread and returns at once, so the slot is still busy right
  // after it. A new web login therefore has to wait for the completion, not merely ask for it.
  class StoppableGate : public GateAction
  {
  public:
    using GateAction::GateAction;
    // The thread outlives the request, which the sweep destroys once it has finished.
    void stop() override
    {
      *worker = std::thread([this] { finish(); });
    }
    // Points to a thread object owned by the test body. It must be set before anything calls
    // stop(), which writes through it unchecked.
    std::thread *worker = nullptr;
  };
  std::thread worker;
  LogCapture log;
  Zenmo2AsyncCall call = {nullptr, nullptr};
  ASSERT_EQ((s->doAction<false, StoppableGate>(ZeSession::WEB_LOGIN, ZENMO2_MSG_WEB_LOGIN, &call, out::None(),
                                               [] { return std::make_tuple(); })),
            ZENMO2_OK);
  static_cast<StoppableGate *>(call.handle)->worker = &worker;
  // The old action is stopped and awaited first, so the answer is that of the unavailable web
  // login, ZENMO2_FAILED, and not ZENMO2_BUSY.
  EXPECT_EQ(s->webLoginSync("gsid"), ZENMO2_FAILED);
  EXPECT_TRUE(log.contains("Action 39 is active, stop it and wait"));
  // Needed before worker goes out of scope, since destroying a std::thread that is still joinable
  // ends the program.
  worker.join();
}

TEST_F(ZeSessionOps, ArgumentConventions)
{
  // With a login in place, ZENMO2_NOT_LOGGED_IN can't take the place of the expected
  // ZENMO2_WRONG_PARAM.
  logIn();
  const char *withEmpty[] = {"a", ""};
  const char *withNull[] = {"a", nullptr};
  const char *one[] = {"a"};
  IZenmo2String *text = nullptr;
  std::string str;
  // A ticket is raw bytes with a separate length, not a terminated string. The rows pass 2 for a
  // valid length and 0 for an empty ticket.
  char ticket[] = {1, 2};
  struct Row
  {
    const char *what;
    Zenmo2Status status;
  };
  // The operations run here, in row order, while the array is being filled; the loop below only
  // compares the stored answers. No guest or Firebase prefix is set in this test, which is why
  // those two logins are refused even with a non-empty id.
  const Row rows[] = {
      {"addUserTagsSync with an empty entry", s->addUserTagsSync(withEmpty, 2)},
      {"addUserTagsSync with a null entry", s->addUserTagsSync(withNull, 2)},
      {"addUserTagsSync with no entries", s->addUserTagsSync(one, 0)},
      {"addUserTagsSync with a null array", s->addUserTagsSync(nullptr, 1)},
      {"addUserTagSync null", s->addUserTagSync(nullptr)},
      {"getMultiItemsInfoSync null out", s->getMultiItemsInfoSync(one, 1, nullptr)},
      {"loginSync null password", s->loginSync("a", nullptr, false)},
      {"nswitchLoginSync null token", s->nswitchLoginSync(nullptr, "", "g")},
      {"nswitchLoginSync null nick", s->nswitchLoginSync("", nullptr, "g")},
      {"steamLoginSync null ticket", s->steamLoginSync(false, nullptr, 2, 1, "en", "n", false)},
      {"steamLoginSync empty ticket", s->steamLoginSync(false, ticket, 0, 1, "en", "n", false)},
      {"steamLoginSync empty nick", s->steamLoginSync(false, ticket, 2, 1, "en", "", false)},
      {"getSteamLinkTokenSync null ticket", s->getSteamLinkTokenSync(nullptr, 2, 1, str)},
      {"guestLoginSync without the prefix", s->guestLoginSync("0123456789", nullptr, false)},
      {"firebaseLoginSync without the prefix", s->firebaseLoginSync("id", false)},
      {"buyTencentGoldSync(0)", s->buyTencentGoldSync(0)},
      {"getLoggedUrlSync null out", s->getLoggedUrlSync("u", static_cast<IZenmo2String **>(nullptr))},
      {"getRemoteVersionSync empty project", s->getRemoteVersionSync("", nullptr, &text)},
      {"checkVersionSync null out", s->checkVersionSync("/tmp", "p", nullptr)},
      {"checkVersionAsync null call", s->checkVersionAsync("/tmp", "p", nullptr)},
      {"checkNewerZepZepSync null out", s->checkNewerZepZepSync("/tmp", "p", nullptr, nullptr)},
      {"getCurrentZepAsync null call", s->getCurrentZepAsync("p", nullptr)},
      {"getUserInfoAsync null call", s->getUserInfoAsync(nullptr)},
      {"getTencentGoldRateSync null out", s->getTencentGoldRateSync(nullptr)},
      {"notifyApplePurchaseAsync null call", s->notifyApplePurchaseAsync("p", nullptr)},
      {"getSsoShortTokenAsync null call", s->getSsoShortTokenAsync(nullptr)},
      {"dmmLoginSync empty app id", s->dmmLoginSync(true, "i", "t", "", "g")},
      {"getTwoStepCodeSync null out", s->getTwoStepCodeSync(static_cast<IZenmo2String **>(nullptr))},
  };
  for (const Row &r : rows) EXPECT_EQ(r.status, ZENMO2_WRONG_PARAM) << r.what;
  EXPECT_TRUE(cb.all().empty());
  // Refused arguments must leave no action behind in any slot.
  for (ZeSession::AsyncAction *action : s->actions) EXPECT_EQ(action, nullptr);
}

// The eight operations whose asynchronous form waits with a null call record (their requests fail or don't
// start yet: 0xffff, not 2), against one that answers 2.
TEST_F(ZeSessionOps, NullCallWaits)
{
  logIn();
  // Without the two prefixes the guest and Firebase logins would answer ZENMO2_WRONG_PARAM, as in
  // ArgumentConventions, and would never reach the wait.
  s->setOptionStringSync(ZENMO2_OPT_FIREBASE_PREFIX, "fp");
  s->setOptionStringSync(ZENMO2_OPT_GUEST_PREFIX, "gp");
  const Zenmo2Status waited[] = {
      s->firebaseLoginAsync("id", nullptr, false),
      s->guestLoginAsync("0123456789", nullptr, nullptr, false),
      s->checkNewerZepAsync("/nonexistent", "p", nullptr, nullptr),
      s->tencentLoginAsync(nullptr),
      s->renewUserTokenAsync(nullptr),
      s->renewUserJwtAsync(nullptr),
      s->getWebLoginSessionIdAsync(nullptr),
      s->getTwoStepCodeAsync(nullptr),
  };
  for (Zenmo2Status status : waited) EXPECT_EQ(status, ZENMO2_FAILED);
  EXPECT_EQ(s->checkVersionAsync("/tmp", "p", nullptr), ZENMO2_WRONG_PARAM);
}

TEST_F(ZeSessionOps, GuestIdsAndTwoStepCode)
{
  s->setOptionStringSync(ZENMO2_OPT_GUEST_PREFIX, "gp");
  // Nine characters are refused and the ten of the next call are accepted, so the shortest valid
  // guest id has ten.
  EXPECT_EQ(s->guestLoginSync("012345678", nullptr, false), ZENMO2_WRONG_PARAM);
  EXPECT_EQ(s->guestLoginSync("0123456789", nullptr, false), ZENMO2_FAILED); // started
  std::string code = "old";
  // No login is set in this test, yet the answer is not ZENMO2_NOT_LOGGED_IN. The string overload
  // leaves its argument as it was on failure.
  EXPECT_EQ(s->getTwoStepCodeSync(code), ZENMO2_FAILED);
  EXPECT_EQ(code, "old");
}

TEST_F(ZeSessionOps, LocalManifestOfTheVersionOperations)
{
  TempDir dir;
  bool newer = true;
  IZenmo2Binary *binary = nullptr;
  Zenmo2AsyncCall call = {&cb, nullptr};
  EXPECT_EQ(s->checkVersionSync(dir.path().c_str(), "game", &newer), ZENMO2_NOT_FOUND);
  // Still true from its initialisation: a missing manifest answers before the output is written.
  EXPECT_TRUE(newer);
  EXPECT_EQ(s->checkTagVersionSync(dir.path().c_str(), "game", "t", &newer), ZENMO2_NOT_FOUND);
  EXPECT_EQ(s->getLocalVersionSync(dir.path().c_str(), "game", &binary), ZENMO2_NOT_FOUND);
  EXPECT_EQ(s->getLocalVersionAsync(dir.path().c_str(), "game", &call), ZENMO2_NOT_FOUND);
  // The newer-manifest check starts without one (and fails at the closed port).
  EXPECT_EQ(s->checkNewerZepZepSync(dir.path().c_str(), "game", nullptr, &binary), ZENMO2_FAILED);
  EXPECT_EQ(binary, nullptr);

  ZePath path;
  // The path is filled in even when the result is false, as the folder, a slash and the project
  // name with .zep. The return value only tells whether that file was found.
  EXPECT_FALSE(ZeSession::getDescFilePath(dir.path(), "game", path));
  EXPECT_EQ(path.str(), dir.path() + "/game.zep");
  // A minimal bencoded manifest: a dictionary whose key zep holds a dictionary with version 1.2.3.
  // Each number is the length of the string after it, so changing the version text means changing
  // the 5 as well.
  dir.write("game.zep", "d3:zepd7:version5:1.2.3ee");
  EXPECT_TRUE(ZeSession::getDescFilePath(dir.path(), "game", path));
  // Found, the request runs (and fails at the closed port).
  EXPECT_EQ(s->checkVersionSync(dir.path().c_str(), "game", &newer), ZENMO2_FAILED);
  // Covers the asynchronous call above: its ZENMO2_NOT_FOUND is given by the return value alone,
  // with no message to the callback.
  EXPECT_TRUE(cb.all().empty());
}

TEST_F(ZeSessionOps, RequestSetUpPerKind)
{
  const char *hosts[] = {"h1"};
  s->setOptionStringsSync(ZENMO2_OPT_ZEPMASTER_FALLBACK_HOSTS, hosts, 1);
  s->setOptionIntSync(ZENMO2_OPT_LOGIN_FALLBACK, 1);
  // The shop switch is off while the other two are on, so ITEM_INFO must come out with neither
  // hosts nor address.
  s->setOptionIntSync(ZENMO2_OPT_SHOP_FALLBACK, 0);
  s->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_FALLBACK, 1);
  struct Row
  {
    ZeSession::ActionId id;
    // Both expectations are pointers into the session, not copies. The action refers to the
    // session's own fields, so it must not outlive them, and null means that it has no such
    // fallback.
    const std::vector<std::string> *hosts;
    const std::string *address;
  };
  const Row rows[] = {
      {ZeSession::LOGIN, nullptr, &s->loginFallbackIp},
      {ZeSession::TENCENT_BUY_GOLD, nullptr, &s->loginFallbackIp},
      {ZeSession::REMOTE_VERSION, &s->zepmasterFallbackHosts, &s->zepmasterFallbackIp},
      {ZeSession::ITEM_INFO, nullptr, nullptr},
      {ZeSession::WEGAME_LOGIN, nullptr, nullptr},
  };
  for (const Row &r : rows)
  {
    // makeAction builds and sets up the action without running it. The test owns the result and
    // deletes it.
    auto *action = s->makeAction<TestFallbackAction>(r.id, ZENMO2_MSG_LOGIN, nullptr);
    EXPECT_EQ(action->fallbackHosts, r.hosts) << r.id;
    EXPECT_EQ(action->fallbackAddress, r.address) << r.id;
    delete action;
  }
  // Goes through every kind, so a new one is covered by itself: the tags check must be on for the
  // password and two-step logins and off for all others.
  for (int id = 0; id < ZeSession::ACTIONS_COUNT; id++)
  {
    auto *login = s->makeAction<TestLoginAction>(ZeSession::ActionId(id), ZENMO2_MSG_LOGIN, nullptr);
    EXPECT_EQ(login->tagsCheck, id == ZeSession::LOGIN || id == ZeSession::TWO_STEP_LOGIN) << id;
    delete login;
  }
}
} // namespace
