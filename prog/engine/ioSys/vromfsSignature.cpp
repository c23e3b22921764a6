// The dump signature check: which bytes a checker is fed under each signing scheme, and entries' canonical forms.
#include <ioSys/kor_vromfsLoad.h>

#include <ioSys/kor_dataBlockUtils.h>

#include "vromfsFormat.h"

#include <debug/kor_assert.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_direct.h>

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_createDDict_byReference
#include <zstd.h>

using namespace vromfs_format;

using dblk::SHARED_NAMEMAP_FNAME;

// zstd output reaches the checker in pieces of this size: feed_contents sizes its shared buffer
// with it, and a caller that passes no buffer gets a temporary one as large.
static constexpr int PIECE_SIZE = 16384;

void CheckerAdapter::write(const void *ptr, int size)
{
  // A refusal is latched, so nothing more reaches the checker after it; write cannot return the
  // failure, so the caller has to look at `failed`.
  if (!failed && !checker.append(ptr, size)) failed = true;
}

int CheckerAdapter::tell()
{
  KOR_ASSERT(false);
  return 0;
}
void CheckerAdapter::seekto(int)
{
  KOR_ASSERT(false);
}
void CheckerAdapter::seektoend(int)
{
  KOR_ASSERT(false);
}
void CheckerAdapter::beginBlock()
{
  KOR_ASSERT(false);
}
void CheckerAdapter::endBlock(unsigned)
{
  KOR_ASSERT(false);
}
int CheckerAdapter::getBlockLevel()
{
  KOR_ASSERT(false);
  return 0;
}
void CheckerAdapter::flush()
{
  KOR_ASSERT(false);
}

namespace
{
struct DCtxDeleter
{
  void operator()(ZSTD_DCtx *c) const { ZSTD_freeDCtx(c); }
};
struct DDictDeleter
{
  void operator()(ZSTD_DDict *d) const { ZSTD_freeDDict(d); }
};
struct MidmemDeleter
{
  // The scratch buffer comes from midmem->alloc, so it must go back to midmem and not to delete.
  void operator()(char *p) const { midmem->free(p); }
};
} // namespace

// Decodes one zstd frame and writes its output in pieces of `piece` bytes until a shorter piece ends it. As with
// the engine's zstd reader, data that stops decoding just ends the output there.
static void write_decoded(kor::Span<const char> src, ZSTD_DDict *dict, char *buf, size_t piece, IGenSave &out)
{
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return;
  // The context only refers to the dictionary, which must outlive the decoding.
  if (dict) ZSTD_DCtx_refDDict(dctx.get(), dict);
  ZSTD_inBuffer in = {src.data(), src.size(), 0};
  for (;;)
  {
    ZSTD_outBuffer o = {buf, piece, 0};
    size_t r = 1;
    while (o.pos < o.size && r != 0)
    {
      size_t before_in = in.pos, before_out = o.pos;
      r = ZSTD_decompressStream(dctx.get(), &o, &in);
      // A step that moves neither input nor output means that the input ran out; what was decoded
      // before it is still written below.
      if (ZSTD_isError(r) || (in.pos == before_in && o.pos == before_out)) break;
    }
    if (o.pos) out.write(buf, int(o.pos));
    // With pieces of 16384 bytes, a frame of 40000 bytes is written as 16384, 16384 and 7232, and
    // the short third piece ends the loop.
    if (o.pos < piece) return;
  }
}

// Returns 0 when the entry was handled, 1 for an unknown kind, 2 for a format 5 block without a
// dictionary and 3 for a name map under 40 bytes.
int get_vromfs_entry_plain_representation(EVirtualRomFsFileAttributes kind, kor::Span<const char> data,
                                          ZSTD_DDict *dict, IGenSave &out, kor::Vector<char> *buf)
{
  kor::Span<const char> packed;
  ZSTD_DDict *use_dict = nullptr;
  switch (int(kind))
  {
  case FILE_ATTR_PLAIN:
    if (!data.empty()) out.write(data.data(), int(data.size()));
    return 0;
  case FILE_ATTR_BLK:
  {
    if (data.size() < 2) return 0;
    uint8_t format = uint8_t(data[0]);
    kor::Span<const char> rest = data.subspan(1);
    if (format == 3)
    {
      // Format 3 holds its data uncompressed, so everything after the format byte goes out as it
      // is.
      out.write(rest.data(), int(rest.size()));
      return 0;
    }
    if (format == 5 && !dict) return 2;
    if (format != 4 && format != 5) return 0;
    packed = rest;
    // Format 4 is decoded without the dictionary even when the caller has one.
    use_dict = format == 5 ? dict : nullptr;
    break;
  }
  case FILE_ATTR_NAMEMAP:
    if (data.size() < 40) return 3;
    out.write(data.data(), 40);
    packed = data.subspan(40);
    break;
  default:
    return 1;
  }

  // A caller's buffer must not be empty: its size becomes the piece size, and with 0 write_decoded
  // would never see a short piece and never return.
  if (buf)
    write_decoded(packed, use_dict, buf->data(), buf->size(), out);
  else
  {
    std::unique_ptr<char, MidmemDeleter> tmp((char *)midmem->alloc(PIECE_SIZE));
    write_decoded(packed, use_dict, tmp.get(), PIECE_SIZE, out);
  }
  return 0;
}

static bool has_blk_ext(const char *name)
{
  const char *ext = kd_get_fname_ext(name);
  return ext && strcmp(ext, ".blk") == 0;
}

EVirtualRomFsFileAttributes guess_vromfs_file_type(const char *name, const kor::Span<const char> &data)
{
  if (!name) return FILE_ATTR_PLAIN;
  if (strcmp(name, SHARED_NAMEMAP_FNAME) == 0) return FILE_ATTR_NAMEMAP;
  // The name alone is not enough: a .blk entry whose first byte is 123 stays plain.
  if (has_blk_ext(name) && data.size() >= 2 && data[0] >= 3 && data[0] <= 5) return FILE_ATTR_BLK;
  return FILE_ATTR_PLAIN;
}

namespace
{
// The raw directory of a plain body that passed dissect_vromfs_dump_body.
struct BodyView
{
  const char *body;
  uint32_t count, namesOfs, dataOfs;
  const uint8_t *attrs; // per-file bytes, null without attributes

  const char *name(uint32_t i) const
  {
    // Text offsets count from the start of the body; one with the top bit set marks an entry
    // without a name.
    uint32_t text = rd32(body + namesOfs + 8 * i);
    return (text & 0x80000000u) ? nullptr : body + text;
  }
  kor::Span<const char> data(uint32_t i) const
  {
    const char *e = body + dataOfs + 16 * i;
    return kor::Span<const char>(body + rd32(e), rd32(e + 4));
  }
  // Binary search over the half-open range [lo, hi), so names must ascend in strcmp order. With 5
  // entries the first probe is 2; a smaller name there leaves [3, 5), probed at 4.
  int find(const char *wanted) const
  {
    uint32_t lo = 0, hi = count;
    while (lo < hi)
    {
      uint32_t mid = (lo + hi) / 2;
      const char *n = name(mid);
      int c = strcmp(n ? n : "", wanted);
      if (c == 0) return int(mid);
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return -1;
  }
};
} // namespace

// The name map holds a 32-byte hash whose hex form names the dictionary entry. Null when a link of
// that chain is absent, which later fails a format 5 entry.
static std::unique_ptr<ZSTD_DDict, DDictDeleter> find_dictionary(const BodyView &v)
{
  int nm = -1;
  if (v.count)
  {
    uint32_t last = v.count - 1;
    const char *n = v.name(last);
    // The last entry is tried before the search, so a name map stored there is found even if it
    // breaks the name order.
    if (v.attrs ? v.attrs[last] == FILE_ATTR_NAMEMAP : (n && strcmp(n, SHARED_NAMEMAP_FNAME) == 0))
      nm = int(last);
    else
      nm = v.find(SHARED_NAMEMAP_FNAME);
  }
  if (nm < 0) return nullptr;
  kor::Span<const char> hashBytes = dblk::get_vromfs_dict_hash(v.data(uint32_t(nm)));
  if (hashBytes.size() != 32) return nullptr;
  const uint8_t *hash = (const uint8_t *)hashBytes.data();

  char dict_name[64 + 6];
  // Each turn writes two digits and a zero that the next turn overwrites; byte 0x0a gives "0a".
  // The last zero, at index 64, gives way to ".dict".
  for (int i = 0; i < 32; i++) snprintf(dict_name + 2 * i, 3, "%02x", hash[i]);
  memcpy(dict_name + 64, ".dict", 6);
  int d = v.find(dict_name);
  if (d < 0) return nullptr;
  kor::Span<const char> bytes = v.data(uint32_t(d));
  if (bytes.empty()) return nullptr;
  // The dictionary keeps pointing into the body, so the body must outlive it.
  return std::unique_ptr<ZSTD_DDict, DDictDeleter>(ZSTD_createDDict_byReference(bytes.data(), bytes.size()));
}

static EVirtualRomFsFileAttributes entry_kind(const BodyView &v, uint32_t i)
{
  if (v.attrs) return EVirtualRomFsFileAttributes(v.attrs[i] & 3);
  return guess_vromfs_file_type(v.name(i), v.data(i));
}

// Feeds every entry's canonical form, then the names and the attribute block.
static bool feed_contents(VromfsSignatureChecker &checker, const VromfsDumpSections &s)
{
  VromfsDumpBodySections b;
  // The raw table reads below rely on this check having passed.
  if (s.packed || !dissect_vromfs_dump_body(s, b)) return false;
  const char *body = s.body.data();
  bool has_attrs = b.attributes.size() > 0 && uint8_t(b.attributes[0]) == 1;
  BodyView v = {body, uint32_t(b.count), rd32(body), rd32(body + 16),
                has_attrs ? (const uint8_t *)b.attributes.data() + 1 : nullptr};

  kor::Vector<char> buf(PIECE_SIZE, kor::MemPtrAllocator(midmem));
  std::unique_ptr<ZSTD_DDict, DDictDeleter> dict = find_dictionary(v);
  CheckerAdapter out(checker);
  for (uint32_t i = 0; i < v.count; i++)
    if (get_vromfs_entry_plain_representation(entry_kind(v, i), v.data(i), dict.get(), out, &buf) != 0 || out.failed)
      return false;
  dict.reset();

  for (uint32_t i = 0; i < v.count; i++)
  {
    const char *n = v.name(i);
    // The ending zero is fed too, so the names "ab", "c" and "a", "bc" give different bytes; an
    // entry without a name feeds a single zero.
    if (!checker.append(n ? n : "", n ? int(strlen(n)) + 1 : 1)) return false;
  }
  if (has_attrs && !checker.append(b.attributes.data(), int(b.attributes.size()))) return false;
  return true;
}

// The header picks the scheme: without the signed bit the stored sections are fed, with it the
// body alone, and with the content flag as well the decoded entries. The order of the parts is
// part of what is signed, and `extra` comes last in each.
bool check_vromfs_dump_signature(VromfsSignatureChecker &checker, const VromfsDumpSections &s,
                                 const kor::Span<const uint8_t> *extra)
{
  if (s.signature.empty() || s.header.size() < sizeof(VirtualRomFsDataHdr)) return false;
  bool ext = rd32(s.header.data()) == MAGIC_EXT;
  if (ext && s.headerExt.size() < sizeof(VirtualRomFsExtHdr)) return false;
  bool signed_bit = rd32(s.header.data() + 12) & VirtualRomFsDataHdr::SIGNED_BIT;
  bool content = signed_bit && ext && (rd16(s.headerExt.data() + 2) & VirtualRomFsExtHdr::FLAG_CONTENT_SIGNED);

  // An empty part counts as fed without a call to the checker, and the && chains below stop at the
  // first refusal.
  auto feed = [&](kor::Span<const char> part) { return part.empty() || checker.append(part.data(), int(part.size())); };
  kor::Span<const char> extra_part;
  if (extra) extra_part = kor::Span<const char>((const char *)extra->data(), extra->size());

  bool fed;
  if (!signed_bit)
    fed = feed(s.header) && feed(s.headerExt) && feed(s.body) && feed(s.md5) && feed(extra_part);
  else if (!content)
    fed = feed(s.body) && feed(extra_part);
  else
    fed = feed_contents(checker, s) && feed(extra_part);
  return fed && checker.checkSignature(s.signature.data(), int(s.signature.size()));
}
