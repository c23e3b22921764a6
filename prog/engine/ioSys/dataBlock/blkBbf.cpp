// The old binary BLK form, version 3: a hashed name table, a table of string values, then the blocks depth first.
#include "blkBinFormat.h"
#include "blkShared.h"

#include <ioSys/kor_dataBlockUtils.h>

#include <unordered_map>

namespace
{
// Loads a tree of blocks in three stages over one stream. The name table maps hash-derived slots
// to name ids, the string table is unpacked into NUL-terminated texts, and a recursive pass then
// reads each block's parameters followed by its children. Both tables sit in one BbfTables object
// that is complete before the recursion starts and is passed through it unchanged. Since the
// stream is read strictly forward, every count, pad and value must be consumed in the order
// written. Limits on counts and sizes are checked before the memory they would claim is allocated.
constexpr uint32_t MAX_NAMES = 0x200000;
constexpr uint32_t MAX_STRINGS_BYTES = 0x10000000;
constexpr uint32_t MAX_STRINGS = 0x4000000;

uint32_t read_u32(IGenLoad &crd)
{
  uint8_t b[4];
  crd.read(b, 4);
  return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
}

uint16_t read_u16(IGenLoad &crd)
{
  uint8_t b[2];
  crd.read(b, 2);
  return uint16_t(b[0] | b[1] << 8);
}

// A count of width code 1, 2 or 3: u8, u16 or u32.
uint32_t read_count(IGenLoad &crd, unsigned width)
{
  if (width == 1)
  {
    uint8_t b;
    crd.read(&b, 1);
    return b;
  }
  return width == 2 ? read_u16(crd) : read_u32(crd);
}

unsigned count_bytes(unsigned width)
{
  // Code 0 means that no count is stored, so it adds nothing to the padding sum.
  static constexpr unsigned bytes[4] = {0, 1, 2, 4};
  return bytes[width];
}

// A length prefix: 0xxxxxxx, 10xxxxxx y, or 11xxxxxx and two bytes most significant first. Takes its bytes from
// src..end, or false when they run past end.
bool take_length(const uint8_t *&src, const uint8_t *end, uint32_t &len)
{
  if (src >= end) return false;
  uint8_t b = *src++;
  unsigned extra = (b & 0x80) ? ((b & 0x40) ? 2 : 1) : 0;
  if (uint32_t(end - src) < extra) return false;
  // The bytes 0x81 0x05 give 1 * 256 + 5 = 261; 0xC1 0x02 0x03 give 0x010203 = 66051.
  len = extra ? b & 0x3F : b;
  for (unsigned i = 0; i < extra; i++) len = (len << 8) | *src++;
  return true;
}

// The same prefix read from a stream, counting its bytes in used; false when the stream ends first.
bool read_length(IGenLoad &crd, uint32_t &len, uint64_t &used)
{
  uint8_t b[3];
  if (crd.tryRead(b, 1) != 1) return false;
  unsigned extra = (b[0] & 0x80) ? ((b[0] & 0x40) ? 2 : 1) : 0;
  for (unsigned i = 0; i < extra; i++)
    if (crd.tryRead(b + 1 + i, 1) != 1) return false;
  used += 1 + extra;
  const uint8_t *src = b;
  return take_length(src, b + 1 + extra, len);
}

bool skip_padding(IGenLoad &crd, uint64_t used)
{
  uint8_t pad[3];
  // After 6 bytes 2 are skipped; after 8 the outer modulo turns 4 into 0.
  int n = int((4 - used % 4) % 4);
  return crd.tryRead(pad, n) == n;
}

// The hash decides which slot a name gets, so changing it would make the slots stored in
// parameters and blocks refer to other names.
uint32_t djb2(const char *s, uint32_t len)
{
  uint32_t h = 5381;
  for (uint32_t i = 0; i < len; i++) h = h * 33 + uint8_t(s[i]);
  return h;
}

const char *target_name(IGenLoad &crd)
{
  const char *name = crd.getTargetName();
  return name ? name : "";
}
} // namespace

struct DataBlock::BbfTables
{
  std::unordered_map<uint64_t, int> slots; // slot -> name id; slots below slotEnd that are absent hold no name
  uint64_t slotEnd = 0;
  kor::Vector<char> texts{kor::MemPtrAllocator(tmpmem)}; // the string values, each ended with a NUL
  // Start of each string in `texts`, by string index. Offsets stay valid when `texts` reallocates
  // while growing, where pointers would not.
  kor::Vector<uint32_t> textAt{kor::MemPtrAllocator(tmpmem)};

  // The name id of a slot, -1 for a slot holding no name; false for a slot beyond the table.
  bool name(uint64_t slot, int &id) const
  {
    if (slot >= slotEnd) return false;
    auto it = slots.find(slot);
    id = it == slots.end() ? -1 : it->second;
    return true;
  }
};

bool DataBlock::doLoadFromStreamBBF3(IGenLoad &crd)
{
  BbfTables t;
  auto badNames = [&]
  {
    issue_error_load_failed(target_name(crd), "incompatible namemap params in BBF\\3 format");
    return false;
  };
  auto badStrings = [&]
  {
    issue_error_load_failed(target_name(crd), "bad strings table in BBF\\3 format");
    return false;
  };

  uint16_t head = read_u16(crd);
  uint32_t buckets = head & 0x3FFF;
  unsigned width = head >> 14;
  uint64_t used = 2;
  if (width == 0)
  {
    if (!skip_padding(crd, used)) return badNames();
  }
  else
  {
    uint32_t count = read_count(crd, width);
    used += count_bytes(width);
    // The bucket count must be a nonzero power of two, because `buckets - 1` serves as the hash
    // mask.
    if (count > MAX_NAMES || buckets == 0 || (buckets & (buckets - 1))) return badNames();
    kor::Vector<uint32_t> inBucket(buckets, 0u, kor::MemPtrAllocator(tmpmem));
    kor::Vector<char> text(tmpmem);
    for (uint32_t i = 0; i < count; i++)
    {
      uint32_t len = 0;
      // read_growing appends, so the previous name has to be cleared first.
      text.clear();
      if (!read_length(crd, len, used) || !blkbin::read_growing(crd, text, len)) return badNames();
      used += len;
      uint32_t bucket = djb2(text.data(), len) & (buckets - 1);
      // Slots interleave the buckets: with 4 buckets, the third name falling into bucket 1 gets
      // slot 1 + 4 * 2 = 9. Names must therefore be taken in stream order.
      uint64_t slot = bucket + uint64_t(buckets) * inBucket[bucket]++;
      if (slot >= t.slotEnd) t.slotEnd = slot + 1;
      // An empty name still uses up its slot, so later names in the bucket keep their numbers, but
      // it gets no id.
      if (!len) continue;
      text.push_back('\0');
      t.slots[slot] = addNameId(text.data());
    }
    if (!skip_padding(crd, used)) return badNames();
  }

  uint32_t stringsHead = read_u32(crd);
  // The low 30 bits hold the byte size of the string area and the top two the width code of the
  // string count; code 0 means no strings.
  uint32_t area = stringsHead & 0x3FFFFFFF;
  width = stringsHead >> 30;
  uint32_t strings = width ? read_count(crd, width) : 0;
  if (area > MAX_STRINGS_BYTES || strings > MAX_STRINGS) return badStrings();
  kor::Vector<char> bytes(tmpmem);
  // The 4-byte head is left out of the padding sum, as it does not change the remainder modulo 4.
  if (!blkbin::read_growing(crd, bytes, area) || !skip_padding(crd, count_bytes(width) + area)) return badStrings();
  const uint8_t *src = (const uint8_t *)bytes.data(), *end = src + area;
  for (uint32_t i = 0; i < strings; i++)
  {
    uint32_t len = 0;
    // Checks the prefix and then the text against the area's end, so a bad length cannot read past
    // the buffer.
    if (!take_length(src, end, len) || uint32_t(end - src) < len) return badStrings();
    t.textAt.push_back(uint32_t(t.texts.size()));
    t.texts.insert(t.texts.end(), (const char *)src, (const char *)src + len);
    t.texts.push_back('\0');
    src += len;
  }
  return loadFromStreamBBF3(crd, t);
}

bool DataBlock::loadFromStreamBBF3(IGenLoad &crd, const BbfTables &t, uint32_t depth)
{
  // Bounds the recursion; a failure at any level makes every enclosing call return false.
  if (depth > maxBlockDepth) return false;
  uint16_t params = read_u16(crd);
  uint16_t children = read_u16(crd);
  if (params)
  {
    if (!isOwned()) convertToOwned();
    // All parameter words of a block come first and their values follow in the same order, so the
    // words are read together before the loop.
    kor::Vector<uint32_t> words(params, 0u, kor::MemPtrAllocator(tmpmem));
    crd.read(words.data(), int(params * sizeof(uint32_t)));
    kor::Vector<Param> records(tmpmem);
    kor::Vector<char> payloads(tmpmem);
    for (uint32_t w : words)
    {
      int nameId = -1;
      if (!t.name(w & 0xFFFFFF, nameId)) return false;
      if (nameId < 0)
      {
        issue_error_load_failed(target_name(crd), "empty param name in BBF\\3 format");
        return false;
      }
      if (uint32_t(nameId) > MAX_PARAM_NAME_ID) return false;
      // A word holds the name slot in bits 0..23, the type in bits 24..30, and a bool's value in
      // bit 31, which is why a bool reads nothing more.
      int type = int((w >> 24) & 0x7F);
      Param p;
      p.nameId = uint32_t(nameId);
      p.type = uint32_t(type);
      p.v = 0;
      if (type == TYPE_BOOL)
        p.v = w >> 31;
      else if (type == TYPE_STRING)
      {
        uint32_t index = read_u32(crd);
        if (index >= t.textAt.size()) return false;
        const char *text = t.texts.data() + t.textAt[index];
        p.v = insertNewString(text, strlen(text));
      }
      else if (type == TYPE_INT || type == TYPE_REAL)
        p.v = read_u32(crd);
      else if (type == TYPE_R3OZEZOD)
      {
        // Rotates alpha to the top: 0x11223344 becomes 0x44112233.
        uint32_t abgr = read_u32(crd); // alpha, blue, green, red
        p.v = (abgr >> 8) | (abgr << 24);
      }
      else if (type > TYPE_NONE && type < TYPE_COUNT)
      {
        int size = dblk::get_type_size(type);
        // The offset counts from the start of the payloads, which are placed right behind the
        // records below.
        p.v = uint32_t(payloads.size());
        payloads.resize_noinit(payloads.size() + size);
        crd.read(payloads.data() + p.v, size);
      }
      else
        return false;
      records.push_back(p);
    }
    DataBlockOwned *d = ensureData();
    // One insertion opens room for both parts at the front: 2 records of 8 bytes and a 12-byte
    // payload take 28 bytes.
    d->insertAt(0, uint32_t(records.size() * sizeof(Param)) + uint32_t(payloads.size()));
    memcpy(d->bytes, records.data(), records.size() * sizeof(Param));
    if (!payloads.empty()) memcpy(d->bytes + records.size() * sizeof(Param), payloads.data(), payloads.size());
    // Set once the records are in place, so an early return above leaves the count as it was.
    paramsCount = params;
  }

  for (uint32_t i = 0; i < children; i++)
  {
    int nameId = -1;
    // Unlike a parameter, a child may use a slot that holds no name and is then added with a null
    // name; a slot beyond the table fails.
    if (!t.name(read_u32(crd), nameId)) return false;
    DataBlock *child = addNewBlock(nameId < 0 ? nullptr : getName(nameId));
    // Reads the child's whole subtree before the next sibling, matching the depth-first order of
    // the stream.
    if (!child || !child->loadFromStreamBBF3(crd, t, depth + 1)) return false;
  }
  return true;
}
