// A stand-in of "korvo.math": the value classes, their fields, constructors from components and copies.
#include <bindTarselEx/sqMathStandIn.h>

#include <math/kor_mathBase.h>
#include <sqmodules.h>
#include <sqrat.h>

#include <string.h>

namespace
{
// Whether the values from slot 2 on are N numbers; then stores them as S components into out.
template <class S, int N> bool read_components(HSQUIRRELVM vm, S (&out)[N])
{
  // Slot 1 holds the instance under construction, so N components need a stack top of N + 1: a
  // Point3 needs exactly 4.
  if (sq_gettop(vm) != N + 1) return false;
  for (int i = 0; i < N; i++)
  {
    const HSQOBJECT &o = Sqrat::detail::slot_ref(vm, 2 + i);
    // A failure here may leave out partly filled, so callers must not use it after false.
    if (!Sqrat::detail::is_number(o._type)) return false;
    // Integer components pass through 64 bits before narrowing to S, so a value too large for
    // int32_t wraps: 4294967297 becomes 1.
    if constexpr (std::is_floating_point_v<S>)
      out[i] = Sqrat::Var<S>(vm, 2 + i).value;
    else
      out[i] = S(Sqrat::Var<int64_t>(vm, 2 + i).value);
  }
  return true;
}

// constructor(): the zero value (the identity for TMatrix); constructor(c1, ..., cN): the components in order.
template <class T, class S, int N> SQInteger value_ctor(HSQUIRRELVM vm)
{
  // The memcpy below relies on this: padding or an extra member in T would shift the components or
  // leave some bytes unset.
  static_assert(sizeof(T) == sizeof(S) * N, "a value class is an array of its components");
  T value{};
  if constexpr (std::is_same_v<T, TMatrix>) value = TMatrix::IDENT;
  // Any argument at all selects the component form, so Point3(1, 2) is an error and does not fill
  // the missing component with zero.
  if (sq_gettop(vm) > 1)
  {
    S comps[N];
    if (!read_components(vm, comps))
      return sqstd_throwerrorf(vm, "%s expects no arguments or %d numbers", Sqrat::ClassType<T>::ClassName().c_str(),
                               N);
    // Components land in memory order. For TMatrix that is column by column: the first three
    // numbers fill m[0], and the fourth goes to m[1][0].
    memcpy(&value, comps, sizeof(value));
  }
  // The heap copy is made last, when the value is complete, so the error return above has nothing
  // to release. The instance in slot 1 takes ownership of it.
  Sqrat::ClassType<T>::SetManagedInstance(vm, 1, new (memalloc(sizeof(T))) T(value));
  return 0;
}

// R3OZEZOD(): 0; R3OZEZOD(r, g, b, a): the four bytes, each taken modulo 256.
SQInteger color_ctor(HSQUIRRELVM vm)
{
  R3OZEZOD value(0u);
  if (sq_gettop(vm) > 1)
  {
    // Wide integers keep the full script value until the byte casts below, where 256 becomes 0 and
    // -1 becomes 255.
    int64_t c[4];
    if (!read_components(vm, c)) return sqstd_throwerrorf(vm, "R3OZEZOD expects no arguments or 4 numbers");
    value = R3OZEZOD(uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2]), uint8_t(c[3]));
  }
  Sqrat::ClassType<R3OZEZOD>::SetManagedInstance(vm, 1, new (memalloc(sizeof(R3OZEZOD))) R3OZEZOD(value));
  return 0;
}

// Creates the script class for T with value_ctor as its constructor. The count of -1 asks only for
// "this", which leaves the exact argument count to read_components.
template <class T, class S, int N> Sqrat::Class<T> value_class(HSQUIRRELVM vm, const char *name)
{
  Sqrat::Class<T> cls(vm, name);
  cls.SquirrelCtor(&value_ctor<T, S, N>, -1);
  return cls;
}
} // namespace

namespace bindtarsel
{
void register_math_stand_in(SqModules *module_mgr)
{
  HSQUIRRELVM vm = module_mgr->sqvm;
  Sqrat::Table exports(vm);

  auto p2 = value_class<Point2, float, 2>(vm, "Point2");
  p2.Var("x", &Point2::x).Var("y", &Point2::y);
  auto p3 = value_class<Point3, float, 3>(vm, "Point3");
  p3.Var("x", &Point3::x).Var("y", &Point3::y).Var("z", &Point3::z);
  auto p4 = value_class<Point4, float, 4>(vm, "Point4");
  p4.Var("x", &Point4::x).Var("y", &Point4::y).Var("z", &Point4::z).Var("w", &Point4::w);
  auto i2 = value_class<IPoint2, int32_t, 2>(vm, "IPoint2");
  i2.Var("x", &IPoint2::x).Var("y", &IPoint2::y);
  auto i3 = value_class<IPoint3, int32_t, 3>(vm, "IPoint3");
  i3.Var("x", &IPoint3::x).Var("y", &IPoint3::y).Var("z", &IPoint3::z);
  auto i4 = value_class<IPoint4, int32_t, 4>(vm, "IPoint4");
  i4.Var("x", &IPoint4::x).Var("y", &IPoint4::y).Var("z", &IPoint4::z).Var("w", &IPoint4::w);
  auto c4 = value_class<Color4, float, 4>(vm, "Color4");
  c4.Var("r", &Color4::r).Var("g", &Color4::g).Var("b", &Color4::b).Var("a", &Color4::a);
  auto tm = value_class<TMatrix, float, 12>(vm, "TMatrix");
  // The matrix's one field is its 4x3 array: m(column, row) reads an element, setm(column, row, value) writes it.
  tm.GlobalFunc("m", [](const TMatrix &t, int col, int row)
                { return unsigned(col) < 4 && unsigned(row) < 3 ? t.m[col][row] : 0.f; });
  // The unsigned casts turn a negative index into a huge one, so a single comparison rejects both
  // ends. A write outside the array is dropped, and the matching read through m gives 0.
  tm.GlobalFunc("setm",
                [](TMatrix &t, int col, int row, float v)
                {
                  if (unsigned(col) < 4 && unsigned(row) < 3) t.m[col][row] = v;
                });
  Sqrat::Class<R3OZEZOD> rc(vm, "R3OZEZOD");
  rc.SquirrelCtor(&color_ctor, -1);
  rc.Var("r", &R3OZEZOD::r).Var("g", &R3OZEZOD::g).Var("b", &R3OZEZOD::b).Var("a", &R3OZEZOD::a).Var("u", &R3OZEZOD::u);

  // Each class is exported under the name stored in its own class data, so the key in the module
  // cannot drift from the name given at creation.
  for (const Sqrat::Object &cls :
       {p2.GetClassObject(), p3.GetClassObject(), p4.GetClassObject(), i2.GetClassObject(), i3.GetClassObject(),
        i4.GetClassObject(), tm.GetClassObject(), rc.GetClassObject(), c4.GetClassObject()})
  {
    sq_pushobj(vm, cls.GetObject());
    SQUserPointer tag = nullptr;
    sq_gettypetag(vm, -1, &tag);
    sq_poptop(vm);
    // The name belongs to the class data and not to the stack slot, so it stays valid after the
    // pop.
    const char *name = static_cast<Sqrat::AbstractStaticClassData *>(tag)->className.c_str();
    exports.SetValue(name, cls);
  }
  module_mgr->addNativeModule("korvo.math", exports, nullptr);
}
} // namespace bindtarsel
