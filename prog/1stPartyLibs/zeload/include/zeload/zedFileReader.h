// ZedFileReader: reads one file in pieces at given positions, seeking only when a read does not go on where the
// previous one stopped.
#pragma once

#include <zenmo2/zePath.h>
#include <zenmo2/zeSysHandle.h>

#include <cstdint>

class ZedFileReader
{
public:
  ZedFileReader() = default;
  ZedFileReader(const ZedFileReader &) = delete;
  ZedFileReader &operator=(const ZedFileReader &) = delete;
  ~ZedFileReader() { closeLastFile(); }

  // Opens `path` for reading, closing the file held before. `file_size` bounds the read positions; `read_pos` is
  // where the caller will start (0), or -1 when it does not say, which makes the first read seek.
  bool open(const ZePath &path, long file_size, long read_pos);
  // Reads exactly `size` bytes at `file_pos`; false (and the next read seeks) when fewer arrive.
  bool read(char *buffer, long file_pos, long size);
  void closeLastFile() { file.reset(); }

  ZeFileHandle file; // unbuffered: a large read goes straight to read(2)
  ZePath path;
  int64_t fileSize = 0;
  int64_t file_pos = 0; // where the next read goes on without a seek; -1 unknown
  int64_t cachePos = 0; // the lowest position a read may start at
};
