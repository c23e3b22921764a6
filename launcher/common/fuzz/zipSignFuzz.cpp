// libFuzzer target: any bytes as a signed zip pack, in memory and as a file; none may verify.
#include "quietLog.h"
#include "zipSign.h"

#include <stdlib.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  QuietLog quiet;
  std::vector<char> zip(data, data + size);
  int64_t offset = -1;
  std::vector<char> comment;
  if (zipsign_get_comment_pos_mem(zip, offset, &comment) &&
      (offset < 20 || size_t(offset) + 2 + comment.size() != size))
    abort();
  if (zipsign_check_mem(zip)) abort();
  char path[] = "/tmp/zipsign_fuzz_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  bool written = write(fd, data, size) == ssize_t(size);
  close(fd);
  if (written && zipsign_check(ZePath(std::string(path)))) abort();
  unlink(path);
  return 0;
}
