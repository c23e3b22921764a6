// libFuzzer target: any bytes as BLK text; what parses must write out and parse back to an equal tree.
#include "../blkParser.h"

#include <ioSys/kor_memIo.h>

#include <stdint.h>
#include <stdlib.h>

namespace
{
struct Quiet : DataBlock::IErrorReporterPipe
{
  void reportError(const char *, bool) override {}
};

bool parse(DataBlock &blk, const char *text, size_t size)
{
  kor::Vector<char> buf;
  buf.resize_noinit(uint32_t(size + 2));
  if (size) memcpy(buf.data(), text, size);
  buf[size] = buf[size + 1] = '\0';
  DataBlockParser parser(buf, "fuzz.blk", false, nullptr);
  return parser.parse(blk, true);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  Quiet quiet;
  DataBlock::InstallReporterRAII guard(&quiet);
  DataBlock blk;
  if (!parse(blk, (const char *)data, size)) return 0;
  DynamicMemGeneralSaveCB cb(tmpmem);
  if (!blk.saveToTextStream(cb)) abort();
  DataBlock back;
  if (!parse(back, cb.data() ? cb.data() : "", size_t(cb.size())) || !(back == blk)) abort();
  return 0;
}
