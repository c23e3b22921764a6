// Tests of single transfers against a python3 loopback server over HTTP and HTTPS: the order of callbacks,
// what goes on the wire, answers, redirects, time limits, stops, TLS choices, and c-ares against dnsmasq.
#include "httpTestUtil.h"
#include "testUtil.h"

#include <zenmo2/zeCares.h>
#include <zenmo2/zeHttp.h>
#include <zenmo2/zeJson.h>
#include <zenmo2/zeSystem.h>

#include <curl/curl.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <unistd.h>

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace
{
// The values are positions in the server's listener list: url() and server->ports use them as
// indexes, so their order must match the order in which start() appends the listeners. PLAIN is 0
// and CLIENT_AUTH is 4. The last three exist only after start(true).
enum Listener
{
  PLAIN,      // 127.0.0.1
  OTHER_HOST, // 127.0.0.2
  // In the TLS tests only:
  TLS,         // 127.0.0.1, certificate of caA
  SELF_SIGNED, // 127.0.0.1
  CLIENT_AUTH, // 127.0.0.1, certificate of caA, asks for a client certificate of caB
};

typedef ZeHttp::HttpReq Req;

// Reads one top-level string of an /echo answer. An answer that doesn't decode gives "(no json)",
// so the comparison fails with readable text instead of reaching into an empty document.
std::string field(const std::string &json, const char *key)
{
  ZeJson echo;
  return echo.decode(json) ? echo.root.at(key).s() : std::string("(no json)");
}

// Copies by length, so zero bytes inside the text survive: "raw\0body" made with length 8 becomes
// 8 bytes.
std::vector<char> bytes(const std::string &s)
{
  return std::vector<char>(s.begin(), s.end());
}
} // namespace

// Files, certificates and server are static and made once per suite, while the client's settings
// live in the ZeHttp::self() object and are put back around each test. Derived fixtures share
// these statics and choose their own set-up by hiding SetUpTestSuite; that works because gtest
// finishes one suite, tear-down included, before it starts the next.
class ZeHttpTest : public testing::Test
{
protected:
  static void SetUpTestSuite() { start(false); }

  // The plain listeners, and with `tls` the three TLS ones and the certificates they use.
  static void start(bool tls)
  {
    // The directory must come first: the certificates, the served files and the paths in the
    // server's configuration all lie in it.
    dir = new TempDir;
    if (tls) certs = makeTestCertificates(dir->path());
    std::string files = dir->file("files");
    std::string source;
    // Gives the same text in every run, with neighbouring lines that differ: i = 1 gives 7919, i =
    // 2 gives 15838 - 10007 = 5831. The largest product, 19999 * 7919 = 158372081, still fits an
    // int.
    for (int i = 0; i < 20000; i++) source += "line " + std::to_string(i * 7919 % 10007) + " of the answer\n";
    dir->write("files/src.txt", source);
    // Builds one JSON object with a leading comma, so it can only follow another listener. `cert`
    // is a base name that gets .crt and .key, whereas `clientCa` is a whole file name. The paths
    // go in without JSON escaping, so they must hold no quotes or backslashes.
    auto listener = [&](const char *host, const char *cert, const char *clientCa)
    {
      std::string l = ", {\"host\": \"" + std::string(host) + "\"";
      if (cert)
        l += R"(, "tls": {"cert": ")" + dir->file(std::string(cert) + ".crt") + R"(", "key": ")" +
             dir->file(std::string(cert) + ".key") + "\"" +
             (clientCa ? R"(, "clientCa": ")" + dir->file(clientCa) + "\"}" : std::string("}"));
      return l + "}";
    };
    // Only the first listener names the files directory, which is why the /file/ requests go to
    // PLAIN.
    std::string listeners =
        "[{\"host\": \"127.0.0.1\", \"files\": \"" + files + "\"}" + listener("127.0.0.2", nullptr, nullptr);
    // Appended in the order TLS, SELF_SIGNED, CLIENT_AUTH. Another order would make the enum
    // values point to the wrong listener.
    if (tls)
      listeners += listener("127.0.0.1", "srv", nullptr) + listener("127.0.0.1", "self", nullptr) +
                   listener("127.0.0.1", "srv", "caB.crt");
    server = new LoopbackServer(listeners + "]");
  }
  static void TearDownTestSuite()
  {
    // The server goes before the directory that holds the files it was given.
    delete server;
    delete dir;
    // ZeHttpTlsTest takes a non-empty value as proof that its own certificates were made, so
    // nothing may stay here from an earlier suite.
    certs.clear();
  }

  void SetUp() override
  {
    // A failed assertion here makes gtest skip the test body, so no test runs without a server.
    ASSERT_TRUE(server->ok());
    reset();
  }
  // Settings are also restored after the test, so the last one leaves nothing behind in the shared
  // client.
  void TearDown() override { reset(); }

  // Restores each client setting that the tests here change. A test that changes another setting
  // must add it here, or the value carries over into the tests that follow. The answer limit goes
  // back to 2^30 bytes, which is 1 GiB.
  static void reset()
  {
    ZeHttp *c = ZeHttp::self();
    c->caBundles.clear();
    c->dnsServers.clear();
    c->clientIdHosts.clear();
    c->userAgentSuffix.clear();
    c->curlDebug = false;
    c->maxAnswerBytes = uint64_t(1) << 30;
  }

  static std::string url(Listener l, const std::string &path) { return server->url(l, path); }

  // Runs the request on this thread with `rec` as its receiver; the calls it made.
  static std::vector<std::string> run(Req &req, Recorder &rec)
  {
    // The receiver is set here, which is why most tests construct their request with a null
    // callback. `rec` must outlive send(), and its events are read as soon as send() returns.
    req.callback = &rec;
    req.send();
    return rec.events();
  }

  // How many requests the server has seen so far.
  static size_t served()
  {
    // Tests compare two results of this method, so they rely on the server leaving the /__log
    // requests themselves out of the list: with nothing sent in between, both calls must give the
    // same number.
    std::string log;
    EXPECT_TRUE(ZeHttp::self()->getSync(url(PLAIN, "/__log"), log));
    ZeJson json;
    return json.decode(log) ? json.root.a().size() : 0;
  }

  static TempDir *dir;
  // Stays empty in the suites that call start(false).
  static std::string certs;
  static LoopbackServer *server;
};

TempDir *ZeHttpTest::dir = nullptr;
std::string ZeHttpTest::certs;
LoopbackServer *ZeHttpTest::server = nullptr;

TEST_F(ZeHttpTest, CallOrderOfEveryOutcome)
{
  // startAnswer and headersAnswer are what the recorder returns from those two callbacks. A false
  // from either ends the request with "end" and no error. Numbers after "error" are libcurl result
  // codes: 22 is CURLE_HTTP_RETURNED_ERROR, reported here even for 201 and 204, while an empty 200
  // answer still brings "response".
  struct Case
  {
    const char *path;
    bool startAnswer, headersAnswer;
    std::vector<std::string> events;
  } cases[] = {
      {"/echo", true, true, {"start", "headers", "response", "end"}},
      {"/bytes/0", true, true, {"start", "headers", "response", "end"}},
      {"/status/404", true, true, {"start", "error 22", "end"}},
      {"/status/204", true, true, {"start", "error 22", "end"}},
      {"/status/201", true, true, {"start", "error 22", "end"}},
      {"/echo", false, true, {"start", "end"}},
      {"/echo", true, false, {"start", "headers", "end"}},
  };
  size_t before = served();
  int transfers = 0;
  for (const Case &c : cases)
  {
    Recorder rec;
    rec.startAnswer = c.startAnswer;
    rec.headersAnswer = c.headersAnswer;
    // The numbers are the connect limit and the total limit, in seconds.
    Req req(url(PLAIN, c.path), Req::GET, 5, 20, nullptr);
    EXPECT_EQ(run(req, rec), c.events) << c.path;
    EXPECT_EQ(rec.lastUrl, url(PLAIN, c.path));
    // Adds 1 for each accepted start, 6 in all. The case refused at the headers counts too,
    // because its request has already reached the server by then.
    transfers += c.startAnswer;
  }
  EXPECT_EQ(served() - before, size_t(transfers)); // a refused start sends nothing

  // A request stopped before its transfer reports 42 and creates no transfer.
  struct Stopped : Req
  {
    using Req::Req;
    // True from the beginning, so the stop is noticed before any transfer exists. 42 is
    // CURLE_ABORTED_BY_CALLBACK, the code that a stop during a transfer gives as well.
    bool terminated() const override { return true; }
  };
  Recorder rec;
  Stopped stopped(url(PLAIN, "/echo"), Req::GET, 5, 20, nullptr);
  EXPECT_THAT(run(stopped, rec), ElementsAre("start", "error 42", "end"));
  EXPECT_TRUE(rec.progress.empty());
}

TEST_F(ZeHttpTest, ParametersGoIntoTheQueryOrTheBody)
{
  Recorder get;
  Req req(url(PLAIN, "/echo"), {{"b", "x y"}, {"a", "1"}}, Req::GET, 5, 20, nullptr);
  run(req, get);
  // Parameters come out sorted by name, so a precedes b although the caller listed b first, and
  // the space is sent as '+'.
  EXPECT_EQ(field(get.bodyText(), "query"), "a=1&b=x+y");
  EXPECT_EQ(get.lastUrl, url(PLAIN, "/echo")); // callbacks name the URL without the query
  // The run uses the parameters up, so the request object no longer holds them afterwards.
  EXPECT_TRUE(req.params.empty());
  EXPECT_EQ(echoedHeader(get.bodyText(), "Content-Type"), "(none)");

  // A URL with a query gets the parameters after '&'.
  Recorder more;
  Req withQuery(url(PLAIN, "/echo?z=0"), {{"a", "1"}}, Req::GET, 5, 20, nullptr);
  run(withQuery, more);
  EXPECT_EQ(field(more.bodyText(), "query"), "z=0&a=1");

  Recorder post;
  // Form fields decide their own content type: the caller's line is dropped although its name is
  // spelled in another case.
  Req form(url(PLAIN, "/echo"), {{"a", "1"}}, {{"content-TYPE", "text/plain"}}, Req::POST, 5, 20, nullptr);
  run(form, post);
  EXPECT_EQ(field(post.bodyText(), "method"), "POST");
  EXPECT_EQ(field(post.bodyText(), "body"), "a=1");
  EXPECT_EQ(echoedHeader(post.bodyText(), "Content-Type"), "application/x-www-form-urlencoded");
  // Searches the whole echo, so a second Content-Type line next to the right one would be noticed
  // too.
  EXPECT_THAT(post.bodyText(), Not(HasSubstr("text/plain")));
}

TEST_F(ZeHttpTest, RawBodiesKeepTheCallersContentType)
{
  // The explicit length 8 keeps the zero byte; without it the string would end after "raw". A
  // content type from the caller is kept however its name is spelled, and application/octet-stream
  // fills in when there is none.
  struct Case
  {
    ZeHttp::Params headers;
    std::string body;
    const char *type;
  } cases[] = {
      {{{"content-type", "text/plain"}}, std::string("raw\0body", 8), "text/plain"},
      {{}, std::string("raw\0body", 8), "application/octet-stream"},
      // No bytes are still a raw body, not an empty set of form fields.
      {{{"Content-Type", "application/json"}}, "", "application/json"},
      {{}, "", "application/octet-stream"},
  };
  for (const Case &c : cases)
  {
    Recorder rec;
    Req req(url(PLAIN, "/echo"), bytes(c.body), c.headers, 5, 20, nullptr);
    run(req, rec);
    EXPECT_EQ(field(rec.bodyText(), "body"), c.body);
    EXPECT_EQ(echoedHeader(rec.bodyText(), "Content-Type"), c.type);
    // libcurl adds the urlencoded type to a POST by itself when it is given no Content-Type, so
    // this shows that a type was set, also for the empty bodies.
    EXPECT_THAT(rec.bodyText(), testing::Not(HasSubstr("urlencoded")));
  }
}

TEST_F(ZeHttpTest, HeaderLinesUserAgentAndClientId)
{
  // Each call makes a new request, so it picks up the client settings as they are at that moment:
  // the first call sees the defaults, the second the suffix and the host list.
  auto echo = [&](const ZeHttp::Params &headers)
  {
    Recorder rec;
    Req req(url(PLAIN, "/echo"), bytes("x"), headers, 5, 20, nullptr);
    run(req, rec);
    return rec.bodyText();
  };
  std::string plain = echo({{"Accept", "a/b"}});
  EXPECT_EQ(echoedHeader(plain, "User-Agent"), "zenmo2 lib");
  // The system id goes only to the hosts the client names.
  EXPECT_EQ(echoedHeader(plain, "X-Client-Id"), "(none)");

  ZeHttp::self()->userAgentSuffix = "1.2";
  ZeHttp::self()->clientIdHosts = {"127.0.0.1"};
  std::string named = echo({{"Accept", "a/b"}});
  EXPECT_EQ(echoedHeader(named, "User-Agent"), "zenmo2 lib / 1.2");
  // rfind with position 0 only tests the beginning, so this compares the prefix and leaves the
  // rest of the id open.
  EXPECT_EQ(echoedHeader(named, "X-Client-Id").rfind("unknown_", 0), 0u);
  // The lines go out in byte order.
  size_t accept = named.find("\"Accept\""), type = named.find("\"Content-Type\""), id = named.find("\"X-Client-Id\"");
  // Compares where the names stand in the echoed JSON. A missing X-Client-Id would give npos and
  // pass the second comparison, but the prefix check above fails in that case.
  EXPECT_LT(accept, type);
  EXPECT_LT(type, id);
}

TEST_F(ZeHttpTest, MalformedCallerHeadersFailWithoutSending)
{
  // A line break in a name or value would end the header line and let the rest pass as a header of
  // its own. A colon would move the border between name and value. The explicit length 3 keeps the
  // zero byte in "a\0b".
  const ZeHttp::Params bad[] = {
      {{"X-A", "v\r\nInjected: 1"}},     {{"X-A", "v\nInjected: 1"}}, {{"X\r\nB", "v"}}, {{"X:B", "v"}}, {{"", "v"}},
      {{"X-A", std::string("a\0b", 3)}},
  };
  size_t before = served();
  for (const ZeHttp::Params &headers : bad)
  {
    Recorder rec;
    Req req(url(PLAIN, "/echo"), {}, headers, Req::GET, 5, 20, nullptr);
    // 43 is CURLE_BAD_FUNCTION_ARGUMENT. The refusal comes after the start callback and before
    // anything is sent, which the unchanged request count confirms.
    EXPECT_THAT(run(req, rec), ElementsAre("start", "error 43", "end")) << headers.begin()->first;
  }
  EXPECT_EQ(served(), before);
}

TEST_F(ZeHttpTest, FormPostsParseBackOnTheServer)
{
  // The type of the value decides the kind of part: a string becomes a plain field, a ZePath a
  // file upload with the contents of that file.
  ZeFormData form;
  form["name"] = std::string("value with \"quotes\"");
  form["file"] = ZePath(dir->file("files/src.txt"));
  std::string answer;
  ASSERT_TRUE(ZeHttp::self()->postSync(url(PLAIN, "/form"), form, answer));
  ZeJson json;
  ASSERT_TRUE(json.decode(answer)) << answer;
  EXPECT_EQ(json.root.at("defects").i(), 0);
  // Each part is an array of field name, file name and contents in hex. Parts arrive sorted by
  // field name, so "file" is first although "name" was set first. The file name is sent without
  // its directory.
  const ZeParserVal::Array &parts = json.root.at("parts").a();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].a()[0].s(), "file");
  EXPECT_EQ(parts[0].a()[1].s(), "src.txt");
  EXPECT_EQ(parts[1].a()[0].s(), "name");
  std::string source = read_file(dir->file("files/src.txt")), hex;
  // The loop variable is unsigned because a negative char would be widened to an int and print as
  // more than two digits. A newline, value 10, becomes "0a"; the buffer has room for two digits
  // and the terminator.
  for (unsigned char c : source)
  {
    char b[3];
    snprintf(b, sizeof(b), "%02x", c);
    hex += b;
  }
  EXPECT_EQ(parts[0].a()[2].s(), hex);
}

TEST_F(ZeHttpTest, CompressedAnswersArriveDecoded)
{
  int status = -1;
  // -k keeps src.txt, which is itself one of the files fetched below and is used by the form test
  // too.
  run_command("cd " + shell_quote(dir->file("files")) +
                  " && gzip -k src.txt && brotli -k src.txt && zstd -q -k src.txt",
              &status);
  ASSERT_EQ(status, 0) << "gzip, brotli and zstd must be installed";
  std::string source = read_file(dir->file("files/src.txt"));
  for (const char *name : {"src.txt", "src.txt.gz", "src.txt.br", "src.txt.zst"})
  {
    std::string answer;
    ASSERT_TRUE(ZeHttp::self()->getSync(url(PLAIN, std::string("/file/") + name), answer)) << name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the name and size instead of two texts
    // of several hundred kilobytes.
    EXPECT_TRUE(answer == source) << name << ": " << answer.size() << " bytes";
  }
}

TEST_F(ZeHttpTest, RedirectsMergeHeadersAndStayBounded)
{
  Recorder rec;
  Req req(url(PLAIN, "/redirect/301?to=/echo"), Req::GET, 5, 20, nullptr);
  EXPECT_THAT(run(req, rec), ElementsAre("start", "headers", "response", "end"));
  EXPECT_EQ(field(rec.bodyText(), "path"), "/echo");
  // Headers of all steps land in one map, and for a name that occurs in several steps the later
  // answer wins.
  EXPECT_EQ(rec.headers["X-Hop"], "redirect");                // from the 301 only
  EXPECT_EQ(rec.headers["Content-Type"], "application/json"); // from the final answer
  // Status lines are stored as keys with an empty value, so both the 301 and the 200 remain
  // visible after the merge.
  EXPECT_EQ(rec.headers.count("HTTP/1.1 301 Moved Permanently"), 1u);
  EXPECT_EQ(rec.headers["HTTP/1.1 200 OK"], "");

  // Ten redirects are the most that are followed; /chain/10 needs one more and gives 47,
  // CURLE_TOO_MANY_REDIRECTS. A redirect to ftp or file gives 1, CURLE_UNSUPPORTED_PROTOCOL,
  // without a headers callback, although the redirect itself was answered.
  struct Case
  {
    std::string path;
    std::vector<std::string> events;
  } cases[] = {
      {"/chain/9", {"start", "headers", "response", "end"}}, // ten redirects
      {"/chain/10", {"start", "error 47", "end"}},
      {"/redirect/302?to=ftp://127.0.0.1/x", {"start", "error 1", "end"}},
      {"/redirect/302?to=file:///etc/passwd", {"start", "error 1", "end"}},
  };
  for (const Case &c : cases)
  {
    Recorder r;
    Req chain(url(PLAIN, c.path), Req::GET, 5, 20, nullptr);
    EXPECT_EQ(run(chain, r), c.events) << c.path;
  }
  // A URL of another protocol is never fetched at all.
  Recorder file;
  Req local("file:///etc/hostname", Req::GET, 5, 20, nullptr);
  EXPECT_THAT(run(local, file), ElementsAre("start", "error 1", "end"));
}

TEST_F(ZeHttpTest, RedirectsToAnotherHostDropCredentials)
{
  // Names only the first host, so X-Client-Id must disappear when the redirect leads to 127.0.0.2.
  ZeHttp::self()->clientIdHosts = {"127.0.0.1"};
  // "cookie" is in lower case, so the credentials must be recognised whatever the spelling.
  // X-Custom is no credential and has to reach both targets.
  const ZeHttp::Params headers = {{"Authorization", "Bearer t0k"}, {"cookie", "id=1"}, {"X-Custom", "kept"}};
  struct Case
  {
    Listener target;
    const char *authorization, *cookie, *clientId;
  } cases[] = {
      {PLAIN, "Bearer t0k", "id=1", "unknown_"},
      {OTHER_HOST, "(none)", "(none)", "(none)"},
  };
  for (const Case &c : cases)
  {
    Recorder rec;
    Req req(url(PLAIN, "/redirect/302?to=" + url(c.target, "/echo")), {}, headers, Req::GET, 5, 20, nullptr);
    run(req, rec);
    std::string echo = rec.bodyText();
    EXPECT_EQ(field(echo, "listener"), c.target == PLAIN ? "127.0.0.1" : "127.0.0.2");
    EXPECT_EQ(echoedHeader(echo, "Authorization"), c.authorization);
    EXPECT_EQ(echoedHeader(echo, "Cookie"), c.cookie);
    // "unknown_" has 8 characters, so only the prefix of the id is compared, while the shorter
    // "(none)" is compared whole.
    EXPECT_EQ(echoedHeader(echo, "X-Client-Id").substr(0, 8), std::string(c.clientId).substr(0, 8));
    EXPECT_EQ(echoedHeader(echo, "X-Custom"), "kept");
  }
}

TEST_F(ZeHttpTest, RedirectedPostsFollowTheirStatus)
{
  // 301 and 303 turn the POST into a GET without a body; 307 and 308 repeat the method and the
  // body at the new address.
  struct Case
  {
    int status;
    const char *method, *body;
  } cases[] = {{301, "GET", ""}, {303, "GET", ""}, {307, "POST", "payload"}, {308, "POST", "payload"}};
  for (const Case &c : cases)
  {
    Recorder rec;
    Req req(url(PLAIN, "/redirect/" + std::to_string(c.status) + "?to=/echo"), bytes("payload"), {}, 5, 20, nullptr);
    run(req, rec);
    EXPECT_EQ(field(rec.bodyText(), "method"), c.method) << c.status;
    EXPECT_EQ(field(rec.bodyText(), "body"), c.body) << c.status;
  }
}

TEST_F(ZeHttpTest, TimeLimitsAndStops)
{
  // Filled beforehand to show that a failed call leaves the caller's buffer as it was.
  std::vector<char> result = {'k'};
  int code = 0;
  uint32_t start = ZeSystem::tickCount();
  EXPECT_FALSE(ZeHttp::self()->getTimeoutSync(url(PLAIN, "/silent"), {}, 5, 1, result, code));
  // 28 is CURLE_OPERATION_TIMEDOUT. The connection succeeds well within its 5 seconds, so the
  // total limit of 1 second is what ends the call.
  EXPECT_EQ(code, 28);
  EXPECT_EQ(result, std::vector<char>{'k'});
  EXPECT_LT(ZeSystem::ticksElapsed(start, ZeSystem::tickCount()), 20000u);

  // A total limit covers a whole redirect chain, not each step.
  Recorder slow;
  // The first step is answered, so the time runs out in the second, silent one.
  Req chain(url(PLAIN, "/redirect/302?to=/silent"), Req::GET, 5, 1, nullptr);
  EXPECT_THAT(run(chain, slow), ElementsAre("start", "error 28", "end"));

  // A stop while the server is silent reports 42, not a time-out.
  struct StopOnProgress : Recorder
  {
    void onHttpProgress(const std::string &u, int p) override
    {
      Recorder::onHttpProgress(u, p);
      // Stops at the second progress report, when the transfer is certainly under way. This covers
      // the path that a stop before the transfer, as in CallOrderOfEveryOutcome, doesn't reach.
      if (progress.size() >= 2) stop = true;
    }
    std::atomic<bool> stop{false};
  };
  struct Stoppable : Req
  {
    using Req::Req;
    bool terminated() const override { return rec->stop; }
    StopOnProgress *rec = nullptr;
  };
  StopOnProgress rec;
  // With a total limit of 60 seconds a time-out can't come before the stop, so 42 can only stem
  // from terminated().
  Stoppable stoppable(url(PLAIN, "/silent"), Req::GET, 5, 60, nullptr);
  // Must be set before the run, because terminated() reads through this pointer.
  stoppable.rec = &rec;
  EXPECT_THAT(run(stoppable, rec), ElementsAre("start", "error 42", "end"));
}

TEST_F(ZeHttpTest, AnswersBeyondTheLimitFail)
{
  ZeHttp::self()->maxAnswerBytes = 3000;
  // The first answer announces its length, so it can be refused early. The chunked ones announce
  // none and have to be counted as they arrive; 3001 is one byte too many. 63 is
  // CURLE_FILESIZE_EXCEEDED.
  for (const char *path : {"/bytes/5000", "/bytes/5000?chunked=1", "/bytes/3001?chunked=1"})
  {
    Recorder rec;
    Req req(url(PLAIN, path), Req::GET, 5, 20, nullptr);
    EXPECT_THAT(run(req, rec), ElementsAre("start", "error 63", "end")) << path;
  }
  std::vector<char> exact;
  // The limit itself is still allowed: exactly 3000 bytes succeed.
  EXPECT_TRUE(ZeHttp::self()->getSync(url(PLAIN, "/bytes/3000?chunked=1"), exact));
  EXPECT_EQ(exact.size(), 3000u);
}

// An endless body without a length fails with 63, and the answer's room never grew past the bound.
TEST_F(ZeHttpTest, EndlessAnswerNeverReservesPastTheBound)
{
  // 64 * 2^20 = 67108864 bytes.
  const uint64_t bound = uint64_t(64) << 20;
  ZeHttp::self()->maxAnswerBytes = bound;
  Recorder rec;
  Req req(url(PLAIN, "/endless"), Req::GET, 5, 60, nullptr);
  EXPECT_THAT(run(req, rec), ElementsAre("start", "error 63", "end"));
  // Looks at the capacity, not the size: a buffer that simply doubles could go from 40 MiB to 80
  // MiB and pass the bound while its contents are still below it.
  EXPECT_LE(req.answer.capacity(), bound + 1);
}

TEST_F(ZeHttpTest, ProgressInPercentOfTheAnnouncedTotal)
{
  // An unknown total is 0 and must give 0 percent, not a division by zero. Fractions are cut off,
  // so 999 of 1000 is 99 and 100 means complete. 29 of 100 catches floating-point arithmetic,
  // where 0.29 * 100 falls just below 29 and would be cut to 28.
  struct Case
  {
    int64_t total, now;
    int percent;
  } cases[] = {{0, 0, 0}, {0, 500, 0}, {1000, 999, 99}, {1000, 1000, 100}, {3, 1, 33}, {100, 29, 29}};
  Recorder rec;
  Req req("http://h/", Req::GET, 0, 0, &rec);
  // Called directly with the arguments libcurl passes: download total and current, then upload
  // total and current. The request is never sent. Returning 0 lets a transfer go on; another value
  // would abort it.
  for (const Case &c : cases) EXPECT_EQ(Req::onProgress(&req, c.total, c.now, 0, 0), 0);
  std::vector<int> expected;
  for (const Case &c : cases) expected.push_back(c.percent);
  EXPECT_EQ(rec.progress, expected);

  Recorder unknown;
  Req chunked(url(PLAIN, "/bytes/200000?chunked=1"), Req::GET, 5, 20, nullptr);
  run(chunked, unknown);
  EXPECT_EQ(unknown.body.size(), 200000u);
  // A chunked answer announces no total, so the percentage stays 0 right to the end.
  EXPECT_THAT(unknown.progress, testing::Each(0));

  Recorder known;
  Req sized(url(PLAIN, "/bytes/200000"), Req::GET, 5, 20, nullptr);
  run(sized, known);
  ASSERT_FALSE(known.progress.empty());
  EXPECT_TRUE(std::is_sorted(known.progress.begin(), known.progress.end()));
  EXPECT_EQ(known.progress.back(), 100);
}

TEST_F(ZeHttpTest, BlockingForms)
{
  ZeHttp *http = ZeHttp::self();
  // The 404 must leave the 'k' in place, while the empty answer that succeeds next must replace it
  // with nothing.
  std::vector<char> result = {'k'};
  // Starts as -1, a value that neither success nor a libcurl error gives, so a code that was never
  // written is noticed.
  int code = -1;
  EXPECT_FALSE(http->getSync(url(PLAIN, "/status/404"), result, code));
  EXPECT_EQ(code, 22);
  EXPECT_EQ(result, std::vector<char>{'k'});
  EXPECT_TRUE(http->getSync(url(PLAIN, "/bytes/0"), result, code));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(result.empty());

  std::string text;
  EXPECT_TRUE(http->postSync(url(PLAIN, "/echo"), {{"k", "v"}}, {{"X-Test", "1"}}, text));
  EXPECT_EQ(field(text, "body"), "k=v");
  EXPECT_EQ(echoedHeader(text, "X-Test"), "1");
  EXPECT_TRUE(http->postSync(url(PLAIN, "/echo"), bytes("raw"), result));
  EXPECT_EQ(field(std::string(result.begin(), result.end()), "body"), "raw");
  EXPECT_FALSE(http->getSync("http://127.0.0.1:1/", result, code));
  EXPECT_EQ(code, 7); // nothing listens there
}

TEST_F(ZeHttpTest, DebugOutputHidesCredentials)
{
  ZeHttp::self()->curlDebug = true;
  // Must exist before the request runs, since it collects what is logged during its lifetime.
  LogCapture log;
  Recorder rec;
  Req req(url(PLAIN, "/cookie"), {}, {{"Authorization", "Bearer SeCrEt1"}, {"Cookie", "id=SeCrEt2"}}, Req::GET, 5, 20,
          nullptr);
  EXPECT_THAT(run(req, rec), ElementsAre("start", "headers", "response", "end"));
  // Debug output arrives in pieces, so they are joined before the search; otherwise a text split
  // between two pieces would be missed.
  std::string all;
  for (const std::string &piece : log.redirected()) all += piece;
  EXPECT_THAT(all, HasSubstr("Authorization: [hidden]"));
  EXPECT_THAT(all, HasSubstr("Set-Cookie: [hidden]"));
  EXPECT_THAT(all, HasSubstr("=======\n{}")); // the plain-text body, shown only while debugging
  // The first two are values this request sends; the third is not in the request and concerns the
  // cookie the server sets. The names of the headers may appear, their values may not.
  for (const char *secret : {"SeCrEt1", "SeCrEt2", "S3cr3tCookie"}) EXPECT_THAT(all, Not(HasSubstr(secret)));
}

class ZeHttpTlsTest : public ZeHttpTest
{
protected:
  // Hides the base version, so this suite starts all five listeners. The tear-down is inherited.
  static void SetUpTestSuite() { start(true); }
  void SetUp() override
  {
    ZeHttpTest::SetUp();
    ASSERT_FALSE(certs.empty());
  }
};

TEST_F(ZeHttpTlsTest, CertificatesAreCheckedAgainstTheChosenBundle)
{
  ZePath caA(dir->file("caA.crt")), caB(dir->file("caB.crt"));
  // 60 is CURLE_PEER_FAILED_VERIFICATION. An entry for the host beats "*" even when its path is
  // empty: that case fails although "*" names the right CA. An entry for another host has no
  // effect, so the last case fails like the one without bundles.
  struct Case
  {
    Listener listener;
    std::map<std::string, ZePath> bundles;
    int code;
  } cases[] = {
      {SELF_SIGNED, {}, 60},
      {TLS, {}, 60}, // the system store doesn't know the test CA
      {TLS, {{"*", caA}}, 0},
      {TLS, {{"127.0.0.1", caA}, {"*", caB}}, 0},
      {TLS, {{"127.0.0.1", caB}, {"*", caA}}, 60}, // the host's own bundle wins
      {TLS, {{"127.0.0.1", ZePath()}, {"*", caA}}, 60},
      {TLS, {{"127.0.0.2", caA}}, 60},
  };
  for (const Case &c : cases)
  {
    ZeHttp::self()->caBundles = c.bundles;
    std::vector<char> result;
    int code = -1;
    ZeHttp::self()->getSync(server->url(c.listener, "/echo"), result, code);
    EXPECT_EQ(code, c.code) << c.listener << " with " << c.bundles.size() << " bundles";
  }

  // No step from https down to plain http.
  ZeHttp::self()->caBundles = {{"*", caA}};
  Recorder rec;
  // The first step is verified with caA and succeeds, so error 1 comes from the refused change of
  // protocol and not from the certificate.
  Req req(url(TLS, "/redirect/302?to=" + url(PLAIN, "/echo")), Req::GET, 5, 20, nullptr);
  EXPECT_THAT(run(req, rec), ElementsAre("start", "error 1", "end"));
  Recorder up;
  // The opposite direction is allowed, and the certificate of the second step is checked against
  // the bundle as usual.
  Req toTls(url(PLAIN, "/redirect/302?to=" + url(TLS, "/echo")), Req::GET, 5, 20, nullptr);
  EXPECT_THAT(run(toTls, up), ElementsAre("start", "headers", "response", "end"));
}

TEST_F(ZeHttpTlsTest, ClientCertificatesStayInMemory)
{
  TempDir tmp;
  const char *oldTmp = getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = oldTmp ? oldTmp : "";
  // Points to a new, empty directory while the requests run, so a certificate or key written to a
  // temporary file there and left behind would be counted below.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  ZeHttp::self()->caBundles = {{"*", ZePath(dir->file("caA.crt"))}};
  std::vector<char> cert = bytes(read_file(dir->file("cli.crt"))), key = bytes(read_file(dir->file("cli.key")));
  // 58 is CURLE_SSL_CERTPROBLEM: a key without its certificate is an error on the client's side,
  // not a request that goes out without identification.
  struct Case
  {
    bool withCert, withKey;
    std::vector<std::string> events;
  } cases[] = {
      {true, true, {"start", "headers", "response", "end"}},
      {false, true, {"start", "error 58", "end"}}, // a key alone never becomes a transfer without a certificate
  };
  for (const Case &c : cases)
  {
    Recorder rec;
    Req req(url(CLIENT_AUTH, "/echo"), Req::GET, 5, 20, nullptr);
    if (c.withCert) req.sslCert = cert;
    if (c.withKey) req.sslKey = key;
    EXPECT_EQ(run(req, rec), c.events) << c.withCert;
  }
  Recorder refused;
  Req none(url(CLIENT_AUTH, "/echo"), Req::GET, 5, 20, nullptr);
  run(none, refused);
  // Only the missing response is checked, not an error code: under TLS 1.3 the refusal can arrive
  // after the client has finished its side of the handshake, so the place where it shows up
  // varies.
  EXPECT_THAT(refused.events(), Not(testing::Contains("response"))); // the server wants a certificate

  DIR *d = opendir(tmp.path().c_str());
  int entries = 0;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) entries++;
  closedir(d);
  EXPECT_EQ(entries, 0);
  // An unset variable is not the same as an empty one, so it is removed again if it wasn't there
  // before.
  if (oldTmp)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// dnsmasq as the client's own DNS server on port 53 of a loopback address (root only, as in CI).
class ZeHttpDnsTest : public ZeHttpTest
{
protected:
  static void SetUpTestSuite()
  {
    start(false);
    hosts = new TempDir;
    std::string file =
        hosts->write("hosts", "127.0.0.1 multi.test one.test\n127.0.0.2 multi.test\n127.0.0.3 multi.test\n");
    // A random loopback address, so that parallel runs don't meet; another one when it is taken.
    for (int attempt = 0; attempt < 8 && !dns; attempt++)
    {
      address =
          "127.53." + std::to_string(getpid() % 200 + 1) + "." + std::to_string((getpid() / 200 + attempt) % 250 + 2);
      auto *child =
          new ChildProcess({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                            "--addn-hosts=" + file, "--listen-address=" + address, "--bind-interfaces", "--port=53",
                            "--user=root", "--pid-file=", "--log-facility=/dev/stdout"});
      // Waits for the log line about the loaded names, so that no test asks too early. An empty
      // line means that the output has ended, for example because the address could not be bound;
      // `dns` then stays null and the next address is tried.
      for (std::string line; !(line = child->readLine()).empty();)
        if (line.find("multi.test") != std::string::npos || line.find(" names") != std::string::npos)
        {
          dns = child;
          break;
        }
      if (dns) break;
      child->stop(); // dnsmasq does not end with its input
      delete child;
    }
  }
  static void TearDownTestSuite()
  {
    if (dns) dns->stop();
    delete dns;
    // The set-up loop runs only while this is null, so a repeated run in the same process needs it
    // cleared.
    dns = nullptr;
    delete hosts;
    ZeHttpTest::TearDownTestSuite();
  }
  void SetUp() override
  {
    ZeHttpTest::SetUp();
    // Checked for each test, because a failed start in the suite's set-up only leaves the pointer
    // null.
    ASSERT_TRUE(dns) << "dnsmasq must run and bind port 53 on a loopback address";
  }

  // Takes over the list and frees it, so the caller must not use it afterwards. The strings are
  // copied into the set first. A null list gives an empty set.
  static std::set<std::string> entries(curl_slist *list)
  {
    std::set<std::string> out;
    for (curl_slist *e = list; e; e = e->next) out.insert(e->data);
    curl_slist_free_all(list);
    return out;
  }

  static TempDir *hosts;
  static ChildProcess *dns;
  static std::string address;
};

TempDir *ZeHttpDnsTest::hosts = nullptr;
ChildProcess *ZeHttpDnsTest::dns = nullptr;
std::string ZeHttpDnsTest::address;

TEST_F(ZeHttpDnsTest, ThreeAddressesBecomeOneResolveEntry)
{
  // The port comes from the URL if it has one, otherwise from the scheme; without a scheme it is
  // 443. User name, path and query must not get into the entry.
  struct Case
  {
    const char *url;
    const char *port;
  } cases[] = {{"https://multi.test/x", "443"},
               {"http://multi.test/x", "80"},
               {"multi.test/x", "443"},
               {"http://user@multi.test:8080/x?y", "8080"}};
  for (const Case &c : cases)
  {
    std::set<std::string> got = entries(dns_resolve_cares({c.url}, {address}));
    ASSERT_EQ(got.size(), 1u) << c.url;
    // libcurl's resolve entries have the form host:port:address,address. The first case must begin
    // with "multi.test:443:" and hold the three addresses after it.
    std::string prefix = "multi.test:" + std::string(c.port) + ":", entry = *got.begin();
    ASSERT_EQ(entry.substr(0, prefix.size()), prefix) << entry;
    // A set, since dnsmasq rotates the order of its answers.
    std::set<std::string> addresses;
    std::stringstream list(entry.substr(prefix.size()));
    for (std::string a; std::getline(list, a, ',');) addresses.insert(a);
    EXPECT_EQ(addresses, (std::set<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"})) << entry;
  }
  LogCapture log;
  // A name that can't be resolved gives no list at all and a log line that begins with the URL.
  EXPECT_EQ(dns_resolve_cares({"http://nothing.test/"}, {address}), nullptr);
  EXPECT_TRUE(log.contains("http://nothing.test/: "));
  // Without URLs or without servers there is nothing to ask, and the result is null as well.
  EXPECT_EQ(dns_resolve_cares({}, {address}), nullptr);
  EXPECT_EQ(dns_resolve_cares({"http://multi.test/"}, {}), nullptr);
}

TEST_F(ZeHttpDnsTest, TransfersUseTheResolvedAddresses)
{
  // The system's resolver has never heard of multi.test.
  ZeHttp::self()->dnsServers = {address};
  std::string answer;
  // Only dnsmasq knows one.test, so success shows that the address found there was used for the
  // connection.
  ASSERT_TRUE(ZeHttp::self()->getSync("http://one.test:" + std::to_string(server->ports[PLAIN]) + "/echo", answer));
  EXPECT_EQ(field(answer, "path"), "/echo");
}

// Lookups on DNS servers that never answer end by the request's own connect or total limit, or at once when the
// request is stopped; an answer that comes late but within the limits still resolves. The same holds for the
// system's resolver (no DNS servers of the client's own) where its name server never answers (inMuteNameServer.sh).
TEST_F(ZeHttpTest, LookupsEndByTheRequestsLimitsAndStop)
{
  // Another range than the 127.53 addresses of the dnsmasq tests, again varied by process id so
  // that parallel runs stay apart.
  std::string base = "127.54." + std::to_string(getpid() % 200 + 1) + ".";
  ChildProcess silent({"python3", DNS_STANDIN_PY, base + "2", "never"});
  ChildProcess late({"python3", DNS_STANDIN_PY, base + "3", "1.5"});
  ASSERT_EQ(silent.readLine(), "ready");
  ASSERT_EQ(late.readLine(), "ready");
  // Stops itself stopAfterMs after it was made (never when 0).
  struct Timed : Req
  {
    Timed(const std::string &u, uint32_t connect, uint32_t total, int64_t ms)
        : Req(u, Req::GET, connect, total, nullptr), stopAfterMs(ms)
    {
    }
    // Depends on the clock alone, so the stop takes effect only if the client keeps asking while
    // the lookup is still pending.
    bool terminated() const override { return stopAfterMs && elapsedMs(made) >= stopAfterMs; }
    static int64_t elapsedMs(std::chrono::steady_clock::time_point from)
    {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
    }
    int64_t stopAfterMs;
    // Set at construction, so the measured time covers the whole of send(), including the lookup.
    std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
  };
  // An empty dns stands for the system's resolver. In each time-out case the limit that should not
  // act is 30 seconds, so the bound tells which one ended the lookup. The late server answers
  // after 1.5 seconds, within its connect limit of 3.
  struct Case
  {
    std::string dns;
    uint32_t connect, total;
    int64_t stopAfterMs;
    std::vector<std::string> events;
    int64_t boundMs; // the limit or the stop
  } cases[] = {
      {base + "2", 1, 30, 0, {"start", "error 28", "end"}, 1000},
      {base + "2", 30, 3, 0, {"start", "error 28", "end"}, 3000},
      {base + "2", 30, 30, 500, {"start", "error 42", "end"}, 500},
      {base + "3", 3, 10, 0, {"start", "headers", "response", "end"}, 3000},
      {"", 1, 30, 0, {"start", "error 28", "end"}, 1000},
      {"", 30, 30, 500, {"start", "error 42", "end"}, 500},
  };
  const bool muteSystemResolver = getenv("KOR_MUTE_NAME_SERVER") != nullptr;
  for (const Case &c : cases)
  {
    if (c.dns.empty() && !muteSystemResolver) continue; // a working name server answers at once
    ZeHttp::self()->dnsServers.clear();
    if (!c.dns.empty()) ZeHttp::self()->dnsServers = {c.dns};
    Recorder rec;
    Timed req("http://slow.test:" + std::to_string(server->ports[PLAIN]) + "/echo", c.connect, c.total, c.stopAfterMs);
    EXPECT_EQ(run(req, rec), c.events) << c.dns << " " << c.connect << " " << c.total;
    // Leaves 3 seconds for a slow machine: the first case must end within 4000 ms, still far below
    // its total limit of 30 seconds.
    EXPECT_LT(Timed::elapsedMs(req.made), c.boundMs + 3000) << c.dns << " " << c.connect << " " << c.total;
  }
}

// With several addresses for a host, libcurl gets them all: the first one works although the last two refuse. (The
// stand-in keeps the order of its answers, which dnsmasq rotates.)
TEST_F(ZeHttpTest, EveryAddressReachesLibcurl)
{
  // Ends in .4 because the limits test uses .2 and .3 of the same range.
  std::string dns = "127.54." + std::to_string(getpid() % 200 + 1) + ".4";
  // The arguments after the address are the delay, here none, and then the addresses in the order
  // in which they are to be answered.
  ChildProcess three({"python3", DNS_STANDIN_PY, dns, "0", "127.0.0.1", "127.0.0.4", "127.0.0.5"});
  ASSERT_EQ(three.readLine(), "ready");
  ZeHttp::self()->dnsServers = {dns};
  std::string answer;
  ASSERT_TRUE(ZeHttp::self()->getSync("http://three.test:" + std::to_string(server->ports[PLAIN]) + "/echo", answer));
  EXPECT_EQ(field(answer, "path"), "/echo");
}

TEST(ZeCares, UrlParse)
{
  // User name and port are left out of the host. Without a scheme the service buffer keeps its
  // former contents, "keep". Texts that are too long are cut to the buffer less its terminator:
  // 255 characters of host and 15 of scheme.
  struct Case
  {
    std::string url, host, service;
  } cases[] = {
      {"https://h.example/a/b", "h.example", "https"},
      {"h.example/a", "h.example", "keep"},
      {"http://u:p@h:81/x", "h", "http"},
      {"averyveryverylongscheme://h/", "h", "averyveryverylo"},
      {"http://" + std::string(300, 'a') + "/", std::string(255, 'a'), "http"},
  };
  for (const Case &c : cases)
  {
    // Declared inside the loop so that each case starts with "keep" again and no scheme remains
    // from the one before.
    char host[256], service[16] = "keep";
    EXPECT_EQ(std::string(urlparse(c.url.c_str(), host, service)), c.host) << c.url;
    EXPECT_EQ(std::string(service), c.service.substr(0, 15)) << c.url;
  }
}
