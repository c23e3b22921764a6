// FileManager: the launcher's in-memory file set, mounted from zip packs and folders and read by normalised path.
#pragma once

#include <ioSys/kor_memIo.h>
#include <zenmo2/zePath.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ZeWatchdog;
typedef struct zip zip_t;

// Every file is copied once into a memory stream owned by the manager and found by its key: the mount prefix
// joined with the file's name, as a ZePath. Mounts may come from any thread; one lock guards the containers, and
// a mount builds its streams before it takes the lock. A key mounted from a verified or user-confirmed source is
// never re-pointed by a mount that was neither.
class FileManager
{
public:
  // What addZip does with an archive whose signature doesn't verify while signature checks are on.
  enum SignatureCheck
  {
    Ask = 0,         // ask the user with Yes and No
    AskOrDelete = 1, // the same with a third button that deletes the archive
    Skip = 2,        // no dialog: the archive is refused
  };
  typedef std::set<ZePath> Keys;

  // Entries of 2 GiB or more are always refused; these limits are settings below that.
  static constexpr uint32_t DEFAULT_MAX_ENTRY_SIZE = 256u << 20;
  static constexpr uint64_t DEFAULT_MAX_MOUNT_SIZE = uint64_t(1) << 30;

  FileManager(bool checkSignatures, bool mountFoldersWithoutAsking);
  // Logs the files that were never read, then clears.
  ~FileManager();
  FileManager(const FileManager &) = delete;
  FileManager &operator=(const FileManager &) = delete;

  // Destroys every stream (earlier hand-outs become invalid) and forgets every key.
  void clear();

  // Mounts a zip file (a relative path lies beside the executable) under `prefix`. The archive is read once into
  // memory; its signature is checked on those bytes and only they are opened. Keys mounted go into `added`.
  bool addZip(const char *prefix, const ZePath &path, SignatureCheck check);
  bool addZip(const char *prefix, const ZePath &path, Keys &added, SignatureCheck check);
  // Mounts an archive held in memory; with `checkSign` off the caller vouches that it has verified the bytes.
  bool addZipBuf(const char *prefix, const std::vector<char> &data, bool checkSign);
  bool addZipBuf(const char *prefix, const std::vector<char> &data, Keys &added, bool checkSign);
  // Mounts every file below a folder (a relative path lies in the working folder), after the user confirms it
  // unless folders are mounted without asking.
  bool addFolder(const char *prefix, const ZePath &folder);

  // The workers of the mounts; `trusted` marks a verified or confirmed source. addZipFiles refuses (false) an
  // archive whose files together pass the mount limit.
  bool addZipFiles(const std::string &prefix, zip_t *zip, Keys &added, bool trusted);
  void addFiles(const std::string &prefix, const ZePath &folder, bool trusted);

  // The mounted file's stream rewound to 0, or null. Every call for a file returns the same stream.
  MemGeneralLoadCB *getFileHandle(const ZePath &path);
  // Null for a null or empty text.
  MemGeneralLoadCB *getFileHandle(const char *path);
  // Adds the key ".links/" + SHA-1 of the file's content (40 lowercase hex digits) for a mounted file and returns
  // it; empty when the path is not mounted. Equal contents share one link; the later call wins.
  std::string createHashLink(const ZePath &path);

  // The confirmation dialogs, with the watchdog paused while they are open; true only for Yes.
  bool confirmMountFolder(const ZePath &path) const;
  bool confirmMountZip(const ZePath &path, SignatureCheck check) const;
  void suspendWatchdog() const;
  void resumeWatchdog() const;

  const bool checkSignatures;
  const bool mountFoldersWithoutAsking;
  ZeWatchdog *watchdog = nullptr; // not owned; set by the start-up code
  uint32_t maxEntrySize = DEFAULT_MAX_ENTRY_SIZE;
  uint64_t maxMountSize = DEFAULT_MAX_MOUNT_SIZE; // also the largest archive file addZip reads

private:
  struct Pending
  {
    ZePath key;
    MemGeneralLoadCB *stream;
  };

  // Puts built streams in under the lock, keeping trusted keys from being re-pointed by untrusted mounts.
  void insert(std::vector<Pending> &pending, Keys &added, bool trusted);

  mutable std::mutex lock;
  std::map<ZePath, uint64_t> files;
  std::vector<MemGeneralLoadCB *> streams;
  std::vector<bool> trustedStreams; // parallel to streams
  std::set<uint64_t> usedFiles;
};

// The process-wide manager, set by the start-up code before the first mount.
extern FileManager *file_manager;
