// libFuzzer target: any bytes as a signed manifest; none may verify, and every failure empties the bytes.
#include "quietLog.h"
#include "zipSign.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  QuietLog quiet;
  std::vector<char> zep(data, data + size);
  if (zepsign_check_mem(zep, zipsign_public_key) || !zep.empty()) abort();
  return 0;
}
