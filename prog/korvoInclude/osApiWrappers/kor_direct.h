// Path helpers: case tables, the path normaliser and splitters, folder operations and folder trees.
#pragma once

// Lower-case and upper-case form of every byte value.
extern const unsigned char *kd_local_cmp_lwtab;
extern const unsigned char *kd_local_cmp_uptab;

// Fills both case tables from the current locale (bytes 1 to 127; the others map to themselves).
void kd_init_local_conv();

int kd_charupr(int c);
int kd_charlwr(int c);
// Convert in place; a null text is returned unchanged.
char *kd_strupr(char *s);
char *kd_strlwr(char *s);

// Compare the upper-case forms; the difference of the first unequal pair (as unsigned bytes), 0 when equal.
int kd_stricmp(const char *a, const char *b);
int kd_strnicmp(const char *a, const char *b, int n);
int kd_memicmp(const void *a, const void *b, int n);
// First place of `sub` in `text`, letter case ignored; `text` for a null argument or an empty `sub`.
const char *kd_stristr(const char *text, const char *sub);

enum
{
  // Path buffers hold at most this many characters and the terminator.
  KD_MAX_PATH = 516
};

// Normalises a path in place: quotes and outer blanks go, '\\' becomes '/', doubled slashes, "./" and
// "name/.." parts are removed; a "scheme://" or "%mount/" prefix is kept as it is.
void kd_simplify_fname_c(char *path);
bool kd_fname_equal(const char *a, const char *b);
// Appends '/' unless the path is null, empty or already ends in a separator; the caller provides the room.
void kd_append_slash_c(char *path);

const char *kd_get_fname(const char *path);
// The extension with its dot; null when there is none.
const char *kd_get_fname_ext(const char *path);
// The folder part (normalised, up to and including its last '/') in `buf`; `buf` may be `path` itself.
char *kd_get_fname_location(char *buf, const char *path);
// The name without folder and extension, normalised in `buf`.
const char *kd_get_fname_without_path_and_ext(char *buf, int size, const char *path);

// Folder operations; relative and "%mount/" names are resolved through the base paths.
bool kd_file_exist(const char *name);
bool kd_dir_exist(const char *name);
bool kd_rename(const char *from, const char *to);
bool kd_erase(const char *name);
// Creates a folder and every missing parent.
bool kd_mkdir(const char *path);
bool kd_rmdir(const char *path);
// Creates every missing folder of a file name's folder part.
bool kd_mkpath(const char *filename);
// Creates the parents of `path` from position `skip` on, then `path` itself.
bool mkdirRecursive(char *path, int skip);

namespace kor
{
// Never leaves a partial target: the copy is written beside it and renamed into place when complete.
bool copy_file(const char *from, const char *to);
// Symbolic links inside the tree are removed as links, never followed.
bool remove_dirtree(const char *path);
bool copy_folder(const char *from, const char *to);
bool move_folder(const char *from, const char *to);
} // namespace kor
