// Name tables of the binary form: reading, writing and hashing them, and renumbering that keeps an old id order.
#include "blkBinFormat.h"
#include "blkShared.h"

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <ioSys/kor_genIo.h>

#include <string.h>

// Stores a name table as a varint count, a varint byte total and the zero-terminated texts, and
// reads it back so that each name's id is its place in the stream. Writer and reader hash the same
// bytes with the same seed, so an unchanged table gives the same value on both sides, with 0
// standing for an empty one. The renumbering at the end builds a new map in which names still in
// use keep their old ids and the gaps go to new names or placeholders. The limit below bounds the
// byte total the reader accepts.
static constexpr uint32_t MAX_NAMES_BYTES = 256u << 20;

// The MUM hash block function (mum.h, 64-bit, unroll factor 8) and its multiply step.
namespace
{
constexpr uint64_t MUM_BLOCK_START_PRIME = 0xc42b5e2e6480b23bull;
constexpr uint64_t MUM_UNROLL_PRIME = 0x7b51ec3d22f7096full;
constexpr uint64_t MUM_TAIL_PRIME = 0xaf47d47c99b1461bull;
constexpr uint64_t MUM_PRIMES[16] = {
    0x9ebdcae10d981691ull, 0x32b9b9b97a27ac7dull, 0x29b5584d83d35bbdull, 0x4b04e0e61401255full,
    0x25e8f7b1f1c9d027ull, 0x80d4c8c000f3e881ull, 0xbd1255431904b9ddull, 0x8a3bd4485eee6d81ull,
    0x3bc721b2aad05197ull, 0x71b1a19b907d6e33ull, 0x525e6c1084a8534bull, 0x9e4c2cd340c1299full,
    0xde3add92e94caa37ull, 0x7e14eadb1f65311dull, 0x3f5aa40f89812853ull, 0x33b15a3b587d15c9ull,
};
constexpr int MUM_UNROLL = 4; // words a block, as the hash is built for x86-64

// Multiplies to 128 bits and folds the product by adding its halves modulo 2^64: 2^63 times 4 is
// 2^65, whose high half 2 and low half 0 give 2.
uint64_t mum_step(uint64_t v, uint64_t p)
{
  unsigned __int128 r = (unsigned __int128)v * p;
  return uint64_t(r >> 64) + uint64_t(r);
}

// Copying with memcpy allows an address that is not a multiple of 8.
uint64_t load64(const uint8_t *p)
{
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

uint64_t mum_hash_aligned(uint64_t start, const uint8_t *str, size_t len)
{
  uint64_t result = mum_step(start, MUM_BLOCK_START_PRIME);
  // The comparison is strict, so exactly 32 bytes skip this loop and its closing multiply. A
  // 45-byte input takes one block here, then one whole word, then 5 tail bytes.
  while (len > MUM_UNROLL * 8)
  {
    for (int i = 0; i < MUM_UNROLL; i++) result ^= mum_step(load64(str + i * 8), MUM_PRIMES[i]);
    len -= MUM_UNROLL * 8;
    str += MUM_UNROLL * 8;
    result = mum_step(result, MUM_UNROLL_PRIME);
  }
  size_t n = len / 8;
  for (size_t i = 0; i < n; i++) result ^= mum_step(load64(str + i * 8), MUM_PRIMES[i]);
  len -= n * 8;
  str += n * 8;
  if (len == 0) return result;
  uint64_t tail = 0;
  // At most 7 bytes are left; they are packed with the first one lowest.
  for (size_t i = 0; i < len; i++) tail |= uint64_t(str[i]) << (8 * i);
  return result ^ mum_step(tail, MUM_TAIL_PRIME);
}
} // namespace

static uint64_t names_hash(const char *bytes, uint32_t total, uint32_t count)
{
  uint64_t h = mum_hash_aligned(uint64_t(total) + count, (const uint8_t *)bytes, total);
  h = mum_step(h, h);
  // 0 is kept for a table without names, so a computed 0 becomes 1.
  return h ? h : 1;
}

// Returns false when the stream throws a SaveException; what was written before stays in the
// stream, and hash is left at 0.
bool dblk::write_names_base(IGenSave &cwr, const DBNameMapBase &names, uint64_t *hash)
{
  if (hash) *hash = 0;
  try
  {
    uint32_t count = uint32_t(names.nameCount());
    blkbin::write_varint(cwr, count);
    if (count == 0) return true;
    uint32_t total = 0;
    for (uint32_t id = 0; id < count; id++)
    {
      unsigned len = 0;
      names.getName(int(id), &len);
      // The total counts the zero bytes too: "a" and "size" give 2 + 5 = 7.
      total += len + 1;
    }
    blkbin::write_varint(cwr, total);
    kor::Vector<char> all;
    if (hash) all.reserve(total);
    for (uint32_t id = 0; id < count; id++)
    {
      unsigned len = 0;
      const char *name = names.getName(int(id), &len);
      cwr.write(name, int(len + 1)); // the stored text carries its zero byte
      if (hash) all.insert(all.end(), name, name + len + 1);
    }
    if (hash) *hash = names_hash(all.data(), total, count);
    return true;
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
}

bool dblk::write_names(IGenSave &cwr, const DBNameMap &names, uint64_t *hash)
{
  return write_names_base(cwr, names, hash);
}

// Replaces whatever the map held. On each false return the map is empty, even if some names had
// already been added.
bool dblk::read_names_base(IGenLoad &crd, DBNameMapBase &names, uint64_t *hash)
{
  names.reset(false);
  if (hash) *hash = 0;
  uint32_t count = blkbin::read_varint(crd);
  if (count == 0) return true;
  uint32_t total = blkbin::read_varint(crd);
  // Each name takes at least its zero byte, so 5 names in 4 bytes are refused before the texts are
  // read.
  if (total == 0 || total > MAX_NAMES_BYTES || count > total)
  {
    logerr("BLK name table of %u names in %u bytes is malformed", count, total);
    return false;
  }
  kor::Vector<char> bytes;
  if (!blkbin::read_growing(crd, bytes, total))
  {
    logerr("BLK name table of %u names: its %u bytes run beyond the end of the stream", count, total);
    return false;
  }
  // Stops strlen inside the buffer when the last text lacks its zero. The hash below still covers
  // only the total bytes of the stream.
  bytes.push_back('\0');
  if (hash) *hash = names_hash(bytes.data(), total, count);

  names.reserve(int(count));
  uint32_t at = 0;
  for (uint32_t id = 0; id < count; id++)
  {
    if (at > total)
    {
      logerr("BLK name table: name %u of %u starts beyond its %u bytes", id, count, total);
      names.reset(false);
      return false;
    }
    const char *name = bytes.data() + at;
    size_t len = strlen(name);
    int got = names.addNameId(name, len); // an earlier equal name gives its own id and adds nothing
    // Ids must match stream positions. For "a", "b", "a" the third name gets id 0 instead of 2,
    // and the table is rejected.
    if (got != int(id))
    {
      logerr("duplicate string in namemap found <%s> <%s>!", names.getName(got), name);
      names.reset(false);
      return false;
    }
    at += uint32_t(len) + 1;
  }
  names.shrink_to_fit();
  return true;
}

bool dblk::read_names(IGenLoad &crd, DBNameMap &names, uint64_t *hash)
{
  return read_names_base(crd, names, hash);
}

// True only if the map grew; a null or already known name gives false.
bool dblk::add_name_to_name_map(DBNameMap &names, const char *name)
{
  if (!name) return false;
  int before = names.nameCount();
  names.addNameId(name);
  return names.nameCount() != before;
}

DBNameMap *dblk::create_db_names()
{
  return new DBNameMap;
}

void dblk::destroy_db_names(DBNameMap *names)
{
  delete names;
}

int dblk::db_names_count(DBNameMap *names)
{
  return names ? names->nameCount() : 0;
}

// Writes n in base 64, lowest digit first: 0 gives "A", 63 gives "/", 64 gives "AB". An int needs
// at most 6 digits, so 16 bytes are enough.
void make_placeholder_str(int n, char (&buf)[16])
{
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!KOR_VERIFY(n >= 0))
  {
    memcpy(buf, "///////////////", 16);
    return;
  }
  int len = 0;
  do
  {
    buf[len++] = digits[n & 63];
    n >>= 6;
  } while (n);
  buf[len] = '\0';
}

// With old names a, b, c and current names c, d, the result is d, "A", c: d fills the first gap, a
// placeholder the second, and c keeps id 2. The counts are added to stats without clearing it, and
// the caller owns the returned map.
DBNameMap *dblk::shrink_names_saving_order(const DBNameMap &current, const DBNameMap &old, ShrinkStats &stats)
{
  DBNameMap *out = create_db_names();
  out->reserve(current.nameCount() > old.nameCount() ? current.nameCount() : old.nameCount());
  int cursor = 0, placeholder = 0;
  // The cursor lives across calls, so each new name is handed out once, in the order of current.
  auto nextNew = [&]() -> const char *
  {
    for (; cursor < current.nameCount(); cursor++)
      if (const char *name = current.getName(cursor); old.getNameId(name) < 0)
      {
        cursor++;
        return name;
      }
    return nullptr;
  };

  for (int id = 0; id < old.nameCount(); id++)
  {
    const char *name = old.getName(id);
    if (current.getNameId(name) >= 0)
    {
      out->addNameId(name);
      continue;
    }
    stats.removed++;
    if (const char *fresh = nextNew())
    {
      out->addNameId(fresh);
      stats.added++;
      continue;
    }
    char text[16];
    // A placeholder equal to a current name is passed over: adding it could later make that name
    // resolve to the wrong id or shift the ids behind it.
    do make_placeholder_str(placeholder++, text);
    while (current.getNameId(text) >= 0);
    out->addNameId(text);
    stats.placeholders++;
  }
  // New names that found no gap get the ids after the old range.
  while (const char *fresh = nextNew())
  {
    out->addNameId(fresh);
    stats.added++;
  }
  return out;
}
