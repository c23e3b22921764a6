// The scripts' JSON posts, waitable posts and news pages against the python3 stand-in on 127.0.0.2, which records
// every body byte and header; the CA registration of news hosts against nginx over TLS.
#include "scriptHttpTestUtil.h"

#include <zenmo2/zeBetterThreadPool.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();

class Posts : public ScriptHttp
{
};

SQInteger size(const Sqrat::Object &table)
{
  HSQUIRRELVM vm = table.GetVM();
  sq_pushobj(vm, table.GetObject());
  const SQInteger n = sq_getsize(vm, -1);
  sq_poptop(vm);
  return n;
}
} // namespace

// One post per row, all sent at once; each body as the server received it.
TEST_F(Posts, Bodies)
{
  struct Row
  {
    const char *body;
    std::string expected;
  } rows[] = {
      {R"({b = 1, a = "x"})", R"({"a":"x","b":"1"})"},
      {R"({n = 5, ok = true, path = "a/b", f = 1.5})", R"({"f":"1.5","n":"5","ok":"true","path":"a\/b"})"},
      {R"({t = {c = 1}, l = [1], z = null})", R"j({"l":"(array)","t":"(table)","z":"null"})j"},
      {R"({p = Named()})", R"({"p":"named"})"},
      {R"([{a = "1"}, {b = "2"}])", R"([{"a":"1"},{"b":"2"}])"},
      {R"([{t = "1"}, 5, {}, {t = "1"}])", R"([{"t":"1"},{"t":"1"}])"},
      {R"({})", ""},
      {R"([])", "[]"},
      {R"("not {json\" \\ at all")", "not {json\" \\ at all"},
  };
  std::string script = "class Named { function _tostring() { return \"named\" } }\n"
                       "getroottable().sent <- []\n";
  for (size_t i = 0; i < std::size(rows); i++)
    script += "::sent.append(::httpPostJson(::svc + \"/p" + std::to_string(i) + "\", " + rows[i].body + ", null))\n";
  ASSERT_TRUE(run(script));
  const Sqrat::Array sent(Sqrat::RootTable(script_vm()).GetSlot("sent"));
  for (SQInteger i = 0; i < sent.Length(); i++) EXPECT_TRUE(sent.GetSlot(i).GetVar<bool>().value) << rows[i].body;
  ASSERT_TRUE(pump_until([&] { return services.requests().size() == std::size(rows); }));
  for (size_t i = 0; i < std::size(rows); i++)
  {
    const std::string path = "/p" + std::to_string(i);
    EXPECT_EQ(posted(path), rows[i].expected) << rows[i].body;
    // The SDK client sends an empty body as an empty form.
    if (!rows[i].expected.empty())
    {
      EXPECT_EQ(postedTypes(path), "application/json") << rows[i].body;
    }
  }
}

// Every control byte in a value still gives JSON that python3 reads back to the same texts.
TEST_F(Posts, ControlBytesParse)
{
  ASSERT_TRUE(run(R"(
    local t = {}
    for (local i = 1; i < 32; i++)
      t["c" + i] <- "x" + i.tochar() + "y"
    ::httpPostJson(::svc + "/ctl", t, null)
  )"));
  ASSERT_TRUE(pump_until([&] { return services.requests().size() == 1; }));
  const std::string check = "import json, sys\n"
                            "d = json.loads(sys.stdin.buffer.read())\n"
                            "print(d == {'c%d' % i: 'x' + chr(i) + 'y' for i in range(1, 32)})\n";
  EXPECT_EQ(python(check, posted("/ctl")), "True\n") << posted("/ctl");
}

// A number body and an empty URL are refused without a request.
TEST_F(Posts, RefusedArguments)
{
  LogCapture log;
  ASSERT_TRUE(run(R"(
    getroottable().number <- ::httpPostJson(::svc + "/n", 5, null)
    getroottable().noUrl <- ::httpPostJsonSync("", {a = 1}, null)
  )"));
  Sqrat::RootTable root(script_vm());
  EXPECT_FALSE(root.GetSlot("number").GetVar<bool>().value);
  EXPECT_FALSE(root.GetSlot("noUrl").GetVar<bool>().value);
  EXPECT_TRUE(log.has("Unsupported JSON object type " + std::to_string(int(OT_INTEGER)))) << log.all();
  EXPECT_TRUE(mustWaitEvents.empty());
  EXPECT_TRUE(services.requests().empty());
}

// The callback gets the answer's text (to its first zero byte); a 500, a cut answer or a stop before the answer
// call nothing.
TEST_F(Posts, Answers)
{
  services.setTable(R"({"* /ok":{"body":"the answer\u0000rest"},"* /err":{"status":500,"body":"e"},)"
                    R"("* /cut":{"fault":"cut_body","body":"0123456789"},"* /late":{"delay":0.5,"body":"late"}})");
  ASSERT_TRUE(run(R"(
    getroottable().got <- []
    foreach (p in ["/ok", "/err", "/cut"])
      ::httpPostJsonSync(::svc + p, "x", @(text) ::got.append(text))
  )"));
  ASSERT_EQ(mustWaitEvents.size(), 3u);
  ASSERT_TRUE(pump_until([] { return allSet(); }));
  pump_until([] { return false; }, 0);
  {
    Sqrat::Array got(Sqrat::RootTable(script_vm()).GetSlot("got"));
    ASSERT_EQ(got.Length(), 1);
    EXPECT_EQ(std::string(got.GetSlot(SQInteger(0)).GetVar<const char *>().value), "the answer");
  }

  stop();
  ASSERT_TRUE(run(R"(
    getroottable().got <- []
    ::httpPostJsonSync(::svc + "/late", "x", @(text) ::got.append(text))
  )"));
  ASSERT_TRUE(pump_until([&] { return services.requests().size() == 4; }));
  scriptStoppedEvt.set();
  ASSERT_TRUE(pump_until([] { return allSet(); }));
  pump_until([] { return false; }, 0);
  EXPECT_EQ(Sqrat::Array(Sqrat::RootTable(script_vm()).GetSlot("got")).Length(), 0);
}

// Shutdown waits for two slow sync posts: the waiting lines, then the end of the wait once both requests ended.
// Their answers arrive after shutdown began, so they reach no script.
TEST_F(Posts, ShutdownWaitsForSyncPosts)
{
  services.setTable(R"({"* /slow":{"delay":0.3,"body":"slow"}})");
  ASSERT_TRUE(run(R"(
    ::httpPostJsonSync(::svc + "/slow", "1", @(text) ::debug("answer 1 " + text))
    ::httpPostJsonSync(::svc + "/slow", "2", @(text) ::debug("answer 2 " + text))
  )"));
  ASSERT_TRUE(pump_until([&] { return services.requests().size() == 2; }));
  LogCapture log;
  shutdown_script();
  const std::vector<std::string> lines = log.lines();
  auto at = [&](const std::string &text)
  {
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i] == text) return int(i);
    return -1;
  };
  const int waiting = at("Waiting for 2 waitable events..."), pending = at("Waitable event #1 has still not occurred"),
            end = at("All waitable events occured");
  EXPECT_EQ(waiting, 0) << log.all();
  EXPECT_GT(pending, waiting) << log.all();
  EXPECT_GT(end, pending) << log.all();
  EXPECT_EQ(log.count("answer "), 0u) << log.all();
  EXPECT_EQ(services.requests().size(), 2u);
  EXPECT_TRUE(mustWaitEvents.empty());
}

// A sync post made once shutdown has begun is never sent, and its event is set.
TEST_F(Posts, SyncPostAfterStopIsNotSent)
{
  ASSERT_TRUE(run(R"(
    getroottable().later <- @() ::httpPostJsonSync(::svc + "/late", "x", @(_) ::debug("called"))
  )"));
  LogCapture log;
  scriptStoppedEvt.set();
  ASSERT_TRUE(run_script_func("later", nullptr, true));
  ASSERT_EQ(mustWaitEvents.size(), 1u);
  EXPECT_TRUE(log.has("Created waitable event #0 for JSON sender")) << log.all();
  ASSERT_TRUE(pump_until([] { return allSet(); }));
  shutdown_script();
  EXPECT_TRUE(services.requests().empty());
  EXPECT_FALSE(log.has("called"));
}

// The news text of each page, as the callback receives it; a 500 or a cut page calls nothing.
TEST_F(Posts, News)
{
  struct Row
  {
    const char *name;
    std::string row;
    const char *text; // null: no call
  } rows[] = {
      {"between", R"({"body":"<html><body>the news</body></html>"})", "the news"},
      {"noOpen", R"({"body":"<html>the news</body></html>"})", "<html>the news</body></html>"},
      {"noClose", R"({"body":"<html><body>the news"})", "<html><body>the news"},
      {"capitals", R"({"body":"<HTML><BODY>the news</BODY>"})", "<HTML><BODY>the news</BODY>"},
      {"touching", R"({"body":"<html><body></body></html>"})", ""},
      {"twelve", R"({"body":"<body></body"})", "<body></body"},
      {"thirteen", R"({"body":"<body></body>"})", ""},
      {"endsWithTag", R"({"body":"xx<body>news</body>"})", "news"},
      {"attributes", R"({"body":"<body class=a>news</body>"})", "<body class=a>news</body>"},
      {"error", R"({"status":500,"body":"<body>no</body>"})", nullptr},
      {"cut", R"({"fault":"cut_body","body":"<body>cut news</body>"})", nullptr},
  };
  std::string table = "{", script = "getroottable().news <- {}\n";
  for (const Row &r : rows)
  {
    table += std::string(table.size() > 1 ? "," : "") + "\"* /" + r.name + "\":" + r.row;
    script += std::string("::getGameNews(::svc + \"/") + r.name + "\", @(t) ::news[\"" + r.name + "\"] <- t)\n";
  }
  services.setTable(table + "}");
  ASSERT_TRUE(run(script));
  ASSERT_TRUE(pump_until([&] { return services.requests().size() == std::size(rows); }));
  Sqrat::Table news(Sqrat::RootTable(script_vm()).GetSlot("news"));
  ASSERT_TRUE(pump_until([&] { return size(news) == 9; }));
  // Every request ended, so that a wrong late call of a failed page would be queued by now.
  ZeHttp::destroySelf();
  pump_until([] { return false; }, 0);
  EXPECT_EQ(size(news), 9);
  for (const Row &r : rows)
  {
    const Sqrat::Object got = news.GetSlot(r.name);
    if (!r.text)
    {
      EXPECT_TRUE(got.IsNull()) << r.name;
      continue;
    }
    ASSERT_EQ(got.GetType(), OT_STRING) << r.name;
    EXPECT_EQ(std::string(got.GetVar<const char *>().value), r.text) << r.name;
  }
}

// The CA bundle beside the program is registered for the first https URL of a host only: an http URL registers
// nothing, and a later https URL on a registered host leaves its bundle as it is.
TEST_F(Posts, NewsCaBundlePerHost)
{
  TlsFiles tls("127.0.0.4");
  tls.put("n1", "<body>one</body>");
  tls.put("n2", "<body>two</body>");
  Services plain{{"127.0.0.4"}};
  plain.setTable(R"({"* /plain":{"body":"<body>plain</body>"}})");
  const std::string plainUrl = "http://127.0.0.4:" + std::to_string(plain.listenPort()) + "/plain";
  ASSERT_TRUE(run("getroottable().news <- []\n"
                  "getroottable().get <- @(url) ::getGameNews(url, @(t) ::news.append(t))\n"));
  Sqrat::Array news(Sqrat::RootTable(script_vm()).GetSlot("news"));
  const Sqrat::Function get(Sqrat::RootTable(script_vm()), "get");
  const ZePath nowhere(std::string("/nonexistent/ca.crt"));

  get.Execute(plainUrl.c_str());
  ASSERT_TRUE(pump_until([&] { return news.Length() == 1; }));
  ZeHttp::self()->setCaBundle("127.0.0.4", nowhere);
  get.Execute(tls.url("/n1").c_str());
  ASSERT_TRUE(pump_until([&] { return news.Length() == 2; }));
  ZeHttp::self()->setCaBundle("127.0.0.4", nowhere);
  get.Execute(tls.url("/n2").c_str());
  ZeHttp::destroySelf();
  pump_until([] { return false; }, 0);
  ASSERT_EQ(news.Length(), 2);
  EXPECT_EQ(std::string(news.GetSlot(SQInteger(0)).GetVar<const char *>().value), "plain");
  EXPECT_EQ(std::string(news.GetSlot(SQInteger(1)).GetVar<const char *>().value), "one");
}
