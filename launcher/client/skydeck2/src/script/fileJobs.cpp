// The script API's background file jobs and the screen resolutions of the X display.
#include "fileJobs.h"

#include "../appWnd/linuxDesktop.h"
#include "../scriptCb/scriptCb.h"
#include "scriptApi.h"

#include <debug/kor_log.h>
#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeBetterThreadPool.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zePath.h>

#include <zip.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace
{
// Whether the job or the scripts were asked to stop.
bool stopped(const ZeBetterThread &job)
{
  return job.stopEvent.check() || scriptStoppedEvt.check();
}

// The resolved form of a path; the path itself when it can't be resolved.
std::string resolved(const std::string &path)
{
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : path;
}

// Whether the folder is "/" or the home folder ($HOME or the user database's), which no clean-up may empty.
bool refused(const ZePath &folder)
{
  const std::string real = resolved(folder.str());
  const char *home = getenv("HOME");
  const bool denied = real == "/" || (home && *home && real == resolved(home)) ||
                      (!ZeFs::getHomeDir().str().empty() && real == resolved(ZeFs::getHomeDir().str()));
  if (denied) logdbg("Refusing to clean %s", folder.str().c_str());
  return denied;
}

// Whether the entry is a symbolic link; st gets its own facts (time 0 and size -1 when unknown).
bool isLink(const ZePath &path, struct stat &st)
{
  if (lstat(path.noLongPrefixPath(), &st) == 0) return S_ISLNK(st.st_mode);
  st.st_mtime = 0;
  st.st_size = -1;
  return false;
}

// The mode a new file gets: 0666 less the process's umask (read without changing it; 022 when unknown).
mode_t newFileMode()
{
  unsigned mask = 022;
  if (FILE *status = fopen("/proc/self/status", "re"))
  {
    char line[256];
    while (fgets(line, sizeof(line), status))
      if (sscanf(line, "Umask: %o", &mask) == 1) break;
    fclose(status);
  }
  return 0666 & ~mode_t(mask);
}

// Queues the callback without arguments, or logs that the holder is empty.
void reportVoid(SqThreadHolder &callback)
{
  if (!callback.get())
  {
    logdbg("Trying to call NULL script callback!");
    return;
  }
  (new ScriptCbOwnerVoid(callback.ptr()))->queue();
}

// One of the two remove jobs: the folder and what to do with it.
class RmRoutine final : public ZeBetterThread
{
public:
  RmRoutine(const char *name, ZePath folder, const Sqrat::Object &callback, void (*work)(const ZePath &))
      : ZeBetterThread(name), folder(std::move(folder)), callback(callback), work(work)
  {
  }
  ~RmRoutine() override
  {
    stopEvent.set();
    doneEvent.wait(-1);
  }

  void action() override
  {
    work(folder);
    if (!scriptStoppedEvt.check()) reportVoid(callback);
  }

private:
  ZePath folder;
  SqThreadHolder callback;
  void (*work)(const ZePath &);
};

void emptyFolder(const ZePath &folder)
{
  ZeFs::removeTree(folder, true);
}

// Deepest first (descending byte order puts every folder before its parent), so parents emptied by their
// children go in the same run; links are never entered.
void pruneFolder(const ZePath &folder)
{
  const ZeFs::Paths dirs = ZeFs::findDirsNoFollow(folder, "*", true);
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    if (ZeFs::isEmptyDir(*it) && ZeFs::removeDir(*it)) logdbg("Empty folder %s removed", it->str().c_str());
}

// Starts one remove job unless the folder is empty or refused.
void startRemove(const char *name, const char *folder, const Sqrat::Object &callback, void (*work)(const ZePath &))
{
  if (!folder || !*folder) return;
  ZePath path{std::string(folder)};
  if (refused(path)) return;
  running_threads.add(new RmRoutine(name, std::move(path), callback, work));
}

// Packs a folder into a zip file written beside its target and renamed over it once on disk.
class ZipThread final : public ZeBetterThread
{
public:
  ZipThread(ZePath folder, ZePath zipPath, const Sqrat::Object &callback)
      : ZeBetterThread(zipPath.file().str()), folder(std::move(folder)), zipPath(std::move(zipPath)), callback(callback)
  {
  }
  ~ZipThread() override
  {
    stopEvent.set();
    doneEvent.wait(-1);
  }

  void action() override
  {
    if (stopEvent.check()) return;
    const bool result = zip();
    if (stopped(*this)) return;
    if (!callback.get())
    {
      logdbg("Trying to call NULL script callback!");
      return;
    }
    (new ScriptCbOwnerBool(callback.ptr(), result))->queue();
  }

private:
  ZePath folder, zipPath;
  SqThreadHolder callback;

  // The regular files below the folder in ascending byte order: links skipped, the archive itself left out.
  ZeFs::Paths listFiles() const
  {
    struct stat self;
    const bool selfKnown = stat(zipPath.noLongPrefixPath(), &self) == 0;
    ZeFs::Paths files = ZeFs::findFilesNoFollow(folder, "*", true);
    for (auto it = files.begin(); it != files.end();)
    {
      struct stat st
      {
      };
      if (isLink(*it, st))
      {
        logdbg("Symbolic link %s skipped", it->str().c_str());
        it = files.erase(it);
      }
      // An archive rewritten in place never packs its previous version.
      else if (selfKnown && st.st_dev == self.st_dev && st.st_ino == self.st_ino)
        it = files.erase(it);
      else
        ++it;
    }
    return files;
  }

  // Adds every file it can open; false when an entry can't be made at all.
  void addFiles(zip_t *archive, const ZeFs::Paths &files) const
  {
    const std::string zipName = zipPath.file().str();
    for (const ZePath &file : files)
    {
      // libzip opens the file only when the archive is written; an unreadable one would fail the whole archive.
      const int fd = open(file.noLongPrefixPath(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0)
      {
        logdbg("Couldn't open file %s, error %d", file.str().c_str(), errno);
        continue;
      }
      close(fd);
      zip_source_t *source = zip_source_file(archive, file.noLongPrefixPath(), 0, -1);
      if (!source)
      {
        logdbg("Couldn't open file %s, error %d", file.str().c_str(), zip_error_code_zip(zip_get_error(archive)));
        continue;
      }
      const std::string name = ZePath::relative(file, folder).str();
      const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
      if (index < 0)
      {
        zip_source_free(source);
        logdbg("Couldn't zip %s", file.str().c_str());
        continue;
      }
      // Deflate at zlib's usual level 6: libzip's own default is the much slower level 9.
      zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 6);
      logdbg("%s added to %s #%lld", name.c_str(), zipName.c_str(), (long long)index);
    }
  }

  // Flushes the written temporary archive and renames it over the target; false (temporary removed) on failure.
  bool install(const ZePath &temp) const
  {
    const int fd = open(temp.noLongPrefixPath(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
      // libzip writes no file for an archive without entries; the old archive goes as it would in place.
      if (errno == ENOENT) return ZeFs::removeFile(zipPath) || !ZeFs::fileExists(zipPath);
      logdbg("Couldn't open %s, error %d", temp.str().c_str(), errno);
      return false;
    }
    const bool synced = fsync(fd) == 0;
    close(fd);
    if (!synced || rename(temp.noLongPrefixPath(), zipPath.noLongPrefixPath()) != 0)
    {
      logdbg("Couldn't write %s, error %d", zipPath.str().c_str(), errno);
      ZeFs::removeFile(temp);
      return false;
    }
    const int dir = open(zipPath.base().str().empty() ? "." : zipPath.base().noLongPrefixPath(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0)
    {
      fsync(dir);
      close(dir);
    }
    return true;
  }

  bool zip() const
  {
    const ZeFs::Paths files = listFiles();
    if (files.empty())
    {
      logdbg("No files found in %s, nothing to zip", folder.str().c_str());
      return false;
    }
    if (stopEvent.check()) return false;

    // The archive goes to a new file beside the target, so the old one stays whole until the rename.
    const ZePath temp = ZeFs::getInexistentFilename(zipPath);
    // The temporary file is private; the archive gets the mode of the one it replaces, or a new file's.
    struct stat old;
    if (!temp.str().empty())
      chmod(temp.noLongPrefixPath(), stat(zipPath.noLongPrefixPath(), &old) == 0 ? old.st_mode & 07777 : newFileMode());
    int error = ZIP_ER_OPEN;
    zip_t *archive =
        temp.str().empty() ? nullptr : zip_open(temp.noLongPrefixPath(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
    {
      logdbg("Couldn't open %s, error %d", zipPath.str().c_str(), error);
      if (!temp.str().empty()) ZeFs::removeFile(temp);
      return false;
    }
    addFiles(archive, files);
    if (zip_close(archive) != 0)
    {
      // A failed write is no archive: reported as a failure, the old archive kept.
      logdbg("Couldn't write %s: %s", zipPath.str().c_str(), zip_strerror(archive));
      zip_discard(archive);
      ZeFs::removeFile(temp);
      return false;
    }
    return install(temp);
  }
};

// One rule of cleanupLogs; an absent limit is no limit.
struct LogRule
{
  ZePath folder;
  std::optional<int32_t> days, keepCount, maxSizeMiB;
};

// A file of a log folder; ordered oldest first, ties by path.
struct LogFile
{
  ZePath path;
  int64_t time;
  int64_t size;
  bool operator<(const LogFile &o) const { return std::tie(time, path) < std::tie(o.time, o.path); }
};

class LogCleaner final : public ZeBetterThread
{
public:
  explicit LogCleaner(std::vector<LogRule> rules) : ZeBetterThread("Obsolete log cleaner"), rules(std::move(rules)) {}
  ~LogCleaner() override
  {
    stopEvent.set();
    doneEvent.wait(-1);
  }

  void action() override
  {
    const int64_t now = time(nullptr);
    for (const LogRule &rule : rules)
      if (stopped(*this) || !clean(rule, now)) return;
  }

private:
  std::vector<LogRule> rules;

  static void remove(const LogFile &file)
  {
    if (ZeFs::removeFile(file.path)) logdbg("Obsolete file %s removed", file.path.str().c_str());
  }

  // One rule; false when the job was stopped.
  bool clean(const LogRule &rule, int64_t now)
  {
    logdbg("Looking for obsolete logs in %s...", rule.folder.str().c_str());
    std::set<LogFile> files;
    for (const ZePath &path : ZeFs::findFilesNoFollow(rule.folder, "*", true))
    {
      struct stat st
      {
      };
      if (isLink(path, st))
        logdbg("Symbolic link %s skipped", path.str().c_str());
      else
        files.insert({path, int64_t(st.st_mtime), int64_t(st.st_size)});
      if (stopped(*this)) return false;
    }

    for (auto it = files.begin(); it != files.end();)
    {
      if (stopped(*this)) return false;
      const bool tooBig = rule.maxSizeMiB && it->size > int64_t(*rule.maxSizeMiB) * 1048576;
      const bool tooOld = rule.days && it->time < now - int64_t(*rule.days) * 86400;
      if (!tooBig && !tooOld)
      {
        ++it;
        continue;
      }
      remove(*it);
      it = files.erase(it);
    }
    if (stopped(*this)) return false;

    if (!rule.keepCount || *rule.keepCount < 0 || size_t(*rule.keepCount) >= files.size()) return true;
    size_t surplus = files.size() - size_t(*rule.keepCount);
    for (auto it = files.begin(); surplus > 0; ++it, --surplus) remove(*it);
    return true;
  }
};

// Item `index` of the array at the top of the stack as a whole number: floats cut toward zero (clamped to the
// 32-bit range); none when absent or not a number.
std::optional<int32_t> ruleNumber(HSQUIRRELVM vm, SQInteger index)
{
  std::optional<int32_t> value;
  sq_pushinteger(vm, index);
  if (SQ_FAILED(sq_rawget(vm, -2))) return value;
  SQInteger i = 0;
  SQFloat f = 0;
  if (sq_gettype(vm, -1) == OT_INTEGER && SQ_SUCCEEDED(sq_getinteger(vm, -1, &i)))
    value = int32_t(i);
  else if (sq_gettype(vm, -1) == OT_FLOAT && SQ_SUCCEEDED(sq_getfloat(vm, -1, &f)))
    value = int32_t(std::trunc(std::fmin(std::fmax(double(f), double(INT32_MIN)), double(INT32_MAX))));
  sq_pop(vm, 1);
  return value;
}

// The rule of the array at the top of the stack; none when it is to be skipped.
std::optional<LogRule> readRule(HSQUIRRELVM vm)
{
  if (sq_gettype(vm, -1) != OT_ARRAY) return std::nullopt;
  std::string folder;
  sq_pushinteger(vm, 0);
  if (SQ_SUCCEEDED(sq_rawget(vm, -2)))
  {
    if (SQ_SUCCEEDED(sq_tostring(vm, -1)))
    {
      const SQChar *text = nullptr;
      if (SQ_SUCCEEDED(sq_getstring(vm, -1, &text)) && text) folder = text;
      sq_pop(vm, 1);
    }
    sq_pop(vm, 1);
  }
  if (folder.empty()) return std::nullopt;
  LogRule rule{ZePath(folder), ruleNumber(vm, 1), ruleNumber(vm, 2), ruleNumber(vm, 3)};
  // A rule without limits, or with three zero limits, deletes nothing on purpose: it is ignored.
  const bool noLimits = !rule.days && !rule.keepCount && !rule.maxSizeMiB;
  const bool zeros = rule.days == 0 && rule.keepCount == 0 && rule.maxSizeMiB == 0;
  if (noLimits || zeros || refused(rule.folder)) return std::nullopt;
  return rule;
}
} // namespace

namespace api
{
void removeTree(const char *folder, const Sqrat::Object &callback)
{
  startRemove("Async remove tree", folder, callback, emptyFolder);
}

void removeEmptySubfolders(const char *folder, const Sqrat::Object &callback)
{
  startRemove("Async remove empty subfolders", folder, callback, pruneFolder);
}

void zipFolder(const char *folder, const char *zipPath, const Sqrat::Object &callback)
{
  if (!folder || !*folder || !zipPath || !*zipPath || callback.IsNull()) return;
  ZePath from{std::string(folder)};
  if (!ZeFs::fileExists(from))
  {
    logdbg("Folder %s doesn't exist, nothing to zip", folder);
    return;
  }
  running_threads.add(new ZipThread(std::move(from), ZePath(std::string(zipPath)), callback));
}

void cleanupLogs(const Sqrat::Object &rules)
{
  if (rules.GetType() != OT_ARRAY) return;
  HSQUIRRELVM vm = rules.GetVM();
  std::vector<LogRule> list;
  sq_pushobj(vm, rules.GetObject());
  const SQInteger count = sq_getsize(vm, -1);
  for (SQInteger i = 0; i < count; i++)
  {
    sq_pushinteger(vm, i);
    if (SQ_FAILED(sq_rawget(vm, -2))) break;
    const bool end = sq_gettype(vm, -1) == OT_NULL;
    if (!end)
      if (std::optional<LogRule> rule = readRule(vm)) list.push_back(std::move(*rule));
    sq_pop(vm, 1);
    if (end) break;
  }
  sq_pop(vm, 1);
  running_threads.add(new LogCleaner(std::move(list)));
}

Sqrat::Object resolutions(HSQUIRRELVM vm, int minWidth, int minHeight)
{
  std::set<std::pair<int, int>> modes;
  linux_get_resolutions(modes);
  Sqrat::Array result(vm, 0);
  bool any = false;
  char text[32];
  for (const auto &[w, h] : modes)
  {
    if (w < minWidth || h < minHeight) continue;
    snprintf(text, sizeof(text), "%d x %d", w, h);
    result.Append(text);
    any = true;
  }
  if (!any)
  {
    snprintf(text, sizeof(text), "%d x %d", minWidth, minHeight);
    result.Append(text);
  }
  return result;
}
} // namespace api
