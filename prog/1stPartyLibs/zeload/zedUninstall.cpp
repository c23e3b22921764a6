// The uninstall action: a project's manifest files, the entries unpacked from its zip-packed files and the folders
// left empty are removed, and what could not go is reported.
#include <zeload/zedDownload.h>
#include <zeload/zedStrings.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <set>
#include <string>
#include <vector>

namespace
{
// Whether a folder, its links resolved, lies in the game folder. Manifest files come folder by folder, so the
// last answer is kept.
class InsideGame
{
public:
  explicit InsideGame(const ZePath &game) : game(game) {}
  bool operator()(const ZePath &folder)
  {
    if (asked && folder == last) return inside;
    asked = true;
    last = folder;
    inside = !zed_leads_outside(folder, game);
    return inside;
  }

private:
  const ZePath &game;
  ZePath last;
  bool asked = false, inside = false;
};

// Deletes one file whose folder was checked (`inside`) through the folder it lies below, logging the outcome; a
// missing file is skipped silently, a file that stays is listed by `relative`.
void remove_file(const ZePath &path, const std::string &relative, bool inside, const ZePath &game,
                 const ZedFolder &folder, ZedStrings &failures)
{
  // Paths are checked as text when they are read; only here does a link on the way show, which would reach out.
  if (!inside)
  {
    if (ZeFs::getFileSize(path) < 0) return;
    ZeDebug::out("File %s leads out of %s, not removed", path.str().c_str(), game.str().c_str());
    failures.strings.push_back(relative);
    return;
  }
  bool missing = false;
  if (zed_delete_file(path, missing, folder))
  {
    ZeDebug::out("Removed file %s", path.str().c_str());
    return;
  }
  if (missing) return;
  ZeDebug::out("Couldn't remove file %s", path.str().c_str());
  failures.strings.push_back(relative);
}

// Adds the folders of a path relative to the game folder, innermost first; stops at one already there, whose own
// are then there too.
void add_folders(std::set<ZePath> &folders, const ZePath &game, const std::string &relative)
{
  for (size_t slash = relative.rfind('/'); slash != std::string::npos && slash > 0;
       slash = relative.rfind('/', slash - 1))
    if (!folders.insert(ZePath(game, ZePath(relative.substr(0, slash)))).second) return;
}
} // namespace

ZedProject::Uninstall::Uninstall(ZedProject &project, ZedStorage &storage)
    : Download(project, storage, "Uninstall"), failures(std::make_unique<ZedStrings>())
{
}

ZedProject::Uninstall::~Uninstall() = default;

void ZedProject::Uninstall::action()
{
  if (stopEvent.check()) return onStop();
  project.onProgress(0);
  project.ignoreRunningProcess("unins000.exe");
  killExecutedFromTargetFolder();

  // The files the last check found intact go now: the next download hashes what is left instead of trusting it.
  project.fastCheckResult.resize(0);
  const ZePath &game = project.gameFolder;
  const std::vector<ZedZep::File> &files = project.zep.files;
  folders.clear();
  InsideGame inside(game);
  const ZedFolder gameFolder(game);
  for (size_t i = 0; i < files.size(); i++)
  {
    if (stopEvent.check()) return onStop();
    const ZedZep::File &file = files[i];
    const ZePath path(game, file.path);
    add_folders(folders, game, file.path.str());
    // One attempt at the removal tells a missing file, except for an archive whose entries go first.
    const bool folderInside = inside(path.base());
    if (folderInside && file.unpackable && ZeFs::fileExists(path))
    {
      processZip(path, file.unpackType);
      // The archive stays with the entries a stop left, so that the next uninstall still finds them.
      if (stopEvent.check()) return onStop();
    }
    remove_file(path, file.path.str(), folderInside, game, gameFolder, *failures);
    project.onProgress(float(double(i) * 100.0 / double(files.size())));
  }

  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
  {
    // A missing folder is no link: its removal fails as such.
    if (ZeFs::dirExists(it->base()) && !inside(it->base()))
    {
      ZeDebug::out("Folder %s leads out of %s, not removed", it->str().c_str(), game.str().c_str());
      continue;
    }
    if (!gameFolder.removeFolder(*it)) ZeDebug::out("Couldn't remove folder %s", it->str().c_str());
  }

  if (stopEvent.check()) return onStop();
  project.onProgress(100);
  if (failures->strings.empty())
    project.onUninstallDone();
  else
    project.onCheckDone(failures.release());
  project.onMainActionDone();
}

bool ZedProject::Uninstall::onZipFile(zip_file *, const ZePath &target, const struct zip_stat &,
                                      IZenmo2DownloaderProjectCB::UnpackType)
{
  const ZePath &game = project.gameFolder;
  ZePath folder = game, simple = target;
  folder.simplify();
  simple.simplify();
  const std::string relative = ZePath::relative(simple, folder).str();
  // The entry names were checked as text; a target the client moved out of the game folder is its own choice.
  const bool below = folder.isRootOf(simple);
  // The entries' folders go too when emptied, as the manifest files' folders do.
  if (below) add_folders(folders, game, relative);
  if (!ZeFs::fileExists(target))
  {
    ZeDebug::out("File %s already gone", target.str().c_str());
    return true;
  }
  const ZedFolder from = below ? ZedFolder(game) : ZedFolder(target.base());
  remove_file(target, relative, !below || !zed_leads_outside(target.base(), game), game, from, *failures);
  return true;
}
