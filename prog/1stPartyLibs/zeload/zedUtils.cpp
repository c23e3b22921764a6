// Downloader file utilities: side files, the update list, ".obsolete", times, masks, hashing, opening, sizing,
// copying, the contents cache, pack tags and system queries.
#include <zeload/zedDisk.h>
#include <zeload/zedFileReader.h>
#include <zeload/zedUtils.h>

#include <osApiWrappers/kor_direct.h>
#include <zenmo2/zeBencode.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeStr.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

ZedFileCalls zed_file_calls = {fseeko, fwrite, fflush, fclose, copy_file_range};

namespace
{
const size_t CHUNK = 1048576;

// Makes the folder and those above it that are missing; false logged with errno kept.
bool makeFolder(const ZePath &folder)
{
  if (folder.str().empty() || ZeFs::dirExists(folder)) return true;
  for (const ZePath &level : folder.tree())
  {
    if (mkdir(level.str().c_str(), 0777) == 0 || errno == EEXIST) continue;
    const int error = errno;
    ZeDebug::out("Couldn't create folder %s, error %d", folder.str().c_str(), error);
    errno = error;
    return false;
  }
  return true;
}

// A SHA-1 context of OpenSSL's EVP interface.
class Sha1Hasher final : public FileHasher
{
public:
  Sha1Hasher() : ctx(EVP_MD_CTX_new()) { ok = ctx && EVP_DigestInit_ex(ctx, md(), nullptr) == 1; }
  ~Sha1Hasher() { EVP_MD_CTX_free(ctx); }
  Sha1Hasher(const Sha1Hasher &) = delete;
  Sha1Hasher &operator=(const Sha1Hasher &) = delete;

  void update(const char *data, size_t count) override
  {
    if (ok && count) ok = EVP_DigestUpdate(ctx, data, count) == 1;
  }
  // The 20-byte digest; empty when OpenSSL failed.
  std::vector<char> digest()
  {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (!ok || EVP_DigestFinal_ex(ctx, out, &size) != 1) return std::vector<char>();
    return std::vector<char>(out, out + size);
  }

private:
  // Fetched once: an implicit fetch on every init costs more than hashing a small piece.
  static const EVP_MD *md()
  {
    static EVP_MD *sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return sha1;
  }
  EVP_MD_CTX *ctx;
  bool ok;
};

// The zeros of zed_zero_filled_sha1: one buffer per thread, so no thread frees what another hashes from.
thread_local std::vector<char> zeroFilled;
} // namespace

ZePath zed_get_resume_file_path(const ZePath &zep)
{
  return ZePath(zep.str() + ".resume");
}

ZePath zed_get_update_file_path(const ZePath &zep)
{
  return ZePath(zep.str() + ".update");
}

ZePath zed_get_old_zep_path(const ZePath &zep)
{
  return ZePath(zep.noExt().str() + "_old.zep");
}

bool zed_save_file_list(const ZePath &zep, ZedStrings &list)
{
  if (list.strings.empty()) return true;
  std::string text = "l";
  for (const std::string &entry : list.strings)
  {
    text += std::to_string(entry.size());
    text += ':';
    text += entry;
  }
  text += 'e';
  return ZeFs::saveFile(zed_get_update_file_path(zep), text);
}

ZedStrings *zed_load_file_list(const ZePath &zep)
{
  ZeBencode decoder;
  if (!decoder.decode(zed_get_update_file_path(zep))) return nullptr;
  ZedStrings *list = new ZedStrings;
  for (const ZeParserVal &entry : decoder.root.a()) list->strings.push_back(entry.s());
  return list;
}

bool zed_remove_file_list(const ZePath &zep)
{
  ZePath path = zed_get_update_file_path(zep);
  if (!ZeFs::fileExists(path)) return true;
  if (ZeFs::removeFile(path)) return true;
  ZeDebug::out("Couldn't remove file %s", path.str().c_str());
  return false;
}

bool zed_move_to_obsolete(const ZePath &file, const ZePath &root, ZePath &out)
{
  ZePath folder(root, ZePath(std::string(".obsolete")));
  const ZedFolder into(root);
  if (!ZeFs::dirExists(folder) && !into.makeFolder(folder))
  {
    ZeDebug::out("Couldn't create folder %s", folder.str().c_str());
    return false;
  }
  const std::string name = file.file().str();
  do out = ZePath::combine(folder, name + "." + std::to_string(rand()));
  while (ZeFs::fileExists(out));
  // A file below the root moves as a write below it does; one the caller names elsewhere is where it chose. A link
  // moves as itself.
  const ZedFolder from = zed_lies_below(file, root) ? into : ZedFolder(file.base());
  if (!ZedFolder::move(from, file, into, out, true))
  {
    ZeDebug::out("Couldn't rename %s to %s", file.str().c_str(), out.str().c_str());
    return false;
  }
  ZeDebug::out("%s renamed to %s", file.str().c_str(), out.str().c_str());
  return true;
}

bool zed_move_to_obsolete(const ZePath &file, const ZePath &root)
{
  ZePath out;
  return zed_move_to_obsolete(file, root, out);
}

bool zed_clear_obsolete(const ZePath &root, const ZeEvent *stop)
{
  // Never following a link: one parked here is removed as itself, and what it points to stays.
  ZeFs::Paths files = ZeFs::findFilesNoFollow(ZePath(root, ZePath(std::string(".obsolete"))), "*", true);
  if (stop && stop->check()) return false;
  const ZedFolder game(root);
  bool ok = true;
  for (const ZePath &file : files)
  {
    if (game.remove(file))
      ZeDebug::out("Obsolete %s removed", file.str().c_str());
    else
    {
      ZeDebug::out("Couldn't remove obsolete %s", file.str().c_str());
      ok = false;
    }
    if (stop && stop->check()) return false;
  }
  return ok;
}

bool zed_file_size_and_time(const ZePath &path, int64_t &size, int64_t &time)
{
  struct stat st;
  if (stat(path.str().c_str(), &st) != 0)
  {
    size = time = 0;
    return false;
  }
  size = int64_t(st.st_size);
  time = int64_t(st.st_mtime);
  return true;
}

namespace
{
// A pass over [0, count) that the caller and its helpers take ranges of. A helper that starts once the caller has
// closed the pass does nothing, so the caller waits only for the helpers that joined it.
struct RangePass
{
  const std::function<void(size_t, size_t)> *job;
  size_t count, chunk;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable idle;
  size_t active = 0;
  bool closed = false;

  void work()
  {
    for (size_t from; (from = next.fetch_add(chunk)) < count;) (*job)(from, std::min(count, from + chunk));
  }
  void help()
  {
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (closed) return;
      active++;
    }
    work();
    std::lock_guard<std::mutex> hold(mutex);
    if (--active == 0) idle.notify_all();
  }
};

// The helpers of every pass: started once and kept, so a pass costs no thread start and end (each end gives its
// stack back with a TLB shootdown on every core the process runs on). Never destroyed: threads blocked in their
// wait at exit hold nothing. A forked child has none of them and starts threads of its own, as without helpers.
ZedWorkPool *rangeHelpers()
{
  static const pid_t owner = getpid();
  static ZedWorkPool *pool = []
  {
    auto *made = new ZedWorkPool;
    try
    {
      made->start(int(std::max(1u, std::thread::hardware_concurrency()) - 1), "zed-helper");
    }
    catch (const std::system_error &)
    {
      // Fewer threads than asked for (or none): the passes take what started.
    }
    return made;
  }();
  return getpid() == owner && pool->size() > 0 ? pool : nullptr;
}

// The pass without the kept helpers: threads of its own.
void runWithOwnThreads(RangePass &pass, size_t helpers)
{
  std::vector<std::thread> started;
  try
  {
    for (size_t t = 0; t < helpers; t++) started.emplace_back([&pass] { pass.work(); });
  }
  catch (const std::system_error &)
  {
    // No thread to be had: the ones started and this one do the work.
  }
  pass.work();
  for (std::thread &thread : started) thread.join();
}
} // namespace

void zed_for_each_range(size_t count, size_t chunk, const std::function<void(size_t, size_t)> &job, size_t threads)
{
  chunk = std::max<size_t>(1, chunk);
  const size_t helpers = std::min<size_t>(
      {std::max<size_t>(threads, 1) - 1, std::max(1u, std::thread::hardware_concurrency()) - 1, count / chunk});
  auto pass = std::make_shared<RangePass>();
  pass->job = &job;
  pass->count = count;
  pass->chunk = chunk;
  ZedWorkPool *pool = helpers ? rangeHelpers() : nullptr;
  if (!pool) return runWithOwnThreads(*pass, helpers);
  for (size_t t = 0; t < helpers; t++) pool->push([pass] { pass->help(); });
  pass->work();
  std::unique_lock<std::mutex> hold(pass->mutex);
  pass->closed = true;
  pass->idle.wait(hold, [&] { return pass->active == 0; });
}

void zed_for_each_parallel(size_t count, const std::function<void(size_t)> &job, size_t threads)
{
  constexpr size_t CHUNK = 256; // indices a thread takes at a time
  zed_for_each_range(
      count, CHUNK,
      [&](size_t from, size_t to)
      {
        for (size_t i = from; i < to; i++) job(i);
      },
      threads);
}

bool zed_compare_file_time(int64_t wanted, int64_t actual, bool fat32)
{
  if (!fat32 || wanted % 2 == 0) return wanted == actual;
  return actual == wanted + 1 || actual == wanted - 1;
}

bool zed_set_file_time(const ZePath &path, int64_t time, bool fat32, const ZedFolder *root)
{
  if (time == 0)
  {
    ZeDebug::out("File %s time is 0, nothing to set", path.str().c_str());
    return false;
  }
  const int64_t current = ZeFs::getFileTime(path);
  if (fat32 && time % 2 != 0)
  {
    if (current == time + 1 || current == time - 1) return true;
  }
  else if (current == time)
    return true;
  if (!(root ? root->setTime(path, time) : ZeFs::setFileTime(path, time)))
  {
    const int error = errno;
    ZeDebug::out("Couldn't set time for file %s", path.str().c_str());
    errno = error;
    return false;
  }
  ZeDebug::out("Set file %s time %lld", path.str().c_str(), (long long)time);
  return true;
}

bool zed_is_fat32(const ZePath &)
{
  return false;
}

void zed_check_for_lock_error(const ZePath &) {}

static bool mask_matches(const ZePath &path, const ZePath &mask)
{
  return path.match(mask) || path.fileMatch(mask);
}

bool zed_mask_match(const ZePath &path, const std::set<std::string> &masks)
{
  for (const std::string &mask : masks)
    if (mask_matches(path, ZePath(mask))) return true;
  return false;
}

bool zed_mask_match_normalised(const ZePath &path, const std::vector<ZePath> &masks)
{
  for (const ZePath &mask : masks)
    if (mask_matches(path, mask)) return true;
  return false;
}

bool zed_remove_file_not_exist_not_error(const ZePath &path, bool log, const ZedFolder *root)
{
  if (root ? root->remove(path) : ZeFs::removeFile(path))
  {
    if (log) ZeDebug::out("Removed file %s", path.str().c_str());
    return true;
  }
  return !ZeFs::fileExists(path);
}

bool zed_delete_file(const ZePath &path, bool &missing, const ZedFolder &root)
{
  missing = false;
  if (root.remove(path)) return true;
  missing = errno == ENOENT || errno == ENOTDIR;
  return false;
}

bool zed_lies_below(const ZePath &target, const ZePath &folder)
{
  ZePath inside = folder, simple = target;
  inside.simplify();
  simple.simplify();
  return inside.isRootOf(simple);
}

bool zed_mark_executable(const ZePath &path, const ZedFolder *root)
{
  struct stat st;
  if (stat(path.str().c_str(), &st) != 0)
  {
    ZeDebug::out("Couldn't get file attributes of %s", path.str().c_str());
    return false;
  }
  const mode_t mode = (st.st_mode & 07777) | 0111;
  if (!(root ? root->setMode(path, mode) : chmod(path.str().c_str(), mode) == 0))
  {
    ZeDebug::out("Couldn't set +x attribute to %s", path.str().c_str());
    return false;
  }
  return true;
}

bool hash_file(const ZePath &path, FileHasher &hasher)
{
  const int64_t size = ZeFs::getFileSize(path);
  if (size < 0) return false;
  if (size == 0) return true;
  ZedFileReader reader;
  if (!reader.open(path, long(size), 0)) return false;
  std::vector<char> buffer(CHUNK);
  for (int64_t done = 0; done < size;)
  {
    const long chunk = long(std::min<int64_t>(size - done, int64_t(CHUNK)));
    if (!reader.read(buffer.data(), long(done), chunk)) return false;
    hasher.update(buffer.data(), size_t(chunk));
    done += chunk;
  }
  return true;
}

std::string zed_sha1_file(const ZePath &path)
{
  Sha1Hasher hasher;
  if (!hash_file(path, hasher)) return std::string();
  std::vector<char> digest = hasher.digest();
  return ZeStr::hexString(digest.data(), digest.size());
}

std::vector<char> zed_sha1(const char *data, size_t count)
{
  Sha1Hasher hasher;
  hasher.update(data, count);
  return hasher.digest();
}

std::vector<char> zed_zero_filled_sha1(const char *data, size_t count, size_t total)
{
  Sha1Hasher hasher;
  hasher.update(data, count);
  // The zeros go in from a buffer of at most 64 KiB, reused: a thread keeps no piece-sized buffer of them.
  constexpr size_t CHUNK = 64 << 10;
  const size_t zeros = total > count ? total - count : 0;
  if (zeroFilled.size() < std::min(zeros, CHUNK)) zeroFilled.resize(std::min(zeros, CHUNK));
  for (size_t left = zeros; left > 0; left -= std::min(left, CHUNK))
    hasher.update(zeroFilled.data(), std::min(left, CHUNK));
  return hasher.digest();
}

void zed_clear_zero_filled_sha1_buf()
{
  std::vector<char>().swap(zeroFilled);
}

std::string zed_sha1_string(const char *data, size_t count)
{
  std::vector<char> digest = zed_sha1(data, count);
  return ZeStr::hexString(digest.data(), digest.size());
}

int zed_open_fd(const ZePath &path, bool forWriting, const ZedFolder *root)
{
  int fd = -1;
  if (forWriting && root)
  {
    fd = root->openForWriting(path);
    if (fd < 0 && errno == ZED_LEADS_OUT) return -1; // the refusal is logged
  }
  else
  {
    // A folder made for a read is a write too: below a root, through the seam.
    const ZePath folder = path.base();
    const bool made =
        root && !folder.str().empty() && !ZeFs::dirExists(folder) ? root->makeFolder(folder) : makeFolder(folder);
    if (!made) return -1;
    fd = open(path.str().c_str(), (forWriting ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0644);
  }
  if (fd < 0)
  {
    const int error = errno;
    ZeDebug::out("Couldn't open file %s for %s, errno %d", path.str().c_str(), forWriting ? "writing" : "reading",
                 error);
    errno = error;
  }
  return fd;
}

bool zed_open_file(ZeFileHandle &handle, const ZePath &path, bool forWriting, int64_t position, bool,
                   const ZedFolder *root)
{
  handle.reset();
  int fd = zed_open_fd(path, forWriting, root);
  if (fd < 0) return false;
  handle.reset(fdopen(fd, forWriting ? "r+b" : "rb"));
  if (!handle)
  {
    close(fd);
    return false;
  }
  if (position != 0 && zed_file_calls.seek(handle.get(), off_t(position), SEEK_SET) != 0)
  {
    ZeDebug::out("Couldn't set file %s position %lld, error %d", path.str().c_str(), (long long)position, errno);
    handle.reset();
    return false;
  }
  return true;
}

bool zed_set_file_pos(ZeFileHandle &handle, int64_t position)
{
  return handle && zed_file_calls.seek(handle.get(), off_t(position), SEEK_SET) == 0;
}

bool zed_set_file_size(ZeFileHandle &handle, int64_t size)
{
  if (!handle || zed_file_calls.flush(handle.get()) != 0) return false;
  return ftruncate(fileno(handle.get()), off_t(size)) == 0;
}

bool zed_write_file(ZeFileHandle &handle, const std::vector<char> &bytes)
{
  if (!handle) return false;
  return zed_file_calls.write(bytes.data(), 1, bytes.size(), handle.get()) == bytes.size();
}

bool zed_read_file(ZeFileHandle &handle, uint32_t count, std::vector<char> &bytes)
{
  if (!handle || bytes.size() < count) return false;
  return fread(bytes.data(), 1, count, handle.get()) == count;
}

bool zed_force_file_size(const ZePath &path, int64_t size, const ZedFolder *root)
{
  const int64_t old = ZeFs::getFileSize(path);
  if (old == size) return true;
  const int fd = zed_open_fd(path, true, root);
  if (fd < 0)
  {
    ZeDebug::out("Couldn't open file %s for truncate", path.str().c_str());
    return false;
  }
  const bool ok = ftruncate(fd, off_t(size)) == 0;
  close(fd);
  if (ok)
    ZeDebug::out("Truncated file %s from %lld to %lld", path.str().c_str(), (long long)old, (long long)size);
  else
    ZeDebug::out("Couldn't truncate file %s to size %lld", path.str().c_str(), (long long)size);
  return ok;
}

bool zed_truncate_bigger_file(const ZePath &path, int64_t size, const ZedFolder *root)
{
  if (ZeFs::getFileSize(path) <= size) return true;
  return zed_force_file_size(path, size, root);
}

bool zed_copy_file_async(const ZePath &source, const ZePath &destination, const ZeEvent &stop, bool createFolder,
                         const ZedFolder *root)
{
  const int64_t size = ZeFs::getFileSize(source);
  if (size < 0)
  {
    ZeDebug::out("Couldn't copy %s, file doesn't exist", source.str().c_str());
    return false;
  }
  ZePath folder = destination.base();
  if (!folder.str().empty() && !ZeFs::dirExists(folder))
  {
    if (!createFolder)
    {
      ZeDebug::out("Couldn't copy %s, folder %s doesn't exist", source.str().c_str(), folder.str().c_str());
      return false;
    }
    if (!(root ? root->makeFolder(folder) : makeFolder(folder))) return false;
  }
  if (stop.check()) return false;

  ZedFileReader reader;
  if (size > 0 && !reader.open(source, long(size), 0)) return false;
  ZeFileHandle out;
  if (!zed_open_file(out, destination, true, 0, false, root)) return false;

  // In the kernel (copy_file_range) until it is refused for these files, then through a buffer.
  bool inKernel = true;
  std::vector<char> buffer;
  for (int64_t done = 0; done < size;)
  {
    if (stop.check())
    {
      ZeDebug::out("Copying of %s terminated", source.str().c_str());
      return false;
    }
    const long chunk = long(std::min<int64_t>(size - done, int64_t(CHUNK)));
    if (inKernel)
    {
      off_t from = off_t(done), to = off_t(done);
      long left = chunk;
      errno = 0;
      while (left > 0)
      {
        ssize_t n = zed_file_calls.copyRange(fileno(reader.file.get()), &from, fileno(out.get()), &to, size_t(left), 0);
        if (n <= 0) break;
        left -= long(n);
      }
      if (left == 0)
      {
        done += chunk;
        continue;
      }
      const bool refused = errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP;
      if (left != chunk || !refused) return false; // a short source, a full disk or an I/O error
      inKernel = false;
      if (zed_file_calls.seek(out.get(), off_t(done), SEEK_SET) != 0) return false;
    }
    if (buffer.empty()) buffer.resize(CHUNK);
    if (!reader.read(buffer.data(), long(done), chunk)) return false;
    if (zed_file_calls.write(buffer.data(), 1, size_t(chunk), out.get()) != size_t(chunk)) return false;
    done += chunk;
  }
  // True means an exact copy: a longer old destination loses its tail, and the last buffered bytes must reach
  // the file (a full disk or an I/O error at flush or close is a failed write).
  if (zed_file_calls.flush(out.get()) != 0) return false;
  if (ftruncate(fileno(out.get()), off_t(size)) != 0) return false;
  return zed_file_calls.close(out.release()) == 0;
}

ZePath get_file_path_in_game_or_cache(const ZePath &game, const ZePath &cache, const ZePath &rel, bool *inCache)
{
  if (inCache) *inCache = false;
  ZePath inGame(game, rel);
  if (cache.str().empty() || ZeFs::fileExists(inGame)) return inGame;
  if (inCache) *inCache = true;
  return ZePath(cache, rel);
}

namespace
{
// ZedFolder::move, a failure logged with errno kept.
bool moveFile(const ZedFolder &from, const ZePath &source, const ZedFolder &to, const ZePath &target)
{
  if (ZedFolder::move(from, source, to, target)) return true;
  const int error = errno;
  ZeDebug::out("Couldn't rename %s to %s, error %d", source.str().c_str(), target.str().c_str(), error);
  errno = error;
  return false;
}
} // namespace

bool zed_push_file_to_cache(const ZePath &game, const ZePath &cache, const ZePath &rel, bool &moved)
{
  moved = false;
  ZePath source(game, rel), target(cache, rel);
  if (!ZeFs::fileExists(source)) return true;
  // A link in the game folder that stays inside moves the file it leads to; the link stays for the way back.
  const ZedFolder from(game), to(cache, game);
  const int64_t time = ZeFs::getFileTime(source);
  if (!moveFile(from, source, to, target)) return false;
  moved = true;
  to.setTime(target, time);
  ZeDebug::out(".zep cache push %s to %s", source.str().c_str(), target.str().c_str());
  return true;
}

bool zed_push_file_to_cache(const ZePath &game, const ZePath &cache, const ZePath &rel)
{
  bool moved;
  return zed_push_file_to_cache(game, cache, rel, moved);
}

bool zed_pop_file_from_cache(const ZePath &game, const ZePath &cache, const ZePath &rel, int64_t time, bool fat32)
{
  ZePath source(cache, rel), target(game, rel);
  const ZedFolder from(cache, game), to(game);
  if (ZeFs::fileExists(source))
  {
    // The time goes with the rename (within one file system): a file in the game folder always has it.
    if (time > 0 && !zed_set_file_time(source, time, fat32, &from)) return false;
    // One rename over an old game file: after a crash the file is in the cache or complete in the game folder.
    if (!moveFile(from, source, to, target)) return false;
    ZeDebug::out(".zep cache pop %s to %s", source.str().c_str(), target.str().c_str());
    return true;
  }
  // Already in the game folder: it is in place only with its time.
  if (time > 0 && ZeFs::fileExists(target) && !zed_compare_file_time(time, ZeFs::getFileTime(target), fat32))
    return zed_set_file_time(target, time, fat32, &to);
  return true;
}

const char *get_pack_name(const char *tag)
{
  if (!tag || strlen(tag) < 6 || kd_memicmp(tag, "pack_", 5) != 0) return nullptr;
  return tag + 5;
}

std::string get_pack_tag(const char *name)
{
  return std::string("pack_") + (name ? name : "");
}

std::string zed_hex_string(const std::vector<char> &bytes)
{
  return ZeStr::hexString(bytes.data(), bytes.size());
}

bool zed_supported_platform(const char *name)
{
  static const char *const platforms[] = {"pc",  "win64", "mac",      "linux",   "android", "ps4",
                                          "ps5", "xbone", "scarlett", "nswitch", "ios"};
  if (!name) return false;
  for (const char *platform : platforms)
    if (strcmp(name, platform) == 0) return true;
  return false;
}

void zed_get_open_files(std::vector<ZePath> &out)
{
  out.clear();
  char folder[64];
  snprintf(folder, sizeof(folder), "/proc/%d/fd/", int(getpid()));
  DIR *dir = opendir(folder);
  if (!dir) return;
  while (dirent *entry = readdir(dir))
  {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    std::string link = std::string(folder) + entry->d_name;
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof(target));
    if (n <= 0)
    {
      ZeDebug::out("Couldn't read link %s", link.c_str());
      continue;
    }
    out.push_back(ZePath(std::string(target, size_t(n))));
  }
  closedir(dir);
}

void zed_get_file_limits(int &soft, int &hard, int &third)
{
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
  {
    ZeDebug::out("getrlimit returned error %d", errno);
    return;
  }
  soft = limit.rlim_cur == RLIM_INFINITY ? -1 : int(limit.rlim_cur);
  hard = limit.rlim_max == RLIM_INFINITY ? -1 : int(limit.rlim_max);
  third = 1024;
}

ZePath zed_pack_file_path(const ZePath &packsFolder, const std::string &pack, const std::string &ext)
{
  if (ext == "ver") return ZePath(packsFolder, ZePath(pack)).setExt(ext);
  return ZePath(packsFolder, ZePath(pack + "." + ext));
}

bool zed_usable_pack_name(const std::string &pack)
{
  return !pack.empty() && pack != "." && pack != ".." &&
         pack.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool zed_write_pack_file(const ZePath &packsFolder, const std::string &pack, const std::string &ext,
                         const std::string &content)
{
  if (!zed_usable_pack_name(pack)) return false; // the name would reach outside the packs folder
  if (!ZeFs::dirExists(packsFolder) && !ZeFs::createTree(packsFolder)) return false;
  return ZeFs::saveFile(zed_pack_file_path(packsFolder, pack, ext), content);
}

bool zed_read_pack_version(const ZePath &packsFolder, const std::string &pack, std::string &version)
{
  std::vector<char> bytes;
  if (!ZeFs::loadFile(zed_pack_file_path(packsFolder, pack, "ver"), bytes)) return false;
  version.assign(bytes.begin(), bytes.end());
  return true;
}
