// libFuzzer target: any bytes as an in-memory zip mounted without signature checks; every key it reports is
// mounted, relative, free of "..", and outside the hash links' folder.
#include "fileManager.h"
#include "quietLog.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  QuietLog quiet;
  FileManager fm(false, true);
  fm.maxEntrySize = 1u << 20;
  fm.maxMountSize = 4u << 20;
  FileManager::Keys added;
  std::vector<char> zip(data, data + size);
  fm.addZipBuf("", zip, added, false);
  for (const ZePath &key : added)
  {
    const std::string &k = key.str();
    if (k.empty() || k[0] == '/' || k.rfind(".links", 0) == 0 || !fm.getFileHandle(key)) abort();
    std::vector<std::string> parts;
    key.splitPath(parts);
    for (const std::string &p : parts)
      if (p == "..") abort();
  }
  return 0;
}
