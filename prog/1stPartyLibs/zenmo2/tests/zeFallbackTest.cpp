// Tests of fallback chains over loopback hosts and of the manifest-index fetch against a fake index: order of
// hosts, one end per chain, stops, attempts without a thread, clearing of the client, digests and retries.
#include "httpTestUtil.h"
#include "testUtil.h"

#include <zenmo2/zeFallbackRequest.h>
#include <zenmo2/zeJson.h>
#include <zenmo2/zeSystem.h>
#include <zenmo2/zeZepmaster.h>

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cerrno>
#include <random>

using testing::ElementsAre;
using testing::HasSubstr;

namespace
{
// The values index both the host list in SetUpTestSuite and the server's ports, so the order here
// and there must stay the same; "samePortAs": 1 there means NOT_FOUND.
enum Listener
{
  MAIN,      // 127.0.0.1
  NOT_FOUND, // 127.0.0.3, every answer 404
  GOOD,      // 127.0.0.4, on the port of NOT_FOUND; nothing listens on 127.0.0.2 there
};

// Shared by all tests of a suite, so its request log grows from test to test; tests that read the
// log note its size beforehand and look only at what came after.
LoopbackServer *server = nullptr;

std::string url(Listener l, const std::string &path)
{
  return server->url(l, path);
}

// A chain swaps the host and keeps the port, so the hosts of one chain must share this one.
std::string port()
{
  return std::to_string(server->ports[NOT_FOUND]);
}

// [host, path] of every request the server saw whose path starts with `prefix`.
std::vector<std::pair<std::string, std::string>> served(const std::string &prefix)
{
  std::string log;
  // Each log entry is an array of host, method, path and content type. Reading the log must add no
  // entry itself, or the exact lists the tests compare would hold extra requests. If the answer
  // can't be decoded, the result is empty.
  EXPECT_TRUE(ZeHttp::self()->getSync(url(MAIN, "/__log"), log));
  ZeJson json;
  std::vector<std::pair<std::string, std::string>> out;
  if (!json.decode(log)) return out;
  for (const ZeParserVal &entry : json.root.a())
    if (entry.a()[2].s().rfind(prefix, 0) == 0) out.emplace_back(entry.a()[0].s(), entry.a()[2].s());
  return out;
}

// "host method content-type" (the media type without its parameters, "-" when none) of every request the server
// saw since the first `from` ones of its log.
std::vector<std::string> requestKinds(size_t from)
{
  std::string log;
  EXPECT_TRUE(ZeHttp::self()->getSync(url(MAIN, "/__log"), log));
  ZeJson json;
  std::vector<std::string> out;
  if (!json.decode(log)) return out;
  for (size_t i = from; i < json.root.a().size(); i++)
  {
    const std::vector<ZeParserVal> &entry = json.root.a()[i].a();
    // Cuts the parameters off: "multipart/form-data; boundary=x" gives "multipart/form-data".
    // Without a ';' find returns npos and substr keeps the whole text.
    std::string type = entry[3].s().substr(0, entry[3].s().find(';'));
    out.push_back(entry[0].s() + " " + entry[1].s() + " " + (type.empty() ? "-" : type));
  }
  return out;
}

size_t requestCount()
{
  return requestKinds(0).size();
}

std::vector<char> pattern(size_t n)
{
  std::vector<char> bytes(n);
  for (size_t i = 0; i < n; i++) bytes[i] = char(i % 256);
  return bytes;
}

std::atomic<int> failCreations{0};
int failSome(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg)
{
  // fetch_sub returns the value before the subtraction, so with 1 the first call fails and the
  // second creates a thread. The counter goes on falling below zero, which still lets calls
  // through.
  if (failCreations.fetch_sub(1) > 0) return EAGAIN;
  return pthread_create(t, a, f, arg);
}

// A fallback chain that says when it is destroyed.
struct Watched : ZeFallbackRequest
{
  using ZeFallbackRequest::ZeFallbackRequest;
  ~Watched() override
  {
    // This runs before the base class destructor, so the event says that destruction has begun.
    if (gone) gone->set();
  }
  ZeEvent *gone = nullptr;
};
} // namespace

class ZeFallback : public testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    server = new LoopbackServer(
        R"([{"host": "127.0.0.1"}, {"host": "127.0.0.3", "status": 404}, {"host": "127.0.0.4", "samePortAs": 1}])");
  }
  static void TearDownTestSuite()
  {
    ZeHttp::self()->stopAll();
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server->ok()); }
  void TearDown() override
  {
    // These settings outlive a single test; restoring them here also works when an ASSERT leaves a
    // test early.
    ZeBetterThread::createThread = pthread_create;
    ZepmasterGetFile::defaultTimeoutSec = 0;
  }
};

TEST_F(ZeFallback, HostsAreTriedInOrderAndTheCallerSeesOneEnd)
{
  const std::string dead = "http://127.0.0.2:" + port() + "/echo";
  struct Case
  {
    std::vector<std::string> hosts;
    std::string extra;
    std::vector<std::string> events, servedHosts;
    int fallbackLines, noneLeftLines;
  } cases[] = {
      {{"", "127.0.0.3", ""},
       "127.0.0.4",
       {"start", "start", "start", "response", "end"},
       {"127.0.0.3", "127.0.0.4"},
       2,
       0},
      {{"127.0.0.3"}, "", {"start", "start", "error 22", "end"}, {"127.0.0.3"}, 1, 1},
      {{}, "", {"start", "error 7", "end"}, {}, 0, 1},
  };
  for (const Case &c : cases)
  {
    LogCapture log;
    size_t before = served("/echo").size();
    Recorder rec;
    ZeFallbackRequest chain(c.hosts, c.extra, false);
    ASSERT_NE(chain.get(dead, {{"k", "v"}}, &rec), nullptr);
    ASSERT_TRUE(rec.waitEnds());
    EXPECT_EQ(rec.events(), c.events);
    std::vector<std::pair<std::string, std::string>> seen = served("/echo");
    std::vector<std::string> hosts;
    for (size_t i = before; i < seen.size(); i++)
    {
      hosts.push_back(seen[i].first);
      EXPECT_EQ(seen[i].second, "/echo?k=v");
    }
    EXPECT_EQ(hosts, c.servedHosts);
    int fallbacks = 0, noneLeft = 0;
    for (const std::string &line : log.redirected())
    {
      fallbacks += line.find("doing fallback call") != std::string::npos;
      noneLeft += line.find("no fallback left") != std::string::npos;
    }
    EXPECT_EQ(fallbacks, c.fallbackLines);
    EXPECT_EQ(noneLeft, c.noneLeftLines);
    // The outcome names the URL of the attempt that made it.
    std::string lastHost = c.servedHosts.empty() ? "127.0.0.2" : c.servedHosts.back();
    EXPECT_EQ(rec.outcomeUrl, "http://" + lastHost + ":" + port() + "/echo");
  }
  ZeFallbackRequest quiet({"127.0.0.4"}, "", false);
  EXPECT_EQ(quiet.get(dead, {}, nullptr), nullptr);
}

// The fallback attempt makes the call the caller chose, with the same content type, also when the body, the form
// or the headers are empty.
TEST_F(ZeFallback, TheFallbackResendsTheRequestAsItWasFirstSent)
{
  // This host answers everything with 404, so each case reaches the second host and both requests
  // can be compared in the log.
  const std::string failing = "http://127.0.0.3:" + port() + "/echo";
  const std::string form = "application/x-www-form-urlencoded";
  ZeFormData someForm;
  someForm["part"] = std::string("text");
  const ZeHttp::Bytes someBody = {'r', 'a', 'w'};
  // The type follows the call chosen, not the content: an empty byte body is still sent as
  // octet-stream. The exception is an empty ZeFormData, which goes out urlencoded and not as
  // multipart.
  struct Case
  {
    const char *name;
    std::function<ZeHttp::HttpReqAsync *(ZeFallbackRequest &, IHttpCallback *)> send;
    std::string method, contentType, body;
  } cases[] = {
      {"get",
       [&](ZeFallbackRequest &c, IHttpCallback *r) {
         return c.get(failing, {{"k", "v"}}, r);
       },
       "GET", "-", ""},
      {"getTimeout", [&](ZeFallbackRequest &c, IHttpCallback *r) { return c.getTimeout(failing, {}, 5, 20, r); }, "GET",
       "-", ""},
      {"post",
       [&](ZeFallbackRequest &c, IHttpCallback *r) {
         return c.post(failing, {{"k", "v"}}, r);
       },
       "POST", form, "k=v"},
      {"post without parameters",
       [&](ZeFallbackRequest &c, IHttpCallback *r) { return c.post(failing, ZeHttp::Params(), r); }, "POST", form, ""},
      {"post form", [&](ZeFallbackRequest &c, IHttpCallback *r) { return c.post(failing, someForm, r); }, "POST",
       "multipart/form-data", ""},
      {"post empty form", [&](ZeFallbackRequest &c, IHttpCallback *r) { return c.post(failing, ZeFormData(), r); },
       "POST", form, ""},
      {"post body", [&](ZeFallbackRequest &c, IHttpCallback *r) { return c.post(failing, someBody, r); }, "POST",
       "application/octet-stream", "raw"},
      {"post empty body", [&](ZeFallbackRequest &c, IHttpCallback *r) { return c.post(failing, ZeHttp::Bytes(), r); },
       "POST", "application/octet-stream", ""},
      {"post headers",
       [&](ZeFallbackRequest &c, IHttpCallback *r) {
         return c.post(failing, {{"k", "v"}}, {{"X-Kind", "h"}}, r);
       },
       "POST", form, "k=v"},
      {"post empty headers", [&](ZeFallbackRequest &c, IHttpCallback *r) { return c.post(failing, {}, {}, r); }, "POST",
       form, ""},
      {"postTimeout", [&](ZeFallbackRequest &c, IHttpCallback *r) { return c.postTimeout(failing, {}, 0, 0, r); },
       "POST", form, ""},
  };
  for (const Case &c : cases)
  {
    size_t before = requestCount();
    Recorder rec;
    ZeFallbackRequest chain({"127.0.0.4"}, "", false);
    ASSERT_NE(c.send(chain, &rec), nullptr) << c.name;
    ASSERT_TRUE(rec.waitEnds()) << c.name;
    EXPECT_THAT(rec.events(), ElementsAre("start", "start", "response", "end")) << c.name;
    const std::string kind = " " + c.method + " " + c.contentType;
    EXPECT_THAT(requestKinds(before), ElementsAre("127.0.0.3" + kind, "127.0.0.4" + kind)) << c.name;
    ZeJson echo;
    ASSERT_TRUE(echo.decode(rec.bodyText())) << c.name;
    if (c.contentType != "multipart/form-data")
    {
      // A multipart body has boundaries and part headers around the text, so it isn't compared;
      // the empty body in its row is not read.
      EXPECT_EQ(echo.root.at("body").s(), c.body) << c.name;
    }
    // bodyText() is the answer of the second host, so this shows that extra headers are sent again
    // with the fallback.
    EXPECT_EQ(echoedHeader(rec.bodyText(), "X-Kind"), c.name == std::string("post headers") ? "h" : "(none)");
  }
}

TEST_F(ZeFallback, AStopEndsTheChainWithoutFurtherHosts)
{
  Recorder rec;
  ZeFallbackRequest chain({"127.0.0.4"}, "", false);
  size_t before = served("/").size();
  ASSERT_NE(chain.get(url(MAIN, "/silent"), {}, &rec), nullptr);
  EXPECT_TRUE(chain.stop());
  ASSERT_TRUE(rec.waitEnds());
  // stop() may win against the attempt's thread, in which case no start is reported.
  EXPECT_THAT(rec.events(), testing::AnyOf(ElementsAre("start", "error 42", "end"), ElementsAre("error 42", "end")));
  std::vector<std::pair<std::string, std::string>> seen = served("/");
  for (size_t i = before; i < seen.size(); i++) EXPECT_NE(seen[i].first, "127.0.0.4") << seen[i].second;
  // After a stop no further attempt starts.
  EXPECT_EQ(chain.get(url(MAIN, "/echo"), {}, &rec), nullptr);
}

TEST_F(ZeFallback, ADeleteOnEndChainGoesAfterTheEnd)
{
  ZeEvent gone;
  Recorder rec;
  Watched *chain = new Watched({"127.0.0.4"}, "", true);
  chain->gone = &gone;
  ASSERT_NE(chain->get("http://127.0.0.3:" + port() + "/echo", {}, &rec), nullptr);
  ASSERT_TRUE(rec.waitEnds());
  // waitEnds() can return as soon as the end is reported, which is before the chain deletes
  // itself, so the deletion needs its own wait.
  EXPECT_TRUE(gone.wait(30000));
  EXPECT_THAT(rec.events(), ElementsAre("start", "start", "response", "end"));
}

// A chain without deleteOnEnd belongs to its creator, who may destroy it as soon as the end arrives; the chain must
// not touch itself after delivering it (the memory checker sees any later read).
TEST_F(ZeFallback, TheOwnerMayDestroyTheChainInTheEndCallback)
{
  struct Owner : Recorder
  {
    Watched *chain = nullptr;
    void onHttpEnd(const std::string &url) override
    {
      // The chain goes first because Recorder::onHttpEnd releases waitEnds(), and the test may
      // then leave and destroy the owner. url is read after the delete, so the string behind it
      // must not belong to the chain.
      delete chain;
      Recorder::onHttpEnd(url);
    }
  };
  ZeEvent gone;
  Owner owner;
  owner.chain = new Watched({"127.0.0.4"}, "", false);
  owner.chain->gone = &gone;
  ASSERT_NE(owner.chain->get("http://127.0.0.3:" + port() + "/echo", {}, &owner), nullptr);
  ASSERT_TRUE(owner.waitEnds());
  EXPECT_TRUE(gone.wait(30000));
  EXPECT_THAT(owner.events(), ElementsAre("start", "start", "response", "end"));
}

TEST_F(ZeFallback, AnAttemptWithoutAThreadMovesOn)
{
  ZeBetterThread::createThread = failSome;
  failCreations = 1;
  Recorder rec;
  ZeFallbackRequest chain({"127.0.0.4"}, "", false);
  chain.get("http://127.0.0.3:" + port() + "/echo", {}, &rec);
  ASSERT_TRUE(rec.waitEnds());
  EXPECT_THAT(rec.events(), ElementsAre("start", "response", "end"));
  EXPECT_EQ(rec.outcomeUrl, "http://127.0.0.4:" + port() + "/echo");

  // No thread at all: the chain ends on the calling thread, once.
  failCreations = 1000;
  Recorder never;
  ZeFallbackRequest doomed({"127.0.0.4", "127.0.0.1"}, "", false);
  // All three attempts fail inside get(), so the events can be checked without waitEnds(). get()
  // still returns a non-null pointer, though the chain is already over, and the caller sees a
  // single error 2.
  EXPECT_NE(doomed.get("http://127.0.0.3:" + port() + "/echo", {}, &never), nullptr);
  EXPECT_THAT(never.events(), ElementsAre("error 2", "end"));
  failCreations = 0;
}

TEST_F(ZeFallback, AClearingOfTheClientEndsChainsWith42)
{
  struct Starter : Recorder
  {
    void onHttpError(const std::string &u, int code) override
    {
      Recorder::onHttpError(u, code);
      // The stopped chain's own error callback begins another one while stopAll() is still at
      // work. exchange lets just the first error 42 do so.
      if (code == 42 && !started.exchange(true)) late.get(url(MAIN, "/echo"), {}, &lateRec);
    }
    std::atomic<bool> started{false};
    ZeFallbackRequest late{std::vector<std::string>{"127.0.0.4"}, "", false};
    Recorder lateRec;
  };
  Starter rec;
  ZeFallbackRequest chain({"127.0.0.4"}, "", false);
  chain.get(url(MAIN, "/silent"), {}, &rec);
  ZeHttp::self()->stopAll();
  // There is no waitEnds() here: stopAll() must not return before both chains have delivered their
  // ends.
  EXPECT_THAT(rec.events(), ElementsAre("start", "error 42", "end"));
  // A chain begun during the clearing starts no attempt.
  EXPECT_THAT(rec.lateRec.events(), ElementsAre("error 42", "end"));
}

class ZeZepmaster : public ZeFallback
{
protected:
  // Runs one fetch to its end; the events its receiver saw.
  static std::vector<std::string> fetch(ZepmasterGetFile *z, const std::string &indexUrl, Recorder &rec)
  {
    // Fetches are made with new and not deleted by the tests, since each deletes itself after its
    // end; z must not be used once waitEnds() has returned.
    EXPECT_NE(z->get(indexUrl, {{"file", "f.zep"}}, &rec), nullptr);
    EXPECT_TRUE(rec.waitEnds());
    return rec.events();
  }
};

TEST_F(ZeZepmaster, IndexAnswers)
{
  // The first start is the question to the index, the second the download. Cases with one start
  // failed on the index's answer, before a download began.
  std::vector<std::string> success = {"start", "start", "headers", "response", "end"};
  struct Case
  {
    const char *mode;
    std::vector<std::string> events;
  } cases[] = {
      {"good", success},
      {"noitem", {"start", "error 78", "end"}},
      {"short", {"start", "error 101", "end"}},
      {"ftp", {"start", "error 101", "end"}},
      {"crlf", {"start", "error 101", "end"}},
      {"one", {"start", "error 101", "end"}},
  };
  for (const Case &c : cases)
  {
    Recorder rec;
    EXPECT_EQ(fetch(new ZepmasterGetFile(2), url(MAIN, std::string("/index?mode=") + c.mode), rec), c.events) << c.mode;
  }

  Recorder rec;
  fetch(new ZepmasterGetFile(2), url(MAIN, "/index?mode=good"), rec);
  EXPECT_EQ(rec.body, pattern(5000));
  EXPECT_EQ(rec.outcomeUrl, url(MAIN, "/bytes/5000"));
  EXPECT_EQ(rec.headers["Content-Length"], "5000"); // the download's fields, not the index answer's
  EXPECT_FALSE(rec.progress.empty());

  // Code and updates are taken over TLS only.
  Recorder tlsOnly;
  ZepmasterGetFile *strict = new ZepmasterGetFile(2);
  // Has to be set before get(). The question to the index still goes out, so there is one start;
  // the download address it names is then refused.
  strict->httpsOnly = true;
  EXPECT_THAT(fetch(strict, url(MAIN, "/index?mode=good"), tlsOnly), ElementsAre("start", "error 101", "end"));

  // An index host that fails hands the question to the next one.
  Recorder fallback;
  EXPECT_EQ(
      fetch(new ZepmasterGetFile(2, {"127.0.0.4"}, ""), "http://127.0.0.3:" + port() + "/index?mode=good", fallback),
      (std::vector<std::string>{"start", "start", "start", "headers", "response", "end"}));
}

TEST_F(ZeZepmaster, FailedDownloadsAskTheIndexAgain)
{
  // lastIgnores holds the failed addresses that the last question must carry. "wrong" succeeds in
  // its second round, so one is listed; "two" fails in all three, and its third question names the
  // two that failed before it.
  struct Case
  {
    const char *mode;
    int downloads;
    std::vector<std::string> lastIgnores;
    bool succeeds;
  } cases[] = {
      // An upper-case digest never matches: maxRetries 2 gives three downloads, then 102.
      {"upper", 3, {"ignore[0]=" + url(MAIN, "/bytes/5000")}, false},
      {"missing", 3, {"ignore[0]=" + url(MAIN, "/status/404")}, false},
      {"wrong", 2, {"ignore[0]=" + url(MAIN, "/bytes/5000?first")}, true},
      {"two", 3, {"ignore[0]=" + url(MAIN, "/bytes/5000?a"), "ignore[1]=" + url(MAIN, "/bytes/5000?b")}, false},
  };
  for (const Case &c : cases)
  {
    size_t questionsBefore = served("/index").size();
    Recorder rec;
    fetch(new ZepmasterGetFile(2), url(MAIN, std::string("/index?mode=") + c.mode), rec);
    std::vector<std::string> events = rec.events();
    EXPECT_EQ(events.back(), "end");
    EXPECT_EQ(events[events.size() - 2], c.succeeds ? "response" : "error 102") << c.mode;
    // Every round reports two starts, one for the question and one for the download, so three
    // downloads give six.
    EXPECT_EQ(std::count(events.begin(), events.end(), "start"), 2 * c.downloads) << c.mode;
    std::vector<std::pair<std::string, std::string>> questions = served("/index");
    ASSERT_EQ(questions.size() - questionsBefore, size_t(c.downloads)) << c.mode;
    std::string last = questions.back().second;
    for (const std::string &ignore : c.lastIgnores)
    {
      // The value is form-encoded in the question.
      std::vector<char> encoded = ZeHttp::HttpReq::urlEncode(ignore.substr(ignore.find('=') + 1));
      EXPECT_THAT(last, HasSubstr(ignore.substr(0, ignore.find('=') + 1) + std::string(encoded.begin(), encoded.end())))
          << c.mode;
    }
    EXPECT_EQ(questions.back().first, "127.0.0.1"); // asked again on the host that answered
  }
}

TEST_F(ZeZepmaster, AStopFromTheDownloadsStartEndsWith42)
{
  // The stop comes on the download's own thread, at its very start.
  struct StopAtDownload : Recorder
  {
    bool onHttpStart(const std::string &u) override
    {
      Recorder::onHttpStart(u);
      // The index question's address has no /bytes/ and passes. stop() is called here on the very
      // thread it is to end, so it must not wait for that thread.
      if (u.find("/bytes/") != std::string::npos) fetch->stop();
      return true;
    }
    ZepmasterGetFile *fetch = nullptr;
  };
  for (int i = 0; i < 5; i++)
  {
    StopAtDownload rec;
    rec.fetch = new ZepmasterGetFile(2);
    EXPECT_THAT(fetch(rec.fetch, url(MAIN, "/index?mode=good&n=2000000"), rec),
                ElementsAre("start", "start", "error 42", "end"));
  }
}

TEST_F(ZeZepmaster, RandomStopsLeaveNoObjectBehind)
{
  static std::mutex aliveLock;
  static std::condition_variable aliveChanged;
  static int alive = 0;
  struct Counted : ZepmasterGetFile
  {
    Counted() : ZepmasterGetFile(2)
    {
      std::lock_guard<std::mutex> guard(aliveLock);
      alive++;
    }
    ~Counted() override
    {
      std::lock_guard<std::mutex> guard(aliveLock);
      alive--;
      aliveChanged.notify_all();
    }
  };
  // The receiver's lock orders its stop() calls before the end, after which the object deletes itself.
  struct Owner : Recorder
  {
    void onHttpEnd(const std::string &u) override
    {
      std::lock_guard<std::mutex> guard(ownerLock);
      // Cleared under the lock before the end is passed on; a later stop() finds null and leaves
      // alone the object, which deletes itself after this callback.
      fetch = nullptr;
      Recorder::onHttpEnd(u);
    }
    void stop()
    {
      std::lock_guard<std::mutex> guard(ownerLock);
      // Called with ownerLock held, so stop() must not deliver the end on this thread: onHttpEnd
      // would lock the same non-recursive mutex again.
      if (fetch) fetch->stop();
    }
    std::mutex ownerLock;
    ZepmasterGetFile *fetch = nullptr;
  };
  const int count = 100;
  // Owner holds a mutex and can't be moved, so the vector gets its full size at once; the fetches
  // also keep pointers to its elements.
  std::vector<Owner> owners(count);
  // The fixed seed repeats the same modes and picks on each run; only the timing of the threads
  // varies.
  std::mt19937 random(77);
  const char *modes[] = {"good", "upper", "wrong", "noitem"};
  for (int i = 0; i < count; i++)
  {
    Counted *z = new Counted;
    {
      std::lock_guard<std::mutex> guard(owners[i].ownerLock);
      // Set before get(), so that an end arriving at once finds the pointer and clears it. get()
      // itself runs without the lock, which onHttpEnd takes.
      owners[i].fetch = z;
    }
    z->get(url(MAIN, std::string("/index?n=20000&mode=") + modes[random() % 4]), {}, &owners[i]);
    // Every tenth fetch is stopped at once, some others later, and some after their end.
    if (i % 10 == 0) owners[i].stop();
    // The index lies in 0 to i, so only owners whose fetch has begun are picked; one that has
    // already ended has a null fetch and ignores the call.
    if (random() % 2) owners[random() % (i + 1)].stop();
  }
  for (Owner &o : owners) ASSERT_TRUE(o.waitEnds());
  int stopped = 0;
  for (Owner &o : owners)
  {
    std::vector<std::string> events = o.events();
    EXPECT_EQ(o.ends(), 1);
    int outcomes = 0;
    for (const std::string &e : events) outcomes += e == "response" || e.rfind("error", 0) == 0;
    EXPECT_EQ(outcomes, 1);
    stopped += std::count(events.begin(), events.end(), "error 42");
  }
  // Makes sure that some stops really came in time; otherwise the test would have shown nothing
  // about them.
  EXPECT_GT(stopped, 0);
  // Each object deletes itself right after its receiver's end.
  std::unique_lock<std::mutex> guard(aliveLock);
  // The predicate is checked before waiting, so the last destructor may have run already.
  EXPECT_TRUE(aliveChanged.wait_for(guard, std::chrono::seconds(30), [] { return alive == 0; })) << alive;
}
