// The child of the disk-full tests, run inside a mount namespace; prints the log and the reports, one a line.
//   crashChild copy SOURCE DESTINATION  copies once; exit 0 for an exact copy, 1 otherwise
//   crashChild check GAME               the fast check of project "game" in GAME; exit 0 once it ended
//   crashChild unzip ARCHIVE            writes every entry with the entry writer alone; exit 0 when all were written
//   crashChild save FILE                saves 32 MiB into FILE again and again, "saving" printed before each, until
//                                       killed
#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>
#include <zeload/zedStrings.h>
#include <zeload/zedUtils.h>
#include <zeload/zedZip.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeEvent.h>
#include <zenmo2/zeFs.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
void print(const char *text)
{
  fputs(text, stdout);
}

// Prints the reports; `ended` is set by the last report of an action.
class PrintingClient : public IZenmo2DownloaderProjectCB
{
public:
  void onProjectState(int32_t, int32_t) override {}
  void onProgress(float) override {}
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *) override {}
  void onPackComplete(const char *) override {}
  void onActionTerminated() override { report("terminated"); }
  void onBrokenFiles(IZenmo2Strings *files) override
  {
    std::string text = "broken";
    for (uint32_t i = 0; i < files->count(); i++) text += std::string(" ") + files->get(i);
    report(text);
  }
  void onFilesCheckDone() override { report("check done"); }
  void onDownloadDone() override {}
  void onUninstallDone() override {}
  void onPurifyDone() override {}
  void onError(int32_t code) override { report("error " + std::to_string(code)); }
  void onTorrentPause(bool) override {}
  void onFilesToDownload(IZenmo2Strings *) override {}

  void report(const std::string &text)
  {
    printf("%s\n", text.c_str());
    ended.set();
  }
  ZeEvent ended;
};

// Writes every entry with zed_unzip_file, without the fast check's free-space check.
class UnzipAction : public ZedProject::Action
{
public:
  explicit UnzipAction(ZedProject &project) : Action(project, "unzip") {}
  bool onZipFile(zip_file *entry, const ZePath &target, const zip_stat_t &record,
                 IZenmo2DownloaderProjectCB::UnpackType) override
  {
    return zed_unzip_file(entry, project.gameFolder, target, record.size, int64_t(record.mtime), false, false,
                          stopEvent, int64_t(record.crc));
  }
};
} // namespace

int main(int argc, char **argv)
{
  ZeDebug::appendNewLine = true;
  ZeDebug::redirectDebug(&print);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "copy" && argc == 4)
  {
    ZeEvent stop;
    return zed_copy_file_async(ZePath(std::string(argv[2])), ZePath(std::string(argv[3])), stop, true) ? 0 : 1;
  }
  if ((mode == "check" || mode == "unzip") && argc == 3)
  {
    const ZePath path{std::string(argv[2])};
    ZedLoader loader{ZePath()}; // without the file database
    PrintingClient client;
    ZedProject project(loader, "game", mode == "check" ? path : path.base(), &client);
    if (mode == "unzip")
    {
      UnzipAction action(project);
      return action.processZip(path, IZenmo2DownloaderProjectCB::UNPACK_BIN) ? 0 : 1;
    }
    project.checkFilesFast();
    return client.ended.wait(60000) ? 0 : 1;
  }
  if (mode == "save" && argc == 3)
  {
    const std::string bytes(32 << 20, 'x');
    for (;;)
    {
      fputs("saving\n", stdout);
      fflush(stdout);
      if (!ZeFs::saveFile(ZePath(std::string(argv[2])), bytes)) return 1;
    }
  }
  fprintf(stderr, "usage: crashChild copy SOURCE DESTINATION | check GAME | unzip ARCHIVE | save FILE\n");
  return 2;
}
