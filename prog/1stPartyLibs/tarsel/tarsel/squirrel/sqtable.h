// Script tables: a chained scatter table in one node array, keyed by any value, with a delegate and a type id.
#pragma once

#include "sqstring.h"

// The low bits of a member hint word: a node index of a table with at most 32 nodes.
#define TBL_CLASS_TYPE_MEMBER_MASK 31
// The key type word of an empty node; no type code has this bit.
#define SQ_EMPTY_KEY_TYPE SQObjectType(0x80000000u)

// The key hash that tables and the host reference table share.
inline SQHash HashObj(const SQObject &key)
{
  switch (sq_type(key))
  {
  case OT_STRING:
    return _string(key)->_hash;
  case OT_FLOAT:
  {
    uint32_t f = uint32_t(_rawval(key));
    return f ^ (f >> 23);
  }
  case OT_BOOL:
  case OT_INTEGER:
    return SQHash(_integer(key));
  default:
    return SQHash(intptr_t(_refcounted(key)) >> 4);
  }
}

struct SQTable : public SQDelegable
{
  struct _HashNode
  {
    SQObjectPtr val;
    SQObjectPtr key;
    _HashNode *next;
  };

  static SQTable *Create(SQSharedState *ss, SQInteger ninitialsize);
  SQTable(SQSharedState *ss, SQInteger ninitialsize);
  ~SQTable() override;
  void Release() override;
  SQObjectType GetType() override { return OT_TABLE; }
  void Mark(SQCollectable **chain) override;
  void Finalize() override;

  // A structural copy: same node layout, iteration order, type id and delegate.
  SQTable *Clone();

  _HashNode *_Get(const SQObject &key) const
  {
    if (sq_type(key) == OT_STRING) return _GetStr(_string(key));
    _HashNode *n = &_nodes[uint32_t(HashObj(key)) & _numofnodes_minus_one];
    do
    {
      if (sq_isidentical(n->key, key)) return n;
    } while ((n = n->next) != nullptr);
    return nullptr;
  }
  _HashNode *_GetStr(const SQString *key) const
  {
    _HashNode *n = &_nodes[uint32_t(key->_hash) & _numofnodes_minus_one];
    do
    {
      if (n->key._unVal.pString == key && sq_type(n->key) == OT_STRING) return n;
    } while ((n = n->next) != nullptr);
    return nullptr;
  }
  // Raw lookup; a weak-reference value reads as its target.
  bool Get(const SQObject &key, SQObjectPtr &val) const
  {
    _HashNode *n = _Get(key);
    if (!n) return false;
    val = _realval(n->val);
    return true;
  }
  // Overwrites the value of a present key; false when absent.
  bool Set(const SQObject &key, const SQObject &val)
  {
    _HashNode *n = _Get(key);
    if (!n) return false;
    n->val = val;
    return true;
  }
  // The low 32 bits of a string key's integer value.
  bool GetStrToInt(const SQObject &key, uint32_t &res) const
  {
    _HashNode *n = _GetStr(_string(key));
    if (!n) return false;
    res = uint32_t(_integer(n->val));
    return true;
  }
  // Raw lookup of a string key given by its bytes, without making a string; a weak reference reads as its target.
  bool GetStr(const SQChar *key, SQInteger keylen, SQObjectPtr &val) const
  {
    SQHash h = _hashstr(key, size_t(keylen));
    _HashNode *n = &_nodes[uint32_t(h) & _numofnodes_minus_one];
    do
    {
      if (sq_type(n->key) == OT_STRING)
      {
        const SQString *s = _string(n->key);
        if (s->_hash == h && s->_len == keylen && memcmp(s->_val, key, size_t(keylen)) == 0)
        {
          val = _realval(n->val);
          return true;
        }
      }
    } while ((n = n->next) != nullptr);
    return false;
  }
  // Sets the value, inserting the key when it is absent.
  void NewSlot(const SQObject &key, const SQObject &val);
  // NewSlot with the key and value handed over: the table takes their references and both are left null.
  void NewSlotMove(SQObjectPtr &key, SQObjectPtr &val);
  void Remove(const SQObject &key);
  // One iteration step from refpos (null or an integer); the next position, or -1 at the end.
  SQInteger Next(bool getweakrefs, const SQObject &refpos, SQObjectPtr &outkey, SQObjectPtr &outval);
  // Removes every key; with freenodes the node array is rebuilt at its fitting size.
  void Clear(SQBool freenodes);
  bool IsBinaryEqual(SQTable *o);
  // The node named by the low bits of a member hint, checked to hold key; inline for the interpreter's caches.
  __attribute__((always_inline)) _HashNode *GetNodeFromTypeHint(SQUnsignedInteger hint, const SQObject &key) const
  {
    uint32_t idx = uint32_t(hint & TBL_CLASS_TYPE_MEMBER_MASK);
    if (idx > _numofnodes_minus_one)
    {
      SQ_ASSERT_TEXT("!\"Node index is out of range\"");
      return nullptr;
    }
    _HashNode *n = &_nodes[idx];
    if (sq_type(n->key) != OT_STRING)
    {
      SQ_ASSERT_TEXT("!\"Node key is not a string\"");
      return nullptr;
    }
    if (_string(n->key) != _string(key))
    {
      SQ_ASSERT_TEXT("!\"Literal key mismatch\"");
      return nullptr;
    }
    return n;
  }

  SQInteger CountUsed() const { return _numused; }
  SQInteger AllocatedNodes() const { return SQInteger(_numofnodes_minus_one) + 1; }
  uint64_t GetTypeId() const { return _typeId; }
  SQInteger NodeIndex(const _HashNode *n) const { return n - _nodes; }
  // The node array, free nodes included.
  _HashNode *Nodes() const { return _nodes; }

private:
  struct CloneTag
  {
  };
  SQTable(SQSharedState *ss, SQTable *src, CloneTag);

  // Makes nsize empty nodes the table's array, at `at` when given, else in a block of their own.
  void AllocNodes(SQInteger nsize, _HashNode *at = nullptr);
  // The first node array lies in the table's own block, right after the table; later arrays get blocks of their own.
  _HashNode *_InlineNodes() const { return (_HashNode *)(const_cast<SQTable *>(this) + 1); }
  static size_t _BlockSize(uint32_t inlinenodes) { return sizeof(SQTable) + sizeof(_HashNode) * inlinenodes; }
  // The node count of the first array, which sets the block's size.
  uint32_t _InlineCount() const;
  void Rehash(bool force);
  void _ClearNodes();
  // Releases the nodes' keys and values and frees the array; the first array's memory stays with the block.
  void _FreeNodes(_HashNode *nodes, uint32_t count);
  // Places a new key with hash h, moving a displaced occupant; returns the node for it (key not yet stored).
  _HashNode *_PlaceKey(SQHash h);
  // Moves _firstfree down to a free node; false when none is left.
  bool _FindFree();
  bool _InNodes(const void *p) const
  {
    return p >= (const void *)_nodes && p < (const void *)(_nodes + _numofnodes_minus_one + 1);
  }
  void _UpdateTypeId(const SQObject &key, const _HashNode *n, bool wasempty);

  _HashNode *_firstfree;
  _HashNode *_nodes;
  uint32_t _numofnodes_minus_one;
  uint32_t _numused;
  SQAllocContext _allocctx;
  uint64_t _typeId;
};
