// The asynchronous HTTP client against the stand-in server, nginx with TLS and curl: answers, refusals, secrets
// kept out of the log, and the one report per request whichever way it ends.
#include "asyncTestUtil.h"

#include <osApiWrappers/kor_cpuJobs.h>
#include <osApiWrappers/kor_threadId.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

using namespace httprequests;

namespace
{
// First in the file, so that it also runs first when the whole program runs in one process.
TEST(AsyncHttpLibrary, LibcurlIsLoadedOnFirstUse)
{
  // Finding libc.so proves the list is a real one, so the missing libcurl on the next check means
  // something.
  std::string needed = libraries_loaded_at_start();
  EXPECT_NE(needed.find("libc.so"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libcurl"), std::string::npos) << needed;
  // Nothing has called the client yet, so libcurl must not be mapped. The same check after
  // init_async must turn true, which pins the load to that call. curl_api keeps its table in a
  // static, so an earlier use of the client in this process would spoil the first half.
  EXPECT_FALSE(library_mapped("libcurl"));
  init_async(InitAsyncParams());
  EXPECT_TRUE(library_mapped("libcurl"));
  shutdown_async();
}

// Starts the two servers once for the whole suite and sets the client up again before each test.
// There is no TearDown, so a test that shuts the client down or changes its settings relies on the
// next SetUp to restore them.
class AsyncHttp : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    init_main_thread_id();
    if (!cpujobs::is_inited()) cpujobs::init(); // the engine's threads need it, as in the launcher's start-up
    server = new StandIn;
    dir = new TempDir;
    nginx = new Nginx(dir->path(), server->url("/final"));
  }
  static void TearDownTestSuite()
  {
    // The client goes first, while the servers it may still be talking to are alive. nginx goes
    // before the directory that holds its files.
    shutdown_async();
    delete nginx;
    delete dir;
    delete server;
  }
  void SetUp() override
  {
    InitAsyncParams p;
    // Points into a string that lives until TearDownTestSuite, so it stays valid through the test.
    // Without this bundle the certificate signed by the test CA would be refused.
    p.caBundle = nginx->caFile.c_str();
    init_async(p);
  }

  // The body the curl tool gets for the same address, as a reference for the client's own. It
  // follows redirects, unpacks compressed answers and trusts the same CA, so that the two are
  // comparable.
  static std::string curl(const std::string &url)
  {
    return run_command("curl -s -L --compressed --cacert " + shell_quote(nginx->caFile) + " " + shell_quote(url));
  }

  static inline StandIn *server = nullptr;
  static inline TempDir *dir = nullptr;
  static inline Nginx *nginx = nullptr;
};

// Looks the name up with its exact case. "(none)" tells a header that is absent from one with an
// empty value.
std::string header(const std::shared_ptr<Outcome> &o, const std::string &name)
{
  auto it = o->headers.find(name);
  return it == o->headers.end() ? "(none)" : it->second;
}

TEST_F(AsyncHttp, AnswersOfRealServers)
{
  // One row is one request with its expected end. SUCCESS means that a whole answer arrived,
  // whatever its code, so a 404 is a SUCCESS. A FAILED row has code 200 when the answer had begun
  // before it was cut off, and 0 when none came. sameAsCurl is set only on rows that are plain
  // GETs and succeed, as the curl helper sends nothing else.
  struct Case
  {
    const char *what;
    std::string url;
    std::function<void(AsyncRequestParams &)> setup;
    RequestStatus status;
    int code;
    std::function<void(const std::shared_ptr<Outcome> &)> check;
    bool sameAsCurl;
  } cases[] = {
      {"302 then 200", server->url("/redirect?to=/final"), nullptr, RequestStatus::SUCCESS, 200,
       [](auto &o)
       {
         EXPECT_EQ(header(o, "X-Final"), "yes");
         EXPECT_EQ(header(o, "X-Hop"), "(none)");
         EXPECT_EQ(o->body, "final body");
       },
       true},
      {"404", server->url("/status/404"), nullptr, RequestStatus::SUCCESS, 404,
       [](auto &o) { EXPECT_EQ(o->body, "status 404"); }, true},
      {"duplicate, padded and empty headers", server->url("/headers"), nullptr, RequestStatus::SUCCESS, 200,
       [](auto &o)
       {
         // Of repeated headers the last value stays, blanks before a value are cut, and headers
         // with no value are left out. The lower-case lookup finds nothing because names keep the
         // case in which the server sent them.
         EXPECT_EQ(header(o, "X-Dup"), "b");
         EXPECT_EQ(header(o, "X-Pad"), "padded");
         EXPECT_EQ(header(o, "X-Empty"), "(none)");
         EXPECT_EQ(header(o, "X-Blank"), "(none)");
         EXPECT_EQ(header(o, "x-dup"), "(none)");
       },
       true},
      {"1000 bytes within 1000", server->url("/bytes/1000"), [](auto &p) { p.maxResponseSize = 1000; },
       RequestStatus::SUCCESS, 200, [](auto &o) { EXPECT_EQ(o->body.size(), 1000u); }, true},
      {"1001 bytes past 1000", server->url("/bytes/1001"), [](auto &p) { p.maxResponseSize = 1000; },
       RequestStatus::FAILED, 200, [](auto &o) { EXPECT_LE(o->body.size(), 1000u); }, false},
      {"chunked with trailers", server->url("/trailers"), nullptr, RequestStatus::SUCCESS, 200,
       [](auto &o)
       {
         EXPECT_EQ(o->body, "hello chunked world");
         EXPECT_EQ(header(o, "X-Trailer"), "t");
       },
       true},
      {"slow drip", server->url("/drip"),
       [](auto &p)
       {
         // The server sends more slowly than this limit, so the request ends after about a second.
         // The status line was already in by then, hence FAILED together with code 200.
         p.lowSpeedLimit = 1000;
         p.lowSpeedTime = 1;
       },
       RequestStatus::FAILED, 200, nullptr, false},
      {"hang", server->url("/silent"), [](auto &p) { p.reqTimeoutMs = 500; }, RequestStatus::FAILED, 0, nullptr, false},
      {"HEAD", server->url("/bytes/50"), [](auto &p) { p.reqType = RequestType::HEAD; }, RequestStatus::SUCCESS, 200,
       [](auto &o)
       {
         // A HEAD answer has no body, yet its Content-Length still gives the 50 bytes a GET would
         // carry.
         EXPECT_EQ(o->body, "");
         EXPECT_EQ(header(o, "Content-Length"), "50");
       },
       false},
      {"DELETE", server->url("/echo"), [](auto &p) { p.reqType = RequestType::DELETE; }, RequestStatus::SUCCESS, 200,
       [](auto &o)
       {
         EXPECT_NE(o->body.find("\"method\": \"DELETE\""), std::string::npos) << o->body;
         EXPECT_NE(o->body.find("[\"User-Agent\", \"korvo2\"]"), std::string::npos) << o->body;
       },
       false},
      {"range", server->url("/range"), [](auto &p) { p.range = "100-199"; }, RequestStatus::SUCCESS, 206,
       [](auto &o)
       {
         // The whole resource is fetched with curl to cut the expected piece from it. Both ends of
         // "100-199" are included, so the piece is 100 bytes starting at offset 100.
         std::string all = run_command("curl -s " + shell_quote(server->url("/range")));
         EXPECT_EQ(o->body, all.substr(100, 100));
       },
       false},
      {"gzip", server->url("/gzip"), nullptr, RequestStatus::SUCCESS, 200,
       [](auto &o)
       {
         // The body is handed over unpacked, while the header still names the encoding it
         // travelled in.
         EXPECT_EQ(o->body.size(), 5000u);
         EXPECT_EQ(header(o, "Content-Encoding"), "gzip");
       },
       true},
      {"TLS from the test CA", nginx->url("/final"), nullptr, RequestStatus::SUCCESS, 200,
       [](auto &o) { EXPECT_EQ(o->body, "tls final"); }, true},
      {"self-signed", nginx->selfUrl("/"), nullptr, RequestStatus::FAILED, 0, nullptr, false},
  };
  for (Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // Made anew for each row, which empties the captured lines, so the count below concerns this
    // request alone.
    HttpLog log;
    AsyncRequestParams p;
    p.url = c.url.c_str();
    if (c.setup) c.setup(p);
    // Returns once the callback is released, so both counters should have reached their final
    // value of 1. A second report or a missing one shows up here.
    auto o = fetch(p);
    EXPECT_EQ(o->doneCalls.load(), 1);
    EXPECT_EQ(o->releaseCalls.load(), 1);
    EXPECT_EQ(int(o->status), int(c.status)) << log.all();
    EXPECT_EQ(o->code, c.code);
    if (c.check) c.check(o);
    if (c.sameAsCurl)
    {
      EXPECT_EQ(o->body, curl(c.url));
    }
    // Held as a std::string so that the comparisons below go by text and not by pointer.
    std::string what = c.what;
    const char *logged = what == "1001 bytes past 1000" ? "exceeded maximum limit of 1000 bytes. Request aborted"
                         : what == "self-signed"        ? "failed: SSL peer certificate or SSH remote key was not OK"
                                                        : nullptr;
    if (logged)
    {
      // Exactly one line: the reason must be logged, and not repeated.
      EXPECT_EQ(log.count(logged), 1u) << log.all();
    }
  }
}

TEST_F(AsyncHttp, PostBodiesArriveByteForByte)
{
  // An empty body, 8 bytes that include a zero and 0xff, and a large one. The explicit length 8 is
  // needed because the zero byte would otherwise end the literal early.
  for (std::string body : {std::string(), std::string("a=1&b=\0\xff", 8), std::string(100000, 'p')})
  {
    SCOPED_TRACE(body.size());
    std::string url = server->url("/echo");
    AsyncRequestParams p;
    p.url = url.c_str();
    p.reqType = RequestType::POST;
    p.postData = kor::Span<const char>(body.data(), body.size());
    auto o = fetch(p);
    ASSERT_EQ(o->status, RequestStatus::SUCCESS);
    // The script reads the server's JSON echo and prints the method, the list of Content-Length
    // values, the body's length and whether its bytes match. Latin-1 maps each character back to
    // one byte. The expected bytes are pasted in as hex, since a raw zero or quote would break the
    // script.
    std::string check =
        "import json, sys\n"
        "e = json.load(sys.stdin)\n"
        "lengths = [v for k, v in e['headers'] if k.lower() == 'content-length']\n"
        "print(e['method'], lengths, len(e['body'].encode('latin-1')), e['body'].encode('latin-1') == " +
        std::string("bytes.fromhex('") +
        [&]
    {
      std::string h;
      char b[3];
      // Unsigned, so that a byte above 0x7f is not sign-extended and gives its own two digits; the
      // buffer holds those and the terminator.
      for (unsigned char c : body)
      {
        snprintf(b, sizeof(b), "%02x", c);
        h += b;
      }
      return h;
    }() +
        "'))\n";
    // For the 8-byte body this is "POST ['8'] 8 True". The list with a single entry also shows
    // that the length was sent just once.
    EXPECT_EQ(run_python(check, o->body),
              "POST ['" + std::to_string(body.size()) + "'] " + std::to_string(body.size()) + " True\n");
  }
}

TEST_F(AsyncHttp, Refusals)
{
  // Requests that libcurl must turn down by itself: a scheme other than HTTP, a redirect from TLS
  // to plain HTTP, and one redirect too many. The logged text is libcurl's own reason.
  struct Case
  {
    const char *what;
    std::string url;
    const char *logged;
  } cases[] = {
      {"file://", "file:///etc/passwd", "Unsupported protocol"},
      {"https to http", nginx->url("/to-http"), "Unsupported protocol"},
      {"11 redirects", server->url("/chain/11"), "Number of redirects hit maximum amount"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    HttpLog log;
    auto o = fetch(c.url);
    EXPECT_EQ(o->status, RequestStatus::FAILED);
    // The password file has a "root:" entry, so finding none shows that no content of the file
    // came through.
    EXPECT_EQ(o->body.find("root:"), std::string::npos);
    EXPECT_EQ(log.count(c.logged), 1u) << log.all();
  }
  // Ten redirects are still followed, which with the refused chain of 11 puts the limit at exactly
  // ten.
  EXPECT_EQ(fetch(server->url("/chain/10"))->body, "final body");
}

// Where the name server never answers (inMuteNameServer.sh), a request for a name no hosts file holds ends by its
// own limit, and another request is answered meanwhile.
TEST_F(AsyncHttp, ALookupThatNeverEndsKeepsTheLimit)
{
  if (!getenv("KOR_MUTE_NAME_SERVER"))
    GTEST_SKIP() << "not run through inMuteNameServer.sh, whose namespaces the kernel refuses";
  // Taken before both requests, so both time checks below count from the same moment.
  const auto start = std::chrono::steady_clock::now();
  auto lookingUp = std::make_shared<Outcome>();
  AsyncRequestParams p;
  p.url = "http://svc.test:1/";
  p.reqTimeoutMs = 1000;
  p.callback = new Recorder(lookingUp);
  // Returns without waiting for the lookup. The polling inside the following fetch drives this
  // request as well.
  async_request(p);
  EXPECT_EQ(fetch(server->url("/final"))->body, "final body");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "the other request waited";
  // The wait of 20 s outlasts the 10 s lookup, so a request that ends late is caught by the time
  // check below rather than reported as one that never ended.
  ASSERT_TRUE(poll_until([&] { return lookingUp->releaseCalls.load() > 0; }, 20)) << "the lookup's request never ended";
  EXPECT_EQ(lookingUp->status, RequestStatus::FAILED);
  // Four seconds lie between the request's limit of 1 s and the 10 s of the lookup, with room for
  // a slow machine on the lower side.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4))
      << "a second's limit; a lookup takes 10 s";
}

TEST_F(AsyncHttp, SecretsStayOutOfTheVerboseLog)
{
  InitAsyncParams verbose;
  verbose.verboseDebug = true;
  init_async(verbose);
  HttpLog log;
  // The query values share the text "abc" with the secret headers below, so one search of the log
  // covers them all.
  std::string url = server->url("/echo?token=abc&user=abc");
  std::string body = "password=x";
  AsyncRequestParams p;
  p.url = url.c_str();
  p.reqType = RequestType::POST;
  p.postData = kor::Span<const char>(body.data(), body.size());
  p.headers = {{"Authorization", "Bearer abc"}, {"X-Api-Key", "abc"}, {"Cookie", "s=abc"}, {"X-Plain", "shown"}};
  auto o = fetch(p);
  // Verbose logging is switched off before the first ASSERT, which would leave the test early and
  // keep it on.
  InitAsyncParams quiet;
  init_async(quiet);
  ASSERT_EQ(o->status, RequestStatus::SUCCESS);
  EXPECT_NE(o->body.find("Bearer abc"), std::string::npos); // it was sent
  std::string all = log.all();
  EXPECT_EQ(all.find("abc"), std::string::npos) << all;
  EXPECT_EQ(all.find("password"), std::string::npos) << all;
  EXPECT_NE(all.find("Authorization: ***"), std::string::npos) << all;
  // A plain header must show its value. This proves that headers were logged at all and that the
  // mask is selective.
  EXPECT_NE(all.find("X-Plain: shown"), std::string::npos) << all;
  // The body "password=x" is 10 bytes long; only its size may appear.
  EXPECT_NE(all.find("Request data: 10 bytes"), std::string::npos) << all;
}

TEST_F(AsyncHttp, AuthorizationAndCookieAreNotSentToAnotherHostAfterARedirect)
{
  std::string other = "http://localhost:" + std::to_string(server->port) + "/echo";
  std::string url = server->url("/redirect?to=" + other);
  AsyncRequestParams p;
  p.url = url.c_str();
  p.headers = {{"Authorization", "Bearer abc"}, {"Cookie", "s=abc"}, {"X-Plain", "kept"}};
  auto o = fetch(p);
  ASSERT_EQ(o->status, RequestStatus::SUCCESS);
  EXPECT_EQ(o->body.find("abc"), std::string::npos) << o->body;
  // Ordinary headers do follow the redirect, so the missing secrets are not explained by all
  // headers being dropped.
  EXPECT_NE(o->body.find("kept"), std::string::npos) << o->body;
}

TEST_F(AsyncHttp, StreamingAndStaleIds)
{
  auto streamed = std::make_shared<Outcome>();
  std::string url = server->url("/bytes/300000");
  AsyncRequestParams p;
  p.url = url.c_str();
  p.callback = new Recorder(streamed, true);
  int64_t first = async_request(p);
  EXPECT_GT(first, 0);
  ASSERT_TRUE(poll_until([&] { return streamed->releaseCalls.load() == 1; }));
  EXPECT_EQ(streamed->body, ""); // the callback took every piece
  EXPECT_EQ(streamed->streamed, curl(url));

  // The finished request's id aborts nothing, and the next request gets a new id.
  HttpLog log;
  abort_request(first);
  EXPECT_EQ(log.count("trying to abort non-existent http request"), 1u);
  auto next = std::make_shared<Outcome>();
  std::string slow = server->url("/drip");
  p.url = slow.c_str();
  // The first Recorder deleted itself on release, so reusing p needs a new one.
  p.callback = new Recorder(next);
  int64_t second = async_request(p);
  EXPECT_GT(second, first);
  // The old id must leave the running request alone and only log a second line.
  abort_request(first);
  // An active request is aborted at the next poll, with ABORTED and code 0.
  abort_request(second);
  // abort_request only marks the request; the callback is not called from inside it, so the report
  // is still to come here.
  EXPECT_EQ(next->doneCalls.load(), 0);
  ASSERT_TRUE(poll_until([&] { return next->releaseCalls.load() == 1; }));
  EXPECT_EQ(next->status, RequestStatus::ABORTED);
  EXPECT_EQ(next->code, 0);
  // The two lines come from the two calls with the finished id. Aborting the active request adds
  // none.
  EXPECT_EQ(log.count("trying to abort non-existent http request"), 2u);
}

TEST_F(AsyncHttp, ShutdownEndsRequestsInFlight)
{
  std::vector<std::shared_ptr<Outcome>> outs;
  std::string url = server->url("/silent");
  for (int i = 0; i < 5; i++)
  {
    outs.push_back(std::make_shared<Outcome>());
    AsyncRequestParams p;
    p.url = url.c_str();
    p.callback = new Recorder(outs.back());
    async_request(p);
  }
  // Gives the requests time to get under way, so that shutdown meets them in flight.
  for (int i = 0; i < 20; i++) poll();
  HttpLog log;
  shutdown_async();
  for (auto &o : outs)
  {
    // Checked with no polling in between: shutdown_async must report and release every request
    // before it returns.
    EXPECT_EQ(o->doneCalls.load(), 1);
    EXPECT_EQ(o->releaseCalls.load(), 1);
    EXPECT_EQ(o->status, RequestStatus::SHUTDOWN);
  }
  EXPECT_EQ(log.count("aborted"), 0u) << log.all();
  // The next request sets the client up afresh.
  EXPECT_EQ(fetch(server->url("/final"))->body, "final body");
}

// 200 requests from 4 threads, some aborted at random, the rest ended by abort_all_requests: each callback gets
// exactly one onRequestDone, then one release.
void manyRequests(bool pollThread, const std::string &fast, const std::string &slow)
{
  // SetUp has already started the client with default settings, so it is stopped first to let the
  // choice of poll thread take effect.
  shutdown_async();
  InitAsyncParams init;
  init.usePollThread = pollThread;
  init_async(init);
  const int THREADS = 4, EACH = 50;
  // Filled before the threads start. Thread t uses only the entries from t * 50 to t * 50 + 49, so
  // the vector needs no lock.
  std::vector<std::shared_ptr<Outcome>> outs(THREADS * EACH);
  for (auto &o : outs) o = std::make_shared<Outcome>();
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back(
        [&, t]
        {
          // Seeded with the thread's number, so the choices repeat from run to run even though the
          // timing does not.
          std::mt19937 rnd(t);
          for (int i = 0; i < EACH; i++)
          {
            AsyncRequestParams p;
            // About two thirds go to the fast address. The string lives only for this turn of the
            // loop, while the request may go on after it.
            std::string url = rnd() % 3 ? fast : slow;
            p.url = url.c_str();
            p.sendResponseInMainThread = rnd() % 2;
            p.callback = new Recorder(outs[size_t(t * EACH + i)]);
            int64_t id = async_request(p);
            if (rnd() % 4 == 0) abort_request(id);
          }
        });
  std::atomic<bool> made{false};
  // Joining here would block the main thread, which has to keep polling and running delayed
  // actions meanwhile. A helper thread joins the workers and raises the flag instead.
  std::thread joiner(
      [&]
      {
        for (auto &th : threads) th.join();
        made = true;
      });
  // The main loop: polls (only wakes the poll thread when there is one) and performs delayed actions.
  EXPECT_TRUE(poll_until([&] { return made.load(); }));
  joiner.join();
  // Ends whatever is still running, mostly slow answers, so the wait below need not last as long
  // as they do.
  abort_all_requests(AbortMode::ABORT);
  EXPECT_TRUE(poll_until(
      [&]
      {
        for (auto &o : outs)
          if (o->releaseCalls.load() == 0) return false;
        return true;
      }));
  int aborted = 0;
  for (auto &o : outs)
  {
    EXPECT_EQ(o->doneCalls.load(), 1);
    EXPECT_EQ(o->releaseCalls.load(), 1);
    EXPECT_TRUE(o->releasedAfterDone.load());
    aborted += o->status == RequestStatus::ABORTED;
  }
  EXPECT_GT(aborted, 0);
  // Leaves no client behind with this test's settings; the next SetUp starts one with its own.
  shutdown_async();
}

TEST_F(AsyncHttp, ManyRequestsFromThreadsWithThePollThread)
{
  manyRequests(true, server->url("/bytes/100"), server->url("/drip"));
}

TEST_F(AsyncHttp, ManyRequestsFromThreadsPolledByTheMainThread)
{
  manyRequests(false, server->url("/bytes/100"), server->url("/drip"));
}

TEST(AsyncHttpHeaders, BlockParsing)
{
  // The status line and "no colon" have no ":" and are skipped, as are C and D, whose values are
  // blank or empty. The second B replaces the first. E is split at its first colon only, and F
  // loses its leading blanks and line end but keeps the trailing blanks. The entries come out
  // ordered by name.
  std::vector<std::string> lines = {"HTTP/1.1 200 OK\r\n", "B: 1\r\n", "A:2\r\n",      "B: 3\r\n",
                                    "C:   \r\n",           "D:\r\n",   "no colon\r\n", "E: x: y\r\n",
                                    "F:  tail  \r\n"};
  HttpHeaders map;
  parse_header_lines(lines, map);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto &h : map) got.emplace_back(h.first, h.second);
  std::vector<std::pair<std::string, std::string>> expected = {{"A", "2"}, {"B", "3"}, {"E", "x: y"}, {"F", "tail  "}};
  EXPECT_EQ(got, expected);
}
} // namespace
