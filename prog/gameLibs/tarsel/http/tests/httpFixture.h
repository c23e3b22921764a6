// A VM hosting "korvo.http" and the event bus for the script HTTP tests, the python3 recording server on loopback,
// and a pump that drives the client, the main thread's delayed actions and the event deliveries.
#pragma once

#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"

#include <asyncHTTPClient/asyncHTTPClient.h>
#include <kor_testProcesses.h>
#include <kor_testSupport.h>
#include <perfMon/kor_time.h>
#include <sqmodules.h>
#include <tarsel/http/sqHttpClient.h>
#include <tarsel/sqEventBus/sqEventBus.h>
#include <util/kor_delayedAction.h>

#include <json/reader.h>
#include <json/value.h>

#include <functional>
#include <memory>
#include <string>

class HttpTest : public sqrat_test::VmTest
{
protected:
  static void SetUpTestSuite()
  {
    port = free_tcp_port();
    pid = spawn_group({SYSTEM_PYTHON, KOR_HTTP_TEST_DIR "/recordServer.py", std::to_string(port)});
    ASSERT_TRUE(wait_listening("127.0.0.1", port));
  }
  static void TearDownTestSuite() { stop_group(pid); }

  void SetUp() override
  {
    VmTest::SetUp();
    modules = std::make_unique<SqModules>(v, &access);
    bindtarsel::bind_http_client(modules.get());
    modules->registerIoStreamLib();
    ASSERT_TRUE(sqeventbus::bind(modules.get(), "ui", sqeventbus::ProcessingMode::MANUAL_PUMP, false, false));
    for (const auto &[name, exports] : modules->nativeModules)
    {
      if (name == "korvo.http") Sqrat::RootTable(v).SetValue("http", exports);
      if (name == "eventbus") Sqrat::RootTable(v).SetValue("eventbus", exports);
      if (name == "iostream") Sqrat::RootTable(v).SetValue("iostream", exports);
    }
    ASSERT_TRUE(run("::log <- []; ::U <- @(p) $\"" + base() + "{p}\""));
    records(); // starts each test with an empty record list
  }
  void TearDown() override
  {
    bindtarsel::http_set_blocking_wait_mode(false);
    sqeventbus::unbind(v);
    bindtarsel::http_client_on_vm_shutdown(v);
    httprequests::abort_all_requests(httprequests::AbortMode::ABORT);
    Sqrat::RootTable(v).SetValue("http", Sqrat::Object());
    Sqrat::RootTable(v).SetValue("eventbus", Sqrat::Object());
    Sqrat::RootTable(v).SetValue("iostream", Sqrat::Object());
    modules.reset();
    VmTest::TearDown();
  }

  static std::string base() { return "http://127.0.0.1:" + std::to_string(port); }

  bool run(const std::string &source) { return VmTest::run(source.c_str()); }
  // The script's ::log joined by new lines.
  std::string log()
  {
    EXPECT_TRUE(run("::res <- \"\\n\".join(::log)")) << err;
    return Sqrat::RootTable(v).GetSlot("res").GetVar<const char *>().value;
  }
  // The error that running source raised ("" when it ran).
  std::string error(const std::string &source) { return run(source) ? std::string() : err; }

  // Polls the client, performs delayed actions and delivers events until done holds; false after limitMs.
  bool pump(const std::function<bool()> &done, int limitMs = 20000)
  {
    const int start = get_time_msec();
    while (!done())
    {
      if (get_time_msec() - start > limitMs) return false;
      httprequests::poll();
      perform_delayed_actions();
      sqeventbus::process_events(v);
      sleep_msec(1);
    }
    return true;
  }
  // Pumps until the script's ::log has n entries.
  bool pumpLog(int n)
  {
    return pump(
        [&]
        {
          run("::res <- ::log.len()");
          return Sqrat::RootTable(v).GetSlot("res").GetVar<int>().value >= n;
        });
  }

  // The server's records since the last call (the request for them is not recorded).
  static Json::Value records()
  {
    std::string text = run_command("curl -s " + base() + "/_records");
    Json::Value out;
    Json::Reader().parse(text, out);
    return out;
  }

  static inline int port = 0, pid = -1;
  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules;
};
