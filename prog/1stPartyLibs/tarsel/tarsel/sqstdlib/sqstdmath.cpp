// The math library on the VM's 32-bit floats, the shared LCG generator and the FNV-1a deep hash.
#include "sqstdmath.h"

#include <sqobject.h>
#include <sqstate.h>
#include <sqstring.h>
#include <sqvm.h>

#include <math.h>
#include <string.h>

#include <chrono>

namespace
{
// Arguments start at slot 2, since slot 1 holds this. An integer argument is narrowed to a 32-bit
// float, so above 2^24 it can lose its low digits: 16777217 arrives as 16777216.
SQFloat float_arg(HSQUIRRELVM v, SQInteger idx)
{
  SQFloat f = 0;
  sq_getfloat(v, idx, &f);
  return f;
}

// Defines a native function whose expr is written in terms of x. The returned 1 tells the VM that
// one result lies on the stack.
#define SINGLE_ARG_FUNC(name, expr)                                                                                    \
  SQInteger math_##name(HSQUIRRELVM v)                                                                                 \
  {                                                                                                                    \
    SQFloat x = float_arg(v, 2);                                                                                       \
    sq_pushfloat(v, SQFloat(expr));                                                                                    \
    return 1;                                                                                                          \
  }

#define TWO_ARGS_FUNC(name, expr)                                                                                      \
  SQInteger math_##name(HSQUIRRELVM v)                                                                                 \
  {                                                                                                                    \
    SQFloat a = float_arg(v, 2), b = float_arg(v, 3);                                                                  \
    sq_pushfloat(v, SQFloat(expr));                                                                                    \
    return 1;                                                                                                          \
  }

// The answers of asin and acos outside [-1, 1], where the C functions give NaN: asin(1.5) gives
// kHalfPi and acos(-2) gives kPi. A NaN argument fails both comparisons and reaches the C
// function.
const SQFloat kPi = 3.14159265358979323846f;
const SQFloat kHalfPi = 1.57079632679489661923f;

// All of these push a float, the rounding ones too: floor(2.7) gives 2.0, not the integer 2.
SINGLE_ARG_FUNC(sqrt, sqrtf(x))
SINGLE_ARG_FUNC(sin, sinf(x))
SINGLE_ARG_FUNC(cos, cosf(x))
SINGLE_ARG_FUNC(asin, x<-1 ? -kHalfPi : x> 1 ? kHalfPi : asinf(x))
SINGLE_ARG_FUNC(acos, x<-1 ? kPi : x> 1 ? 0.0f : acosf(x))
SINGLE_ARG_FUNC(log, logf(x))
SINGLE_ARG_FUNC(log10, log10f(x))
SINGLE_ARG_FUNC(tan, tanf(x))
SINGLE_ARG_FUNC(atan, atanf(x))
TWO_ARGS_FUNC(atan2, atan2f(a, b))
TWO_ARGS_FUNC(pow, powf(a, b))
SINGLE_ARG_FUNC(floor, floorf(x))
SINGLE_ARG_FUNC(ceil, ceilf(x))
SINGLE_ARG_FUNC(round, roundf(x))
SINGLE_ARG_FUNC(exp, expf(x))
SINGLE_ARG_FUNC(fabs, fabsf(x))

SQInteger math_abs(HSQUIRRELVM v)
{
  // The argument keeps its type: a float gives a float and an integer stays an integer, whereas
  // fabs converts to float first.
  if (sq_gettype(v, 2) == OT_FLOAT)
  {
    sq_pushfloat(v, fabsf(float_arg(v, 2)));
    return 1;
  }
  SQInteger i = 0;
  sq_getinteger(v, 2, &i);
  // two's complement negation: the smallest integer stays as it is
  sq_pushinteger(v, i < 0 ? SQInteger(0 - SQUnsignedInteger(i)) : i);
  return 1;
}

SQInteger math_srand(HSQUIRRELVM v)
{
  SQInteger seed = 0;
  sq_getinteger(v, 2, &seed);
  // Only the low 32 bits of the seed count, so 4294967297 seeds like 1. The state lies in the
  // shared state, so VMs that share it draw from one sequence.
  v->_sharedstate->_randstate = SQUnsignedInteger32(seed);
  return 0;
}

SQInteger math_rand(HSQUIRRELVM v)
{
  SQUnsignedInteger32 &state = v->_sharedstate->_randstate;
  // The unsigned multiplication wraps modulo 2^32, which the generator relies on. The low bits of
  // such a generator repeat quickly, so the high half is folded into them, and the mask keeps the
  // result non-negative. From state 0 the new state is 1013904223 and the result 1013894961.
  state = state * 1664525u + 1013904223u;
  sq_pushinteger(v, SQInteger((state ^ (state >> 16)) & 0x7fffffffu));
  return 1;
}

// The chosen argument of min (sign -1) or max (sign 1): an earlier one wins among equals.
SQInteger pick_extreme(HSQUIRRELVM v, SQInteger sign)
{
  // best is a stack slot, not a value, so the winner is pushed as the original object with its own
  // type. For min(4, 2, 9) slot 3 beats slot 2, because the negative comparison times -1 is
  // positive, and 9 then loses to it.
  SQInteger top = sq_gettop(v), best = 2;
  for (SQInteger i = 3; i <= top; i++)
  {
    SQObjectType t = sq_gettype(v, i);
    if (t != OT_INTEGER && t != OT_FLOAT)
    {
      sq_throwparamtypeerror(v, i - 1, _RT_INTEGER | _RT_FLOAT, t); // the VM counts from this = 0
      return SQ_ERROR;
    }
    HSQOBJECT a, b;
    sq_getstackobj(v, i, &a);
    sq_getstackobj(v, best, &b);
    SQInteger res = 0;
    if (!sq_cmpraw(v, a, b, res)) return sq_throwerror(v, "Internal error, comparison failed");
    if (res * sign > 0) best = i;
  }
  sq_push(v, best);
  return 1;
}

SQInteger math_min(HSQUIRRELVM v)
{
  return pick_extreme(v, -1);
}

SQInteger math_max(HSQUIRRELVM v)
{
  return pick_extreme(v, 1);
}

SQInteger math_clamp(HSQUIRRELVM v)
{
  HSQOBJECT x, lo, hi;
  sq_getstackobj(v, 2, &x);
  sq_getstackobj(v, 3, &lo);
  sq_getstackobj(v, 4, &hi);
  SQInteger res = 0;
  // The bounds are compared first, so a reversed range is an error whatever x is; equal bounds are
  // accepted. The result is one of the three arguments unchanged: clamp(5, 1, 3) pushes slot 4.
  if (!sq_cmpraw(v, lo, hi, res)) return sq_throwerror(v, "Internal error, comparison failed");
  if (res > 0) return sq_throwerror(v, "Invalid clamp range: min>max");
  if (!sq_cmpraw(v, x, lo, res)) return sq_throwerror(v, "Internal error, comparison failed");
  if (res < 0)
  {
    sq_push(v, 3);
    return 1;
  }
  if (!sq_cmpraw(v, x, hi, res)) return sq_throwerror(v, "Internal error, comparison failed");
  sq_push(v, res > 0 ? 4 : 2);
  return 1;
}

// The 64-bit FNV-1a constants. The hash below xors in a whole word per multiplication instead of
// one byte, so its results differ from those of a bytewise FNV-1a.
const SQHash kFnvBasis = 0xcbf29ce484222325ull;
const SQHash kFnvPrime = 0x100000001b3ull;

// The hash of the value at idx mixed into seed, down to depth levels; false with the error set.
bool hash_value(HSQUIRRELVM v, SQInteger idx, SQHash seed, int depth, SQHash &out)
{
  // At depth 0 the seed passes through untouched, so children add nothing. A hash of depth 1
  // therefore gives every array the same value, whatever it holds. The limit is also what ends the
  // recursion on a container that contains itself.
  if (depth <= 0)
  {
    out = seed;
    return true;
  }
  HSQOBJECT o;
  sq_getstackobj(v, idx, &o);
  // The type goes in first: integer 0, 0.0, false and null all mix in a zero payload and differ
  // only through this step.
  SQHash h = (seed ^ SQHash(uint32_t(o._type))) * kFnvPrime;
  switch (o._type)
  {
  case OT_STRING:
    // the VM's cached string hash, which samples long strings: not a hash of the whole content
    h = (h ^ SQHash(o._unVal.pString->_len)) * kFnvPrime;
    h = (h ^ o._unVal.pString->_hash) * kFnvPrime;
    break;
  case OT_FLOAT:
  {
    uint32_t b;
    memcpy(&b, &o._unVal.fFloat, 4);
    h = (h ^ SQHash(b ^ (b >> 21))) * kFnvPrime;
    break;
  }
  case OT_INTEGER:
    h = (h ^ SQHash(o._unVal.nInteger)) * kFnvPrime;
    break;
  case OT_BOOL:
    h = (h ^ SQHash(sq_objtobool(&o) ? 1 : 0)) * kFnvPrime;
    break;
  case OT_NULL:
    h = (h ^ 0) * kFnvPrime;
    break;
  case OT_ARRAY:
  {
    SQInteger n = sq_getsize(v, idx);
    for (SQInteger i = 0; i < n; i++)
    {
      sq_pushobj(v, o);
      sq_pushinteger(v, i);
      if (SQ_FAILED(sq_rawget(v, -2)))
      {
        sq_poptop(v);
        continue;
      }
      // h is passed by value as the seed and by reference as the result, so each element continues
      // from the one before and the order of elements matters.
      bool ok = hash_value(v, sq_gettop(v), h, depth - 1, h);
      sq_pop(v, 2);
      if (!ok) return false;
    }
    break;
  }
  case OT_TABLE:
  case OT_CLASS:
  case OT_INSTANCE:
  {
    sq_pushobj(v, o);
    sq_pushnull(v);
    // The table and the iterator stay on the stack during the loop, and each step adds a key and a
    // value, which must be popped before the next sq_next. The error path therefore pops four
    // entries in all.
    while (SQ_SUCCEEDED(sq_next(v, -2)))
    {
      SQInteger top = sq_gettop(v);
      bool ok = hash_value(v, top - 1, h, depth - 1, h) && hash_value(v, top, h, depth - 1, h);
      sq_pop(v, 2);
      if (!ok)
      {
        sq_pop(v, 2);
        return false;
      }
    }
    sq_pop(v, 2);
    break;
  }
  default:
    sq_throwerror(v, "unsupported type for hashing");
    return false;
  }
  // Multiplication carries changes only upwards, so the high bits are folded back into the low
  // ones, once at each nesting level.
  out = h ^ (h >> 15);
  return true;
}

SQInteger push_hash(HSQUIRRELVM v, int depth)
{
  SQHash h = 0;
  if (!hash_value(v, 2, kFnvBasis, depth, h)) return SQ_ERROR;
  // Clearing the top bit keeps the script integer non-negative.
  sq_pushinteger(v, SQInteger(h & 0x7fffffffffffffffull));
  return 1;
}

SQInteger math_hash(HSQUIRRELVM v)
{
  return push_hash(v, 1);
}

SQInteger math_deep_hash(HSQUIRRELVM v)
{
  SQInteger depth = 200;
  if (sq_gettop(v) >= 3) sq_getinteger(v, 3, &depth);
  if (depth < 1) return sq_throwerror(v, "hashing depth must be >= 1");
  // The depth is capped before the cast, as a larger script integer would not fit an int.
  return push_hash(v, depth > 0x7fffffff ? 0x7fffffff : int(depth));
}

struct MathFunction
{
  SQFUNCTION f;
  const SQChar *decl;
  const SQChar *doc;
};

// The null row ends the registration loop. srand and rand lack the pure mark because they change
// the shared state.
const MathFunction mathlib_funcs[] = {
    {math_sqrt, "pure sqrt(x: number): number", "Returns the square root of x"},
    {math_sin, "pure sin(x: number): number", "Returns the sine of x (in radians)"},
    {math_cos, "pure cos(x: number): number", "Returns the cosine of x (in radians)"},
    {math_asin, "pure asin(x: number): number", "Returns the arcsine of x"},
    {math_acos, "pure acos(x: number): number", "Returns the arccosine of x"},
    {math_log, "pure log(x: number): number", "Returns the natural logarithm of x"},
    {math_log10, "pure log10(x: number): number", "Returns the base-10 logarithm of x"},
    {math_tan, "pure tan(x: number): number", "Returns the tangent of x (in radians)"},
    {math_atan, "pure atan(x: number): number", "Returns the arctangent of x"},
    {math_atan2, "pure atan2(y: number, x: number): number",
     "Returns the arctangent of y/x using the signs to determine the quadrant"},
    {math_pow, "pure pow(x: number, y: number): number", "Returns x raised to the power y"},
    {math_floor, "pure floor(x: number): number", "Rounds x downward to the nearest integer"},
    {math_ceil, "pure ceil(x: number): number", "Rounds x upward to the nearest integer"},
    {math_round, "pure round(x: number): number", "Rounds x to the nearest integer"},
    {math_exp, "pure exp(x: number): number", "Returns e raised to the power of x"},
    {math_srand, "srand(seed: int)", "Sets the seed for rand()"},
    {math_rand, "rand(): int", "Returns a random integer in range 0..RAND_MAX"},
    {math_fabs, "pure fabs(x: number): float", "Returns the absolute value of float(x)"},
    {math_abs, "pure abs(x: number): number", "Returns the absolute value of x"},
    {math_min, "pure min(x: number, y: number, ...: number): number", "Returns the minimum value from the arguments"},
    {math_max, "pure max(x: number, y: number, ...: number): number", "Returns the maximum value from the arguments"},
    {math_clamp, "pure clamp(x: number, min: number, max: number): number", "Clamps x to the range [min, max]"},
    {math_hash, "pure hash(obj): int", "Returns a hash value for the given object"},
    {math_deep_hash, "pure deep_hash(obj, [depth: int]): int",
     "Returns a hash value for the given object, hashing nested objects up to the specified depth"},
    {nullptr, nullptr, nullptr}};

// Expects the value on the stack top and the table right below it. The name is pushed above the
// value, but sq_newslot wants the key below it, so the value is copied to the top and its old
// entry removed.
void new_slot(HSQUIRRELVM v, const SQChar *name)
{
  sq_pushstring(v, name, -1);
  sq_push(v, -2);
  sq_remove(v, -3);
  sq_newslot(v, -3, SQFalse);
}
} // namespace

SQRESULT sqstd_register_mathlib(HSQUIRRELVM v)
{
  int onstack = 0;
  SQUnsignedInteger32 c = SQUnsignedInteger32(
      SQUnsignedInteger(std::chrono::system_clock::now().time_since_epoch().count()) ^
      (SQUnsignedInteger(SQUnsignedInteger32(uintptr_t(v->_sharedstate)) * 123u) + uintptr_t(&onstack)));
  c ^= c >> 10;
  // The mix of clock and addresses is added to the state rather than assigned, so whatever was
  // there still counts. Only the address of onstack is used.
  v->_sharedstate->_randstate += c;

  for (const MathFunction *f = mathlib_funcs; f->f; f++)
    sq_new_closure_slot_from_decl_string(v, f->f, 0, f->decl, f->doc);
  // The largest result of rand, which must stay equal to the mask there; it is not the C macro.
  sq_pushinteger(v, 0x7fffffff);
  new_slot(v, "RAND_MAX");
  sq_pushfloat(v, kPi);
  new_slot(v, "PI");
  sq_pushfloat(v, 3.40282347e+38f);
  new_slot(v, "FLT_MAX");
  sq_pushfloat(v, 1.17549435e-38f);
  new_slot(v, "FLT_MIN");
  return SQ_OK;
}
