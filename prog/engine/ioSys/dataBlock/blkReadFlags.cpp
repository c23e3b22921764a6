// Loading under read flags: tolerance, binary-only and unquoted-string switches around the loaders.
#include "blkShared.h"

#include <ioSys/kor_dataBlockUtils.h>

using dblk::ReadFlags;

// Tolerance is two bits in the storage but one read flag, so both are set and cleared together.
static constexpr uint32_t TOLERANT_BITS = DataBlockShared::ROBUST_LOAD | DataBlockShared::ROBUST_OPS;
// VALID is left out on purpose of the mask: restoring these bits must not undo what a load
// recorded there.
static constexpr uint32_t KEPT_BITS = TOLERANT_BITS | DataBlockShared::BINARY_ONLY | DataBlockShared::NO_INCLUDES;

static uint32_t flag_bits(ReadFlags flags)
{
  // READ_KEEP_FLAGS and READ_UNQUOTED_STRINGS have no bit in the storage, so setting or clearing
  // them on a tree does nothing.
  return (flags.test(dblk::READ_TOLERANT) ? TOLERANT_BITS : 0) |
         (flags.test(dblk::READ_NO_TEXT) ? uint32_t(DataBlockShared::BINARY_ONLY) : 0u) |
         (flags.test(dblk::READ_UNTRUSTED) ? uint32_t(DataBlockShared::NO_INCLUDES) : 0u);
}

dblk::ReadFlags dblk::get_flags(const DataBlock &blk)
{
  const DataBlockShared *s = DataBlockInternals::storage(blk);
  ReadFlags r;
  // A block without storage reports no flags, and set_flag and clr_flag leave it alone.
  if (!s) return r;
  if (s->blkFlags & DataBlockShared::ROBUST_LOAD) r = r | READ_TOLERANT;
  if (s->blkFlags & DataBlockShared::BINARY_ONLY) r = r | READ_NO_TEXT;
  if (s->blkFlags & DataBlockShared::NO_INCLUDES) r = r | READ_UNTRUSTED;
  return r;
}

void dblk::set_flag(DataBlock &blk, ReadFlags flags)
{
  if (DataBlockShared *s = DataBlockInternals::storage(blk)) s->blkFlags |= flag_bits(flags);
}

void dblk::clr_flag(DataBlock &blk, ReadFlags flags)
{
  if (DataBlockShared *s = DataBlockInternals::storage(blk)) s->blkFlags &= ~flag_bits(flags);
}

// Sets the switches of the flags for its scope; with READ_KEEP_FLAGS the tree's bits go back as they were.
template <typename Load> static bool load_with_flags(DataBlock &blk, ReadFlags flags, Load load)
{
  const DataBlockShared *before = DataBlockInternals::storage(blk);
  // Must be read before set_flag changes the bits.
  uint32_t kept = before ? before->blkFlags : 0;
  bool simple = DataBlock::allowSimpleString;
  dblk::set_flag(blk, flags);
  if (flags.test(dblk::READ_UNQUOTED_STRINGS)) DataBlock::allowSimpleString = true;
  bool ok = load();
  // The storage is fetched again, not taken from before the load, so the bits go to whichever one
  // the tree has now.
  if (flags.test(dblk::READ_KEEP_FLAGS))
    if (DataBlockShared *s = DataBlockInternals::storage(blk))
    {
      uint32_t tolerant = (kept & DataBlockShared::ROBUST_LOAD) ? TOLERANT_BITS : 0;
      // Example: a tree with only VALID (8) read with READ_TOLERANT holds 11 during the load.
      // Masking out the kept bits leaves 8, and nothing is added back.
      s->blkFlags = (s->blkFlags & ~KEPT_BITS) | tolerant |
                    (kept & (DataBlockShared::BINARY_ONLY | DataBlockShared::NO_INCLUDES));
    }
  // allowSimpleString is a static member shared by all parsing, so it is put back whether or not
  // the load succeeded.
  if (flags.test(dblk::READ_UNQUOTED_STRINGS)) DataBlock::allowSimpleString = simple;
  return ok;
}

bool dblk::load(DataBlock &blk, const char *fileName, ReadFlags flags, DataBlock::IFileNotify *notify)
{
  // The lambda runs before load_with_flags returns, so capturing the arguments by reference is
  // enough.
  return load_with_flags(blk, flags, [&] { return blk.load(fileName, notify); });
}

bool dblk::load_text(DataBlock &blk, kor::Span<const char> text, ReadFlags flags, const char *fileName,
                     DataBlock::IFileNotify *notify)
{
  return load_with_flags(blk, flags, [&] { return blk.loadText(text.data(), int(text.size()), fileName, notify); });
}

bool dblk::load_from_stream(DataBlock &blk, IGenLoad &crd, ReadFlags flags, const char *fileName,
                            DataBlock::IFileNotify *notify, unsigned sizeHint)
{
  return load_with_flags(blk, flags, [&] { return blk.loadFromStream(crd, fileName, notify, sizeHint); });
}
