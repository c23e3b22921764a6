// The download action's completion of files, packs and the torrent, the files still to download when it starts
// downloading, and the error report with its metric.
#include "zedLtCall.h"

#include <zeload/zedDownload.h>
#include <zeload/zedDownloadStats.h>
#include <zeload/zedStrings.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <cerrno>

namespace lt = libtorrent;

namespace
{
const char *const ERROR_METRICS[] = {"unknown", "access", "space",  "running", "zep",
                                     "disk",    "unzip",  "locked", "network"};

std::string joined(const std::set<std::string, ZeStrILess> &packs)
{
  std::string text;
  for (const std::string &pack : packs) text += (text.empty() ? "" : ", ") + pack;
  return text;
}

// The pack's version file: the manifest's version, no line end.
void write_version_file(const ZePath &packs, const std::string &pack, const std::string &version)
{
  const ZePath path = zed_pack_file_path(packs, pack, "ver");
  if (zed_write_pack_file(packs, pack, "ver", version))
    ZeDebug::out("Version file %s updated", path.str().c_str());
  else
    ZeDebug::out("Couldn't save file %s", path.str().c_str());
}
} // namespace

void ZedProject::Download::markFileComplete(size_t index)
{
  ZedZep::File &file = project.zep.files[index];
  if (file.status == IZenmo2ZepFile::STATUS_COMPLETE) return;
  file.status = IZenmo2ZepFile::STATUS_COMPLETE;
  project.onFileComplete(file.path);
}

void ZedProject::Download::fileCompleteAction(int storageIndex, bool duringCheck)
{
  if (storageIndex < 0 || storageIndex >= fileStorage.num_files() ||
      fileStorage.pad_file_at(lt::file_index_t(storageIndex)))
    return;
  const unsigned index = storageIdxToZepIdx(storageIndex);
  std::vector<ZedZep::File> &files = project.zep.files;
  if (index >= files.size() || !filesOfInterest.test(index) || files[index].status == IZenmo2ZepFile::STATUS_COMPLETE)
    return;
  markFileComplete(index);
  ZeDebug::out(duringCheck ? "File %s checked" : "File %s complete", files[index].path.str().c_str());
  if (stopEvent.check()) return;
  const bool noneAwaiting = packsAwaitingFlush.empty();
  auto &target = noneAwaiting || torrentCompletePending ? packsAwaitingFlush : packsDoneDuringFlush;
  // One pack not completed yet: queued when all its files are complete; false when stopped meanwhile.
  auto consider = [&](const std::string &pack)
  {
    if (completedPacks.count(pack) || target.count(pack) || packsAwaitingFlush.count(pack)) return true;
    auto it = packFiles.find(pack);
    if (it == packFiles.end()) return true;
    const std::vector<size_t> &members = it->second;
    // The walk goes on from the first member not seen complete, so that a pack is walked about once per action
    // (walking from its start at each event made a start over 100,000 files of one pack take minutes); the members
    // passed earlier are looked at again once before the pack counts complete.
    size_t &from = packScanFrom[it->first];
    auto walk = [&](size_t k)
    {
      for (size_t n = 0; k < members.size(); k++, n++)
      {
        // Read every 64 files: the stop event costs as much as the storage's answer.
        if (n % 64 == 63 && stopEvent.check()) return false;
        if (!project.disk->isFileComplete(unsigned(members[k]))) break;
      }
      from = k;
      return true;
    };
    if (!walk(from)) return false;
    if (from == members.size() && !walk(0)) return false;
    if (stopEvent.check()) return false;
    if (from < members.size()) return true;
    ZeDebug::out("Pack %s complete", pack.c_str());
    target.insert(pack);
    return true;
  };
  // The file's pack tags come in pack-name order (the tags' order without case, all starting "pack_").
  if (!files[index].inPack)
  {
    if (!consider("-")) return;
  }
  else
    for (const std::string &tag : files[index].tags())
      if (const char *pack = get_pack_name(tag.c_str()); pack && !consider(pack)) return;
  if (!noneAwaiting || packsAwaitingFlush.empty() || torrentCompletePending) return;
  if (duringCheck)
  {
    ZeDebug::out("Pack complete during files check or resume, cache flush skipped");
    cacheFlushedAction();
    return;
  }
  ZeDebug::out("Need to flush cache due to pack complete");
  flushCache();
}

void ZedProject::Download::cacheFlushedAction()
{
  if (torrentCompletePending && !packsDoneDuringFlush.empty())
  {
    packsAwaitingFlush.insert(packsDoneDuringFlush.begin(), packsDoneDuringFlush.end());
    packsDoneDuringFlush.clear();
  }
  if (!packsAwaitingFlush.empty() || torrentCompletePending)
  {
    if (!packsAwaitingFlush.empty())
      ZeDebug::out("%zu packs was marked as done: %s", packsAwaitingFlush.size(), joined(packsAwaitingFlush).c_str());
    std::vector<std::string> done;
    for (const std::string &pack : packsAwaitingFlush)
    {
      if (stopEvent.check()) return;
      completedPacks.insert(pack);
      if (!packCompleteAction(pack))
      {
        ZeDebug::out("Could not complete pack %s post-download action", pack.c_str());
        packsAwaitingFlush.clear();
        return;
      }
      done.push_back(pack);
    }
    packsAwaitingFlush.clear();
    if (torrentCompletePending)
    {
      if (stopEvent.check()) return;
      torrentCompletePending = false;
      torrentComplete();
      project.onState(ZE2_STATE_SEEDING, false);
    }
    for (const std::string &pack : done)
    {
      if (stopEvent.check()) return;
      project.onPackComplete(pack);
    }
  }
  if (packsDoneDuringFlush.empty()) return;
  ZeDebug::out("%zu packs was done during cache flush: %s", packsDoneDuringFlush.size(),
               joined(packsDoneDuringFlush).c_str());
  ZeDebug::out("Need to flush cache due to pack complete during previous cache flush");
  packsAwaitingFlush = packsDoneDuringFlush;
  packsDoneDuringFlush.clear();
  flushCache();
}

bool ZedProject::Download::packCompleteAction(const std::string &pack)
{
  ZeDebug::out("Doing final steps for pack %s", pack.c_str());
  const bool none = pack == "-";
  const std::string tag = get_pack_tag(pack.c_str());
  std::vector<ZedZep::File> &files = project.zep.files;
  for (size_t i = 0; i < files.size(); i++)
  {
    if (stopEvent.check()) return false;
    if (!(none ? !files[i].inPack : files[i].inPack && files[i].tags().count(tag))) continue;
    markFileComplete(i);
    if (!unpackFile(i)) return false;
  }
  if (!none && !project.packsFolder.str().empty()) write_version_file(project.packsFolder, pack, project.zep.version);
  return true;
}

void ZedProject::Download::torrentComplete()
{
  ZeDebug::out("Torrent complete");
  if (!torrentCompleteAction())
  {
    ZeDebug::out("Could not complete torrent post-download action");
    return;
  }
  if (stopEvent.check()) return;
  std::vector<ZedZep::File> &files = project.zep.files;
  for (size_t i = 0; i < files.size(); i++)
    if (filesOfInterest.test(i))
      markFileComplete(i);
    else
      files[i].status = IZenmo2ZepFile::STATUS_SKIPPED;
  if (stopEvent.check()) return;
  project.onProgress(100.0f);
  project.onDownloadDone();
}

bool ZedProject::Download::filesInPlace()
{
  std::vector<lt::download_priority_t> priorities;
  if (torrentHandle.is_valid()) zed_lt_call([&] { priorities = torrentHandle.get_file_priorities(); });
  const std::vector<ZedZep::File> &files = project.zep.files;
  // A file the torrent does not fetch (its pack's priority 0) is not waited for.
  auto fetched = [&](size_t i)
  {
    const size_t slot = zepIdxToStorageIdx(i);
    return filesOfInterest.test(i) && !(slot < priorities.size() && priorities[slot] == lt::dont_download);
  };
  for (size_t i = 0; i < files.size(); i++)
  {
    if (!fetched(i) || project.disk->isFileComplete(unsigned(i))) continue;
    const int error = project.disk->completionError(unsigned(i));
    ZeDebug::out("File %s is not in place, error %d", files[i].path.str().c_str(), error);
    failFile(error ? error : EIO, ZePath(project.gameFolder, files[i].path));
    return false;
  }
  // The pieces hold the manifest's bytes, not its size: a file changed after its check (cut, or grown past its last
  // piece) is not complete. Looked at on several threads: a stat each adds up over a large game.
  std::vector<int64_t> sizes(files.size(), -1);
  zed_for_each_parallel(files.size(),
                        [&](size_t i)
                        {
                          if (fetched(i)) sizes[i] = ZeFs::getFileSize(ZePath(project.gameFolder, files[i].path));
                        });
  for (size_t i = 0; i < files.size(); i++)
  {
    if (!fetched(i) || sizes[i] == files[i].size) continue;
    ZeDebug::out("File %s has %lld bytes instead of %lld", files[i].path.str().c_str(), (long long)sizes[i],
                 (long long)files[i].size);
    failFile(EIO, ZePath(project.gameFolder, files[i].path));
    return false;
  }
  return true;
}

bool ZedProject::Download::torrentCompleteAction()
{
  // Nothing of the completion runs over a file that is not where the game needs it: the resume file, the update
  // list and the statuses stay as they are for the next attempt.
  if (!filesInPlace()) return false;
  deleteTorrentResume(true);
  if (stopEvent.check()) return false;
  if (!killExecutedFromTargetFolder())
  {
    onError(ZE2_ERROR_RUNNING);
    return false;
  }
  if (stopEvent.check()) return false;
  for (size_t i = 0; i < project.zep.files.size(); i++)
    if (stopEvent.check() || !unpackFile(i)) return false;
  const ZePath &packs = project.packsFolder;
  if (!packs.str().empty())
    for (const std::string &pack : project.enabledPacks)
    {
      if (project.zep.packs.count(pack))
      {
        write_version_file(packs, pack, project.zep.version);
        continue;
      }
      ZeDebug::out("Pack %s isn't presented in %s", pack.c_str(), project.zepPath.str().c_str());
      const ZePath version = zed_pack_file_path(packs, pack, "ver");
      // A client's pack name must not reach outside the packs folder.
      if (!zed_usable_pack_name(pack))
        ZeDebug::out("Couldn't save file %s", version.str().c_str());
      else if (ZeFs::fileExists(version))
        ZeDebug::out(ZeFs::removeFile(version) ? "File %s has been removed" : "Couldn't remove file %s",
                     version.str().c_str());
    }
  cleanupAfterDownload();
  zed_remove_file_list(project.zepPath);
  return true;
}

ZedStrings *ZedProject::Download::getBrokenFiles(int64_t &totalSize, int64_t &toDownload)
{
  auto *list = new ZedStrings;
  totalSize = toDownload = 0;
  std::vector<lt::download_priority_t> priorities;
  if (torrentHandle.is_valid()) zed_lt_call([&] { priorities = torrentHandle.get_file_priorities(); });
  std::vector<ZedZep::File> &files = project.zep.files;
  const int64_t pieceLength = fileStorage.piece_length();
  unsigned manifest = 0;
  for (lt::file_index_t f : fileStorage.file_range())
  {
    if (fileStorage.pad_file_at(f)) continue;
    const unsigned index = manifest++;
    const size_t slot = size_t(static_cast<int>(f));
    if (index >= files.size() || slot >= priorities.size() || priorities[slot] == lt::dont_download) continue;
    if (stopEvent.check())
    {
      list->free();
      return nullptr;
    }
    totalSize += files[index].size;
    if (project.disk->isFileComplete(index))
      fileCompleteAction(static_cast<int>(f), true);
    else
    {
      ZeDebug::out("Update file %s", files[index].path.str().c_str());
      list->strings.push_back(files[index].path.str());
      files[index].status = IZenmo2ZepFile::STATUS_BROKEN;
      const int64_t offset = fileStorage.file_offset(f);
      const int first = int(offset / pieceLength), last = int((offset + files[index].size - 1) / pieceLength);
      for (int piece = first; piece <= last; piece++)
        if (!project.disk->isPieceComplete(piece)) toDownload += fileStorage.piece_size(lt::piece_index_t(piece));
    }
    if (stopEvent.check())
    {
      list->free();
      return nullptr;
    }
  }
  if (!list->strings.empty())
  {
    ZeDebug::out("Total %u files to update", unsigned(list->strings.size()));
    ZeDebug::out("Will download %s of total %s", ZeStr::bytesString(long(toDownload), "GB", "MB", "KB", "B").c_str(),
                 ZeStr::bytesString(long(totalSize), "GB", "MB", "KB", "B").c_str());
  }
  return list;
}

void ZedProject::Download::notifyDownload()
{
  int64_t totalSize = 0, toDownload = 0;
  ZedStrings *list = getBrokenFiles(totalSize, toDownload);
  if (!list) return;
  if (stopEvent.check())
  {
    list->free();
    return;
  }
  zed_save_file_list(project.zepPath, *list);
  if (stopEvent.check())
  {
    list->free();
    return;
  }
  project.onFilesToDownload(list, toDownload, totalSize);
}

void ZedProject::Download::onError(int code)
{
  if (ZedDownloadStats *s = stats)
  {
    if (code < 0 || code > 8)
    {
      ZeDebug::out("Error code %d is out of metrics name range", code);
      s->counter("error", "error", "metric_lost");
    }
    else
      s->counter("error", "error", ERROR_METRICS[code]);
  }
  project.onError(code);
}
