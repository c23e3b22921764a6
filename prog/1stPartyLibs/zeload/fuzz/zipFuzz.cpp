// libFuzzer target: any bytes as a zip-packed manifest file in a subfolder of a scratch game folder, walked and
// unpacked as the completion of a download does. Every target handed on lies inside the game folder, nothing
// appears outside it, and an entry that unpacks leaves a file of its record's size and CRC-32.
#include "fuzzProject.h"

#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>
#include <zeload/zedZip.h>

#include <sys/stat.h>

namespace
{
// Unpacks every entry handed on, as the download's completion does, and checks each file it leaves.
class UnzipAll final : public ZedProject::Action
{
public:
  explicit UnzipAll(ZedProject &project) : Action(project, "fuzz unzip") {}
  bool onZipFile(zip_file *entry, const ZePath &target, const zip_stat_t &record,
                 IZenmo2DownloaderProjectCB::UnpackType type) override
  {
    ZePath simple = target;
    simple.simplify();
    if (!game.isRootOf(simple)) abort();
    if (!zed_unzip_file(entry, project.gameFolder, target, record.size, int64_t(record.mtime),
                        type == IZenmo2DownloaderProjectCB::UNPACK_EXE, false, stopEvent, int64_t(record.crc)))
      return false;
    struct stat st;
    if (stat(target.str().c_str(), &st) != 0 || uint64_t(st.st_size) != record.size ||
        zed_crc32_file(target) != record.crc)
      abort();
    return true;
  }
  ZePath game;
};

struct Setup
{
  ScratchFolder scratch{"zedZipFuzz"};
  ZePath game = scratch.path("game"), outside = scratch.path("outside"), archive = scratch.path("game/sub/pack.zip");
  SilentClient client;
  ZedLoader loader{ZePath()}; // without the file database
  ZedProject project{loader, "game", game, &client};
  UnzipAll action{project};
  Setup()
  {
    ZeFs::createTree(outside);
    action.game = game;
    action.game.simplify();
  }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quiet_downloader_log();
  static Setup s;
  ZeFs::removeTree(s.game, true);
  ZeFs::createTree(s.archive.base());
  if (!ZeFs::saveFile(s.archive, std::string((const char *)data, size))) abort();
  s.action.processZip(s.archive, IZenmo2DownloaderProjectCB::UNPACK_BIN);
  ZeFs::Paths files, dirs;
  ZeFs::findAllNoFollow(s.scratch.root, "*", files, dirs);
  for (const ZePath &file : files)
    if (!ZePath(s.game).isRootOf(file)) abort();
  if (!ZeFs::findFilesNoFollow(s.outside, "*", true).empty()) abort();
  return 0;
}
