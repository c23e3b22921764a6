// A child process for the dialog tests: "dialog" shows the GTK dialog once and prints the answer; "slow" mounts
// an unsigned archive under a 1-second watchdog while a scripted user takes 3 seconds to say No.
#include "confirmDialog.h"
#include "fileManager.h"

#include <zenmo2/zeFs.h>
#include <zenmo2/zeWatchdog.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace
{
int slowNo(ConfirmKind, const char *, bool)
{
  std::this_thread::sleep_for(std::chrono::seconds(3)); // a user who takes longer than the watchdog allows
  return CONFIRM_NO;
}
} // namespace

int main(int argc, char **argv)
{
  if (argc < 2) return 2;
  if (strcmp(argv[1], "dialog") == 0)
  {
    printf("answer %d\n", gtk_confirm_dialog(ConfirmKind::Information, argc > 2 ? argv[2] : "Mount?", argc > 3));
    return 0;
  }
  if (strcmp(argv[1], "mount") == 0 && argc > 3)
  {
    FileManager fm(true, false);
    bool ok = fm.addZip("", ZePath(std::string(argv[2])),
                        strcmp(argv[3], "delete") == 0 ? FileManager::AskOrDelete : FileManager::Ask);
    printf("mounted %d\n", ok ? 1 : 0);
    return 0;
  }
  if (strcmp(argv[1], "slow") != 0) return 2;
  ZePath archive = ZeFs::getInexistentFilename(ZeFs::getTempFilePath("probe.zip"));
  ZeFs::saveFile(archive, std::string("not signed"));
  ZeWatchdog watchdog(1);
  watchdog.terminateHook = [] { printf("watchdog fired\n"); };
  if (!watchdog.start()) return 3;
  set_confirm_dialog(&slowNo);
  FileManager fm(true, false);
  fm.watchdog = &watchdog;
  bool ok = fm.addZip("", archive, FileManager::Ask);
  ZeFs::removeFile(archive);
  printf("mounted %d\n", ok ? 1 : 0);
  return 0;
}
