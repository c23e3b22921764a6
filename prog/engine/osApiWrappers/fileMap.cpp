// Read-only mapping of open files; memory readers hand out their own bytes instead.
#include <osApiWrappers/kor_files.h>

#include "romFileReader.h"

#include <osApiWrappers/kor_critsec.h>

#include <climits>
#include <sys/mman.h>
#include <unistd.h>

// Gives access to file content by pointer: a memory reader yields an address inside its own data,
// other files are mapped with mmap. kf_unmap has to tell the two apart, so it searches the reader
// pool under its lock before it calls munmap.
static uintptr_t page_mask()
{
  return ~uintptr_t(sysconf(_SC_PAGESIZE) - 1);
}

const void *kf_mmap(file_ptr_t fp, int *file_len, int length, int offset)
{
  if (!fp) return nullptr;
  RomFileReader *r = RomFileReader::fromHandle(fp);
  int64_t flen = r ? r->size : kf_length(fp);
  if (file_len) *file_len = flen > INT_MAX ? INT_MAX : int(flen);
  if (offset < 0) offset = 0;
  if (r && !r->fp) return offset < r->size ? r->data + offset : nullptr;
  if (offset >= flen) return nullptr;

  int64_t len = length;
  // A length of zero or less, or one past the end, means the rest of the file.
  if (len <= 0 || len > flen - offset) len = flen - offset;
  int fd = fileno(r ? r->fp : (FILE *)fp);
  int64_t at = int64_t(r ? r->base : 0) + offset;
  // mmap takes only page-aligned offsets. With 4096-byte pages and at 5000, the mapping starts at
  // 4096, is 904 bytes longer and the result points 904 bytes into it.
  int64_t start = int64_t(uintptr_t(at) & page_mask());
  void *p = mmap(nullptr, size_t(len + (at - start)), PROT_READ, MAP_SHARED, fd, off_t(start));
  if (p == MAP_FAILED) return nullptr;
  return (const char *)p + (at - start);
}

int kf_unmap(const void *ptr, int length)
{
  if (!ptr) return 0;
  {
    WinAutoLock lock(RomFileReader::critSec());
    for (const RomFileReader &r : RomFileReader::rdPool)
      if (r.size >= 0 && !r.fp && r.data && ptr >= r.data && ptr < r.data + r.size) return 0;
  }
  // Rounding down finds the mapping's start again, as kf_mmap returns an address within its first
  // page. length must be the mapped length, without the part added for alignment.
  uintptr_t start = uintptr_t(ptr) & page_mask();
  return munmap((void *)start, size_t(length) + (uintptr_t(ptr) - start));
}
