// libFuzzer target: any bytes as a downloaded pack list in the "res" folder of a scratch game, loaded with the packs
// it names. Nothing outside that folder is opened, through quotes, "..", doubled slashes or links, and every pack
// that loads and its destination lie below their folders.
#include "packFolderFuzz.h"
#include "quietLog.h"

#include <gameResPacks.h>

#include <ioSys/kor_dataBlock.h>

// Byte 0: bit 0 loads the header copies ("cache.bin"), as for a new header image. The rest: the list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1) return 0;
  QuietLog quiet;
  static PackFolder folder;
  DataBlock::fatalOnMissingFile = DataBlock::fatalOnLoadFailed = false;
  DataBlock::fatalOnBadVarType = DataBlock::fatalOnMissingVar = false;
  const std::string list = folder.res + "/fuzzList.blk", dest = folder.root + "/dest";
  if (FILE *f = fopen(list.c_str(), "wb"))
  {
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
  }
  kor::Vector<GrpBinData> grp;
  kor::Vector<DxpBinData> dxp;
  kor::Vector<String> grpDest, dxpDest;
  load_packs(list.c_str(), nullptr, dest.c_str(), grp, dxp, &grpDest, &dxpDest, data[0] & 1, nullptr, false);
  for (const GrpBinData &p : grp)
    if (!PackFolder::inside(p.name.str(), folder.res)) abort();
  for (const DxpBinData &p : dxp)
    if (!PackFolder::inside(p.name.str(), folder.res)) abort();
  for (const kor::Vector<String> *names : {&grpDest, &dxpDest})
    for (const String &d : *names)
      if (!PackFolder::inside(d.str(), dest) || strstr(d.str(), "/../")) abort();
  folder.expect_outside_unchanged();
  return 0;
}
