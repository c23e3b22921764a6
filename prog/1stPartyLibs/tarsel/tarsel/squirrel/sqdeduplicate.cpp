// The deduplicating shrinker: freezes a tree of arrays and tables, trims array storage and shares equal small
// plain containers.
#include "sqapiaux.h"
#include "sqarray.h"
#include "sqbaselib.h"
#include "sqtable.h"

#include <vector>

namespace
{
constexpr uint32_t kCacheSlots = 4096;
constexpr SQInteger kMaxPlainEntries = 20;
constexpr uint32_t kEmptyArraySlot = 0xDE6;

bool is_simple(const SQObject &o)
{
  switch (sq_type(o))
  {
  case OT_NULL:
  case OT_BOOL:
  case OT_INTEGER:
  case OT_FLOAT:
  case OT_STRING:
    return true;
  default:
    return false;
  }
}

// The cache slot of a value storage of `bytes` bytes read as little-endian 32-bit words.
uint32_t content_slot(const void *data, size_t bytes)
{
  const unsigned char *p = static_cast<const unsigned char *>(data);
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; i + 4 <= bytes; i += 4)
  {
    uint32_t w = uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 3]) << 24;
    h = (h ^ w) * 0x01193193u;
  }
  return ((h >> 19) ^ h) & 0xFFFu;
}

// A container may be shared only when the walked reference is its only one: no other holder, strong or weak,
// can change it afterwards behind the frozen references.
bool only_reference(SQRefCounted *o)
{
  return (o->_uiRef & ~SQUnsignedInteger(MARK_FLAG)) == 1 && o->_weakref == nullptr;
}
} // namespace

struct SQDeduplicateShrinker
{
  SQDeduplicateShrinker() : arrayCache(kCacheSlots), tableCache(kCacheSlots) {}

  // Freezes ref and the containers below it, replacing references to plain containers by cached equal ones.
  void shrink(SQObjectPtr &ref)
  {
    if (sq_type(ref) == OT_ARRAY)
      shrinkArray(ref);
    else if (sq_type(ref) == OT_TABLE)
      shrinkTable(ref);
  }

  std::vector<SQObjectPtr> arrayCache;
  std::vector<SQObjectPtr> tableCache;
  std::vector<SQTable *> tablePath;
  std::vector<SQArray *> arrayPath;

private:
  void shrinkArray(SQObjectPtr &ref)
  {
    SQArray *a = _array(ref);
    a->ShrinkIfNeeded();
    ref._flags |= SQOBJ_FLAG_IMMUTABLE;
    SQInteger n = a->Size();
    uint32_t slot = 0;
    if (n <= kMaxPlainEntries)
    {
      slot = n == 0 ? kEmptyArraySlot : content_slot(a->_values._vals, size_t(n) * sizeof(SQObject));
      const SQObjectPtr &cached = arrayCache[slot];
      if (sq_type(cached) == OT_ARRAY && _array(cached) != a && _array(cached)->IsBinaryEqual(a))
      {
        ref = cached;
        return;
      }
    }
    for (SQArray *p : arrayPath)
      if (p == a) return;
    arrayPath.push_back(a);
    bool plain = true;
    for (SQInteger i = 0; i < a->Size(); i++)
    {
      SQObjectPtr &e = a->_values[uint32_t(i)];
      if (sq_isnull(e)) continue;
      if (!is_simple(e)) plain = false;
      if (sq_type(e) == OT_ARRAY || sq_type(e) == OT_TABLE) shrink(e);
    }
    arrayPath.pop_back();
    if (n <= kMaxPlainEntries && plain && only_reference(a)) arrayCache[slot] = ref;
  }

  void shrinkTable(SQObjectPtr &ref)
  {
    SQTable *t = _table(ref);
    ref._flags |= SQOBJ_FLAG_IMMUTABLE;
    SQInteger used = t->CountUsed();
    uint32_t slot = 0;
    if (used <= kMaxPlainEntries)
    {
      slot = content_slot(t->Nodes(), size_t(t->AllocatedNodes()) * sizeof(SQTable::_HashNode));
      const SQObjectPtr &cached = tableCache[slot];
      if (sq_type(cached) == OT_TABLE && _table(cached) != t && _table(cached)->IsBinaryEqual(t))
      {
        ref = cached;
        return;
      }
    }
    for (SQTable *p : tablePath)
      if (p == t) return;
    tablePath.push_back(t);
    bool plain = true;
    for (SQInteger i = 0; i < t->AllocatedNodes(); i++)
    {
      SQTable::_HashNode &node = t->Nodes()[i];
      if (sq_type(node.key) == SQ_EMPTY_KEY_TYPE) continue;
      if (sq_type(node.key) != OT_STRING || !is_simple(node.val)) plain = false;
      if (sq_type(node.val) == OT_ARRAY || sq_type(node.val) == OT_TABLE) shrink(node.val);
    }
    tablePath.pop_back();
    if (used <= kMaxPlainEntries && plain && only_reference(t)) tableCache[slot] = ref;
  }
};

SQRESULT sq_deduplicate_object(HSQUIRRELVM v, int idx)
{
  SQDeduplicateShrinker shrinker;
  shrinker.shrink(stack_get(v, idx));
  return SQ_OK;
}
