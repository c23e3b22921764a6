// Merging data blocks for the settings: the two merge policies, single parameter copies, and the rule-bound copy
// and exclusion of configuration parameters.
#include <startup/kor_settings.h>

#include <debug/kor_assert.h>
#include <generic/kor_vector.h>
#include <ioSys/kor_dataBlock.h>
#include <memory/kor_memBase.h>

#include <string.h>

namespace
{
// 32-bit FNV-1 of a block name (null as empty): multiply, then exclusive or.
uint32_t name_hash(const char *name)
{
  uint32_t h = 0x811c9dc5u;
  for (const char *p = name ? name : ""; *p; p++) h = (h * 16777619u) ^ uint8_t(*p);
  return h;
}

// The first child of b with that name, or null; never an unnamed child for an unknown name.
const DataBlock *first_child(const DataBlock &b, const char *name)
{
  int id = name ? b.getNameId(name) : -1;
  return id >= 0 ? b.getBlockByName(id, -1, false) : nullptr;
}

// Sets parameter at of dest to the value of parameter index of src through the typed setter by index.
bool set_by_index(DataBlock &dest, int at, const DataBlock &src, int index)
{
  // The setter may refuse, for instance when the parameter at that index has another type; dest
  // then keeps its old value.
  switch (src.getParamType(index))
  {
  case DataBlock::TYPE_STRING:
    return dest.setStr(at, src.getStr(index));
  case DataBlock::TYPE_INT:
    return dest.setInt(at, src.getInt(index));
  case DataBlock::TYPE_REAL:
    return dest.setReal(at, src.getReal(index));
  case DataBlock::TYPE_POINT2:
    return dest.setPoint2(at, src.getPoint2(index));
  case DataBlock::TYPE_POINT3:
    return dest.setPoint3(at, src.getPoint3(index));
  case DataBlock::TYPE_POINT4:
    return dest.setPoint4(at, src.getPoint4(index));
  case DataBlock::TYPE_IPOINT2:
    return dest.setIPoint2(at, src.getIPoint2(index));
  case DataBlock::TYPE_IPOINT3:
    return dest.setIPoint3(at, src.getIPoint3(index));
  case DataBlock::TYPE_IPOINT4:
    return dest.setIPoint4(at, src.getIPoint4(index));
  case DataBlock::TYPE_BOOL:
    return dest.setBool(at, src.getBool(index));
  case DataBlock::TYPE_R3OZEZOD:
    return dest.setR3ozezod(at, src.getR3ozezod(index));
  case DataBlock::TYPE_MATRIX:
    return dest.setTm(at, src.getTm(index));
  case DataBlock::TYPE_INT64:
    return dest.setInt64(at, src.getInt64(index));
  default:
    KOR_ASSERT(0);
    return false;
  }
}

// Merges the child blocks of src into dest, with the policy function passed in calling back here
// for deeper levels. Two source children "x" both merge into dest's "x" if it had one, but become
// two separate blocks if it had none.
void merge_children(DataBlock &dest, const DataBlock &src, void (*merge)(DataBlock &, const DataBlock &))
{
  uint32_t children = src.blockCount();
  if (!children) return;
  // Names dest had before this merge: a name new to it gets a child per source child.
  kor::Vector<uint32_t> known(tmpmem);
  // Taken before the loop below adds children; otherwise the second of two new "x" blocks would
  // find the first and be folded into it.
  for (uint32_t i = 0; i < dest.blockCount(); i++) known.push_back(name_hash(dest.getBlock(i)->getBlockName()));
  for (uint32_t i = 0; i < children; i++)
  {
    const DataBlock *child = src.getBlock(i);
    const char *name = child->getBlockName();
    uint32_t h = name_hash(name);
    bool isKnown = false;
    for (uint32_t k : known) isKnown = isKnown || k == h;
    // For a known name addBlock hands back the existing child; addNewBlock makes another one even
    // when the name is already there.
    if (DataBlock *target = isKnown ? dest.addBlock(name) : dest.addNewBlock(name)) merge(*target, *child);
  }
}

// Replaces values by name and moves them to the end: "a=1; b=2; a=3" merged with "a=7; a=8" gives
// "b=2; a=7; a=8".
void override_all(DataBlock &dest, const DataBlock &src)
{
  merge_children(dest, src, override_all);
  uint32_t count = src.paramCount();
  // All removals come before the first addition. Done in one loop, the second "a" of the source
  // would remove the first one just added.
  for (uint32_t i = 0; i < count; i++) dest.removeParam(src.getParamName(i));
  for (uint32_t i = 0; i < count; i++) addOverrideParam(dest, src, int(i), false);
}

// Pairs the n-th source parameter of a name with the n-th of that name in dest and overwrites it
// in place. With dest "a=1; b=2; a=3" and source "a=7; a=8; a=9", 7 goes to index 0 and 8 to index
// 2; 9 finds no partner and is appended.
void preserve_order(DataBlock &dest, const DataBlock &src)
{
  merge_children(dest, src, preserve_order);
  // Per source name: the destination's name id and the index used last (-1 once the destination ran out).
  struct Used
  {
    int srcId, destId, last;
  };
  kor::Vector<Used> used(tmpmem);
  for (uint32_t i = 0; i < src.paramCount(); i++)
  {
    int srcId = src.getParamNameId(i);
    Used *u = nullptr;
    for (Used &e : used)
      if (e.srcId == srcId) u = &e;
    int at;
    if (!u)
    {
      // Name ids belong to their block, so the source's name is looked up again in dest; a
      // negative id means dest does not know it.
      int destId = dest.getNameId(src.getParamName(i));
      at = destId >= 0 ? dest.findParam(destId) : -1;
      used.push_back({srcId, destId, at});
      // Fetched after push_back, which may move the elements.
      u = &used.back();
    }
    else
      at = u->last >= 0 ? dest.findParam(u->destId, u->last) : -1;
    // Once this is -1 it stays so, and the name's remaining source values are appended instead of
    // searching from the start again.
    u->last = at;
    if (at >= 0)
      set_by_index(dest, at, src, int(i));
    else
      addOverrideParam(dest, src, int(i), false);
  }
  for (const Used &u : used)
    if (u.last >= 0)
      for (int i = int(dest.paramCount()) - 1; i > u.last; i--)
        if (dest.getParamNameId(i) == u.destId) dest.removeParam(uint32_t(i));
}
} // namespace

// Copies one parameter, by default under its own name, and returns the index it has in dest. With
// overwrite an existing parameter of that name is set, or one is added if there is none; without
// it another is added even beside an equal name. An unknown type gives -1.
int addOverrideParam(DataBlock &dest, const DataBlock &src, int index, bool overwrite, const char *name)
{
  if (!name) name = src.getParamName(index);
  switch (src.getParamType(index))
  {
// Each use expands to a whole case that returns, so no break is needed; a new parameter type needs
// a line here and a case in set_by_index.
#define KOR_OVERRIDE(TYPE, NAME)                                                                                       \
  case DataBlock::TYPE:                                                                                                \
    return overwrite ? dest.set##NAME(name, src.get##NAME(index)) : dest.add##NAME(name, src.get##NAME(index));
    KOR_OVERRIDE(TYPE_STRING, Str)
    KOR_OVERRIDE(TYPE_INT, Int)
    KOR_OVERRIDE(TYPE_REAL, Real)
    KOR_OVERRIDE(TYPE_POINT2, Point2)
    KOR_OVERRIDE(TYPE_POINT3, Point3)
    KOR_OVERRIDE(TYPE_POINT4, Point4)
    KOR_OVERRIDE(TYPE_IPOINT2, IPoint2)
    KOR_OVERRIDE(TYPE_IPOINT3, IPoint3)
    KOR_OVERRIDE(TYPE_IPOINT4, IPoint4)
    KOR_OVERRIDE(TYPE_BOOL, Bool)
    KOR_OVERRIDE(TYPE_R3OZEZOD, R3ozezod)
    KOR_OVERRIDE(TYPE_MATRIX, Tm)
    KOR_OVERRIDE(TYPE_INT64, Int64)
#undef KOR_OVERRIDE
  default:
    KOR_ASSERT(0);
    return -1;
  }
}

// The unnamed tag argument only selects the policy at compile time.
void merge_data_block(DataBlock &dest, const DataBlock &src, const blkmerge::OverrideAll &)
{
  override_all(dest, src);
}

void merge_data_block(DataBlock &dest, const DataBlock &src, const blkmerge::PreserveOrder &)
{
  preserve_order(dest, src);
}

void merge_data_block_and_save_order(DataBlock &dest, const DataBlock &src)
{
  preserve_order(dest, src);
}

// Copies from src only what the rules permit, level by level. A parameter passes if the rules
// block has one of the same name, whatever its value, or allows all; being listed in
// "__exclude_allow" beats both.
void copy_blk_params(DataBlock &dest, const DataBlock &src, const DataBlock &rules)
{
  bool allowAll = rules.getBool("__allow_all_params", false);
  const DataBlock *excluded = first_child(rules, "__exclude_allow");
  for (uint32_t i = 0; i < src.paramCount(); i++)
  {
    const char *name = src.getParamName(i);
    bool allowed = allowAll || rules.findParam(rules.getNameId(name)) >= 0;
    if (allowed && excluded && excluded->findParam(excluded->getNameId(name)) >= 0) continue;
    // Sets instead of adding, so when src repeats a name the last value stays.
    if (allowed) addOverrideParam(dest, src, int(i), true);
  }
  for (uint32_t i = 0; i < src.blockCount(); i++)
  {
    const DataBlock *child = src.getBlock(i);
    const char *name = child->getBlockName();
    const DataBlock *childRules = first_child(rules, name);
    // Allowing all parameters does not extend to child blocks: each needs a rules block of its own
    // name.
    if (!childRules) continue;
    // The target is made before its parameters are checked, so a child with rules appears in dest
    // even if nothing in it passes.
    if (DataBlock *target = dest.addBlock(name)) copy_blk_params(*target, *child, *childRules);
  }
}

// Strips config in place, the reverse of the copy above: what the rules do not mention stays.
void remove_disallowed_params(DataBlock &config, const DataBlock &rules)
{
  if (const DataBlock *excluded = first_child(rules, "__exclude_allow"))
    for (uint32_t i = 0; i < excluded->paramCount(); i++) config.removeParam(excluded->getParamName(i));
  // Blocks are visited but not removed, so a child may end up empty. Children sharing a name are
  // all checked against the same rules block.
  for (uint32_t i = 0; i < config.blockCount(); i++)
  {
    DataBlock *child = config.getBlock(i);
    const char *name = child->getBlockName();
    if (const DataBlock *childRules = first_child(rules, name)) remove_disallowed_params(*child, *childRules);
  }
}
