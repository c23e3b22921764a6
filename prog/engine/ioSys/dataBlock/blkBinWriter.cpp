// The binary BLK writer: breadth-first block records, 8-byte parameter records and a deduplicated data area.
#include "blkBinFormat.h"
#include "blkShared.h"

#include <debug/kor_assert.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <ioSys/kor_fileIo.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace
{
// The data area: texts with their zero bytes, then 4-aligned values, each distinct byte string stored once.
struct DataArea
{
  std::string bytes;
  std::unordered_map<std::string, uint32_t> offsets;
  bool padded = false;

  uint32_t put(const char *p, size_t len)
  {
    // The explicit length matters because values may hold zero bytes, where a plain C string would
    // end early.
    std::string key(p, len);
    auto it = offsets.find(key);
    if (it != offsets.end()) return it->second;
    uint32_t at = uint32_t(bytes.size());
    bytes.append(p, len);
    offsets.emplace(std::move(key), at);
    return at;
  }
  void padOnce()
  {
    if (padded) return;
    padded = true;
    // Rounds the size up to a multiple of 4: 5 bytes become (5 + 3) & ~3 = 8, while 8 stay 8.
    bytes.resize((bytes.size() + 3) & ~size_t(3), '\0');
  }
};

// Writes 7 bits per byte, lowest first, with the top bit set while more follow: 300 gives 0xAC,
// then 0x02. Zero still takes one byte.
void append_varint(std::string &out, uint32_t v)
{
  while (v >= 0x80)
  {
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}
} // namespace

// Walks the block list twice. The first pass renumbers names and places strings, the second builds
// the block records and places values wider than 4 bytes, so the texts are stored before the
// padding goes in. Output starts only after both, because the size of the data area is written
// ahead of its bytes. Parameters are changed in copies, which leaves the tree as it was.
void DataBlock::saveToBinStreamWithoutNames(const DataBlockShared &names, IGenSave &cwr) const
{
  // Ids already fit when the tree's own storage is the target table; otherwise they are translated
  // through the name text.
  bool ownIds = &names == shared;
  auto renumber = [&](int nameId) -> uint32_t
  {
    if (ownIds) return uint32_t(nameId);
    const char *text = getName(nameId);
    int id = text ? blk_find_name(names, text, strlen(text)) : -1;
    if (!KOR_VERIFY(text && id >= 0)) return 0; // "name"
    return uint32_t(id);
  };

  // The list grows while it is walked, hence the index loop. A block's children are appended side
  // by side, after those of earlier blocks, and the records rely on this.
  std::vector<const DataBlock *> order{this};
  for (size_t i = 0; i < order.size(); i++)
    for (uint32_t c = 0; c < order[i]->blocksCount; c++)
      if (const DataBlock *child = order[i]->childAt(c)) order.push_back(child);

  DataArea area;
  std::vector<Param> params;
  for (const DataBlock *b : order)
    for (uint32_t i = 0; i < b->paramsCount; i++)
    {
      Param p = b->param(i);
      if (p.nameId != NO_PARAM_NAME_ID) p.nameId = renumber(int(p.nameId));
      // A string that already refers to a name of this same table keeps its reference.
      if (p.type == TYPE_STRING && !(ownIds && (p.v & STRING_NAME_REF)))
      {
        const char *text = b->paramString(p);
        size_t len = strlen(text);
        int id = blk_find_name(names, text, len);
        // Text found among the names costs only a flagged id; other text is stored with its zero
        // byte, and `v` becomes its offset.
        p.v = id >= 0 ? uint32_t(id) | STRING_NAME_REF : area.put(text, len + 1);
      }
      params.push_back(p);
    }

  std::string records;
  uint32_t firstChild = 1;
  size_t pi = 0;
  for (const DataBlock *b : order)
  {
    // Zero means no name, so ids are written one higher.
    append_varint(records, b->hasNoNameId() ? 0 : renumber(b->getBlockNameId()) + 1);
    append_varint(records, b->paramsCount);
    append_varint(records, b->blocksCount);
    // With children A and B under the root and C under A, the order is root, A, B, C: the root
    // writes 1, A writes 3. Childless blocks leave this number out.
    if (b->blocksCount)
    {
      append_varint(records, firstChild);
      firstChild += b->blocksCount;
    }
    // `pi` runs on across blocks and must follow the order in which the first pass filled
    // `params`.
    for (uint32_t i = 0; i < b->paramsCount; i++, pi++)
    {
      Param &p = params[pi];
      int size = dblk::get_type_size(p.type);
      // Strings are settled by now, and values of up to 4 bytes sit in `v` itself.
      if (p.type == TYPE_STRING || size <= 4) continue;
      area.padOnce();
      p.v = area.put(b->payload(b->param(i)), size_t(size));
    }
  }

  blkbin::write_varint(cwr, uint32_t(order.size()));
  blkbin::write_varint(cwr, uint32_t(params.size()));
  blkbin::write_varint(cwr, uint32_t(area.bytes.size()));
  cwr.write(area.bytes.data(), int(area.bytes.size()));
  cwr.write(params.data(), int(params.size() * sizeof(Param)));
  cwr.write(records.data(), int(records.size()));
}

// Adds the names of the subtree depth first: the block's name, its parameters' names, then each child's.
static void collect_used_names(const DataBlock &b, DBNameMap &out)
{
  if (const char *name = b.getBlockName()) out.addNameId(name);
  for (uint32_t i = 0; i < b.paramCount(); i++) out.addNameId(b.getParamName(i));
  for (uint32_t i = 0; i < b.blockCount(); i++)
    if (const DataBlock *child = b.getBlock(i)) collect_used_names(*child, out);
}

// If `sharedNames` is the tree's own read-only map, or both are null, the tree's storage serves as
// the name table. Otherwise a temporary one is built.
bool DataBlock::saveDumpToBinStream(IGenSave &cwr, const DBNameMap *sharedNames) const
{
  DataBlockShared *names = shared;
  DataBlockShared *temp = nullptr;
  if (sharedNames != shared->roNameMap)
  {
    names = temp = DataBlockShared::create();
    if (sharedNames)
    {
      temp->roNameMap = sharedNames;
      sharedNames->refCount.fetch_add(1, std::memory_order_relaxed); // the temporary's own unit, given back below
      for (int id = 0; const char *name = getName(id); id++)
        if (sharedNames->getNameId(name) < 0) temp->nameMap.addNameId(name);
    }
    else
      collect_used_names(*this, temp->nameMap);
  }

  // Only the names outside the read-only map are passed for writing, so a reader needs that same
  // map to make sense of the ids.
  bool ok = dblk::write_names_base(cwr, names->nameMap, nullptr);
  if (ok) try
    {
      saveToBinStreamWithoutNames(*names, cwr);
    }
    catch (const IGenSave::SaveException &)
    {
      // Turning the exception into a result lets the temporary storage be destroyed below.
      ok = false;
    }
  DataBlockShared::destroy(temp);
  return ok;
}

// The leading 1 is the form byte that loadFromStream() checks first. Passing no shared map makes
// the dump carry its names itself.
bool DataBlock::saveToStream(IGenSave &cwr) const
{
  static const uint8_t form = 1;
  cwr.write(&form, 1);
  return saveDumpToBinStream(cwr, nullptr);
}

void DataBlock::appendNamemapToSharedNamemap(DBNameMap &out, const DBNameMap *skip) const
{
  if (!shared) return;
  if (const DBNameMap *ro = shared->roNameMap; ro && ro != skip)
    for (int id = 0; id < ro->nameCount(); id++) out.addNameId(ro->getName(id));
  for (int id = 0; id < shared->nameMap.nameCount(); id++) out.addNameId(shared->nameMap.getName(id));
}

// A failed open, write or close gives false; the catch also covers the form byte, which
// saveToStream() writes outside any try.
bool dblk::save_to_binary_file(const DataBlock &blk, const char *fileName)
{
  FullFileSaveCB cwr(fileName);
  if (!cwr.fileHandle) return false;
  try
  {
    return blk.saveToStream(cwr) && cwr.close();
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
}
