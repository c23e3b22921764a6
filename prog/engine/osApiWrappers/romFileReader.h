// The pool of 128 in-memory readers behind kf_ handles whose lowest bit is set.
#pragma once

#include <osApiWrappers/kor_files.h>

#include <cstdint>
#include <cstdio>

struct VromfsHit;
class WinCritSec;

struct RomFileReader
{
  // The content in memory; null for a reader over a pack file.
  const char *data = nullptr;
  // The content's length; -1 marks a free entry.
  int size = -1;
  int pos = 0;
  // The open pack file of a reader that reads from one.
  FILE *fp = nullptr;
  // The content's offset inside the pack file, or INLINE_MARK for content the reader owns.
  uint32_t base = 0;
  VirtualRomFsData *vrom = nullptr;

  static constexpr int POOL_SIZE = 128;
  static constexpr uint32_t INLINE_MARK = 0xAAAA5555u;

  static RomFileReader rdPool[POOL_SIZE];
  // Guards claiming and releasing entries.
  static WinCritSec &critSec();

  // Claims the first free entry (its size set to 0); null when all are in use.
  static RomFileReader *claim();
  // The reader a handle names, or null when the handle is not a reader handle.
  static RomFileReader *fromHandle(file_ptr_t fp)
  {
    uintptr_t v = uintptr_t(fp);
    return (v & 1) && v != 1 ? (RomFileReader *)(v & ~uintptr_t(1)) : nullptr;
  }
  file_ptr_t handle() { return (file_ptr_t)(uintptr_t(this) | 1); }
  bool inPool() const { return this >= rdPool && this < rdPool + POOL_SIZE; }
  bool ownsData() const { return !fp && base == INLINE_MARK; }

  // Gives a claimed entry back without touching its content.
  void unclaim();
  // Frees owned content, closes a pack file and gives the entry back.
  void close();
};

// Opens a reader on inline "b64://" content; null when the pool is full or the text is not Base64.
file_ptr_t open_inline_reader(const char *name);
// Opens a reader on an image entry and releases the image table's hold (before it waits for the pool); null when
// that fails.
file_ptr_t open_image_reader(const VromfsHit &hit);
// The length of inline "b64://" content; -1 when the text is not Base64.
int inline_content_length(const char *name);
