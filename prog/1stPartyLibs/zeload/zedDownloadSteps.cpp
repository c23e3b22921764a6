// The download action's file operations: the torrent's folder, paths and manifest lookups, writable files, the
// resume file's removal, copies from other projects, unpacking, and the cleanup of the game folder after a download.
#include <zeload/zedDownload.h>
#include <zeload/zedResume.h>
#include <zeload/zedUtils.h>
#include <zeload/zedZip.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// `path` relative to `root` when it lies below it; else ZePath's climbing form.
ZePath relative_to(const ZePath &path, const ZePath &root)
{
  // The separator is checked as well as the prefix: below "/g", "/g/a/b" gives "a/b", while
  // "/g2/a" is no match. The root itself isn't below itself and takes the other way out.
  const std::string &text = path.str(), &prefix = root.str();
  if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 && text[prefix.size()] == '/')
    return ZePath(text.substr(prefix.size() + 1));
  return ZePath::relative(path, root);
}

// The entries directly in a folder, split into files and folders. A link counts as a folder when it resolves to
// one, else as a file (moving it moves the link, never its target).
void list_folder(const ZePath &folder, std::vector<std::string> &files, std::vector<std::string> &folders)
{
  DIR *dir = opendir(folder.str().c_str());
  // A folder that can't be opened looks like an empty one to the caller.
  if (!dir) return;
  std::string path = folder.str() + "/";
  const size_t base = path.size();
  while (const dirent *entry = readdir(dir))
  {
    const char *name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    path.resize(base);
    path += name;
    unsigned char type = entry->d_type;
    struct stat st;
    // Some file systems don't fill in d_type, so the entry itself is asked, without following a
    // link.
    if (type == DT_UNKNOWN && lstat(path.c_str(), &st) == 0)
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    // A broken link fails stat() and so is listed as a file.
    if (type == DT_LNK) type = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    (type == DT_DIR ? folders : files).push_back(name);
  }
  closedir(dir);
}

} // namespace

ZePath ZedProject::Download::getTorrentFolder() const
{
  if (project.cacheFolder.str().empty() || seedOnly) return project.gameFolder;
  // The game folder is given as the outer one: a cache folder inside it is then reached through
  // it, and one that a link takes elsewhere is refused. A failure is only logged, and the path is
  // returned all the same.
  const ZedFolder cache(project.cacheFolder, project.gameFolder);
  if (!ZeFs::dirExists(project.cacheFolder) && !cache.makeFolder(project.cacheFolder))
    ZeDebug::out("Couldn't create folder %s", project.cacheFolder.str().c_str());
  return project.cacheFolder;
}

ZedFolder ZedProject::Download::folderOf(const ZePath &path) const
{
  const std::string &cache = project.cacheFolder.str(), &text = path.str();
  // Only paths strictly below the cache folder count; the cache folder itself and everything else
  // belong to the game folder.
  const bool inCache = !cache.empty() && text.size() > cache.size() && text.compare(0, cache.size(), cache) == 0 &&
                       text[cache.size()] == '/';
  return inCache ? ZedFolder(project.cacheFolder, project.gameFolder) : ZedFolder(project.gameFolder);
}

ZePath ZedProject::Download::getFilePathInGameOrCache(const ZePath &relative) const
{
  return get_file_path_in_game_or_cache(project.gameFolder, project.cacheFolder, relative, nullptr);
}

ZePath ZedProject::Download::getFilePathInGameOrCache(const ZePath &relative, bool &inCache) const
{
  inCache = false;
  return get_file_path_in_game_or_cache(project.gameFolder, project.cacheFolder, relative, &inCache);
}

ZePath ZedProject::Download::realPathOf(const std::string &enginePath)
{
  const ZePath folder = getTorrentFolder();
  // Engine paths are expected to start with this head, and the rest is looked up in the manifest.
  // A path without it, or one the manifest doesn't have, yields the torrent folder instead of a
  // file.
  const std::string head = folder.base().str() + "/" + fileStorage.files().name() + "/";
  if (enginePath.compare(0, head.size(), head) != 0) return folder;
  const size_t index = getFileIdxByPath(ZePath(enginePath.substr(head.size())));
  if (index == SIZE_MAX) return folder;
  ZePath path;
  project.disk->getFilePath(path, unsigned(index));
  return path;
}

size_t ZedProject::Download::getFileIdxByPath(const ZePath &path) const
{
  // Manifest paths are relative to the game folder, so a full path is converted before the
  // comparison. The search is linear, and callers must check for SIZE_MAX before using the result
  // as an index.
  const ZePath relative = path.full() ? relative_to(path, project.gameFolder) : path;
  const std::vector<ZedZep::File> &files = project.zep.files;
  for (size_t i = 0; i < files.size(); i++)
    if (files[i].path == relative) return i;
  ZeDebug::out("File %s not found in %s", path.str().c_str(), project.zepPath.str().c_str());
  return SIZE_MAX;
}

bool ZedProject::Download::getFileIdxToAdd(ZedBitset &marked)
{
  const size_t count = project.zep.files.size();
  if (marked.size() != count)
  {
    ZedBitset sized; // resize clears: bits already set are kept
    sized.resize(count);
    for (size_t i = 0; i < count && i < marked.size(); i++)
      if (marked.test(i)) sized.set(i);
    marked = sized;
  }
  bool added = false;
  for (const ZePath &path : project.additionalFiles)
  {
    const size_t index = getFileIdxByPath(path);
    // Tested against the files of interest, not against `marked`: a file marked by an earlier call
    // still makes the result true.
    if (index == SIZE_MAX || filesOfInterest.test(index)) continue;
    marked.set(index);
    added = true;
  }
  return added;
}

void ZedProject::Download::removeReadOnlyFromFile(const ZePath &path) const
{
  const char *name = path.str().c_str();
  // A missing file needs nothing either, so only one that exists and can't be written goes on.
  if (access(name, W_OK) == 0 || access(name, F_OK) != 0) return; // one call for a writable file
  const ZedFolder folder = folderOf(path);
  struct stat st;
  if (stat(name, &st) != 0)
  {
    ZeDebug::out("Couldn't get file attributes of %s", name);
    return;
  }
  mode_t mode = st.st_mode & 07777;
  // The bits are added one by one and the loop stops as soon as the file is writable, so no more
  // rights are given than needed: 0444 becomes 0644, then 0664, then 0666. A failed change is
  // logged and the next bit is still tried.
  for (mode_t bit : {mode_t(S_IWUSR), mode_t(S_IWGRP), mode_t(S_IWOTH)})
  {
    mode |= bit;
    if (!folder.setMode(path, mode))
    {
      if (errno == ZED_LEADS_OUT) return; // logged by the folder
      ZeDebug::out("Couldn't add Writable attribute to %s", name);
    }
    if (access(name, W_OK) == 0) return;
  }
  ZeDebug::out("File %s still isn't writable", name);
}

void ZedProject::Download::findReadOnlyFiles(std::vector<char> &locked, const std::function<bool(size_t)> &look) const
{
  const std::vector<ZedZep::File> &files = project.zep.files;
  // Entries that `look` turns down keep their earlier result, and new ones start as 0. One char
  // per file lets the parallel calls write their own elements, which the packed bits of
  // vector<bool> wouldn't allow.
  locked.resize(files.size(), 0);
  // The path walks add up on a large game: in parallel.
  zed_for_each_parallel(files.size(),
                        [&](size_t i)
                        {
                          if (look(i)) locked[i] = lacksWriteAccess(getFilePathInGameOrCache(files[i].path));
                        });
}

bool ZedProject::Download::lacksWriteAccess(const ZePath &path)
{
  return lacksWriteAccess(AT_FDCWD, path.str().c_str());
}

bool ZedProject::Download::lacksWriteAccess(int folder, const char *name)
{
  // The second call tells a locked file from a missing one, which fails the first check as well.
  return faccessat(folder, name, W_OK, 0) != 0 && faccessat(folder, name, F_OK, 0) == 0;
}

void ZedProject::Download::removeReadOnlyFromFiles()
{
  const std::vector<ZedZep::File> &files = project.zep.files;
  // The earlier findings are taken out of the members, so they serve one call only and the next
  // starts from nothing.
  std::vector<char> locked = std::move(readOnlyLooked);
  readOnlyLooked.clear();
  const ZedBitset unseen = std::move(readOnlyUnseen);
  readOnlyUnseen = ZedBitset();
  // Findings that cover the whole manifest are reused, and only the files marked as unseen are
  // looked at now. With any other size they can't be matched to the manifest, so every file is
  // looked at.
  if (locked.size() == files.size())
    findReadOnlyFiles(locked, [&](size_t i) { return unseen.test(i); });
  else
    findReadOnlyFiles(locked, [](size_t) { return true; });
  // Only the files that lack the bit are changed, in manifest order.
  for (size_t i = 0; i < files.size(); i++)
    if (locked[i]) removeReadOnlyFromFile(getFilePathInGameOrCache(files[i].path));
}

void ZedProject::Download::deleteTorrentResume(bool log)
{
  const ZePath path = zed_get_resume_file_path(project.zepPath);
  // Having no resume file is the normal case and isn't logged. `log` governs the success message
  // only; a failed removal is always reported.
  if (!ZeFs::fileExists(path)) return;
  if (!ZeFs::removeFile(path))
    ZeDebug::out("Couldn't remove file %s", path.str().c_str());
  else if (log)
    ZeDebug::out("Obsolete resume info has been removed");
}

bool ZedProject::Download::tryStorageFile(size_t index, const ZePath &path, bool &copyingReported)
{
  const ZedZep::File &file = project.zep.files[index];
  return copyStorageFile(index, storage.findFile(file.hash(), project.gameFolder, uint64_t(file.size)), path,
                         copyingReported);
}

std::vector<ZePath> ZedProject::Download::findStorageFiles() const
{
  const std::vector<ZedZep::File> &files = project.zep.files;
  // Indexed like the manifest. Files that aren't of interest keep an empty path, which
  // copyStorageFile() takes as nothing to copy.
  std::vector<ZePath> found(files.size());
  for (size_t i = 0; i < files.size(); i++)
    if (filesOfInterest.test(i))
      found[i] = storage.findFile(files[i].hash(), project.gameFolder, uint64_t(files[i].size));
  return found;
}

bool ZedProject::Download::copyStorageFile(size_t index, const ZePath &found, const ZePath &path, bool &copyingReported)
{
  const ZedZep::File &file = project.zep.files[index];
  if (found.str().empty()) return false;
  const ZedFolder root = folderOf(path);
  // Checked before the existing file is touched, so a refused target loses nothing.
  if (zed_write_refused(path, root.path())) return false;
  if (ZeFs::fileExists(path))
  {
    int64_t size = 0, time = 0;
    zed_file_size_and_time(path, size, time);
    // The file in place already has the manifest's size and time, so it stays. False therefore
    // means "nothing was copied", not necessarily a failure.
    if (size == file.size && zed_compare_file_time(file.mtime, time, project.coarseFileTimes)) return false;
    // The file a link that stays inside leads to goes, the link stays: the copy lands where it leads.
    if (!root.remove(path, false))
    {
      ZeDebug::out("Couldn't remove file %s", path.str().c_str());
      return false;
    }
  }
  // The caller's flag is shared between calls, so the state is reported once, and only when a copy
  // is really about to start.
  if (!copyingReported)
  {
    copyingReported = true;
    project.onState(ZE2_STATE_COPYING, false);
  }
  if (!zed_copy_file_async(found, path, stopEvent, true, &root))
  {
    ZeDebug::out("Couldn't copy %s to %s", found.str().c_str(), path.str().c_str());
    return false;
  }
  ZeDebug::out("Copied %s to %s", found.str().c_str(), path.str().c_str());
  // The copy gets the manifest's time; without it the size and time check above would take the
  // file for a different one and copy it again.
  zed_set_file_time(path, file.mtime, project.coarseFileTimes, &root);
  return true;
}

bool ZedProject::Download::onZipFile(zip_file *entry, const ZePath &target, const struct zip_stat &stat,
                                     IZenmo2DownloaderProjectCB::UnpackType type)
{
  // During cleanupAfterDownload() the archive is only listed: the entry's name is recorded,
  // nothing is written, and true lets the walk go on.
  if (zipCollect)
  {
    zipCollect->insert(relative_to(target, project.gameFolder));
    return true;
  }
  // Free space must exceed the unpacked size: an entry of 100 bytes is refused with exactly 100
  // free.
  if (ZeFs::getFreeDiskSpace(project.gameFolder) <= stat.size)
  {
    unpackErrorCode = ZE2_ERROR_SPACE;
    return false;
  }
  // The checksum is passed only when the archive states one; -1 stands for none. The errno test
  // below relies on the value this call leaves, so no other call may come between them.
  if (zed_unzip_file(entry, project.gameFolder, target, stat.size, int64_t(stat.mtime),
                     type == IZenmo2DownloaderProjectCB::UNPACK_EXE, project.coarseFileTimes, stopEvent,
                     (stat.valid & ZIP_STAT_CRC) ? int64_t(stat.crc) : -1))
    return true;
  // An entry that would be written out of the game folder is one the launcher has no right to write.
  if (errno == ZED_LEADS_OUT) unpackErrorCode = ZE2_ERROR_ACCESS_RIGHTS;
  return false;
}

bool ZedProject::Download::unpackFile(size_t index)
{
  const ZedZep::File &file = project.zep.files[index];
  if (!file.unpackable || !filesOfInterest.test(index)) return true;
  if (processZip(ZePath(project.gameFolder, file.path), file.unpackType)) return true;
  // A stop request makes unpacking fail too, but it is no error to report, so it is sorted out
  // before the ignorable and fatal cases.
  if (stopEvent.check()) return false;
  if (file.ignorable) return true;
  // The action ends over it: nothing after it completes, and the next download unpacks the file again.
  onError(unpackErrorCode);
  stopEvent.set();
  return false;
}

void ZedProject::Download::cleanupAfterDownload()
{
  // Holds paths relative to the game folder, both the manifest's files and what their archives
  // unpack to. Without the latter, unpacked files matching the cleanup masks would be moved away
  // as obsolete.
  std::set<ZePath> keep;
  zipCollect = &keep;
  const std::vector<ZedZep::File> &files = project.zep.files;
  for (size_t i = 0; i < files.size(); i++)
  {
    if (!filesOfInterest.test(i)) continue;
    keep.insert(files[i].path);
    if (files[i].unpackable) processZip(ZePath(project.gameFolder, files[i].path), files[i].unpackType);
  }
  // Must be reset before `keep` goes out of scope: the pointer would dangle, and onZipFile() would
  // go on listing instead of unpacking.
  zipCollect = nullptr;
  cleanupFolder(project.gameFolder, keep, nullptr);
}

void ZedProject::Download::cleanupFolder(const ZePath &folder, const std::set<ZePath> &keep,
                                         std::set<ZePath> *visited) const
{
  // The outermost call passes no set and uses this one; the recursive calls share it.
  std::set<ZePath> fresh;
  if (!visited)
    visited = &fresh;
  else if (visited->count(folder))
  {
    ZeDebug::out("Directory was already cleaned up: %s", folder.str().c_str());
    return;
  }
  struct stat st;
  char target[4096];
  if (lstat(folder.str().c_str(), &st) == 0 && S_ISLNK(st.st_mode))
  {
    // readlink() adds no terminator, and a result that fills the buffer may be cut short, so only
    // a shorter one is used.
    const ssize_t length = readlink(folder.str().c_str(), target, sizeof(target));
    if (length > 0 && size_t(length) < sizeof(target))
    {
      const ZePath pointed(std::string(target, size_t(length)));
      if (visited->count(pointed))
      {
        ZeDebug::out("Symlink %s pointing to %s was already cleaned up", folder.str().c_str(), pointed.str().c_str());
        return;
      }
      // Remembering the link's target is what ends loops: a link to ".." is walked once, and when
      // it turns up again below itself the same target is found here.
      visited->insert(pointed);
    }
    // A link out of the game folder would hand the user's own files to ".obsolete", which is emptied later.
    if (zed_leads_outside(folder, project.gameFolder))
    {
      ZeDebug::out("Symlink %s leads out of %s, not cleaned", folder.str().c_str(), project.gameFolder.str().c_str());
      return;
    }
  }
  visited->insert(folder);

  const std::set<std::string> &masks = project.cleanupMasks, &ignore = project.cleanupIgnoreMasks;
  std::vector<std::string> files, folders;
  // The listing is complete before anything is moved, so the moves can't disturb the reading of
  // the folder.
  list_folder(folder, files, folders);
  for (const std::string &name : files)
  {
    const ZePath path = ZePath::combine(folder, name), relative = relative_to(path, project.gameFolder);
    // A file is moved only if it isn't in `keep`, matches a cleanup mask and matches no ignore
    // mask.
    if (keep.count(relative) || !zed_mask_match(relative, masks) || zed_mask_match(relative, ignore)) continue;
    zed_move_to_obsolete(path, project.gameFolder);
  }
  for (const std::string &name : folders)
  {
    if (stopEvent.check()) return;
    const ZePath path = ZePath::combine(folder, name), relative = relative_to(path, project.gameFolder);
    // The folder that receives the moved files must not be cleaned into itself.
    if (relative.str() == ".obsolete" || zed_mask_match(relative, ignore)) continue;
    // A folder that doesn't match as a whole may still hold files or folders that do, so it is
    // searched.
    if (!zed_mask_match(relative, masks))
    {
      cleanupFolder(path, keep, visited);
      continue;
    }
    const bool link = lstat(path.str().c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (link && zed_leads_outside(path, project.gameFolder))
    {
      ZeDebug::out("Symlink %s leads out of %s, not cleaned", path.str().c_str(), project.gameFolder.str().c_str());
      continue;
    }
    ZeFs::Paths below, belowFolders;
    ZeFs::findAllNoFollow(path, "*", below, belowFolders);
    // A matched folder is emptied as a whole, and only `keep` is asked for the files below it. One
    // kept file is enough for the folder and its subfolders to stay: with a.pak kept and b.pak
    // not, b.pak moves and the folder remains.
    bool kept = false;
    for (const ZePath &file : below)
      if (keep.count(relative_to(file, project.gameFolder)))
        kept = true;
      else
        zed_move_to_obsolete(file, project.gameFolder);
    if (kept || link) continue; // a link stays: removing it would delete a file
    // Deepest first: a folder's path sorts before those below it.
    const ZedFolder game(project.gameFolder);
    // removeFolder() removes empty folders only, so a file that couldn't be moved holds its folder
    // and those above it, and the message below then reports the failure.
    for (auto it = belowFolders.rbegin(); it != belowFolders.rend(); ++it) game.removeFolder(*it);
    ZeDebug::out(game.removeFolder(path) ? "Obsolete folder %s removed" : "Couldn't remove folder %s",
                 path.str().c_str());
  }
}
