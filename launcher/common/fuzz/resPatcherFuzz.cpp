// libFuzzer target: any bytes as a new header image for the "res" folder of a scratch game whose packs and image
// are installed, patched in place. Nothing outside that folder is opened through the file layer, and no file outside
// it changes or appears, whatever the image's list names.
#include "packFolderFuzz.h"
#include "quietLog.h"

#include <resPatcher.h>

#include <ioSys/kor_dataBlock.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  QuietLog quiet;
  static PackFolder folder;
  DataBlock::fatalOnMissingFile = DataBlock::fatalOnLoadFailed = false;
  DataBlock::fatalOnBadVarType = DataBlock::fatalOnMissingVar = false;
  folder.reset();
  const int result = patch_update_game_resources_mem((folder.root + "/game").c_str(), nullptr, data, int(size), "res",
                                                     nullptr, false, "grp_hdr.vromfs.bin", "resPacks.blk");
  if (result < -1 || result > 100) abort();
  folder.expect_outside_unchanged();
  return 0;
}
