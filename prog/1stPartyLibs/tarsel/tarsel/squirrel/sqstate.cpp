// The shared state: its set-up and teardown, the string table, host references, built-in type classes,
// type masks and the scratch pad.
#include "sqstate.h"
#include "sqarray.h"
#include "sqclass.h"
#include "sqclosure.h"
#include "sqtable.h"
#include "sqvm.h"

#include <string.h>

// ---- string table ----

SQStringTable::SQStringTable(SQSharedState *ss) : _numstrings(0), _owner(ss)
{
  // The bucket count starts at 4 and only doubles, so it stays a power of two and hash & (count -
  // 1) picks a bucket. Hash 13 falls in bucket 1 of 4, and in bucket 5 of 8.
  AllocNodes(4);
}

SQStringTable::~SQStringTable()
{
  // Frees the bucket array only, not the strings chained from it, so the strings must be gone by
  // now.
  sq_vm_free(_owner->_allocctx, _buckets, sizeof(SQString *) * size_t(_numbuckets));
}

void SQStringTable::AllocNodes(SQInteger size)
{
  _buckets = (SQString **)sq_vm_malloc(_owner->_allocctx, sizeof(SQString *) * size_t(size));
  memset(_buckets, 0, sizeof(SQString *) * size_t(size));
  _numbuckets = size;
}

SQString *SQStringTable::Add(const SQChar *s, SQInteger len)
{
  // A negative length means that s ends at its first zero byte. With an explicit length the text
  // may hold zero bytes, as strings are compared by length and memcmp.
  if (len < 0) len = SQInteger(strlen(s));
  SQHash hash = _hashstr(s, size_t(len));
  SQHash h = hash & SQHash(_numbuckets - 1);
  // Points at the pointer to be followed next, so when the search fails it is already the chain's
  // null tail, where the new string is hooked in. When it succeeds the existing object is
  // returned, which keeps one SQString per distinct text.
  SQString **link = &_buckets[h];
  for (SQString *str; (str = *link) != nullptr; link = &str->_next)
    if (str->_len == len && memcmp(s, str->_val, size_t(len)) == 0) return str;

  SQString *t = new (sq_vm_malloc(_owner->_allocctx, sq_string_block_size(len))) SQString;
  t->_owner = _owner;
  if (len) memcpy(t->_val, s, size_t(len));
  t->_val[len] = 0;
  t->_len = len;
  t->_hash = hash;
  // Appended, so that each chain runs from oldest to newest: strings mostly go in the order they came, and Remove
  // then finds them at the head of their chain.
  t->_next = nullptr;
  *link = t;
  // The fifth string in 4 buckets triggers growth to 8. Resize relinks the strings without moving
  // them, so t stays valid.
  if (++_numstrings > _numbuckets) Resize(_numbuckets * 2);
  return t;
}

// Rehashes from each string's stored hash, without reading its characters again. The size must be
// a power of two.
void SQStringTable::Resize(SQInteger size)
{
  SQInteger oldsize = _numbuckets;
  SQString **old = _buckets;
  AllocNodes(size);
  // Each new chain keeps its strings' order, through a tail link per new bucket.
  SQString ***tails = (SQString ***)sq_vm_malloc(_owner->_allocctx, sizeof(SQString **) * size_t(size));
  // A tail is the place where the bucket's next string gets written: first the bucket head itself,
  // then the _next field of the last string placed there.
  for (SQInteger i = 0; i < size; i++) tails[i] = &_buckets[i];
  for (SQInteger i = 0; i < oldsize; i++)
    for (SQString *p = old[i], *next; p; p = next)
    {
      // Read before p->_next is cleared below, or the rest of the old chain would be lost.
      next = p->_next;
      SQHash h = p->_hash & SQHash(_numbuckets - 1);
      p->_next = nullptr;
      *tails[h] = p;
      tails[h] = &p->_next;
    }
  sq_vm_free(_owner->_allocctx, tails, sizeof(SQString **) * size_t(size));
  sq_vm_free(_owner->_allocctx, old, sizeof(SQString *) * size_t(oldsize));
}

void SQStringTable::Remove(SQString *bs)
{
  // Finds the chain through the stored hash, so _hash must still be the value that Add computed.
  SQHash h = bs->_hash & SQHash(_numbuckets - 1);
  for (SQString *s = _buckets[h], *prev = nullptr; s; prev = s, s = s->_next)
  {
    if (s != bs) continue;
    if (prev)
      prev->_next = s->_next;
    else
      _buckets[h] = s->_next;
    _numstrings--;
    // Taken before the destructor runs, because _len may not be read afterwards.
    size_t size = sq_string_block_size(s->_len);
    s->~SQString();
    sq_vm_free(_owner->_allocctx, s, size);
    return;
  }
  SQ_ASSERT_TEXT("!\"String not found in its table\"");
}

// ---- host reference table ----

RefTable::RefTable(SQAllocContext ctx) : _allocctx(ctx)
{
  AllocNodes(4);
}

RefTable::~RefTable()
{
  for (SQUnsignedInteger i = 0; i < _numofslots; i++) _nodes[i].obj.~SQObjectPtr();
  sq_vm_free(_allocctx, _buckets, BlockBytes(_numofslots));
}

// One block holds the bucket pointers followed by the nodes, so freeing _buckets frees both. The
// size must be a power of two, as hashes are masked with size - 1. The old block is left to the
// caller.
void RefTable::AllocNodes(SQUnsignedInteger size)
{
  RefNode **buckets = (RefNode **)sq_vm_malloc(_allocctx, BlockBytes(size));
  RefNode *nodes = reinterpret_cast<RefNode *>(buckets + size);
  for (SQUnsignedInteger i = 0; i < size; i++)
  {
    buckets[i] = nullptr;
    // The nodes start out as one free list in index order, with the last one ending it.
    new (&nodes[i]) RefNode{SQObjectPtr(), 0, i + 1 < size ? &nodes[i + 1] : nullptr};
  }
  _buckets = buckets;
  _nodes = nodes;
  _freelist = nodes;
  _numused = 0;
  _numofslots = size;
}

// Looks obj up and reports its bucket and the node before it, null for the head of the chain,
// which Release needs for unlinking. After an insertion prev means nothing: the new node goes to
// the head of its chain, and a resize may have freed the node prev points to.
RefTable::RefNode *RefTable::Get(SQObject &obj, SQHash &mainpos, RefNode **prev, bool add)
{
  mainpos = HashObj(obj) & (_numofslots - 1);
  *prev = nullptr;
  RefNode *ref = _buckets[mainpos];
  for (; ref; ref = ref->next)
  {
    if (sq_isidentical(ref->obj, obj)) return ref;
    *prev = ref;
  }
  if (!add) return nullptr;
  if (_numused == _numofslots)
  {
    SQ_ASSERT(!_freelist);
    Resize(_numofslots * 2);
    // The bucket count has doubled, so the position found above no longer holds.
    mainpos = HashObj(obj) & (_numofslots - 1);
  }
  return Add(mainpos, obj);
}

// Needs a non-empty free list, which Get ensures by growing first. The count is left at 0 for the
// caller to set: AddRef raises it to 1, Resize copies the old one.
RefTable::RefNode *RefTable::Add(SQHash mainpos, SQObject &obj)
{
  RefNode *n = _freelist;
  _freelist = n->next;
  n->obj = obj;
  n->next = _buckets[mainpos];
  _buckets[mainpos] = n;
  SQ_ASSERT(n->refs == 0);
  _numused++;
  return n;
}

// Moves the held objects into a new block, so any RefNode pointer taken earlier is invalid
// afterwards.
void RefTable::Resize(SQUnsignedInteger size)
{
  RefNode **oldbuckets = _buckets;
  RefNode *old = _nodes;
  SQUnsignedInteger oldsize = _numofslots;
  AllocNodes(size);
  SQUnsignedInteger moved = 0;
  for (SQUnsignedInteger i = 0; i < oldsize; i++)
  {
    RefNode &o = old[i];
    if (sq_isnull(o.obj)) continue;
    SQ_ASSERT(o.refs != 0);
    RefNode *n = Add(HashObj(o.obj) & (_numofslots - 1), o.obj);
    n->refs = o.refs;
    // The new node has its own reference by now. This one must be given up here, since the old
    // block is freed without running the nodes' destructors.
    o.obj.Null();
    moved++;
  }
  // Get grows the table only when no node is free, so as many objects must move as there were
  // nodes.
  SQ_ASSERT(moved == oldsize);
  sq_vm_free(_allocctx, oldbuckets, BlockBytes(oldsize));
}

void RefTable::AddRef(SQObject &obj)
{
  SQHash mainpos;
  RefNode *prev;
  Get(obj, mainpos, &prev, true)->refs++;
}

SQBool RefTable::Release(SQObject &obj)
{
  SQHash mainpos;
  RefNode *prev;
  RefNode *ref = Get(obj, mainpos, &prev, false);
  if (!ref)
  {
    SQ_ASSERT_TEXT("!\"Host reference released too often\"");
    return SQFalse;
  }
  // Two AddRef calls take two Release calls; only the second gets past this line and unlinks the
  // node.
  if (--ref->refs > 0) return SQFalse;
  if (prev)
    prev->next = ref->next;
  else
    _buckets[mainpos] = ref->next;
  // The node goes back with refs at 0, which Add asserts when it hands the node out again.
  ref->next = _freelist;
  _freelist = ref;
  _numused--;
  // The node is free before the held object goes, so whatever its release runs finds the table consistent.
  SQObjectPtr held(std::move(ref->obj));
  return SQTrue;
}

SQUnsignedInteger RefTable::GetRefCount(SQObject &obj)
{
  SQHash mainpos;
  RefNode *prev;
  // Searches without adding, so asking about an object the host doesn't hold gives 0 and leaves
  // the table unchanged.
  RefNode *ref = Get(obj, mainpos, &prev, false);
  return ref ? ref->refs : 0;
}

void RefTable::Mark(SQCollectable **chain)
{
  for (SQUnsignedInteger i = 0; i < _numofslots; i++) SQSharedState::MarkObject(_nodes[i].obj, chain);
}

void RefTable::Finalize()
{
  for (SQUnsignedInteger i = 0; i < _numofslots; i++) _nodes[i].obj.Null();
}

// ---- type masks ----

bool CompileTypemask(sqvector<SQInteger> &res, const SQChar *typemask)
{
  // Gathers the alternatives of one parameter until no '|' follows. "t|a n." yields three entries:
  // table or array, integer or float, then -1.
  SQInteger mask = 0;
  for (SQInteger i = 0; typemask[i] != 0;)
  {
    switch (typemask[i])
    {
    case ' ':
      i++;
      continue;
    case '.':
      // -1 has every bit set. Alternatives gathered before the dot add nothing to that and are
      // dropped.
      res.push_back(-1);
      i++;
      mask = 0;
      continue;
    case 'o':
      mask |= _RT_NULL;
      break;
    case 'i':
      mask |= _RT_INTEGER;
      break;
    case 'f':
      mask |= _RT_FLOAT;
      break;
    case 'n':
      mask |= _RT_INTEGER | _RT_FLOAT;
      break;
    case 'b':
      mask |= _RT_BOOL;
      break;
    case 's':
      mask |= _RT_STRING;
      break;
    case 't':
      mask |= _RT_TABLE;
      break;
    case 'a':
      mask |= _RT_ARRAY;
      break;
    case 'u':
      mask |= _RT_USERDATA;
      break;
    case 'c':
      mask |= _RT_CLOSURE | _RT_NATIVECLOSURE;
      break;
    case 'g':
      mask |= _RT_GENERATOR;
      break;
    case 'p':
      mask |= _RT_USERPOINTER;
      break;
    case 'v':
      mask |= _RT_THREAD;
      break;
    case 'y':
      mask |= _RT_CLASS;
      break;
    case 'x':
      mask |= _RT_INSTANCE;
      break;
    case 'r':
      mask |= _RT_WEAKREF;
      break;
    default:
      // Masks pushed before the bad character stay in res, so the caller must discard it on
      // failure.
      return false;
    }
    i++;
    // The bar must directly follow the letter: in "t |a" the space ends the entry, and the bar
    // then fails as an unknown character.
    if (typemask[i] == '|')
    {
      i++;
      if (typemask[i] == 0) return false;
      continue;
    }
    res.push_back(mask);
    mask = 0;
  }
  return true;
}

// ---- shared state ----

namespace
{
// Builds the class that holds a value type's default methods from a table ended by an entry with a
// null name. It returns null if a type mask is malformed; otherwise the caller must store the
// class in an SQObjectPtr to own it.
SQClass *CreateBuiltInTypeClass(SQSharedState *ss, const SQRegFunction *funcs, SQObjectType type)
{
  SQClass *c = new (sq_vm_malloc(ss->_allocctx, sizeof(SQClass))) SQClass(ss, nullptr);
  c->_isbuiltin = 1;
  c->_builtintype = type;
  for (const SQRegFunction *f = funcs; f->name; f++)
  {
    SQNativeClosure *nc = SQNativeClosure::Create(ss, f->f, 0);
    SQObjectPtr closure(nc);
    nc->_nparamscheck = f->nparamscheck;
    SQObjectPtr name(SQString::Create(ss, f->name));
    nc->_name = name;
    if (f->typemask && !CompileTypemask(nc->_typecheck, f->typemask))
    {
      // Gives the raw class pointer an owner, so that leaving this scope releases the half-built
      // class.
      SQObjectPtr drop(c);
      return nullptr;
    }
    nc->_purefunction = f->pure;
    nc->_nodiscard = f->nodiscard;
    // Keyed by the native function's address, so _docstrings must already be a table when this
    // runs.
    if (f->docstring)
      _table(ss->_docstrings)
          ->NewSlot(SQObjectPtr(reinterpret_cast<SQUserPointer>(f->f)),
                    SQObjectPtr(SQString::Create(ss, f->docstring)));
    c->NewSlot(ss, name, closure, true);
  }
  // The class is stamped last, after all its methods have been added.
  SQ_ASSERT(!c->_lockedTypeId);
  // A stamp from the family's counter, like every class lock, never the class's address.
  c->_lockedTypeId = ss->NewClassLockStamp();
  return c;
}
} // namespace

// Only sets plain starting values. Init must follow before the state is used or destroyed, since
// it creates the string table and the built-in classes.
SQSharedState::SQSharedState(SQAllocContext ctx)
    : _allocctx(ctx), _metamethodnames(ctx), _typenames(ctx), _stringtable(nullptr), _hostrefs(ctx), _gc_chain(nullptr),
      _gc_pending(ctx), _compilererrorhandler(nullptr), _printfunc(nullptr), _errorfunc(nullptr),
      _compilerdiaghandler(nullptr), _compilererrorexcerpts(true), _notifyallexceptions(false), _lineinfoinexpr(false),
      _vartrace(false), _compileoptions(0), _langfeatures(SQ_DEFAULT_LANG_FEATURES), _foreignptr(nullptr),
      _releasehook(nullptr), _watchdoglastkick(0), _watchdogtimeout(0), _scratchpad(nullptr), _scratchpadsize(0),
      _lastlockstamp(0)
{
}

void SQSharedState::Init()
{
  _scratchpad = nullptr;
  _scratchpadsize = 0;
  _gc_chain = nullptr;
  // Comes first because every name created below is interned in it.
  _stringtable = new (sq_vm_malloc(_allocctx, sizeof(SQStringTable))) SQStringTable(this);
  _metamethodindex = SQTable::Create(this, MT_LAST);

  static const SQChar *const typenames[] = {"null",      "table",   "array", "closure",     "string",
                                            "userdata",  "integer", "float", "userpointer", "function",
                                            "generator", "thread",  "class", "instance",    "bool"};
  for (const SQChar *name : typenames) _typenames.push_back(SQObjectPtr(SQString::Create(this, name)));

  // A name's position is its metamethod number, so this order must match the MT_ constants: "_add"
  // is 0, "_unm" is 4, "_lock" is 16.
  static const SQChar *const mmnames[MT_LAST] = {"_add",    "_sub",     "_mul",     "_div",      "_unm", "_modulo",
                                                 "_set",    "_get",     "_typeof",  "_nexti",    "_cmp", "_call",
                                                 "_cloned", "_newslot", "_delslot", "_tostring", "_lock"};
  for (SQInteger i = 0; i < MT_LAST; i++)
  {
    SQObjectPtr name(SQString::Create(this, mmnames[i]));
    _metamethodnames.push_back(name);
    _table(_metamethodindex)->NewSlot(name, SQObjectPtr(i));
  }
  _constructorname = SQString::Create(this, "constructor");
  _registry = SQTable::Create(this, 0);
  _consts = SQTable::Create(this, 0);
  _docstrings = SQTable::Create(this, 0);

  struct
  {
    // A reference, so the loop below fills the member itself.
    SQObjectPtr &slot;
    const SQRegFunction *funcs;
    SQObjectType type;
  } const builtins[] = {
      {_null_default_delegate, _null_default_delegate_funcz, OT_NULL},
      {_integer_default_delegate, _integer_default_delegate_funcz, OT_INTEGER},
      {_float_default_delegate, _float_default_delegate_funcz, OT_FLOAT},
      {_bool_default_delegate, _bool_default_delegate_funcz, OT_BOOL},
      {_string_default_delegate, _string_default_delegate_funcz, OT_STRING},
      {_array_default_delegate, _array_default_delegate_funcz, OT_ARRAY},
      {_table_default_delegate, _table_default_delegate_funcz, OT_TABLE},
      {_closure_default_delegate, _closure_default_delegate_funcz, OT_CLOSURE},
      {_generator_default_delegate, _generator_default_delegate_funcz, OT_GENERATOR},
      {_thread_default_delegate, _thread_default_delegate_funcz, OT_THREAD},
      {_class_default_delegate, _class_default_delegate_funcz, OT_CLASS},
      {_instance_default_delegate, _instance_default_delegate_funcz, OT_INSTANCE},
      {_weakref_default_delegate, _weakref_default_delegate_funcz, OT_WEAKREF},
      {_userdata_default_delegate, _userdata_default_delegate_funcz, OT_USERDATA},
  };
  // Runs after _docstrings is created, which the class builder writes to. A type whose class can't
  // be built keeps a null slot.
  for (const auto &b : builtins)
    if (SQClass *c = CreateBuiltInTypeClass(this, b.funcs, b.type)) b.slot = c;
}

SQSharedState::~SQSharedState()
{
  if (SQRELEASEHOOK hook = _releasehook)
  {
    // Cleared before the call, so the hook can't be run a second time.
    _releasehook = nullptr;
    hook(_foreignptr, 0);
  }
  _constructorname.Null();
  // The tables are finalized before their references are dropped, because a table reachable from
  // itself would outlive the loss of this one reference.
  for (SQObjectPtr *t : {&_registry, &_consts, &_metamethodindex, &_docstrings})
    if (sq_type(*t) == OT_TABLE) _table(*t)->Finalize();
  _registry.Null();
  _consts.Null();
  _metamethodindex.Null();
  _docstrings.Null();
  while (!_typenames.empty()) _typenames.pop_back();
  if (sq_type(_rootvm) == OT_THREAD) _thread(_rootvm)->Finalize();
  _rootvm.Null();
  for (SQObjectPtr *c :
       {&_null_default_delegate, &_integer_default_delegate, &_float_default_delegate, &_bool_default_delegate,
        &_string_default_delegate, &_array_default_delegate, &_table_default_delegate, &_closure_default_delegate,
        &_generator_default_delegate, &_thread_default_delegate, &_class_default_delegate, &_instance_default_delegate,
        &_weakref_default_delegate, &_userdata_default_delegate})
    c->Null();
  _hostrefs.Finalize();

  // Finalizing drops every reference between the remaining objects, so the chain empties.
  if (SQCollectable *t = _gc_chain)
  {
    // Keeps t alive while its own Finalize drops references that may lead back to it.
    __ObjAddRef(t);
    while (t)
    {
      t->Finalize();
      // Read only after Finalize, which may have taken neighbours off the chain. The next object
      // is then held before t is released, so that it can't vanish along with t.
      SQCollectable *next = t->_next;
      if (next) __ObjAddRef(next);
      __ObjRelease(t);
      t = next;
    }
  }
  if (_gc_chain)
  {
    SQ_ASSERT_TEXT("_gc_chain==NULL");
    while (_gc_chain)
    {
      __ObjAddRef(_gc_chain);
      _gc_chain->Release();
    }
  }

  // Strings are destroyed through SQStringTable::Remove, so these last holders must let go while
  // the table still exists.
  _typenames.release();
  _metamethodnames.release();
  _stringtable->~SQStringTable();
  sq_vm_free(_allocctx, _stringtable, sizeof(SQStringTable));
  _stringtable = nullptr;
  sq_vm_free(_allocctx, _scratchpad, size_t(_scratchpadsize));
  _scratchpad = nullptr;
  _scratchpadsize = 0;
}

SQInteger SQSharedState::GetMetaMethodIdxByName(const SQObjectPtr &name)
{
  if (sq_type(name) != OT_STRING) return -1;
  SQObjectPtr ret;
  // The stored integer is the index under which Init entered the name.
  if (_table(_metamethodindex)->Get(name, ret)) return _integer(ret);
  return -1;
}

SQChar *SQSharedState::GetScratchPad(SQInteger size)
{
  // Returns the buffer as it is, which may be null if nothing has been requested yet.
  if (size <= 0) return _scratchpad;
  SQInteger newsize = _scratchpadsize;
  // Growing adds half as reserve: a request for 100 bytes allocates 150. A buffer at least 32
  // times the request is halved, one step per call: 3200 bytes become 1600 for a request of 100.
  if (_scratchpadsize < size)
    newsize = size + (size >> 1);
  else if (_scratchpadsize >= (size << 5))
    newsize = _scratchpadsize >> 1;
  if (newsize != _scratchpadsize)
  {
    _scratchpad = (SQChar *)sq_vm_realloc(_allocctx, _scratchpad, size_t(_scratchpadsize), size_t(newsize));
    _scratchpadsize = newsize;
  }
  return _scratchpad;
}

uint64_t SQSharedState::NewClassLockStamp()
{
  _lastlockstamp = (_lastlockstamp + 1) & 0xFFFFFFFFFFULL;
  // After 0xFFFFFFFFFF the mask gives 0, which is skipped because a zero _lockedTypeId marks a
  // class that isn't locked.
  if (_lastlockstamp == 0) _lastlockstamp = 1;
  return _lastlockstamp;
}
