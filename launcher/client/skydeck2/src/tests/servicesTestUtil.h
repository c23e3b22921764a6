// The launcher-service tests' stand-ins: a recording downloader, the python3 services on loopback, and the
// fixture that points the requests at them.
#pragma once

#include "recordingDownloader.h"
#include "script/serviceRequests.h"
#include "scriptCb/scriptCb.h"

#include <kor_testProcesses.h>
#include <zeload/zenmo2Downloader.h>
#include <zenmo2/zeFs.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A new empty folder under the temporary folder.
inline ZePath temp_dir()
{
  std::string pattern = ZeFs::getTempDir().str() + "/svcreqXXXXXX";
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return ZePath(pattern);
}

// The stand-in services on the given loopback addresses, one free port.
class Services
{
public:
  // tls: "CERT,KEY" for HTTPS, else empty.
  explicit Services(const std::vector<std::string> &addresses, const std::string &tls = std::string())
      : dir(temp_dir()), port(free_tcp_port())
  {
    setTable("{}");
    std::vector<std::string> argv{"python3", SKYDECK_SERVICES_PY, std::to_string(port), table(), logPath()};
    if (!tls.empty()) argv.push_back("--tls=" + tls);
    argv.insert(argv.end(), addresses.begin(), addresses.end());
    pid = spawn_group(argv);
    for (const std::string &a : addresses) EXPECT_TRUE(wait_listening(a, port)) << a;
  }
  ~Services()
  {
    stop_group(pid);
    ZeFs::removeTree(dir, false);
  }

  std::string base() const { return "http://127.0.0.2:" + std::to_string(port); }
  int listenPort() const { return port; }
  void setTable(const std::string &json) { ZeFs::saveFile(ZePath(table()), json); }
  // The recorded requests as "address path query-json" lines, in arrival order.
  std::vector<std::string> requests() const
  {
    std::vector<std::string> out;
    std::ifstream in(logPath());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clearRequests() { ZeFs::saveFile(ZePath(logPath()), std::string()); }

private:
  std::string table() const { return dir.str() + "/table.json"; }
  std::string logPath() const { return dir.str() + "/log.jsonl"; }

  ZePath dir;
  int port;
  int pid = -1;
};

// Pumps the callback queue until every fallback request object is gone (at most 30 s).
inline bool wait_requests_done()
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (zepmaster_live_requests.load() != 0)
  {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (cb_queue.act())
    {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (cb_queue.act())
  {
  }
  return true;
}

// Pumps the callback queue until done() holds (at most `seconds`); whether it did.
template <class F> bool pump_until(F done, int seconds = 30)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;)
  {
    while (cb_queue.act())
    {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline bool contains(const std::string &line, const std::string &part)
{
  return line.find(part) != std::string::npos;
}

class ServiceRequests : public ::testing::Test
{
protected:
  void SetUp() override
  {
    cdn_downloader = &downloader;
    svc_api::overrideZepmaster(services.base().c_str());
    set_hosts({"127.0.0.3", "127.0.0.4"});
    zepmaster_fallback_address = "127.0.0.5"; // a loopback address nothing listens on
  }
  void TearDown() override
  {
    EXPECT_TRUE(wait_requests_done());
    cdn_downloader = nullptr;
    scriptStoppedEvt.reset();
  }
  static void set_hosts(const std::vector<std::string> &hosts) { set_zepmaster_hosts(hosts); }

  Services services{{"127.0.0.2", "127.0.0.3", "127.0.0.4"}};
  RecordingDownloader downloader;
};
