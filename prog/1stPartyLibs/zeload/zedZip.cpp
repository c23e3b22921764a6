// Zip-packed manifest files: the walk over an archive's entries, the writing of one entry, and file CRCs.
#include <zeload/zedFileReader.h>
#include <zeload/zedProject.h>
#include <zeload/zedUtils.h>
#include <zeload/zedZip.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>
#include <zlib.h>

namespace
{
// Upper limit on the bytes unpacked, compared and written per step; it sizes the buffers and sets
// how often the unpacking loop looks at the stop event.
constexpr uint64_t CHUNK = 1048576;

// Running CRC-32 that hash_file feeds for a file on disk and zed_unzip_file feeds directly with
// unpacked bytes, so both give comparable values.
class CrcHasher final : public FileHasher
{
public:
  void update(const char *data, size_t count) override
  {
    // Passing the previous value back in chains the pieces: "ab" then "c" gives the CRC of "abc".
    crc = uint32_t(crc32(crc, reinterpret_cast<const Bytef *>(data), uInt(count)));
  }
  uint32_t crc = uint32_t(crc32(0, nullptr, 0));
};

// Opens the target for writing at `offset` (kept in `root` when given), cutting a longer file to the entry's size.
bool open_for_writing(ZeFileHandle &out, const ZePath &target, uint64_t size, uint64_t offset, bool executable,
                      const ZedFolder *root)
{
  int64_t existing = ZeFs::getFileSize(target);
  if (!zed_open_file(out, target, true, int64_t(offset), false, root)) return false;
  // Only a longer leftover needs cutting: 10 bytes on disk and a 6-byte entry would otherwise keep
  // 4 stale bytes at the end. The position is set again after the resize so that writing starts at
  // the offset.
  if (existing > 0 && uint64_t(existing) > size)
  {
    if (!zed_set_file_size(out, int64_t(size)) || !zed_set_file_pos(out, int64_t(offset)))
    {
      ZeDebug::out("Couldn't truncate file %s to size %lld", target.str().c_str(), (long long)size);
      return false;
    }
  }
  ZeDebug::out("Unpacking %lld bytes to %s, exe = %d", (long long)(size - offset), target.str().c_str(),
               executable ? 1 : 0);
  return true;
}

// Flushes and closes a written file; a failure there is a failed write.
bool close_written(ZeFileHandle &out, const ZePath &target)
{
  // Ownership leaves the handle here, so its destructor can't close the file a second time.
  FILE *file = out.release();
  bool flushed = zed_file_calls.flush(file) == 0;
  // Saved before the close, which may overwrite errno; the close runs even after a failed flush so
  // the file isn't leaked.
  int error = errno;
  bool closed = zed_file_calls.close(file) == 0;
  if (flushed && closed) return true;
  ZeDebug::out("Couldn't write file %s, error %d", target.str().c_str(), flushed ? errno : error);
  return false;
}
} // namespace

// Returns 0 when the file can't be hashed, which is also the CRC-32 of empty input.
uint32_t zed_crc32_file(const ZePath &path)
{
  CrcHasher hasher;
  if (!hash_file(path, hasher)) return 0;
  return hasher.crc;
}

// Unpacks one open entry, first comparing it with an existing file of the same size and writing
// only from the first differing chunk. A negative expectedCrc skips the checksum test. On false,
// the target may be left partly written.
bool zed_unzip_file(zip_file_t *entry, const ZePath &folder, const ZePath &target, uint64_t size, int64_t time,
                    bool executable, bool fat32, const ZeEvent &stop, int64_t expectedCrc)
{
  // Below the game folder every step goes through it; a target the client put elsewhere is where it chose.
  const ZedFolder game(folder);
  const ZedFolder *root = zed_lies_below(target, folder) ? &game : nullptr;
  if (root && zed_write_refused(target, folder)) return false;
  int64_t existing = ZeFs::getFileSize(target);
  if (existing < 0 && !(root ? root->makeFolder(target.base()) : ZeFs::createTree(target.base()))) return false;
  ZedFileReader reader;
  ZeFileHandle out;
  // If the existing file can't be opened for reading, it is rewritten from the start instead.
  bool comparing = existing > 0 && uint64_t(existing) == size && reader.open(target, long(size), 0);
  if (!comparing && !open_for_writing(out, target, size, 0, executable, root)) return false;
  bool wrote = !comparing;
  std::vector<char> buffer(CHUNK), existingBytes(comparing ? CHUNK : 0);
  CrcHasher crc;
  for (uint64_t offset = 0; offset < size;)
  {
    if (stop.check()) return false;
    uint64_t count = std::min(size - offset, CHUNK);
    if (zip_fread(entry, buffer.data(), count) != zip_int64_t(count))
    {
      ZeDebug::out("Couldn't unpack file %s", target.str().c_str());
      return false;
    }
    // Matching chunks are counted too, so the checksum covers the whole entry even when nothing is
    // written.
    crc.update(buffer.data(), count);
    if (comparing)
    {
      bool same = reader.read(existingBytes.data(), long(offset), long(count)) &&
                  memcmp(existingBytes.data(), buffer.data(), count) == 0;
      if (same)
      {
        offset += count;
        continue;
      }
      if (stop.check()) return false;
      // The reader lets go of the file before it is opened for writing. With a 2.5 MiB entry whose
      // second chunk differs, writing starts at offset 1048576 with the chunk already in the
      // buffer, and the rest is written without comparing.
      reader.closeLastFile();
      comparing = false;
      wrote = true;
      if (!open_for_writing(out, target, size, offset, executable, root)) return false;
    }
    if (stop.check()) return false;
    // zed_write_file takes the whole vector, so a short last chunk must be cut to its length; the
    // full size is restored for the next read.
    buffer.resize(count);
    bool written = zed_write_file(out, buffer);
    buffer.resize(CHUNK);
    if (!written)
    {
      ZeDebug::out("Couldn't write file %s, error %d", target.str().c_str(), errno);
      return false;
    }
    offset += count;
  }
  if (comparing) reader.closeLastFile();
  // A full disk or an I/O error may show only when the last buffered bytes go out.
  if (out && !close_written(out, target)) return false;
  // The bytes must be the archive's: a corrupt entry must not look installed.
  if (expectedCrc >= 0 && crc.crc != uint32_t(expectedCrc))
  {
    ZeDebug::out("Couldn't unpack file %s", target.str().c_str());
    return false;
  }
  if (executable && !zed_mark_executable(target, root)) return false;
  // The time is set after the file is closed, because a later flush would change it again. An
  // unchanged file gets it too.
  if (time == 0)
    ZeDebug::out("File %s time is 0, nothing to set", target.str().c_str());
  else
    zed_set_file_time(target, time, fat32, root);
  if (wrote) ZeDebug::out("Unpacked %s", target.str().c_str());
  return true;
}

// Handles entries in index order and stops at the first failure or stop request, leaving earlier
// entries unpacked. When a path is refused or its unpacking fails, errorDesc gains that path on a
// new line.
bool ZedProject::Action::processZip(const ZePath &archive, IZenmo2DownloaderProjectCB::UnpackType unpackType)
{
  if (stopEvent.check()) return false;
  project.errorDesc.clear();
  ZeDebug::out("Processing %s...", archive.str().c_str());
  int error = 0;
  zip_t *zip = zip_open(archive.str().c_str(), ZIP_RDONLY, &error);
  if (!zip)
  {
    ZeDebug::out("Couldn't open %s, error %d", archive.str().c_str(), error);
    return false;
  }
  // Closes the archive on every return; declared before the loop, so each entry handle is
  // destroyed first.
  struct Closer
  {
    zip_t *zip;
    ~Closer() { zip_close(zip); }
  } closer{zip};
  if (stopEvent.check()) return false;
  zip_int64_t count = zip_get_num_entries(zip, 0);
  ZeDebug::out("%lld files in %s", (long long)count, archive.file().str().c_str());
  ZePath inside = project.gameFolder;
  inside.simplify();
  for (zip_int64_t index = 0; index < count; index++)
  {
    zip_stat_t record;
    zip_stat_init(&record);
    if (zip_stat_index(zip, zip_uint64_t(index), 0, &record) != 0)
    {
      ZeDebug::out("Couldn't read %s due to: %s", archive.str().c_str(), zip_strerror(zip));
      return false;
    }
    if (!(record.valid & ZIP_STAT_NAME) || !(record.valid & ZIP_STAT_SIZE) || !record.name) continue;
    if (stopEvent.check()) return false;
    // Folder entries have size 0, and empty files are passed over with them; needed folders are
    // made when a file is unpacked.
    if (record.size == 0) continue;
    ZeZipFileHandle entry(zip_fopen_index(zip, zip_uint64_t(index), 0));
    if (!entry)
    {
      zip_error_t *zipError = zip_get_error(zip);
      const char *text = zip_error_code_zip(zipError) ? zip_error_strerror(zipError) : "no error text";
      ZeDebug::out("Couldn't open file %s in %s. Error %d (%s)", record.name, archive.str().c_str(),
                   zip_error_code_zip(zipError), text);
      return false;
    }
    const std::string name = record.name;
    ZePath target = ZePath::combine(archive.base(), name);
    if (stopEvent.check()) return false;
    // Zip slip: an entry may only write strictly inside the game folder, checked before the client is asked, on the
    // path as the kernel reads it, where a doubled slash names no folder ("a//.." is "a/..").
    std::string written = target.str();
    // With the archive in "/g", entry "a//../../x" becomes "/g/a/../../x" and resolves to "/x",
    // which is refused. Only this copy is collapsed; target keeps its spelling.
    written.erase(std::unique(written.begin(), written.end(), [](char a, char b) { return a == '/' && b == '/'; }),
                  written.end());
    ZePath resolved(written);
    resolved.simplify();
    if (name[0] == '/' || name[0] == '\\' || !inside.isRootOf(resolved))
    {
      ZeDebug::out("Unsafe zip entry %s in %s", name.c_str(), archive.str().c_str());
      ZeDebug::out("Stop processing %s", archive.str().c_str());
      project.errorDesc += "\n" + target.str();
      return false;
    }
    // A null answer keeps the target. Otherwise the text is copied into a path before the client's
    // string is freed.
    if (IZenmo2String *other = project.onFileUnpack(target, ZePath(name), unpackType))
    {
      ZePath redirected(std::string(other->string()));
      other->free();
      ZeDebug::out("%s translated to %s", target.str().c_str(), redirected.str().c_str());
      target = redirected;
    }
    if (stopEvent.check()) return false;
    if (!onZipFile(entry.get(), target, record, unpackType))
    {
      ZeDebug::out("Stop processing %s", archive.str().c_str());
      project.errorDesc += "\n" + target.str();
      return false;
    }
  }
  ZeDebug::out("%s done", archive.str().c_str());
  return true;
}
