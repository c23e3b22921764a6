// The renames of a manifest change (moves by content hash, staged where a target is another move's source), and the
// manifest comparison action that reports the files still to update once they are done.
#include <zeload/zedStrings.h>
#include <zeload/zedUtils.h>
#include <zeload/zedZepCompare.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <fcntl.h>
#include <memory>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

ZePath zed_move_stage_path(const ZePath &path)
{
  ZePath folder = path.base();
  std::string name = "." + path.file().str() + ".zedmove";
  return folder.str().empty() ? ZePath(name) : ZePath(folder, ZePath(name));
}

namespace
{
// One planned move: the new file index and the old file index whose content it takes.
struct Move
{
  uint32_t file;
  uint32_t old;
};

// Whether anything (a link included) is at the path.
bool present(const ZePath &path)
{
  struct stat st;
  return lstat(path.str().c_str(), &st) == 0;
}

// Stats files below the game folder by their names in an open folder, which stays open while the next file is in
// it too: manifests list a folder's files together, so most paths are not walked again from the root.
class FolderStat
{
public:
  explicit FolderStat(const ZePath &game) : game(game) {}
  ~FolderStat() { close(); }
  FolderStat(const FolderStat &) = delete;
  FolderStat &operator=(const FolderStat &) = delete;

  // Follows links, as stat does.
  bool stat(const ZePath &relative, struct stat &st)
  {
    const std::string &path = relative.str();
    const size_t slash = path.rfind('/');
    const std::string_view folder =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    if (fd < 0 || folder != current)
    {
      close();
      current = folder;
      const ZePath full = folder.empty() ? game : ZePath(game, ZePath(std::string(folder)));
      fd = open(full.str().empty() ? "." : full.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return false;
    }
    return fstatat(fd, path.c_str() + (slash == std::string::npos ? 0 : slash + 1), &st, 0) == 0;
  }

private:
  void close()
  {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  const ZePath &game;
  std::string current;
  int fd = -1;
};

// The moves of one run over the game folder. A move whose target is the source of another move would destroy
// content that move still needs, so every such source is parked under its stage name before any move runs.
class Mover
{
public:
  // With `apply` false the mover only picks its moves: nothing on disk changes.
  Mover(const ZePath &game, const ZedZep &now, const ZedZep &old, bool fat32, bool apply)
      : game(game), now(now), old(old), fat32(fat32), apply(apply)
  {
  }

  // Picks the moves that can run: the first claim of each source, when its content is on disk. A source whose path
  // the new manifest uses again may already hold its new content (an earlier run moved it in): it is taken only
  // when it still holds the old content. A stage left by a killed run goes back to its source path when that is
  // free (when applying); otherwise it is that source's content.
  void plan(const std::vector<Move> &planned)
  {
    std::unordered_set<std::string> sources, reused;
    for (const Move &m : planned) sources.insert(old.files[m.old].path.str());
    for (const ZedZep::File &file : now.files)
      if (sources.count(file.path.str())) reused.insert(file.path.str());
    std::set<ZePath> claimed;
    for (const Move &m : planned)
    {
      const ZePath &source = old.files[m.old].path;
      if (!claimed.insert(source).second) continue; // the first claim took the content
      const bool isReused = reused.count(source.str()) != 0;
      if (isReused) recoverStage(source);
      if (!ZeFs::fileExists(from(source))) continue;
      if (isReused && !parked.count(source) && !holdsOldContent(m.old)) continue;
      moves.push_back(m);
    }
  }

  // Parks every source that another move replaces; a source that can't be parked keeps the move into it from
  // running.
  void stage()
  {
    std::set<ZePath> targets;
    for (const Move &m : moves) targets.insert(now.files[m.file].path);
    for (const Move &m : moves)
    {
      const ZePath &source = old.files[m.old].path;
      if (!targets.count(source) || parked.count(source)) continue;
      ZePath full(game, source), staged = zed_move_stage_path(full);
      if (move(full, staged))
        parked.insert(source);
      else
      {
        ZeDebug::out("Couldn't rename file %s to %s", full.str().c_str(), staged.str().c_str());
        blocked.insert(source);
      }
    }
  }

  // Runs move `index`: true when the file now sits at its new path.
  bool run(size_t index, uint64_t &bytes)
  {
    const Move &m = moves[index];
    const ZedZep::File &file = now.files[m.file];
    if (blocked.count(file.path)) return false;
    const ZePath &sourceRel = old.files[m.old].path;
    ZePath source = from(sourceRel), target(game, file.path);
    const bool untouched = zed_compare_file_time(old.files[m.old].mtime, ZeFs::getFileTime(source), fat32);
    if (!move(source, target))
    {
      ZeDebug::out("Couldn't rename file %s to %s", source.str().c_str(), target.str().c_str());
      return false;
    }
    parked.erase(sourceRel);
    ZeDebug::out("%s renamed to %s", source.str().c_str(), target.str().c_str());
    if (untouched) ZedFolder(game).setTime(target, file.mtime);
    int64_t size = ZeFs::getFileSize(target);
    if (size > 0) bytes += uint64_t(size);
    return true;
  }

  // Puts the parked sources that no move took back at their paths where those are free; the others stay parked
  // for the next run, which takes them as the content of their sources.
  void unstage()
  {
    for (const ZePath &source : parked)
    {
      ZePath full(game, source);
      if (!present(full)) move(zed_move_stage_path(full), full);
    }
    parked.clear();
  }

  std::vector<Move> moves;

private:
  // A rename within the game folder (a link as itself), through it; refused when either path leads out of it.
  bool move(const ZePath &source, const ZePath &target) const
  {
    if (zed_write_refused(source, game) || zed_write_refused(target, game)) return false;
    const ZedFolder folder(game);
    return ZedFolder::move(folder, source, folder, target, true);
  }

public:
  // Where the content of an old file's path lies now: at its path, or under its stage name.
  ZePath from(const ZePath &source) const
  {
    ZePath full(game, source);
    return parked.count(source) ? zed_move_stage_path(full) : full;
  }

private:
  // Whether the old file's path still holds its content; true when the manifest's hash is no SHA-1 to check by.
  bool holdsOldContent(uint32_t index) const
  {
    const ZedZep::File &file = old.files[index];
    const std::string hash = file.hash();
    if (hash.size() != 40) return true;
    ZePath full(game, file.path);
    if (zed_sha1_file(full) == hash) return true;
    ZeDebug::out("%s no longer holds its old content", full.str().c_str());
    return false;
  }

  void recoverStage(const ZePath &source)
  {
    ZePath full(game, source), staged = zed_move_stage_path(full);
    if (!present(staged)) return;
    if (apply && !present(full) && move(staged, full))
    {
      ZeDebug::out("%s renamed to %s", staged.str().c_str(), full.str().c_str());
      return;
    }
    parked.insert(source);
  }

  const ZePath &game;
  const ZedZep &now;
  const ZedZep &old;
  const bool fat32;
  const bool apply;
  std::set<ZePath> parked;  // sources whose content sits under their stage name
  std::set<ZePath> blocked; // sources that could not be parked: nothing may replace them
};
} // namespace

std::vector<ZedRename> zed_rename_files(ZedProject::Action &action, const ZedBitset &changed, const ZedZep &old,
                                        bool apply)
{
  std::vector<ZedRename> done;
  std::unordered_map<std::string, uint32_t> oldByHash;
  for (uint32_t i = 0; i < old.files.size(); i++) oldByHash[old.files[i].hash()] = i; // the highest index wins
  if (action.stopEvent.check()) return done;
  ZedProject &project = action.project;
  const std::vector<ZedZep::File> &files = project.zep.files;
  std::vector<Move> planned;
  for (uint32_t i = 0; i < files.size(); i++)
  {
    if (!changed.test(i)) continue;
    auto it = oldByHash.find(files[i].hash());
    if (it == oldByHash.end() || old.files[it->second].path == files[i].path) continue;
    planned.push_back({i, it->second});
  }
  if (planned.empty()) return done;

  // Every file ends with the content its entry names or stays marked changed, also when moves form cycles.
  Mover mover(project.gameFolder, project.zep, old, project.coarseFileTimes, apply);
  mover.plan(planned);
  if (!apply)
  {
    for (const Move &m : mover.moves) done.push_back({m.file, m.old, mover.from(old.files[m.old].path)});
    return done;
  }
  mover.stage();
  uint64_t movedBytes = 0;
  for (size_t k = 0; k < mover.moves.size() && !action.stopEvent.check(); k++)
  {
    const Move &m = mover.moves[k];
    if (mover.run(k, movedBytes)) done.push_back({m.file, m.old, ZePath(project.gameFolder, files[m.file].path)});
  }
  mover.unstage();
  if (!done.empty() && !action.stopEvent.check())
    ZeDebug::out("Moved %s of %zu files", ZeStr::bytesString(long(movedBytes), "GB", "MB", "KB", "B").c_str(),
                 done.size());
  return done;
}

void ZedProject::ZepCompare::action()
{
  ZedBitset changed;
  ZedZep old;
  if (!diffFromOldZep(changed, &old))
  {
    if (!stopEvent.check()) project.onOldZepUpdateFiles(nullptr);
    return;
  }
  // The renames wait for the update, which the client starts once it has accepted the manifest: nothing of the old
  // version moves before. A file a rename will bring counts as it will be then: the content at its source, with
  // the new manifest's time when the source's time is the old manifest's.
  std::unordered_map<uint32_t, ZedRename> renamed;
  for (ZedRename &r : zed_rename_files(*this, changed, old, false)) renamed.emplace(r.file, std::move(r));
  if (stopEvent.check()) return;

  const std::vector<ZedZep::File> &files = project.zep.files;
  const ZePath &game = project.gameFolder;
  std::set<ZePath> toUpdate;
  std::unordered_map<std::string_view, uint32_t> oldByPath; // built on first need: the first old file of each path
  FolderStat disk(game);
  for (uint32_t i = 0; i < files.size(); i++)
  {
    if (!filesOfInterest.test(i)) continue;
    if (stopEvent.check()) return;
    const ZedZep::File &file = files[i];
    auto rename = renamed.find(i);
    const bool moves = rename != renamed.end();
    if (changed.test(i) && !moves)
    {
      toUpdate.insert(file.path);
      continue;
    }
    struct stat st;
    const bool found = moves ? stat(rename->second.from.str().c_str(), &st) == 0 : disk.stat(file.path, st);
    if (!found || int64_t(st.st_size) != file.size)
    {
      toUpdate.insert(file.path);
      continue;
    }
    if (stopEvent.check()) return;
    const int64_t time = int64_t(st.st_mtime);
    if (moves && zed_compare_file_time(old.files[rename->second.old].mtime, time, project.coarseFileTimes)) continue;
    if (zed_compare_file_time(file.mtime, time, project.coarseFileTimes)) continue;
    // A file a rename brings holds another path's content: an old file of its own path says nothing of it.
    if (moves)
    {
      toUpdate.insert(file.path);
      continue;
    }
    if (oldByPath.empty())
      for (uint32_t j = 0; j < old.files.size(); j++) oldByPath.emplace(old.files[j].path.str(), j);
    auto it = oldByPath.find(file.path.str());
    if (it != oldByPath.end() && zed_compare_file_time(old.files[it->second].mtime, time, project.coarseFileTimes))
      continue;
    toUpdate.insert(file.path);
  }
  if (stopEvent.check()) return;
  std::unordered_set<std::string> newHashes;
  for (const ZedZep::File &file : files) newHashes.insert(file.hash());
  for (const ZedZep::File &file : old.files)
    if (!newHashes.count(file.hash()) && ZeFs::fileExists(ZePath(game, file.path))) toUpdate.insert(file.path);

  auto list = std::make_unique<ZedStrings>();
  for (const ZePath &path : toUpdate) list->strings.push_back(path.str());
  project.onOldZepUpdateFiles(list.release());
}
