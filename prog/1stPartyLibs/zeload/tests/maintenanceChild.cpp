// The child of the purify and renames tests that must run in a process of their own (in a mount namespace, or to be
// killed): runs one action on a game folder and prints "ready" before it, then the client's reports.
#include "zedRenamesAction.h"

#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// Prints every report on its own line; ends the wait at the action's last report.
class PrintingClient : public IZenmo2DownloaderProjectCB
{
public:
  void onProjectState(int32_t, int32_t) override {}
  void onProgress(float) override {}
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *) override {}
  void onPackComplete(const char *) override {}
  void onActionTerminated() override { finish("terminated"); }
  void onBrokenFiles(IZenmo2Strings *files) override { finish("broken" + joined(files)); }
  void onFilesCheckDone() override {}
  void onDownloadDone() override {}
  void onUninstallDone() override {}
  void onPurifyDone() override { finish("purify done"); }
  void onError(int32_t code) override { finish("error " + std::to_string(code)); }
  void onTorrentPause(bool) override {}
  void onFilesToDownload(IZenmo2Strings *) override {}
  void onOldZepUpdateFiles(IZenmo2Strings *files) override { finish(files ? "old" + joined(files) : "old null"); }

  // Waits at most 60 s for the last report.
  bool wait()
  {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(60), [&] { return done; });
  }

private:
  static std::string joined(IZenmo2Strings *files)
  {
    std::string text;
    for (unsigned i = 0; i < files->count(); i++) text += std::string(" ") + files->get(i);
    return text;
  }
  void finish(const std::string &line)
  {
    printf("%s\n", line.c_str());
    fflush(stdout);
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};
} // namespace

int main(int argc, char **argv)
{
  if (argc < 3)
  {
    fprintf(stderr, "usage: maintenanceChild renames|purify|purifyEx GAME [MASK...] [-- IGNORE...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::vector<const char *> masks, ignore;
  bool ignoring = false;
  for (int i = 3; i < argc; i++)
  {
    if (strcmp(argv[i], "--") == 0)
      ignoring = true;
    else
      (ignoring ? ignore : masks).push_back(argv[i]);
  }
  ZedLoader loader{ZePath()}; // without the file database
  PrintingClient client;
  ZedProject project(loader, "game", ZePath(std::string(argv[2])), &client);
  project.obsoleteCleaner.wait(0xFFFFFFFF); // its emptying of ".obsolete" is not part of the action
  printf("ready\n");
  fflush(stdout);
  if (mode == "renames")
    project.actionManager->add(new RenamesAction(project));
  else if (mode == "purify")
    project.purify(masks.data(), uint32_t(masks.size()));
  else if (mode == "purifyEx")
    project.purifyEx(masks.data(), uint32_t(masks.size()), ignore.data(), uint32_t(ignore.size()));
  else
    return 2;
  return client.wait() ? 0 : 1;
}
