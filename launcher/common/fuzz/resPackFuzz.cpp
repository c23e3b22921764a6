// libFuzzer target: any bytes as a GRP or DxP pack header, with and without a known file length. A pack that loads
// has every table entry, name and size inside what was read.
#include <gameResPacks.h>

#include <ioSys/kor_memIo.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Byte 0: bit 0 picks DxP over GRP; bit 1 passes the input's length as the file length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > (1u << 20)) return 0;
  const bool texture = data[0] & 1;
  const int64_t length = (data[0] & 2) ? int64_t(size - 1) : -1;
  InPlaceMemLoadCB stream(data + 1, int(size - 1));
  if (texture)
  {
    DxpBinData pack;
    if (!load_dxp(pack, stream, length)) return 0;
    for (int i = 0; i < pack.texCount(); i++)
    {
      volatile uint8_t last = pack.texHeader(i)[DxpBinData::TEX_HEADER_SIZE - 1]; // inside the header data
      (void)last;
      if (strlen(pack.texName(i)) > 2048) abort();
      if (pack.records[i].offset + int64_t(pack.records[i].size) > pack.totalSize) abort();
    }
    return 0;
  }
  GrpBinData pack;
  if (!load_grp(pack, stream, length)) return 0;
  for (int i = 0; i < pack.resCount(); i++)
  {
    const char *name = pack.resName(i);
    if (name && strlen(name) > 2048) abort();
    if (pack.entries[i].offset + int64_t(pack.sizes[i]) > pack.totalSize) abort();
  }
  pack.buildResMap();
  for (int i = 0; i < pack.resCount(); i++)
    if (const char *name = pack.resName(i))
      if (pack.findInMap(name) < 0 || pack.findInMap(name) > i) abort();
  return 0;
}
