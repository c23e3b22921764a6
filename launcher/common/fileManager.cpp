// The launcher's in-memory file set: zip packs and folders mounted under prefixes, with signature and consent gates.
#include "fileManager.h"

#include "confirmDialog.h"
#include "zipSign.h"

#include <debug/kor_log.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeStr.h>
#include <zenmo2/zeWatchdog.h>

#include <zip.h>

// Turns zip archives and folders into memory streams looked up by key, once a check, a question to
// the user or a setting has let the source in. A mount passes that gate, addZipFiles or addFiles
// builds its streams without the lock, and insert publishes them under it. One numbering ties the
// containers together: a key in `files` holds an index into `streams` and `trustedStreams`, and
// `usedFiles` collects the indexes handed out. Published streams are not freed singly, so indexes
// and handed-out pointers stay good until clear().
FileManager *file_manager = nullptr;

namespace
{
const char LINKS[] = ".links";
const uint64_t ENTRY_HARD_LIMIT = uint64_t(1) << 31; // stream sizes are 32-bit signed
const size_t SCRATCH_SIZE = 102400;

// Matches the folder itself and whatever lies below it, but not names that merely start alike.
// LINKS has 6 characters, so ".links" passes by its length and ".links/ab" by the slash at
// position 6, while ".linksx" fails. A shorter key already fails the compare, so position 6 is not
// read for it.
bool isLinksKey(const std::string &key)
{
  return key.compare(0, sizeof(LINKS) - 1, LINKS) == 0 &&
         (key.size() == sizeof(LINKS) - 1 || key[sizeof(LINKS) - 1] == '/');
}

// A prefix that mounts may use: not null, and not the hash links' folder once normalised.
bool usablePrefix(const char *prefix)
{
  return prefix && !isLinksKey(ZePath(std::string(prefix)).str());
}

// The key of a file named `name` under `prefix`, or false when the name is absolute, climbs with "..", or lands in
// the hash links' folder once normalised.
bool makeKey(const std::string &prefix, const std::string &name, ZePath &key)
{
  ZePath n(name);
  if (n.str().empty() || n.full()) return false;
  std::vector<std::string> parts;
  n.splitPath(parts);
  // Only a whole part equal to ".." refuses the name; dots inside a longer part, as in "a..b/c",
  // are allowed.
  for (const std::string &p : parts)
    if (p == "..") return false;
  key = prefix.empty() ? n : ZePath::combine(ZePath(prefix), n.str());
  // Tested on the joined key, because with an empty prefix the name alone can lead into the links'
  // folder.
  return !isLinksKey(key.str());
}

ZePath resolve(const ZePath &path, const ZePath &base)
{
  return path.full() ? path : ZePath::combine(base, path.str());
}

// Resumes the watchdog on every way out of a dialog.
struct WatchdogPause
{
  const FileManager &fm;
  explicit WatchdogPause(const FileManager &m) : fm(m) { fm.suspendWatchdog(); }
  ~WatchdogPause() { fm.resumeWatchdog(); }
};

// The libzip error of an archive opening, as code and text.
struct ZipError
{
  zip_error_t e;
  explicit ZipError(int code) { zip_error_init_with_code(&e, code); }
  ZipError() { zip_error_init(&e); }
  ~ZipError() { zip_error_fini(&e); }
  int code() { return zip_error_code_zip(&e); }
  const char *text() { return zip_error_strerror(&e); }
};

// Opens an archive over bytes that stay alive for the archive's life; null after logging.
zip_t *openBuffer(const std::vector<char> &data)
{
  ZipError err;
  // The 0 tells libzip not to free the bytes: they stay the caller's and must outlive the archive.
  zip_source_t *src = zip_source_buffer_create(data.data(), data.size(), 0, &err.e);
  if (!src)
  {
    logdbg("Couldn't create %u bytes len zip buffer, error %d (%s)", unsigned(data.size()), err.code(), err.text());
    return nullptr;
  }
  zip_t *zip = zip_open_from_source(src, ZIP_CHECKCONS, &err.e);
  if (zip) return zip;
  logdbg("Couldn't open in-memory %d bytes size .zip file, error %d (%s)", int(data.size()), err.code(), err.text());
  // An archive that opens takes over the source, but after a failed open it still belongs to this
  // function and would leak.
  zip_source_free(src);
  return nullptr;
}
} // namespace

FileManager::FileManager(bool check_signatures, bool mount_folders_without_asking)
    : checkSignatures(check_signatures), mountFoldersWithoutAsking(mount_folders_without_asking)
{
}

FileManager::~FileManager()
{
  {
    // The inner block releases the lock before clear() takes it again; the mutex is not recursive.
    // Use is recorded by stream index, not by key, so a file read only through its hash link
    // counts as used too.
    std::lock_guard<std::mutex> g(lock);
    for (const auto &f : files)
      if (!usedFiles.count(f.second) && !isLinksKey(f.first.str())) logdbg("Unused file %s", f.first.str().c_str());
  }
  clear();
}

void FileManager::clear()
{
  // The containers must be emptied together: the next mount numbers its streams from 0 again, and
  // a leftover key or used index would then refer to a different file.
  std::lock_guard<std::mutex> g(lock);
  for (MemGeneralLoadCB *s : streams) delete s;
  streams.clear();
  trustedStreams.clear();
  files.clear();
  usedFiles.clear();
}

bool FileManager::addZip(const char *prefix, const ZePath &path, SignatureCheck check)
{
  Keys added;
  return addZip(prefix, path, added, check);
}

bool FileManager::addZip(const char *prefix, const ZePath &path, Keys &added, SignatureCheck check)
{
  if (!usablePrefix(prefix)) return false;
  ZePath full = resolve(path, ZeFs::getCurrentExePath().base());
  const char *name = full.str().c_str();
  if (!ZeFs::fileExists(full))
  {
    logdbg("File %s doesn't exist", name);
    return false;
  }
  logdbg("Mounting %s...", name);
  int64_t size = ZeFs::getFileSize(full);
  // Tested before the read, so an oversized file is turned down without being loaded into memory.
  if (size < 0 || uint64_t(size) > maxMountSize)
  {
    logdbg("Couldn't mount %s: %lld bytes, the limit is %llu", name, (long long)size, (unsigned long long)maxMountSize);
    return false;
  }
  // One read: the bytes whose signature is checked are the bytes that are opened.
  std::vector<char> bytes;
  if (!ZeFs::loadFile(full, bytes)) return false;
  bool trusted = true;
  // The dialog is the last case, so it opens only for an archive that failed the check under Ask
  // or AskOrDelete. A Yes leaves `trusted` set, just as a verified signature does; with checks off
  // the files are mounted as untrusted.
  if (!checkSignatures)
  {
    logdbg("%s let in: signature checks are off", name);
    trusted = false;
  }
  else if (zipsign_check_mem(bytes))
    logdbg("%s let in: signature verified", name);
  else if (check == Skip)
  {
    // Skip means no dialog, not no check: an archive that fails is refused.
    logdbg("%s refused: its signature doesn't verify", name);
    return false;
  }
  else if (confirmMountZip(full, check))
    logdbg("%s let in: the user agreed", name);
  else
    return false;

  ZipError err;
  zip_source_t *src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err.e);
  zip_t *zip = src ? zip_open_from_source(src, ZIP_CHECKCONS, &err.e) : nullptr;
  if (!zip)
  {
    logdbg("Couldn't open %s, error %d", name, err.code());
    if (src) zip_source_free(src);
    return false;
  }
  bool ok = addZipFiles(prefix, zip, added, trusted);
  // Closes the archive without writing anything back. The mounted streams hold their own copies,
  // so `bytes` may go when this function returns.
  zip_discard(zip);
  return ok;
}

bool FileManager::addZipBuf(const char *prefix, const std::vector<char> &data, bool checkSign)
{
  Keys added;
  return addZipBuf(prefix, data, added, checkSign);
}

bool FileManager::addZipBuf(const char *prefix, const std::vector<char> &data, Keys &added, bool checkSign)
{
  if (!usablePrefix(prefix) || data.empty()) return false;
  // Checked before anything of the archive is parsed.
  bool verified = checkSign && checkSignatures;
  if (verified && !zipsign_check_mem(data))
  {
    logdbg("In-memory .zip of %u bytes refused: its signature doesn't verify", unsigned(data.size()));
    return false;
  }
  zip_t *zip = openBuffer(data);
  if (!zip) return false;
  logdbg("In-memory .zip of %u bytes let in: %s", unsigned(data.size()),
         verified          ? "signature verified"
         : checkSignatures ? "verified by the caller"
                           : "signature checks are off");
  // Only a check made here marks the files as trusted. Bytes the caller vouches for are mounted,
  // but cannot replace a key of a trusted mount.
  bool ok = addZipFiles(prefix, zip, added, verified);
  zip_discard(zip);
  return ok;
}

bool FileManager::addZipFiles(const std::string &prefix, zip_t *zip, Keys &added, bool trusted)
{
  zip_int64_t count = zip_get_num_entries(zip, 0);
  std::vector<zip_stat_t> stats(size_t(count > 0 ? count : 0));
  uint64_t total = 0;
  // The first pass only adds up declared sizes, so an archive over the limit is refused before
  // anything is unpacked. Entries that the second pass skips for their size are left out of the
  // sum.
  for (zip_int64_t i = 0; i < count; i++)
  {
    zip_stat_t &st = stats[size_t(i)];
    if (zip_stat_index(zip, zip_uint64_t(i), 0, &st) != 0) st.valid = 0;
    bool readable = (st.valid & ZIP_STAT_NAME) && (st.valid & ZIP_STAT_SIZE) && st.size < ENTRY_HARD_LIMIT;
    if (readable && st.size <= maxEntrySize) total += st.size;
  }
  // Entries that each pass their own limit can still fail together: with the default limits, four
  // files of 250 MiB make 1000 MiB and pass, while five make 1250 MiB and exceed 1024 MiB.
  if (total > maxMountSize)
  {
    logdbg("Couldn't mount .zip: its files hold %llu bytes, the limit is %llu", (unsigned long long)total,
           (unsigned long long)maxMountSize);
    return false;
  }

  std::vector<char> scratch(SCRATCH_SIZE);
  std::vector<Pending> pending;
  for (zip_int64_t i = 0; i < count; i++)
  {
    const zip_stat_t &st = stats[size_t(i)];
    if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
    {
      logdbg("Couldn't retrieve information about file #%d in .zip", int(i));
      continue;
    }
    ZePath key;
    if (!makeKey(prefix, st.name, key))
    {
      logdbg("Skipped %s in .zip: unsafe name", st.name);
      continue;
    }
    if (st.size >= ENTRY_HARD_LIMIT || st.size > maxEntrySize)
    {
      logdbg("Skipped %s in .zip: %llu bytes, the limit is %u", key.str().c_str(), (unsigned long long)st.size,
             maxEntrySize);
      continue;
    }
    zip_file_t *f = zip_fopen_index(zip, zip_uint64_t(i), 0);
    if (!f)
    {
      logdbg("Couldn't open %s in .zip", key.str().c_str());
      logdbg("Couldn't retrieve information about file #%d in .zip", int(i));
      continue;
    }
    // One buffer serves all entries and only grows, so it may be larger than the current entry;
    // the length must come from st.size, not from scratch.size().
    if (scratch.size() < st.size) scratch.resize(st.size);
    // Exactly the declared size: more or fewer bytes fail the entry.
    char extra;
    bool read = zip_fread(f, scratch.data(), st.size) == zip_int64_t(st.size) && zip_fread(f, &extra, 1) == 0;
    zip_fclose(f);
    if (!read)
    {
      logdbg("Couldn't read %s from .zip", key.str().c_str());
      logdbg("Couldn't retrieve information about file #%d in .zip", int(i));
      continue;
    }
    // The stream needs its own copy because the next entry overwrites the buffer. The cast to int
    // fits, as sizes of 2^31 and above were skipped earlier.
    pending.push_back({key, new MemGeneralLoadCB(scratch.data(), int(st.size))});
  }
  insert(pending, added, trusted);
  return true;
}

bool FileManager::addFolder(const char *prefix, const ZePath &folder)
{
  if (!usablePrefix(prefix)) return false;
  ZePath full = resolve(folder, ZeFs::getCurrentDir());
  if (!ZeFs::dirExists(full))
  {
    logdbg("Couldn't mount folder %s, it doesn't exist", full.str().c_str());
    return false;
  }
  if (!mountFoldersWithoutAsking && !confirmMountFolder(full)) return false;
  // With asking on, this line is reached only after a Yes, so the files count as trusted; folders
  // mounted without asking do not.
  addFiles(prefix, full, !mountFoldersWithoutAsking);
  return true;
}

void FileManager::addFiles(const std::string &prefix, const ZePath &folder, bool trusted)
{
  std::vector<Pending> pending;
  std::vector<char> bytes;
  for (const ZePath &file : ZeFs::findFiles(folder, "*", true))
  {
    ZePath key;
    if (!makeKey(prefix, ZePath::relative(file, folder).str(), key))
    {
      logdbg("Skipped %s: unsafe name", file.str().c_str());
      continue;
    }
    int64_t size = ZeFs::getFileSize(file);
    // The hard limit is tested separately because maxEntrySize is an unsigned 32-bit setting and
    // could be set above what a stream's int size can hold.
    if (size < 0 || uint64_t(size) >= ENTRY_HARD_LIMIT || uint64_t(size) > maxEntrySize) continue;
    // The size is tested again on the bytes actually read, since the file may have grown after its
    // size was taken.
    if (!ZeFs::loadFile(file, bytes) || bytes.size() >= ENTRY_HARD_LIMIT || bytes.size() > maxEntrySize) continue;
    pending.push_back({key, new MemGeneralLoadCB(bytes.data(), int(bytes.size()))});
  }
  Keys scratch;
  insert(pending, scratch, trusted);
}

// Takes over the pending streams: each one ends up in `streams` or is deleted here. When a key
// repeats with equal trust, the later stream wins. Refused keys do not enter `added`.
void FileManager::insert(std::vector<Pending> &pending, Keys &added, bool trusted)
{
  std::lock_guard<std::mutex> g(lock);
  for (Pending &p : pending)
  {
    auto it = files.find(p.key);
    if (it != files.end() && trustedStreams[it->second] && !trusted)
    {
      logdbg("Refused to replace %s of a verified mount by an unchecked one", p.key.str().c_str());
      delete p.stream;
      continue;
    }
    // Re-pointing a key leaves the old stream in place. If "a" is mounted at index 0 and mounted
    // again as index 1, the key moves to 1 while pointers to stream 0 remain valid.
    uint64_t index = streams.size();
    streams.push_back(p.stream);
    trustedStreams.push_back(trusted);
    files[p.key] = index;
    added.insert(p.key);
    logdbg("Mounted %s", p.key.str().c_str());
  }
  pending.clear();
}

MemGeneralLoadCB *FileManager::getFileHandle(const ZePath &path)
{
  std::lock_guard<std::mutex> g(lock);
  auto it = files.find(path);
  if (it == files.end()) return nullptr;
  usedFiles.insert(it->second);
  MemGeneralLoadCB *s = streams[it->second];
  // The read position is shared as well: asking for a file again rewinds it for whoever still
  // holds the earlier pointer.
  s->seekto(0);
  return s;
}

MemGeneralLoadCB *FileManager::getFileHandle(const char *path)
{
  return path && *path ? getFileHandle(ZePath(std::string(path))) : nullptr;
}

std::string FileManager::createHashLink(const ZePath &path)
{
  std::lock_guard<std::mutex> g(lock);
  auto it = files.find(path);
  if (it == files.end()) return std::string();
  uint64_t index = it->second;
  MemGeneralLoadCB *s = streams[index];
  s->seekto(0);
  ZePath link = ZePath::combine(ZePath(std::string(LINKS)), ZeStr::sha1String(s->data(), size_t(s->size())));
  logdbg("%s link to %s", link.str().c_str(), path.str().c_str());
  // The link stores the stream's index, so mounting `path` again later moves only the path's key;
  // the link keeps the content its hash was made from.
  files[link] = index;
  usedFiles.insert(index);
  return link.str();
}

bool FileManager::confirmMountFolder(const ZePath &path) const
{
  std::string text = "You are going to include some external files from folder\n" + path.str() +
                     ".\nThis is developer only feature and must be used with great care!\n"
                     "Include these files only if you know their source and purpose.\n\n"
                     "Are you really want to include external files?";
  WatchdogPause pause(*this);
  return confirm_dialog(ConfirmKind::Warning, text.c_str(), false) == CONFIRM_YES;
}

bool FileManager::confirmMountZip(const ZePath &path, SignatureCheck check) const
{
  if (check == Skip) return true;
  std::string text = "You are going to use unsigned plugin \n" + path.str() +
                     ".\nUnsigned plugins must be used with great care!\n"
                     "Use this plugin only if you know its source and purpose.\n";
  if (check == AskOrDelete) text += "If you don't know what is this file, choose Delete to remove it from disk.\n\n";
  text += "Are you really want to use " + path.file().str() + "?";
  int response;
  {
    // The block ends the pause as soon as the dialog closes, so the watchdog is running again
    // before a file is deleted.
    WatchdogPause pause(*this);
    response = confirm_dialog(ConfirmKind::Information, text.c_str(), check == AskOrDelete);
  }
  const char *name = path.str().c_str();
  if (response == CONFIRM_YES)
  {
    logdbg("User chose to mount %s", name);
    return true;
  }
  // Delete counts only where its button was offered. The archive is refused in this case too, so
  // addZip mounts nothing.
  if (response == CONFIRM_DELETE && check == AskOrDelete)
  {
    logdbg("User chose to delete %s", name);
    ZeFs::removeFile(path);
    return false;
  }
  logdbg("User chose to do not mount %s", name);
  return false;
}

void FileManager::suspendWatchdog() const
{
  if (watchdog) watchdog->enabledEvent.reset();
}

// The ping is set before the watchdog is enabled, so it is already there when watching starts
// again. Pauses are not counted: one resume ends them, however many suspends came before.
void FileManager::resumeWatchdog() const
{
  if (!watchdog) return;
  watchdog->pingEvent.set();
  watchdog->enabledEvent.set();
}
