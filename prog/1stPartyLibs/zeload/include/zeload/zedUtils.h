// The downloader's file utilities: side files of a manifest, the update list, the ".obsolete" folder, file times,
// masks, hashing, opening, sizing and copying files, the contents cache, pack tags and names, system queries.
#pragma once

#include <zeload/zedFolder.h>
#include <zeload/zedStrings.h>
#include <zenmo2/zeEvent.h>
#include <zenmo2/zePath.h>
#include <zenmo2/zeSysHandle.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// Side files: the manifest path with ".resume" or ".update" appended, and "NAME_old.zep" beside it.
ZePath zed_get_resume_file_path(const ZePath &zep);
ZePath zed_get_update_file_path(const ZePath &zep);
ZePath zed_get_old_zep_path(const ZePath &zep);

// The update list: one bencoded list of the entries. An empty list writes nothing and is true.
bool zed_save_file_list(const ZePath &zep, ZedStrings &list);
// A new list owned by the caller, or null when the file is missing or no bencode.
ZedStrings *zed_load_file_list(const ZePath &zep);
// True when no list file is left.
bool zed_remove_file_list(const ZePath &zep);

// Parks a file (a link as itself) flat in root/".obsolete" as NAME.N with a fresh random N; `out` receives the new
// path. The move goes through the root (ZedFolder) for a file below it as written, else from the file's own folder.
bool zed_move_to_obsolete(const ZePath &file, const ZePath &root, ZePath &out);
bool zed_move_to_obsolete(const ZePath &file, const ZePath &root);
// Removes every file below root/".obsolete" (links as themselves, never followed); false when one stayed or
// `stop` (may be null) was set.
bool zed_clear_obsolete(const ZePath &root, const ZeEvent *stop);

// Whether a file time counts as the wanted one; with `fat32` an odd wanted time matches only one second away.
bool zed_compare_file_time(int64_t wanted, int64_t actual, bool fat32);
// With `root`, a time that must change is set through it (ZedFolder::setTime).
bool zed_set_file_time(const ZePath &path, int64_t time, bool fat32, const ZedFolder *root = nullptr);
// Size and modification time of a file (links followed); 0 and 0 when it is missing. Whether it exists.
bool zed_file_size_and_time(const ZePath &path, int64_t &size, int64_t &time);
// Runs `job(i)` for every i below `count`, on up to `threads` threads (the caller's among them; no more than the
// machine has), each index once; returns when all ran. The caller's helpers are threads kept for the process and
// shared by the passes at work. For passes of many small file-system calls, whose path walks add up on large games.
void zed_for_each_parallel(size_t count, const std::function<void(size_t)> &job, size_t threads = 8);
// Runs `job(from, to)` over [0, count) in ranges of `chunk` indices (each `from` a multiple of it), as
// zed_for_each_parallel does; returns when all ran.
void zed_for_each_range(size_t count, size_t chunk, const std::function<void(size_t, size_t)> &job, size_t threads = 8);
// Always false on this platform.
bool zed_is_fat32(const ZePath &folder);
// Does nothing on this platform.
void zed_check_for_lock_error(const ZePath &path);
// Whether a mask matches the whole path or its file name.
bool zed_mask_match(const ZePath &path, const std::set<std::string> &masks);
// The same with the masks already in normal form.
bool zed_mask_match_normalised(const ZePath &path, const std::vector<ZePath> &masks);
// True when nothing is left at the path.
// With `root`, removed through it (ZedFolder::remove).
bool zed_remove_file_not_exist_not_error(const ZePath &path, bool log, const ZedFolder *root = nullptr);
// Deletes the file (a link as itself) without a log line; on failure `missing` tells whether nothing was there.
bool zed_delete_file(const ZePath &path, bool &missing, const ZedFolder &root);
// Whether `target` lies below `folder` as written (both simplified): an unpacked entry's target there is written
// below the game folder; one the client put elsewhere is where it chose.
bool zed_lies_below(const ZePath &target, const ZePath &folder);
// Adds execute permission for owner, group and others; with `root`, through it (ZedFolder::setMode).
bool zed_mark_executable(const ZePath &path, const ZedFolder *root = nullptr);

// Fed with the consecutive chunks of a file.
class FileHasher
{
public:
  virtual void update(const char *data, size_t count) = 0;

protected:
  ~FileHasher() = default;
};

// Feeds the whole file to the hasher in chunks of at most 1 MiB (nothing for an empty file).
bool hash_file(const ZePath &path, FileHasher &hasher);
// The file's SHA-1 as 40 lowercase hex digits; empty when it can't be read.
std::string zed_sha1_file(const ZePath &path);
std::vector<char> zed_sha1(const char *data, size_t count);
// The SHA-1 of the bytes followed by (total - count) zero bytes, from the calling thread's zero buffer.
std::vector<char> zed_zero_filled_sha1(const char *data, size_t count, size_t total);
// Frees the calling thread's zero buffer.
void zed_clear_zero_filled_sha1_buf();
std::string zed_sha1_string(const char *data, size_t count);

// Opens for reading, or for reading and writing (created when missing), making the folder first; the descriptor,
// or -1 with errno kept. Logs a failed open. With `root`, an open for writing is ZedFolder::openForWriting (its
// refusal logged by it), and a missing folder of a file opened for reading is made through it.
int zed_open_fd(const ZePath &path, bool forWriting, const ZedFolder *root = nullptr);
// Opens for reading ("rb") or writing ("r+b", else created "w+b") at `position`, making the folder first.
// `sparse` is unused on this platform; `root` as zed_open_fd takes it.
bool zed_open_file(ZeFileHandle &handle, const ZePath &path, bool forWriting, int64_t position, bool sparse = false,
                   const ZedFolder *root = nullptr);
bool zed_set_file_pos(ZeFileHandle &handle, int64_t position);
bool zed_set_file_size(ZeFileHandle &handle, int64_t size);
bool zed_write_file(ZeFileHandle &handle, const std::vector<char> &bytes);
// Reads `count` bytes into the start of `bytes`, which is large enough.
bool zed_read_file(ZeFileHandle &handle, uint32_t count, std::vector<char> &bytes);
// Truncates or extends the file (creating it) to the size; opened as zed_open_fd opens it for writing.
bool zed_force_file_size(const ZePath &path, int64_t size, const ZedFolder *root = nullptr);
// True when the file is no longer than the size (cutting it when it was).
bool zed_truncate_bigger_file(const ZePath &path, int64_t size, const ZedFolder *root = nullptr);
// Copies in 1 MiB chunks (in the kernel where the files allow it), checking `stop` before each; true only for an
// exact copy. A stop or failure leaves what was copied. With `root`, the destination's folder is made and the
// destination opened through it.
bool zed_copy_file_async(const ZePath &source, const ZePath &destination, const ZeEvent &stop, bool createFolder,
                         const ZedFolder *root = nullptr);

// game/rel, or cache/rel (with `inCache` set) when a cache is given and nothing is at game/rel.
ZePath get_file_path_in_game_or_cache(const ZePath &game, const ZePath &cache, const ZePath &rel, bool *inCache);
// Moves game/rel into the cache, keeping its time; true when nothing was there. Both steps go through the folders
// (ZedFolder, the cache reached from the game folder when it lies in it): a link in the game folder that stays
// inside moves the file it leads to, one that leads out (or a cache that does) is refused.
bool zed_push_file_to_cache(const ZePath &game, const ZePath &cache, const ZePath &rel);
bool zed_push_file_to_cache(const ZePath &game, const ZePath &cache, const ZePath &rel, bool &moved);
// Moves cache/rel back into the game folder with the time (when above 0), which it gets before the move so that a
// file in the game folder never lacks it; false with errno kept when a step failed or was refused (as the push
// refuses), the file then still in the cache. Without cache/rel, gives game/rel the time when it has another; false,
// errno kept, when that fails.
bool zed_pop_file_from_cache(const ZePath &game, const ZePath &cache, const ZePath &rel, int64_t time, bool fat32);

// The text after a case-insensitive "pack_" prefix of a tag of at least 6 bytes, pointing into `tag`; else null.
const char *get_pack_name(const char *tag);
// "pack_" followed by the name.
std::string get_pack_tag(const char *name);
// A pack's file in the packs folder: `ext` "rq2" (whole pack requested) or "rqp" (partial) follows the pack name
// ("a.b" gives "a.b.rq2"); "ver" (completed with that manifest version) replaces its extension ("a.b" gives "a.ver").
ZePath zed_pack_file_path(const ZePath &packsFolder, const std::string &pack, const std::string &ext);
// Whether a pack name can name a file of the packs folder: not empty, ".", "..", nor holding "/", "\\" or NUL.
bool zed_usable_pack_name(const std::string &pack);
// Writes a request file ("1") or a version file (the version text, no line end), making the packs folder when it
// is missing; false when it can't be written or the name is not usable.
bool zed_write_pack_file(const ZePath &packsFolder, const std::string &pack, const std::string &ext,
                         const std::string &content);
// The version text of a completed pack; false without its version file.
bool zed_read_pack_version(const ZePath &packsFolder, const std::string &pack, std::string &version);
// Lowercase hex, two digits per byte, high half first.
std::string zed_hex_string(const std::vector<char> &bytes);
// Whether the name is one of the platform names the downloader knows (case-sensitive).
bool zed_supported_platform(const char *name);
// The targets of the process's open file descriptors.
void zed_get_open_files(std::vector<ZePath> &out);
// The open-file limits (-1 for unlimited) and 1024.
void zed_get_file_limits(int &soft, int &hard, int &third);

// The stream calls the utilities write and close through; tests replace them to inject errors or count seeks.
struct ZedFileCalls
{
  int (*seek)(FILE *file, off_t offset, int whence);
  size_t (*write)(const void *data, size_t size, size_t count, FILE *file);
  int (*flush)(FILE *file);
  int (*close)(FILE *file);
  ssize_t (*copyRange)(int in, off_t *inOffset, int out, off_t *outOffset, size_t count, unsigned flags);
};
// Starts as fseeko, fwrite, fflush, fclose and copy_file_range.
extern ZedFileCalls zed_file_calls;
