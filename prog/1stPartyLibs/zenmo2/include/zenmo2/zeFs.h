// ZeFs: whole-file I/O, special folders, file facts, folder creation, moves, copies, searches and tree removal.
#pragma once

#include <zenmo2/zePath.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// A whole file's bytes in anonymous memory that the kernel may back with huge pages, so that a large file is read
// with a few dozen page faults instead of one per 4 KiB page. Filled by ZeFs::loadFile.
class ZeFileBytes
{
public:
  ZeFileBytes() = default;
  ZeFileBytes(const ZeFileBytes &) = delete;
  ZeFileBytes &operator=(const ZeFileBytes &) = delete;
  ~ZeFileBytes() { release(); }

  const char *data() const { return bytes; }
  size_t size() const { return length; }

private:
  friend class ZeFs;
  // Room for `size` bytes in place of what was held; null (and nothing held) when the memory can't be had.
  char *allocate(size_t size);
  void release();

  char *bytes = nullptr;
  size_t length = 0;
};

class ZeFs
{
public:
  typedef std::set<ZePath> Paths;
  typedef std::set<std::string> Masks;

  // The whole file into `data`; `data` is untouched when the file can't be examined or opened.
  static bool loadFile(const ZePath &path, std::vector<char> &data);
  // The same into memory advised for huge pages; memory that can't be had fails the load with a log line.
  static bool loadFile(const ZePath &path, ZeFileBytes &data);
  // Writes a temporary file beside the target, flushes it to disk and renames it over the target, so the
  // target holds either its old or its new content. A replaced file keeps its permissions.
  static bool saveFile(const ZePath &path, const std::vector<char> &data);
  static bool saveFile(const ZePath &path, const std::string &data);
  // Deletes the temporary files that interrupted saves of `path` left beside it (a save killed before its rename);
  // nothing else. Not to be run while `path` itself is being saved. Returns how many went.
  static int removeSaveLeftovers(const ZePath &path);
  // The start of the names of the temporary files that saving `path` writes beside it (with their folder).
  static std::string savePrefix(const ZePath &path);

  // "TMPDIR" when it is set (even when empty), else "/tmp".
  static ZePath getTempDir();
  static ZePath getTempFilePath(const std::string &name);
  // Creates a new empty file of eight random lower-case letters in the temporary folder, readable and
  // writable by its owner alone, and returns its path; empty when none could be created.
  static ZePath getRandomTempFilePath();
  static ZePath getCurrentDir();
  static ZePath getCurrentExePath();
  static ZePath getCurrentExeDir();
  // The home folder from the user database; empty when the user has no entry.
  static ZePath getHomeDir();
  // A per-user base folder of the XDG conventions: the folder the environment variable `xdgVariable` names when it
  // holds an absolute path (a relative or empty value counts as unset), else `homeRelative` below the home folder
  // (empty when the user has no home folder).
  static ZePath getUserDir(const char *xdgVariable, const char *homeRelative);
  static bool setCurrentDir(const ZePath &path);

  static bool fileExists(const ZePath &path);
  static bool dirExists(const ZePath &path);
  static bool isDir(const ZePath &path);
  // -1 when the path can't be examined.
  static int64_t getFileSize(const ZePath &path);
  // Modification time in seconds since the epoch; 0 when the path can't be examined.
  static int64_t getFileTime(const ZePath &path);
  // Sets the modification time; the access time becomes the epoch.
  static bool setFileTime(const ZePath &path, int64_t time);
  // Bytes of the path's file system that this process may still write (blocks reserved for the superuser count only
  // for it); 0 when the file system cannot be asked.
  static uint64_t getFreeDiskSpace(const ZePath &path);

  static bool removeFile(const ZePath &path);
  static bool removeDir(const ZePath &path);
  static bool createDir(const ZePath &path);
  // Creates the folder and every missing ancestor.
  static bool createTree(const ZePath &path);
  // Copies the bytes; false on any read, write or close error. A file is never copied onto itself.
  static bool copyFile(const ZePath &from, const ZePath &to, bool createFolders);
  // Renames, replacing an existing target in one step; the target is untouched when the rename fails.
  static bool moveFile(const ZePath &from, const ZePath &to, bool createFolders);
  static bool isWritable(const ZePath &path);

  // Entries of `folder` whose names match the glob `mask` (hidden names included), as full paths. The
  // search follows symbolic links; with `recursive` it enters subfolders, but never one it is already inside.
  // Entries whose whole path matches one of `excludeMasks` are left out of the result.
  static Paths findFiles(const ZePath &folder, const std::string &mask, bool recursive);
  static Paths findFiles(const ZePath &folder, const std::string &mask, const Masks &excludeMasks, bool recursive);
  static Paths findDirs(const ZePath &folder, const std::string &mask, bool recursive);
  static Paths findDirs(const ZePath &folder, const std::string &mask, const Masks &excludeMasks, bool recursive);
  // The files below `folder` whose names match `mask`, never following a symbolic link: a link (to a file or a
  // folder) is listed as a file itself and never entered. For clean-ups that must not reach outside the folder.
  static Paths findFilesNoFollow(const ZePath &folder, const std::string &mask, bool recursive);
  // The folders below `folder` whose names match `mask`, never following a symbolic link: a link to a folder is
  // neither listed nor entered.
  static Paths findDirsNoFollow(const ZePath &folder, const std::string &mask, bool recursive);
  // Both in one walk of the whole tree: `files` as findFilesNoFollow gives them, `dirs` as findDirsNoFollow.
  static void findAllNoFollow(const ZePath &folder, const std::string &mask, Paths &files, Paths &dirs);
  // Removes everything below the folder, then the folder unless `keepRoot`. Symbolic links below the folder
  // are removed themselves, never followed.
  static bool removeTree(const ZePath &folder, bool keepRoot);
  static bool isEmptyDir(const ZePath &folder);
  // The path with "." and a random number appended, created as a new empty file readable and writable by
  // its owner alone; empty when none could be created.
  static ZePath getInexistentFilename(const ZePath &path);
};
