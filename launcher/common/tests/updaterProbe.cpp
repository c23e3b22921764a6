// A child for the updater's service tests, run where update.test, fb1.test and fb2.test name 127.0.0.1 to
// 127.0.0.3: "PROBE CA PORT FALLBACK_ADDRESS INSTALLED [FOLDER]" registers the CA for those names, runs two version
// checks and prints every address asked and each outcome; with FOLDER it downloads the package instead and installs
// it there.
#include "appUpdater.h"
#include "launcherLog.h"

#include <debug/kor_logSys.h>
#include <util/kor_safeArg.h>
#include <zenmo2/zeEvent.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{
std::mutex outLock;

int onLog(int, const char *fmt, const void *args, int count, const char *, int)
{
  char buf[2048];
  KorvoSafeArg::mixed_print_fmt(buf, sizeof(buf), fmt, args, count);
  if (strstr(buf, "doing failback call"))
  {
    std::lock_guard<std::mutex> g(outLock);
    printf("log %s\n", buf);
  }
  return 0;
}

class Probe : public AppUpdater
{
public:
  Probe(const std::string &base, const std::string &installed)
      : AppUpdater(base, {"fb1.test", "fb2.test"}, 3), installed(installed)
  {
  }
  std::string getAppId() const override { return "plugin"; }
  std::string getAppVersion() const override { return installed; }
  bool appUpdateStopped() const override { return false; }
  bool onHttpStart(const std::string &url) override
  {
    std::lock_guard<std::mutex> g(outLock);
    printf("ask %s\n", url.c_str());
    return true;
  }
  void onAppVersion(bool newVersion) override { report("version " + std::string(newVersion ? "new" : "same")); }
  void onAppVersionError(int code) override { report("error " + std::to_string(code)); }
  void onAppUpdate(const std::vector<char> &package, const std::string &) override
  {
    bool installed = applyUpdate(package, "", ZePath(folder), ZePath(folder + "/.."));
    report("update " + std::to_string(package.size()) + (installed ? " installed" : " not installed"));
  }
  void onAppUpdateError(int code) override { report("update error " + std::to_string(code)); }

  void report(const std::string &text)
  {
    std::lock_guard<std::mutex> g(outLock);
    printf("%s\n", text.c_str());
    reported = true;
  }
  // The updater must outlive its requests: a round ends with the end event of the request that reported.
  void onHttpEnd(const std::string &) override
  {
    std::lock_guard<std::mutex> g(outLock);
    if (reported) done.set();
  }
  std::string installed, folder;
  bool reported = false; // under outLock
  ZeEvent done;
};
} // namespace

int main(int argc, char **argv)
{
  if (argc != 5 && argc != 6) return 2;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  debug_set_log_callback(&onLog);

  const char *hosts[] = {"update.test", "fb1.test", "fb2.test", "127.0.0.4"};
  if (!launcher_add_ca(hosts, 4, argv[1])) return 3;
  Probe probe("https://update.test:" + std::string(argv[2]), argv[4]);
  probe.fallbackAddress = argv[3];
  if (argc == 6)
  {
    probe.folder = argv[5];
    probe.downloadUpdate();
    bool ended = probe.done.wait(60000);
    zenmo2_shutdown_http();
    return ended ? 0 : 4;
  }
  for (int round = 0; round < 2; round++)
  {
    probe.done.reset();
    {
      std::lock_guard<std::mutex> g(outLock);
      probe.reported = false;
    }
    probe.checkAppVersion();
    if (!probe.done.wait(60000)) return 4;
    printf("round %d done\n", round);
  }
  zenmo2_shutdown_http();
  return 0;
}
