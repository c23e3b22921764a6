// libFuzzer target: any bytes as a BLK stream of any form; what loads must save and load back to an equal tree.
#include "blkLoadFuzzImage.h"

#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_memIo.h>

#include <stdint.h>
#include <stdlib.h>

namespace
{
struct Quiet : DataBlock::IErrorReporterPipe
{
  void reportError(const char *, bool) override {}
};
} // namespace

static void load_and_check(const uint8_t *data, size_t size)
{
  BlkFuzzImageStream in(data, int(size));
  DataBlock blk;
  bool ok = blk.loadFromStream(in, "fuzz.blk", nullptr, unsigned(size));
  if (ok != blk.isValid()) abort();
  if (!ok) return;
  DynamicMemGeneralSaveCB out(tmpmem);
  if (!blk.saveToStream(out)) abort();
  InPlaceMemLoadCB back(out.data(), int(out.size()));
  DataBlock again;
  if (!again.loadFromStream(back, "again.blk") || !(again == blk)) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  Quiet quiet;
  DataBlock::InstallReporterRAII guard(&quiet);
  load_and_check(data, size);
  // The image's map and dictionary are made again for the next input, so that nothing outlives the run.
  dblk::discard_unused_shared_name_maps();
  dblk::discard_unused_blk_ddict();
  return 0;
}
