// Script tables: insertion with displaced-key moves, growth and shrink by rehash, iteration, clones, type ids.
#include "sqtable.h"
#include "sqstate.h"

namespace
{
inline bool is_empty(const SQTable::_HashNode *n)
{
  return int32_t(n->key._type) < 0;
}

// Empties a node's key and value as raw words, without releasing them.
inline void clear_raw(SQTable::_HashNode *n)
{
  n->val._type = OT_NULL;
  n->val._flags = 0;
  n->val._unVal.raw = 0;
  n->key._type = SQ_EMPTY_KEY_TYPE;
  n->key._flags = 0;
  n->key._unVal.raw = 0;
}

inline uint32_t node_count_for(SQInteger ninitialsize)
{
  uint32_t n = 1;
  while (SQInteger(n) < ninitialsize) n <<= 1;
  return n;
}
} // namespace

SQTable *SQTable::Create(SQSharedState *ss, SQInteger ninitialsize)
{
  void *p = sq_vm_malloc(ss->_allocctx, _BlockSize(node_count_for(ninitialsize)));
  return new (p) SQTable(ss, ninitialsize);
}

SQTable::SQTable(SQSharedState *ss, SQInteger ninitialsize)
{
  _allocctx = ss->_allocctx;
  _typeId = 0;
  _numused = 0;
  AllocNodes(node_count_for(ninitialsize), _InlineNodes());
  LinkInto(ss);
}

SQTable::SQTable(SQSharedState *ss, SQTable *src, CloneTag)
{
  _allocctx = ss->_allocctx;
  AllocNodes(src->AllocatedNodes(), _InlineNodes());
  for (uint32_t i = 0; i <= _numofnodes_minus_one; i++)
  {
    _HashNode &d = _nodes[i], &s = src->_nodes[i];
    d.key = s.key;
    d.val = s.val;
    d.next = s.next ? &_nodes[s.next - src->_nodes] : nullptr;
  }
  _firstfree = &_nodes[src->_firstfree - src->_nodes];
  _numused = src->_numused;
  _typeId = src->_typeId;
  LinkInto(ss);
  SetDelegate(src->_delegate);
}

SQTable *SQTable::Clone()
{
  void *p = sq_vm_malloc(_allocctx, _BlockSize(uint32_t(AllocatedNodes())));
  return new (p) SQTable(_sharedstate, this, CloneTag());
}

SQTable::~SQTable()
{
  SetDelegate(nullptr);
  UnlinkFromChain();
  _FreeNodes(_nodes, _numofnodes_minus_one + 1);
}

void SQTable::Release()
{
  SQAllocContext ctx = _allocctx;
  size_t size = _BlockSize(_InlineCount());
  this->~SQTable();
  sq_vm_free(ctx, this, size);
}

void SQTable::AllocNodes(SQInteger nsize, _HashNode *at)
{
  _HashNode *nodes = at ? at : (_HashNode *)sq_vm_malloc(_allocctx, sizeof(_HashNode) * size_t(nsize));
  for (SQInteger i = 0; i < nsize; i++)
  {
    _HashNode *n = new (&nodes[i]) _HashNode;
    n->key._type = SQ_EMPTY_KEY_TYPE;
    n->next = nullptr;
  }
  _nodes = nodes;
  _numofnodes_minus_one = uint32_t(nsize - 1);
  _firstfree = &_nodes[_numofnodes_minus_one];
}

void SQTable::_FreeNodes(_HashNode *nodes, uint32_t count)
{
  for (uint32_t i = 0; i < count; i++)
  {
    nodes[i].key.~SQObjectPtr();
    nodes[i].val.~SQObjectPtr();
  }
  if (nodes != _InlineNodes())
  {
    sq_vm_free(_allocctx, nodes, sizeof(_HashNode) * count);
    return;
  }
  // The block keeps the first array until the table goes: its node count, for the block's size, stays in it.
  memcpy((void *)nodes, &count, sizeof count);
}

uint32_t SQTable::_InlineCount() const
{
  if (_nodes == _InlineNodes()) return _numofnodes_minus_one + 1;
  uint32_t count;
  memcpy(&count, (const void *)_InlineNodes(), sizeof count);
  return count;
}

SQTable::_HashNode *SQTable::_PlaceKey(SQHash h)
{
  _HashNode *mp = &_nodes[uint32_t(h) & _numofnodes_minus_one];
  if (is_empty(mp)) return mp;
  _HashNode *n = _firstfree;
  _HashNode *othern = &_nodes[uint32_t(HashObj(mp->key)) & _numofnodes_minus_one];
  if (n > mp || othern == mp)
  {
    // The new key goes into the free node, chained right after its main position.
    n->next = mp->next;
    mp->next = n;
    return n;
  }
  // The occupant was displaced from another chain: it moves to the free node and the new key takes its place.
  while (othern->next != mp) othern = othern->next;
  othern->next = n;
  memcpy((void *)&n->val, (void *)&mp->val, sizeof(SQObject));
  memcpy((void *)&n->key, (void *)&mp->key, sizeof(SQObject));
  n->next = mp->next;
  clear_raw(mp);
  mp->next = nullptr;
  return mp;
}

bool SQTable::_FindFree()
{
  for (;;)
  {
    if (is_empty(_firstfree) && _firstfree->next == nullptr) return true;
    if (_firstfree == _nodes) return false;
    _firstfree--;
  }
}

void SQTable::_UpdateTypeId(const SQObject &key, const _HashNode *n, bool wasempty)
{
  if (sq_type(key) != OT_STRING || _numofnodes_minus_one > TBL_CLASS_TYPE_MEMBER_MASK)
  {
    _typeId = 0;
    return;
  }
  if (_typeId == 0 && !wasempty) return;
  uint64_t h = _typeId ? _typeId : SQ_FNV_OFFSET_BASIS;
  uint64_t addr = uint64_t(uintptr_t(_string(key)));
  h = (h ^ uint8_t(n - _nodes)) * SQ_FNV_PRIME;
  h = (h ^ uint8_t(addr >> 3)) * SQ_FNV_PRIME;
  h = (h ^ uint8_t(addr >> 11)) * SQ_FNV_PRIME;
  h = (h ^ uint8_t(addr >> 19)) * SQ_FNV_PRIME;
  _typeId = (h ^ uint8_t(addr >> 27)) * SQ_FNV_PRIME;
}

void SQTable::NewSlot(const SQObject &key, const SQObject &val)
{
  if (_HashNode *n = _Get(key))
  {
    n->val = val;
    return;
  }
  if (_InNodes(&key) || _InNodes(&val))
  {
    // Placing the key may move or free the node that holds the argument.
    SQObjectPtr k(key), v(val);
    NewSlot(k, v);
    return;
  }
  _HashNode *n = _PlaceKey(HashObj(key));
  n->key = key;
  if (!_FindFree())
  {
    // The key was carried over by the rehash with a null value.
    Rehash(true);
    _Get(key)->val = val;
    return;
  }
  n->val = val;
  _UpdateTypeId(key, n, _numused == 0);
  _numused++;
}

void SQTable::NewSlotMove(SQObjectPtr &key, SQObjectPtr &val)
{
  if (_Get(key) || _InNodes(&key) || _InNodes(&val))
  {
    NewSlot(key, val);
    key.Null();
    val.Null();
    return;
  }
  // The table holds the key from here on: a plain copy of it stays valid for the lookup after a rehash.
  const SQObject k = key;
  _HashNode *n = _PlaceKey(HashObj(k));
  n->key = std::move(key);
  if (!_FindFree())
  {
    Rehash(true);
    _Get(k)->val = std::move(val);
    return;
  }
  n->val = std::move(val);
  _UpdateTypeId(k, n, _numused == 0);
  _numused++;
}

void SQTable::Rehash(bool force)
{
  uint32_t oldsize = _numofnodes_minus_one + 1;
  uint32_t used = _numused;
  uint32_t newsize;
  if (used >= oldsize - oldsize / 4)
    newsize = oldsize * 2;
  else if (used < oldsize / 4)
    newsize = oldsize / 2;
  else if (force)
    newsize = oldsize * 2;
  else
    return;
  _HashNode *old = _nodes;
  AllocNodes(newsize);
  _numused = 0;
  // The old nodes' keys and values move into the new array: no count changes.
  for (uint32_t i = 0; i < oldsize; i++)
  {
    _HashNode *o = &old[i];
    if (is_empty(o)) continue;
    _HashNode *n = _PlaceKey(HashObj(o->key));
    memcpy((void *)&n->key, (void *)&o->key, sizeof(SQObject));
    memcpy((void *)&n->val, (void *)&o->val, sizeof(SQObject));
    clear_raw(o);
    bool found = _FindFree();
    SQ_ASSERT(found);
    (void)found;
    _UpdateTypeId(n->key, n, _numused == 0);
    _numused++;
  }
  _FreeNodes(old, oldsize);
}

void SQTable::Remove(const SQObject &key)
{
  _HashNode *n = _Get(key);
  if (!n) return;
  SQObjectPtr oldval(std::move(n->val)), oldkey(std::move(n->key));
  n->key._type = SQ_EMPTY_KEY_TYPE;
  _numused--;
  Rehash(false);
  _typeId = 0;
}

SQInteger SQTable::Next(bool getweakrefs, const SQObject &refpos, SQObjectPtr &outkey, SQObjectPtr &outval)
{
  uint32_t idx = 0;
  if (sq_type(refpos) == OT_INTEGER)
    idx = uint32_t(_integer(refpos));
  else if (sq_type(refpos) != OT_NULL)
    SQ_ASSERT_TEXT("!\"Invalid iteration position type\"");
  for (; idx <= _numofnodes_minus_one; idx++)
  {
    _HashNode &n = _nodes[idx];
    if (is_empty(&n)) continue;
    outkey = n.key;
    outval = getweakrefs ? static_cast<const SQObject &>(n.val) : _realval(n.val);
    return SQInteger(idx) + 1;
  }
  return -1;
}

void SQTable::_ClearNodes()
{
  for (uint32_t i = 0; i <= _numofnodes_minus_one; i++)
  {
    _HashNode &n = _nodes[i];
    n.key.Null();
    n.key._type = SQ_EMPTY_KEY_TYPE;
    n.val.Null();
    n.next = nullptr;
  }
}

void SQTable::Clear(SQBool freenodes)
{
  _ClearNodes();
  _numused = 0;
  _typeId = 0;
  if (freenodes)
    Rehash(true);
  else
    _firstfree = &_nodes[_numofnodes_minus_one];
}

void SQTable::Finalize()
{
  _ClearNodes();
  // The count goes with the keys: a finalized table reached later through a weak reference is a valid empty one.
  _numused = 0;
  _typeId = 0;
  SetDelegate(nullptr);
}

bool SQTable::IsBinaryEqual(SQTable *o)
{
  if (_numused != o->_numused || _typeId != o->_typeId || _numofnodes_minus_one != o->_numofnodes_minus_one)
    return false;
  if (o == this || _numused == 0) return true;
  return memcmp((void *)_nodes, (void *)o->_nodes, sizeof(_HashNode) * (size_t(_numofnodes_minus_one) + 1)) == 0;
}

void SQTable::Mark(SQCollectable **chain)
{
  if (IsMarked()) return;
  _uiRef |= MARK_FLAG;
  if (_delegate) SQSharedState::MarkCollectable(_delegate);
  for (uint32_t i = 0; i <= _numofnodes_minus_one; i++)
  {
    SQSharedState::MarkObject(_nodes[i].key, chain);
    SQSharedState::MarkObject(_nodes[i].val, chain);
  }
  SQCollectable::RemoveFromChain(&_sharedstate->_gc_chain, this);
  SQCollectable::AddToChain(chain, this);
}
