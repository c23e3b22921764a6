// Operators and conversions: arithmetic in wrapping 64-bit integers and single-precision floats, bitwise
// operators, negation, increments, concatenation, string forms, type names, comparison, equality and truth.
#include "sqarray.h"
#include "sqclass.h"
#include "sqvm.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace
{
// Writes the decimal text of v (as %ld prints it) ending at end; returns where it starts.
char *format_integer(SQInteger v, char *end)
{
  // Negating in unsigned arithmetic keeps INT64_MIN correct: its magnitude 9223372036854775808
  // does not fit the signed type.
  SQUnsignedInteger u = v < 0 ? SQUnsignedInteger(0) - SQUnsignedInteger(v) : SQUnsignedInteger(v);
  char *p = end;
  // Digits are written from the last to the first, and the do loop yields one digit for 0. At most
  // 19 digits and a sign are needed, which fits the callers' 24 bytes. No terminator is written,
  // so callers take the length from the two pointers.
  do
  {
    *--p = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--p = '-';
  return p;
}

// The metamethod of a table, user data or instance with a delegate.
inline bool get_metamethod(SQVM *v, const SQObject &o, SQMetaMethod mm, SQObjectPtr &closure)
{
  return (sq_type(o) & SQOBJECT_DELEGABLE) && _delegable(o)->_delegate && _delegable(o)->GetMetaMethod(v, mm, closure);
}

// Turns the sign of r into 0 or 1 for the relational operators and passes r through for CMP_3W.
// With r = -1, CMP_L gives 1, CMP_GE gives 0 and CMP_3W gives -1.
inline bool cmp_result(CmpOP op, SQInteger r, SQInteger &res)
{
  switch (op)
  {
  case CMP_G:
    res = r > 0;
    return true;
  case CMP_GE:
    res = r >= 0;
    return true;
  case CMP_L:
    res = r < 0;
    return true;
  case CMP_LE:
    res = r <= 0;
    return true;
  case CMP_3W:
    res = r;
    return true;
  }
  SQ_ASSERT_TEXT("!\"invalid comparison kind\"");
  return false;
}

// A NaN is neither less nor greater, so it yields 0 against any number.
inline SQInteger three_way(SQFloat a, SQFloat b)
{
  return a < b ? -1 : a > b ? 1 : 0;
}
} // namespace

// Tries the cases from the most specific on: floats or a mix, two integers, string concatenation,
// then the metamethods. Results go through a local r, so trg may be one of the operands.
bool SQVM::ARITH_OP(SQUnsignedInteger op, SQObjectPtr &trg, const SQObjectPtr &o1, const SQObjectPtr &o2)
{
  SQUnsignedInteger32 tmask = sq_type(o1) | sq_type(o2);
  // With the integer type bit cleared, float with float and float with integer both leave
  // OT_FLOAT, while two integers do not. A mixed pair is therefore computed in single precision.
  if ((tmask & ~SQUnsignedInteger32(_RT_INTEGER)) == OT_FLOAT)
  {
    SQFloat f1 = sq_tofloat(o1), f2 = sq_tofloat(o2), r;
    switch (op)
    {
    case '+':
      r = f1 + f2;
      break;
    case '-':
      r = f1 - f2;
      break;
    case '*':
      r = f1 * f2;
      break;
    case '/':
      // Written as a negation so that a NaN divisor is refused along with 0.0 and -0.0, as both
      // comparisons are false for it.
      if (!(f2 < 0.0f || f2 > 0.0f))
      {
        Raise_Error("float division by zero");
        return false;
      }
      r = f1 / f2;
      break;
    case '%':
      if (!(f2 < 0.0f || f2 > 0.0f))
      {
        Raise_Error("float modulo by zero");
        return false;
      }
      r = fmodf(f1, f2);
      break;
    default:
      return ArithMetaMethod(SQInteger(op), o1, o2, trg);
    }
    trg = r;
    return true;
  }
  if (tmask == OT_INTEGER)
  {
    SQInteger i1 = _integer(o1), i2 = _integer(o2), r;
    switch (op)
    {
    case '+':
      // Going through unsigned makes overflow wrap, where signed overflow is undefined in C++:
      // INT64_MAX + 1 gives INT64_MIN.
      r = SQInteger(SQUnsignedInteger(i1) + SQUnsignedInteger(i2));
      break;
    case '-':
      r = SQInteger(SQUnsignedInteger(i1) - SQUnsignedInteger(i2));
      break;
    case '*':
      r = SQInteger(SQUnsignedInteger(i1) * SQUnsignedInteger(i2));
      break;
    case '/':
      if (i2 == 0)
      {
        Raise_Error("integer division by zero");
        return false;
      }
      // The quotient would be 2^63, one more than the largest integer, and the division is
      // undefined in C++.
      if (i2 == -1 && i1 == INT64_MIN)
      {
        Raise_Error("integer overflow");
        return false;
      }
      // Division truncates toward zero: -7 / 2 is -3, and -7 % 2 is -1.
      r = i1 / i2;
      break;
    case '%':
      if (i2 == 0)
      {
        Raise_Error("integer modulo by zero");
        return false;
      }
      // Any remainder by -1 is 0; answering directly avoids INT64_MIN % -1, which is undefined in
      // C++.
      r = i2 == -1 ? 0 : i1 % i2;
      break;
    default:
      return ArithMetaMethod(SQInteger(op), o1, o2, trg);
    }
    trg = r;
    return true;
  }
  // One string operand is enough for concatenation, so this comes before any _add of the other
  // operand.
  if (op == '+' && (sq_type(o1) == OT_STRING || sq_type(o2) == OT_STRING)) return StringCat(o1, o2, trg);
  return ArithMetaMethod(SQInteger(op), o1, o2, trg);
}

// Consults the left operand alone: a table with _mul handles t * 3, whereas 3 * t ends in the
// error below.
bool SQVM::ArithMetaMethod(SQInteger op, const SQObjectPtr &o1, const SQObjectPtr &o2, SQObjectPtr &dest)
{
  SQMetaMethod mm;
  switch (op)
  {
  case '+':
    mm = MT_ADD;
    break;
  case '-':
    mm = MT_SUB;
    break;
  case '*':
    mm = MT_MUL;
    break;
  case '/':
    mm = MT_DIV;
    break;
  default:
    mm = MT_MODULO;
    break;
  }
  SQObjectPtr closure;
  if (get_metamethod(this, o1, mm, closure))
  {
    Push(o1);
    Push(o2);
    return CallMetaMethod(closure, mm, 2, dest);
  }
  Raise_Error("arith op %c on between '%s' and '%s'", char(op), GetTypeName(o1), GetTypeName(o2));
  return false;
}

bool SQVM::BW_OP(SQUnsignedInteger op, SQObjectPtr &trg, const SQObjectPtr &o1, const SQObjectPtr &o2)
{
  // Each type has its own bit, so the combined tag equals OT_INTEGER just when both operands are
  // integers.
  if ((sq_type(o1) | sq_type(o2)) != OT_INTEGER)
  {
    Raise_Error("bitwise op between '%s' and '%s'", GetTypeName(o1), GetTypeName(o2));
    return false;
  }
  SQInteger i1 = _integer(o1), i2 = _integer(o2), r;
  switch (op)
  {
  case BW_AND:
    r = i1 & i2;
    break;
  case BW_OR:
    r = i1 | i2;
    break;
  case BW_XOR:
    r = i1 ^ i2;
    break;
  case BW_SHIFTL:
    // Masking keeps the count in 0 to 63, as larger or negative shifts are undefined: a count of
    // 65 shifts by 1 and -1 shifts by 63.
    r = SQInteger(SQUnsignedInteger(i1) << (i2 & 63));
    break;
  case BW_SHIFTR:
    // The signed shift copies the sign bit, so -8 >> 1 is -4; the unsigned one below fills with
    // zeros, so -1 shifted by 60 gives 15.
    r = i1 >> (i2 & 63);
    break;
  case BW_USHIFTR:
    r = SQInteger(SQUnsignedInteger(i1) >> (i2 & 63));
    break;
  default:
    Raise_Error("internal vm error bitwise op failed");
    return false;
  }
  trg = r;
  return true;
}

bool SQVM::NEG_OP(SQObjectPtr &trg, const SQObjectPtr &o)
{
  switch (sq_type(o))
  {
  case OT_INTEGER:
    // Wraps like the other integer operators: negating INT64_MIN gives INT64_MIN again.
    trg = SQInteger(0 - SQUnsignedInteger(_integer(o)));
    return true;
  case OT_FLOAT:
  {
    // The sign bit alone: -0.0 from 0.0, a NaN keeps its payload.
    SQObjectPtr r(_float(o));
    _rawval(r) ^= 0x80000000u;
    trg = std::move(r);
    return true;
  }
  default:
    break;
  }
  SQObjectPtr closure;
  if (get_metamethod(this, o, MT_UNM, closure))
  {
    Push(o);
    // The result lands in _temp_reg first and is swapped in on success, so a failed _unm does not
    // touch trg.
    if (!CallMetaMethod(closure, MT_UNM, 1, _temp_reg)) return false;
    std::swap(trg, _temp_reg);
    return true;
  }
  Raise_Error("attempt to negate a %s", GetTypeName(o));
  return false;
}

// Postfix increment of a local. The sum is computed aside, so a failure changes neither target nor
// a. With a = 5 and incr = 1, target gets 5 and a gets 6.
bool SQVM::PLOCAL_INC(SQInteger op, SQObjectPtr &target, SQObjectPtr &a, SQObjectPtr &incr)
{
  SQObjectPtr r;
  if (!ARITH_OP(SQUnsignedInteger(op), r, a, incr)) return false;
  target = a;
  a = std::move(r);
  return true;
}

// Increments a member, working directly on its storage when there is some. Otherwise it reads
// through GetImpl and writes through Set, so delegates and metamethods take part.
bool SQVM::DerefInc(SQInteger op, SQObjectPtr &target, SQObjectPtr &self, SQObjectPtr &key, SQObjectPtr &incr,
                    bool postfix)
{
  if (sq_isfrozen(self))
  {
    Raise_Error("trying to modify immutable '%s'", GetTypeName(self));
    return false;
  }
  // Gives the address of the member inside its container, or nullptr for an absent key, a method,
  // an index out of range or a type without slots. The address holds until the container changes,
  // which is why this is a lambda that can be called twice.
  auto storage = [&]() -> SQObjectPtr *
  {
    switch (sq_type(self))
    {
    case OT_INSTANCE:
    {
      SQObjectPtr member;
      if (_instance(self)->_class->_members->Get(key, member) && _isfield(member))
        return &_instance(self)->_values[_member_idx(member)];
      return nullptr;
    }
    case OT_TABLE:
    {
      SQTable::_HashNode *n = _table(self)->_Get(key);
      return n ? &n->val : nullptr;
    }
    case OT_ARRAY:
    {
      SQArray *a = _array(self);
      if (!sq_isnumeric(key)) return nullptr;
      SQUnsignedInteger idx = SQUnsignedInteger(sq_tointeger(key));
      return idx < SQUnsignedInteger(a->Size()) ? &a->_values[uint32_t(idx)] : nullptr;
    }
    default:
      return nullptr;
    }
  };
  SQObjectPtr old, r;
  SQObjectPtr *slot = storage();
  if (slot)
    old = _realval(*slot);
  else if (GetImpl(self, key, old, 0) != GET_FOUND)
    return false;
  if (!ARITH_OP(SQUnsignedInteger(op), r, old, incr)) return false;
  // A metamethod of the arithmetic may have moved or removed the storage: it is looked up again.
  if (slot) slot = storage();
  // If the storage was there at first but is gone now, the write falls to Set, which can fail with
  // an index error.
  if (slot)
    *slot = r;
  else if (!Set(self, key, r))
    return false;
  // The postfix form yields the value before the step, the prefix form the one after.
  target = postfix ? std::move(old) : std::move(r);
  return true;
}

bool SQVM::StringCat(const SQObjectPtr &str, const SQObjectPtr &obj, SQObjectPtr &dest)
{
  // Strings and integers give their text without an intermediate string.
  SQObjectPtr a, b;
  // at and bt point into these buffers or into the strings held by a and b, so all of them must
  // outlive the copying below.
  char adigits[24], bdigits[24];
  const SQChar *at, *bt;
  SQInteger l, r;
  if (sq_type(str) == OT_INTEGER)
  {
    at = format_integer(_integer(str), adigits + sizeof(adigits));
    l = adigits + sizeof(adigits) - at;
  }
  else
  {
    if (!ToString(str, a)) return false;
    at = _stringval(a);
    l = _string(a)->_len;
  }
  if (sq_type(obj) == OT_INTEGER)
  {
    bt = format_integer(_integer(obj), bdigits + sizeof(bdigits));
    r = bdigits + sizeof(bdigits) - bt;
  }
  else
  {
    if (!ToString(obj, b)) return false;
    bt = _stringval(b);
    r = _string(b)->_len;
  }
  // Requested after both conversions, since ToString formats floats in this same pad. For "ab" and
  // 12, l and r are 2 and the result has length 4.
  SQChar *buf = _sharedstate->GetScratchPad(l + r + 1);
  memcpy(buf, at, size_t(l));
  memcpy(buf + l, bt, size_t(r));
  // The explicit length keeps zero bytes that lie inside either string.
  dest = SQString::Create(_sharedstate, buf, l + r);
  return true;
}

bool SQVM::ToString(const SQObjectPtr &o, SQObjectPtr &res)
{
  SQChar *buf;
  switch (sq_type(o))
  {
  case OT_STRING:
    res = o;
    return true;
  case OT_NULL:
    res = SQString::Create(_sharedstate, "null");
    return true;
  case OT_BOOL:
    res = SQString::Create(_sharedstate, _integer(o) ? "true" : "false");
    return true;
  case OT_INTEGER:
  {
    char digits[24], *end = digits + sizeof(digits);
    char *start = format_integer(_integer(o), end);
    res = SQString::Create(_sharedstate, start, end - start);
    return true;
  }
  case OT_FLOAT:
    buf = _sharedstate->GetScratchPad(50);
    // %g keeps six significant digits and drops a trailing fraction of zeros: 1.0 prints as 1 and
    // 1234567.0 as 1.23457e+06.
    snprintf(buf, 50, "%g", double(_float(o)));
    // A decimal comma of the host's locale never reaches scripts.
    for (SQChar *p = buf; *p; p++)
      if (*p == ',') *p = '.';
    res = SQString::Create(_sharedstate, buf);
    return true;
  default:
    break;
  }
  // self keeps the value alive and unchanged if res is the same object as o, because the
  // metamethod's result is written to res before the fallback below uses self.
  SQObjectPtr closure, self = o;
  if (get_metamethod(this, self, MT_TOSTRING, closure))
  {
    Push(self);
    if (!CallMetaMethod(closure, MT_TOSTRING, 1, res)) return false;
    // A _tostring that returns something other than a string is ignored, and the generic type and
    // address form is used.
    if (sq_type(res) == OT_STRING) return true;
  }
  buf = _sharedstate->GetScratchPad(66);
  snprintf(buf, 66, "(%s : 0x%p)", GetTypeName(self), (void *)_rawval(self));
  res = SQString::Create(_sharedstate, buf);
  return true;
}

bool SQVM::TypeOf(const SQObjectPtr &obj1, SQObjectPtr &dest)
{
  SQObjectPtr closure;
  if (get_metamethod(this, obj1, MT_TYPEOF, closure))
  {
    Push(obj1);
    return CallMetaMethod(closure, MT_TYPEOF, 1, dest);
  }
  dest = SQString::Create(_sharedstate, GetTypeName(obj1));
  return true;
}

// Orders two values, with a negative, zero or positive res. Mixed numbers compare as floats and
// null sorts below other types; other mixed types raise a compare error.
bool SQVM::ObjCmp(const SQObjectPtr &o1, const SQObjectPtr &o2, SQInteger &res)
{
  SQObjectType t1 = sq_type(o1), t2 = sq_type(o2);
  if (t1 != t2)
  {
    // Single precision has 24 significant bits, so the integer 16777217 compares equal to the
    // float 16777216.0.
    if (sq_isnumeric(o1) && sq_isnumeric(o2))
      res = three_way(sq_tofloat(o1), sq_tofloat(o2));
    else if (t1 == OT_NULL)
      res = -1;
    else if (t2 == OT_NULL)
      res = 1;
    else
    {
      Raise_CompareError(o1, o2);
      return false;
    }
    return true;
  }
  // Identical objects are equal without a call to _cmp.
  if (_rawval(o1) == _rawval(o2))
  {
    res = 0;
    return true;
  }
  SQObjectPtr closure;
  switch (t1)
  {
  case OT_STRING:
  {
    // As strcmp, the difference of the first differing bytes (a missing byte counts as 0), but over the whole
    // content: zero bytes inside compare like any other byte, and a string that only adds zero bytes is greater.
    SQString *a = _string(o1), *b = _string(o2);
    const unsigned char *pa = (const unsigned char *)a->_val, *pb = (const unsigned char *)b->_val;
    SQInteger n = a->_len < b->_len ? a->_len : b->_len, i = 0;
    while (i < n && pa[i] == pb[i]) ++i;
    // -1 marks a string that has ended. For "ab" and "abc", i stops at 2, ca is -1 and cb is 99,
    // so res is -99. If the extra byte is zero, res is -1, which keeps the shorter string smaller.
    SQInteger ca = i < a->_len ? pa[i] : -1, cb = i < b->_len ? pb[i] : -1;
    res = ca == cb ? 0 : ca < 0 ? (cb ? -cb : -1) : cb < 0 ? (ca ? ca : 1) : ca - cb;
    return true;
  }
  case OT_INTEGER:
  case OT_BOOL:
    // Equal values were caught by the raw comparison above, so two outcomes remain.
    res = _integer(o1) > _integer(o2) ? 1 : -1;
    return true;
  case OT_FLOAT:
    res = _float(o1) < _float(o2) ? -1 : 1;
    return true;
  default:
    break;
  }
  if (get_metamethod(this, o1, MT_CMP, closure))
  {
    SQObjectPtr r;
    Push(o1);
    Push(o2);
    if (!CallMetaMethod(closure, MT_CMP, 2, r)) return false;
    // Callers read res as an integer, so a _cmp that returns a float or null is an error and is
    // not converted.
    if (sq_type(r) != OT_INTEGER)
    {
      Raise_Error("_cmp must return an integer");
      return false;
    }
    res = _integer(r);
    return true;
  }
  Raise_CompareError(o1, o2);
  return false;
}

// Compares with an integer constant that is not wrapped in an object; one is built just for the
// error text. Two integers compare exactly, while against a float the constant is rounded to
// single precision.
bool SQVM::ObjCmpI(const SQObjectPtr &o1, SQInteger i, SQInteger &res)
{
  switch (sq_type(o1))
  {
  case OT_INTEGER:
    res = _integer(o1) < i ? -1 : _integer(o1) > i ? 1 : 0;
    return true;
  case OT_FLOAT:
    res = three_way(_float(o1), SQFloat(i));
    return true;
  case OT_NULL:
    res = -1;
    return true;
  default:
  {
    SQObjectPtr constant(i);
    Raise_CompareError(o1, constant);
    return false;
  }
  }
}

bool SQVM::ObjCmpF(const SQObjectPtr &o1, SQFloat f, SQInteger &res)
{
  switch (sq_type(o1))
  {
  case OT_INTEGER:
  case OT_FLOAT:
    res = three_way(sq_tofloat(o1), f);
    return true;
  case OT_NULL:
    res = -1;
    return true;
  default:
  {
    SQObjectPtr constant(f);
    Raise_CompareError(o1, constant);
    return false;
  }
  }
}

// The three-way operator gives an integer and the others a boolean: 1 <=> 2 is -1, 1 < 2 is true.
bool SQVM::CMP_OP(CmpOP op, const SQObjectPtr &o1, const SQObjectPtr &o2, SQObjectPtr &res)
{
  SQInteger r, v;
  if (!ObjCmp(o1, o2, r) || !cmp_result(op, r, v)) return false;
  if (op == CMP_3W)
    res = v;
  else
    res = v != 0;
  return true;
}

bool SQVM::CMP_OP_RES(CmpOP op, const SQObjectPtr &o1, const SQObjectPtr &o2, int &res)
{
  SQInteger r, v;
  if (!ObjCmp(o1, o2, r) || !cmp_result(op, r, v)) return false;
  res = int(v);
  return true;
}

bool SQVM::CMP_OP_RESI(CmpOP op, const SQObjectPtr &o1, SQInteger i, int &res)
{
  SQInteger r, v;
  if (!ObjCmpI(o1, i, r) || !cmp_result(op, r, v)) return false;
  res = int(v);
  return true;
}

bool SQVM::CMP_OP_RESF(CmpOP op, const SQObjectPtr &o1, SQFloat f, int &res)
{
  SQInteger r, v;
  if (!ObjCmpF(o1, f, r) || !cmp_result(op, r, v)) return false;
  res = int(v);
  return true;
}

// Equality cannot fail and calls no metamethod: unrelated types are simply unequal. Strings
// compare by address, which works because the VM keeps one object per distinct content.
bool SQVM::IsEqual(const SQObjectPtr &o1, const SQObjectPtr &o2)
{
  if (sq_type(o1) == sq_type(o2))
  {
    // Floats go by value and not by bits, so 0.0 equals -0.0.
    if (sq_type(o1) == OT_FLOAT) return !(_float(o1) < _float(o2) || _float(o1) > _float(o2));
    return _rawval(o1) == _rawval(o2);
  }
  if (sq_isnumeric(o1) && sq_isnumeric(o2))
  {
    SQFloat a = sq_tofloat(o1), b = sq_tofloat(o2);
    return !(a < b || a > b);
  }
  return false;
}
