// Nested blocks framed by a 32-bit header word: length in bits 0..29, flags in bits 30..31.
#include <ioSys/kor_genIo.h>

#include <debug/kor_assert.h>

// Frames nested blocks by back-patching: saving writes a zero header, stacks the offset just after
// it, and fills in the length once the contents are known. Loading stacks each block's offset and
// length, which tell how much is left and where the block ends. Begin and end calls must pair up,
// innermost first.
static constexpr uint32_t BLOCK_LENGTH_MASK = 0x3FFFFFFFu;
static constexpr int BLOCK_FLAGS_SHIFT = 30;

void IBaseSave::beginBlock()
{
  const uint32_t placeholder = 0;
  write(&placeholder, sizeof(placeholder));
  blocks.push_back(tell());
}

void IBaseSave::endBlock(unsigned block_flags)
{
  KOR_ASSERTF(block_flags <= 0x3, "block_flags=%08X", block_flags);
  if (blocks.empty()) throw SaveException("block not begun", tell());

  const int32_t ofs = blocks.back();
  const int32_t end = tell();
  const int32_t l = end - ofs;
  if (!(l >= 0 && !(l & 0xC0000000)))
  {
    // The length would run into the flag bits: refuse rather than write a corrupt header.
    KOR_ASSERTF(l >= 0 && !(l & 0xC0000000), "o=%08X b.ofs=%08X l=%08X", end, ofs, l);
    throw SaveException("block too large", end);
  }

  // Flags 2 with 5 bytes of contents give 0x80000005.
  const uint32_t header = uint32_t(l) | (block_flags & 0x3) << BLOCK_FLAGS_SHIFT;
  seekto(ofs - int(sizeof(header)));
  write(&header, sizeof(header));
  // Returns to the end of the contents; otherwise the next write would overwrite them.
  seekto(end);
  blocks.pop_back();
}

int IBaseLoad::beginBlock(unsigned *out_flags)
{
  uint32_t header = 0;
  read(&header, sizeof(header));
  if (out_flags) *out_flags = header >> BLOCK_FLAGS_SHIFT;
  const Block b = {tell(), int32_t(header & BLOCK_LENGTH_MASK)};
  blocks.push_back(b);
  return b.len;
}

void IBaseLoad::endBlock()
{
  if (blocks.empty()) throw LoadException("endBlock without beginBlock", tell());
  const Block &b = blocks.back();
  // Jumps to the block's end wherever reading stopped, so contents the caller did not read are
  // skipped.
  seekto(b.ofs + b.len);
  blocks.pop_back();
}

int IBaseLoad::getBlockLength()
{
  if (blocks.empty()) throw LoadException("block not begun", tell());
  return blocks.back().len;
}

int IBaseLoad::getBlockRest()
{
  if (blocks.empty()) throw LoadException("block not begun", tell());
  const Block &b = blocks.back();
  return b.ofs + b.len - tell();
}
