// Drives the Steam overlay glue in a process of its own, with the working folder, environment and loader path
// the test gives it. Log lines and the probe's own steps go to the stand-in library's call file, one per line,
// so the file holds every step in order. Argument: "plain" (setTopRight after initialisation), "early"
// (setTopRight before the stand-in's slow SteamAPI_Init returns) or "stop" (a stop request during it).
#include "script/scriptApi.h"
#include "steamPopup.h"

#include <debug/kor_logSys.h>
#include <util/kor_safeArg.h>
#include <zenmo2/zeBetterThreadPool.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
void note(const std::string &line)
{
  const char *file = getenv("STEAM_STANDIN_CALLS");
  int fd = file ? open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t written = write(fd, text.data(), text.size());
  (void)written;
  close(fd);
}

int onLog(int, const char *fmt, const void *args, int count, const char *, int)
{
  char buf[1024];
  if (count >= 0)
    KorvoSafeArg::mixed_print_fmt(buf, sizeof(buf), fmt, args, count);
  else
    snprintf(buf, sizeof(buf), "%s", fmt);
  note(std::string("log ") + buf);
  return 0;
}

// The stand-in the glue has loaded from the working folder (a reference of the probe's own), or null.
void *loadedStandin()
{
  char folder[4096];
  if (!getcwd(folder, sizeof(folder))) return nullptr;
  return dlopen((std::string(folder) + "/libsteam_api.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
}

// Calls the stand-in's test hook `name` when it has one.
template <typename R> void hook(void *library, const char *name)
{
  if (auto fn = library ? reinterpret_cast<R (*)()>(dlsym(library, name)) : nullptr) fn();
}
} // namespace

int main(int argc, char **argv)
{
  const char *mode = argc > 1 ? argv[1] : "plain";
  debug_set_log_callback(&onLog);
  bool enabled = SteamPopupAsync::init();
  if (enabled)
  {
    std::vector<ZeBetterThread *> jobs = running_threads.jobs();
    void *standin = loadedStandin();
    // A slow SteamAPI_Init is waiting inside the stand-in while the probe makes its request.
    hook<bool>(standin, "standin_wait_init");
    if (strcmp(mode, "early") == 0) SteamPopupAsync::setTopRight();
    if (strcmp(mode, "stop") == 0 && !jobs.empty()) jobs[0]->stopEvent.set();
    hook<void>(standin, "standin_release_init");
    if (standin) dlclose(standin);
    note(!jobs.empty() && jobs[0]->wait(30000) ? "worker done" : "worker hung");
  }
  note(std::string("enabled ") + (enabled ? "1" : "0"));
  if (!enabled) return 0;
  if (strcmp(mode, "plain") == 0) SteamPopupAsync::setTopRight();
  note(std::string("redraw ") + (SteamPopupAsync::overlayNeedRedraw() ? "1" : "0"));
  SteamPopupAsync::shutdown();
  SteamPopupAsync::shutdown();
  running_threads.clear();
  note("end");
  return 0;
}
