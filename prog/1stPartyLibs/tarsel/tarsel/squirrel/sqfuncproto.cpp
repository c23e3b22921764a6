// Function prototypes in one block, the line table search, local lookup, closures, native closures and outers.
#include "sqclass.h"
#include "sqclosure.h"
#include "sqstate.h"
#include "sqvm.h"

namespace
{
// Rounds n up to a multiple of a, which must be a power of two, since the mask ~(a - 1) only then
// clears just the low bits. With n = 13 and a = 8: 13 + 7 = 20, and clearing the low three bits
// leaves 16. A multiple of a comes back unchanged.
inline size_t align_up(size_t n, size_t a)
{
  return (n + a - 1) & ~(a - 1);
}

// Size of the header plus its entries, padded to 8 so that the local variable records carved after
// it stay aligned. Three compact entries take 4 + 6 = 10 bytes, padded to 16; three full ones take
// 4 + 24 = 28, padded to 32.
inline size_t line_table_bytes(SQInteger nlineinfos, bool compact)
{
  return align_up(sizeof(SQLineInfosHeader) +
                      size_t(nlineinfos) * (compact ? sizeof(SQCompressedLineInfo) : sizeof(SQFullLineInfo)),
                  8);
}

// One line entry read from either form: (instruction index, line offset, statement-start flag).
struct LineEntry
{
  SQUnsignedInteger32 op;
  SQUnsignedInteger32 line;
  bool step;
};

// The entries start right after the header, at table + 1, and the header's flag decides their
// stride. i is not checked, so callers keep it within the entry count.
inline LineEntry line_entry(const SQLineInfosHeader *table, int i)
{
  if (table->_is_compressed)
  {
    const SQCompressedLineInfo &e = reinterpret_cast<const SQCompressedLineInfo *>(table + 1)[i];
    return {e._op, e._line, e._is_line_op != 0};
  }
  const SQFullLineInfo &e = reinterpret_cast<const SQFullLineInfo *>(table + 1)[i];
  return {e._op, e._line, e._is_line_op != 0};
}

// Whether instruction op lies in entry i's range: from its index up to the next entry's, the last one unbounded.
inline bool entry_covers(const SQLineInfosHeader *table, int last, int i, SQUnsignedInteger32 op)
{
  // The test for the last entry comes first, so entry i + 1 is not read past the end. When two
  // neighbours share an index, the earlier one has an empty range and the later one wins.
  return line_entry(table, i).op <= op && (i == last || op < line_entry(table, i + 1).op);
}

// Hands out n elements at ptr and moves ptr past them. It constructs nothing: arrays of types with
// constructors need placement new before use.
template <typename T> T *carve(char *&ptr, SQInteger n)
{
  T *p = reinterpret_cast<T *>(ptr);
  ptr += size_t(n) * sizeof(T);
  return p;
}
} // namespace

size_t SQFunctionProto::BlockSize(SQInteger ninstructions, SQInteger nliterals, SQInteger nparameters,
                                  SQInteger nfunctions, SQInteger noutervalues, SQInteger nlineinfos,
                                  bool compact_lineinfos, SQInteger nlocalvarinfos, SQInteger ndefaultparams,
                                  SQInteger nstaticmemos)
{
  // Must add up the same arrays that Create carves. Counting from the offset of _instructions
  // leaves out the one element its declaration already holds. nparameters is counted twice, once
  // for the parameter objects and once for the type masks at the block's end.
  return SQ_OFFSETOF(SQFunctionProto, _instructions) + size_t(ninstructions) * sizeof(SQInstruction) +
         size_t(nliterals + nparameters + nfunctions + nstaticmemos) * sizeof(SQObjectPtr) +
         size_t(noutervalues) * sizeof(SQOuterVar) + line_table_bytes(nlineinfos, compact_lineinfos) +
         size_t(nlocalvarinfos) * sizeof(SQLocalVarInfo) + size_t(ndefaultparams) * sizeof(SQInt32) +
         size_t(nparameters) * sizeof(SQUnsignedInteger32);
}

// Recomputes the allocation size from the stored counts and the table's compression flag, so those
// must keep the values Create gave them until the block is freed.
size_t SQFunctionProto::BlockSize() const
{
  return BlockSize(_ninstructions, _nliterals, _nparameters, _nfunctions, _noutervalues, _nlineinfos,
                   _lineinfos->_is_compressed != 0, _nlocalvarinfos, _ndefaultparams, _nstaticmemos);
}

// Sets only the fields that do not depend on the block's layout; Create fills in the counts and
// array pointers. A mask of ~0u stands for no declared type.
SQFunctionProto::SQFunctionProto(SQSharedState *ss)
{
  _allocctx = ss->_allocctx;
  _langfeatures = 0;
  _result_type_mask = ~0u;
  _hoisted = _bgenerator = _purefunction = _nodiscard = 0;
  _stacksize = 0;
  _varparams = 0;
  _fastnargs = FASTCALL_UNKNOWN;
  _fastchecks = 0;
  LinkInto(ss);
}

void SQFunctionProto::FindFastCall()
{
  _fastchecks = 0;
  // Starts at 1, so a type on parameter 0 does not ask for checks. With masks {~0u, ~0u, 4} the
  // result is _fastchecks = 1 and, without varargs or generator, _fastnargs = 3.
  for (SQInt32 i = 1; i < _nparameters; i++)
    if (_param_type_masks[i] != ~0u) _fastchecks = 1;
  _fastnargs = _varparams || _bgenerator ? -1 : _nparameters;
}

// Allocates the block once and carves the arrays in a fixed order. Instructions, line entries,
// default parameter indices and type masks are left uninitialised, so the caller has to write them
// before they are read.
SQFunctionProto *SQFunctionProto::Create(SQSharedState *ss, SQUnsignedInteger langfeatures, SQInteger ninstructions,
                                         SQInteger nliterals, SQInteger nparameters, SQInteger nfunctions,
                                         SQInteger noutervalues, SQInteger nlineinfos, bool compact_lineinfos,
                                         SQInteger nlocalvarinfos, SQInteger ndefaultparams, SQInteger nstaticmemos)
{
  size_t size = BlockSize(ninstructions, nliterals, nparameters, nfunctions, noutervalues, nlineinfos,
                          compact_lineinfos, nlocalvarinfos, ndefaultparams, nstaticmemos);
  SQFunctionProto *f = new (sq_vm_malloc(ss->_allocctx, size)) SQFunctionProto(ss);
  f->_langfeatures = SQUnsignedInteger32(langfeatures);

  char *ptr = reinterpret_cast<char *>(f->_instructions);
  f->_ninstructions = SQInt32(ninstructions);
  carve<SQInstruction>(ptr, ninstructions);

  // Carves n object slots and makes each a valid null object, so that later assignments and the
  // destructor calls in Release work on constructed values. ptr is captured by reference, so the
  // order of the calls below is the order in memory.
  auto values = [&](SQInteger n)
  {
    SQObjectPtr *p = carve<SQObjectPtr>(ptr, n);
    for (SQInteger i = 0; i < n; i++) new (&p[i]) SQObjectPtr();
    return p;
  };
  SQ_ASSERT((uintptr_t(ptr) & 7) == 0);
  f->_nliterals = SQInt32(nliterals);
  f->_literals = values(nliterals);
  f->_nparameters = SQInt32(nparameters);
  f->_parameters = values(nparameters);
  f->_nfunctions = SQInt32(nfunctions);
  f->_functions = values(nfunctions);
  f->_nstaticmemos = SQInt32(nstaticmemos);
  f->_staticmemos = values(nstaticmemos);

  SQ_ASSERT((uintptr_t(ptr) & 7) == 0);
  f->_noutervalues = SQInt32(noutervalues);
  f->_outervalues = carve<SQOuterVar>(ptr, noutervalues);
  for (SQInteger i = 0; i < noutervalues; i++) new (&f->_outervalues[i]) SQOuterVar();

  SQ_ASSERT((uintptr_t(ptr) & 3) == 0);
  f->_nlineinfos = SQInt32(nlineinfos);
  f->_lineinfos = reinterpret_cast<SQLineInfosHeader *>(ptr);
  // The compression flag has to be set here, because BlockSize() const reads it back when the
  // block is freed.
  f->_lineinfos->_first_line = 0;
  f->_lineinfos->_is_compressed = compact_lineinfos ? 1 : 0;
  ptr += line_table_bytes(nlineinfos, compact_lineinfos);

  SQ_ASSERT((uintptr_t(ptr) & 7) == 0);
  f->_nlocalvarinfos = SQInt32(nlocalvarinfos);
  f->_localvarinfos = carve<SQLocalVarInfo>(ptr, nlocalvarinfos);
  for (SQInteger i = 0; i < nlocalvarinfos; i++) new (&f->_localvarinfos[i]) SQLocalVarInfo();

  SQ_ASSERT((uintptr_t(ptr) & 3) == 0);
  f->_ndefaultparams = SQInt32(ndefaultparams);
  // The 4-byte arrays come last, after everything that needs 8-byte alignment, so no padding is
  // needed between them.
  f->_defaultparams = carve<SQInt32>(ptr, ndefaultparams);
  f->_param_type_masks = carve<SQUnsignedInteger32>(ptr, nparameters);
  // Catches a carving order or count that no longer agrees with BlockSize, which would make the
  // block too small or free it with the wrong size.
  SQ_ASSERT(ptr - (char *)f == SQInteger(size));
  return f;
}

SQFunctionProto::~SQFunctionProto()
{
  UnlinkFromChain();
}

// Destroys the array elements by hand, since the destructor knows only the object's own members.
// The size and allocation context are read before the destructor runs, because they live in the
// block being torn down.
void SQFunctionProto::Release()
{
  for (SQInt32 i = 0; i < _nliterals; i++) _literals[i].~SQObjectPtr();
  for (SQInt32 i = 0; i < _nparameters; i++) _parameters[i].~SQObjectPtr();
  for (SQInt32 i = 0; i < _nfunctions; i++) _functions[i].~SQObjectPtr();
  for (SQInt32 i = 0; i < _nstaticmemos; i++)
  {
    // The interpreter gave each stored memo a host reference: it goes with the prototype.
    SQObjectPtr &memo = _staticmemos[i];
    // A slot that was never filled is still null and is skipped. The host reference is dropped
    // while the slot still holds its own reference to the memo.
    if (ISREFCOUNTED(sq_type(memo)) && _sharedstate->_hostrefs.GetRefCount(memo)) _sharedstate->_hostrefs.Release(memo);
    memo.~SQObjectPtr();
  }
  for (SQInt32 i = 0; i < _noutervalues; i++) _outervalues[i].~SQOuterVar();
  for (SQInt32 i = 0; i < _nlocalvarinfos; i++) _localvarinfos[i].~SQLocalVarInfo();
  size_t size = BlockSize();
  SQAllocContext ctx = _allocctx;
  this->~SQFunctionProto();
  sq_vm_free(ctx, this, size);
}

// The flag is set before the children are visited, so a cycle back to this prototype stops at the
// first line. Static memos are not marked here; SQClosure::Mark does that.
void SQFunctionProto::Mark(SQCollectable **chain)
{
  if (IsMarked()) return;
  _uiRef |= MARK_FLAG;
  for (SQInt32 i = 0; i < _nliterals; i++) SQSharedState::MarkObject(_literals[i], chain);
  for (SQInt32 i = 0; i < _nfunctions; i++) SQSharedState::MarkObject(_functions[i], chain);
  RemoveFromChain(&_sharedstate->_gc_chain, this);
  AddToChain(chain, this);
}

void SQFunctionProto::Finalize()
{
  for (SQInt32 i = 0; i < _nliterals; i++) _literals[i].Null();
  for (SQInt32 i = 0; i < _nstaticmemos; i++) _staticmemos[i].Null();
}

// Finds the entry whose range holds op and adds its offset to the first line. With entries at 0, 4
// and 9, op 5 tries the middle entry first: 5 is not below 4 but is below 9, so entry 1 is the
// answer.
SQInteger SQFunctionProto::GetLine(const SQLineInfosHeader *table, int nlineinfos, int op, int *hint, bool *step)
{
  // Without entries the first line is the only answer; hint is left untouched.
  if (nlineinfos <= 0)
  {
    if (step) *step = false;
    return table->_first_line;
  }
  const int last = nlineinfos - 1;
  const SQUnsignedInteger32 uop = SQUnsignedInteger32(op);
  int found = -1;
  // Tries the hinted entry and the one after it, which suits callers walking forward through the
  // code. The unsigned comparison rejects negative hints and also the last index, so *hint + 1 is
  // a valid entry.
  if (hint && unsigned(*hint) < unsigned(last))
  {
    if (entry_covers(table, last, *hint, uop))
      found = *hint;
    else if (entry_covers(table, last, *hint + 1, uop))
      found = *hint + 1;
  }
  if (found < 0 && op == 0 && last > 0)
  {
    // Several entries may start at instruction 0; this picks the last of them, the one just before
    // the first higher index.
    for (int i = 0; i < last; i++)
      if (line_entry(table, i).op == 0 && line_entry(table, i + 1).op > 0)
      {
        found = i;
        break;
      }
  }
  if (found < 0)
  {
    int lo = 0, hi = last, halvings = 0;
    // Stays in force if the search runs out, as when op lies before the first entry's index.
    found = last;
    while (lo <= hi)
    {
      // Nineteen probes are enough for 2^19 - 1 = 524287 sorted entries. Beyond that the loop
      // gives up on halving and scans from the front, so it ends even on a table that is out of
      // order.
      if (++halvings > 19)
      {
        SQ_ASSERT_TEXT("get_line_offset_impl");
        found = last;
        for (int i = 0; i < last; i++)
          if (entry_covers(table, last, i, uop))
          {
            found = i;
            break;
          }
        break;
      }
      int mid = (lo + hi) / 2;
      if (uop < line_entry(table, mid).op)
        hi = mid - 1;
      else if (mid == last || uop < line_entry(table, mid + 1).op)
      {
        found = mid;
        break;
      }
      else
        lo = mid + 1;
    }
  }
  if (hint) *hint = found;
  LineEntry e = line_entry(table, found);
  if (step) *step = e.step;
  return SQInteger(table->_first_line) + e.line;
}

// Pushes a value only when it returns a name, so a caller pops one only after a non-null result.
const SQChar *SQFunctionProto::GetLocal(SQVM *vm, SQUnsignedInteger stackbase, SQUnsignedInteger nseq,
                                        SQUnsignedInteger nop)
{
  if (nseq >= SQUnsignedInteger(_nlocalvarinfos)) return nullptr;
  for (SQInt32 i = 0; i < _nlocalvarinfos; i++)
  {
    SQLocalVarInfo &lvi = _localvarinfos[i];
    // Records not live at nop are passed over without using up nseq. With ranges 0-9, 3-5 and 4-8,
    // nop = 7 and nseq = 1, the first record lowers nseq to 0, the second is skipped and the third
    // is returned.
    if (lvi._start_op > nop || lvi._end_op < nop) continue;
    if (nseq == 0)
    {
      vm->Push(vm->_stack[uint32_t(stackbase + lvi._pos)]);
      return _stringval(lvi._name);
    }
    nseq--;
  }
  return nullptr;
}

// Outer values and default parameters form one run of slots straight after the object.
size_t SQClosure::BlockSize(const SQFunctionProto *func)
{
  return sizeof(SQClosure) + size_t(func->_noutervalues + func->_ndefaultparams) * sizeof(SQObjectPtr);
}

// _defaultparams is computed from _outervalues, so the class must declare _outervalues first:
// members are initialised in declaration order. The reference taken on func keeps the counts
// available until Release.
SQClosure::SQClosure(SQSharedState *ss, SQFunctionProto *func)
    : _env(nullptr), _base(nullptr), _function(func), _outervalues(reinterpret_cast<SQObjectPtr *>(this + 1)),
      _defaultparams(_outervalues + func->_noutervalues)
{
  __ObjAddRef(func);
  for (SQInt32 i = 0; i < func->_noutervalues + func->_ndefaultparams; i++) new (&_outervalues[i]) SQObjectPtr();
  LinkInto(ss);
}

SQClosure *SQClosure::Create(SQSharedState *ss, SQFunctionProto *func)
{
  return new (sq_vm_malloc(ss->_allocctx, BlockSize(func))) SQClosure(ss, func);
}

// The clone shares the prototype and copies the captured slots and defaults, taking its own
// reference on _env. Its _base stays null.
SQClosure *SQClosure::Clone()
{
  SQClosure *c = Create(_sharedstate, _function);
  c->_env = _env;
  if (_env) __ObjAddRef(_env);
  for (SQInt32 i = 0; i < _function->_noutervalues; i++) c->_outervalues[i] = _outervalues[i];
  for (SQInt32 i = 0; i < _function->_ndefaultparams; i++) c->_defaultparams[i] = _defaultparams[i];
  return c;
}

SQClosure::~SQClosure()
{
  UnlinkFromChain();
  __ObjRelease(_env);
  __ObjRelease(_base);
}

void SQClosure::Release()
{
  // The prototype pointer and size are saved first, because dropping the reference below may free
  // the prototype that holds the counts.
  SQFunctionProto *f = _function;
  size_t size = BlockSize(f);
  for (SQInt32 i = 0; i < f->_noutervalues + f->_ndefaultparams; i++) _outervalues[i].~SQObjectPtr();
  SQAllocContext ctx = _sharedstate->_allocctx;
  // The prototype counted the values; it goes only after them.
  __ObjRelease(_function);
  this->~SQClosure();
  sq_vm_free(ctx, this, size);
}

void SQClosure::Mark(SQCollectable **chain)
{
  if (IsMarked()) return;
  _uiRef |= MARK_FLAG;
  if (_base) SQSharedState::MarkCollectable(_base);
  SQFunctionProto *f = _function;
  SQSharedState::MarkCollectable(f);
  for (SQInt32 i = 0; i < f->_noutervalues; i++) SQSharedState::MarkObject(_outervalues[i], chain);
  for (SQInt32 i = 0; i < f->_ndefaultparams; i++) SQSharedState::MarkObject(_defaultparams[i], chain);
  // The memos belong to the prototype, but are marked through the closures that use it.
  for (SQInt32 i = 0; i < f->_nstaticmemos; i++) SQSharedState::MarkObject(f->_staticmemos[i], chain);
  RemoveFromChain(&_sharedstate->_gc_chain, this);
  AddToChain(chain, this);
}

void SQClosure::Finalize()
{
  // One loop clears both arrays, as the defaults directly follow the outer values. The slots stay
  // constructed, so Release can still destroy them.
  for (SQInt32 i = 0; i < _function->_noutervalues + _function->_ndefaultparams; i++) _outervalues[i].Null();
}

SQNativeClosure::SQNativeClosure(SQSharedState *ss, SQFUNCTION func, SQInteger nouters)
    : _nparamscheck(0), _noutervalues(SQUnsignedInteger32(nouters)), _result_type_mask(~0u), _purefunction(0),
      _nodiscard(0), _typecheck(ss->_allocctx), _outervalues(reinterpret_cast<SQObjectPtr *>(this + 1)), _env(nullptr),
      _function(func)
{
  for (SQInteger i = 0; i < nouters; i++) new (&_outervalues[i]) SQObjectPtr();
  LinkInto(ss);
}

SQNativeClosure *SQNativeClosure::Create(SQSharedState *ss, SQFUNCTION func, SQInteger nouters)
{
  // Release passes the same size expression to sq_vm_free; change both together.
  void *p = sq_vm_malloc(ss->_allocctx, sizeof(SQNativeClosure) + size_t(nouters) * sizeof(SQObjectPtr));
  return new (p) SQNativeClosure(ss, func, nouters);
}

SQNativeClosure::~SQNativeClosure()
{
  UnlinkFromChain();
  __ObjRelease(_env);
}

void SQNativeClosure::Release()
{
  // Copied out because the count is needed for the size after the destructor has run.
  SQUnsignedInteger32 n = _noutervalues;
  for (SQUnsignedInteger32 i = 0; i < n; i++) _outervalues[i].~SQObjectPtr();
  SQAllocContext ctx = _sharedstate->_allocctx;
  this->~SQNativeClosure();
  sq_vm_free(ctx, this, sizeof(SQNativeClosure) + size_t(n) * sizeof(SQObjectPtr));
}

void SQNativeClosure::Mark(SQCollectable **chain)
{
  if (IsMarked()) return;
  _uiRef |= MARK_FLAG;
  for (SQUnsignedInteger32 i = 0; i < _noutervalues; i++) SQSharedState::MarkObject(_outervalues[i], chain);
  RemoveFromChain(&_sharedstate->_gc_chain, this);
  AddToChain(chain, this);
}

void SQNativeClosure::Finalize()
{
  for (SQUnsignedInteger32 i = 0; i < _noutervalues; i++) _outervalues[i].Null();
}

SQOuter::SQOuter(SQSharedState *ss, SQObjectPtr *outer) : _valptr(outer), _idx(0), _next(nullptr)
{
  LinkInto(ss);
}

SQOuter *SQOuter::Create(SQSharedState *ss, SQObjectPtr *outer)
{
  return new (sq_vm_malloc(ss->_allocctx, sizeof(SQOuter))) SQOuter(ss, outer);
}

SQOuter::~SQOuter()
{
  UnlinkFromChain();
}

void SQOuter::Release()
{
  SQAllocContext ctx = _sharedstate->_allocctx;
  this->~SQOuter();
  sq_vm_free(ctx, this, sizeof(SQOuter));
}

void SQOuter::Mark(SQCollectable **chain)
{
  if (IsMarked()) return;
  _uiRef |= MARK_FLAG;
  // Only a closed outer owns its value; an open one reaches it through _valptr, so there is
  // nothing of its own to mark.
  if (IsClosed()) SQSharedState::MarkObject(_value, chain);
  RemoveFromChain(&_sharedstate->_gc_chain, this);
  AddToChain(chain, this);
}
