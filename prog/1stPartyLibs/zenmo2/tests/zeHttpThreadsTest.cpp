// Tests of asynchronous requests on the client's pool: timeouts of the forms, handle operations, stopping all
// requests, requests that can't start, and many requests with random cancels.
#include "httpTestUtil.h"
#include "testUtil.h"

#include <zenmo2/zeHttp.h>

#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <random>

using testing::ElementsAre;

namespace
{
typedef ZeHttp::HttpReq Req;

LoopbackServer *server = nullptr;

std::string url(const std::string &path)
{
  return server->url(0, path);
}

// Counts the calls each request makes, to check that every one ends exactly once.
class Counter : public IHttpCallback
{
public:
  bool onHttpStart(const std::string &) override { return true; }
  void onHttpResponse(const std::string &, const std::vector<char> &) override { outcomes++; }
  void onHttpError(const std::string &, int) override { outcomes++; }
  void onHttpEnd(const std::string &) override
  {
    if (++ends == expected) done.set();
  }
  void onHttpProgress(const std::string &, int) override {}

  std::atomic<int> outcomes{0}, ends{0};
  int expected = 0;
  ZeEvent done;
};

int failingCreate(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
  return EAGAIN;
}
} // namespace

class ZeHttpThreads : public testing::Test
{
protected:
  static void SetUpTestSuite() { server = new LoopbackServer(R"([{"host": "127.0.0.1"}])"); }
  static void TearDownTestSuite()
  {
    ZeHttp::self()->stopAll();
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server->ok()); }
  void TearDown() override
  {
    ZeHttp *http = ZeHttp::self();
    http->connectTimeout = 15;
    http->timeout = 0;
    ZeBetterThread::createThread = pthread_create;
  }
};

TEST_F(ZeHttpThreads, FormsResolveTheirTimeouts)
{
  ZeHttp *http = ZeHttp::self();
  http->connectTimeout = 7;
  http->timeout = 9;
  Recorder rec;
  const std::string dead = url("/silent"); // none of them ends, so none is collected by the next start
  struct Case
  {
    ZeHttp::HttpReqAsync *req;
    uint32_t connect, total, lowSpeed;
  } cases[] = {
      {http->get(dead, &rec), 7, 9, 10},
      {http->getTimeout(dead, 0, &rec), 7, 0, 10}, // the single timeout is the total limit as given
      {http->getTimeout(dead, 3, &rec), 7, 3, 10},
      {http->getTimeout(dead, {}, 0, 0, &rec), 7, 9, 10},
      {http->getTimeout(dead, {}, 2, 4, 0, &rec), 2, 4, 10},
      {http->postTimeout(dead, {}, {}, 0, 5, &rec), 7, 5, 10},
      {http->postTimeout(dead, ZeFormData(), 1, 0, &rec), 1, 9, 10},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(c.req->connectTimeout, c.connect);
    EXPECT_EQ(c.req->timeout, c.total);
    EXPECT_EQ(c.req->lowSpeedTime, c.lowSpeed);
  }
  http->stopAll();
  EXPECT_EQ(rec.ends(), 7);
  // A request built after a change of the defaults carries the new ones.
  http->connectTimeout = 30;
  ZeHttp::HttpReqAsync *later = http->createGet(dead, nullptr);
  EXPECT_EQ(later->connectTimeout, 30u);
  delete later;
}

TEST_F(ZeHttpThreads, HandleOperationsOnPreparedRequests)
{
  ZeHttp *http = ZeHttp::self();
  Recorder rec;
  ZeHttp::HttpReqAsync *req = http->createGet(url("/silent"), &rec);
  EXPECT_FALSE(http->wait(req, 0)); // never sent
  EXPECT_FALSE(http->cancel(req));
  EXPECT_TRUE(http->setSSLCertificatePassword(req, "pw"));
  EXPECT_EQ(req->sslCertPassword, "pw");
  EXPECT_FALSE(http->send(nullptr));
  EXPECT_FALSE(http->wait(nullptr, 0));
  EXPECT_FALSE(http->cancel(nullptr));

  LogCapture log;
  EXPECT_TRUE(http->send(req));
  EXPECT_FALSE(http->send(req));
  EXPECT_TRUE(log.contains("Attempt to start already running HTTP request"));
  EXPECT_FALSE(http->setSSLCertificate(req, {'c'}));
  EXPECT_FALSE(http->wait(req, 0)); // running: the server never answers
  EXPECT_TRUE(http->cancel(req));
  EXPECT_TRUE(http->wait(req, -1));
  EXPECT_THAT(rec.events(), ElementsAre("start", "error 42", "end"));
  EXPECT_TRUE(http->cancel(req)); // finished but still held: no effect

  // A prepared request never sent is its caller's to delete.
  ZeHttp::HttpReqAsync *unsent = http->createPost(url("/echo"), {'x'}, {{"A", "b"}}, &rec);
  EXPECT_TRUE(http->setSSLCertificate(unsent, {'c'}));
  delete unsent;
}

TEST_F(ZeHttpThreads, StopAllEndsEveryRequest)
{
  ZeHttp *http = ZeHttp::self();
  http->stopAll(); // nothing runs: returns at once
  Recorder rec;
  const int count = 5;
  for (int i = 0; i < count; i++) http->get(url("/silent"), &rec);
  http->stopAll();
  EXPECT_EQ(rec.ends(), count); // every request ended before stopAll returned
  std::vector<std::string> events = rec.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "error 42"), count);
  EXPECT_EQ(std::count(events.begin(), events.end(), "response"), 0);
}

TEST_F(ZeHttpThreads, RequestsStartedDuringAStopReport42)
{
  // A receiver that, against the advice, starts a new request when it hears of the stop.
  struct Restarter : Recorder
  {
    void onHttpError(const std::string &u, int code) override
    {
      Recorder::onHttpError(u, code);
      if (code == 42 && !restarted.exchange(true)) ZeHttp::self()->get(url("/echo"), &second);
    }
    std::atomic<bool> restarted{false};
    Recorder second;
  };
  Restarter rec;
  ZeHttp::self()->get(url("/silent"), &rec);
  ZeHttp::self()->stopAll(); // must not wait for itself
  EXPECT_THAT(rec.events(), ElementsAre("start", "error 42", "end"));
  EXPECT_THAT(rec.second.events(), ElementsAre("error 42", "end"));
}

TEST_F(ZeHttpThreads, ARequestWithoutAThreadStillEnds)
{
  ZeBetterThread::createThread = failingCreate;
  LogCapture log;
  Recorder rec;
  ZeHttp::HttpReqAsync *req = ZeHttp::self()->get(url("/echo"), &rec);
  ASSERT_NE(req, nullptr);
  // Reported on the calling thread before the form returned.
  EXPECT_THAT(rec.events(), ElementsAre("error 2", "end"));
  EXPECT_TRUE(log.contains("Couldn't start thread \"" + url("/echo") + "\""));
  ZeBetterThread::createThread = pthread_create;
  Recorder next;
  ZeHttp::self()->get(url("/echo"), &next); // collects the one that never ran
  ASSERT_TRUE(next.waitEnds());
  EXPECT_THAT(next.events(), ElementsAre("start", "headers", "response", "end"));
}

TEST_F(ZeHttpThreads, ManyRequestsWithRandomCancelsEndOnce)
{
  ZeHttp *http = ZeHttp::self();
  const int count = 50;
  std::vector<Counter> counters(count);
  std::vector<ZeHttp::HttpReqAsync *> handles;
  std::mt19937 random(20240611);
  const char *paths[] = {"/echo", "/status/404", "/bytes/100000?slow=2", "/silent", "/redirect/302?to=/echo"};
  for (int i = 0; i < count; i++)
  {
    counters[i].expected = 1;
    handles.push_back(http->get(url(paths[random() % 5]), &counters[i]));
    // A cancel of an earlier request, which may be running, finished or already collected by this start.
    if (random() % 3 == 0) http->cancel(handles[random() % handles.size()]);
    if (random() % 4 == 0) http->wait(handles[random() % handles.size()], int(random() % 3));
  }
  http->stopAll();
  for (int i = 0; i < count; i++)
  {
    EXPECT_EQ(counters[i].ends.load(), 1) << i;
    EXPECT_EQ(counters[i].outcomes.load(), 1) << i;
  }
}

TEST_F(ZeHttpThreads, DestroyingTheClientWaitsForItsRequests)
{
  Recorder rec;
  ZeHttp::self()->timeout = 3;
  ZeHttp::self()->get(url("/silent"), &rec);
  ZeHttp::destroySelf();
  EXPECT_EQ(rec.ends(), 1);
  EXPECT_EQ(ZeHttp::self()->timeout, 0u); // a new client with the defaults
}
