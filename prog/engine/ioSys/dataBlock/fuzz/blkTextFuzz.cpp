// libFuzzer target: any bytes as BLK text, read as the loaders read it and written back.
#include "../blkLoad.h"

#include <ioSys/kor_memIo.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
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

// Names that do not read back as written: kept comments ("@", form feed, kind), which the writer writes only while
// comments are kept, and other names beginning with "@" (a clone directive can make them), which read back as
// directives.
enum Names : unsigned
{
  KEPT_COMMENTS = 1,
  DIRECTIVE_LIKE = 2,
};

unsigned at_names(const char *name)
{
  if (!name || name[0] != '@') return 0;
  if (name[1] == '\f') return KEPT_COMMENTS;
  return strcmp(name, "@include") == 0 ? 0u : unsigned(DIRECTIVE_LIKE);
}

unsigned names_in(const DataBlock &blk)
{
  unsigned found = 0;
  for (uint32_t i = 0; i < blk.paramCount(); i++) found |= at_names(blk.getParamName(i));
  for (uint32_t i = 0; i < blk.blockCount(); i++)
    found |= at_names(blk.getBlock(i)->getBlockName()) | names_in(*blk.getBlock(i));
  return found;
}

std::string written(const DataBlock &blk)
{
  DynamicMemGeneralSaveCB cb(tmpmem);
  if (!blk.saveToTextStream(cb)) abort();
  return std::string(cb.data() ? cb.data() : "", size_t(cb.size()));
}
} // namespace

// Includes stay parameters, so no file is opened. Without kept comments, what parses must write out and parse back
// to an equal tree. With them, the written text must parse and write out again unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  DataBlock::parseIncludesAsParams = true;
  Quiet quiet;
  DataBlock::InstallReporterRAII guard(&quiet);

  DataBlock::parseCommentsAsParams = false;
  DataBlock blk;
  if (!parse(blk, (const char *)data, size)) return 0;
  if (!names_in(blk))
  {
    const std::string text = written(blk);
    DataBlock back;
    if (!parse(back, text.data(), text.size()) || !(back == blk)) abort();
  }

  // Two line comments parted by a lone CR are one line to the reader but two once written.
  for (size_t i = 0; i < size; i++)
    if (data[i] == '\r' && (i + 1 == size || data[i + 1] != '\n')) return 0;
  DataBlock::parseCommentsAsParams = true;
  DataBlock commented;
  if (!parse(commented, (const char *)data, size)) return 0;
  const std::string first = written(commented);
  if (names_in(commented) & DIRECTIVE_LIKE) return 0;
  DataBlock again;
  if (!parse(again, first.data(), first.size()) || written(again) != first) abort();
  return 0;
}
