// libFuzzer target: any bytes as BLK text, read as the loaders read it and written back.
#include "../blkLoad.h"

#include <ioSys/kor_memIo.h>

#include <stdint.h>
#include <stdlib.h>
#include <string>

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

// Kept comments are named "@", form feed, kind; the writer writes them only while comments are kept.
bool holds_kept_comments(const DataBlock &blk)
{
  auto kept = [](const char *name) { return name && name[0] == '@' && name[1] == '\f'; };
  for (uint32_t i = 0; i < blk.paramCount(); i++)
    if (kept(blk.getParamName(i))) return true;
  for (uint32_t i = 0; i < blk.blockCount(); i++)
    if (kept(blk.getBlock(i)->getBlockName()) || holds_kept_comments(*blk.getBlock(i))) return true;
  return false;
}

std::string written(const DataBlock &blk)
{
  DynamicMemGeneralSaveCB cb(tmpmem);
  if (!blk.saveToTextStream(cb)) abort();
  return std::string(cb.data() ? cb.data() : "", size_t(cb.size()));
}
} // namespace

// Includes stay parameters, so no file is opened. Without kept comments, what parses must write out and parse back
// to an equal tree. With them, the written text must parse and write out again unchanged: comments separated by a
// lone CR cannot keep their places when written on lines of their own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  DataBlock::parseIncludesAsParams = true;
  Quiet quiet;
  DataBlock::InstallReporterRAII guard(&quiet);

  DataBlock::parseCommentsAsParams = false;
  DataBlock blk;
  if (!parse(blk, (const char *)data, size)) return 0;
  if (!holds_kept_comments(blk))
  {
    const std::string text = written(blk);
    DataBlock back;
    if (!parse(back, text.data(), text.size()) || !(back == blk)) abort();
  }

  DataBlock::parseCommentsAsParams = true;
  DataBlock commented;
  if (!parse(commented, (const char *)data, size)) return 0;
  const std::string first = written(commented);
  DataBlock again;
  if (!parse(again, first.data(), first.size()) || written(again) != first) abort();
  return 0;
}
