// The plugin tests' fixture: the services over TLS on 127.0.0.2, nginx serving packs on 127.0.0.3, a plugin id per
// test and its pack beside the test program; helpers that pump the jobs and read reports and mounted files.
#pragma once

#include "scriptHttpTestUtil.h"

#include <util/kor_delayedAction.h>
#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeBetterThreadPool.h>

#include <optional>
#include <string>
#include <vector>
inline const std::string exeDir = ZeFs::getCurrentExePath().base().str();
inline const Files oldFiles = {{"version.txt", "1.0"}, {"a.txt", "old"}};
inline const Files newFiles = {{"version.txt", "1.1"}, {"a.txt", "new"}};

inline std::string asText(const std::vector<char> &bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

inline std::string hex(const std::string &bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

inline std::string md5(const std::string &bytes)
{
  return run_with_input("md5sum", bytes).substr(0, 32);
}

// The lines of `log` that begin with `prefix`, in order.
inline std::vector<std::string> linesFrom(const LogCapture &log, const std::string &prefix)
{
  std::vector<std::string> out;
  for (const std::string &l : log.lines())
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

inline bool jobsEnded()
{
  for (ZeBetterThread *job : running_threads.jobs())
    if (!job->check()) return false;
  return true;
}

// The main loop's deliveries until every job has ended (at most 60 s), then one more round.
inline bool pumpJobs()
{
  auto step = []
  {
    while (cb_queue.act())
    {
    }
    perform_delayed_actions();
  };
  const bool ended = pump_until(
      [&]
      {
        step();
        return jobsEnded();
      },
      60);
  step();
  return ended;
}

// The content of a mounted file; nullopt when it is not mounted.
inline std::optional<std::string> mounted(const char *path)
{
  MemGeneralLoadCB *f = file_manager->getFileHandle(path);
  if (!f) return std::nullopt;
  return std::string(f->data(), f->data() + f->size());
}

class Plugins : public ScriptHttp
{
protected:
  void SetUp() override
  {
    register_test_ca();
    svc_api::overrideZepmaster(("https://127.0.0.2:" + std::to_string(svc.listenPort())).c_str());
    set_zepmaster_hosts({});
    zepmaster_fallback_address = "127.0.0.5"; // a loopback address nothing listens on
    id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    clean();
  }
  void TearDown() override
  {
    ScriptHttp::TearDown();
    clean();
  }
  void clean()
  {
    run_command("rm -f " + shell_quote(packPath()) + " " + shell_quote(exeDir + "/.obsolete/" + id) + ".zip.*");
  }
  std::string packPath() const { return exeDir + "/launcher_plug/" + id + ".zip"; }
  void putLocal(const std::string &bytes) { write_file(packPath(), bytes); }
  // The services' answers: the version text (or a row) and the update, a pack on nginx at `path`.
  void answer(const std::string &versionRow, const std::string &pack, const std::string &path = "/pack.zip")
  {
    files.put(path.substr(1), pack);
    const std::string index = md5(pack) + "\n" + files.url(path);
    svc.setTable(R"({"* /launcher/version.php":)" + versionRow + R"(,"* /launcher/update.php":{"body":)" +
                 ::testing::PrintToString(index) + "}}");
  }
  static std::string text(const std::string &body) { return R"({"body":)" + ::testing::PrintToString(body) + "}"; }
  // Starts mountPlugin with a callback that logs "mode N".
  void start(bool now = true)
  {
    ASSERT_TRUE(run("::mountPlugin(\"plug/\", \"" + id + "\", " + (now ? "true" : "false") +
                    ", @(m) ::debug(\"mode \" + m))\n"));
  }
  // The "ver" of the update question, or "none" without one.
  std::string askedVersion() const
  {
    for (const std::string &r : svc.requests())
      if (contains(r, "/launcher/update.php"))
      {
        const size_t at = r.find("\"ver\": \"");
        return at == std::string::npos ? "?" : r.substr(at + 8, r.find('"', at + 8) - at - 8);
      }
    return "none";
  }

  Services svc{{"127.0.0.2"}, std::string(SKYDECK_TEST_SRV_CERT) + "," + SKYDECK_TEST_SRV_KEY};
  TlsFiles files{"127.0.0.3", {{"/pack.zip", "application/zip"}, {"/octet.zip", "application/octet-stream"}}};
  std::string id;
};
