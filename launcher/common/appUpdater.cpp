// The application and plugin updater: queries over the SDK HTTP client, signed packages, safe zip installs.
#include "appUpdater.h"

#include "zipSign.h"

#include <debug/kor_log.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeUrl.h>
#include <zenmo2/zeZepmaster.h>

#include <zip.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
bool isHttps(const std::string &url)
{
  return strncasecmp(url.c_str(), "https://", 8) == 0;
}

bool writeAll(int fd, const char *data, size_t size)
{
  while (size > 0)
  {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Writes the bytes into the new file at `path` (O_EXCL, no links followed) and flushes them to disk.
bool writeNewFile(const std::string &path, const std::vector<char> &data, mode_t mode, bool exists)
{
  int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (exists ? O_TRUNC : O_CREAT | O_EXCL);
  int fd = open(path.c_str(), flags, mode);
  if (fd < 0) return false;
  bool ok = writeAll(fd, data.data(), data.size()) && fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

std::string realFolder(const std::string &path)
{
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool inside(const std::string &path, const std::string &root)
{
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root == "/" || path[root.size()] == '/'));
}

// The path under `root`: relative, without "..", backslashes or empty names.
bool safeRelative(const std::string &name)
{
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
  std::vector<std::string> parts;
  ZePath(name).splitPath(parts);
  for (const std::string &p : parts)
    if (p == "..") return false;
  return true;
}

// `path` lies in `root` (lexically) and no existing component of it below root is a link leading out of root.
bool staysInside(const ZePath &path, const ZePath &root, const std::string &realRoot)
{
  ZePath simple = path;
  simple.simplify();
  if (!inside(simple.str(), root.str()) || simple.str() == root.str()) return false;
  std::string rel = simple.str().substr(root.str().size() + 1);
  for (const ZePath &part : ZePath(rel).tree())
  {
    std::string p = root.str() + "/" + part.str();
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) break; // the rest doesn't exist yet
    if (!S_ISLNK(st.st_mode)) continue;
    std::string real = realFolder(p);
    if (real.empty() || !inside(real, realRoot)) return false;
  }
  return true;
}

// Keeps the current file as "<root>/.obsolete/<name>.<random>" (the layout of the downloader's obsolete files) by a
// second link, so the target itself always holds either the old or the new content.
bool linkToObsolete(const ZePath &file, const ZePath &root, ZePath &out)
{
  ZePath folder = ZePath::combine(root, ".obsolete");
  if (!ZeFs::dirExists(folder) && !ZeFs::createTree(folder))
  {
    logdbg("Couldn't create folder %s", folder.str().c_str());
    return false;
  }
  static thread_local std::mt19937 rnd{std::random_device{}()};
  for (int attempt = 0; attempt < 1000; attempt++)
  {
    out = ZePath::combine(folder, file.file().str() + "." + std::to_string(rnd() & 0x7FFFFFFF));
    if (link(file.str().c_str(), out.str().c_str()) == 0) return true;
    if (errno != EEXIST) break;
  }
  logdbg("Couldn't rename %s to %s", file.str().c_str(), out.str().c_str());
  return false;
}

struct PlannedEntry
{
  zip_uint64_t index;
  std::string name;
  ZePath target;
  bool folder;
  uint64_t size;
  time_t mtime;
};

// What an install changed, to be undone on failure.
struct Changes
{
  std::vector<std::pair<ZePath, ZePath>> backups; // target -> backup, in order
  std::vector<std::string> createdFiles;
  std::vector<std::string> createdFolders;

  // Creates the missing folders of `folder` under `root`, recording each.
  bool makeFolders(const ZePath &folder, const ZePath &root)
  {
    std::string rel = folder.str().size() > root.str().size() ? folder.str().substr(root.str().size() + 1) : "";
    for (const ZePath &part : ZePath(rel).tree())
    {
      if (part.str().empty()) continue;
      std::string p = root.str() + "/" + part.str();
      if (mkdir(p.c_str(), 0755) == 0)
        createdFolders.push_back(p);
      else if (errno != EEXIST)
        return false;
    }
    return true;
  }

  // Writes `data` as a new file beside `file` (flushed, mode 0644), keeps the current file in ".obsolete" under
  // `root` and renames the new one over it, recording each change. False when a step fails, with nothing of this
  // file left behind but what is recorded.
  bool replaceFile(const ZePath &file, const std::vector<char> &data, const ZePath &root)
  {
    if (!makeFolders(file.base(), root)) return false;
    // The new file is complete on disk before the old one is moved aside and it takes its place.
    ZePath temp = ZeFs::getInexistentFilename(ZePath(file.str() + ".new"));
    if (temp.str().empty() || !writeNewFile(temp.str(), data, 0644, true))
    {
      if (!temp.str().empty()) unlink(temp.str().c_str());
      return false;
    }
    chmod(temp.str().c_str(), 0644);
    struct stat old;
    bool existed = lstat(file.str().c_str(), &old) == 0;
    ZePath backup;
    if (existed && (!S_ISREG(old.st_mode) || !linkToObsolete(file, root, backup)))
    {
      unlink(temp.str().c_str());
      return false;
    }
    if (existed) backups.push_back({file, backup});
    if (rename(temp.str().c_str(), file.str().c_str()) != 0)
    {
      unlink(temp.str().c_str());
      return false;
    }
    if (!existed) createdFiles.push_back(file.str());
    return true;
  }

  // Undoes every recorded change: created files removed, replaced ones put back in order, created folders removed,
  // and the ".obsolete" folder under `root` too when it did not exist before the install.
  void rollBack(const ZePath &root, bool hadObsolete)
  {
    if (backups.empty() && createdFiles.empty() && createdFolders.empty()) return;
    logdbg("Update failed, restoring files from backup");
    for (auto it = createdFiles.rbegin(); it != createdFiles.rend(); ++it)
      if (unlink(it->c_str()) != 0) logdbg("Couldn't remove %s", it->c_str());
    for (const auto &b : backups)
    {
      if (ZeFs::moveFile(b.second, b.first, true))
        logdbg("Restored %s from %s", b.first.str().c_str(), b.second.str().c_str());
      else
        logdbg("Couldn't rename %s to %s", b.second.str().c_str(), b.first.str().c_str());
    }
    for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it) rmdir(it->c_str());
    if (!hadObsolete) rmdir(ZePath::combine(root, ".obsolete").str().c_str());
  }
};

// The package written to a new file (mode 0600) under `temp`, named after the application; an empty path when none
// can be made or written, or the update was stopped before or after the write.
ZePath savePackage(const AppUpdater &u, const std::vector<char> &data, const ZePath &temp)
{
  ZePath package = ZePath::combine(temp, u.getAppId());
  package.setExt(".zip");
  package = ZeFs::getInexistentFilename(package); // made with O_CREAT | O_EXCL, mode 0600
  if (package.str().empty() || u.appUpdateStopped()) return ZePath();
  if (!writeNewFile(package.str(), data, 0600, true) || u.appUpdateStopped()) return ZePath();
  return package;
}

// The zip over the verified bytes in memory, opened with consistency checks; null, logged, when it doesn't open.
zip_t *openZip(const std::vector<char> &data, const char *packageName)
{
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t *src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  zip_t *zip = src ? zip_open_from_source(src, ZIP_CHECKCONS, &err) : nullptr;
  if (!zip)
  {
    logdbg("Couldn't open %s, error %d", packageName, zip_error_code_zip(&err));
    if (src) zip_source_free(src);
  }
  zip_error_fini(&err);
  return zip;
}

// The entries to install, in package order, each checked before anything is written: a safe relative name that is
// no link, a target the updater accepts (a refused file is skipped) that stays inside the target folder and is
// named once, within the file and package size limits. False, logged, at the first entry that fails.
bool planEntries(const AppUpdater &u, zip_t *zip, const ZePath &target, const char *packageName,
                 std::vector<PlannedEntry> &plan)
{
  std::string realRoot = realFolder(target.str());
  if (realRoot.empty())
  {
    logdbg("Couldn't find the target folder %s", target.str().c_str());
    return false;
  }
  std::set<ZePath> targets;
  uint64_t total = 0;
  zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; i++)
  {
    zip_stat_t st;
    if (zip_stat_index(zip, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
      continue;
    std::string name = st.name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(zip, zip_uint64_t(i), 0, &opsys, &attr);
    bool link = opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
    if (!safeRelative(name) || link)
    {
      logdbg("Refused update %s: unsafe entry %s", packageName, name.c_str());
      return false;
    }
    bool folder = name.back() == '/';
    ZePath to = ZePath::combine(target, name);
    if (!folder && !u.canUpdateFile(to))
    {
      logdbg("Skipped update of %s", to.str().c_str());
      continue;
    }
    to.simplify();
    total += st.size;
    if (!staysInside(to, target, realRoot) || !targets.insert(to).second || st.size > u.maxFileSize ||
        total > u.maxPackageSize)
    {
      logdbg("Refused update %s: entry %s (%s)", packageName, name.c_str(), to.str().c_str());
      return false;
    }
    plan.push_back({zip_uint64_t(i), name, to, folder, st.size, (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0});
  }
  return true;
}

// The whole entry read into `buffer`: exactly its size and nothing after it; false, logged, otherwise.
bool readEntry(zip_t *zip, const PlannedEntry &e, const char *packageName, std::vector<char> &buffer)
{
  zip_file_t *f = zip_fopen_index(zip, e.index, 0);
  if (!f)
  {
    logdbg("Couldn't open file %s in %s. Error %d (%s)", e.name.c_str(), packageName,
           zip_error_code_zip(zip_get_error(zip)), zip_strerror(zip));
    return false;
  }
  buffer.resize(e.size);
  char extra;
  bool read = zip_fread(f, buffer.data(), e.size) == zip_int64_t(e.size) && zip_fread(f, &extra, 1) == 0;
  zip_fclose(f);
  if (!read) logdbg("Couldn't unpack file %s from %s", e.name.c_str(), packageName);
  return read;
}

// Installs the planned entries in order under `root`, recording every change; a file the updater refuses to write
// is skipped. False at the first failure or once the update is stopped.
bool installEntries(const AppUpdater &u, zip_t *zip, const std::vector<PlannedEntry> &plan, const ZePath &root,
                    const char *packageName, Changes &changes)
{
  std::vector<char> buffer;
  for (const PlannedEntry &e : plan)
  {
    if (u.appUpdateStopped()) return false;
    if (e.folder)
    {
      if (!changes.makeFolders(e.target, root)) return false;
      continue;
    }
    if (!readEntry(zip, e, packageName, buffer) || u.appUpdateStopped()) return false;
    // Refusal is decided before the old file is moved aside.
    if (!u.canWriteFile(e.target, buffer))
    {
      logdbg("Skipped update of %s", e.target.str().c_str());
      continue;
    }
    if (!changes.replaceFile(e.target, buffer, root)) return false;
    logdbg("Updated %s", e.target.str().c_str());
    if (e.mtime && !ZeFs::setFileTime(e.target, int64_t(e.mtime)))
      logdbg("Couldn't set time of %s", e.target.str().c_str());
  }
  return true;
}
} // namespace

AppUpdater::AppUpdater(const std::string &base_url, uint32_t retries) : downloadRetries(retries), baseUrl(base_url) {}

AppUpdater::AppUpdater(const std::string &base_url, const std::vector<std::string> &fallback_hosts, uint32_t retries)
    : downloadRetries(retries), baseUrl(base_url), fallbackHosts(fallback_hosts)
{
}

bool AppUpdater::onHttpStart(const std::string &)
{
  return true;
}

void AppUpdater::onHttpEnd(const std::string &) {}

void AppUpdater::onHttpProgress(const std::string &, int) {}

bool AppUpdater::canUpdateFile(ZePath &) const
{
  return true;
}

bool AppUpdater::canWriteFile(const ZePath &, std::vector<char> &) const
{
  return true;
}

void AppUpdater::checkAppVersion()
{
  // Every check starts again from the base address.
  useFallback = false;
  fallbackIndex = 0;
  sendVersionQuery();
}

void AppUpdater::sendVersionQuery()
{
  versionRequest = true;
  ZeHttp::Params params = {{"app_id", getAppId()}};
  ZeUrl url(baseUrl);
  url.append("/launcher/version.php");
  if (useFallback)
  {
    if (fallbackIndex < fallbackHosts.size())
    {
      useFallback = false;
      url.setHost(fallbackHosts[fallbackIndex++]);
    }
    else
      url.setHost(ZeUrl(fallbackAddress).host());
  }
  // Updates are only ever asked for over verified TLS.
  if (!isHttps(url.str()))
  {
    logdbg("Refused update address %s: not https", url.str().c_str());
    onAppVersionError(INSECURE_ADDRESS_ERROR);
    return;
  }
  ZeHttp::self()->get(url.str(), params, this);
}

void AppUpdater::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  if (versionRequest)
  {
    std::string installed = getAppVersion();
    onAppVersion(body.size() != installed.size() || memcmp(body.data(), installed.data(), body.size()) != 0);
    return;
  }
  // The MD5 comes from the same service as the package; only the signature vouches for it.
  if (!zipsign_check_mem(body))
  {
    logdbg("Update package of %s refused: its signature doesn't verify", getAppId().c_str());
    onAppUpdateError(SIGN_ERROR);
    return;
  }
  onAppUpdate(body, mimeType);
}

bool AppUpdater::onHttpHeaders(const std::string &, const std::map<std::string, std::string> &headers)
{
  for (const auto &h : headers)
    if (strcasecmp(h.first.c_str(), "Content-Type") == 0)
    {
      mimeType = h.second;
      break;
    }
  return true;
}

void AppUpdater::onHttpError(const std::string &url, int code)
{
  if (!versionRequest)
  {
    onAppUpdateError(code);
    return;
  }
  bool nextStep = fallbackIndex < fallbackHosts.size() || !fallbackAddress.empty();
  if (code == 42 || useFallback || !nextStep)
  {
    onAppVersionError(code);
    return;
  }
  logdbg("Couldn't work with %s, doing failback call", url.c_str());
  useFallback = true;
  sendVersionQuery();
}

void AppUpdater::downloadUpdate()
{
  versionRequest = false;
  std::string version = getAppVersion();
  ZeUrl url(baseUrl);
  url.append("/launcher/update.php");
  if (!isHttps(url.str()))
  {
    logdbg("Refused update address %s: not https", url.str().c_str());
    onAppUpdateError(INSECURE_ADDRESS_ERROR);
    return;
  }
  ZeHttp::Params params = {{"app_id", getAppId()}, {"consist", "1"}, {"ver", version.empty() ? "-" : version}};
  ZepmasterGetFile *fetch = new ZepmasterGetFile(int(downloadRetries), fallbackHosts,
                                                 fallbackAddress.empty() ? "" : ZeUrl(fallbackAddress).host());
  fetch->httpsOnly = true;
  if (!fetch->get(url.str(), params, this))
  {
    delete fetch;
    onAppUpdateError(42);
  }
}

bool AppUpdater::applyUpdate(const std::vector<char> &data, const std::string &mime, const ZePath &target,
                             const ZePath &temp) const
{
  std::string type = mime;
  if (type.empty() && data.size() > 4)
  {
    if (memcmp(data.data(), "PK\x03\x04", 4) == 0)
      type = "application/zip";
    else if (memcmp(data.data(), "MZ", 2) == 0)
      type = "application/octet-stream";
  }
  if (type == "application/zip") return applyZipUpdate(data, target, temp);
  logdbg("Unknown update MIME %s", type.c_str());
  return false;
}

bool AppUpdater::applyZipUpdate(const std::vector<char> &data, const ZePath &target, const ZePath &temp) const
{
  // The same guarantee for a derived class that installs by itself: nothing unsigned is written.
  if (!zipsign_check_mem(data))
  {
    logdbg("Update package of %s refused: its signature doesn't verify", getAppId().c_str());
    return false;
  }
  const ZePath package = savePackage(*this, data, temp);
  if (package.str().empty()) return false;
  const char *packageName = package.str().c_str();
  // The verified bytes are opened, not the file that was just written.
  zip_t *zip = openZip(data, packageName);
  if (!zip) return false;

  // Every entry is checked before anything is written.
  std::vector<PlannedEntry> plan;
  bool ok = planEntries(*this, zip, target, packageName, plan);
  Changes changes;
  const bool hadObsolete = ZeFs::dirExists(ZePath::combine(target, ".obsolete"));
  if (ok) ok = installEntries(*this, zip, plan, target, packageName, changes);
  zip_discard(zip);
  if (!ok) changes.rollBack(target, hadObsolete);
  return ok;
}
