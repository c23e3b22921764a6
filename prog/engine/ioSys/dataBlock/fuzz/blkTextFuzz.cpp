// libFuzzer target: any bytes as BLK text; what parses must write out and parse back to an equal tree.
#include "../blkLoad.h"

#include <ioSys/kor_memIo.h>

#include <stdint.h>
#include <stdlib.h>

namespace
{
struct Quiet : DataBlock::IErrorReporterPipe
{
  void reportError(const char *, bool) override {}
};

// As the loaders read a text: cut at a NUL, the byte order mark blanked.
bool parse(DataBlock &blk, const char *text, size_t size)
{
  kor::Vector<char> buf;
  buf.resize_noinit(uint32_t(size));
  if (size) memcpy(buf.data(), text, size);
  return parse_from_text(blk, buf, "fuzz.blk", false, nullptr);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // Includes stay parameters (no file is opened) and comments are kept, so that both read back as they were written.
  DataBlock::parseIncludesAsParams = true;
  DataBlock::parseCommentsAsParams = true;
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
