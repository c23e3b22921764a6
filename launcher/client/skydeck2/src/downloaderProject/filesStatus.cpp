// The files-status report: every listed file of the manifest with its size, status and tags, as BLK text in the
// game folder.
#include "downloaderProject.h"

#include <debug/kor_log.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_memIo.h>
#include <memory/kor_memBase.h>
#include <util/kor_delayedAction.h>
#include <zeload/zedFolder.h>

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace
{
// Writes all of the bytes to the descriptor.
bool write_all(int fd, const char *bytes, int64_t size)
{
  while (size > 0)
  {
    const ssize_t n = write(fd, bytes, size_t(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= n;
  }
  return true;
}

// Saves blk as BLK text to path below the game folder `game` through a flushed temporary file renamed over it, so
// that a crash leaves the old report or the new one. Both go through the game folder's seam: a path that leads out
// of it is refused and nothing is written.
bool save_text_atomically(const DataBlock &blk, const ZePath &path, const ZePath &game)
{
  DynamicMemGeneralSaveCB text(tmpmem, 0, 65536);
  if (!blk.saveToTextStream(text)) return false;
  const ZedFolder folder(game);
  const ZePath temp(path.str() + ".tmp");
  const int fd = folder.openForWriting(temp);
  if (fd < 0) return false;
  bool saved = ftruncate(fd, 0) == 0 && write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
  saved = close(fd) == 0 && saved;
  if (saved && ZedFolder::move(folder, temp, folder, path)) return true;
  folder.remove(temp);
  return false;
}

} // namespace

ZePath DownloaderProject::filesStatusPath() const
{
  ZePath path = ZePath::combine(folder, "content");
  path.append(name);
  path.setExt(".blk");
  return path;
}

void DownloaderProject::saveFilesStatusBlk() const
{
  reportPending = false;
  IZenmo2Zep *zep = getZepFiles();
  if (!zep)
  {
    logdbg("Couldn't get .zep status for project %s", name.c_str());
    return;
  }
  const ZePath path = filesStatusPath();
  DataBlock blk(tmpmem);
  std::map<int, unsigned> counts;
  std::string text;
  for (unsigned i = 0, n = zep->getFileCount(); i < n; i++)
  {
    const IZenmo2ZepFile *file = zep->getFile(i);
    if (file->getZipIdx() != -1) continue;
    // A data block holds at most maxBlocksCount children, so a bigger report (which no BLK reader could load
    // either) is not written.
    if (blk.blockCount() >= DataBlock::maxBlocksCount)
    {
      zep->free();
      logdbg("Too many files for the status report of project %s", name.c_str());
      return;
    }
    DataBlock *entry = blk.addNewBlock("file");
    text = file->getPath();
    std::replace(text.begin(), text.end(), '\\', '/');
    entry->setStr("path", text.c_str());
    entry->setInt64("size", file->getSize());
    entry->setInt("status", file->getStatus());
    if (const unsigned tags = file->getTagsCount())
    {
      DataBlock *list = entry->addBlock("tags");
      for (unsigned t = 0; t < tags; t++) list->addStr("tag", file->getTag(t));
    }
    counts[file->getStatus()]++;
  }
  zep->free();
  if (save_text_atomically(blk, path, folder)) logdbg("%s saved", path.str().c_str());
  for (const auto &[status, count] : counts) logdbg("%u files with status %d", count, status);
}

namespace
{
// The coalesced write: forgotten by its project when the project goes first.
class FilesStatusAction final : public DelayedAction
{
public:
  explicit FilesStatusAction(DownloaderProject *project) : project(project) {}
  void performAction() override { project->flushFilesStatusBlk(this); }

private:
  DownloaderProject *project;
};
} // namespace

void DownloaderProject::saveFilesStatusBlkLater()
{
  // The rewrites asked for in one pass of the main loop are done once, by its delayed actions.
  if (reportPending) return;
  reportPending = true;
  pendingReport = new FilesStatusAction(this);
  add_delayed_action(pendingReport, "filesStatus");
}

void DownloaderProject::flushFilesStatusBlk(DelayedAction *action)
{
  if (action != pendingReport) return;
  pendingReport = nullptr;
  if (reportPending) saveFilesStatusBlk();
}
