// The chunked file reader.
#include <zeload/zedFileReader.h>
#include <zeload/zedUtils.h>

#include <debug/kor_assert.h>
#include <zenmo2/zeDebug.h>

#include <cerrno>

bool ZedFileReader::open(const ZePath &filePath, long file_size, long read_pos)
{
  KOR_ASSERT(read_pos == -1 || read_pos < file_size);
  path = ZePath();
  fileSize = file_pos = cachePos = 0;
  FILE *opened = fopen(filePath.str().c_str(), "rb");
  const int error = errno;
  file.reset(opened);
  if (!opened)
  {
    ZeDebug::out("Couldn't open file %s, error %d", filePath.str().c_str(), error);
    zed_check_for_lock_error(filePath);
    return false;
  }
  // Unbuffered, so that a large read goes straight to read(2) into the caller's buffer.
  setvbuf(opened, nullptr, _IONBF, 0);
  path = filePath;
  fileSize = file_size;
  file_pos = cachePos = read_pos;
  return true;
}

bool ZedFileReader::read(char *buffer, long file_pos, long size)
{
  if (!KOR_VERIFY(file.valid())) return false;
  KOR_ASSERT(file_pos < fileSize);
  KOR_ASSERT(file_pos >= cachePos);
  // The argument names the wanted position; this->file_pos is where the stream stands.
  if (file_pos != this->file_pos)
  {
    if (zed_file_calls.seek(file.get(), off_t(file_pos), SEEK_SET) != 0)
    {
      ZeDebug::out("Couldn't move file pointer to offset %lld in %s", (long long)file_pos, path.str().c_str());
      return false;
    }
    this->file_pos = file_pos;
  }
  if (fread(buffer, 1, size_t(size), file.get()) != size_t(size))
  {
    this->file_pos = -1;
    return false;
  }
  this->file_pos += size;
  return true;
}
