// The read-only block image: checking and patching an image in place, lookups, and copies into a DataBlock.
#include <ioSys/kor_roDataBlock.h>

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <generic/kor_vector.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <ioSys/kor_genIo.h>
#include <memory/kor_memBase.h>

#include <string.h>

// Loads a tree of blocks kept as one relocatable image and answers lookups on it in place.
// RoDataBlock::load reads the bytes, ImageCheck tests the stored offsets, and patchData then
// overwrites them with pointers into the same allocation, so the check has to come first and each
// record can be patched only once. Lookups turn a text into a name id with getNameId, then an id
// into an entry with findParam or getBlockByName. DataBlock::setFrom copies the tree into an
// editable one, passing names as text because ids belong to the image's own name table.
RoDataBlock RoDataBlock::emptyBlock = {{nullptr, 0, 0}, {nullptr, 0, 0}, nullptr, -1, 0};

namespace
{
// A stored name entry is a 4-byte offset in an 8-byte slot, which leaves room for the pointer that
// load writes over it.
constexpr uint32_t RECORD = sizeof(RoDataBlock), NAME_TABLE = sizeof(RoDataBlock::NameTable), NAME_ENTRY = 8;

// Copies the bytes out, so the position need not be aligned and a slot typed as a pointer can
// still be read as the integer stored in it.
uint32_t u32_at(const char *p)
{
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
int32_t i32_at(const char *p)
{
  int32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// Checks a stored image before anything in it is patched or followed: every record, table, name and value must
// lie inside it, and nothing that is read may share a byte with what patching rewrites (the block records, the name
// table and its entries), so that no stored offset can turn into a stray pointer.
class ImageCheck
{
public:
  ImageCheck(const char *image, uint32_t size) : base(image), size(size), flags(tmpmem) {}

  // Null when the image may be patched, else what is wrong with it; *at is the offset concerned.
  const char *run(int64_t *at);

private:
  enum : uint8_t
  {
    REWRITTEN = 1,  // patching writes this byte
    TERMINATED = 2, // a zero byte follows from here on (inclusive) with no rewritten byte before it
  };
  const char *base;
  uint32_t size;
  kor::Vector<uint8_t> flags;
  int32_t nameTable = -1;
  uint32_t nameCount = 0, namesAt = 0;

  // The sums are 64-bit, so a large count times a record size plus an offset cannot wrap round and
  // seem to fit. A zero length at ofs == size counts as inside.
  bool inside(int64_t ofs, int64_t len) const { return ofs >= 0 && len >= 0 && ofs + len <= int64_t(size); }
  bool claim(int64_t ofs, int64_t len)
  {
    if (!inside(ofs, len)) return false;
    for (int64_t i = ofs; i < ofs + len; i++)
    {
      // Marks set before the clash are not undone, since a failed claim ends the whole check.
      if (flags[i] & REWRITTEN) return false;
      flags[i] |= REWRITTEN;
    }
    return true;
  }
  // Tests without marking, so several blocks may share a parameter table or a value.
  bool readable(int64_t ofs, int64_t len) const
  {
    if (!inside(ofs, len)) return false;
    for (int64_t i = ofs; i < ofs + len; i++)
      if (flags[i] & REWRITTEN) return false;
    return true;
  }
  bool text(int64_t ofs) const { return inside(ofs, 1) && (flags[ofs] & TERMINATED); }
  const char *blocks(int64_t *at);
  const char *values(int64_t *at);
};

const char *ImageCheck::run(int64_t *at)
{
  *at = 0;
  if (size < RECORD) return "the image is smaller than its root record";
  flags.resize(size, 0);
  // The root record starts at offset 0. It is not claimed yet, but blocks() claims it first and so
  // notices a name table laid over it.
  nameTable = i32_at(base + 32);
  if (nameTable < 0) return "the root has no name table";
  *at = nameTable;
  if (nameTable % 8 || !claim(nameTable, NAME_TABLE))
    return "the name table lies outside the image, is misaligned or overlaps a record";
  namesAt = u32_at(base + nameTable);
  nameCount = u32_at(base + nameTable + 4);
  *at = namesAt;
  if (nameCount && (namesAt % 8 || !claim(namesAt, int64_t(nameCount) * NAME_ENTRY)))
    return "the name entries lie outside the image, are misaligned or overlap a record";
  if (const char *err = blocks(at)) return err;

  // Which bytes start a terminated text, from the end backwards.
  bool terminated = false;
  // With the bytes 'a', 'b', 0, R, where R is rewritten, the sweep marks offsets 2, 1 and 0. With
  // 'a', R, 0 only the zero is marked, as a text from 'a' would run through bytes that patching
  // changes. One sweep makes each later text() test a single look-up.
  for (uint32_t i = size; i-- > 0;)
  {
    if (flags[i] & REWRITTEN)
      terminated = false;
    else if (base[i] == 0)
      terminated = true;
    if (terminated) flags[i] |= TERMINATED;
  }
  for (uint32_t i = 0; i < nameCount; i++)
  {
    int32_t ofs = i32_at(base + namesAt + i * NAME_ENTRY);
    *at = ofs;
    // A negative offset is an entry without a name; load turns it into a null pointer.
    if (ofs >= 0 && !text(ofs)) return "a name lies outside the image or is not terminated";
  }
  return values(at);
}

// Walks the records from the root and claims each once: overlapping or repeated records, a cycle among them, and
// nesting deeper than a DataBlock takes are refused.
const char *ImageCheck::blocks(int64_t *at)
{
  struct Pending
  {
    uint32_t ofs, depth;
  };
  kor::Vector<Pending> todo(tmpmem);
  todo.push_back({0, 1});
  while (!todo.empty())
  {
    Pending b = todo.back();
    todo.pop_back();
    *at = b.ofs;
    if (!claim(b.ofs, RECORD)) return "a block record overlaps another record";
    if (b.depth > DataBlock::maxBlockDepth) return "the blocks nest too deep";
    const char *rec = base + b.ofs;
    // load patches the entries of the root's name table only, so a second table would keep raw
    // offsets where pointers are expected.
    if (i32_at(rec + 32) != nameTable) return "a block does not use the image's name table";
    uint32_t childAt = u32_at(rec + 16), children = u32_at(rec + 20);
    if (!children) continue;
    *at = childAt;
    if (childAt % 8 || !inside(childAt, int64_t(children) * RECORD))
      return "the child records lie outside the image or are misaligned";
    // Pushed last to first, so that the stack hands the children back in stored order.
    for (uint32_t i = children; i-- > 0;) todo.push_back({childAt + i * RECORD, b.depth + 1});
  }
  return nullptr;
}

// The parameter tables of every block and the texts and bytes their values refer to.
const char *ImageCheck::values(int64_t *at)
{
  kor::Vector<uint32_t> todo(tmpmem); // the records, found again from the root the walk has checked
  todo.push_back(0);
  while (!todo.empty())
  {
    const char *rec = base + todo.back();
    todo.pop_back();
    uint32_t paramsAt = u32_at(rec), count = u32_at(rec + 4);
    *at = paramsAt;
    if (count && (paramsAt % 4 || !readable(paramsAt, int64_t(count) * sizeof(RoDataBlock::Param))))
      return "a parameter table lies outside the image, is misaligned or overlaps a record";
    for (uint32_t i = 0; i < count; i++)
    {
      RoDataBlock::Param p;
      memcpy(&p, base + paramsAt + i * sizeof(p), sizeof(p));
      // Values count from the name table, not from the image start: with the table at 48, a stored
      // 100 means byte 148.
      int64_t value = int64_t(nameTable) + p.v;
      *at = value;
      if (p.type == DataBlock::TYPE_STRING && !text(value))
        return "a string lies outside the image or is not terminated";
      int bytes = dblk::get_type_size(p.type);
      // Values of up to 4 bytes sit in p.v itself and refer to nothing.
      if (p.type != DataBlock::TYPE_STRING && bytes > 4 && !readable(value, bytes))
        return "a value lies outside the image or overlaps a record";
    }
    uint32_t childAt = u32_at(rec + 16), children = u32_at(rec + 20);
    for (uint32_t i = 0; i < children; i++) todo.push_back(childAt + i * RECORD);
  }
  return nullptr;
}

template <typename T> void patch_table(RoDataBlock::Table<T> &t, char *base)
{
  // Both words are read before anything is written, because the 8-byte pointer covers the offset
  // and the count stored next to it.
  uint32_t ofs = u32_at((const char *)&t), count = u32_at((const char *)&t + 4);
  t.ptr = count ? (T *)(base + ofs) : nullptr;
  t.count = count;
  t.reserved = 0;
}
} // namespace

RoDataBlock *RoDataBlock::load(IGenLoad &crd, int size)
{
  // A size of -1 means that the stream gives the size in front of the image.
  if (size == -1) crd.read(&size, sizeof(size));
  if (size < 0)
  {
    logerr("RoDataBlock: bad image size %d in '%s'", size, crd.getTargetName());
    return nullptr;
  }
  // At least one record is allocated, since the lines below fill a whole record even when size is
  // 0.
  uint32_t allocSize = uint32_t(size) < RECORD ? RECORD : uint32_t(size);
  char *image = (char *)tmpmem->alloc(allocSize);
  memset(image, 0, RECORD);
  memcpy(image + 40, &emptyBlock.nameId, sizeof(emptyBlock.nameId));
  try
  {
    crd.read(image, size);
  }
  catch (...)
  {
    tmpmem->free(image);
    throw;
  }

  int64_t at = 0;
  const char *err;
  {
    // The scope frees the check's flags, one byte per image byte, before patching. err points to a
    // literal and outlives it.
    ImageCheck check(image, uint32_t(size));
    err = check.run(&at);
  }
  if (err)
  {
    logerr("RoDataBlock: image refused: %s (offset %lld of %d bytes) in '%s'", err, (long long)at, size,
           crd.getTargetName());
    tmpmem->free(image);
    return nullptr;
  }

  // The tree lives in this one allocation, with the root at its start.
  RoDataBlock *root = (RoDataBlock *)image;
  root->patchData(image);
  // The blocks share this table, so it is patched here once and not in patchData, which runs for
  // each record.
  if (NameTable *names = root->nameMap)
  {
    patch_table(names->names, image);
    for (uint32_t i = 0; i < names->names.count; i++)
    {
      int32_t ofs = i32_at((const char *)(names->names.ptr + i));
      names->names.ptr[i] = ofs < 0 ? nullptr : image + ofs;
    }
  }
  return root;
}

void RoDataBlock::patchData(void *base)
{
  char *b = (char *)base;
  patch_table(params, b);
  patch_table(blocks, b);
  int32_t table = i32_at((const char *)&nameMap);
  nameMap = table < 0 ? nullptr : (NameTable *)(b + table);
  // Relies on blocks being patched above. The recursion is bounded because ImageCheck refuses
  // nesting beyond maxBlockDepth.
  for (uint32_t i = 0; i < blocks.count; i++) blocks.ptr[i].patchData(base);
}

// Binary search that needs the entries in strcmp order. In "a", "item", "pos", the name "item"
// falls between both ends, and the middle index 1 matches. Gives -1 for a null or unknown name.
int RoDataBlock::getNameId(const char *name) const
{
  if (!nameMap || !nameMap->names.count || !name) return -1;
  const char *const *names = nameMap->names.ptr;
  // A name stored as none sorts before every text.
  auto cmp = [name](const char *entry) { return entry ? strcmp(name, entry) : 1; };
  int lo = 0, hi = int(nameMap->names.count) - 1;
  int c = cmp(names[lo]);
  // Both ends are tested first, so the loop only has to look strictly between them; a table of one
  // name is settled here.
  if (c <= 0) return c == 0 ? lo : -1;
  c = cmp(names[hi]);
  if (c >= 0) return c == 0 ? hi : -1;
  // names[lo] < name < names[hi]
  while (hi - lo > 1)
  {
    int mid = lo + (hi - lo) / 2;
    c = cmp(names[mid]);
    if (c == 0) return mid;
    if (c < 0)
      hi = mid;
    else
      lo = mid;
  }
  return -1;
}

// ImageCheck does not test ids, so the range test here is what turns a foreign id into a null
// name.
const char *RoDataBlock::getName(int id) const
{
  if (!nameMap || id < 0 || uint32_t(id) >= nameMap->names.count) return nullptr;
  return nameMap->names.ptr[id];
}

const char *RoDataBlock::paramData(const Param &p) const
{
  if (p.type == DataBlock::TYPE_STRING || dblk::get_type_size(p.type) > 4) return (const char *)nameMap + p.v;
  // Points into p itself, so p must be the stored parameter or outlive the use of the result.
  return (const char *)&p.v;
}

// Searches from after + 1, or from the start if after is negative. Unlike findParam it does not
// refuse a negative id, so -1 finds a child stored with nameId -1.
RoDataBlock *RoDataBlock::getBlockByName(int id, int after)
{
  for (uint32_t i = after < 0 ? 0 : uint32_t(after) + 1; i < blocks.count; i++)
    if (blocks.ptr[i].nameId == id) return blocks.ptr + i;
  return nullptr;
}

int RoDataBlock::findParam(int id, int after) const
{
  // Keeps the -1 that getNameId gives for an unknown name from being compared as a large unsigned
  // id.
  if (id < 0 || id > 0xFFFF) return -1;
  for (uint32_t i = after < 0 ? 0 : uint32_t(after) + 1; i < params.count; i++)
    if (params.ptr[i].nameId == uint32_t(id)) return int(i);
  return -1;
}

// Copies into DataBlock

void DataBlock::setParamsFrom(const RoDataBlock &ro)
{
  if (!KOR_VERIFY(this != &emptyBlock)) return;
  clearParams();
  for (uint32_t i = 0; i < ro.paramCount(); i++)
  {
    const RoDataBlock::Param &p = ro.getParam(i);
    const char *name = ro.getName(p.nameId), *data = ro.paramData(p);
    // The argument only selects the type; its contents are overwritten. memcpy is used because the
    // image check asks no alignment of values.
    auto value = [data](auto v)
    {
      memcpy(&v, data, sizeof(v));
      return v;
    };
    switch (p.type)
    {
    case TYPE_STRING:
      addStr(name, data);
      break;
    case TYPE_INT:
      addInt(name, p.v);
      break;
    case TYPE_REAL:
      addReal(name, value(0.f));
      break;
    case TYPE_POINT2:
      addPoint2(name, value(Point2{}));
      break;
    case TYPE_POINT3:
      addPoint3(name, value(Point3{}));
      break;
    case TYPE_POINT4:
      addPoint4(name, value(Point4{}));
      break;
    case TYPE_IPOINT2:
      addIPoint2(name, value(IPoint2{}));
      break;
    case TYPE_IPOINT3:
      addIPoint3(name, value(IPoint3{}));
      break;
    case TYPE_BOOL:
      // Only the low byte of the word holds the flag.
      addBool(name, (p.v & 0xFF) != 0);
      break;
    case TYPE_R3OZEZOD:
      addR3ozezod(name, R3OZEZOD(uint32_t(p.v)));
      break;
    case TYPE_MATRIX:
      addTm(name, value(TMatrix{}));
      break;
    case TYPE_INT64:
      addInt64(name, value(int64_t(0)));
      break;
    case TYPE_IPOINT4:
      addIPoint4(name, value(IPoint4{}));
      break;
    default:
      KOR_ASSERT(0);
      break;
    }
  }
}

void DataBlock::setFrom(const RoDataBlock &ro)
{
  if (!KOR_VERIFY(this != &emptyBlock)) return;
  clearData();
  setParamsFrom(ro);
  for (uint32_t i = 0; i < ro.blockCount(); i++)
  {
    const RoDataBlock &child = *ro.getBlock(i);
    // A child that addNewBlock does not create is left out together with its subtree.
    if (DataBlock *b = addNewBlock(child.getBlockName())) b->setFrom(child);
  }
}
