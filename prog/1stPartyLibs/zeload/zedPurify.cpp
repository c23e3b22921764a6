// The purify action: the plain pass over keep sets and the extended pass over cleanup masks.
#include <zeload/zedPurify.h>
#include <zeload/zedStrings.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

namespace
{
// Adds the folder and every folder above it; stops at the first one already there, whose own are then there too.
void add_folder_runs(std::set<ZePath> &folders, ZePath folder)
{
  while (!folder.str().empty() && folders.insert(folder).second)
  {
    ZePath up = folder.base();
    if (up == folder) return;
    folder = std::move(up);
  }
}

// A path of a listing below `folder`, relative to it.
ZePath below(const ZePath &folder, const ZePath &path)
{
  const std::string &f = folder.str();
  if (f.empty()) return path;
  return ZePath(path.str().substr(f.size() + (f.back() == '/' ? 0 : 1)));
}

bool is_link(const ZePath &path)
{
  struct stat st;
  return lstat(path.str().c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether `folder` or something below it is in the ordered set.
bool holds(const std::set<ZePath> &paths, const ZePath &folder)
{
  if (paths.count(folder)) return true;
  auto it = paths.lower_bound(ZePath(folder.str() + "/"));
  return it != paths.end() && it->str().compare(0, folder.str().size() + 1, folder.str() + "/") == 0;
}

// The project's own manifest files: the copies its name gives in the game folder (the name followed by ".zep", and by
// "_old.zep"), and the manifest and old manifest it reads, which are others for a name with a dot ("game.v2" reads
// game.zep and game_old.zep).
std::vector<ZePath> manifest_files(const ZedProject &project)
{
  return {ZePath(project.gameFolder, ZePath(project.name + ".zep")),
          ZePath(project.gameFolder, ZePath(project.name + "_old.zep")), project.zepPath, project.getOldZepPath()};
}
} // namespace

ZedProject::Purify::Purify(ZedProject &project, const std::set<ZePath> &keepPaths)
    : Action(project, "Purify"), extended(false)
{
  for (const ZePath &path : keepPaths)
  {
    ZePath full = ZePath::makeFullPath(project.gameFolder, path);
    keepFiles.insert(full);
    add_folder_runs(keepFolders, full.base());
  }
  for (const ZePath &manifest : manifest_files(project)) keepFiles.insert(manifest);
  // The download state beside the manifest: partial downloads and the list of files still to fetch.
  keepFiles.insert(zed_get_resume_file_path(project.zepPath));
  keepFiles.insert(zed_get_update_file_path(project.zepPath));
}

ZedProject::Purify::Purify(ZedProject &project, const std::set<ZePath> &cleanup, const std::set<ZePath> &ignore)
    : Action(project, "PurifyEx"), extended(true)
{
  for (const ZePath &mask : cleanup) cleanupMasks.insert(mask.str());
  for (const ZePath &mask : ignore) ignoreMasks.insert(mask.str());
  const std::vector<ZePath> manifests = manifest_files(project);
  for (const std::string &mask : cleanupMasks)
  {
    ZePath full(project.gameFolder, ZePath(mask));
    for (const ZePath &manifest : manifests)
      if (manifest.match(full)) ignoreMasks.insert(ZePath::relative(manifest, project.gameFolder).str());
  }
  ignoreMasks.insert(ZePath::relative(ZeFs::getCurrentExePath(), project.gameFolder).str());
}

bool ZedProject::Purify::init()
{
  if (!project.initZep(ZEP_REUSE_STATUS)) return false;
  if (!project.changedFilesOnly) return initFilesOfInterest();
  // Only the changed files would be of interest then, and every unchanged one would look like a stray.
  filesOfInterest.resize(project.zep.files.size());
  for (uint32_t i = 0; i < project.zep.files.size(); i++)
    if (project.isFileEnabled(i)) filesOfInterest.set(i);
  return true;
}

bool ZedProject::Purify::onZipFile(zip_file *, const ZePath &target, const struct zip_stat &,
                                   IZenmo2DownloaderProjectCB::UnpackType)
{
  ZePath path = target;
  path.simplify(); // as the listing names it
  keepFiles.insert(path);
  add_folder_runs(keepFolders, path.base());
  return true;
}

void ZedProject::Purify::action()
{
  if (stopEvent.check())
  {
    onStop();
    return;
  }
  project.onProgress(0);
  auto list = std::make_unique<ZedStrings>();
  if (extended)
    purifyFiltered(*list);
  else
    purifyAll(*list);
  if (stopEvent.check())
  {
    onStop();
    return;
  }
  project.onProgress(100);
  if (stopEvent.check())
  {
    onStop();
    return;
  }
  if (!list->strings.empty())
    project.onCheckDone(list.release());
  else
    project.onPurifyDone();
  project.onMainActionDone();
}

void ZedProject::Purify::purifyAll(ZedStrings &list)
{
  const ZePath &game = project.gameFolder;
  const ZedFolder folder(game);
  const std::vector<ZedZep::File> &manifest = project.zep.files;
  // Links are entries of their own: a link to a folder outside is removed as itself, never emptied.
  ZeFs::Paths files, folders;
  ZeFs::findAllNoFollow(game, "*", files, folders);
  if (stopEvent.check()) return;
  for (uint32_t i = 0; i < manifest.size(); i++)
  {
    if (!filesOfInterest.test(i) || !manifest[i].unpackable) continue;
    if (stopEvent.check()) return;
    processZip(ZePath(game, manifest[i].path), manifest[i].unpackType);
  }
  if (stopEvent.check()) return;
  std::set<ZePath> keep = keepFiles, keepDirs = keepFolders;
  if (!project.packsFolder.str().empty())
    for (const char *mask : {"*.rq2", "*.rqp", "*.ver"})
      for (const ZePath &file : ZeFs::findFiles(project.packsFolder, mask, false)) keep.insert(file);
  if (stopEvent.check()) return;
  // The files of interest and their folders by their paths below the game folder: one hash lookup per entry.
  std::unordered_set<std::string_view> interest, interestFolders;
  interest.reserve(manifest.size());
  interestFolders.reserve(folders.size());
  for (uint32_t i = 0; i < manifest.size(); i++)
  {
    if (!filesOfInterest.test(i)) continue;
    const std::string &path = manifest[i].path.str();
    interest.insert(path);
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1))
      if (!interestFolders.insert(std::string_view(path).substr(0, slash)).second) break;
  }
  const size_t prefix = game.str().empty() ? 0 : game.str().size() + (game.str().back() == '/' ? 0 : 1);
  auto rel = [&](const ZePath &path) { return std::string_view(path.str()).substr(prefix); };
  // The contents cache holds partial downloads: kept with everything below it when it lies in the game folder.
  ZePath cache = project.cacheFolder;
  cache.simplify();
  const bool cacheInside = !cache.str().empty() && game.isRootOf(cache);
  if (cacheInside) add_folder_runs(keepDirs, cache);
  auto inCache = [&](const ZePath &path) { return cacheInside && (path == cache || cache.isRootOf(path)); };

  size_t i = 0;
  for (const ZePath &file : files)
  {
    if (stopEvent.check()) return;
    project.onProgress(float(double(i++) * 100 / double(files.size())));
    // A link on a kept folder's path stands for that folder.
    const std::string_view below = rel(file);
    if (interest.count(below) || keep.count(file) || interestFolders.count(below) || keepDirs.count(file) ||
        inCache(file))
      continue;
    ZeDebug::out("File to clean: %s", file.str().c_str());
    if (!zed_remove_file_not_exist_not_error(file, false, &folder)) list.strings.push_back(file.str());
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
  {
    if (interestFolders.count(rel(*it)) || keepDirs.count(*it) || inCache(*it)) continue;
    if (stopEvent.check()) return;
    ZeDebug::out("Folder to clean: %s", it->str().c_str());
    if (!folder.removeFolder(*it)) ZeDebug::out("Couldn't remove folder %s", it->str().c_str());
  }
}

void ZedProject::Purify::purifyFiltered(ZedStrings &list)
{
  // Without a mask nothing is named for deletion; the plain pass would take everything not kept.
  if (cleanupMasks.empty())
  {
    ZeDebug::out("Nothing to delete");
    return;
  }
  const ZePath &game = project.gameFolder;
  const ZedFolder folder(game);
  const std::vector<ZedZep::File> &manifest = project.zep.files;
  std::set<ZePath> candidates, folders;
  findPurifyCandidates(candidates, folders);
  ZeDebug::out("Found %zu purify candidates", candidates.size());
  keepFiles.clear();
  for (uint32_t i = 0; i < manifest.size(); i++)
  {
    if (!filesOfInterest.test(i)) continue;
    candidates.erase(manifest[i].path);
    if (!manifest[i].unpackable) continue;
    if (stopEvent.check()) return;
    processZip(ZePath(game, manifest[i].path), manifest[i].unpackType);
  }
  for (const ZePath &kept : keepFiles) candidates.erase(below(game, kept));
  if (stopEvent.check()) return;
  keepFiles.clear();
  // A link on the way to a kept file stands for its folder: it stays.
  std::set<ZePath> interest;
  for (auto it = candidates.begin(); it != candidates.end();)
  {
    if (!is_link(ZePath(game, *it)))
    {
      ++it;
      continue;
    }
    if (interest.empty())
      for (uint32_t i = 0; i < manifest.size(); i++)
        if (filesOfInterest.test(i)) interest.insert(manifest[i].path);
    it = holds(interest, *it) ? candidates.erase(it) : std::next(it);
  }
  if (candidates.empty())
    ZeDebug::out("Nothing to delete");
  else
    ZeDebug::out("Will delete %zu files", candidates.size());
  for (const ZePath &candidate : candidates)
  {
    if (stopEvent.check()) return;
    ZePath full(game, candidate);
    if (!zed_remove_file_not_exist_not_error(full, true, &folder)) list.strings.push_back(full.str());
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
  {
    if (stopEvent.check()) return;
    ZePath full(game, *it);
    if (!ZeFs::isEmptyDir(full)) continue;
    if (folder.removeFolder(full))
      ZeDebug::out("Removed empty folder %s", it->str().c_str());
    else
    {
      ZeDebug::out("Couldn't remove folder %s", full.str().c_str());
      list.strings.push_back(full.str());
    }
  }
}

void ZedProject::Purify::findPurifyCandidates(std::set<ZePath> &files, std::set<ZePath> &folders)
{
  const ZePath &game = project.gameFolder;
  ZeFs::Paths foundFiles, foundFolders;
  ZeFs::findAllNoFollow(game, "*", foundFiles, foundFolders);
  const std::vector<ZePath> cleanup(cleanupMasks.begin(), cleanupMasks.end()),
      ignore(ignoreMasks.begin(), ignoreMasks.end());
  auto pick = [&](const ZeFs::Paths &found, std::set<ZePath> &out)
  {
    for (const ZePath &path : found)
    {
      ZePath rel = below(game, path);
      if (zed_mask_match_normalised(rel, cleanup) && !zed_mask_match_normalised(rel, ignore))
        out.insert(std::move(rel));
    }
  };
  pick(foundFiles, files);
  pick(foundFolders, folders);
}
