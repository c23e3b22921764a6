// The file API: opening files through images, named mounts and base paths, and reading, writing and seeking them.
#pragma once

#include <util/kor_safeArg.h>

#include <cstdarg>
#include <cstdint>

struct VirtualRomFsData;

// A C stream for a real file, a pooled in-memory reader (lowest bit set), or null for none.
typedef void *file_ptr_t;

enum
{
  KF_READ = 0x1,
  KF_WRITE = 0x2,
  KF_RDWR = 0x3,
  // With KF_RDWR: create or truncate; also keeps images and inline data out of the lookup.
  KF_CREATE = 0x4,
  KF_APPEND = 0x8,
  // No kor_on_file_not_found call when the open fails.
  KF_QUIET_MISSING = 0x10,
  KF_IMAGES_ONLY = 0x20,
  KF_REAL_FILES_ONLY = 0x40,
};

struct FileStat
{
  int64_t size;
  // Seconds since 1970; -1 when unknown.
  int64_t atime, mtime, ctime;
};

// When true, mounted images are consulted before real files.
extern bool vromfs_first_priority;

// Hooks, all null at start; every call site skips a null hook.
extern bool (*kor_on_file_pre_open)(const char *name);
extern void (*kor_on_file_open)(const char *path, file_ptr_t fp, int flags);
extern void (*kor_on_file_close)(file_ptr_t fp);
extern void (*kor_on_file_not_found)(const char *name);
extern bool (*kor_on_read_error_cb)(file_ptr_t fp, int pos, int len);
extern bool (*kor_on_read_beyond_eof_cb)(file_ptr_t fp, int pos, int len, int got);
extern void (*kor_on_file_was_erased)(const char *path);
extern bool (*kor_on_write_error_cb)(file_ptr_t fp, int pos, int len);
extern void (*kor_on_assets_fatal_cb)(const char *asset_name);
extern void (*kor_on_zlib_error_cb)(const char *fname, int error);

file_ptr_t kf_open(const char *name, int flags);
int kf_close(file_ptr_t fp);
int kf_flush(file_ptr_t fp);

int kf_read(file_ptr_t fp, void *buf, int len);
int kf_write(file_ptr_t fp, const void *buf, int len);
int kf_vprintf(file_ptr_t fp, const char *fmt, va_list ap);
int kf_cprintf(file_ptr_t fp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int kf_printf(file_ptr_t fp, const char *fmt, const KorvoSafeArg *args, int count);
// One line; null at the end. Memory readers drop the newline, files keep it as fgets does.
char *kf_gets(char *buf, int size, file_ptr_t fp);

// Positions and lengths are 64-bit so that files of 2 GiB and more work; the seeks return 0 or -1.
int kf_seek_to(file_ptr_t fp, int64_t offset);
int kf_seek_rel(file_ptr_t fp, int64_t offset);
int kf_seek_end(file_ptr_t fp, int64_t offset);
int64_t kf_tell(file_ptr_t fp);
int64_t kf_length(file_ptr_t fp);

int kf_stat(const char *name, FileStat *out);
int kf_fstat(file_ptr_t fp, FileStat *out);

// Makes and opens ("w+b") a unique file; the six trailing X characters of `tmpl` are replaced in place.
file_ptr_t kf_mkstemp(char *tmpl);

VirtualRomFsData *kf_get_vromfs_for_file_ptr(file_ptr_t fp);
const char *kf_get_vromfs_file_data_for_file_ptr(file_ptr_t fp, int *size);

// Where a name really lives: a readable file, a folder, or a file with mounted images included. The result is the
// argument itself or a per-thread buffer valid until the thread's next lookup; null when nothing is found.
const char *kf_get_real_name(const char *name);
const char *kf_get_real_folder_name(const char *name);
const char *kf_get_abs_fname(const char *name);

// Maps `length` bytes (0: to the end) from `offset` for reading; `file_len` (may be null) receives the file's length.
const void *kf_mmap(file_ptr_t fp, int *file_len, int length = 0, int offset = 0);
int kf_unmap(const void *ptr, int length);
