// Zip-packed manifest files: writing one archive entry to its file, and the CRC-32 of a whole file.
#pragma once

#include <zenmo2/zeEvent.h>
#include <zenmo2/zePath.h>
#include <zenmo2/zeSysHandle.h>

#include <cstdint>
#include <zip.h>

// Closes an open archive entry.
struct ZeZipFClose
{
  void operator()(zip_file_t *file) const { zip_fclose(file); }
};
typedef ZeSysHandle<zip_file_t *, ZeZipFClose> ZeZipFileHandle;

// Writes the open entry (`size` bytes) to `target`, rewriting only from the first chunk that differs from the file
// already there; then the execute bits and the time (0: none). A target below `folder` (the game folder) that leads
// out of it is refused before anything is made (zed_entry_root, zed_write_refused). With
// `expectedCrc` not -1, bytes whose CRC-32 differs fail the entry before its time is set. False on a refusal, a
// stop, a short read or a failed write.
bool zed_unzip_file(zip_file_t *entry, const ZePath &folder, const ZePath &target, uint64_t size, int64_t time,
                    bool executable, bool fat32, const ZeEvent &stop, int64_t expectedCrc = -1);
// The CRC-32 of the whole file; 0 for a missing or empty file.
uint32_t zed_crc32_file(const ZePath &path);
