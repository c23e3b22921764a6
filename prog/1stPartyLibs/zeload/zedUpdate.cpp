// The update action and its derived actions: the renames and deletions of the manifest difference, resume data
// prepared from it, copies from other projects, then the ordinary download.
#include <zeload/zedDownload.h>
#include <zeload/zedResume.h>
#include <zeload/zedStrings.h>
#include <zeload/zedUtils.h>
#include <zeload/zedZepCompare.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <libtorrent/read_resume_data.hpp>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <future>
#include <set>
#include <sys/stat.h>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace lt = libtorrent;

namespace
{
// The last few folders of the files one thread looks at, kept open: a look at a file in one of them then walks its
// name alone instead of its whole path. A manifest lists a folder's files together, so a few are enough, and a
// thread holds no more descriptors than that.
class FolderHandles
{
public:
  FolderHandles() = default;
  FolderHandles(const FolderHandles &) = delete;
  FolderHandles &operator=(const FolderHandles &) = delete;
  ~FolderHandles()
  {
    for (const Open &open : opened)
      if (open.fd >= 0) close(open.fd);
  }

  // The open folder of `path` and, in `name`, the last part of `path`, which points into it; a folder that does
  // not open gives the whole path against the working folder, as a look without this would take it.
  int folderOf(const std::string &path, const char *&name)
  {
    name = path.c_str();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return AT_FDCWD;
    const std::string_view folder(path.data(), slash == 0 ? 1 : slash);
    for (const Open &open : opened)
      if (open.folder == folder)
      {
        name = path.c_str() + slash + 1;
        return open.fd;
      }
    const int fd = ::open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return AT_FDCWD;
    Open &slot = opened[next++ % opened.size()];
    if (slot.fd >= 0) close(slot.fd);
    slot = {std::string(folder), fd};
    name = path.c_str() + slash + 1;
    return fd;
  }

private:
  struct Open
  {
    std::string folder;
    int fd = -1;
  };
  std::array<Open, 4> opened;
  size_t next = 0;
};

// Whether `path` exists, with its size and time, looked at through its open folder.
bool stat_in_folder(FolderHandles &folders, const ZePath &path, struct stat &st)
{
  const char *name = nullptr;
  const int folder = folders.folderOf(path.str(), name);
  return fstatat(folder, name, &st, 0) == 0;
}

// The file's place (below `game`, or below `cache` when that is set and the game folder lacks it) with its size and
// time: one stat where the game folder has it, the game-or-cache rule's own look being that stat.
ZedProject::Update::FileStat stat_file(FolderHandles &folders, const ZePath &game, const ZePath &cache,
                                       const ZePath &relative)
{
  ZedProject::Update::FileStat s;
  struct stat st;
  s.path = ZePath(game, relative);
  s.present = stat_in_folder(folders, s.path, st);
  if (!s.present && !cache.str().empty())
  {
    s.path = ZePath(cache, relative);
    s.inCache = true;
    s.present = stat_in_folder(folders, s.path, st);
  }
  if (s.present) s.size = int64_t(st.st_size), s.time = int64_t(st.st_mtime);
  return s;
}
} // namespace

void ZedProject::Update::action()
{
  const std::vector<ZedZep::File> &files = project.zep.files;
  const bool wasUpdating = ZeFs::fileExists(zed_get_update_file_path(project.zepPath));
  // The update list is written (its flush waited for) while the resume file goes and the old manifest is parsed:
  // it is on disk before this action changes a file or returns. Without a thread to be had the write is deferred
  // to the get.
  std::future<void> listing = std::async(std::launch::async | std::launch::deferred,
                                         [this, &files]
                                         {
                                           ZedStrings list;
                                           for (size_t i = 0; i < files.size(); i++)
                                             if (filesOfInterest.test(i)) list.strings.push_back(files[i].path.str());
                                           zed_save_file_list(project.zepPath, list);
                                         });
  if (stopEvent.check())
  {
    listing.get();
    return onStop();
  }
  deleteTorrentResume(true);
  if (stopEvent.check())
  {
    listing.get();
    return onStop();
  }

  // The files are looked at while the comparison parses the old manifest, which they do not depend on, and in
  // the same pass the start's write-bit look, which no later step of the update changes but for the files it
  // checks, copies or deletes (a seed has no such look). Without a thread to be had the look is deferred to the get.
  std::vector<char> locked;
  std::vector<char> *lookedAt = seedOnly ? nullptr : &locked;
  std::future<std::vector<FileStat>> looking =
      std::async(std::launch::async | std::launch::deferred, [this, lookedAt] { return statFiles(lookedAt); });
  // The obsolete files are told by the new manifest's path index that the comparison made.
  ZedBitset changed;
  ZedZep old;
  std::optional<ZedPathIndex> listed;
  const bool compared = diffFromOldZep(changed, &old, &listed);
  std::vector<FileStat> seen = looking.get();
  listing.get();
  if (!compared) return Download::action();
  if (stopEvent.check()) return onStop();
  if (!killExecutedFromTargetFolder())
  {
    onError(ZE2_ERROR_RUNNING);
    return;
  }
  // The renames of the new manifest run here, once the client has accepted it by starting the update, and before
  // the obsolete files go (their sources among them). A renamed file stays changed: the resume data's check hashes
  // it where it now lies.
  const bool renamed = !zed_rename_files(*this, changed, old, true).empty();
  if (stopEvent.check()) return onStop();
  // The manifest the comparison loaded: one parse per action. A deletion may have reached a listed file through a
  // linked folder: the files are then looked at again, as after a rename.
  if ((removeObsolete(old, *listed) || renamed) && !stopEvent.check()) seen = statFiles(lookedAt);
  if (stopEvent.check()) return onStop();

  if (wasUpdating)
    ZeDebug::out("Already updating, fast update skipped, full files check must be performed");
  else if (!createUpdatedResumeInfo(changed, old, seen, lookedAt))
  {
    ZeDebug::out("Breaked in resume info calculation");
    if (stopEvent.check()) return onStop();
  }
  if (stopEvent.check()) return onStop();
  Download::action();
}

void ZedProject::Update::removeObsolete()
{
  if (stopEvent.check()) return;
  ZedZep old;
  if (!project.loadOldZep(old)) return;
  removeObsolete(old);
}

bool ZedProject::Update::removeObsolete(const ZedZep &old)
{
  if (stopEvent.check()) return false;
  ZedPathIndex listed(project.zep);
  return removeObsolete(old, listed);
}

bool ZedProject::Update::removeObsolete(const ZedZep &old, ZedPathIndex &listed)
{
  bool deleted = false;
  if (stopEvent.check()) return deleted;
  std::set<ZePath> obsolete;
  for (const ZedZep::File &file : old.files)
    if (listed.find(file.path.str()) == SIZE_MAX && file.path.file().str() != "dbghelp.dll") obsolete.insert(file.path);
  if (stopEvent.check()) return deleted;
  // Departs from deleting in the torrent folder alone: with a cache folder, finished files live in the game folder,
  // so an obsolete one goes from there as well as from the cache, instead of staying behind forever.
  std::vector<ZePath> roots{getTorrentFolder()};
  if (roots[0] != project.gameFolder) roots.push_back(project.gameFolder);
  for (const ZePath &relative : obsolete)
  {
    for (const ZePath &root : roots)
    {
      const ZePath path(root, relative);
      ZeDebug::out("File to delete: %s", path.str().c_str());
      // The folder it lies in, links followed, must be inside the root: a link in the game folder would otherwise
      // hand the deletion a file of the user's.
      if (ZeFs::fileExists(path) && zed_leads_outside(path.base(), root))
        ZeDebug::out("File %s leads out of %s, not deleted", path.str().c_str(), root.str().c_str());
      else if (ZeFs::fileExists(path))
      {
        if (folderOf(path).remove(path))
          deleted = true;
        else
          ZeDebug::out("Couldn't delete file: %s", relative.str().c_str());
      }
    }
    if (stopEvent.check()) return deleted;
  }
  return deleted;
}

std::vector<ZedProject::Update::FileStat> ZedProject::Update::statFiles(std::vector<char> *locked) const
{
  const std::vector<ZedZep::File> &files = project.zep.files;
  std::vector<FileStat> seen(files.size());
  if (locked) locked->assign(files.size(), 0);
  // On a large game the path walks are most of this pass: in parallel, on every core but those of the old
  // manifest's parse, the new one's path index and the update list's write beside it, each run of files with the
  // folders it opened. A file's write look follows its stat, over the place that stat found (the game-or-cache
  // rule's look).
  zed_for_each_range(
      files.size(), 256,
      [&](size_t from, size_t to)
      {
        FolderHandles folders;
        for (size_t i = from; i < to; i++)
        {
          const bool ofInterest = filesOfInterest.test(i);
          if (ofInterest) seen[i] = stat_file(folders, project.gameFolder, project.cacheFolder, files[i].path);
          if (!locked) continue;
          if (!ofInterest)
            (*locked)[i] = lacksWriteAccess(getFilePathInGameOrCache(files[i].path));
          else if (seen[i].present)
          {
            const char *name = nullptr;
            const int folder = folders.folderOf(seen[i].path.str(), name);
            (*locked)[i] = lacksWriteAccess(folder, name);
          }
        }
      },
      std::max<size_t>(8, std::max(3u, std::thread::hardware_concurrency()) - 3));
  return seen;
}

bool ZedProject::Update::createUpdatedResumeInfo(const ZedBitset &changed, const ZedZep &oldManifest)
{
  return createUpdatedResumeInfo(changed, oldManifest, statFiles());
}

bool ZedProject::Update::createUpdatedResumeInfo(const ZedBitset &changed, const ZedZep &oldManifest,
                                                 const std::vector<FileStat> &seen, std::vector<char> *lockedAhead)
{
  ZeDebug::out("Creating resume info for updated files...");
  project.onState(ZE2_STATE_CHECKING, false);
  project.onProgress(0.0f);
  const std::vector<ZedZep::File> &files = project.zep.files;
  ZedBitset toFetch;
  toFetch.resize(files.size());
  for (size_t i = 0; i < files.size(); i++)
    if (changed.test(i)) toFetch.set(i);
  std::unordered_map<std::string_view, size_t> oldByPath; // the first record of each path; built when needed
  knownSizes.assign(files.size(), ZedSizeTime());
  for (size_t i = 0; i < files.size(); i++)
  {
    const ZedZep::File &file = files[i];
    if (!filesOfInterest.test(i))
    {
      toFetch.clear(i);
      continue;
    }
    const ZePath &path = seen[i].path;
    const bool inCache = seen[i].inCache;
    const char *name = path.str().c_str();
    if (changed.test(i))
    {
      ZeDebug::out("File to update due to hash changed: %s", name);
      continue;
    }
    if (!seen[i].present)
    {
      toFetch.set(i);
      ZeDebug::out("File to update due to file inexistent: %s", name);
      continue;
    }
    const int64_t size = seen[i].size, time = seen[i].time;
    if (size == file.size && zed_compare_file_time(file.mtime, time, project.coarseFileTimes))
    {
      // Left as it is by every later step: the resume builder takes this size and time.
      if (!inCache) knownSizes[i] = {size, time, true};
      continue;
    }
    if (size == file.size)
    {
      if (oldByPath.empty())
        for (size_t o = 0; o < oldManifest.files.size(); o++) oldByPath.emplace(oldManifest.files[o].path.str(), o);
      auto it = oldByPath.find(file.path.str());
      if (it == oldByPath.end())
      {
        knownSizes = std::vector<ZedSizeTime>(); // its memory freed too
        return false;
      }
      if (zed_compare_file_time(oldManifest.files[it->second].mtime, time, project.coarseFileTimes))
      {
        const ZedFolder root = folderOf(path);
        if (!zed_set_file_time(path, file.mtime, project.coarseFileTimes, &root)) toFetch.set(i);
        continue;
      }
      toFetch.set(i);
      ZeDebug::out("File to update due to time mismatch: %s", name);
      continue;
    }
    if (project.changedFilesOnly)
    {
      ZeDebug::out("File %s size mismatch", name);
      continue;
    }
    ZeDebug::out("File %s size mismatch (%lld instead of %lld), full files check must be performed", name,
                 (long long)size, (long long)file.size);
    knownSizes = std::vector<ZedSizeTime>(); // its memory freed too
    return false;
  }

  bool copyingReported = false;
  // The update list is written while the check hashes: until it is on disk, the list of every file of interest stands
  // there, naming every file the check may change. It is on disk before the torrent starts.
  std::future<void> saving;
  tryUpdatedFiles(toFetch, copyingReported, &saving);
  if (copyingReported && !stopEvent.check())
  {
    project.onProgress(100.0f);
    project.onState(ZE2_STATE_CHECKING, false);
    project.onProgress(0.0f);
  }
  // The start's write-bit pass looks at the files while the check hashes, unless it was made beforehand: the
  // check changes no file's mode, and the files it may move or shorten (those in toFetch, which the copies and
  // the failed time fixes are among) are looked at by the start itself. So are the start's questions to the
  // cross-project database, which the check does not change. Deferred to the get without a thread to be had; a
  // seed's start has neither step.
  std::vector<char> locked;
  std::vector<ZePath> found;
  const ZedBitset asked = filesOfInterest;
  std::future<void> looking, finding;
  if (!seedOnly && lockedAhead && lockedAhead->size() == files.size())
  {
    locked = std::move(*lockedAhead);
    for (size_t i = 0; i < files.size(); i++)
      if (toFetch.test(i)) locked[i] = 0;
  }
  else if (!seedOnly)
    looking = std::async(std::launch::async | std::launch::deferred,
                         [&] { findReadOnlyFiles(locked, [&](size_t i) { return !toFetch.test(i); }); });
  if (!seedOnly) finding = std::async(std::launch::async | std::launch::deferred, [&] { found = findStorageFiles(); });
  const bool built = !stopEvent.check() && calcResumeInfo(toFetch);
  if (saving.valid()) saving.get();
  if (looking.valid()) looking.get();
  if (finding.valid()) finding.get();
  knownSizes = std::vector<ZedSizeTime>(); // its memory freed too
  if (!built || seedOnly) return built;
  readOnlyLooked = std::move(locked);
  readOnlyUnseen = toFetch;
  storageFound = std::move(found);
  storageCovered = asked;
  return built;
}

bool ZedProject::Update::getResumeInfo(std::vector<char> &out)
{
  if (loading.valid()) loaded = std::make_unique<LoadedResume>(loading.get()); // read before the bytes go
  if (resumeData.empty()) return false;
  out.swap(resumeData);
  return true;
}

bool ZedProject::Update::loadResumeInfo(const std::vector<char> &bytes, lt::add_torrent_params &params,
                                        lt::entry &sideKeys)
{
  const std::unique_ptr<LoadedResume> taken = std::move(loaded);
  if (!taken || taken->bytes != bytes) return Download::loadResumeInfo(bytes, params, sideKeys);
  if (!taken->read)
  {
    ZeDebug::out("LT error: %s", taken->error.c_str());
    return false;
  }
  params = std::move(taken->params);
  sideKeys = std::move(taken->sideKeys);
  return true;
}

bool ZedProject::Update::calcResumeInfo(const ZedBitset &toFetch)
{
  loading = std::future<LoadedResume>(); // an earlier reading of resumeData joined
  ZedSplitResume split;
  if (!checkFilesResume(toFetch, resumeData, &split)) return false;
  // The torrent start reads the data into the engine's parameters after preparing the files, which the reading
  // does not depend on: it runs meanwhile, from the data split as the bytes would be, without decoding them, and
  // keeps a copy of the bytes it stands for (deferred to the hand-over without a thread to be had).
  loading = std::async(std::launch::async | std::launch::deferred,
                       [this, split = std::move(split)]() mutable
                       {
                         LoadedResume r;
                         r.bytes = resumeData;
                         lt::error_code ec;
                         r.params = lt::read_resume_data(split.engine, ec);
                         r.read = !ec;
                         if (ec) r.error = ec.message();
                         r.sideKeys = std::move(split.sideKeys);
                         return r;
                       });
  return true;
}

void ZedProject::Update::tryUpdatedFiles(ZedBitset &toFetch, bool &copyingReported, std::future<void> *saving)
{
  const std::vector<ZedZep::File> &files = project.zep.files;
  ZedStrings list;
  if (files.empty())
  {
    zed_save_file_list(project.zepPath, list);
    return;
  }
  const double step = 100.0 / double(files.size());
  for (size_t i = 0; i < files.size(); i++)
  {
    if (!toFetch.test(i)) continue;
    const ZePath path(project.gameFolder, files[i].path);
    if (stopEvent.check()) return;
    // A copy keeps its bit: the resume data's check hashes it rather than trusting the other project's file.
    if (!tryStorageFile(i, path, copyingReported)) list.strings.push_back(files[i].path.str());
    if (stopEvent.check()) return;
    if (copyingReported) project.onProgress(float(double(i) * step));
  }
  if (!list.strings.empty()) ZeDebug::out("Total %u files to update", list.count());
  if (!saving)
  {
    zed_save_file_list(project.zepPath, list);
    return;
  }
  *saving = std::async(std::launch::async | std::launch::deferred,
                       [this, list = std::move(list)]() mutable { zed_save_file_list(project.zepPath, list); });
}
