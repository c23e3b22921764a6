// The interpreter loop: entry modes, dispatch of every opcode, exception traps, suspension and line events.
#include "sqarray.h"
#include "sqclass.h"
#include "sqgenerator.h"
#include "sqvm.h"

#include <debug/kor_fatal.h>

#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

void sq_stringify_type_mask(char *buffer, int size, unsigned mask);

namespace
{
// The native-call depth of one run, restored however the run is left.
struct RunDepth
{
  explicit RunDepth(SQVM *v) : v(v) { v->_nnativecalls++; }
  ~RunDepth() { v->_nnativecalls--; }
  RunDepth(const RunDepth &) = delete;
  RunDepth &operator=(const RunDepth &) = delete;
  SQVM *v;
};

// Exchanges two values without touching their counts, word by word.
__attribute__((always_inline)) inline void swap_values(SQObjectPtr &a, SQObjectPtr &b)
{
  SQObject t;
  sq_copy_words(t, a);
  sq_copy_words(a, b);
  sq_copy_words(b, t);
}

// dest = src, src = null: the reference moves without touching the count.
__attribute__((always_inline)) inline void move_value(SQObjectPtr &dest, SQObjectPtr &src)
{
  SQObjectType tOld = dest._type;
  SQObjectValue unOld = dest._unVal;
  sq_copy_words(dest, src);
  src._type = OT_NULL;
  src._flags = 0;
  src._unVal.raw = 0;
  __Release(tOld, unOld);
}

// dest = src, inlined for the hot paths: the new value is counted before the old one is released.
__attribute__((always_inline)) inline void assign_value(SQObjectPtr &dest, const SQObject &src)
{
  SQObjectType tOld = dest._type;
  SQObjectValue unOld = dest._unVal;
  SQObjectType t = src._type;
  __AddRef(t, sq_copy_words(dest, src));
  __Release(tOld, unOld);
}

// dest = src with the frozen flag added when frozen is set (a member read from a frozen object), in the same stores.
__attribute__((always_inline)) inline void assign_value(SQObjectPtr &dest, const SQObject &src, bool frozen)
{
  SQObjectType tOld = dest._type;
  SQObjectValue unOld = dest._unVal;
  uint64_t head, payload;
  memcpy(&head, &src, sizeof(head));
  memcpy(&payload, &src._unVal, sizeof(payload));
  asm("" : "+r"(head), "+r"(payload));
  // The flags word is the upper half of the first word.
  static_assert(offsetof(SQObject, _flags) == 4, "flags follow the type code");
  head |= uint64_t(frozen ? SQOBJ_FLAG_IMMUTABLE : 0) << 32;
  SQObject &d = dest;
  memcpy(&d, &head, sizeof(head));
  memcpy(&d._unVal, &payload, sizeof(payload));
  SQObjectValue v;
  v.raw = payload;
  __AddRef(SQObjectType(uint32_t(head)), v);
  __Release(tOld, unOld);
}

// Float results are computed in the low lane of a vector register whose other lanes stay zero, and stored from there
// in one 8-byte move: the payload's upper half is zero, and no move through an integer register delays the next
// instruction that reads the float back.
__attribute__((always_inline)) inline __m128 float_lane(const SQObject &o)
{
  return _mm_load_ss(&o._unVal.fFloat);
}
__attribute__((always_inline)) inline __m128 integer_lane(SQInteger i)
{
  return _mm_cvtsi64_ss(_mm_setzero_ps(), i);
}
// An integer, a float or null (0.0), as a float lane.
__attribute__((always_inline)) inline __m128 number_lane(const SQObject &o)
{
  return sq_type(o) == OT_INTEGER ? integer_lane(_integer(o)) : float_lane(o);
}
// dest = the float in the lane, with flags 0; the old value is released after the store.
__attribute__((always_inline)) inline void set_float_lane(SQObjectPtr &dest, __m128 v)
{
  SQRefCounted *old = ISREFCOUNTED(dest._type) ? dest._unVal.pRefCounted : nullptr;
  sq_store_head(dest, OT_FLOAT);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(&dest._unVal), _mm_castps_si128(v));
  if (__builtin_expect(old != nullptr, 0)) __ObjRelease(old);
}

__attribute__((always_inline)) inline SQFloat bits_to_float(SQInt32 bits)
{
  SQFloat f;
  memcpy(&f, &bits, sizeof(f));
  return f;
}

// Bit kind * 3 + r + 1, for a three-way result r: whether a comparison of that kind holds (CMP_3W: r is not 0).
constexpr uint32_t CMP_HOLDS = (0b100u << (CMP_G * 3)) | (0b110u << (CMP_GE * 3)) | (0b001u << (CMP_L * 3)) |
                               (0b011u << (CMP_LE * 3)) | (0b101u << (CMP_3W * 3));
// Kinds 0 and 2 to 5; the others are left to the general comparison, which refuses them.
__attribute__((always_inline)) constexpr bool cmp_kind_known(unsigned kind)
{
  return (0b111101u >> kind) & 1;
}
__attribute__((always_inline)) constexpr bool cmp_holds(unsigned kind, SQInteger r)
{
  return (CMP_HOLDS >> (kind * 3 + unsigned(r + 1))) & 1;
}

// Per compare-and-jump word (kind in bits 0-2, the truth that jumps in bit 3): bit 3 is set when the word is
// decided inline, and bit r + 1 tells whether the three-way result r jumps. Words 16 and up, and unknown kinds,
// are left to the general path.
struct JcmpMasks
{
  uint8_t m[256];
};
constexpr JcmpMasks jcmp_masks()
{
  JcmpMasks t{};
  for (unsigned w = 0; w < 16; w++)
  {
    if (!cmp_kind_known(w & 7)) continue;
    t.m[w] = 8;
    for (SQInteger r = -1; r <= 1; r++)
      if (SQInteger(cmp_holds(w & 7, r)) == SQInteger(w >> 3)) t.m[w] |= uint8_t(1u << unsigned(r + 1));
  }
  return t;
}
constexpr JcmpMasks JCMP_MASKS = jcmp_masks();
__attribute__((always_inline)) inline bool jcmp_jumps(unsigned mask, SQInteger a, SQInteger b)
{
  return (mask >> (unsigned(a >= b) + unsigned(a > b))) & 1;
}

// Whether the declared parameter types accept the nargs values at args (this is never checked).
__attribute__((always_inline)) inline bool params_accepted(const SQFunctionProto *fp, const SQObjectPtr *args,
                                                           SQInteger nargs)
{
  const SQUnsignedInteger32 *masks = fp->_param_type_masks;
  for (SQInteger i = 1; i < nargs; i++)
    if (masks[i] != ~0u && !sq_typemask_accepts(masks[i], sq_type(args[i]))) return false;
  return true;
}

__attribute__((always_inline)) inline SQInteger three_way(SQInteger a, SQInteger b)
{
  return a < b ? -1 : a > b ? 1 : 0;
}

// r = a op b for + - * of two numbers, as the general arithmetic computes it; false, r untouched, otherwise.
__attribute__((always_inline)) inline bool number_arith(unsigned op, const SQObject &a, const SQObject &b, SQObject &r)
{
  SQUnsignedInteger32 m = sq_type(a) | sq_type(b);
  if (m == OT_INTEGER)
  {
    SQUnsignedInteger x = SQUnsignedInteger(_integer(a)), y = SQUnsignedInteger(_integer(b));
    SQUnsignedInteger v = op == '+' ? x + y : op == '-' ? x - y : op == '*' ? x * y : 0;
    if (op != '+' && op != '-' && op != '*') return false;
    r = SQObject{OT_INTEGER, 0, {nullptr}};
    r._unVal.nInteger = SQInteger(v);
    return true;
  }
  if ((m & ~SQUnsignedInteger32(_RT_INTEGER)) != OT_FLOAT) return false;
  if (op != '+' && op != '-' && op != '*') return false;
  // Two floats need no conversion test.
  __m128 x = m == OT_FLOAT ? float_lane(a) : number_lane(a), y = m == OT_FLOAT ? float_lane(b) : number_lane(b);
  __m128 v = op == '+' ? _mm_add_ss(x, y) : op == '-' ? _mm_sub_ss(x, y) : _mm_mul_ss(x, y);
  r = SQObject{OT_FLOAT, 0, {nullptr}};
  _mm_storel_epi64(reinterpret_cast<__m128i *>(&r._unVal), _mm_castps_si128(v));
  return true;
}

__attribute__((always_inline)) inline SQInteger wrap_add(SQInteger a, SQInteger b)
{
  return SQInteger(SQUnsignedInteger(a) + SQUnsignedInteger(b));
}

__attribute__((always_inline)) inline uint64_t load_hint(const SQInstruction *w)
{
  uint64_t h;
  memcpy(&h, w, sizeof(h));
  return h;
}

__attribute__((always_inline)) inline void store_hint(SQInstruction *w, uint64_t h)
{
  memcpy(w, &h, sizeof(h));
}

#define HINT_STAMP_MASK 0xFFFFFFFFFFull
#define HINT_ENTRY_SHIFT 40
} // namespace

// The common script call, entered as the call sequence would enter it: all fixed parameters passed and
// accepted, no environment, no generator, room on the value and call stacks. The new frame, whose target the
// caller sets, or null with nothing changed when it is not one.
__attribute__((always_inline)) inline CallInfo *SQVM::PushPlainFrame(const SQObjectPtr &callee, SQInteger newbase,
                                                                     SQInteger nargs)
{
  SQClosure *c = _closure(callee);
  SQFunctionProto *fp = c->_function;
  SQInteger newtop = newbase + fp->_stacksize;
  // The count is found on the first call, which the general call serves; an unknown count matches no nargs.
  if (nargs != fp->_fastnargs)
  {
    fp->FastCallArgs();
    return nullptr;
  }
  if (c->_env || newtop + SQ_STACK_RESERVE - 1 >= SQInteger(_stack.size()) || _callstacksize >= _alloccallstacksize ||
      (__builtin_expect(fp->_fastchecks != 0, 0) && !params_accepted(fp, &_stack._vals[newbase], nargs)))
    return nullptr;
  return PushLeanFrame(callee, newbase, newtop);
}

// The frame of a plain script call whose conditions are met, with the top newtop.
__attribute__((always_inline)) inline CallInfo *SQVM::PushLeanFrame(const SQObjectPtr &callee, SQInteger newbase,
                                                                    SQInteger newtop)
{
  SQClosure *c = _closure(callee);
  SQFunctionProto *fp = c->_function;
  CallInfo *frame = PushFrameRecord(newbase);
  // Records above the top frame hold a null closure: the reference is taken without a release.
  sq_copy_words(frame->_closure, callee);
  __ObjAddRef(c);
  ci = frame;
  _stackbase = newbase;
  _top = newtop;
  // Written last, so that a caller reading them back finds them in registers: a store through another pointer
  // could alias them.
  frame->_ip = fp->_instructions;
  frame->_literals = fp->_literals;
  return frame;
}

SQVM::PreparedCall::PreparedCall(SQVM *v, const SQObjectPtr &callee, SQInteger nargs)
    : _v(v), _callee(callee), _nargs(nargs), _lean(false)
{
  if (sq_type(callee) != OT_CLOSURE || _closure(callee)->_env) return;
  SQFunctionProto *fp = _closure(callee)->_function;
  if (fp->FastCallArgs() != nargs || fp->_fastchecks) return;
  // The thread check of a nested run, made once: the calls come from the native call that prepared them.
  if (v->_get_current_thread_id_func &&
      (v->_nnativecalls == 0 || v->_current_thread != v->_get_current_thread_id_func(v)))
    return;
  _lean = true;
}

// The running frame lives in locals of Execute: ip (the next instruction) and base (the frame's first slot). The
// frame record and the VM fields are brought in line with them only where something else can look.
#define STK(n) (base[n])
#define TARGET STK(arg0)
// Before anything that may read the frame (calls, errors, hooks, traps, suspension, stack infos).
#define SYNC_IP() (ci->_ip = ip)
// After anything that may move the value stack or change the stack base.
#define RELOAD_BASE() (base = _stack._vals + _stackbase)
// After anything that may change the current frame.
#define RELOAD_FRAME() (ip = ci->_ip, lits = ci->_literals, RELOAD_BASE(), NOTE_IP_FRAME())
// The locals of a lean frame just pushed at slot newbase, read back from the values the push wrote: reading the
// record would wait for those stores.
#define ENTER_LEAN_FRAME(frame, newbase)                                                                               \
  (ip = (frame)->_ip, lits = (frame)->_literals, base = _stack._vals + (newbase), NOTE_IP_FRAME())
// Debug builds check that the frame that ip belongs to knows it wherever the run can be looked at or left.
#ifdef NDEBUG
#define NOTE_IP_FRAME() ((void)0)
#define CHECK_IP_SYNCED() ((void)0)
#else
#define NOTE_IP_FRAME() (ipframe = ci)
#define CHECK_IP_SYNCED() SQ_ASSERT(ci != ipframe || ci->_ip == ip)
#endif
// An out-of-line operation: the frame is synchronised before it and the base reloaded after it.
#define PROTECT(call) (SYNC_IP(), protected_ok = (call), RELOAD_BASE(), protected_ok)
#define PROTECT_GET(call) (SYNC_IP(), protected_get = (call), RELOAD_BASE(), protected_get)

// The frame return of a plain script frame, as the call sequence performs it: into the caller's target slot, or,
// for the root frame of the run, into ROOTDEST, a holder off the value stack. Only the root frame can be the last
// record.
#define LEAN_RETURN(ROOT, ROOTDEST)                                                                                    \
  do                                                                                                                   \
  {                                                                                                                    \
    CallInfo *frame = ci;                                                                                              \
    SQInteger last_top = _top, callerbase = _stackbase - frame->_prevstkbase,                                          \
              callertop = callerbase + frame->_prevtop;                                                                \
    if (ROOT || frame->_target != -1)                                                                                  \
    {                                                                                                                  \
      SQObjectPtr &dest = ROOT ? ROOTDEST : _stack._vals[callerbase + frame->_target];                                 \
      if (arg0 == 0xFF)                                                                                                \
        dest.Null();                                                                                                   \
      else if (_stackbase + SQInteger(arg1) >= callertop)                                                              \
        move_value(dest, STK(arg1)); /* the slot dies with the frame */                                                \
      else                                                                                                             \
        assign_value(dest, STK(arg1));                                                                                 \
    }                                                                                                                  \
    SQInteger css = --_callstacksize;                                                                                  \
    /* a script frame's callee is a closure: its release needs no type test */                                         \
    SQRefCounted *callee = frame->_closure._unVal.pRefCounted;                                                         \
    static_cast<SQObject &>(frame->_closure) = SQObject{OT_NULL, 0, {nullptr}};                                        \
    if (--callee->_uiRef == 0) sq_release_refcounted(callee);                                                          \
    _stackbase = callerbase;                                                                                           \
    /* a prepared call's arguments go with its frame */                                                                \
    _top = ROOT && et == EXEC_CALL_PREPARED ? callerbase + frame->_prevstkbase : callertop;                            \
    ci = !(ROOT) || css ? frame - 1 : nullptr; /* the records lie in order */                                          \
    DropRefsDownToTop(last_top - 1);           /* the slot at the old top holds nothing already */                     \
  } while (0)

// The general paths of the literal-key instructions, out of the interpreter loop's line so that its fast paths keep
// their values in registers. word is the instruction, its hint word follows it; the caller has brought the frame's
// instruction pointer in line. Each is false with the last error set when the access fails.

// _OP_SET_LITERAL: an instance through its class's member cache, a table through the hint word or a hash lookup,
// anything else through the general set.
bool SQVM::SetLiteral(SQInstruction *word)
{
  const unsigned targetslot = word->_arg0, valslot = word->_arg3;
  const SQObjectPtr &key = ci->_literals[word->_arg1];
  SQInstruction *hintword = word + 1;
  SQObjectPtr *base = _stack._vals + _stackbase;
  SQObjectPtr &self = base[word->_arg2];
  const SQObjectPtr &val = base[valslot];
  bool frozen = sq_isfrozen(self);
  if (sq_type(self) == OT_INSTANCE && !frozen)
  {
    SQInstance *inst = _instance(self);
    uint64_t stamp = inst->_class->_lockedTypeId & HINT_STAMP_MASK, hint = load_hint(hintword);
    uint64_t entry = 0;
    if (stamp != 0 && stamp == (hint & HINT_STAMP_MASK))
      entry = hint >> HINT_ENTRY_SHIFT;
    else
    {
      SQObjectPtr member;
      if (inst->_class->_members->Get(key, member) && _isfield(member))
        entry = uint64_t(_integer(member)) & 0xFFFFFF;
      store_hint(hintword, (entry << HINT_ENTRY_SHIFT) | stamp);
    }
    if (entry)
      inst->_values[uint32_t(entry & MEMBER_MAX_COUNT)] = val;
    else if (GetResult r = FallBackSet(self, key, val); r != GET_FOUND)
    {
      // A _set that threw a value other than null keeps that value as the error.
      if (r == GET_MISSING) Raise_IdxError(key);
      return false;
    }
  }
  else if (sq_type(self) == OT_TABLE && !frozen && sq_type(key) == OT_STRING && _table(self)->GetTypeId())
  {
    SQTable *t = _table(self);
    uint64_t tid = t->GetTypeId(), hint = load_hint(hintword);
    SQTable::_HashNode *n;
    if (((tid ^ hint) & ~uint64_t(TBL_CLASS_TYPE_MEMBER_MASK)) == 0)
      n = t->GetNodeFromTypeHint(hint, key);
    else if ((n = t->_GetStr(_string(key))) != nullptr)
    {
      SQInteger idx = t->NodeIndex(n);
      SQ_ASSERT(idx <= TBL_CLASS_TYPE_MEMBER_MASK);
      store_hint(hintword, (tid & ~uint64_t(TBL_CLASS_TYPE_MEMBER_MASK)) | uint64_t(idx));
    }
    if (n)
      assign_value(n->val, val);
    else if (!Set(self, key, val))
      return false;
  }
  else if (!Set(self, key, val))
    return false;
  // The set may have run code that moved the value stack.
  base = _stack._vals + _stackbase;
  if (targetslot != 0xFF && targetslot != valslot) assign_value(base[targetslot], base[valslot]);
  return true;
}

// _OP_GET_LITERAL: as SetLiteral for a read, and the value read from a frozen object is frozen.
bool SQVM::GetLiteral(SQInstruction *word)
{
  const unsigned targetslot = word->_arg0;
  const SQObjectPtr &key = ci->_literals[word->_arg1];
  SQInstruction *hintword = word + 1;
  SQObjectPtr &self = _stack._vals[_stackbase + word->_arg2];
  bool frozen = sq_isfrozen(self);
  if (sq_type(self) == OT_INSTANCE)
  {
    SQInstance *inst = _instance(self);
    SQClass *cls = inst->_class;
    uint64_t stamp = cls->_lockedTypeId & HINT_STAMP_MASK, hint = load_hint(hintword);
    uint64_t entry = 0;
    // A cached miss is looked up again: a locked class can still gain methods.
    if (stamp != 0 && stamp == (hint & HINT_STAMP_MASK)) entry = hint >> HINT_ENTRY_SHIFT;
    if (!entry)
    {
      SQObjectPtr member;
      if (cls->_members->Get(key, member)) entry = uint64_t(_integer(member)) & 0xFFFFFF;
      store_hint(hintword, (entry << HINT_ENTRY_SHIFT) | stamp);
    }
    if (entry)
    {
      uint32_t idx = uint32_t(entry & MEMBER_MAX_COUNT);
      if (entry & MEMBER_TYPE_FIELD)
        _temp_reg = _realval(inst->_values[idx]);
      else
        _temp_reg = cls->_methods[idx].val;
    }
    else if (GetResult r = FallBackGet(self, key, _temp_reg); r != GET_FOUND)
    {
      // A _get that threw a value other than null keeps that value as the error.
      if (r == GET_MISSING) Raise_IdxError(key);
      return false;
    }
  }
  else if (sq_type(self) == OT_TABLE)
  {
    SQTable *t = _table(self);
    uint64_t tid = t->GetTypeId();
    SQTable::_HashNode *n = nullptr;
    if (tid != 0 && sq_type(key) == OT_STRING)
    {
      uint64_t hint = load_hint(hintword);
      if (((tid ^ hint) & ~uint64_t(TBL_CLASS_TYPE_MEMBER_MASK)) == 0)
        n = t->GetNodeFromTypeHint(hint, key);
      else if ((n = t->_GetStr(_string(key))) != nullptr)
      {
        SQInteger idx = t->NodeIndex(n);
        SQ_ASSERT(idx <= TBL_CLASS_TYPE_MEMBER_MASK);
        store_hint(hintword, (tid & ~uint64_t(TBL_CLASS_TYPE_MEMBER_MASK)) | uint64_t(idx));
      }
    }
    else if (sq_type(key) == OT_STRING)
      n = t->_GetStr(_string(key)); // the table's own slot comes first, as in the general get
    if (n)
    {
      // A slot read needs no scratch value: the copy goes straight into the target.
      assign_value(_stack._vals[_stackbase + targetslot], _realval(n->val), frozen);
      return true;
    }
    if (GetImpl(self, key, _temp_reg, GET_FLAG_NO_DEFAULT_METHODS) != GET_FOUND) return false;
  }
  else if (GetImpl(self, key, _temp_reg, GET_FLAG_NO_DEFAULT_METHODS) != GET_FOUND)
    return false;
  if (frozen) _temp_reg._flags |= SQOBJ_FLAG_IMMUTABLE;
  swap_values(_stack._vals[_stackbase + targetslot], _temp_reg);
  return true;
}

template <bool debughookPresent>
bool SQVM::Execute(SQObjectPtr &closure, SQInteger nargs, SQInteger stackbase, SQObjectPtr &outres,
                   SQUnsignedInteger raiseerror, ExecutionType et)
{
  if (_get_current_thread_id_func && et != EXEC_CALL_PREPARED)
  {
    if (_nnativecalls == 0)
      _current_thread = _get_current_thread_id_func(this);
    else if (_current_thread != _get_current_thread_id_func(this))
    {
      // Running a VM from a thread that does not own it would corrupt it: this stops the process in every build.
      KOR_FATAL("script VM entered from a foreign thread: _current_thread == _get_current_thread_id_func()");
      abort();
    }
  }
  if (_nnativecalls >= MAX_NATIVE_CALLS)
  {
    Raise_Error("Native stack overflow");
    return false;
  }
  RunDepth depth(this);
  // A result holder on the VM stack is found again by index: entering frames may move the stack.
  const uintptr_t outoffset = uintptr_t(&outres) - uintptr_t(_stack._vals); // wraps above the stack's range below it
  // A prepared call's holder never lies on the stack.
  const SQInteger outslot = et != EXEC_CALL_PREPARED && outoffset < _stack.size() * sizeof(SQObjectPtr)
                                ? SQInteger(outoffset / sizeof(SQObjectPtr))
                                : -1;
  auto result = [&]() -> SQObjectPtr & { return outslot >= 0 ? _stack._vals[outslot] : outres; };
  SQInteger traps = 0;
  int prevline = -1, linehint = 0;
  (void)prevline;
  (void)linehint;
  SQInstruction *ip = nullptr;
  SQObjectPtr *base = nullptr, *lits = nullptr;
  bool protected_ok = false;
#ifndef NDEBUG
  CallInfo *ipframe = nullptr;
#endif
  GetResult protected_get = GET_FOUND;

  switch (et)
  {
  case EXEC_CALL_PREPARED:
  {
    SQInteger newtop = stackbase + _closure(closure)->_function->_stacksize;
    if (newtop + SQ_STACK_RESERVE - 1 < SQInteger(_stack.size()) && _callstacksize < _alloccallstacksize)
    {
      SQInteger target = (_top - nargs) - _stackbase;
      CallInfo *frame = PushLeanFrame(closure, stackbase, newtop);
      frame->_target = SQInt32(target);
      frame->_root = SQTrue;
      ENTER_LEAN_FRAME(frame, stackbase);
      break;
    }
  }
    [[fallthrough]];
  case EXEC_CALL:
  {
    SQInteger entrydepth = _callstacksize;
    // The result slot is addressed from the current base, so it is the slot of this, wherever the base is.
    SQInteger target = (_top - nargs) - _stackbase;
    // The lean frame takes its own reference before anything can move the stack that closure may live on.
    if (CallInfo * frame; !(debughookPresent && _debughook) && (frame = PushPlainFrame(closure, stackbase, nargs)))
    {
      frame->_target = SQInt32(target);
      frame->_root = SQTrue;
      ENTER_LEAN_FRAME(frame, stackbase);
      break;
    }
    _temp_reg = closure;
    if (!StartCall<debughookPresent>(_closure(_temp_reg), target, nargs, stackbase, false))
    {
      if (!ci) CallErrorHandler(_lasterror);
      return false;
    }
    if (_callstacksize == entrydepth)
    {
      result() = _stack._vals[_stackbase + target];
      return true;
    }
    ci->_root = SQTrue;
    break;
  }
  case EXEC_RESUME_GENERATOR:
    if (!_generator(closure)->Resume(this, outres)) return false;
    traps = ci->_etraps;
    ci->_root = SQTrue;
    break;
  case EXEC_RESUME_VM:
  case EXEC_RESUME_VM_THROW:
    traps = _suspended_traps;
    ci->_root = _suspended_root;
    _suspended = SQFalse;
    if (et == EXEC_RESUME_VM_THROW) goto exception_trap;
    break;
  default:
    break;
  }

  {
    // One handler address per opcode, in opcode order; each handler ends with the next fetch.
#define SKIP4 &&L_SKIP, &&L_SKIP, &&L_SKIP, &&L_SKIP
#define SKIP16 SKIP4, SKIP4, SKIP4, SKIP4
    // Opcodes 80 to 255 do nothing: every byte has a handler, so the fetch needs no range check.
    static const void *const handlers[256] = {
        &&L_OP_DATA_NOP,
        &&L_OP_LOAD,
        &&L_OP_LOADINT,
        &&L_OP_LOADFLOAT,
        &&L_OP_DLOAD,
        &&L_OP_TAILCALL,
        &&L_OP_CALL,
        &&L_OP_PREPCALL,
        &&L_OP_PREPCALLK,
        &&L_OP_GETK,
        &&L_OP_MOVE,
        &&L_OP_NEWSLOT,
        &&L_OP_NEWSLOTK,
        &&L_OP_DELETE,
        &&L_OP_SET,
        &&L_OP_SETK,
        &&L_OP_SETI,
        &&L_OP_GET,
        &&L_OP_SET_LITERAL,
        &&L_OP_GET_LITERAL,
        &&L_OP_EQ,
        &&L_OP_NE,
        &&L_OP_ADD,
        &&L_OP_ADDI,
        &&L_OP_SUB,
        &&L_OP_MUL,
        &&L_OP_DIV,
        &&L_OP_MOD,
        &&L_OP_BITW,
        &&L_OP_RETURN,
        &&L_OP_LOADNULLS,
        &&L_OP_LOADROOT,
        &&L_OP_LOADBOOL,
        &&L_OP_DMOVE,
        &&L_OP_JMP,
        &&L_OP_JCMP,
        &&L_OP_JCMPI,
        &&L_OP_JCMPF,
        &&L_OP_JCMPK,
        &&L_OP_JZ,
        &&L_OP_SETOUTER,
        &&L_OP_GETOUTER,
        &&L_OP_NEWOBJ,
        &&L_OP_APPENDARRAY,
        &&L_OP_COMPARITH,
        &&L_OP_COMPARITH_K,
        &&L_OP_INC,
        &&L_OP_INCL,
        &&L_OP_PINC,
        &&L_OP_PINCL,
        &&L_OP_CMP,
        &&L_OP_EXISTS,
        &&L_OP_INSTANCEOF,
        &&L_OP_AND,
        &&L_OP_OR,
        &&L_OP_NEG,
        &&L_OP_NOT,
        &&L_OP_BWNOT,
        &&L_OP_CLOSURE,
        &&L_OP_YIELD,
        &&L_OP_RESUME,
        &&L_OP_PREFOREACH,
        &&L_OP_POSTFOREACH,
        &&L_OP_FOREACH,
        &&L_OP_CLONE,
        &&L_OP_TYPEOF,
        &&L_OP_PUSHTRAP,
        &&L_OP_POPTRAP,
        &&L_OP_THROW,
        &&L_OP_NEWSLOTA,
        &&L_OP_GETBASE,
        &&L_OP_CLOSE,
        &&L_OP_NULLCOALESCE,
        &&L_OP_NULLCALL,
        &&L_OP_LOADCALLEE,
        &&L_OP_PATCH_DOCOBJ,
        &&L_OP_LOAD_STATIC_MEMO,
        &&L_OP_SAVE_STATIC_MEMO,
        &&L_OP_FREEZE,
        &&L_OP_CHECK_TYPE,
        SKIP16,
        SKIP16,
        SKIP16,
        SKIP16,
        SKIP16,
        SKIP16,
        SKIP16,
        SKIP16,
        SKIP16,
        SKIP16,
        SKIP16,
    };
#undef SKIP16
#undef SKIP4
    // The running word is the one before ip: a handler that moves ip reads its operands first.
#define _i_ (ip - 1)
#define arg0 unsigned(_i_->_arg0)
#define arg1 (_i_->_arg1)
#define arg2 unsigned(_i_->_arg2)
#define arg3 unsigned(_i_->_arg3)
// The debug instance keeps the frame's instruction pointer current at every fetch, for the hooks it calls.
#define DISPATCH()                                                                                                     \
  do                                                                                                                   \
  {                                                                                                                    \
    if (debughookPresent)                                                                                              \
    {                                                                                                                  \
      SYNC_IP();                                                                                                       \
      if (_debughook)                                                                                                  \
      {                                                                                                                \
        bool step = false;                                                                                             \
        int line = int(_closure(ci->_closure)->_function->GetLine(ip, &linehint, &step));                              \
        if (line != prevline && step)                                                                                  \
        {                                                                                                              \
          CallDebugHook('l', line);                                                                                    \
          RELOAD_BASE();                                                                                               \
        }                                                                                                              \
        prevline = line;                                                                                               \
      }                                                                                                                \
    }                                                                                                                  \
    ip++;                                                                                                              \
    if (debughookPresent) SYNC_IP();                                                                                   \
    goto *handlers[_i_->op];                                                                                           \
  } while (0)

    // A lean entry frame set the locals already, from the values it wrote into its record.
    if (!ip) RELOAD_FRAME();
    for (;;)
    {
      DISPATCH();
    L_OP_LOAD:
      assign_value(TARGET, lits[arg1]);
      DISPATCH();
    L_OP_LOADINT:
      TARGET = SQInteger(arg1);
      DISPATCH();
    L_OP_LOADFLOAT:
      TARGET = bits_to_float(arg1);
      DISPATCH();
    L_OP_DLOAD:
      TARGET = lits[arg1];
      STK(arg2) = lits[arg3];
      DISPATCH();
    L_OP_TAILCALL:
    {
      SQObjectPtr &t = STK(arg1);
      if (sq_type(t) == OT_CLOSURE && !_closure(t)->_function->_bgenerator)
      {
        SYNC_IP();
        SQObjectPtr clo = t;
        SQInteger last_top = _top;
        if (_openouters) CloseOuters(&STK(0));
        for (unsigned i = 0; i < arg3; i++) STK(i) = STK(arg2 + i);
        if (!StartCall<debughookPresent>(_closure(clo), ci->_target, arg3, _stackbase, true)) goto exception_trap;
        if (last_top >= _top) _top = last_top;
        goto dispatch_next;
      }
    }
    L_OP_CALL:
    L_OP_NULLCALL:
    {
      const SQObjectPtr &callee = STK(arg1);
      if (sq_type(callee) == OT_CLOSURE && !(debughookPresent && _debughook))
      {
        SYNC_IP();
        if (CallInfo *frame = PushPlainFrame(callee, _stackbase + arg2, arg3))
        {
          frame->_target = arg0 == 0xFF ? -1 : SQInt32(arg0);
#ifndef NDEBUG
          ipframe = frame;
#endif
          base += arg2;
          ip = frame->_ip;
          lits = frame->_literals;
          DISPATCH();
        }
      }
    }
      {
        SYNC_IP();
        SQObjectPtr clo = STK(arg1);
        SQInteger tgt = arg0 == 0xFF ? -1 : SQInteger(arg0);
        switch (sq_type(clo))
        {
        case OT_CLOSURE:
          if (!StartCall<debughookPresent>(_closure(clo), tgt, arg3, _stackbase + arg2, false)) goto exception_trap;
          goto dispatch_next;
        case OT_NATIVECLOSURE:
        {
          bool suspend, tailcall;
          if (!CallNative(_nativeclosure(clo), arg3, _stackbase + arg2, clo, int(tgt), suspend, tailcall))
            goto exception_trap;
          RELOAD_BASE();
          if (suspend)
          {
            CHECK_IP_SYNCED();
            _suspended = SQTrue;
            _suspended_root = ci->_root;
            _suspended_target = tgt;
            _suspended_traps = traps;
            result() = clo;
            return true;
          }
          if (tgt != -1 && !tailcall) STK(tgt) = clo;
          goto dispatch_next;
        }
        case OT_CLASS:
        {
          SQClass *cls = _class(clo);
          if (cls->_isbuiltin)
          {
            SQObjectPtr ctor;
            if (cls->_constructoridx >= 0) ctor = cls->_methods[uint32_t(cls->_constructoridx)].val;
            if (sq_isnull(ctor))
            {
              Raise_Error("built-in type '%s' has no constructor", IdType2Name(SQObjectType(cls->_builtintype)));
              goto exception_trap;
            }
            SQ_ASSERT(sq_type(ctor) == OT_NATIVECLOSURE);
            if (sq_type(ctor) != OT_NATIVECLOSURE)
            {
              Raise_Error("invalid constructor type %s", GetTypeName(ctor));
              goto exception_trap;
            }
            STK(arg2).Null();
            bool suspend, tailcall;
            SQObjectPtr res;
            if (!CallNative(_nativeclosure(ctor), arg3, _stackbase + arg2, res, int(tgt), suspend, tailcall))
              goto exception_trap;
            RELOAD_BASE();
            if (tgt != -1) STK(tgt) = res;
            goto dispatch_next;
          }
          SQObjectPtr inst, ctor;
          if (!CreateClassInstance(cls, inst, ctor)) goto exception_trap;
          RELOAD_BASE();
          if (tgt != -1) STK(tgt) = inst;
          switch (sq_type(ctor))
          {
          case OT_CLOSURE:
            STK(arg2) = inst;
            if (!StartCall<debughookPresent>(_closure(ctor), -1, arg3, _stackbase + arg2, false)) goto exception_trap;
            goto dispatch_next;
          case OT_NATIVECLOSURE:
          {
            STK(arg2) = inst;
            bool suspend, tailcall;
            SQObjectPtr dropped;
            if (!CallNative(_nativeclosure(ctor), arg3, _stackbase + arg2, dropped, -1, suspend, tailcall))
              goto exception_trap;
            goto dispatch_next;
          }
          case OT_NULL:
            if (arg3 > 1)
            {
              Raise_Error("cannot call default constructor with arguments");
              goto exception_trap;
            }
            goto dispatch_next;
          default:
            SQ_ASSERT_TEXT("!\"invalid constructor type\"");
            Raise_Error("invalid constructor type %s", GetTypeName(ctor));
            goto exception_trap;
          }
        }
        case OT_TABLE:
        case OT_USERDATA:
        case OT_INSTANCE:
        {
          SQObjectPtr mm;
          if (_delegable(clo)->_delegate && _delegable(clo)->GetMetaMethod(this, MT_CALL, mm))
          {
            Push(clo);
            for (unsigned i = 0; i < arg3; i++) Push(STK(arg2 + i));
            SQObjectPtr res;
            if (!CallMetaMethod(mm, MT_CALL, arg3 + 1, res)) goto exception_trap;
            RELOAD_BASE();
            if (tgt != -1) STK(tgt) = res;
            goto dispatch_next;
          }
          break;
        }
        default:
          break;
        }
        if (_i_->op == _OP_NULLCALL && sq_isnull(clo))
        {
          if (tgt != -1) STK(tgt).Null();
          goto dispatch_next;
        }
        Raise_Error("attempt to call '%s'", GetTypeName(clo));
        goto exception_trap;
      }
    L_OP_PREPCALL:
    L_OP_PREPCALLK:
    {
      const SQObjectPtr &key = _i_->op == _OP_PREPCALLK ? lits[arg1] : STK(arg1);
      const SQObjectPtr &self = STK(arg2);
      if (sq_type(self) == OT_INSTANCE && sq_type(key) == OT_STRING)
      {
        // A member of the instance's class, read as the general get reads it, without the scratch value.
        SQInstance *inst = _instance(self);
        if (const SQTable::_HashNode *n = inst->_class->_members->_GetStr(_string(key)))
        {
          uint32_t idx = _member_idx(n->val);
          bool field = _isfield(n->val), frozen = sq_isfrozen(self);
          // The object slot is copied first; the other slots still hold the instance while it is read.
          assign_value(STK(arg3), self);
          SQObjectPtr &t = TARGET;
          if (field)
            assign_value(t, _realval(inst->_values[idx]));
          else
            assign_value(t, inst->_class->_methods[idx].val);
          if (frozen) t._flags |= SQOBJ_FLAG_IMMUTABLE;
          DISPATCH();
        }
      }
      if (!PROTECT(Get(self, key, _temp_reg, 0))) goto exception_trap;
      STK(arg3) = STK(arg2);
      swap_values(TARGET, _temp_reg);
      DISPATCH();
    }
    L_OP_GETK:
    L_OP_GET:
    {
      const SQObjectPtr &key = _i_->op == _OP_GETK ? lits[arg1] : STK(arg1);
      const SQObjectPtr &self = STK(arg2);
      if (sq_type(self) == OT_ARRAY && sq_type(key) == OT_INTEGER && !(arg3 & 8))
      {
        // An element in range, read as the general get reads it.
        SQArray *a = _array(self);
        SQUnsignedInteger idx = SQUnsignedInteger(_integer(key));
        if (idx < SQUnsignedInteger(a->Size()))
        {
          // The element is copied before the target's old value is released (the target may hold the array).
          assign_value(TARGET, _realval(a->_values[uint32_t(idx)]), sq_isfrozen(self));
          DISPATCH();
        }
      }
      SQUnsignedInteger flags = (arg3 & 1) ? 0 : GET_FLAG_NO_DEFAULT_METHODS;
      if (arg3 & 8) flags |= GET_FLAG_TYPE_METHODS_ONLY;
      if (!(arg3 & 2))
      {
        if (!PROTECT(Get(STK(arg2), key, _temp_reg, flags))) goto exception_trap;
        swap_values(TARGET, _temp_reg);
        DISPATCH();
      }
      SYNC_IP();
      GetResult r = GetImpl(STK(arg2), key, _temp_reg, flags | GET_FLAG_NO_ERROR);
      RELOAD_BASE();
      switch (r)
      {
      case GET_FOUND:
        swap_values(TARGET, _temp_reg);
        DISPATCH();
      case GET_FAILED:
        goto exception_trap;
      case GET_MISSING:
        if (!(arg3 & 4)) TARGET.Null();
        DISPATCH();
      }
      DISPATCH();
    }
    L_OP_MOVE:
      assign_value(TARGET, STK(arg1));
      DISPATCH();
    L_OP_NEWSLOT:
    L_OP_NEWSLOTK:
    {
      const SQObjectPtr &key = _i_->op == _OP_NEWSLOTK ? lits[arg1] : STK(arg1);
      if (!PROTECT(NewSlot(STK(arg2), key, STK(arg3), false))) goto exception_trap;
      if (arg0 != 0xFF) TARGET = STK(arg3);
      DISPATCH();
    }
    L_OP_DELETE:
    {
      SQObjectPtr removed;
      if (!PROTECT(DeleteSlot(STK(arg1), STK(arg2), removed))) goto exception_trap;
      TARGET = std::move(removed);
      goto dispatch_next;
    }
    L_OP_SET:
    L_OP_SETK:
    L_OP_SETI:
    {
      SQObjectPtr ikey;
      if (_i_->op == _OP_SETI) ikey = SQInteger(arg1);
      const SQObjectPtr &key = _i_->op == _OP_SET ? STK(arg1) : _i_->op == _OP_SETK ? lits[arg1] : ikey;
      if (!PROTECT(Set(STK(arg2), key, STK(arg3)))) goto exception_trap;
      if (arg0 != 0xFF) TARGET = STK(arg3);
      goto dispatch_same;
    }
    L_OP_SET_LITERAL:
      // A table slot the hint word names, in line: the general path writes it so too, after more tests. Nothing
      // computed here lives on into the general path, which decodes the operands again.
      if (const SQObjectPtr &self = STK(arg2); sq_type(self) == OT_TABLE && !sq_isfrozen(self))
      {
        SQTable *t = _table(self);
        uint64_t tid = t->GetTypeId(), hint = load_hint(ip);
        if (tid != 0 && ((tid ^ hint) & ~uint64_t(TBL_CLASS_TYPE_MEMBER_MASK)) == 0)
        {
          SQTable::_HashNode *n;
          if (const SQObjectPtr &key = lits[arg1];
              sq_type(key) == OT_STRING && (n = t->GetNodeFromTypeHint(hint, key)) != nullptr)
          {
            const unsigned targetslot = arg0, valslot = arg3;
            ip++;
            assign_value(n->val, STK(valslot));
            if (targetslot != 0xFF && targetslot != valslot) assign_value(STK(targetslot), STK(valslot));
            DISPATCH();
          }
        }
      }
      // Past the hint word, as the general path leaves it.
      ip++;
      if (!PROTECT(SetLiteral(ip - 2))) goto exception_trap;
      DISPATCH();
    L_OP_GET_LITERAL:
      // The same for a read.
      if (const SQObjectPtr &self = STK(arg2); sq_type(self) == OT_TABLE)
      {
        const SQTable *t = _table(self);
        uint64_t tid = t->GetTypeId(), hint = load_hint(ip);
        if (tid != 0 && ((tid ^ hint) & ~uint64_t(TBL_CLASS_TYPE_MEMBER_MASK)) == 0)
        {
          const SQTable::_HashNode *n;
          if (const SQObjectPtr &key = lits[arg1];
              sq_type(key) == OT_STRING && (n = t->GetNodeFromTypeHint(hint, key)) != nullptr)
          {
            SQObjectPtr &dst = TARGET;
            ip++;
            assign_value(dst, _realval(n->val), sq_isfrozen(self));
            DISPATCH();
          }
        }
      }
      ip++;
      if (!PROTECT(GetLiteral(ip - 2))) goto exception_trap;
      DISPATCH();
    L_OP_EQ:
    L_OP_NE:
    {
      const SQObjectPtr &o1 = STK(arg2), &o2 = arg3 ? lits[arg1] : STK(arg1);
      // Two values of one type other than float are equal when their payloads are.
      bool eq = sq_type(o1) == sq_type(o2) && sq_type(o1) != OT_FLOAT ? _rawval(o1) == _rawval(o2) : IsEqual(o1, o2);
      TARGET = _i_->op == _OP_EQ ? eq : !eq;
      DISPATCH();
    }
    // Integers wrap in unsigned arithmetic; one float makes the operation single precision.
#define ARITH_HANDLER(OPER, VOP, CH)                                                                                   \
  {                                                                                                                    \
    const SQObjectPtr &o1 = STK(arg2), &o2 = STK(arg1);                                                                \
    SQUnsignedInteger32 m = sq_type(o1) | sq_type(o2);                                                                 \
    if (m == OT_INTEGER)                                                                                               \
    {                                                                                                                  \
      TARGET = SQInteger(SQUnsignedInteger(_integer(o1)) OPER SQUnsignedInteger(_integer(o2)));                        \
      DISPATCH();                                                                                                      \
    }                                                                                                                  \
    if (m == OT_FLOAT)                                                                                                 \
    {                                                                                                                  \
      set_float_lane(TARGET, VOP(float_lane(o1), float_lane(o2)));                                                     \
      DISPATCH();                                                                                                      \
    }                                                                                                                  \
    if ((m & ~SQUnsignedInteger32(_RT_INTEGER)) == OT_FLOAT)                                                           \
    {                                                                                                                  \
      set_float_lane(TARGET, VOP(number_lane(o1), number_lane(o2)));                                                   \
      DISPATCH();                                                                                                      \
    }                                                                                                                  \
    if (!PROTECT(ARITH_OP(CH, TARGET, o1, o2))) goto exception_trap;                                                   \
    DISPATCH();                                                                                                        \
  }
    L_OP_ADD:
      ARITH_HANDLER(+, _mm_add_ss, '+')
    L_OP_SUB:
      ARITH_HANDLER(-, _mm_sub_ss, '-')
    L_OP_MUL:
      ARITH_HANDLER(*, _mm_mul_ss, '*')
#undef ARITH_HANDLER
    L_OP_ADDI:
    {
      const SQObjectPtr &o1 = STK(arg2);
      SQUnsignedInteger32 m = sq_type(o1) | OT_INTEGER;
      if (m == OT_INTEGER)
      {
        TARGET = wrap_add(_integer(o1), arg1);
        DISPATCH();
      }
      if ((m & ~SQUnsignedInteger32(_RT_INTEGER)) == OT_FLOAT)
      {
        set_float_lane(TARGET, _mm_add_ss(number_lane(o1), integer_lane(arg1)));
        DISPATCH();
      }
      SQObjectPtr right{SQInteger(arg1)};
      if (!PROTECT(ARITH_OP('+', TARGET, o1, right))) goto exception_trap;
      goto dispatch_same;
    }
    L_OP_DIV:
    {
      const SQObjectPtr &o1 = STK(arg2), &o2 = STK(arg1);
      SQUnsignedInteger32 m = sq_type(o1) | sq_type(o2);
      if ((m & ~SQUnsignedInteger32(_RT_INTEGER)) == OT_FLOAT)
      {
        __m128 b = number_lane(o2);
        if (SQFloat f = _mm_cvtss_f32(b); !(f < 0.0f || f > 0.0f))
        {
          Raise_Error("float division by zero");
          goto sync_exception_trap;
        }
        set_float_lane(TARGET, _mm_div_ss(number_lane(o1), b));
        DISPATCH();
      }
      if (m == OT_INTEGER)
      {
        SQInteger a = _integer(o1), b = _integer(o2);
        if (b == 0)
        {
          Raise_Error("division by zero");
          goto sync_exception_trap;
        }
        if (b == -1 && a == INT64_MIN)
        {
          Raise_Error("integer overflow");
          goto sync_exception_trap;
        }
        TARGET = a / b;
        DISPATCH();
      }
      if (!PROTECT(ARITH_OP('/', TARGET, o1, o2))) goto exception_trap;
      DISPATCH();
    }
    L_OP_MOD:
    {
      const SQObjectPtr &o1 = STK(arg2), &o2 = STK(arg1);
      if ((sq_type(o1) | sq_type(o2)) == OT_INTEGER && _integer(o2) != 0)
      {
        // As the general operation: x % -1 is 0 (INT64_MIN % -1 included); a zero divisor raises there.
        TARGET = _integer(o2) == -1 ? SQInteger(0) : _integer(o1) % _integer(o2);
        DISPATCH();
      }
      if (!PROTECT(ARITH_OP('%', TARGET, o1, o2))) goto exception_trap;
      DISPATCH();
    }
    L_OP_BITW:
      if (!PROTECT(BW_OP(arg3, TARGET, STK(arg2), STK(arg1)))) goto exception_trap;
      DISPATCH();
    L_OP_RETURN:
      // Open outers below the frame (the list is sorted, highest first) have nothing to close here.
      if (!ci->_generator && (!_openouters || _openouters->_valptr < base) && !(debughookPresent && _debughook))
      {
        if (!ci->_root)
        {
          LEAN_RETURN(false, outres);
          goto dispatch_next;
        }
        if (outslot < 0)
        {
          LEAN_RETURN(true, outres);
          SQ_ASSERT(traps == 0);
          // What the scratch value held goes with the run, as when the result passed through it, unless the scratch
          // value is the result's holder: the member reads and unary minus call their metamethods into it.
          if (ISREFCOUNTED(sq_type(_temp_reg)) && &outres != &_temp_reg) _temp_reg.Null();
          return true;
        }
      }
      SYNC_IP();
      if (ci->_generator) ci->_generator->Kill();
      if (Return<debughookPresent>(arg0, arg1, _temp_reg))
      {
        SQ_ASSERT(traps == 0);
        swap_values(result(), _temp_reg);
        return true;
      }
      goto dispatch_next;
    L_OP_LOADNULLS:
      SQ_ASSERT(arg1 >= 0);
      for (SQInt32 n = arg1 - 1; n >= 0; n--) STK(arg0 + n).Null();
      DISPATCH();
    L_OP_LOADROOT:
      assign_value(TARGET, _roottable);
      DISPATCH();
    L_OP_LOADBOOL:
      TARGET = arg1 != 0;
      DISPATCH();
    L_OP_DMOVE:
      assign_value(TARGET, STK(arg1));
      assign_value(STK(arg2), STK(arg3));
      DISPATCH();
    L_OP_JMP:
      ip += arg1;
      DISPATCH();
    L_OP_JCMP:
    L_OP_JCMPK:
    {
      const SQObjectPtr &o1 = STK(arg2);
      const SQObjectPtr &o2 = _i_->op == _OP_JCMP ? STK(arg0) : lits[arg0];
      unsigned mask = JCMP_MASKS.m[arg3];
      if (sq_type(o1) == OT_INTEGER && sq_type(o2) == OT_INTEGER && (mask & 8))
      {
        if (jcmp_jumps(mask, _integer(o1), _integer(o2))) ip += arg1;
        DISPATCH();
      }
      int res;
      if (!PROTECT(CMP_OP_RES(CmpOP(arg3 & 7), o1, o2, res))) goto exception_trap;
      if (SQInteger(res != 0) == SQInteger(arg3 >> 3)) ip += arg1;
      DISPATCH();
    }
    L_OP_JCMPI:
    {
      const SQObjectPtr &o1 = STK(arg2);
      unsigned mask = JCMP_MASKS.m[arg3];
      if (sq_type(o1) == OT_INTEGER && (mask & 8))
      {
        if (jcmp_jumps(mask, _integer(o1), arg1)) ip += int8_t(arg0);
        DISPATCH();
      }
      int res;
      if (!PROTECT(CMP_OP_RESI(CmpOP(arg3 & 7), o1, arg1, res))) goto exception_trap;
      if (SQInteger(res != 0) == SQInteger(arg3 >> 3)) ip += int8_t(arg0);
      DISPATCH();
    }
    L_OP_JCMPF:
    {
      int res;
      if (!PROTECT(CMP_OP_RESF(CmpOP(arg3 & 7), STK(arg2), bits_to_float(arg1), res))) goto exception_trap;
      if (SQInteger(res != 0) == SQInteger(arg3 >> 3)) ip += int8_t(arg0);
      DISPATCH();
    }
    L_OP_JZ:
      if (arg2 != unsigned(IsFalse(STK(arg0)))) ip += arg1;
      DISPATCH();
    L_OP_SETOUTER:
    {
      SQOuter *o = _outer(_closure(ci->_closure)->_outervalues[arg1]);
      *o->_valptr = STK(arg2);
      if (arg0 != 0xFF) TARGET = STK(arg2);
      DISPATCH();
    }
    L_OP_GETOUTER:
    {
      SQOuter *o = _outer(_closure(ci->_closure)->_outervalues[arg1]);
      assign_value(TARGET, *o->_valptr);
      if (arg2) assign_value(STK(arg2), STK(arg3));
      DISPATCH();
    }
    L_OP_NEWOBJ:
      switch (arg3)
      {
      case 0:
        TARGET = SQTable::Create(_sharedstate, arg1 ? SQInteger(arg1) + 1 : 0);
        DISPATCH();
      case 1:
      {
        SQArray *a = SQArray::Create(_sharedstate, 0);
        a->_values.reserve(arg1 ? uint32_t(arg1) : 4);
        TARGET = a;
        DISPATCH();
      }
      case 2:
      {
        // A _lock metamethod of the base may move the stack: the slot is found again afterwards.
        SQObjectPtr cls;
        if (!PROTECT(CLASS_OP(cls, arg1))) goto exception_trap;
        TARGET = std::move(cls);
        goto dispatch_same;
      }
      default:
        SQ_ASSERT_TEXT("!\"invalid NEWOBJ kind\"");
        DISPATCH();
      }
    L_OP_APPENDARRAY:
    {
      SQArray *a = _array(STK(arg0));
      switch (arg2)
      {
      case 0:
        a->Append(STK(arg1));
        break;
      case 1:
        a->Append(lits[arg1]);
        break;
      case 2:
        a->Append(SQObjectPtr(SQInteger(arg1)));
        break;
      case 3:
        a->Append(SQObjectPtr(bits_to_float(arg1)));
        break;
      case 4:
        // A boolean is stored as 0 or 1, whatever word the instruction carries.
        a->Append(SQObjectPtr(arg1 != 0));
        break;
      default:
        SQ_ASSERT_TEXT("!\"invalid APPENDARRAY kind\"");
        a->Append(SQObjectPtr(SQInteger(0)));
        break;
      }
      DISPATCH();
    }
    L_OP_COMPARITH:
    L_OP_COMPARITH_K:
    {
      unsigned selfslot = (uint32_t(arg1) >> 16) & 0xFFFF, valslot = uint32_t(arg1) & 0xFFFF;
      SQObjectPtr &key = _i_->op == _OP_COMPARITH_K ? lits[arg2] : STK(arg2);
      const SQObjectPtr &self = STK(selfslot);
      if (sq_type(self) == OT_TABLE && !sq_isfrozen(self) && sq_type(key) == OT_STRING)
      {
        // A number in the table's own slot changes in place, as the general compound assignment changes it.
        SQObject r;
        SQTable::_HashNode *n = _table(self)->_GetStr(_string(key));
        if (n && number_arith(arg3, n->val, STK(valslot), r))
        {
          static_cast<SQObject &>(n->val) = r;
          TARGET = SQObjectPtr(r);
          DISPATCH();
        }
      }
      if (!PROTECT(DerefInc(arg3, TARGET, STK(selfslot), key, STK(valslot), false))) goto exception_trap;
      DISPATCH();
    }
    L_OP_INC:
    L_OP_PINC:
    {
      SQObjectPtr incr{SQInteger(int8_t(arg3))};
      if (!PROTECT(DerefInc('+', TARGET, STK(arg1), STK(arg2), incr, _i_->op == _OP_PINC))) goto exception_trap;
      goto dispatch_same;
    }
    L_OP_INCL:
    {
      SQObjectPtr &a = STK(arg1);
      SQInteger incr = int8_t(arg3);
      SQUnsignedInteger32 m = sq_type(a) | OT_INTEGER;
      if (sq_type(a) == OT_INTEGER)
        _integer(a) = wrap_add(_integer(a), incr);
      else if (m == OT_INTEGER)
        a = wrap_add(_integer(a), incr);
      else if ((m & ~SQUnsignedInteger32(_RT_INTEGER)) == OT_FLOAT)
        set_float_lane(a, _mm_add_ss(number_lane(a), integer_lane(incr)));
      else
      {
        SQObjectPtr right(incr);
        if (!PROTECT(ARITH_OP('+', a, a, right))) goto exception_trap;
      }
      DISPATCH();
    }
    L_OP_PINCL:
    {
      SQObjectPtr &a = STK(arg1);
      SQInteger incr = int8_t(arg3);
      if (sq_type(a) == OT_INTEGER)
      {
        TARGET = a;
        _integer(STK(arg1)) = wrap_add(_integer(STK(arg1)), incr);
        DISPATCH();
      }
      SQObjectPtr right(incr);
      if (!PROTECT(PLOCAL_INC('+', TARGET, a, right))) goto exception_trap;
      goto dispatch_same;
    }
    L_OP_CMP:
    {
      const SQObjectPtr &o1 = STK(arg2), &o2 = STK(arg1);
      if (sq_type(o1) == OT_INTEGER && sq_type(o2) == OT_INTEGER)
      {
        SQInteger a = _integer(o1), b = _integer(o2);
        if (arg3 == CMP_3W)
        {
          TARGET = SQInteger(a > b) - SQInteger(a < b);
          DISPATCH();
        }
        if (arg3 < CMP_3W && cmp_kind_known(arg3))
        {
          TARGET = cmp_holds(arg3, three_way(a, b));
          DISPATCH();
        }
      }
    }
      if (!PROTECT(CMP_OP(CmpOP(arg3), STK(arg2), STK(arg1), TARGET))) goto exception_trap;
      DISPATCH();
    L_OP_EXISTS:
    {
      bool found = PROTECT_GET(GetImpl(STK(arg1), STK(arg2), _temp_reg,
                                       GET_FLAG_NO_ERROR | GET_FLAG_NO_DEFAULT_METHODS)) == GET_FOUND;
      TARGET = found;
    }
      DISPATCH();
    L_OP_INSTANCEOF:
    {
      const SQObjectPtr &c = STK(arg1), &o = STK(arg2);
      if (sq_type(c) != OT_CLASS)
      {
        Raise_Error("cannot apply instanceof between a %s and a %s", GetTypeName(c), GetTypeName(o));
        goto sync_exception_trap;
      }
      SQClass *cls = _class(c);
      bool r = false;
      if (sq_type(o) == OT_INSTANCE)
        r = _instance(o)->InstanceOf(cls);
      else if (cls->_isbuiltin)
        r = sq_type(o) == SQObjectType(cls->_builtintype) ||
            (cls->_builtintype == OT_CLOSURE && sq_type(o) == OT_NATIVECLOSURE);
      TARGET = r;
      DISPATCH();
    }
    L_OP_AND:
      if (IsFalse(STK(arg2)))
      {
        TARGET = STK(arg2);
        ip += arg1;
      }
      DISPATCH();
    L_OP_OR:
      if (!IsFalse(STK(arg2)))
      {
        TARGET = STK(arg2);
        ip += arg1;
      }
      DISPATCH();
    L_OP_NULLCOALESCE:
      if (!sq_isnull(STK(arg2)))
      {
        TARGET = STK(arg2);
        ip += arg1;
      }
      DISPATCH();
    L_OP_NEG:
      if (!PROTECT(NEG_OP(TARGET, STK(arg1)))) goto exception_trap;
      DISPATCH();
    L_OP_NOT:
      TARGET = IsFalse(STK(arg1));
      DISPATCH();
    L_OP_BWNOT:
      if (sq_type(STK(arg1)) != OT_INTEGER)
      {
        Raise_Error("attempt to perform a bitwise op on a %s", GetTypeName(STK(arg1)));
        goto sync_exception_trap;
      }
      TARGET = SQInteger(~_integer(STK(arg1)));
      DISPATCH();
    L_OP_CLOSURE:
    {
      SQFunctionProto *fp = _closure(ci->_closure)->_function;
      if (!PROTECT(CLOSURE_OP(TARGET, _funcproto(fp->_functions[arg1])))) goto exception_trap;
      DISPATCH();
    }
    L_OP_YIELD:
    {
      SYNC_IP();
      SQGenerator *gen = ci->_generator;
      if (!gen)
      {
        Raise_Error("trying to yield a '%s',only genenerator can be yielded", IdType2Name(OT_GENERATOR));
        goto exception_trap;
      }
      if (arg1 != 0xFF) _temp_reg = STK(arg1);
      if (_openouters) CloseOuters(&STK(0));
      if (!gen->Yield(this, arg2)) goto exception_trap;
      traps -= ci->_etraps;
      if (arg1 != 0xFF) swap_values(STK(arg1), _temp_reg);
      if (Return<debughookPresent>(arg0, arg1, _temp_reg))
      {
        SQ_ASSERT(traps == 0);
        swap_values(result(), _temp_reg);
        return true;
      }
      goto dispatch_next;
    }
    L_OP_RESUME:
    {
      SYNC_IP();
      if (sq_type(STK(arg1)) != OT_GENERATOR)
      {
        Raise_Error("trying to resume a '%s',only genenerator can be resumed", GetTypeName(STK(arg1)));
        goto exception_trap;
      }
      SQObjectPtr gen = STK(arg1);
      if (!_generator(gen)->Resume(this, TARGET)) goto exception_trap;
      traps += ci->_etraps;
      goto dispatch_next;
    }
    L_OP_PREFOREACH:
    {
      STK(arg2).Null();
      STK(arg2 + 1).Null();
      STK(arg2 + 2).Null();
      int tojump;
      SQObjectPtr container = STK(arg0);
      if (!PROTECT(FOREACH_OP(container, STK(arg2), STK(arg2 + 1), STK(arg2 + 2), 2, tojump))) goto exception_trap;
      if (tojump == 0)
      {
        // A generator was resumed: its frame is current and its traps count in this run again, as after a resume.
        traps += ci->_etraps;
        goto dispatch_next;
      }
      if (tojump == 1)
        ip++;
      else if (tojump == 2)
        ip += arg1;
      goto dispatch_same;
    }
    L_OP_POSTFOREACH:
      SQ_ASSERT(sq_type(STK(arg0)) == OT_GENERATOR);
      if (sq_type(STK(arg0)) == OT_GENERATOR && _generator(STK(arg0))->_state == SQGenerator::eDead) ip += arg1;
      DISPATCH();
    L_OP_FOREACH:
    {
      SQObjectPtr container = STK(arg0);
      const unsigned iterslot = arg2;
      const SQInt32 dist = arg1;
      bool isGenerator = sq_type(container) == OT_GENERATOR;
      // A yield of the generator comes back one word before the loop body.
      if (isGenerator) ip += dist - 1;
      int tojump;
      if (!PROTECT(FOREACH_OP(container, STK(iterslot), STK(iterslot + 1), STK(iterslot + 2), 2, tojump)))
        goto exception_trap;
      SQ_ASSERT((tojump == 0 && isGenerator) || (tojump != 0 && !isGenerator));
      if (tojump == 0)
      {
        traps += ci->_etraps;
        goto dispatch_next;
      }
      if (tojump == 1) ip += dist;
      goto dispatch_same;
    }
    L_OP_CLONE:
    {
      SQObjectPtr copy;
      if (!PROTECT(Clone(STK(arg1), copy))) goto exception_trap;
      TARGET = std::move(copy);
      goto dispatch_same;
    }
    L_OP_TYPEOF:
      if (!PROTECT(TypeOf(STK(arg1), TARGET))) goto exception_trap;
      DISPATCH();
    L_OP_PUSHTRAP:
      _trapstack.push_back(TrapRecord{_stackbase, _top, ip + arg1, SQInteger(arg0)});
      traps++;
      ci->_etraps++;
      DISPATCH();
    L_OP_POPTRAP:
      for (unsigned i = 0; i < arg0; i++) _trapstack.pop_back();
      traps -= arg0;
      ci->_etraps -= SQInt32(arg0);
      DISPATCH();
    L_OP_THROW:
      Raise_Error(STK(arg0));
      goto sync_exception_trap;
    L_OP_NEWSLOTA:
      if (!PROTECT(NewSlot(STK(arg1), STK(arg2), STK(arg3), (arg0 & 2) != 0))) goto exception_trap;
      DISPATCH();
    L_OP_GETBASE:
    {
      SQClass *baseclass = _closure(ci->_closure)->_base;
      if (baseclass)
        TARGET = baseclass;
      else
        TARGET.Null();
      DISPATCH();
    }
    L_OP_CLOSE:
      if (_openouters) CloseOuters(&STK(arg1));
      DISPATCH();
    L_OP_LOADCALLEE:
    {
      // A script frame's callee is a closure: its reference is counted without a type test.
      SQObjectPtr &t = TARGET;
      SQObject old = t;
      sq_copy_words(t, ci->_closure).pRefCounted->_uiRef++;
      __Release(old._type, old._unVal);
      if (arg2) assign_value(STK(arg2), STK(arg3));
      DISPATCH();
    }
    L_OP_PATCH_DOCOBJ:
      if (sq_type(_sharedstate->_docstrings) == OT_TABLE)
      {
        SQTable *docs = _table(_sharedstate->_docstrings);
        SQObjectPtr oldkey{SQUserPointer(intptr_t(arg1))}, doc;
        if (docs->Get(oldkey, doc))
        {
          docs->NewSlot(SQObjectPtr(SQUserPointer(_rawval(TARGET))), doc);
          docs->Remove(oldkey);
        }
      }
      goto dispatch_same;
    L_OP_LOAD_STATIC_MEMO:
      TARGET = _closure(ci->_closure)->_function->_staticmemos[arg1];
      ip += (arg2 << 8) | arg3;
      DISPATCH();
    L_OP_SAVE_STATIC_MEMO:
    {
      SQFunctionProto *fp = _closure(ci->_closure)->_function;
      SQObjectPtr &val = TARGET;
      switch (sq_type(val))
      {
      case OT_ARRAY:
      case OT_TABLE:
      case OT_INSTANCE:
      case OT_CLASS:
      case OT_USERDATA:
        val._flags |= SQOBJ_FLAG_IMMUTABLE;
        break;
      default:
        break;
      }
      SQObjectPtr &memo = fp->_staticmemos[arg1];
      // A memo stored again drops the host reference of the value it replaces.
      if (ISREFCOUNTED(sq_type(memo)) && _sharedstate->_hostrefs.GetRefCount(memo))
        _sharedstate->_hostrefs.Release(memo);
      memo = val;
      if (ISREFCOUNTED(sq_type(memo))) _sharedstate->_hostrefs.AddRef(memo);
      SQInstruction *head = ip - ((arg2 << 8) | arg3);
      if (head->_arg0 != arg0) STK(head->_arg0) = memo;
      head->op = _OP_LOAD_STATIC_MEMO;
      DISPATCH();
    }
    L_OP_FREEZE:
      STK(arg1)._flags |= SQOBJ_FLAG_IMMUTABLE;
      TARGET = STK(arg1);
      DISPATCH();
    L_OP_CHECK_TYPE:
    {
      const SQObjectPtr &o = TARGET;
      if (!sq_typemask_accepts(SQUnsignedInteger32(arg1), sq_type(o)))
      {
        char expected[160];
        sq_stringify_type_mask(expected, int(sizeof(expected)), unsigned(arg1));
        Raise_Error("type '%s' differs from the declared type '%s'", GetTypeName(o), expected);
        goto sync_exception_trap;
      }
      DISPATCH();
    }
    // A computed goto runs no destructors: handlers with locals that own values leave through these labels.
    dispatch_same:
      DISPATCH();
    // After a call, a return, a generator step or a caught error: the current frame may be another one.
    dispatch_next:
      RELOAD_FRAME();
      DISPATCH();
    L_OP_DATA_NOP:
    L_SKIP:
      DISPATCH();

    // A failure raised by the handler itself: the frame does not know where it failed yet.
    sync_exception_trap:
      SYNC_IP();
    exception_trap:
    {
      CHECK_IP_SYNCED();
      SQObjectPtr currerror = _lasterror;
      SQInteger last_top = _top;
      if (!sq_isnull(currerror) && (_sharedstate->_notifyallexceptions || (traps == 0 && raiseerror)))
        CallErrorHandler(currerror);
      bool caught = false;
      while (ci)
      {
        if (ci->_etraps > 0)
        {
          TrapRecord tr = _trapstack.top();
          _trapstack.pop_back();
          ci->_ip = tr._ip;
          _top = tr._stacksize;
          _stackbase = tr._stackbase;
          _stack._vals[_stackbase + tr._extarget] = currerror;
          traps--;
          ci->_etraps--;
          NullSlotsDownToTop(last_top);
          caught = true;
          break;
        }
        if (_debughook)
          for (SQInt32 n = 0; n < ci->_ncalls; n++) CallDebugHook('r');
        if (ci->_generator) ci->_generator->Kill();
        bool root = ci->_root;
        LeaveFrame();
        if (root) break;
      }
      if (caught) goto dispatch_next;
      _lasterror = currerror;
      return false;
    }
    }
#undef DISPATCH
#undef LEAN_RETURN
#undef _i_
#undef arg0
#undef arg1
#undef arg2
#undef arg3
  }
}

template bool SQVM::Execute<false>(SQObjectPtr &, SQInteger, SQInteger, SQObjectPtr &, SQUnsignedInteger,
                                   ExecutionType);
template bool SQVM::Execute<true>(SQObjectPtr &, SQInteger, SQInteger, SQObjectPtr &, SQUnsignedInteger, ExecutionType);
