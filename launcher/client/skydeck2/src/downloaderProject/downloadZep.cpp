// The manifest update thread: fetch through the session, a crash-safe install, the comparison, zip sections and
// resource patches.
#include "downloadZep.h"

#include "../shellState.h"

#include <resPatcher.h>

#include <debug/kor_log.h>
#include <osApiWrappers/kor_direct.h>
#include <util/kor_gccBogusRestrict.h>
#include <zeload/zedUtils.h>
#include <zenmo2/zeBencode.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zenmo2Session.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <string_view>
#include <unistd.h>
#include <utility>

std::atomic<uint32_t> respatch_step{0}, respatch_step_cnt{0};

namespace
{
bool is_function(const Sqrat::Object &fn)
{
  return fn.GetType() == OT_CLOSURE || fn.GetType() == OT_NATIVECLOSURE;
}

// The manifest reader's rule for paths taken from a manifest: relative, no ".." or empty component, no backslash,
// no NUL, no home-folder start.
bool path_allowed(std::string_view text)
{
  if (text.empty() || text[0] == '/' || text[0] == '~') return false;
  if (text.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return false;
  for (size_t start = 0;;)
  {
    const size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, slash - start);
    if (part.empty() || part == "..") return false;
    if (slash == text.size()) return true;
    start = slash + 1;
  }
}

// Whether the engine's file layer, which simplifies a path before it opens it (quotes, blanks at its ends, "." and
// "name/.." parts), opens this relative path as written. The resource patcher reads a target through that layer and
// writes below it directly, so a target is taken only when both name the same folder.
bool opened_as_written(const std::string &text)
{
  std::string simple = text;
  kd_simplify_fname_c(simple.data());
  return text.find('"') == std::string::npos && strcmp(simple.c_str(), text.c_str()) == 0;
}

// Whether the patcher may write below `mount`: its folder in the game folder and in the contents cache exist, and
// with their links resolved stay inside the game folder (the cache one inside the cache), the rule of every write
// the downloader makes.
bool patch_target_inside(const ZePath &game, const ZePath &cache, const std::string &mount)
{
  const ZePath folder = ZePath::combine(game, mount);
  if (!ZeFs::dirExists(folder) || zed_leads_outside(folder, game)) return false;
  if (cache.str().empty()) return true;
  const ZePath cached = ZePath::combine(cache, mount);
  return !zed_leads_outside(cached, cache) && (!zed_lies_below(cache, game) || !zed_leads_outside(cached, game));
}

// Writes bytes to path (replacing it, never through a link) and flushes them to the disk. Each written piece is
// sent to the disk at once, while the next one is written, so the final flush waits for little.
bool write_synced(const std::string &path, std::span<const char> bytes)
{
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  const size_t piece = size_t(8) << 20;
  bool ok = true;
  for (size_t at = 0; ok && at < bytes.size();)
  {
    const ssize_t n = write(fd, bytes.data() + at, std::min(piece, bytes.size() - at));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) sync_file_range(fd, off64_t(at), off64_t(n), SYNC_FILE_RANGE_WRITE); // a hint: fsync below decides
    at += ok ? size_t(n) : 0;
  }
  ok = ok && fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

// The install's bencode reader: the string values of the top level (the zip sections, most of a manifest's
// bytes) are checked in place and not copied, as the install reads only the dictionaries "zep" and "info".
class ManifestDecoder : public ZeBencode
{
public:
  bool doDecode(const char *&cursor, unsigned &remaining, ZeParserVal &out) override
  {
    if (depth != 1 || !remaining || *cursor < '0' || *cursor > '9') return ZeBencode::doDecode(cursor, remaining, out);
    const char *data;
    unsigned size;
    return decodeString(cursor, remaining, data, size);
  }
};

// Flushes the folder's entries, so that renames in it survive a power loss.
void sync_folder(const ZePath &folder)
{
  const int fd = open(folder.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Makes `to` a second name of `from`; where the file system has no hard links, moves it instead.
bool keep_as_old(const ZePath &from, const ZePath &to, bool &moved)
{
  moved = false;
  if (link(from.str().c_str(), to.str().c_str()) == 0) return true;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOSYS) return false;
  moved = true;
  return ZeFs::moveFile(from, to, true);
}
} // namespace

DownloadZep::DownloadZep(DownloaderProject *owner, const std::string &tag, const std::string &projectName,
                         const ZePath &zepPath, const Sqrat::Object &progress, const Sqrat::Object &done,
                         const Sqrat::Object &error, const Sqrat::Object &state)
    : AsyncAction(owner, "Download zep"), tag(tag), projectName(projectName), zepPath(zepPath)
{
  if (is_function(progress)) this->progress.emplace(progress);
  if (is_function(done)) this->done.emplace(done);
  if (is_function(error)) this->error.emplace(error);
  if (is_function(state)) this->state.emplace(state);
}

DownloadZep::~DownloadZep()
{
  stopEvent.set();
  wait(0xFFFFFFFFu);
}

void DownloadZep::reportError(int code)
{
  if (error && error->get())
    (new ScriptCbOwnerInt(error->ptr(), code))->queue();
  else
    logdbg("Trying to call NULL script callback!");
}

bool DownloadZep::fetch(unsigned &status, Binary &binary)
{
  IZenmo2ItemProc *items = zenmo2 ? zenmo2->item() : nullptr;
  for (bool busyLogged = false;;)
  {
    IZenmo2Binary *got = nullptr;
    // Without a session the update fails as a failed request does.
    status = !items        ? ZENMO2_FAILED
             : tag.empty() ? items->getCurrentZepSync(projectName.c_str(), &got)
                           : items->getTagCurrentZepSync(projectName.c_str(), tag.c_str(), &got);
    binary.reset(got);
    // A busy session (another project's manifest request) is retried.
    if (status != ZENMO2_BUSY) return true;
    if (!busyLogged) logdbg("Couldn't perform zenmo2 action, status %d", int(status));
    busyLogged = true;
    if (stopEvent.wait(100)) return false;
  }
}

void DownloadZep::action()
{
  if (stopped()) return;
  if (state) (new ScriptCbCalleeInt(state->get(), ZE2_STATE_DOWNLOADING_ZEP, false))->queue();
  if (stopped()) return;

  unsigned status = ZENMO2_FAILED;
  Binary binary;
  if (!fetch(status, binary)) return;
  if (status != ZENMO2_OK)
  {
    logdbg("Couldn't perform zenmo2 action, status %d", int(status));
    // Every failed request reports "no manifest downloaded", whatever its status.
    reportError(ZE2_ERROR_NO_ZEP_DOWNLOADED);
    return;
  }
  if (stopped()) return;
  // An answer without a binary is reported as an empty manifest.
  if (!binary || binary->size() == 0 || !binary->data())
  {
    reportError(ZE2_ERROR_ZEP);
    return;
  }
  // The bytes are decoded and written from the session's binary: no copy of them.
  if (!processZep({binary->data(), binary->size()})) return;
  binary.reset();

  if (stopped()) return;
  owner->updateFilesEvent.reset();
  owner->project->getFilesToResPatch();
  retiredOld.reset(); // while the downloader compares
  // The report wakes the wait at once; a stop is seen within 10 ms.
  while (!owner->updateFilesEvent.wait(10) && !stopped())
  {
  }
  if (!stopped())
  {
    changedFiles = owner->updateFiles;
    owner->updateFiles.clear();
  }
  owner->handleZipSections(&stopEvent);

  if (stopped()) return;
  respatch_step = 1;
  respatch_step_cnt = uint32_t(patches.size());
  if (patches.empty() && !defaultPatch.empty())
  {
    if (patch_target_inside(owner->folder, owner->cacheFolder, "res"))
    {
      logdbg("Patching res");
      patch(defaultPatch, "res");
    }
    else
      logdbg("Resource patch target %s doesn't exist", ZePath::combine(owner->folder, "res").str().c_str());
  }
  for (const Patch &entry : patches)
  {
    for (const ZePath &target : entry.folders)
    {
      const ZePath folder = ZePath::combine(owner->folder, target.str());
      // A target that would leave the game folder counts as missing.
      if (!path_allowed(target.str()) || !opened_as_written(target.str()) ||
          !patch_target_inside(owner->folder, owner->cacheFolder, target.str()))
      {
        logdbg("Resource patch target %s doesn't exist", folder.str().c_str());
        continue;
      }
      patch(entry.patch, target.str().c_str());
    }
    respatch_step++;
  }

  if (stopped()) return;
  if (done && done->get())
    (new ScriptCbOwnerVoid(done->ptr()))->queue();
  else
    logdbg("Trying to call NULL script callback!");
}

void DownloadZep::patch(const std::vector<char> &bytes, const char *mount)
{
  patch_update_game_resources_mem(owner->folder.str().c_str(), owner->cacheFolder.str().c_str(), bytes.data(),
                                  int(bytes.size()), mount, this, false, "grp_hdr.vromfs.bin", "resPacks.blk");
}

bool DownloadZep::processZep(std::span<const char> bytes)
{
  if (stopped()) return false;
  ZePath oldPath = zepPath.noExt();
  oldPath = ZePath(oldPath.str() + "_old");
  oldPath.setExt("zep");

  // The bytes are checked and safely on disk before either manifest is touched.
  ManifestDecoder decoder;
  const bool decoded = decoder.decode(bytes.data(), bytes.size());
  const ZeParserVal &zep = std::as_const(decoder.root).at("zep");
  if (!decoded || zep.at("project").s().empty() || zep.at("version").s().empty())
  {
    logdbg(".zep file format error");
    reportError(ZE2_ERROR_ZEP);
    return false;
  }
  const std::string temp = zepPath.str() + ".tmp";
  auto fail = [&](int code)
  {
    unlink(temp.c_str());
    reportError(code);
    return false;
  };
  if (!write_synced(temp, bytes))
  {
    logdbg("Couldn't save file %s", zepPath.str().c_str());
    return fail(ZE2_ERROR_ZEP_ACCESS);
  }
  if (stopped())
  {
    unlink(temp.c_str());
    return false;
  }

  if (ZeFs::fileExists(oldPath))
  {
    // Held open, the removed copy gives its blocks and cached pages back only when action() closes it.
    retiredOld.reset(open(oldPath.str().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!ZeFs::removeFile(oldPath))
    {
      logdbg("Couldn't remove file %s", oldPath.str().c_str());
      return fail(ZE2_ERROR_ACCESS_RIGHTS);
    }
    logdbg("File %s has been removed", oldPath.str().c_str());
  }
  const bool previous = ZeFs::fileExists(zepPath);
  bool moved = false;
  owner->cleanInstall = !previous;
  if (!previous)
    logdbg("No previous .zep file found, so it is clean install");
  else if (keep_as_old(zepPath, oldPath, moved))
    logdbg("File %s has been renamed to %s", zepPath.str().c_str(), oldPath.str().c_str());
  else
  {
    logdbg("Couldn't rename file %s to %s", zepPath.str().c_str(), oldPath.str().c_str());
    return fail(ZE2_ERROR_ACCESS_RIGHTS);
  }

  // The manifest path holds the old bytes or the new ones at every moment (where hard links exist).
  if (rename(temp.c_str(), zepPath.str().c_str()) != 0)
  {
    logdbg("Couldn't save file %s", zepPath.str().c_str());
    if (moved) ZeFs::moveFile(oldPath, zepPath, false);
    return fail(ZE2_ERROR_ZEP_ACCESS);
  }
  sync_folder(zepPath.base());
  logdbg("New .zep file has been saved into %s", zepPath.str().c_str());
  if (!owner->cleanInstall) readPatches(decoder.root);
  return true;
}

void DownloadZep::readPatches(const ZeParserVal &root)
{
  const ZeParserVal &zep = root.at("zep");
  if (!zep.in("respatch")) return;
  const ZeParserVal &respatch = zep.at("respatch");
  const ZePath &cache = owner->cacheFolder;
  const bool wanted = (respatch.isList() && !respatch.l().empty()) || (respatch.isString() && !respatch.t().empty());
  if (!cache.str().empty() && wanted)
  {
    // Made through the cache folder, reached from the game folder as every write below it is.
    const ZedFolder below(cache, owner->folder);
    if (!below.makeFolder(cache))
      ZeDebug::out("Couldn't create folder %s", cache.str().c_str());
    else
    {
      std::set<ZePath> made;
      for (const ZeParserVal &file : root.at("info").at("files").l())
      {
        const ZeParserVal::Bytes &attr = file.at("attr").t();
        if (std::find(attr.begin(), attr.end(), 'p') != attr.end()) continue;
        const ZeParserVal::Array &parts = file.at("path").l();
        if (parts.size() < 2) continue;
        std::string relative;
        KOR_GCC12_BOGUS_RESTRICT_BEGIN
        for (size_t i = 0; i + 1 < parts.size(); i++) relative += (i ? "/" : "") + parts[i].s();
        KOR_GCC12_BOGUS_RESTRICT_END
        const ZePath folder = ZePath::combine(cache, relative);
        if (!made.insert(folder).second) continue;
        // A folder that would leave the cache folder is refused like one that cannot be made.
        if (!path_allowed(relative))
        {
          ZeDebug::out("Couldn't create folder %s", folder.str().c_str());
          continue;
        }
        if (ZeFs::dirExists(folder) || below.makeFolder(folder)) continue;
        ZeDebug::out("Couldn't create folder %s", folder.str().c_str());
        break;
      }
    }
  }
  if (!respatch.isList())
  {
    defaultPatch = respatch.isString() ? respatch.t() : std::vector<char>();
    return;
  }
  for (const ZeParserVal &element : respatch.l())
  {
    Patch entry;
    entry.patch = element.at("patch").t();
    for (const ZeParserVal &folder : element.at("folders").l())
      if (const std::string text = folder.s(); !text.empty()) entry.folders.insert(ZePath(text));
    if (!entry.patch.empty() && !entry.folders.empty()) patches.push_back(std::move(entry));
  }
}

void DownloadZep::setStage(int stage)
{
  if (state) (new ScriptCbCalleeInt(state->get(), stage + ZE2_STATE_PATCH_PREPARING, false))->queue();
}

void DownloadZep::setPromilleDone(int promille)
{
  const int32_t percent = int32_t(float(double(promille) * 0.1));
  if (percent == owner->lastPercent) return;
  owner->lastPercent = percent;
  if (progress) (new ScriptCbCalleeInt(progress->get(), percent, true))->queue();
}

bool DownloadZep::isCancelled()
{
  return stopped();
}

void DownloadZep::Fd::reset(int held)
{
  if (fd >= 0) close(fd);
  fd = held;
}

bool DownloadZep::ignoreResFile(const char *path)
{
  return !changedFiles.empty() && path && *path && !changedFiles.count(ZePath(std::string(path)));
}
