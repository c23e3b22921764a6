// Opening and examining files by name: inline content, mounted images, named mounts and the base paths.
#include <osApiWrappers/kor_files.h>

#include "fileNames.h"
#include "romFileReader.h"
#include "vromfsLookup.h"

#include <debug/kor_log.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

// Turns a name into a handle or a FileStat by trying inline content, mounted images and real files
// in turn. vromfs_first_priority decides whether images are asked before or after real files. Each
// successful vromfs_find_file has to be followed by either open_image_reader or
// vromfs_release_hit, and the paths here keep to that. The hooks are optional and are tested for
// null before each call.
bool vromfs_first_priority = true;

bool (*kor_on_file_pre_open)(const char *name) = nullptr;
void (*kor_on_file_open)(const char *path, file_ptr_t fp, int flags) = nullptr;
void (*kor_on_file_close)(file_ptr_t fp) = nullptr;
void (*kor_on_file_not_found)(const char *name) = nullptr;
bool (*kor_on_read_error_cb)(file_ptr_t fp, int pos, int len) = nullptr;
bool (*kor_on_read_beyond_eof_cb)(file_ptr_t fp, int pos, int len, int got) = nullptr;
void (*kor_on_file_was_erased)(const char *path) = nullptr;
bool (*kor_on_write_error_cb)(file_ptr_t fp, int pos, int len) = nullptr;
void (*kor_on_assets_fatal_cb)(const char *asset_name) = nullptr;
void (*kor_on_zlib_error_cb)(const char *fname, int error) = nullptr;

// Returns null in each case, so kf_open can report and fail in one statement; KF_QUIET_MISSING
// silences the hook.
static file_ptr_t not_found(const char *name, int flags)
{
  if (!(flags & KF_QUIET_MISSING) && kor_on_file_not_found) kor_on_file_not_found(name);
  return nullptr;
}

// The fopen mode for the flags; null when they ask for no access at all.
static const char *fopen_mode(int flags)
{
  // Append is tested first, so KF_APPEND with KF_WRITE gives "ab" and existing content is kept.
  if (flags & KF_APPEND) return (flags & KF_READ) ? "a+b" : "ab";
  switch (flags & KF_RDWR)
  {
  case KF_WRITE:
    return "wb";
  case KF_RDWR:
    // "w+b" empties an existing file, while "r+b" needs the file to exist and keeps its content.
    return (flags & KF_CREATE) ? "w+b" : "r+b";
  case KF_READ:
    return "rb";
  }
  return nullptr;
}

static FILE *open_real_file(const char *name, const char *mode, int flags)
{
  if (is_abs_fname(name))
  {
    PathBuf buf;
    copy_simplified(buf, name);
    FILE *fp = fopen(buf, mode);
    if (fp && kor_on_file_open) kor_on_file_open(buf, fp, flags);
    return fp;
  }

  FILE *found = nullptr;
  // The first base path where fopen succeeds wins. In a writing mode that may create the file
  // there, even if a later base path already has one.
  walk_base_paths(split_named_mount(name), Simplify::WHOLE,
                  [&](char *path, int)
                  {
                    FILE *fp = fopen(path, mode);
                    if (!fp) return false;
                    struct stat st;
                    // On Linux fopen can open a folder for reading, so folders are closed again
                    // and the walk goes on to the next base path.
                    if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode))
                    {
                      fclose(fp);
                      return false;
                    }
                    if (kor_on_file_open) kor_on_file_open(path, fp, flags);
                    found = fp;
                    return true;
                  });
  return found;
}

file_ptr_t kf_open(const char *name, int flags)
{
  if (!name || !*name) return nullptr;
  // The special schemes are recognised only for plain reads; with write or create flags the name
  // goes on to the steps below.
  if ((flags & (KF_RDWR | KF_CREATE)) == KF_READ)
  {
    if (has_prefix(name, "b64://")) return open_inline_reader(name);
    if (has_prefix(name, "asset://")) return nullptr;
  }

  bool images = (flags & (KF_RDWR | KF_CREATE | KF_REAL_FILES_ONLY)) == KF_READ;
  bool first = vromfs_first_priority;
  if (images && (first || (flags & KF_IMAGES_ONLY)))
  {
    VromfsHit hit;
    if (vromfs_find_file(name, VromfsLookup::BASE_PATHS, hit))
    {
      // The image found may overrule the global setting. If its firstPriority is false, the hit is
      // released, real files are tried, and only when they fail does the lookup near the end open
      // the image.
      first = hit.firstPriority;
      if (first || (flags & KF_IMAGES_ONLY)) return open_image_reader(hit);
      vromfs_release_hit();
    }
    else if (flags & KF_IMAGES_ONLY)
      return not_found(name, flags);
  }

  // A refusal by the hook counts as a missing file and also rules out the later image lookup.
  if (kor_on_file_pre_open && !kor_on_file_pre_open(name)) return not_found(name, flags);

  const char *mode = fopen_mode(flags);
  if (!mode)
  {
    logerr("cannot open '%s', expected KF_READ or KF_WRITE or KF_RDWR or KF_APPEND in flags", name);
    return nullptr;
  }
  if (FILE *fp = open_real_file(name, mode, flags)) return fp;

  // Reached with first still true, the image lookup has already failed and is not repeated.
  if (images && !first)
  {
    VromfsHit hit;
    if (vromfs_find_file(name, VromfsLookup::BASE_PATHS, hit)) return open_image_reader(hit);
  }
  return not_found(name, flags);
}

// Times that a source cannot supply are set to -1.
static void set_unknown(FileStat *out, int64_t size)
{
  out->size = size;
  out->atime = out->mtime = out->ctime = -1;
}

static bool stat_image(const char *name, FileStat *out)
{
  VromfsHit hit;
  if (!vromfs_find_file(name, VromfsLookup::BASE_PATHS, hit)) return false;
  set_unknown(out, hit.size);
  out->mtime = hit.mtime;
  // Only the size and time are needed, so the hit is given back without opening a reader.
  vromfs_release_hit();
  return true;
}

static void fill_stat(FileStat *out, const struct stat &st)
{
  out->size = st.st_size;
  out->atime = st.st_atime;
  out->mtime = st.st_mtime;
  out->ctime = st.st_ctime;
}

static bool stat_real(const char *name, FileStat *out)
{
  struct stat st;
  if (is_abs_fname(name))
  {
    PathBuf buf;
    copy_simplified(buf, name);
    if (stat(buf, &st) != 0) return false;
    fill_stat(out, st);
    return true;
  }
  // Folders are accepted here, unlike in open_real_file.
  return walk_base_paths(split_named_mount(name), Simplify::WHOLE,
                         [&](char *path, int)
                         {
                           if (stat(path, &st) != 0) return false;
                           fill_stat(out, st);
                           return true;
                         });
}

// Returns 0 when the name is found, -1 when it is not, and 2 for asset names, whose size is left
// at -1.
int kf_stat(const char *name, FileStat *out)
{
  if (!name || !out) return -1;
  if (has_prefix(name, "b64://"))
  {
    // A negative length means the inline content gives no size, and the call fails.
    int size = inline_content_length(name);
    set_unknown(out, size);
    return size < 0 ? -1 : 0;
  }
  if (has_prefix(name, "asset://"))
  {
    set_unknown(out, -1);
    return 2;
  }
  // The global setting alone sets the order here; the firstPriority of an image plays no part.
  // With the setting on, a miss in both places ends below without a second image lookup.
  if (vromfs_first_priority && stat_image(name, out)) return 0;
  if (stat_real(name, out)) return 0;
  if (vromfs_first_priority) return -1;
  return stat_image(name, out) ? 0 : -1;
}

int kf_fstat(file_ptr_t fp, FileStat *out)
{
  if (!fp || !out) return -1;
  if (RomFileReader *r = RomFileReader::fromHandle(fp))
  {
    // A reader gives only its size; even the modification time that kf_stat reports for an image
    // is -1 here.
    set_unknown(out, r->size);
    return 0;
  }
  struct stat st;
  if (fstat(fileno((FILE *)fp), &st) != 0) return -1;
  fill_stat(out, st);
  return 0;
}

file_ptr_t kf_mkstemp(char *tmpl)
{
  // mkstemp writes the chosen name into tmpl, so it must be a writable buffer ending in XXXXXX.
  int fd = mkstemp(tmpl);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "w+b");
  if (!fp)
  {
    close(fd);
    // The file already exists at this point and would be left behind without the unlink.
    unlink(tmpl);
    return nullptr;
  }
  if (kor_on_file_open) kor_on_file_open(tmpl, fp, 2);
  return fp;
}
