// The fast check action.
#include <zeload/zedCheckFast.h>
#include <zeload/zedStrings.h>
#include <zeload/zedUtils.h>
#include <zeload/zedZip.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <memory>
#include <sys/stat.h>

// Checks the project's files of interest against its manifest and gathers the paths that fail. The
// action first adds the files of enabled packs that have a request but no version file, then
// compares each remaining file's size and time with stat. Files that are archives get a pass over
// their entries with unpackMode off, which only compares, and if that fails a second pass with it
// on, which extracts. Failures go both into the path list handed to onCheckDone and into the bits
// of fastCheckResult, from which the final statuses are set.
bool ZedProject::CheckFast::onZipFile(zip_file *entry, const ZePath &target, const struct zip_stat &record,
                                      IZenmo2DownloaderProjectCB::UnpackType type)
{
  const bool executable = type == IZenmo2DownloaderProjectCB::UNPACK_EXE;
  if (unpackMode)
  {
    // Free space equal to the entry's size is already refused; there must be strictly more.
    if (ZeFs::getFreeDiskSpace(project.gameFolder) <= record.size) return false;
    // The CRC is widened to 64 bits so that -1 can mean "none recorded": even ffffffff stays
    // positive.
    return zed_unzip_file(entry, project.gameFolder, target, record.size, int64_t(record.mtime), executable,
                          project.coarseFileTimes, stopEvent, (record.valid & ZIP_STAT_CRC) ? int64_t(record.crc) : -1);
  }
  const char *path = target.str().c_str();
  struct stat st;
  if (::stat(path, &st) != 0)
  {
    ZeDebug::out("File %s doesn't exist", path);
    return false;
  }
  if (uint64_t(st.st_size) != record.size)
  {
    ZeDebug::out("File %s size mismatch: %lld instead of %lld", path, (long long)st.st_size, (long long)record.size);
    return false;
  }
  ZeDebug::out("In-zip file %s size match: %lld", path, (long long)record.size);
  if (!(record.valid & ZIP_STAT_CRC))
  {
    ZeDebug::out("Couldn't get in-zip CRC for file %s", path);
    return false;
  }
  // The CRC needs the file's contents, so it is computed only once the size from stat has matched.
  uint32_t crc = zed_crc32_file(target);
  if (crc != record.crc)
  {
    ZeDebug::out("In-zip file %s CRC mismatch: %08x instead of %08x", path, crc, record.crc);
    return false;
  }
  if (!(record.valid & ZIP_STAT_MTIME))
  {
    ZeDebug::out("Couldn't get in-zip file time for %s", path);
    return false;
  }
  // Unlike the manifest times in action(), this comparison ignores fileTimeCheckMode: a mismatch
  // fails the entry in every mode.
  if (!zed_compare_file_time(int64_t(record.mtime), int64_t(st.st_mtime), project.coarseFileTimes))
  {
    ZeDebug::out("In-zip file %s time mismatch: %lld instead of %lld", path, (long long)st.st_mtime,
                 (long long)record.mtime);
    return false;
  }
  if (!executable) return true;
  const ZedFolder game(project.gameFolder);
  return zed_mark_executable(target, zed_lies_below(target, project.gameFolder) ? &game : nullptr);
}

// Returns false only when stopped. For example, with x.rq2 present, x.ver absent and pack x
// enabled, the files carrying x's tag are listed again.
bool ZedProject::CheckFast::rq2FilesCheck(ZedStrings &list)
{
  ZeDebug::out("Checking .rq2 and .ver files match...");
  ZeFs::Paths requests = ZeFs::findFiles(project.packsFolder, "*.rq2", false);
  if (stopEvent.check()) return false;
  ZeStr::StringISet recheck;
  const ZedZep &zep = project.zep;
  for (const ZePath &request : requests)
  {
    ZeDebug::out("Found pack request %s", request.str().c_str());
    if (stopEvent.check()) return false;
    const std::string name = request.file().noExt().str();
    // The version file by the rule the download writes it with ("a.b" has "a.ver").
    ZePath version = zed_pack_file_path(project.packsFolder, name, "ver");
    if (ZeFs::fileExists(version)) continue;
    auto pack = zep.packs.find(name);
    if (pack == zep.packs.end() || !project.enabledPacks.count(name)) continue;
    std::string tag = get_pack_tag(pack->c_str());
    auto files = zep.tagFiles.find(tag);
    if (files == zep.tagFiles.end() || files->second.empty())
    {
      // With no files to recheck, the version file is written here, so the next check skips this
      // request.
      if (ZeFs::saveFile(version, zep.version))
        ZeDebug::out("Version file %s for empty pack %s updated", version.str().c_str(), pack->c_str());
      continue;
    }
    recheck.insert(tag);
    ZeDebug::out("%s matches pack %s and have no corresponding %s", request.str().c_str(), pack->c_str(),
                 version.str().c_str());
  }
  if (recheck.empty()) return true;
  for (uint32_t i = 0; i < zep.files.size(); i++)
    if (filesOfInterest.test(i) && zep.files[i].inPack && zep.files[i].inPackTags(recheck))
    {
      list.strings.push_back(zep.files[i].path.str());
      // The bit makes the file end up as broken even if action() finds its size and time correct.
      project.fastCheckResult.set(i);
    }
  return true;
}

void ZedProject::CheckFast::action()
{
  std::vector<ZedZep::File> &files = project.zep.files;
  const size_t n = files.size();
  project.fastCheckResult.resize(n);
  const FastCheckFileTime mode = project.fileTimeCheckMode;
  ZeDebug::out("Doing fast check%s...", mode == FastCheckFileTime::IGNORE  ? " ignoring file times"
                                        : mode == FastCheckFileTime::FORCE ? " forcing file times"
                                                                           : "");
  // Calls onStop() itself, so a caller that gets true has only to return.
  auto stopped = [this]
  {
    if (!stopEvent.check()) return false;
    onStop();
    return true;
  };
  if (stopped()) return;
  project.onProgress(0);
  std::unique_ptr<ZedStrings> list(zed_load_file_list(project.zepPath));
  // From here on the list is never null, and paths loaded from the file stay in it alongside those
  // found now.
  if (!list) list = std::make_unique<ZedStrings>();
  if (stopped()) return;
  if (!rq2FilesCheck(*list))
  {
    onStop();
    return;
  }
  for (size_t i = 0; i < n; i++)
  {
    if (!filesOfInterest.test(i)) continue;
    ZedZep::File &file = files[i];
    ZePath full(project.gameFolder, file.path);
    if (stopped()) return;
    bool broken = false;
    struct stat st;
    if (::stat(full.str().c_str(), &st) != 0)
    {
      ZeDebug::out("File %s doesn't exist", full.str().c_str());
      broken = true;
    }
    else if (int64_t(st.st_size) != file.size)
    {
      ZeDebug::out("File %s size mismatch: %lld instead of %lld", full.str().c_str(), (long long)st.st_size,
                   (long long)file.size);
      broken = true;
    }
    else if (file.mtime != 0)
    {
      if (stopped()) return;
      if (!zed_compare_file_time(file.mtime, int64_t(st.st_mtime), project.coarseFileTimes))
      {
        ZeDebug::out("File %s time mismatch: %lld instead of %lld", full.str().c_str(), (long long)st.st_mtime,
                     (long long)file.mtime);
        // When times are ignored the mismatch is only logged; when forced, the disk file takes the
        // manifest's time and isn't counted as broken.
        if (mode == FastCheckFileTime::CHECK)
          broken = true;
        else if (mode == FastCheckFileTime::FORCE)
        {
          const ZedFolder game(project.gameFolder);
          zed_set_file_time(full, file.mtime, project.coarseFileTimes, &game);
        }
      }
    }
    if (!broken && file.unpackable && !processZip(full, file.unpackType))
    {
      // A stop is tested before the repair, so a cancelled check doesn't begin extracting.
      if (stopped()) return;
      unpackMode = true;
      killExecutedFromTargetFolder();
      bool repaired = processZip(full, file.unpackType);
      // Must be cleared before the next archive, or its comparing pass would extract straight
      // away.
      unpackMode = false;
      // A failed repair is tolerated for an ignorable file.
      broken = !repaired && !file.ignorable;
    }
    if (broken)
    {
      list->strings.push_back(file.path.str());
      project.fastCheckResult.set(i);
    }
    if (stopped()) return;
    // With 200 files, index 50 reports 25 and the last one 99.5; 100 is sent only after the
    // statuses are set.
    project.onProgress(float(double(i) * 100 / double(n)));
  }
  project.zepLock.lock(); // client snapshots read the statuses under it
  // Being outside the files of interest wins over a set result bit.
  for (size_t i = 0; i < n; i++)
    files[i].status = !filesOfInterest.test(i)          ? IZenmo2ZepFile::STATUS_SKIPPED
                      : project.fastCheckResult.test(i) ? IZenmo2ZepFile::STATUS_BROKEN
                                                        : IZenmo2ZepFile::STATUS_COMPLETE;
  project.zepLock.unlock();
  if (stopped()) return;
  project.onProgress(100);
  // A null list means there is nothing to fetch; otherwise release() gives up ownership, and this
  // method no longer frees the list.
  project.onCheckDone(list->strings.empty() ? nullptr : list.release());
  project.onMainActionDone();
  ZeDebug::out("Fast check done");
}
