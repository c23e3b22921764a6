// The script module "korvo.math": class registration, constructors, properties, state, text forms, operators,
// member thunks, the spline builder's script side and the module functions.
#include <bindTarselEx/sqratKorvoMath.h>

#include <bindTarselEx/catmullRomSpline.h>
#include <bindTarselEx/korvoMathFuncs.h>

#include <memory/kor_framemem.h>
#include <sqmodules.h>
#include <sqrat.h>
#include <sqstdaux.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdio.h>

namespace bindtarsel
{
namespace
{
using namespace korvo_math;
using Sqrat::ClassType;
using Builder = CatmullRomSplineBuilder2D;

// The scalar type a value class computes in: its components, in memory order.
template <class T> struct Scalar
{
  using type = float;
};
// The operators treat a value as an array of ScalarOf<T>, so this choice decides their arithmetic.
// Unsigned words give overflow a defined result: 2147483647 + 1 yields the bits of -2147483648,
// where signed addition would be undefined. The stored members stay signed; only the sums pass
// through uint32_t.
template <> struct Scalar<IPoint2>
{
  using type = uint32_t; // integer points wrap modulo 2^32
};
template <> struct Scalar<IPoint3>
{
  using type = uint32_t;
};
template <> struct Scalar<IPoint4>
{
  using type = uint32_t;
};
template <class T> using ScalarOf = typename Scalar<T>::type;
// Derived from the size, so it holds only for a type built purely of ScalarOf<T> components with
// no padding: 12 for TMatrix, 4 for Quat. A class needs a matching Scalar before the operators
// below are bound to it.
template <class T> inline constexpr int component_count = int(sizeof(T) / sizeof(ScalarOf<T>));

template <class T> struct Parts
{
  ScalarOf<T> v[component_count<T>];
};
// Copies bytes instead of casting the pointer, which keeps the reading of signed members as
// uint32_t free of aliasing trouble and leaves the operators working on a detached copy.
template <class T> Parts<T> parts(const T &value)
{
  Parts<T> p;
  memcpy(p.v, &value, sizeof(T));
  return p;
}
// Reverses parts(); the byte copy relies on T being trivially copyable.
template <class T> T from_parts(const Parts<T> &p)
{
  T value;
  memcpy(&value, p.v, sizeof(T));
  return value;
}

// A bool is not a number here, so constructors refuse true, while convert_member accepts it as 1.
bool is_number(HSQUIRRELVM vm, SQInteger idx)
{
  SQObjectType t = sq_gettype(vm, idx);
  return t == OT_INTEGER || t == OT_FLOAT;
}
// A number argument as a float (an integer converted).
float number_arg(HSQUIRRELVM vm, SQInteger idx)
{
  // Only the integer tag is tested, so the caller must already know that the slot holds a number,
  // from is_number, a parameter mask or a type check. Another type would have its payload read as
  // a float. Large integers round: 16777217 becomes 16777216.
  const HSQOBJECT &o = Sqrat::detail::slot_ref(vm, idx);
  return o._type == OT_INTEGER ? float(o._unVal.nInteger) : o._unVal.fFloat;
}
// A number argument's integer value: the VM's defined conversion (a float truncated toward zero; outside the 64-bit
// range, and NaN, the smallest integer), never a plain out-of-range cast.
int64_t integer_arg(HSQUIRRELVM vm, SQInteger idx)
{
  return sq_tointeger(Sqrat::detail::slot_ref(vm, idx));
}
// The low 32 bits of a number argument's integer value, as the component of an integer point.
int32_t int32_component(HSQUIRRELVM vm, SQInteger idx)
{
  // Going through unsigned types turns the narrowing into a plain modulo 2^32: 4294967297 gives 1,
  // and 3000000000 gives -1294967296.
  return int32_t(uint32_t(uint64_t(integer_arg(vm, idx))));
}
// Keeps the low eight bits and does not clamp: 256 gives 0, 300 gives 44 and -1 gives 255.
uint8_t byte_component(HSQUIRRELVM vm, SQInteger idx)
{
  return uint8_t(uint64_t(integer_arg(vm, idx)));
}

// A float truncated toward zero to 32 bits; outside that range, and NaN, the smallest 32-bit integer (no UB).
int32_t float_to_int32_or_min(float f)
{
  // The upper bound is strict because 2147483648 is exactly representable as a float while
  // 2147483647 is not. NaN fails both comparisons and so takes the INT32_MIN branch as well.
  return f >= -2147483648.f && f < 2147483648.f ? int32_t(f) : INT32_MIN;
}

// The assigned value at idx converted to member type V: numbers and bools convert; any other value is logged as the
// type error and gives 0.
template <class V> V convert_member(HSQUIRRELVM vm, SQInteger idx)
{
  const HSQOBJECT &o = Sqrat::detail::slot_ref(vm, idx);
  constexpr bool isFloat = std::is_floating_point_v<V>;
  if (o._type == OT_BOOL) return sq_objtobool(&o) ? V(1) : V(0);
  if (o._type == OT_INTEGER)
  {
    // Narrowing keeps the low bits for whatever width V has: -1 becomes 255 in a byte and
    // 4294967295 in a uint32_t.
    if constexpr (isFloat)
      return V(o._unVal.nInteger);
    else
      return V(uint64_t(o._unVal.nInteger)); // the low bits
  }
  if (o._type == OT_FLOAT)
  {
    // For integer members a float is cut to 32 bits before it is narrowed to V: 300.7 becomes 300
    // and then 44 in a byte. 3e9 is outside the 32-bit range, so a uint32_t member gets
    // 2147483648.
    if constexpr (isFloat)
      return V(o._unVal.fFloat);
    else
      return V(uint32_t(float_to_int32_or_min(o._unVal.fFloat)));
  }
  // No script error is raised here, so a property write or a state load carries on with the 0, and
  // the caller cannot tell it from an assigned zero.
  Sqrat::report_diagnostic(Sqrat::FormatTypeError(vm, idx, isFloat ? "float" : "integer").c_str());
  return V(0);
}

// The native value of the instance at idx (script subclasses accepted), or null with the type error raised.
template <class T> T *value_at(HSQUIRRELVM vm, SQInteger idx)
{
  T *p = ClassType<T>::GetInstance(vm, idx, true);
  // The error is already set when null comes back, so a caller only has to return SQ_ERROR; a
  // second sq_throwerror would replace this message.
  if (!p) sq_throwerror(vm, Sqrat::FormatTypeError(vm, idx, ClassType<T>::ClassName().c_str()).c_str());
  return p;
}
// The value of `this` as member thunks and accessors read it.
template <class T> T *this_value(HSQUIRRELVM vm)
{
  return value_at<T>(vm, 1);
}
// The value after the bound-class check (instances of script subclasses refused); false with the error raised.
template <class T> bool checked_value(HSQUIRRELVM vm, SQInteger idx, T *&out)
{
  // Either failing test leaves an error raised. Operators pass it on by returning SQ_ERROR, while
  // the constructors overwrite it with their own wording.
  if (!Sqrat::vargs::check_var_types<const T &>(vm, idx)) return false;
  out = value_at<T>(vm, idx);
  return out != nullptr;
}
// Attaches a heap copy of value to the instance being constructed (stack index 1).
template <class T> SQInteger attach(HSQUIRRELVM vm, const T &value)
{
  // The instance gets a heap block of its own, so a copy-constructed value shares no storage with
  // its source.
  ClassType<T>::SetManagedInstance(vm, 1, new (memalloc(sizeof(T))) T(value));
  return 0;
}

// ---- Properties: the free variable holds the member's byte offset in the native value.

template <class T, class V> SQInteger prop_get(HSQUIRRELVM vm)
{
  T *p = this_value<T>(vm);
  if (!p) return SQ_ERROR;
  size_t offset;
  // The closure's free variable sits on top of the stack at entry, so the offset has to be read
  // before anything is pushed. It is copied out of the raw userdata block that bind_accessor
  // filled.
  memcpy(&offset, Sqrat::detail::top_userdata(vm), sizeof(offset));
  V v;
  memcpy(&v, reinterpret_cast<char *>(p) + offset, sizeof(V));
  // Integer members widen to SQInteger by value, so a uint32_t of all ones reads as 4294967295,
  // not -1. Floating members are cast to SQFloat, whatever their own precision.
  if constexpr (std::is_floating_point_v<V>)
    sq_pushfloat(vm, SQFloat(v));
  else
    sq_pushinteger(vm, SQInteger(v));
  return 1;
}
template <class T, class V> SQInteger prop_set(HSQUIRRELVM vm)
{
  T *p = this_value<T>(vm);
  if (!p) return SQ_ERROR;
  size_t offset;
  memcpy(&offset, Sqrat::detail::top_userdata(vm), sizeof(offset));
  // Slot 2 is the assigned value. The conversion always yields a V, so the write below happens
  // even for a value of the wrong type, which stores 0.
  V v = convert_member<V>(vm, 2);
  memcpy(reinterpret_cast<char *>(p) + offset, &v, sizeof(V));
  return 0;
}
// Adds one accessor closure to a class's getter or setter table. The stack runs table, name,
// userdata; sq_newclosure takes the userdata as its free variable and leaves the closure,
// sq_newslot consumes name and closure, and the last pop removes the table. The offset must match
// the V that fn was instantiated with.
void bind_accessor(HSQUIRRELVM vm, const HSQOBJECT &table, const char *name, size_t offset, SQFUNCTION fn)
{
  sq_pushobj(vm, table);
  sq_pushstring(vm, name, -1);
  memcpy(sq_newuserdata(vm, sizeof(offset)), &offset, sizeof(offset));
  sq_newclosure(vm, fn, 1);
  KOR_ASSERT(SQ_SUCCEEDED(sq_newslot(vm, -3, false)));
  sq_poptop(vm);
}
template <class T, class V> void bind_property(HSQUIRRELVM vm, const char *name, size_t offset)
{
  // The class data exists once the class has been registered, so begin_class has to run first.
  // Without it the function returns quietly and the property is simply absent.
  Sqrat::ClassData<T> *cd = ClassType<T>::getClassData(vm);
  if (!cd) return;
  bind_accessor(vm, cd->getTable, name, offset, &prop_get<T, V>);
  bind_accessor(vm, cd->setTable, name, offset, &prop_set<T, V>);
}

// ---- State for the serializer: floats, or raw 32-bit words, in memory order.

SQInteger state_count_error(HSQUIRRELVM vm)
{
  return sqstd_throwerrorf(vm, "Invalid arguments count: %d provided, 1 or 2 expected", int(sq_gettop(vm) - 1));
}
template <class T, class W> SQInteger raw_getstate(HSQUIRRELVM vm)
{
  if (sq_gettop(vm) > 2) return state_count_error(vm);
  T *p;
  if (!checked_value(vm, 1, p)) return SQ_ERROR;
  // Counts 4-byte units whatever the component type is, so the three doubles of DPoint3 become six
  // words.
  constexpr int n = int(sizeof(T) / 4);
  W words[n];
  memcpy(words, p, sizeof(T));
  sq_newarray(vm, n);
  for (int i = 0; i < n; i++)
  {
    sq_pushinteger(vm, i);
    if constexpr (std::is_same_v<W, float>)
      sq_pushfloat(vm, words[i]);
    else
      sq_pushinteger(vm, words[i]);
    // The call consumes the index and the value, which leaves the array on top for the next round
    // and, after the loop, as the return value.
    KOR_ASSERT(SQ_SUCCEEDED(sq_rawset(vm, -3)));
  }
  return 1;
}
template <class T, class W> SQInteger raw_setstate(HSQUIRRELVM vm)
{
  SQInteger top = sq_gettop(vm);
  // Slot 1 is the instance and slot 2 the data; a third slot is tolerated but not read.
  if (top < 2 || top > 3) return state_count_error(vm);
  T *p;
  if (!checked_value(vm, 1, p)) return SQ_ERROR;
  // Not an array (left open): the framework's type error, as a script error; the value is unchanged.
  if (sq_gettype(vm, 2) != OT_ARRAY) return sq_throwerror(vm, Sqrat::FormatTypeError(vm, 2, "array").c_str());
  constexpr int n = int(sizeof(T) / 4);
  SQInteger size = sq_getsize(vm, 2);
  // The length must match exactly; nothing is padded or cut. Sizes are reported in bytes, so two
  // elements for a Point3 read as 8 bytes, expected 12.
  if (size != n)
  {
    const char *fmt = std::is_same_v<W, float> ? "raw_float_setstate: invalid data size = %d bytes, expected %d"
                                               : "raw_int32_setstate: invalid data size = %d bytes, expected %d";
    return sqstd_throwerrorf(vm, fmt, int(size * 4), n * 4);
  }
  // Elements are gathered here and copied into the value in one go after the loop. An element of
  // the wrong type does not stop the load: convert_member logs it and it counts as 0.
  W words[n];
  for (int i = 0; i < n; i++)
  {
    sq_pushinteger(vm, i);
    KOR_ASSERT(SQ_SUCCEEDED(sq_rawget(vm, 2)));
    // Words go through uint32_t so that signed and unsigned spellings restore the same bits: -1
    // and 4294967295 both give a word of all ones. The value just fetched is on top, hence index
    // -1.
    if constexpr (std::is_same_v<W, float>)
      words[i] = convert_member<float>(vm, -1);
    else
      words[i] = int32_t(convert_member<uint32_t>(vm, -1));
    sq_poptop(vm);
  }
  memcpy(p, words, sizeof(T));
  return 0;
}

// ---- Text forms.

int format_value(char *buf, size_t size, const Point2 &v)
{
  return snprintf(buf, size, "Point2(%g, %g)", v.x, v.y);
}
int format_value(char *buf, size_t size, const Point3 &v)
{
  return snprintf(buf, size, "Point3(%g, %g, %g)", v.x, v.y, v.z);
}
int format_value(char *buf, size_t size, const Point4 &v)
{
  return snprintf(buf, size, "Point4(%g, %g, %g, %g)", v.x, v.y, v.z, v.w);
}
int format_value(char *buf, size_t size, const DPoint3 &v)
{
  return snprintf(buf, size, "DPoint3(%lg, %lg, %lg)", v.x, v.y, v.z);
}
int format_value(char *buf, size_t size, const IPoint2 &v)
{
  return snprintf(buf, size, "IPoint2(%d, %d)", v.x, v.y);
}
int format_value(char *buf, size_t size, const IPoint3 &v)
{
  return snprintf(buf, size, "IPoint3(%d, %d, %d)", v.x, v.y, v.z);
}
int format_value(char *buf, size_t size, const IPoint4 &v)
{
  return snprintf(buf, size, "IPoint4(%d, %d, %d, %d)", v.x, v.y, v.z, v.w);
}
int format_value(char *buf, size_t size, const Color3 &v)
{
  return snprintf(buf, size, "Color3(%g, %g, %g)", v.r, v.g, v.b);
}
int format_value(char *buf, size_t size, const Color4 &v)
{
  return snprintf(buf, size, "Color4(%g, %g, %g, %g)", v.r, v.g, v.b, v.a);
}
int format_value(char *buf, size_t size, const Quat &v)
{
  return snprintf(buf, size, "Quat(%g, %g, %g, %g)", v.x, v.y, v.z, v.w);
}
// The three axis columns print with nine significant digits, enough to recover a float exactly,
// while the translation in the last group uses the shorter %g. The longest result stays well below
// the 512 bytes that value_tostring provides.
int format_value(char *buf, size_t size, const TMatrix &v)
{
  const auto &m = v.m;
  return snprintf(buf, size, "TMatrix([%.9g, %.9g, %.9g] [%.9g, %.9g, %.9g] [%.9g, %.9g, %.9g] [%g, %g, %g])", m[0][0],
                  m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2], m[3][0], m[3][1], m[3][2]);
}
// Turns snprintf's result into a length that is valid for buf. A negative result pushes an empty
// string; a result of size or more means the text was cut, so size - 1 characters are pushed: n =
// 300 with a 256-byte buffer gives 255.
void push_text(HSQUIRRELVM vm, const char *buf, size_t size, int n)
{
  sq_pushstring(vm, buf, n < 0 ? 0 : SQInteger(size_t(n) < size ? size_t(n) : size - 1));
}
// The overload of format_value is picked by T, so a class bound with this needs an overload of its
// own; classes without one use address_tostring.
template <class T> SQInteger value_tostring(HSQUIRRELVM vm)
{
  T *p;
  if (!checked_value(vm, 1, p)) return SQ_ERROR;
  char buf[512];
  push_text(vm, buf, sizeof(buf), format_value(buf, sizeof(buf), *p));
  return 1;
}
// "%s (0x%p)": the class name and the instance's address, without a check.
template <class T> SQInteger address_tostring(HSQUIRRELVM vm)
{
  // The address is that of the script object, not of the native value, so two instances holding
  // equal values print differently.
  HSQOBJECT self = Sqrat::detail::slot_value(vm, 1);
  char buf[256];
  int n = snprintf(buf, sizeof(buf), "%s (0x%p)", ClassType<T>::ClassName().c_str(), self._unVal.pRefCounted);
  push_text(vm, buf, sizeof(buf), n);
  return 1;
}

// ---- Constructors.

template <class T> T zero_value()
{
  T v;
  memset(&v, 0, sizeof(T));
  return v;
}

// Point2/3/4, Color3, DPoint3 (float components) and IPoint2/3/4 (32-bit integers): none, a copy, or C numbers.
template <class T, class V> SQInteger vector_ctor(HSQUIRRELVM vm)
{
  // V must be the real component type, because c is derived from its size: 24 bytes of DPoint3
  // over double give 3.
  constexpr int c = int(sizeof(T) / sizeof(V));
  int n = int(sq_gettop(vm) - 1);
  // Slot 1 is the instance under construction and is not counted. The classes are registered
  // without a count check, so this test is what enforces the argument count.
  if (n != 0 && n != 1 && n != c)
    return sqstd_throwerrorf(vm, "Invalid arguments count: %d provided, 0, 1 or %d expected", n, c);
  if (n == 0) return attach(vm, zero_value<T>());
  if (n == 1)
  {
    T *src;
    // The parameter mask lets a number through in this slot, so a lone number arrives here and is
    // refused: Point2(5) is an error, not a fill.
    if (!checked_value(vm, 2, src)) return sq_throwerror(vm, "Invalid type passed to copy ctor");
    return attach(vm, *src);
  }
  V v[c];
  for (int i = 0; i < c; i++)
  {
    if (!is_number(vm, 2 + i)) return sq_throwerror(vm, "All components must be numbers");
    const HSQOBJECT &o = Sqrat::detail::slot_ref(vm, 2 + i);
    // Doubles are converted straight from the slot because number_arg would round through float:
    // the integer 16777217 stays exact in a DPoint3 but becomes 16777216 in a Point3.
    if constexpr (std::is_same_v<V, double>)
      v[i] = o._type == OT_INTEGER ? double(o._unVal.nInteger) : double(o._unVal.fFloat);
    else if constexpr (std::is_same_v<V, float>)
      v[i] = number_arg(vm, 2 + i);
    else
      v[i] = int32_component(vm, 2 + i);
  }
  T value;
  memcpy(&value, v, sizeof(T));
  return attach(vm, value);
}
// Picks double for DPoint3 and float for the rest, in line with how each class stores its
// components.
template <class T> SQInteger math_flt_vector_ctor(HSQUIRRELVM vm)
{
  return vector_ctor<T, std::conditional_t<std::is_same_v<T, DPoint3>, double, float>>(vm);
}
template <class T> SQInteger math_int_vector_ctor(HSQUIRRELVM vm)
{
  return vector_ctor<T, int32_t>(vm);
}

// Takes no argument (all bits zero), a packed word, a copy, or three or four components. A lone
// number is the whole 32-bit value, not a grey level, and keeps its low 32 bits; separate
// components keep their low eight bits each.
SQInteger r3ozezod_ctor(HSQUIRRELVM vm)
{
  int n = int(sq_gettop(vm) - 1);
  if (n == 0) return attach(vm, R3OZEZOD(0u));
  if (n == 1)
  {
    if (is_number(vm, 2)) return attach(vm, R3OZEZOD(uint32_t(uint64_t(integer_arg(vm, 2)))));
    R3OZEZOD *src;
    if (!checked_value(vm, 2, src)) return sq_throwerror(vm, "Invalid argument for copy ctor");
    return attach(vm, *src);
  }
  if (n != 3 && n != 4) return sq_throwerror(vm, "Wrong ctor arguments count");
  for (int i = 0; i < n; i++)
    if (!is_number(vm, 2 + i)) return sq_throwerror(vm, "All components must be numbers");
  // Slot 5 holds the fourth argument; without it alpha is 255, whereas the empty constructor
  // leaves alpha at 0.
  uint8_t a = n == 4 ? byte_component(vm, 5) : uint8_t(255);
  return attach(vm, R3OZEZOD(byte_component(vm, 2), byte_component(vm, 3), byte_component(vm, 4), a));
}

// Differs from vector_ctor in accepting three numbers, with alpha then 1. With no arguments alpha
// is 0 like the other components, so Color4() and Color4(0, 0, 0) are different values.
SQInteger color4_ctor(HSQUIRRELVM vm)
{
  int n = int(sq_gettop(vm) - 1);
  if (n == 0) return attach(vm, Color4{0, 0, 0, 0});
  if (n == 1)
  {
    Color4 *src;
    if (!checked_value(vm, 2, src)) return sq_throwerror(vm, "Invalid argument for copy ctor");
    return attach(vm, *src);
  }
  if (n != 3 && n != 4) return sq_throwerror(vm, "Wrong ctor arguments count");
  for (int i = 0; i < n; i++)
    if (!is_number(vm, 2 + i)) return sq_throwerror(vm, "All components must be numbers");
  return attach(vm, Color4{number_arg(vm, 2), number_arg(vm, 3), number_arg(vm, 4), n == 4 ? number_arg(vm, 5) : 1.f});
}

// With no argument the result is the identity, unlike the vectors, which start at zero. Individual
// numbers are not accepted; columns are filled afterwards through tm_setcol.
SQInteger tmatrix_ctor(HSQUIRRELVM vm)
{
  int n = int(sq_gettop(vm) - 1);
  if (n == 0) return attach(vm, identity_tm());
  if (n != 1) return sqstd_throwerrorf(vm, "Invalid arguments count: %d provided, 0 or 1 expected", n);
  TMatrix *src;
  if (!checked_value(vm, 2, src)) return sq_throwerror(vm, "Expected source matrix to copy from as argument");
  return attach(vm, *src);
}

// The quaternion of the 3×3 part by a search over the sixteen sign combinations of the magnitudes; a mirrored part
// (negative determinant) has c2 negated first.
Quat matrix_to_quat(const TMatrix &tm)
{
  // The diagonal fixes the size of each component and the six off-diagonal entries fix the signs.
  // For a quarter turn about z, c0 = (0, 1, 0), c1 = (-1, 0, 0) and c2 = (0, 0, 1): mx and my are
  // 0, mz and mw about 0.707. Equal signs of z and w give error 0 and opposite signs give 8, so
  // the result is (0, 0, 0.707, 0.707).
  Point3 c0 = column(tm, 0), c1 = column(tm, 1), c2 = column(tm, 2);
  if (dot(cross(c0, c1), c2) < 0) c2 = {-c2.x, -c2.y, -c2.z};
  // The clamp keeps rounding noise from putting a negative number under the root, which would give
  // NaN and spoil each comparison below.
  auto mag = [](float sum) { return sum <= -1.f ? 0.f : sqrtf(sum + 1.f) * 0.5f; };
  float mx = mag(c0.x - c1.y - c2.z), my = mag(c1.y - c0.x - c2.z), mz = mag(c2.z - (c1.y + c0.x)),
        mw = mag(c2.z + c1.y + c0.x);
  Quat best{0, 0, 0, 0};
  float bestErr = 3.4028235e38f;
  static const float zwSigns[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
  for (float sx : {1.f, -1.f})
    for (float sy : {1.f, -1.f})
      for (const auto &zw : zwSigns)
      {
        // A magnitude of 0 stays +0 under both signs.
        float x = mx == 0 ? 0.f : sx * mx, y = my == 0 ? 0.f : sy * my;
        float z = mz == 0 ? 0.f : zw[0] * mz, w = mw == 0 ? 0.f : zw[1] * mw;
        // Each term is one off-diagonal entry of the matrix that the candidate quaternion would
        // produce, minus the entry actually given; the sum of squares is the mismatch.
        float e0 = 2 * (x * y + z * w) - c0.y, e1 = 2 * (x * y - z * w) - c1.x, e2 = 2 * (x * z + y * w) - c2.x;
        float e3 = 2 * (x * z - y * w) - c0.z, e4 = 2 * (y * z + x * w) - c1.z, e5 = 2 * (y * z - x * w) - c2.y;
        float err = e0 * e0 + e1 * e1 + e2 * e2 + e3 * e3 + e4 * e4 + e5 * e5;
        // A quaternion and its negation give the same error, so the strict comparison lets the
        // earlier one win and the order of the sign loops decides which of the two is returned. If
        // the input holds NaN, no candidate passes and the result stays all zero.
        if (err < bestErr)
        {
          bestErr = err;
          best = {x, y, z, w};
        }
      }
  return best;
}

// Builds from nothing (the identity rotation), four numbers stored as given without normalizing, a
// TMatrix, or another Quat.
SQInteger quat_ctor(HSQUIRRELVM vm)
{
  int n = int(sq_gettop(vm) - 1);
  if (n == 0) return attach(vm, Quat{0, 0, 0, 1});
  if (n == 4)
  {
    for (int i = 0; i < 4; i++)
      if (!is_number(vm, 2 + i)) return sq_throwerror(vm, "All components must be numbers");
    return attach(vm, Quat{number_arg(vm, 2), number_arg(vm, 3), number_arg(vm, 4), number_arg(vm, 5)});
  }
  if (n != 1) return sqstd_throwerrorf(vm, "Invalid arguments count: %d provided, 0, 1 or 4 expected", n);
  HSQOBJECT arg = Sqrat::detail::slot_value(vm, 2);
  // The class is tested before the value is fetched, so a Quat argument does not raise a type
  // error from the TMatrix attempt. If neither branch yields a value, control drops to the common
  // error at the end.
  if (ClassType<TMatrix>::IsClassInstance(arg, false))
    if (TMatrix *m = ClassType<TMatrix>::GetInstance(vm, 2, true)) return attach(vm, matrix_to_quat(*m));
  if (ClassType<Quat>::IsClassInstance(arg, false))
    if (Quat *q = ClassType<Quat>::GetInstance(vm, 2, true)) return attach(vm, *q);
  return sq_throwerror(vm, "Expected source TMatrix or Quat as argument");
}

// The builder starts without points; script supplies them through build, and the constructor
// accepts no arguments.
SQInteger catmull_rom_2d_ctor(HSQUIRRELVM vm)
{
  int n = int(sq_gettop(vm) - 1);
  if (n != 0) return sqstd_throwerrorf(vm, "Invalid arguments count: %d provided, 0 expected", n);
  ClassType<Builder>::SetManagedInstance(vm, 1, new (memalloc(sizeof(Builder))) Builder());
  return 0;
}

// ---- Component setters and column access.

template <class T> SQInteger color_set(HSQUIRRELVM vm)
{
  T *p;
  if (!checked_value(vm, 1, p)) return SQ_ERROR;
  constexpr int c = int(sizeof(T) / sizeof(float));
  float v[c];
  // number_arg needs no check here because the registration demands the exact argument count and a
  // number in each slot. Changing that mask would remove the guarantee.
  for (int i = 0; i < c; i++) v[i] = number_arg(vm, 2 + i);
  memcpy(p, v, sizeof(T));
  return 1; // the last number, as the call's value
}

// A number key as a column index 0 to 3, or -1.
int column_index(HSQUIRRELVM vm, SQInteger idx)
{
  if (!is_number(vm, idx)) return -1;
  // Fractions are cut toward zero, so 2.7 selects column 2 and -0.5 selects column 0. NaN and huge
  // floats convert to the smallest integer and fall out of range. Columns 0 to 2 are the axes and
  // 3 is the translation.
  int64_t i = integer_arg(vm, idx);
  return i >= 0 && i <= 3 ? int(i) : -1;
}
// In Squirrel a null thrown from _get or _set tells the VM that the key does not exist, so it
// reports a missing index in its usual way instead of an error raised by the metamethod.
SQInteger throw_null(HSQUIRRELVM vm)
{
  sq_pushnull(vm);
  return sq_throwobject(vm);
}

SQInteger tm_getcol(HSQUIRRELVM vm)
{
  TMatrix *m;
  if (!checked_value(vm, 1, m)) return SQ_ERROR;
  int c = column_index(vm, 2);
  if (c < 0) return throw_null(vm);
  // Script receives a separate Point3, so changing a component of the returned column leaves the
  // matrix alone; it has to be stored back with tm_setcol.
  Sqrat::Var<Point3>::push(vm, column(*m, c));
  return 1;
}

// Serves both index assignment, which arrives with three slots (matrix, key, Point3), and the
// direct call setcol, which may pass three numbers instead and so fill five.
SQInteger tm_setcol(HSQUIRRELVM vm)
{
  TMatrix *m;
  if (!checked_value(vm, 1, m)) return SQ_ERROR;
  int c = column_index(vm, 2);
  if (c < 0) return throw_null(vm);
  SQInteger top = sq_gettop(vm);
  if (top == 3)
  {
    Point3 *p;
    if (!checked_value(vm, 3, p)) return SQ_ERROR;
    set_column(*m, c, *p);
    return 0;
  }
  // Left open: fewer than three components, or a component that is not a number, changes nothing.
  if (top < 5) return sqstd_throwerrorf(vm, "Invalid arguments count: %d provided, 2 or 4 expected", int(top - 1));
  // The registered mask covers only the first three slots, so slots 4 and 5 are unchecked until
  // this loop. All three are tested before the column is touched.
  for (int i = 3; i <= 5; i++)
    if (!is_number(vm, i)) return sq_throwerror(vm, "All components must be numbers");
  set_column(*m, c, {number_arg(vm, 3), number_arg(vm, 4), number_arg(vm, 5)});
  return 0;
}

// ---- Operators: operands are read into copies; the result is always a new instance.

template <class T> SQInteger op_add(HSQUIRRELVM vm)
{
  T *a, *b;
  // Both operands must be instances of the same class T; there is no mixing of, say, Point3 with
  // Point4.
  if (!checked_value(vm, 1, a) || !checked_value(vm, 2, b)) return SQ_ERROR;
  Parts<T> pa = parts(*a), pb = parts(*b);
  for (auto i = 0; i < component_count<T>; i++) pa.v[i] = pa.v[i] + pb.v[i];
  Sqrat::Var<T>::push(vm, from_parts(pa));
  return 1;
}
// Works like op_add, including the wrap for integer points: -2147483648 - 1 gives 2147483647.
template <class T> SQInteger op_sub(HSQUIRRELVM vm)
{
  T *a, *b;
  if (!checked_value(vm, 1, a) || !checked_value(vm, 2, b)) return SQ_ERROR;
  Parts<T> pa = parts(*a), pb = parts(*b);
  for (auto i = 0; i < component_count<T>; i++) pa.v[i] = pa.v[i] - pb.v[i];
  Sqrat::Var<T>::push(vm, from_parts(pa));
  return 1;
}
// Floats are negated instead of subtracted from 0, since 0 - 0 would give +0. In integer points
// -2147483648 negates to itself.
template <class T> SQInteger op_unm(HSQUIRRELVM vm)
{
  T *a;
  if (!checked_value(vm, 1, a)) return SQ_ERROR;
  Parts<T> pa = parts(*a);
  for (auto i = 0; i < component_count<T>; i++)
    if constexpr (std::is_floating_point_v<ScalarOf<T>>)
      pa.v[i] = -pa.v[i]; // flips zeros too
    else
      pa.v[i] = 0u - pa.v[i];
  Sqrat::Var<T>::push(vm, from_parts(pa));
  return 1;
}
// Multiplies each stored component, so for a TMatrix the translation is scaled along with the
// axes, and a scaled Quat no longer has its former length.
template <class T> T scaled(const T &value, float s)
{
  Parts<T> p = parts(value);
  for (auto i = 0; i < component_count<T>; i++) p.v[i] *= s;
  return from_parts(p);
}

Point3 cross_value(const Point3 &a, const Point3 &b)
{
  return cross(a, b);
}
// Only x, y and z take part; the w of both operands is ignored and the result has w = 0.
Point4 cross_value(const Point4 &a, const Point4 &b)
{
  Point3 c = cross({a.x, a.y, a.z}, {b.x, b.y, b.z});
  return {c.x, c.y, c.z, 0};
}
// Applies the 3×3 part only. The first index of m is the column, so each result component sums one
// row across the three columns, weighted by x, y and z.
Point3 rotate3(const TMatrix &m, const Point3 &p)
{
  return {m.m[0][0] * p.x + m.m[1][0] * p.y + m.m[2][0] * p.z, m.m[0][1] * p.x + m.m[1][1] * p.y + m.m[2][1] * p.z,
          m.m[0][2] * p.x + m.m[1][2] * p.y + m.m[2][2] * p.z};
}
// The product of the 3×3 parts, with zero translation.
TMatrix cross_value(const TMatrix &a, const TMatrix &b)
{
  TMatrix r;
  for (int c = 0; c < 3; c++) set_column(r, c, rotate3(a, column(b, c)));
  set_column(r, 3, {0, 0, 0});
  return r;
}
// Bound as the % operator; the overload of cross_value chosen by T decides whether this is a
// vector product or a matrix product without translation.
template <class T> SQInteger op_cross(HSQUIRRELVM vm)
{
  T *a, *b;
  if (!checked_value(vm, 1, a) || !checked_value(vm, 2, b)) return SQ_ERROR;
  T ca = *a, cb = *b;
  Sqrat::Var<T>::push(vm, cross_value(ca, cb));
  return 1;
}

// Points: the dot product as a float; colours: the component-wise product.
template <class T> void push_product(HSQUIRRELVM vm, const T &a, const T &b)
{
  Parts<T> pa = parts(a), pb = parts(b);
  if constexpr (std::is_same_v<T, Color3> || std::is_same_v<T, Color4>)
  {
    for (auto i = 0; i < component_count<T>; i++) pa.v[i] *= pb.v[i];
    Sqrat::Var<T>::push(vm, from_parts(pa));
  }
  else
  {
    float d = 0;
    // The sum starts from the first product and not from 0 because adding +0 would turn a result
    // of -0 into +0.
    for (auto i = 0; i < component_count<T>; i++) d = i ? d + pa.v[i] * pb.v[i] : pa.v[i] * pb.v[i];
    sq_pushfloat(vm, d);
  }
}
template <class T> SQInteger op_mul(HSQUIRRELVM vm)
{
  T *pa;
  if (!checked_value(vm, 1, pa)) return SQ_ERROR;
  T a = *pa;
  HSQOBJECT right = Sqrat::detail::slot_value(vm, 2);
  // The class test decides between a product and a scale without raising an error, so a number on
  // the right still reaches the scaling branch below. The number must be the right operand,
  // because this metamethod belongs to the left one.
  if (ClassType<T>::IsClassInstance(right, false))
  {
    T *b = value_at<T>(vm, 2);
    if (!b) return SQ_ERROR;
    push_product(vm, a, T(*b));
    return 1;
  }
  if (!is_number(vm, 2)) return sq_throwerror(vm, "Invalid multiplier type");
  Sqrat::Var<T>::push(vm, scaled(a, number_arg(vm, 2)));
  return 1;
}

// The result applies b first and then a. Its translation is b's translation turned by a's 3×3 part
// plus a's own: with a scaling by 2 and moving x by 1, and b moving x by 3, the combined x shift
// is 2 * 3 + 1 = 7.
TMatrix product(const TMatrix &a, const TMatrix &b)
{
  TMatrix r;
  for (int c = 0; c < 3; c++) set_column(r, c, rotate3(a, column(b, c)));
  Point3 t = rotate3(a, column(b, 3)), at = column(a, 3);
  set_column(r, 3, {t.x + at.x, t.y + at.y, t.z + at.z});
  return r;
}
// Composes in the same order as the matrix version: for unit quaternions the result rotates by b
// first, then by a. It is not renormalized, so rounding builds up over long chains.
Quat product(const Quat &a, const Quat &b)
{
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
// Treats p as a position, so the translation is added; rotate3 alone is the form for directions.
Point3 apply(const TMatrix &m, const Point3 &p)
{
  Point3 r = rotate3(m, p);
  return {r.x + m.m[3][0], r.y + m.m[3][1], r.z + m.m[3][2]};
}
// As written for a quaternion of any length; a pure rotation only for a unit one.
Point3 apply(const Quat &q, const Point3 &p)
{
  float x = q.x, y = q.y, z = q.z, w = q.w;
  return {(2 * (x * x + w * w) - 1) * p.x + 2 * (x * y - w * z) * p.y + 2 * (x * z + w * y) * p.z,
          2 * (x * y + w * z) * p.x + (2 * (y * y + w * w) - 1) * p.y + 2 * (y * z - w * x) * p.z,
          2 * (x * z - w * y) * p.x + 2 * (y * z + w * x) * p.y + (2 * (z * z + w * w) - 1) * p.z};
}
// The type of the right operand chooses the result: the same class composes, a Point3 is
// transformed and gives a Point3, and a number scales the components. Both product and apply need
// an overload for T.
template <class T> SQInteger op_mul_tm(HSQUIRRELVM vm)
{
  T *pa;
  if (!checked_value(vm, 1, pa)) return SQ_ERROR;
  T a = *pa;
  HSQOBJECT right = Sqrat::detail::slot_value(vm, 2);
  if (ClassType<T>::IsClassInstance(right, false))
  {
    T *b = value_at<T>(vm, 2);
    if (!b) return SQ_ERROR;
    Sqrat::Var<T>::push(vm, product(a, T(*b)));
    return 1;
  }
  if (ClassType<Point3>::IsClassInstance(right, false))
  {
    Point3 *p = value_at<Point3>(vm, 2);
    if (!p) return SQ_ERROR;
    Sqrat::Var<Point3>::push(vm, apply(a, Point3(*p)));
    return 1;
  }
  if (!is_number(vm, 2)) return sq_throwerror(vm, "Invalid multiplier type");
  Sqrat::Var<T>::push(vm, scaled(a, number_arg(vm, 2)));
  return 1;
}

// ---- Member thunks over free functions of the value (the function in the free variable).

template <class T, class F> SQInteger value_method(HSQUIRRELVM vm)
{
  // The free variable counts as a slot, so 2 means the instance plus the bound function and no
  // script arguments. The function is read from the top, so this has to happen before anything is
  // pushed.
  if (Sqrat::detail::frame_top(vm) != 2) return sq_throwerror(vm, "wrong number of parameters");
  F fn = *static_cast<F *>(Sqrat::detail::top_userdata(vm));
  T *self = this_value<T>(vm);
  if (!self) return SQ_ERROR;
  using R = typename Sqrat::FuncTraits<F>::Ret;
  // A void function such as the points' normalize works on the instance's own value through the
  // reference, and the script call returns nothing.
  if constexpr (std::is_void_v<R>)
  {
    fn(*self);
    return 0;
  }
  else
  {
    Sqrat::PushVar(vm, fn(*self));
    return 1;
  }
}
// F must be one exact function type, because the thunk reads the stored bytes back as F.
// Overloaded names therefore need a cast at the call, as in bind_points.
template <class T, class F> void bind_method(Sqrat::Class<T> &cls, const char *name, F fn)
{
  cls.BindFunc(name, fn, &value_method<T, F>, 1);
}

// ---- The spline builder's queries.

using BuilderFloatFn = float (Builder::*)() const;
using BuilderPointFn = Point2 (Builder::*)(float) const;

// The member pointer comes from the free variable, so this thunk can serve any const query of the
// builder that takes no argument and returns a float.
SQInteger spline_float_thunk(HSQUIRRELVM vm)
{
  if (Sqrat::detail::frame_top(vm) != 2) return sq_throwerror(vm, "wrong number of parameters");
  BuilderFloatFn fn = *static_cast<BuilderFloatFn *>(Sqrat::detail::top_userdata(vm));
  Builder *self = this_value<Builder>(vm);
  if (!self) return SQ_ERROR;
  sq_pushfloat(vm, (self->*fn)());
  return 1;
}
SQInteger spline_point_thunk(HSQUIRRELVM vm)
{
  // Three slots are the builder, the parameter and the free variable that holds the member
  // pointer.
  if (Sqrat::detail::frame_top(vm) != 3) return sq_throwerror(vm, "wrong number of parameters");
  // Has to come before number_arg, which does not check the type itself.
  if (!Sqrat::vargs::check_var_types<float>(vm, 2)) return SQ_ERROR;
  BuilderPointFn fn = *static_cast<BuilderPointFn *>(Sqrat::detail::top_userdata(vm));
  Builder *self = this_value<Builder>(vm);
  if (!self) return SQ_ERROR;
  Sqrat::Var<Point2>::push(vm, (self->*fn)(number_arg(vm, 2)));
  return 1;
}

// ---- Registration.

template <class T> Sqrat::Class<T> begin_class(HSQUIRRELVM vm, const char *name, SQFUNCTION ctor, const char *mask)
{
  Sqrat::Class<T> cls(vm, name);
  cls.SquirrelCtor(ctor, 0, mask);
  return cls;
}
// For classes made of floats. The -1 asks for at least one slot, and raw_setstate and raw_getstate
// test the exact range themselves.
template <class T> void bind_float_state(Sqrat::Class<T> &cls)
{
  cls.SquirrelFunc("__setstate", &raw_setstate<T, float>, -1, "x.");
  cls.SquirrelFunc("__getstate", &raw_getstate<T, float>, -1, "x.");
}
// Saves raw bits as signed words, so integers and packed colours survive unchanged, and the
// doubles of DPoint3 are not rounded to float. A saved word may be negative where the property
// reads positive.
template <class T> void bind_word_state(Sqrat::Class<T> &cls)
{
  cls.SquirrelFunc("__setstate", &raw_setstate<T, int32_t>, -1, "x.");
  cls.SquirrelFunc("__getstate", &raw_getstate<T, int32_t>, -1, "x.");
}
template <class T> void bind_add_sub(Sqrat::Class<T> &cls)
{
  cls.SquirrelFunc("_add", &op_add<T>, 2, "xx").SquirrelFunc("_sub", &op_sub<T>, 2, "xx");
}
// Offsets follow from the size of V, so V must be the stored component type: z is at byte 8 for
// float and at 16 for double. count must not exceed the four names.
template <class T, class V> void bind_xyzw(HSQUIRRELVM vm, int count)
{
  static const char *const names[] = {"x", "y", "z", "w"};
  for (int i = 0; i < count; i++) bind_property<T, V>(vm, names[i], size_t(i) * sizeof(V));
}
template <class T> void bind_rgba(HSQUIRRELVM vm, int count)
{
  static const char *const names[] = {"r", "g", "b", "a"};
  for (int i = 0; i < count; i++) bind_property<T, float>(vm, names[i], size_t(i) * sizeof(float));
}
// The 0 leaves the argument count unchecked.
template <class T> void bind_text(Sqrat::Class<T> &cls, SQFUNCTION fn)
{
  cls.SquirrelFunc("_tostring", fn, 0);
}

void bind_points(HSQUIRRELVM vm)
{
  Sqrat::Class<Point2> p2 = begin_class<Point2>(vm, "Point2", &math_flt_vector_ctor<Point2>, ".x|nn");
  bind_text(p2, &value_tostring<Point2>);
  bind_xyzw<Point2, float>(vm, 2);
  // The cast selects one overload of the free function, which also fixes the type that the thunk
  // will read back from the free variable.
  bind_method(p2, "lengthSq", static_cast<float (*)(const Point2 &)>(&lengthSq));
  bind_method(p2, "length", static_cast<float (*)(const Point2 &)>(&length));
  bind_method(p2, "normalize", static_cast<void (*)(Point2 &)>(&normalize));
  bind_add_sub(p2);
  p2.SquirrelFunc("_mul", &op_mul<Point2>, 2, "xx|n").SquirrelFunc("_unm", &op_unm<Point2>, 1, "x");
  bind_float_state(p2);

  Sqrat::Class<Point3> p3 = begin_class<Point3>(vm, "Point3", &math_flt_vector_ctor<Point3>, ".x|nnn");
  bind_text(p3, &value_tostring<Point3>);
  bind_xyzw<Point3, float>(vm, 3);
  bind_method(p3, "lengthSq", static_cast<float (*)(const Point3 &)>(&lengthSq));
  bind_method(p3, "length", static_cast<float (*)(const Point3 &)>(&length));
  bind_method(p3, "normalize", static_cast<void (*)(Point3 &)>(&normalize));
  bind_add_sub(p3);
  p3.SquirrelFunc("_mul", &op_mul<Point3>, 2, "xx|n").SquirrelFunc("_modulo", &op_cross<Point3>, 2, "xx");
  p3.SquirrelFunc("_unm", &op_unm<Point3>, 1, "x");
  bind_float_state(p3);

  Sqrat::Class<DPoint3> d3 = begin_class<DPoint3>(vm, "DPoint3", &math_flt_vector_ctor<DPoint3>, ".x|nnn");
  bind_text(d3, &value_tostring<DPoint3>);
  bind_xyzw<DPoint3, double>(vm, 3);
  bind_method(d3, "lengthSq", static_cast<double (*)(const DPoint3 &)>(&lengthSq));
  bind_method(d3, "length", static_cast<double (*)(const DPoint3 &)>(&length));
  bind_method(d3, "normalize", static_cast<void (*)(DPoint3 &)>(&normalize));
  // DPoint3 gets state and methods but no arithmetic operators; its state is kept as words so that
  // the doubles come back bit for bit.
  bind_word_state(d3);

  Sqrat::Class<Point4> p4 = begin_class<Point4>(vm, "Point4", &math_flt_vector_ctor<Point4>, ".x|nnnn");
  bind_text(p4, &value_tostring<Point4>);
  bind_xyzw<Point4, float>(vm, 4);
  bind_method(p4, "lengthSq", static_cast<float (*)(const Point4 &)>(&lengthSq));
  bind_method(p4, "length", static_cast<float (*)(const Point4 &)>(&length));
  bind_add_sub(p4);
  p4.SquirrelFunc("_mul", &op_mul<Point4>, 2, "xx|n").SquirrelFunc("_modulo", &op_cross<Point4>, 2, "xx");
  p4.SquirrelFunc("_unm", &op_unm<Point4>, 1, "x");
  bind_float_state(p4);
}

void bind_matrix_and_quat(HSQUIRRELVM vm)
{
  Sqrat::Class<TMatrix> tm = begin_class<TMatrix>(vm, "TMatrix", &tmatrix_ctor, ".x");
  bind_text(tm, &value_tostring<TMatrix>);
  bind_method(tm, "orthonormalize", static_cast<void (*)(TMatrix &)>(&orthonormalize));
  tm.SquirrelFunc("_mul", &op_mul_tm<TMatrix>, 2, "xx|n");
  bind_add_sub(tm);
  tm.SquirrelFunc("_modulo", &op_cross<TMatrix>, 2, "xx");
  // Index assignment and setcol share one function. The -3 requires at least three slots, which
  // admits both the Point3 form and the three-number form.
  tm.SquirrelFunc("_set", &tm_setcol, -3, "xnx|n").SquirrelFunc("setcol", &tm_setcol, -3, "xnx|n");
  tm.SquirrelFunc("_unm", &op_unm<TMatrix>, 1, "x");
  tm.GlobalFunc("inverse", static_cast<TMatrix (*)(const TMatrix &)>(&inverse));
  tm.SquirrelFunc("_get", &tm_getcol, 2, "x").SquirrelFunc("getcol", &tm_getcol, 2, "x");
  bind_float_state(tm);

  Sqrat::Class<Quat> q = begin_class<Quat>(vm, "Quat", &quat_ctor, ".x|nnnn");
  bind_text(q, &value_tostring<Quat>);
  bind_xyzw<Quat, float>(vm, 4);
  q.SquirrelFunc("_mul", &op_mul_tm<Quat>, 2, "xx|n").SquirrelFunc("_unm", &op_unm<Quat>, 1, "x");
  // Unlike the points, the Quat binds normalized under the name normalize, so what script sees
  // follows that function's return type in value_method.
  bind_method(q, "normalize", &normalized);
  bind_float_state(q);
}

// Integer points get addition, subtraction and negation, but no multiplication and no length
// methods. count must agree with the number of components that the mask admits.
template <class T> void bind_int_point(HSQUIRRELVM vm, const char *name, const char *mask, int count)
{
  Sqrat::Class<T> cls = begin_class<T>(vm, name, &math_int_vector_ctor<T>, mask);
  bind_text(cls, &value_tostring<T>);
  bind_xyzw<T, int32_t>(vm, count);
  bind_add_sub(cls);
  cls.SquirrelFunc("_unm", &op_unm<T>, 1, "x");
  bind_word_state(cls);
}

void bind_colors(HSQUIRRELVM vm)
{
  Sqrat::Class<R3OZEZOD> e = begin_class<R3OZEZOD>(vm, "R3OZEZOD", &r3ozezod_ctor, ".x|nnnn");
  bind_text(e, &address_tostring<R3OZEZOD>);
  // b, g, r, a are the bytes of u from the lowest up.
  bind_property<R3OZEZOD, uint8_t>(vm, "r", 2);
  bind_property<R3OZEZOD, uint8_t>(vm, "g", 1);
  bind_property<R3OZEZOD, uint8_t>(vm, "b", 0);
  bind_property<R3OZEZOD, uint8_t>(vm, "a", 3);
  // Overlaps the four byte properties, so writing u changes them all: u = 0xFF102030 reads back as
  // r 0x10, g 0x20, b 0x30 and a 0xFF.
  bind_property<R3OZEZOD, uint32_t>(vm, "u", 0);
  bind_word_state(e);

  Sqrat::Class<Color3> c3 = begin_class<Color3>(vm, "Color3", &math_flt_vector_ctor<Color3>, ".x|nnnn");
  bind_text(c3, &value_tostring<Color3>);
  bind_rgba<Color3>(vm, 3);
  bind_add_sub(c3);
  c3.SquirrelFunc("_mul", &op_mul<Color3>, 2, "xx|n").SquirrelFunc("set", &color_set<Color3>, 4, "xnnn");
  bind_float_state(c3);

  Sqrat::Class<Color4> c4 = begin_class<Color4>(vm, "Color4", &color4_ctor, ".x|nnnn");
  bind_text(c4, &value_tostring<Color4>);
  bind_rgba<Color4>(vm, 4);
  bind_add_sub(c4);
  c4.SquirrelFunc("_mul", &op_mul<Color4>, 2, "xx|n").SquirrelFunc("set", &color_set<Color4>, 5, "xnnnn");
  bind_float_state(c4);
}

void bind_spline(HSQUIRRELVM vm)
{
  Sqrat::Class<Builder> sb = begin_class<Builder>(vm, "CatmullRomSplineBuilder2D", &catmull_rom_2d_ctor, ".");
  bind_text(sb, &address_tostring<Builder>);
  // At least two slots: the builder, an array, then optionally a bool and a number.
  // catmull_rom_2d_build sets the upper limit itself and relies on this mask for the types.
  sb.SquirrelFunc("build", &catmull_rom_2d_build, -2, "xabn");
  sb.BindFunc("getTotalSplineLength", BuilderFloatFn(&Builder::getTotalSplineLength), &spline_float_thunk, 1);
  sb.BindFunc("getMonotonicPoint", BuilderPointFn(&Builder::getMonotonicPoint), &spline_point_thunk, 2);
  sb.BindFunc("getRawPoint", BuilderPointFn(&Builder::getRawPoint), &spline_point_thunk, 2);
  // Both Normal names answer curve points, the same evaluations under a second name.
  sb.BindFunc("getMonotonicNormal", BuilderPointFn(&Builder::getMonotonicPoint), &spline_point_thunk, 2);
  sb.BindFunc("getRawNormal", BuilderPointFn(&Builder::getRawPoint), &spline_point_thunk, 2);
}

// count includes the implicit this of a script call, so it is one more than the function's own
// parameters: qinterp has 4 for three arguments.
template <class F> void bind_function(Sqrat::Table &exports, const char *name, F fn, SQInteger count)
{
  exports.BindFunc(name, fn, &Sqrat::SqThunkGen<F, false>::Func, count);
}
// Puts the class object into the module's table. It is called after the bind functions, so the
// class it fetches already has its members.
template <class T> void export_class(HSQUIRRELVM vm, Sqrat::Table &exports, const char *name)
{
  exports.BindImpl(name, Sqrat::Class<T>(vm, name, false).GetClassObject());
}
} // namespace

// Reads a flat array x0, y0, x1, y1, ... into temporary points and passes them to the builder with
// the optional closed flag (default false) and tension (default 0). On success it returns true;
// the failures are script errors.
SQInteger catmull_rom_2d_build(HSQUIRRELVM vm)
{
  SQInteger k = sq_gettop(vm);
  if (k < 2 || k > 4) return sqstd_throwerrorf(vm, "Invalid arguments count: %d provided, 1..3 expected", int(k - 1));
  Builder *b;
  if (!checked_value(vm, 1, b)) return SQ_ERROR;
  SQBool closed = SQFalse;
  SQFloat tension = 0;
  if (k >= 3) KOR_ASSERT(SQ_SUCCEEDED(sq_getbool(vm, 3, &closed)));
  if (k == 4) KOR_ASSERT(SQ_SUCCEEDED(sq_getfloat(vm, 4, &tension)));
  HSQOBJECT arr = Sqrat::detail::slot_value(vm, 2);
  SQInteger m = sq_getsize(vm, 2);
  // An odd trailing number is dropped: five elements make two points. An array with fewer than two
  // elements gives n = 0 and stops here, before any allocation.
  uint32_t n = uint32_t(m / 2);
  if (n == 0) return sq_throwerror(vm, "Failed to parse points");
  IMemAlloc *fm = framemem_ptr();
  // Temporary frame memory. sq_throwerror only records the error and returns, so each exit after
  // this point must free the block itself.
  Point2 *pts = static_cast<Point2 *>(fm->alloc(n * sizeof(Point2)));
  // Reads 2 * n floats straight into the points, which relies on Point2 being two adjacent floats.
  if (SQ_FAILED(sq_ext_get_array_floats(arr, 0, int(2 * n), &pts->x)))
  {
    fm->free(pts);
    return sq_throwerror(vm, "Failed to parse points");
  }
  // Reached with exactly one point, that is two or three elements. The check follows the
  // conversion, so a single point that is not numeric reports the parse error instead.
  if (m < 4)
  {
    fm->free(pts);
    return sq_throwerror(vm, "At least 2 points are required");
  }
  // pts is valid only until the free on the next line.
  b->build(pts, n, closed != SQFalse, tension);
  fm->free(pts);
  sq_pushbool(vm, SQTrue);
  return 1;
}

// Builds the whole module: classes first, then the free functions and class objects into exports,
// and the registration with the module manager last, once the table is filled.
void sqrat_bind_korvo_math(SqModules *module_mgr)
{
  KOR_ASSERT(module_mgr);
  // A null manager registers nothing and is not dereferenced below.
  if (!module_mgr) return;
  HSQUIRRELVM vm = module_mgr->sqvm;
  Sqrat::Table exports(vm);
  bind_points(vm);
  bind_matrix_and_quat(vm);
  bind_int_point<IPoint2>(vm, "IPoint2", ".x|nn", 2);
  bind_int_point<IPoint3>(vm, "IPoint3", ".x|nnn", 3);
  bind_int_point<IPoint4>(vm, "IPoint4", ".x|nnnn", 4);
  bind_colors(vm);
  bind_spline(vm);

  bind_function(exports, "matrix_to_euler", &sq_matrix_to_euler, 2);
  bind_function(exports, "euler_to_quat", &sq_euler_to_quat, 2);
  bind_function(exports, "dir_to_quat", &sq_dir_to_quat, 2);
  bind_function(exports, "quat_to_euler", &sq_quat_to_euler, 2);
  bind_function(exports, "quat_to_matrix", &sq_quat_to_matrix, 2);
  bind_function(exports, "quat_rotation_arc", &quat_rotation_arc, 3);
  bind_function(exports, "qinterp", &qinterp, 4);
  bind_function(exports, "cvt", &cvt, 6);
  // Script functions cannot be overloaded by type here, so the two makeTM forms are exported under
  // separate names, each chosen by its cast.
  bind_function(exports, "make_tm_quat", static_cast<TMatrix (*)(const Quat &)>(&makeTM), 2);
  bind_function(exports, "make_tm_axis", static_cast<TMatrix (*)(const Point3 &, float)>(&makeTM), 3);
  bind_function(exports, "norm_s_ang", &norm_s_ang, 2);

  export_class<Point2>(vm, exports, "Point2");
  export_class<Point3>(vm, exports, "Point3");
  export_class<Point4>(vm, exports, "Point4");
  export_class<TMatrix>(vm, exports, "TMatrix");
  export_class<IPoint2>(vm, exports, "IPoint2");
  export_class<IPoint3>(vm, exports, "IPoint3");
  export_class<IPoint4>(vm, exports, "IPoint4");
  export_class<DPoint3>(vm, exports, "DPoint3");
  export_class<R3OZEZOD>(vm, exports, "R3OZEZOD");
  export_class<Color3>(vm, exports, "Color3");
  export_class<Color4>(vm, exports, "Color4");
  export_class<Quat>(vm, exports, "Quat");
  export_class<Builder>(vm, exports, "CatmullRomSplineBuilder2D");
  module_mgr->addNativeModule("korvo.math", exports, nullptr);
}
} // namespace bindtarsel
