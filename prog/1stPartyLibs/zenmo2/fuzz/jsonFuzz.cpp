// libFuzzer target: any bytes as JSON; what reads writes back to a text that reads to the same text again, and the
// tree and the bytes go through the masked log output.
#include "fuzzUtil.h"

#include <zenmo2/zeJson.h>

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  QuietSdkLog quiet;
  ZeDebug::outFilteredJson((const char *)data, unsigned(size), ZeDebug::secretMembers, 3);
  ZeJsoner json;
  if (!json.decode(std::vector<char>(data, data + size))) return 0;
  json.dumpDebug();
  std::string first;
  if (!json.save(first)) return 0; // reals are not written
  ZeJsoner again;
  std::string second;
  if (!again.decode(first) || !again.save(second) || second != first) abort();
  return 0;
}
