// The torrent storage over a project's game and cache folders: pieces mapped onto manifest files, positioned I/O on
// shared descriptors, and files moved into the game folder once all their pieces passed.
#include <zeload/zedLtDisk.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <util/kor_gccBogusRestrict.h>

#include <libtorrent/bitfield.hpp>
#include <libtorrent/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace lt = libtorrent;

namespace
{
// A list entry of the side keys, or null when the key is missing or no list.
const lt::entry::list_type *sideList(const lt::entry &keys, const char *key)
{
  if (keys.type() != lt::entry::dictionary_t) return nullptr;
  const lt::entry *e = keys.find_key(key);
  return e && e->type() == lt::entry::list_t ? &e->list() : nullptr;
}

// The first two integers of a "file sizes" entry; [0, 0] for an entry holding fewer.
void resumeSize(const lt::entry::list_type *sizes, size_t j, int64_t &size, int64_t &time)
{
  size = time = 0;
  if (!sizes || j >= sizes->size() || (*sizes)[j].type() != lt::entry::list_t) return;
  const lt::entry::list_type &l = (*sizes)[j].list();
  if (l.size() < 2 || l[0].type() != lt::entry::int_t || l[1].type() != lt::entry::int_t) return;
  size = l[0].integer();
  time = l[1].integer();
}

lt::storage_error resumeError(lt::error_code ec, int file)
{
  return lt::storage_error(ec, lt::file_index_t(file), lt::operation_t::check_resume);
}
} // namespace

void ZedPieceMap::init(const ZedZep &zep)
{
  const int64_t p = zep.pieceLength;
  // Sized once: a manifest of many small files has as many pieces, and doubling would leave a third unused.
  size_t count = 0;
  for (const ZedZep::File &file : zep.files)
    if (file.size > 0 && p > 0) count += size_t((file.size + p - 1) / p);
  pieces.reserve(pieces.size() + count);
  files.reserve(files.size() + zep.files.size());
  for (uint32_t i = 0; i < zep.files.size(); i++)
  {
    const int64_t s = zep.files[i].size;
    // The torrent gives an empty file no piece; an entry here would shift every later piece.
    if (s <= 0 || p <= 0)
    {
      files.emplace_back(~0u, ~0u);
      continue;
    }
    const uint32_t first = uint32_t(pieces.size());
    int64_t offset = 0;
    for (; offset + p < s; offset += p) pieces.push_back({i, uint32_t(p), offset});
    pieces.push_back({i, uint32_t(s - offset), offset});
    files.emplace_back(first, uint32_t(pieces.size() - 1));
  }
}

void ZedPieceMap::clear()
{
  pieces.clear();
  files.clear();
}

const ZedPiecePos &ZedPieceMap::mapPiece(unsigned piece) const
{
  return piece < pieces.size() ? pieces[piece] : none;
}

void ZedPieceMap::mapFile(unsigned long file, unsigned &first, unsigned &last) const
{
  first = last = ~0u;
  if (file >= files.size()) return;
  first = files[file].first;
  last = files[file].second;
}

void EventQueue::push(LtEvent event)
{
  {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back(std::move(event));
  }
  changed.notify_all();
}

bool EventQueue::pop(LtEvent &event, int ms)
{
  std::unique_lock<std::mutex> hold(mutex);
  if (!changed.wait_for(hold, std::chrono::milliseconds(ms), [this] { return !events.empty(); })) return false;
  event = std::move(events.front());
  events.pop_front();
  return true;
}

std::vector<LtEvent> EventQueue::drain()
{
  std::lock_guard<std::mutex> hold(mutex);
  std::vector<LtEvent> out(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  events.clear();
  return out;
}

bool EventQueue::wait(int ms)
{
  std::unique_lock<std::mutex> hold(mutex);
  return changed.wait_for(hold, std::chrono::milliseconds(ms), [this] { return !events.empty(); });
}

ZedFd::~ZedFd()
{
  if (fd >= 0) close(fd);
}

namespace
{
// Reads `count` bytes at `at`; past the end of the file zeros when `zerosPastEnd` (a file shorter than the manifest
// says then hashes as a sparse one would: its pieces are found missing), else a failure; false with errno set.
bool readAll(int fd, char *data, size_t count, int64_t at, bool zerosPastEnd)
{
  while (count > 0)
  {
    const ssize_t n = pread(fd, data, count, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
    {
      if (errno == 0) errno = EIO;
      return false;
    }
    if (n == 0)
    {
      // A peer is never sent zeros for bytes the file does not have.
      if (!zerosPastEnd)
      {
        errno = EIO;
        return false;
      }
      memset(data, 0, count);
      return true;
    }
    data += n;
    count -= size_t(n);
    at += n;
  }
  return true;
}

// Writes the buffers back to back at `at` in as few calls as the system allows; false with errno set as above.
// `done` receives the bytes written.
bool writeAll(int fd, iovec *v, int count, int64_t at, int64_t &done)
{
  done = 0;
  while (count > 0)
  {
    const ssize_t n = pwritev(fd, v, std::min(count, IOV_MAX), off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
    {
      if (n == 0 || errno == 0) errno = EIO;
      return false;
    }
    done += n;
    at += n;
    for (size_t left = size_t(n); left > 0;)
    {
      const size_t step = std::min(left, v->iov_len);
      v->iov_base = static_cast<char *>(v->iov_base) + step;
      v->iov_len -= step;
      left -= step;
      if (v->iov_len == 0) v++, count--;
    }
    while (count > 0 && v->iov_len == 0) v++, count--;
  }
  return true;
}
} // namespace

LtDisk::LtDisk(ZedZep &zep, ZePath &gameFolder, ZePath &cacheFolder, bool &sparseMode, bool &fileTimeTolerance)
    : zep(zep), gameFolder(gameFolder), cacheFolder(cacheFolder), fileTimeTolerance(fileTimeTolerance),
      sparseMode(sparseMode)
{
}

LtDisk::~LtDisk()
{
  closeFiles();
}

void LtDisk::init(int slots, EventQueue *queue)
{
  events = queue;
  if (storageToZep.empty()) initFs(slots);
}

void LtDisk::relayout(int slots)
{
  closeFiles();
  fileSlots.clear();
  storageToZep.clear();
  pieceMap.clear();
  filesComplete.resize(0);
  piecesDone.resize(0);
  pieceBytes.clear();
  hasAnyFile = false;
  initFs(slots);
}

size_t LtDisk::lastWithData(const ZedZep &zep)
{
  size_t last = 0;
  for (size_t i = 0; i < zep.files.size(); i++)
    if (zep.files[i].size > 0) last = i;
  return last;
}

int64_t LtDisk::padAfter(const ZedZep &zep, size_t i, size_t last)
{
  // The torrent pads no file that only empty files follow.
  const int64_t p = zep.pieceLength, rest = p > 0 ? zep.files[i].size % p : 0;
  return i < last && rest != 0 ? p - rest : 0;
}

bool LtDisk::layoutFits(const ZedZep &zep, const lt::file_storage &files, std::string &why)
{
  const size_t last = lastWithData(zep);
  const int count = files.num_files();
  int f = 0;
  KOR_GCC12_BOGUS_RESTRICT_BEGIN
  auto path = [&](size_t i) { return "#" + std::to_string(i) + " " + zep.files[i].path.str(); };
  KOR_GCC12_BOGUS_RESTRICT_END
  for (size_t i = 0; i < zep.files.size(); i++, f++)
  {
    if (f >= count)
    {
      why = "the torrent ends before file " + path(i);
      return false;
    }
    const lt::file_index_t at(f);
    if (files.pad_file_at(at))
    {
      why = "a pad file stands where file " + path(i) + " begins";
      return false;
    }
    if (files.file_size(at) != zep.files[i].size)
    {
      why = "file " + path(i) + " has " + std::to_string(files.file_size(at)) + " bytes in the torrent and " +
            std::to_string(zep.files[i].size) + " in the manifest";
      return false;
    }
    const int64_t pad = padAfter(zep, i, last);
    if (pad == 0) continue;
    const lt::file_index_t next(++f);
    if (f >= count || !files.pad_file_at(next))
    {
      why = "no pad file follows file " + path(i);
      return false;
    }
    if (files.file_size(next) != pad)
    {
      why = "the pad file after file " + path(i) + " has " + std::to_string(files.file_size(next)) + " bytes, not " +
            std::to_string(pad);
      return false;
    }
  }
  if (f < count)
  {
    why = files.pad_file_at(lt::file_index_t(f)) ? "a pad file follows the last file" : "the torrent has more files";
    return false;
  }
  return true;
}

void LtDisk::initFs(int slots)
{
  const size_t count = zep.files.size();
  const size_t last = lastWithData(zep);
  size_t pads = 0;
  for (size_t i = 0; i < last; i++) pads += padAfter(zep, i, last) != 0;
  storageToZep.reserve(storageToZep.size() + count + pads);
  for (size_t i = 0; i < count; i++)
  {
    const ZedZep::File &file = zep.files[i];
    if (!hasAnyFile)
      hasAnyFile = ZeFs::fileExists(ZePath(gameFolder, file.path)) ||
                   (!cacheFolder.str().empty() && ZeFs::fileExists(ZePath(cacheFolder, file.path)));
    storageToZep.push_back(uint32_t(i));
    if (padAfter(zep, i, last) != 0) storageToZep.push_back(~0u);
  }
  pieceMap.init(zep);
  filesComplete.resize(count);
  completionErrors.assign(count, 0);
  piecesDone.resize(pieceMap.size());
  // An empty file has no piece to wait for: it is made in the game folder and complete at once.
  for (size_t i = 0; i < count; i++)
  {
    if (zep.files[i].size != 0) continue;
    ZePath path(gameFolder, zep.files[i].path);
    if (!ZeFs::fileExists(path))
    {
      const ZedFolder game(gameFolder);
      const int fd = zed_open_fd(path, true, &game);
      if (fd < 0) continue;
      close(fd);
    }
    filesComplete.set(i);
  }
  for (int i = 0; i < slots; i++) fileSlots.push_back(std::make_unique<File>());
}

unsigned LtDisk::getLtFileId(unsigned file) const
{
  auto it = std::find(storageToZep.begin(), storageToZep.end(), file);
  return it == storageToZep.end() ? ~0u : unsigned(it - storageToZep.begin());
}

const ZePath &LtDisk::rootOf(uint32_t file) const
{
  // Without a cache folder unfinished files live in the game folder, never relative to the working folder.
  return filesComplete.test(file) || cacheFolder.str().empty() ? gameFolder : cacheFolder;
}

ZedFolder LtDisk::folderOf(uint32_t file) const
{
  // The contents cache is reached from the game folder when it lies in it, as every path below it is.
  const ZePath &root = rootOf(file);
  return &root == &gameFolder ? ZedFolder(gameFolder) : ZedFolder(cacheFolder, gameFolder);
}

void LtDisk::getFilePath(ZePath &path, unsigned file) const
{
  path = ZePath(rootOf(file), zep.files[file].path);
}

void LtDisk::fail(lt::storage_error &error, int code, uint32_t file, bool forReading) const
{
  error.ec = lt::error_code(code, lt::system_category());
  const unsigned index = file == ~0u ? ~0u : getLtFileId(file);
  error.file(lt::file_index_t(index == ~0u ? -1 : int(index)));
  error.operation = forReading ? lt::operation_t::partfile_read : lt::operation_t::partfile_write;
}

std::shared_ptr<ZedFd> LtDisk::getFile(const ZedPiecePos &pos, int inPiece, bool forReading, int64_t &target,
                                       lt::storage_error &error)
{
  const ZedZep::File &entry = zep.files[pos.file];
  if (filesComplete.test(pos.file) && !forReading)
  {
    ZeDebug::out("Couldn't grant write access to in-game file %s", entry.path.str().c_str());
    fail(error, EPERM, pos.file, false); // a refused write is never reported as written
    return nullptr;
  }
  target = pos.offset + inPiece;

  File *slot = nullptr;
  for (auto &candidate : fileSlots)
    if (candidate->file == pos.file) slot = candidate.get();
  if (!slot)
  {
    if (fileSlots.empty()) fileSlots.push_back(std::make_unique<File>());
    slot = fileSlots.front().get();
    for (auto &candidate : fileSlots)
      if (candidate->openTime < slot->openTime) slot = candidate.get();
    *slot = File();
    ZePath path;
    getFilePath(path, pos.file);
    const ZedFolder root = folderOf(pos.file);
    const int fd = zed_open_fd(path, !filesComplete.test(pos.file), &root);
    if (fd < 0)
    {
      fail(error, errno, pos.file, forReading);
      return nullptr;
    }
    slot->fd = std::make_shared<ZedFd>(fd);
    slot->file = pos.file;
    slot->path = path;
    slot->openTime = int64_t(time(nullptr));
    struct stat st;
    if (!forReading && (fstat(fd, &st) != 0 || st.st_size != entry.size))
    {
      if (ftruncate(fd, off_t(entry.size)) != 0)
      {
        const int code = errno;
        ZeDebug::out("Couldn't set file %s size %lld, error %d", path.str().c_str(), (long long)entry.size, code);
        *slot = File();
        fail(error, code, pos.file, false);
        return nullptr;
      }
      slot->position = entry.size;
    }
  }
  // Positioned I/O: the target becomes the slot's position without a seek.
  slot->position = target;
  return slot->fd;
}

int LtDisk::readv(const iovec *buffers, int count, int piece, int offset, int flags, lt::storage_error &error)
{
  const ZedPiecePos &pos = pieceMap.mapPiece(unsigned(piece));
  if (pos.file == ~0u)
  {
    error = lt::storage_error(lt::errors::invalid_piece_index, lt::operation_t::partfile_read);
    return -1;
  }
  int64_t at = 0;
  lock.lock();
  std::shared_ptr<ZedFd> fd = getFile(pos, offset, true, at, error);
  lock.unlock();
  if (!fd) return -1;

  const int64_t size = zep.files[pos.file].size;
  int result = 0;
  for (int i = 0; i < count; i++)
  {
    char *data = static_cast<char *>(buffers[i].iov_base);
    const int64_t length = int64_t(buffers[i].iov_len);
    const int64_t n = std::clamp<int64_t>(size - at, 0, length);
    if (n > 0 && !readAll(fd->fd, data, size_t(n), at, flags & READ_ZEROS_PAST_END))
    {
      const int code = errno;
      ZePath path;
      lock.lock();
      getFilePath(path, pos.file);
      lock.unlock();
      ZeDebug::out("Couldn't read file %s, error %d", path.str().c_str(), code);
      fail(error, code, pos.file, true);
      return -1;
    }
    at += n;
    memset(data + n, 0, size_t(length - n));
    result += int(length);
  }
  return result;
}

int LtDisk::writev(const iovec *buffers, int count, int piece, int offset, int, lt::storage_error &error)
{
  const ZedPiecePos &pos = pieceMap.mapPiece(unsigned(piece));
  if (pos.file == ~0u)
  {
    error = lt::storage_error(lt::errors::invalid_piece_index, lt::operation_t::partfile_write);
    return 0;
  }
  const int64_t size = zep.files[pos.file].size;
  int64_t at = pos.offset + offset;
  const bool inFile = size - at > 0;
  std::shared_ptr<ZedFd> fd;
  if (inFile)
  {
    lock.lock();
    fd = getFile(pos, offset, false, at, error);
    lock.unlock();
    if (!fd) return -1;
  }

  // The parts inside the file go down in one call; pad bytes are dropped.
  std::vector<iovec> parts;
  parts.reserve(size_t(std::max(count, 0)));
  std::vector<int64_t> ends; // the file offset at which each part's buffer is wholly written
  int result = 0;
  const int64_t first = at;
  for (int i = 0; i < count; i++)
  {
    const int64_t length = int64_t(buffers[i].iov_len);
    const int64_t n = std::clamp<int64_t>(size - at, 0, length);
    if (n > 0) parts.push_back({buffers[i].iov_base, size_t(n)});
    at += n;
    ends.push_back(at);
    result += int(length);
  }
  int64_t done = 0;
  const bool ok = parts.empty() || writeAll(fd->fd, parts.data(), int(parts.size()), first, done);
  const int code = ok ? 0 : errno;
  // Only buffers written whole count, as when each went down alone.
  uint32_t written = 0;
  for (size_t i = 0; i < ends.size() && ends[i] <= first + done; i++) written = uint32_t(ends[i] - first);
  if (!inFile) return result;

  Outcome outcome;
  lock.lock();
  bytesOf(piece) += written;
  if (ok) tryCompleteFile(pos, outcome);
  ZePath path;
  if (!ok) getFilePath(path, pos.file);
  lock.unlock();
  post(outcome);
  if (ok) return result;
  ZeDebug::out("Couldn't write file %s, error %d", path.str().c_str(), code);
  fail(error, code, pos.file, false);
  return -1;
}

uint32_t &LtDisk::bytesOf(int piece)
{
  auto it = std::lower_bound(pieceBytes.begin(), pieceBytes.end(), piece,
                             [](const std::pair<int32_t, uint32_t> &e, int p) { return e.first < p; });
  if (it == pieceBytes.end() || it->first != piece) it = pieceBytes.insert(it, {piece, 0});
  return it->second;
}

uint32_t LtDisk::bytesIn(int piece) const
{
  auto it = std::lower_bound(pieceBytes.begin(), pieceBytes.end(), piece,
                             [](const std::pair<int32_t, uint32_t> &e, int p) { return e.first < p; });
  return it == pieceBytes.end() || it->first != piece ? 0 : it->second;
}

bool LtDisk::fullyCompletePiece(int piece) const
{
  return fullyCompletePiece(piece, pieceMap.mapPiece(unsigned(piece)));
}

bool LtDisk::fullyCompletePiece(int piece, const ZedPiecePos &pos) const
{
  // Every map entry holds at least one byte, so a missing count never passes.
  return piece >= 0 && pos.file != ~0u && piecesDone.test(size_t(piece)) && bytesIn(piece) >= pos.size;
}

bool LtDisk::pieceComplete(int piece)
{
  lock.lock();
  if (fullyCompletePiece(piece))
  {
    lock.unlock();
    return true;
  }
  if (piece >= 0) piecesDone.set(size_t(piece));
  Outcome outcome;
  const bool result = tryCompleteFile(pieceMap.mapPiece(unsigned(piece)), outcome);
  lock.unlock();
  post(outcome);
  return result;
}

void LtDisk::pieceFailed(int piece)
{
  lock.lock();
  if (piece >= 0) piecesDone.clear(size_t(piece));
  lock.unlock();
}

bool LtDisk::isFileComplete(unsigned file)
{
  lock.lock();
  const bool result = filesComplete.test(file);
  lock.unlock();
  return result;
}

int LtDisk::completionError(unsigned file)
{
  lock.lock();
  const int result = file < completionErrors.size() ? completionErrors[file] : 0;
  lock.unlock();
  return result;
}

bool LtDisk::isPieceComplete(int piece)
{
  lock.lock();
  const bool result = fullyCompletePiece(piece);
  lock.unlock();
  return result;
}

bool LtDisk::tryCompleteFile(const ZedPiecePos &pos, Outcome &outcome)
{
  if (pos.file == ~0u) return false;
  unsigned first = 0, last = 0;
  pieceMap.mapFile(pos.file, first, last);
  if (first == ~0u) return false;
  for (unsigned p = first; p <= last; p++)
    if (p >= pieceMap.size() || !fullyCompletePiece(int(p), pieceMap.pieces[p])) return false;
  return fileComplete(pos.file, outcome);
}

bool LtDisk::fileComplete(uint32_t file, Outcome &outcome)
{
  if (file == ~0u) return false;
  const bool result = putInPlace(file, outcome);
  // Without a cache folder nothing moves, and nothing is reported.
  if (result && !cacheFolder.str().empty()) outcome.complete = int32_t(getLtFileId(file));
  return result;
}

bool LtDisk::putInPlace(uint32_t file, Outcome &outcome)
{
  if (filesComplete.test(file)) return true;
  const ZedZep::File &entry = zep.files[file];
  bool result = true;
  if (cacheFolder.str().empty())
  {
    // The file lies in the game folder already: it gets the manifest's time, as a file moved out of a cache does.
    const ZedFolder game(gameFolder);
    if (entry.mtime > 0)
      result = zed_set_file_time(ZePath(gameFolder, entry.path), entry.mtime, fileTimeTolerance, &game);
  }
  else
  {
    for (auto &slot : fileSlots)
      if (slot->file == file) *slot = File();
    result = zed_pop_file_from_cache(gameFolder, cacheFolder, entry.path, entry.mtime, fileTimeTolerance);
  }
  const int error = errno;
  if (result)
  {
    filesComplete.set(file);
    completionErrors[file] = 0;
    return true;
  }
  // Its pieces stay as they are and the file where it was: a later attempt starts from there.
  completionErrors[file] = error ? error : EIO;
  outcome.failed = int32_t(getLtFileId(file));
  outcome.error = completionErrors[file];
  outcome.path = ZePath(gameFolder, entry.path).str();
  return false;
}

bool LtDisk::refuseOver(size_t j, uint32_t file, int code, lt::storage_error &error)
{
  Outcome outcome;
  outcome.failed = int32_t(j);
  outcome.error = code ? code : EIO;
  outcome.path = ZePath(gameFolder, zep.files[file].path).str();
  error = resumeError(lt::error_code(outcome.error, lt::system_category()), int(j));
  lock.unlock();
  post(outcome);
  return false;
}

void LtDisk::closeFiles()
{
  lock.lock();
  for (auto &slot : fileSlots) *slot = File();
  lock.unlock();
}

void LtDisk::post(const Outcome &outcome)
{
  // After the lock is released: the queue's mutex is never taken inside it.
  if (!events) return;
  if (outcome.complete >= 0) events->push({LT_EVENT_FILE_COMPLETE, outcome.complete});
  if (outcome.failed < 0) return;
  LtEvent failed(LT_EVENT_FILE_FAILED, outcome.failed);
  failed.error = outcome.error;
  failed.text = outcome.path;
  events->push(std::move(failed));
}

void LtDisk::writeResume(lt::entry &resume, lt::storage_error &)
{
  lock.lock();
  lt::entry::list_type &sizes = resume["file sizes"].list();
  for (uint32_t file : storageToZep)
  {
    int64_t size = 0, time = 0;
    if (file != ~0u)
    {
      ZePath path;
      getFilePath(path, file);
      zed_file_size_and_time(path, size, time);
    }
    sizes.emplace_back(lt::entry::list_type{lt::entry(size), lt::entry(time)});
  }
  std::string &pieces = resume["pieces"].string();
  pieces.resize(pieceMap.size(), '\0');
  for (size_t p = 0; p < pieces.size(); p++)
    if (fullyCompletePiece(int(p))) pieces[p] = 3;
  lock.unlock();
}

bool LtDisk::verifyResume(const lt::add_torrent_params &resume, const lt::entry &sideKeys, lt::storage_error &error)
{
  const lt::entry::list_type *mapped = sideList(sideKeys, "mapped_files");
  const lt::entry::list_type *sizes = sideList(sideKeys, "file sizes");
  const char *missing = nullptr;
  if (!mapped || mapped->empty())
    missing = "No files in resume info";
  else if (resume.file_priorities.empty())
    missing = "No file priorities in resume info";
  else if (!sizes || sizes->empty())
    missing = "No file sizes in resume info";
  if (missing)
  {
    ZeDebug::out("%s", missing);
    error = resumeError(lt::errors::no_files_in_resume_data, -1);
    return false;
  }
  if (mapped->size() != resume.file_priorities.size() || mapped->size() != sizes->size())
  {
    error = resumeError(lt::errors::mismatching_number_of_files, -1);
    return false;
  }
  return initFromResume(resume, sideKeys, error);
}

void LtDisk::initPiecesFromResume(const lt::typed_bitfield<lt::piece_index_t> &pieces)
{
  // A longer piece list than the map is cut.
  const size_t count = std::min(size_t(pieces.size()), pieceMap.size());
  for (size_t p = 0; p < count; p++)
  {
    if (!pieces.get_bit(lt::piece_index_t(int(p)))) continue;
    piecesDone.set(p);
    bytesOf(int(p)) = uint32_t(zep.pieceLength);
  }
}

bool LtDisk::initPartialPiecesFromResume(const lt::add_torrent_params &resume, const lt::entry &sideKeys,
                                         lt::storage_error &error)
{
  if (resume.unfinished_pieces.empty()) return true;
  int64_t blocks = 0;
  if (const lt::entry *e = sideKeys.type() == lt::entry::dictionary_t ? sideKeys.find_key("blocks per piece") : nullptr)
    if (e->type() == lt::entry::int_t) blocks = e->integer();
  if (blocks < 1 || blocks > zep.pieceLength)
  {
    ZeDebug::out("Block per piece not found in resume");
    error = resumeError(lt::errors::invalid_blocks_per_piece, -1);
    return false;
  }
  const int64_t blockSize = zep.pieceLength / blocks;
  const size_t maskLength = blocks > 8 ? size_t(blocks / 8) : 1;
  for (const auto &[index, mask] : resume.unfinished_pieces)
  {
    const int piece = static_cast<int>(index);
    if (piece < 0 || size_t(piece) >= pieceMap.size())
    {
      error = resumeError(lt::errors::invalid_piece_index, -1);
      return false;
    }
    if (size_t(mask.num_words()) * 4 < maskLength || size_t((mask.size() + 7) / 8) != maskLength) continue;
    // Block k is bit k of the engine's own bit field: libtorrent 2.0 saves and reads the mask most significant bit
    // first, so reading its bytes least significant bit first counted other blocks than the engine had.
    const int64_t length = pieceMap.mapPiece(unsigned(piece)).size;
    for (int64_t k = 0; k * blockSize < length && k < int64_t(mask.size()); k++)
      if (mask.get_bit(int(k))) bytesOf(piece) += uint32_t(std::min(blockSize, length - k * blockSize));
  }
  return true;
}

bool LtDisk::initFromResume(const lt::add_torrent_params &resume, const lt::entry &sideKeys, lt::storage_error &error)
{
  const auto start = std::chrono::steady_clock::now();
  lock.lock();
  piecesDone.clearAll();
  pieceBytes.clear();
  if (resume.have_pieces.empty())
    ZeDebug::out("Resume info with no piece status");
  else
    initPiecesFromResume(resume.have_pieces);
  if (!initPartialPiecesFromResume(resume, sideKeys, error))
  {
    lock.unlock();
    return false;
  }
  const lt::entry::list_type *sizes = sideList(sideKeys, "file sizes");
  for (size_t j = 0; j < storageToZep.size(); j++)
  {
    const uint32_t file = storageToZep[j];
    if (file == ~0u || j >= resume.file_priorities.size() || resume.file_priorities[j] == lt::dont_download) continue;
    const ZedZep::File &entry = zep.files[file];
    int64_t wantedSize = 0, wantedTime = 0;
    resumeSize(sizes, j, wantedSize, wantedTime);
    bool timeCheck = true;
    unsigned first = 0, last = 0;
    pieceMap.mapFile(file, first, last);
    bool complete = true;
    for (unsigned p = first; first != ~0u && p <= last && complete; p++) complete = piecesDone.test(p);
    bool moved = false; // put in place now: its size and time are those the move gave it
    if (complete && !cacheFolder.str().empty() && !ZeFs::fileExists(ZePath(gameFolder, entry.path)) &&
        ZeFs::fileExists(ZePath(cacheFolder, entry.path)))
    {
      // Complete by its pieces yet still in the cache (its move failed, or came after the save): moved out now. A
      // move that fails again refuses the data and tells the action, instead of counting the file in place.
      filesComplete.clear(file);
      Outcome outcome;
      if (!putInPlace(file, outcome))
      {
        error = resumeError(lt::error_code(outcome.error, lt::system_category()), int(j));
        lock.unlock();
        post(outcome);
        return false;
      }
      moved = true;
    }
    if (complete)
      filesComplete.set(file);
    else
    {
      filesComplete.clear(file);
      if (!cacheFolder.str().empty() && ZeFs::fileExists(ZePath(gameFolder, entry.path)))
      {
        for (auto &slot : fileSlots)
          if (slot->file == file) *slot = File();
        // Refused again at every start: the action is told, instead of restarting over it.
        if (!zed_push_file_to_cache(gameFolder, cacheFolder, entry.path)) return refuseOver(j, file, errno, error);
        timeCheck = false; // the move gave it the time it had
      }
    }
    ZePath path;
    getFilePath(path, file);
    int64_t size = 0, time = 0;
    const bool present = zed_file_size_and_time(path, size, time);
    // A resume built from a check trusts the files it found intact and records no sizes: one gone since is fetched
    // again, as a file of another size is.
    if (!moved && complete && !present && entry.size > 0)
    {
      ZeDebug::out("File %s complete by resume info is missing", path.str().c_str());
      error = resumeError(lt::errors::mismatching_file_size, int(j));
      lock.unlock();
      return false;
    }
    if (!moved && size != wantedSize)
    {
      ZeDebug::out("File %s size %lld mismatch with resume info size %lld", path.str().c_str(), (long long)size,
                   (long long)wantedSize);
      error = resumeError(lt::errors::mismatching_file_size, int(j));
      lock.unlock();
      return false;
    }
    if (timeCheck && !moved && time != wantedTime)
    {
      ZeDebug::out("File %s time %lld mismatch with resume info time %lld", path.str().c_str(), (long long)time,
                   (long long)wantedTime);
      error = resumeError(lt::errors::mismatching_file_timestamp, int(j));
      lock.unlock();
      return false;
    }
    // A time already right needs no second look at the file. A complete file whose time can't be set would stay
    // broken for the fast check at every start: the action is told.
    if (complete && time >= 0 && (entry.mtime == 0 || !zed_compare_file_time(entry.mtime, time, fileTimeTolerance)))
    {
      const ZedFolder game(gameFolder);
      if (!zed_set_file_time(path, entry.mtime, fileTimeTolerance, &game) && entry.mtime != 0)
        return refuseOver(j, file, errno, error);
    }
  }
  lock.unlock();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ZeDebug::out("Inited LT-storage from resume for %u.%03u seconds", unsigned(ms.count() / 1000),
               unsigned(ms.count() % 1000));
  return true;
}
