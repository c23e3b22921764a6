// The request framework: the status tables, test requests over each base against the service stand-in, fallback
// chains, stopping, and real transport failures.
#include "sessionTestActions.h"
#include "sessionTestUtil.h"
#include "testUtil.h"

#include <zenmo2/zeSystem.h>

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
std::vector<char> bytes(const std::string &text)
{
  return std::vector<char>(text.begin(), text.end());
}

// Where the name server never answers (inMuteNameServer.sh), a lookup waits out two tries of 5 s: the stand-in,
// whose start takes a second or two on a loaded machine, starts well before that, so it waits on no lookup.
TEST(SessionStandIn, StartsWhereTheNameServerNeverAnswers)
{
  const char *mute = getenv("KOR_MUTE_NAME_SERVER");
  if (!mute) GTEST_SKIP() << "not run through inMuteNameServer.sh, whose namespaces the kernel refuses";
  // The name server takes a query and neither answers nor refuses it within a second.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << strerror(errno);
  sockaddr_in server = {};
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  ASSERT_EQ(inet_pton(AF_INET, mute, &server.sin_addr), 1) << mute;
  // Connecting a UDP socket sends nothing. It fixes the peer for send, and lets the kernel report
  // a refusal of the port as an error on this socket.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof(server)), 0) << strerror(errno);
  // Id, flags (recursion desired), one question: the name "a", type A, class IN.
  const unsigned char query[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
  // A datagram goes out whole or not at all, so the count must be 19: 12 bytes of header, 3 of
  // name, 4 of type and class.
  EXPECT_EQ(send(fd, query, sizeof(query), 0), ssize_t(sizeof(query))) << strerror(errno);
  pollfd reply = {fd, POLLIN, 0};
  // poll returns 0 only when the time runs out. A reply gives 1, and so does a refusal, because
  // errors are reported even if only POLLIN was asked for.
  EXPECT_EQ(poll(&reply, 1, 1000), 0) << "the name server " << mute << " answered or was refused";
  close(fd);

  // The clock starts after the one-second probe above, so that wait isn't counted. The limit of 10
  // s equals the two tries of 5 s, so a start that waited out a single lookup fails here.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NE(SessionServices::require(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "it waited on a name lookup";
}

// 77 is passed as the status for an unknown word, so a 77 coming back means that no word matched.
// The match is on the exact word: lower case, a trailing blank and the empty text all miss. Two
// words may share a status, as ALREADY and LOGININUSE do with 6.
TEST(ZeSessionStatus, JsonWords)
{
  const std::pair<const char *, unsigned> words[] = {
      {"OK", 0},
      {"ERROR", 0xffff},
      {"LOGINERROR", 3},
      {"EXPIRED", 9},
      {"NOMONEY", 10},
      {"NOITEM", 5},
      {"FROZEN", 11},
      {"NOTOWNER", 13},
      {"ERASED", 14},
      {"PSNUNKNOWN", 15},
      {"PSN_RESTRICTED", 16},
      {"NOEULA", 17},
      {"2STEP", 18},
      {"BADPAYMENT", 19},
      {"2STEPERROR", 22},
      {"ALREADY", 6},
      {"PAYLIMIT", 28},
      {"NOTFOUND", 7},
      {"BADDOMAIN", 29},
      {"WRONGEMAIL", 30},
      {"LOGININUSE", 6},
      {"DOIINCOMPLETE", 31},
      {"NEED_2STEP", 32},
      {"RETRY", 33},
      {"UPDATE", 34},
      {"FORBIDDEN", 8},
      {"ok", 77},
      {"OK ", 77},
      {"", 77},
      {"DONE", 77},
  };
  for (const auto &[word, status] : words)
    EXPECT_EQ(ZeSession::AsyncHttpAction::checkJsonAnswer(word, Zenmo2Status(77)), status) << word;
}

// Only an object whose status is a text gets a status from the word table. Broken JSON, an array,
// a missing status or the number 5 all end as 0xffff, while further members such as x are ignored.
TEST(ZeSessionStatus, ServerJson)
{
  const std::pair<const char *, unsigned> answers[] = {
      {"not json", 0xffff},           {"", 0xffff},
      {R"({"status": "OK"})", 0},     {R"({"status": "LOGININUSE", "x": 1})", 6},
      {R"({"other": "OK"})", 0xffff}, {R"({"status": 5})", 0xffff},
      {R"(["OK"])", 0xffff},
  };
  for (const auto &[body, status] : answers)
    EXPECT_EQ(ZeSession::AsyncHttpAction::parseServerJson(bytes(body)), status) << body;
}

// Unlike the JSON words, these match as prefixes: "DONEx" counts as DONE and "NOITEMS here" gives
// 5. The match is case-sensitive and starts at the first byte, so " DONE" falls back to the 77
// passed in, as does a body like "1.2.3" that holds data and no status word.
TEST(ZeSessionStatus, TextPrefixes)
{
  const std::pair<const char *, unsigned> answers[] = {
      {"", 77},          {"DONE", 0},         {"DONEx", 0},  {"done", 77},   {"ERROR: bad", 0xffff},
      {"LOGINERROR", 3}, {"WRONG", 2},        {"EMPTY", 5},  {"ALREADY", 6}, {"FORBIDDEN", 8},
      {"FROZEN", 11},    {"NOITEMS here", 5}, {" DONE", 77}, {"1.2.3", 77},
  };
  for (const auto &[body, status] : answers)
    EXPECT_EQ(ZeSession::AsyncHttpAction::checkServerAnswer(bytes(body), Zenmo2Status(77)), status) << body;
}

// Codes without a status of their own become 0xffff. That includes 0, so the function fits only a
// transfer that is already known to have failed.
TEST(ZeSessionStatus, TransportErrors)
{
  const std::pair<int, unsigned> codes[] = {{6, 24}, {28, 23},     {35, 27},    {60, 25},    {77, 26},
                                            {78, 5}, {22, 0xffff}, {0, 0xffff}, {42, 0xffff}};
  for (const auto &[code, status] : codes) EXPECT_EQ(ZeSession::AsyncHttpAction::curlError(code), status) << code;
}

// Checks that each completion calls back once, before its event, with the request itself.
class OnceCb : public CbRecorder
{
public:
  // The event is checked before the call is recorded. A test that has seen the call through
  // waitCalls therefore also sees the count. The cast holds only for requests that pass themselves
  // as the handle.
  void onMessage(int msg, void *handle, int status, const void *data) override
  {
    auto *action = static_cast<ZeSession::AsyncAction *>(handle);
    if (action->event.check()) eventSetBefore++;
    CbRecorder::onMessage(msg, handle, status, data);
  }
  std::atomic<int> eventSetBefore{0};
};

// gtest destroys the fixture after the test body has returned, so cb outlives the requests that a
// body creates on its stack or deletes itself.
class ZeSessionRequests : public ServiceTest
{
protected:
  ZeSessionRequests() : ServiceTest(new ZeSession("test", "", 0, "")) {}

  // Runs a request of class A synchronously in its slot and returns it, completed (the caller deletes it).
  template <typename A, typename... Args> A *runOne(A *action, const Args &...args)
  {
    // ASSERT macros return without a value and can't be used in a function that returns one, so a
    // failed run still goes on to the wait. That doesn't hang, because a failed send sets the
    // event too.
    EXPECT_TRUE(action->run(args...));
    EXPECT_TRUE(action->event.wait(60000));
    return action;
  }
  // The listeners that saw `path`, in order.
  std::vector<std::string> listenersOf(const std::string &path)
  {
    // The log is fetched anew on each call, so this can be polled while a request is under way. A
    // host that is tried twice appears twice, which lets an exact comparison also prove the number
    // of attempts.
    ZeJson log;
    services->server->log(log);
    std::vector<std::string> seen;
    for (const ZeParserVal &entry : log.root.a())
      if (entry.at("path").s() == path) seen.push_back(entry.at("listener").s());
    return seen;
  }

  OnceCb cb;
};

TEST_F(ZeSessionRequests, JsonAnswersOfAPlainRequest)
{
  const std::pair<const char *, unsigned> answers[] = {{"not json", 0xffff},
                                                       {R"({"status": "OK"})", 0},
                                                       {R"({"status": "LOGININUSE"})", 6},
                                                       {R"({"nostatus": 1})", 0xffff}};
  int n = 0;
  for (const auto &[body, status] : answers)
  {
    // Each body gets a path of its own, /plain0 to /plain3, so no answer can be taken for that of
    // another round.
    std::string path = "/plain" + std::to_string(n++);
    answer(path, body);
    auto *action = runOne(new TestPostAction(*s, ZeSession::ITEM_INFO, ZENMO2_MSG_ITEM_INFO, &cb),
                          services->url(4, path), ZeHttp::Params{{"k", "v"}});
    EXPECT_EQ(action->status, status) << body;
    delete action;
  }
  ASSERT_TRUE(cb.waitCalls(4));
  EXPECT_EQ(cb.eventSetBefore, 0);
  for (const CbRecorder::Call &c : cb.all()) EXPECT_EQ(c.msg, ZENMO2_MSG_ITEM_INFO);
  ZeJson log;
  services->server->log(log);
  // Four entries for four requests: none was sent twice, not even those whose answer was a
  // failure.
  ASSERT_EQ(log.root.a().size(), 4u);
  EXPECT_EQ(log.root.a()[0].at("method").s(), "POST");
  EXPECT_EQ(log.root.a()[0].at("form").at("k").s(), "v");
}

TEST_F(ZeSessionRequests, OneCallbackBeforeTheEventWithTheRequestAsHandle)
{
  auto *action = runOne(new TestFallbackAction(*s, ZeSession::BUY_ITEM, ZENMO2_MSG_BUY_ITEM, &cb, nullptr, false),
                        services->url(4, "/item_purchase.php"), ZeHttp::Params{});
  ASSERT_TRUE(cb.waitCalls(1));
  std::vector<CbRecorder::Call> calls = cb.all();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handle, action);
  EXPECT_EQ(calls[0].status, 0);
  EXPECT_EQ(calls[0].msg, ZENMO2_MSG_BUY_ITEM);
  EXPECT_EQ(cb.eventSetBefore, 0);
  // The request is deleted only now, because the recorded handle is compared with its address
  // above.
  delete action;
}

// When nothing could be sent, run reports it by returning false and no callback follows. The event
// is set all the same, so code that waits on it without looking at the result doesn't block.
TEST_F(ZeSessionRequests, FailedSendSetsTheEventWithoutCallback)
{
  TestNoHandleAction action(*s, ZeSession::GET_STOKEN, ZENMO2_MSG_STOKEN, &cb);
  EXPECT_FALSE(action.run());
  EXPECT_TRUE(action.event.check());
  EXPECT_EQ(action.status, ZENMO2_FAILED);
  EXPECT_TRUE(cb.all().empty());
}

TEST_F(ZeSessionRequests, LoginAnswerStatusWord)
{
  // The body is JSON carried as a text inside the JSON that describes the answer, hence the
  // escaped quotes.
  services->server->answer(R"({"path": "/login.php", "body": "{\"status\": \"FROZEN\"}"})");
  auto *action = runOne(new TestLoginAction(*s, ZeSession::LOGIN, ZENMO2_MSG_LOGIN, &cb, nullptr, false),
                        s->urls[ZeSession::LOGIN], ZeHttp::Params{});
  EXPECT_EQ(action->status, ZENMO2_FROZEN);
  delete action;
}

// A list of two and an address: the URL's own host, then the list in order, then the address; never more.
TEST_F(ZeSessionRequests, FallbackTriesTheHostsInOrder)
{
  services->server->answer(R"({"path": "/fail", "code": 500})");
  std::vector<std::string> hosts = {"127.0.0.3", "127.0.0.4"};
  std::string address = "127.0.0.5";
  auto *action = runOne(
      new TestFallbackAction(*s, ZeSession::REMOTE_VERSION, ZENMO2_MSG_REMOTE_VERSION, &cb, &hosts, &address, true),
      services->url(2, "/fail"), ZeHttp::Params{});
  EXPECT_EQ(action->status, ZENMO2_FAILED); // the last error, 22
  delete action;
  EXPECT_EQ(listenersOf("/fail"), (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}));

  // The flag off: no retry, though an address is set.
  services->server->reset();
  services->server->answer(R"({"path": "/fail", "code": 500})");
  action = runOne(new TestFallbackAction(*s, ZeSession::ITEM_INFO, ZENMO2_MSG_ITEM_INFO, &cb, &address, false),
                  services->url(2, "/fail"), ZeHttp::Params{});
  delete action;
  EXPECT_EQ(listenersOf("/fail"), (std::vector<std::string>{"127.0.0.2"}));

  // The session's settings as the request sends: option 44 after creation still counts.
  services->server->reset();
  services->server->answer(R"({"path": "/fail", "code": 500})");
  // The request is created before either option is set. Had it copied the settings on creation,
  // the listeners would end at 127.0.0.2.
  auto *late = s->makeAction<TestFallbackAction>(ZeSession::CHECK_VERSION, ZENMO2_MSG_CHECK_VERSION, &cb);
  const char *list[] = {"127.0.0.4"};
  s->setOptionStringsSync(ZENMO2_OPT_ZEPMASTER_FALLBACK_HOSTS, list, 1);
  s->setOptionStringSync(ZENMO2_OPT_ZEPMASTER_FALLBACK_IP, "127.0.0.5");
  delete runOne(late, services->url(2, "/fail"), ZeHttp::Params{});
  EXPECT_EQ(listenersOf("/fail"), (std::vector<std::string>{"127.0.0.2", "127.0.0.4", "127.0.0.5"}));
}

TEST_F(ZeSessionRequests, StopEndsTheFallbackChain)
{
  // The path never gets an answer, so the first attempt is still open when stop comes, with three
  // more hosts left to try.
  services->server->answer(R"({"path": "/slow", "silent": true})");
  std::vector<std::string> hosts = {"127.0.0.3", "127.0.0.4"};
  std::string address = "127.0.0.5";
  TestFallbackAction action(*s, ZeSession::REMOTE_VERSION, ZENMO2_MSG_REMOTE_VERSION, &cb, &hosts, &address, true);
  ASSERT_TRUE(action.run(services->url(2, "/slow"), ZeHttp::Params{}));
  // Stop once the first attempt has reached the server.
  for (int i = 0; i < 1000 && listenersOf("/slow").empty(); i++) ZeSystem::sleep(10);
  action.stop();
  // The request lives on the stack, so the test must wait for its end before the scope is left.
  ASSERT_TRUE(action.event.wait(30000));
  EXPECT_EQ(action.status, ZENMO2_FAILED);
  // A stopped attempt must not count as a failed one, which would move the chain on to 127.0.0.3.
  EXPECT_EQ(listenersOf("/slow"), (std::vector<std::string>{"127.0.0.2"}));
  ASSERT_TRUE(cb.waitCalls(1));
  EXPECT_EQ(cb.all().size(), 1u);
}

TEST_F(ZeSessionRequests, PlainStopCancelsTheTransfer)
{
  services->server->answer(R"({"path": "/slow", "silent": true})");
  TestPostAction action(*s, ZeSession::GET_STOKEN, ZENMO2_MSG_STOKEN, &cb);
  ASSERT_TRUE(action.run(services->url(4, "/slow"), ZeHttp::Params{}));
  // Without this wait, stop could come before the transfer has begun and the test would cover
  // another case. The loop is bounded, so a request that never arrives fails the test and doesn't
  // hang it.
  for (int i = 0; i < 1000 && listenersOf("/slow").empty(); i++) ZeSystem::sleep(10);
  action.stop();
  ASSERT_TRUE(action.event.wait(30000));
  EXPECT_EQ(action.status, ZENMO2_FAILED);
  // By the time the event is set, the request has let go of its transfer.
  EXPECT_EQ(action.httpAct, nullptr);
}

TEST_F(ZeSessionRequests, TransportFailures)
{
  services->server->answer(R"({"path": "/silent", "silent": true})");
  // 127.0.0.3 with a CA file that can't be read.
  ZeHttp::self()->caBundles["127.0.0.3"] = ZePath(services->folder + "/missing-ca.crt");
  struct Row
  {
    std::string url;
    unsigned timeout;
    unsigned status;
  };
  // Each row ends in a different status. Only the silent path needs a timeout, as nothing else
  // would end it; 27 is what curlError gives for code 35.
  const Row rows[] = {
      {"https://a..invalid/", 0, 24}, // a name the resolver refuses without asking a name server
      {services->url(4, "/silent"), 1, 23},
      {"https://127.0.0.2:" + std::to_string(services->server->port) + "/", 0, 0}, // the CA registered
      {services->url(3, "/"), 0, 26},
      {"https://127.0.0.6:" + std::to_string(services->server->port) + "/", 0, 27},
  };
  for (const Row &r : rows)
  {
    auto *action = runOne(new TestPostAction(*s, ZeSession::GET_STOKEN, ZENMO2_MSG_STOKEN, nullptr), r.url,
                          ZeHttp::Params{}, 0u, r.timeout);
    EXPECT_EQ(action->status, r.status) << r.url;
    delete action;
  }
  // The bundles belong to the ZeHttp shared by the whole process, so the unreadable file must not
  // stay registered for later tests.
  ZeHttp::self()->caBundles["127.0.0.3"] = ZePath(services->caFile);
  // Without the CA the certificate fails.
  ZeHttp::self()->caBundles.erase("127.0.0.2");
  // The same host gave status 0 in the third row above, so the missing CA is the only difference.
  auto *action = runOne(new TestPostAction(*s, ZeSession::GET_STOKEN, ZENMO2_MSG_STOKEN, nullptr),
                        services->url(2, "/"), ZeHttp::Params{});
  EXPECT_EQ(action->status, ZENMO2_CERT_FAILED);
  delete action;
}
} // namespace
