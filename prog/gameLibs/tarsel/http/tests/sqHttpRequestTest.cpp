// "korvo.http" requests: argument errors, the wire form against curl, results, callbacks and events, aborts, VM
// shutdown, host whitelists and the blocking waits, against the python3 recording server.
#include "httpFixture.h"

#include <sqobject.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace
{
// The request's header set without User-Agent, names in lower case.
std::set<std::pair<std::string, std::string>> header_set(const Json::Value &record)
{
  // A set makes the comparison independent of the order in which the two clients send their
  // headers.
  std::set<std::pair<std::string, std::string>> out;
  for (const Json::Value &h : record["headers"])
  {
    std::string name = h[0].asString();
    // Header names are case-insensitive in HTTP, so a difference in case alone must not count as a
    // mismatch.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name != "user-agent") out.insert({name, h[1].asString()});
  }
  return out;
}

// Builds the expected message from the type's tag constant, so the cases need not spell out its
// number. The # flag prints it in hexadecimal with a 0X prefix.
std::string type_error(const char *key, const char *type, SQObjectType tag)
{
  char buf[256];
  snprintf(buf, sizeof buf, "Unsupported '%s' type %s (%#X), only string, table, class and instance are supported", key,
           type, unsigned(tag));
  return buf;
}

TEST_F(HttpTest, RefusedTablesStartNothing)
{
  // Some rows break two rules to fix the order of the checks: with data = "a" and json = 5, the
  // clash of the two slots is reported before the type of json.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "No url provided"},
      {"{url = null}", "No url provided"},
      {"{url = \"\"}", "No url provided"},
      {"{url = U(\"/echo\"), method = \"get\"}", "Only GET, POST and HEAD methods are supported"},
      {"{url = U(\"/echo\"), data = \"a\", json = 5}", "Only one of 'data' and 'json' arguments can be provided"},
      {"{url = U(\"/echo\"), data = [1]}", type_error("data", "array", OT_ARRAY)},
      {"{url = U(\"/echo\"), data = true}", type_error("data", "bool", OT_BOOL)},
      {"{url = U(\"/echo\"), json = 5}", type_error("json", "integer", OT_INTEGER)},
      {"{url = U(\"/echo\"), headers = {[1] = \"x\"}}", "Header name is not a string"},
      {"{url = U(\"/echo\"), callback = 5}", "Provided callback is not of callable type"},
      {"{url = U(\"/echo\"), callback = \"f\"}", "Provided callback is not of callable type"},
      {"{url = U(\"/echo\"), respEventId = 5}", "'respEventId' must be a string"},
  };
  for (const auto &[table, expected] : cases) EXPECT_EQ(error("http.httpRequest(" + table + ")"), expected) << table;
  // An argument that is no table only has to fail; its message is not fixed here.
  EXPECT_NE(error("http.httpRequest(5)"), "");
  // Nothing was started: a later request is the only one the server sees.
  ASSERT_TRUE(run("http.httpRequest({url = U(\"/echo\"), callback = @(r) ::log.append(r.status)})"));
  ASSERT_TRUE(pumpLog(1));
  EXPECT_EQ(records().size(), 1u);
}

// Each row: the same request by curl and by httpRequest; method, body and header set must agree.
TEST_F(HttpTest, WireFormMatchesCurl)
{
  TempDir dir;
  // The length is given because the data starts with a zero byte, where a plain C string would
  // end.
  const std::string blobFile = dir.write("blob.bin", std::string("\x00\x01\xff", 3));
  struct Row
  {
    const char *curlArgs, *table;
  };
  // The rows with method = 7 and headers = "ignored" show that values of the wrong type are passed
  // over there: the request is still the POST that curl sends.
  const Row rows[] = {
      // A table body goes out unencoded with the client's default content type, as curl -d does.
      {"-d a=1", "{data = {a = 1}}"},
      {"-d 'x y&z'", "{data = \"x y&z\"}"},
      {"--data-binary @BLOB -H 'Content-Type: application/octet-stream'", "{data = blob3()}"},
      {"--data-binary @BLOB -H 'content-type: text/x'",
       "{data = blob3(), headers = {[\"content-type\"] = \"text/x\"}}"},
      {"-d '{\"a\":\"x\",\"b\":[1,2]}' -H 'Content-Type: application/json'", "{json = {b = [1, 2], a = \"x\"}}"},
      {"-d '[1]' -H 'Content-Type: application/json'", "{json = \"[1]\"}"},
      {"-X POST -d '' -H 'X-Num: 5'", "{headers = {[\"X-Num\"] = 5}}"},
      {"-X POST -d ''", "{method = 7, headers = \"ignored\"}"},
      {"-G", "{method = \"GET\", data = \"dropped\"}"},
      {"-I", "{method = \"HEAD\"}"},
  };
  // The function builds the same bytes as the file, 0, 1 and 255, for the rows that send a blob.
  ASSERT_TRUE(run("::blob3 <- function() { let b = iostream.blob(); foreach (x in [0, 1, 255]) b.writen(x, 'b'); "
                  "return b }"));
  for (const Row &row : rows)
  {
    std::string curlArgs = row.curlArgs;
    size_t at = curlArgs.find("@BLOB");
    // The marker is 5 characters long with its @, which is put back because curl needs it to read
    // the body from a file.
    if (at != std::string::npos) curlArgs.replace(at, 5, "@" + blobFile);
    int status = -1;
    // With --compressed curl sends an Accept-Encoding header, without which the two header sets
    // would not agree.
    run_command("curl -s --compressed -o /dev/null " + curlArgs + " " + base() + "/echo", &status);
    ASSERT_EQ(status, 0) << row.curlArgs;
    // Reading the records also empties them, so curl's request is kept apart from the module's,
    // which is read further down.
    Json::Value byCurl = records();
    // The url and the callback are added to the table here, so a row holds just the slots it is
    // about.
    std::string source = std::string("let t = ") + row.table +
                         "; t.url <- U(\"/echo\"); t.callback <- @(r) ::log.append(r.status); http.httpRequest(t)";
    // Without the clearing, the entry of the previous row would end the wait before this request
    // was done.
    ASSERT_TRUE(run("::log.clear()"));
    ASSERT_TRUE(run(source)) << err;
    ASSERT_TRUE(pumpLog(1)) << row.table;
    Json::Value byModule = records();
    ASSERT_EQ(byCurl.size(), 1u);
    ASSERT_EQ(byModule.size(), 1u) << row.table;
    EXPECT_EQ(byModule[0]["method"], byCurl[0]["method"]) << row.table;
    // In the row with a json table the script names b before a, while curl sends a first, so equal
    // bodies also fix the order of the keys.
    EXPECT_EQ(byModule[0]["body"], byCurl[0]["body"]) << row.table;
    EXPECT_EQ(header_set(byModule[0]), header_set(byCurl[0])) << row.table;
  }
}

TEST_F(HttpTest, UserAgentAndUrlAsText)
{
  ASSERT_TRUE(run("http.httpRequest({url = U(\"/echo\"), userAgent = \"agent/1\", callback = @(r) ::log.append(1)})"));
  // A userAgent that is not a string is not an error; the default name is sent, which is the
  // "korvo2" expected below.
  ASSERT_TRUE(run("http.httpRequest({url = U(\"/echo\"), userAgent = 5, callback = @(r) ::log.append(1)})"));
  ASSERT_TRUE(pumpLog(2));
  Json::Value recs = records();
  ASSERT_EQ(recs.size(), 2u);
  std::vector<std::string> agents;
  for (const Json::Value &r : recs)
    for (const Json::Value &h : r["headers"])
      if (h[0].asString() == "User-Agent") agents.push_back(h[1].asString());
  // Both requests are in flight together, so the server may record them in either order.
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(agents, (std::vector<std::string>{"agent/1", "korvo2"}));
  // An integer url is converted to its text: with a whitelist the scheme check sees "12345".
  bindtarsel::http_set_domains_whitelist(v, {"127.0.0.1"});
  EXPECT_EQ(error("http.httpRequest({url = 12345})"), "Unknown scheme (only http and https are supported)");
}

TEST_F(HttpTest, ResultTableCallbackThenEvent)
{
  // The callback gets the body as a blob, hence as_string(). Its assignment to r.status has to
  // throw, as "immutable" is logged only from the catch.
  ASSERT_TRUE(run(R"(
    eventbus.subscribe("done", function(r) { ::log.append($"event {r.status} {r.http_code} {r.context.k}") })
    http.httpRequest({url = U("/echo"), context = {k = "ctx"}, respEventId = "done", method = "GET",
      callback = function(r) {
        ::log.append($"callback {r.status} {r.http_code} {r.context.k} {r.body.as_string()} {r.headers["X-Echo"]}")
        try { r.status = 5 } catch (e) { ::log.append("immutable") }
        http.poll() // a nested poll does nothing
      }})
  )")) << err;
  ASSERT_TRUE(pumpLog(3));
  // The order matters: the callback runs to its end first, then the event comes from the bus with
  // the same status, code and context.
  EXPECT_EQ(log(), "callback 0 200 ctx echo yes\nimmutable\nevent 0 200 ctx");
}

TEST_F(HttpTest, EmptyBodyAndHeadersLeaveTheirKeysOut)
{
  // The sorted key names show which slots the result has. The context key is there even though no
  // request gave one.
  ASSERT_TRUE(run(R"(
    let keys = @(r) ",".join(r.keys().sort())
    http.httpRequest({url = U("/empty"), method = "GET", callback = @(r) ::log.append(keys(r))})
    http.httpRequest({url = U("/echo"), needResponseHeaders = false, method = "GET", callback = @(r) ::log.append(keys(r))})
    http.httpRequest({url = U("/status/404"), method = "GET", callback = @(r) ::log.append($"{r.http_code} {r.body.as_string()}")})
  )")) << err;
  ASSERT_TRUE(pumpLog(3));
  // The three requests run side by side and may finish in any order, so the log is sorted before
  // it is compared.
  ASSERT_TRUE(run("::log.sort()"));
  // The line with body but no headers is from needResponseHeaders = false; the one with headers
  // but no body is from the empty response.
  EXPECT_EQ(log(), "404 status 404\nbody,context,http_code,status\ncontext,headers,http_code,status");
}

TEST_F(HttpTest, AbortFailureAndFailingCallback)
{
  const int closed = free_tcp_port();
  // The first request is aborted right after its start, and its callback still runs, with status 2
  // and code 0. The second throws from its callback, which must not keep its event from arriving.
  ASSERT_TRUE(run(R"(
    eventbus.subscribe("ev", @(r) ::log.append($"event {r.status}"))
    let id = http.httpRequest({url = U("/silent"), callback = @(r) ::log.append($"aborted {r.status} {r.http_code}")})
    http.httpAbort(id)
    http.httpRequest({url = "http://127.0.0.1:)" +
                  std::to_string(closed) + R"(/", respEventId = "ev",
      callback = function(r) { ::log.append($"failed {r.status}"); throw "boom" }})
  )")) << err;
  ASSERT_TRUE(pumpLog(3));
  ASSERT_TRUE(run("::log.sort()"));
  EXPECT_EQ(log(), "aborted 2 0\nevent 1\nfailed 1");
  // The exception does not reach the pump; it shows up in the log and in the VM's error output.
  EXPECT_NE(std::find(sqrat_test::logLines.begin(), sqrat_test::logLines.end(), "Failed to call HTTP request callback"),
            sqrat_test::logLines.end());
  EXPECT_NE(sqrat_test::errs.find("Failed to call squirrel function"), std::string::npos);
}

TEST_F(HttpTest, AfterVmShutdownOnlyTheEventRemains)
{
  ASSERT_TRUE(run(R"(
    eventbus.subscribe("ev", @(r) ::log.append($"event {r.status} {r.context}"))
    http.httpRequest({url = U("/echo"), respEventId = "ev", context = "c", callback = @(r) ::log.append("callback")})
  )")) << err;
  // The list is set after the request has started, so it does not affect that one; it is there to
  // be dropped by the shutdown.
  bindtarsel::http_set_domains_whitelist(v, {"nothing"});
  bindtarsel::http_client_on_vm_shutdown(v);
  ASSERT_TRUE(pumpLog(1));
  // The shutdown drops the callback and the context, so the event arrives with context null
  // although "c" was given.
  EXPECT_EQ(log(), "event 0 null");
  // The whitelist went with the VM.
  EXPECT_EQ(error("http.httpRequest({url = U(\"/echo\")})"), "");
}

TEST_F(HttpTest, Whitelist)
{
  // A null error means that the url is allowed.
  struct Row
  {
    const char *url, *error;
  };
  // The scheme is matched in any case but the host exactly, so HOSTA is refused. The host ends at
  // a slash or a colon but not at a question mark, which is why "hosta?x=1" is taken whole.
  const Row rows[] = {
      {"https://hosta/x", nullptr},
      {"HTTPS://hosta/x", nullptr},
      {"http://hosta", nullptr},
      {"http://hosta:8080/p?q=1", nullptr},
      {"https://HOSTA/", "Request to host 'HOSTA' is forbidden"},
      {"https://hosta?x=1", "Request to host 'hosta?x=1' is forbidden"},
      {"https://other/", "Request to host 'other' is forbidden"},
      {"ftp://hosta/", "Unknown scheme (only http and https are supported)"},
      {"hosta/x", "Unknown scheme (only http and https are supported)"},
      {"https:/hosta/", "Host name / address required"},
      {"https:hosta", "Host name / address required"},
      // User information would make the text before '@' pass for the host.
      {"https://hosta:x@evil/", "Request to host 'evil' is forbidden"},
      {"https://hosta@evil/", "Request to host 'evil' is forbidden"},
      {"https://hosta@hosta:1/", "Request to host 'hosta' is forbidden"},
  };
  bindtarsel::http_set_domains_whitelist(v, {"hosta", "hostb"});
  for (const Row &row : rows)
  {
    SQRESULT r = bindtarsel::is_url_allowed(v, row.url);
    std::string got;
    if (SQ_FAILED(r))
    {
      // The error is pushed onto the VM's stack and popped again below, so the stack stays
      // balanced from row to row. A value that is no string would leave text null and got empty.
      sq_getlasterror(v);
      const SQChar *text = nullptr;
      sq_getstring(v, -1, &text);
      got = text ? text : "";
      sq_poptop(v);
    }
    EXPECT_EQ(got, row.error ? row.error : "") << row.url;
  }
  // The same through httpRequest and httpDownload.
  EXPECT_EQ(error("http.httpRequest({url = \"https://hosta@evil/\"})"), "Request to host 'evil' is forbidden");
  // The table has no filepath either, so the message shows that the url is judged before the other
  // slots.
  EXPECT_EQ(error("http.httpDownload({url = \"ftp://hosta/\"})"), "Unknown scheme (only http and https are supported)");
  // An empty list refuses every host; a replaced list holds only its new hosts.
  bindtarsel::http_set_domains_whitelist(v, {});
  EXPECT_TRUE(SQ_FAILED(bindtarsel::is_url_allowed(v, "https://hosta/")));
  bindtarsel::http_set_domains_whitelist(v, {"127.0.0.1"});
  EXPECT_EQ(bindtarsel::is_url_allowed(v, (base() + "/echo").c_str()), 0);
  EXPECT_TRUE(SQ_FAILED(bindtarsel::is_url_allowed(v, "https://hosta/")));
  // Another VM has no list: nothing is examined.
  HSQUIRRELVM other = open();
  // "ftp:x" would fail the scheme check if this VM had a list, so success shows that lists are
  // kept per VM.
  EXPECT_EQ(bindtarsel::is_url_allowed(other, "ftp:x"), 0);
  sq_close(other);
}

TEST_F(HttpTest, BlockingModeReturnsAfterTheCallback)
{
  // The switch is not tied to a VM, so it is turned off at the end, and TearDown() does so as
  // well.
  bindtarsel::http_set_blocking_wait_mode(true);
  ASSERT_TRUE(run(R"(
    http.httpRequest({url = U("/echo"), waitable = true, callback = @(r) ::log.append($"callback {r.status}")})
    ::log.append("returned")
    http.httpRequest({url = U("/echo"), callback = @(r) ::log.append("not waited")})
    ::log.append("returned at once")
  )")) << err;
  // Nothing has been pumped yet, so "callback 0" can only have come from inside httpRequest. The
  // request without waitable has not called back at this point.
  EXPECT_EQ(log(), "callback 0\nreturned\nreturned at once");
  ASSERT_TRUE(pumpLog(4));
  // From a callback (inside a poll) httpRequest does not wait; the outer wait covers the inner request too.
  ASSERT_TRUE(run(R"(
    ::log.clear()
    http.httpRequest({url = U("/echo"), waitable = true, function callback(r) {
      ::log.append("outer callback")
      http.httpRequest({url = U("/echo"), waitable = true, callback = @(r) ::log.append("inner callback")})
      ::log.append("inner returned")
    }})
    ::log.append("returned")
  )")) << err;
  // "inner returned" comes before "inner callback" because the nested call does not wait, and
  // "returned" comes last because the outer call waits for both.
  EXPECT_EQ(log(), "outer callback\ninner returned\ninner callback\nreturned");
  bindtarsel::http_set_blocking_wait_mode(false);
}

TEST_F(HttpTest, WaitActiveRequestsHonoursItsLimit)
{
  bindtarsel::http_client_wait_active_requests(0); // nothing waitable: returns at once
  // Blocking mode is off here, so the call returns at once and waitable only makes the request
  // count for the explicit wait.
  ASSERT_TRUE(run("http.httpRequest({url = U(\"/silent\"), waitable = true, callback = @(r) ::log.append(r.status)})"));
  const int start = get_time_msec();
  bindtarsel::http_client_wait_active_requests(200);
  const int elapsed = get_time_msec() - start;
  EXPECT_GE(elapsed, 200);
  // The upper bound lies well below the default request timeout of 10000 ms, so the wait must have
  // ended by its own limit.
  EXPECT_LT(elapsed, 5000);
  EXPECT_EQ(log(), "");
}
} // namespace

namespace
{
// The log callback is a plain function pointer and cannot capture, so what it collects lives at
// namespace scope.
std::vector<int64_t> timeouts;
log_callback_t previous = nullptr;
// Reads each timeout from the client's log message, which is recognised by its format string.
// Changing that text or the order of its arguments would leave the list empty or wrong.
int capture_timeouts(int level, const char *fmt, const void *args, int count, const char *file, int line)
{
  // The count is checked before the third argument is read, so a message with fewer arguments is
  // not read past its end.
  if (strstr(fmt, "reqTimeoutMs:%d") && count == 3)
    timeouts.push_back(static_cast<const KorvoSafeArg *>(args)[2].value.i);
  // Messages go on to the callback that was set before, so other log capturing keeps working.
  return previous ? previous(level, fmt, args, count, file, line) : 0;
}

TEST_F(HttpTest, TimeoutIsClampedAndDefaults)
{
  httprequests::InitAsyncParams verbose;
  verbose.verboseDebug = true;
  httprequests::init_async(verbose);
  timeouts.clear();
  previous = debug_set_log_callback(capture_timeouts);
  // The result is held back until the callback and the client's parameters are restored, because a
  // failed ASSERT leaves the test at once.
  const bool ok = run(R"(
    foreach (t in [50000, -1, 2.5, "7", 1234, null])
      http.httpRequest({url = U("/echo"), timeout_ms = t, callback = @(r) ::log.append(r.status)})
    http.httpRequest({url = U("/echo"), callback = @(r) ::log.append(r.status)})
  )");
  debug_set_log_callback(previous);
  httprequests::init_async(httprequests::InitAsyncParams());
  ASSERT_TRUE(ok) << err;
  // 50000 is cut to 20000 and -1 is raised to 0. The values 2.5, "7" and null are no integers and
  // give the default 10000, as does the request without the slot; 1234 passes unchanged.
  EXPECT_EQ(timeouts, (std::vector<int64_t>{20000, 0, 10000, 10000, 1234, 10000, 10000}));
  ASSERT_TRUE(pumpLog(7));
}

// The module as tarselRun hosts it: callbacks while the script polls, the events after its top level.
TEST_F(HttpTest, ScriptThroughTarselRun)
{
  TempDir dir;
  int status = -1;
  const std::string script = KOR_HTTP_TEST_DIR "/scripts/requests.nut";
  // Error output is merged into the text, so it is printed on failure and also takes part in the
  // comparison with the expected file.
  const std::string out =
      run_command("KORVO_HTTP_TEST_URL=" + base() + " KORVO_HTTP_TEST_DIR=" + shell_quote(dir.path()) + " " +
                      KOR_TARSELRUN + " " + script + " 2>&1",
                  &status);
  EXPECT_EQ(status, 0) << out;
  // The output is compared as a whole, so a change to what the script prints needs the same change
  // in requests.out.
  EXPECT_EQ(out, read_file(KOR_HTTP_TEST_DIR "/scripts/requests.out"));
  EXPECT_EQ(read_file(dir / "bytes.bin").size(), 100000u);
}
} // namespace
