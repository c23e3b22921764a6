// The korvo.math classes hosted in real VMs: records shared across VMs, registration twice, copies on push, instance
// maps, lifetimes at VM shutdown, argument checks, the binding assertions, and products against Python.
#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"

#include <bindTarselEx/catmullRomSpline.h>
#include <bindTarselEx/korvoMathFuncs.h>
#include <bindTarselEx/sqratKorvoMath.h>
#include <debug/kor_assert.h>
#include <kor_testSupport.h>
#include <memory/kor_memBase.h>
#include <sqmodules.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>

using Sqrat::ClassType;

namespace
{
const std::string REF = std::string(KORVO_MATH_TEST_DIR) + "/korvoMathRef.py";

std::vector<std::string> asserts;
// Takes the place of the assertion handler during the double registration test. It keeps only the
// text of the failed condition, in order of arrival, with an empty string for a null one.
bool record_assert(bool, const char *, int, const char *, const char *cond, const char *, const KorvoSafeArg *, int)
{
  asserts.push_back(cond ? cond : "");
  return false;
}

// One VM with its module manager and korvo.math registered; the module table is the root slot "M".
struct MathVm
{
  // Declared before modules, which is given its address, so it is also destroyed after it. The
  // folder is not meant to exist: the tests use native modules only.
  SqModulesFolderAccess access{{"/nonexistent"}};
  HSQUIRRELVM v = nullptr;
  std::unique_ptr<SqModules> modules;

  MathVm()
  {
    v = sq_open(1024);
    sq_setprintfunc(v, sqrat_test::print_out, sqrat_test::print_err);
    sqstd_seterrorhandlers(v);
    modules = std::make_unique<SqModules>(v, &access);
    bindtarsel::sqrat_bind_korvo_math(modules.get());
    // The exports are put into the root table by hand, so scripts can write M.Point3 without an
    // import. The table test later relies on nothing but M being added by this.
    for (const auto &[name, exports] : modules->nativeModules)
      if (name == "korvo.math") Sqrat::RootTable(v).SetValue("M", exports);
  }
  ~MathVm() { close(); }
  void close()
  {
    if (!v) return;
    // The module manager was built on this VM and must go while the VM is still open. Clearing v
    // afterwards lets close() run again, from the destructor, without effect.
    modules.reset();
    sq_close(v);
    v = nullptr;
  }
  // Runs source with the root table as this; "" or the error text.
  std::string run(const std::string &source)
  {
    // The stack is cut back to this height on every path, so the closure, the error value and the
    // root table need no separate pops.
    SQInteger top = sq_gettop(v);
    sq_pushroottable(v);
    HSQOBJECT root;
    sq_getstackobj(v, -1, &root);
    std::string err;
    // The root table is also passed to the compiler as its bindings, so that names defined there,
    // such as M, are known while compiling.
    if (SQ_SUCCEEDED(sq_compile(v, source.c_str(), SQInteger(source.size()), "t.nut", SQTrue, &root)))
    {
      sq_pushroottable(v);
      // No return value is requested, so scripts hand their results back through root slots such
      // as ::t or ::r, which root() and floats() then read.
      if (SQ_FAILED(sq_call(v, 1, SQFalse, SQTrue))) err = "call failed";
    }
    else
      err = "compile failed";
    if (!err.empty())
    {
      sq_getlasterror(v);
      const SQChar *text = nullptr;
      // The general text set above stays in place when the error value is not a string, so a
      // failure never looks like the empty success result.
      if (SQ_SUCCEEDED(sq_getstring(v, -1, &text))) err = text;
    }
    sq_settop(v, top);
    return err;
  }
  Sqrat::Object root(const char *name) { return Sqrat::RootTable(v).GetSlot(name); }
  // The floats of the root array `name`.
  std::vector<float> floats(const char *name)
  {
    // The handle is copied out of a temporary Sqrat::Object and holds no reference of its own. The
    // root slot keeps the array alive, so the name must stay assigned during the read.
    HSQOBJECT arr = root(name).GetObject();
    std::vector<float> out;
    sq_pushobj(v, arr);
    out.resize(size_t(sq_getsize(v, -1)));
    sq_poptop(v);
    // An empty vector may have a null data pointer, so the bulk read is skipped and the empty
    // result returned.
    if (!out.empty())
    {
      EXPECT_TRUE(SQ_SUCCEEDED(sq_ext_get_array_floats(arr, 0, int(out.size()), out.data())));
    }
    return out;
  }
};

// Returns the type tag of the class named by script in the module table. For Sqrat classes the tag
// is the pointer to the static class record, as the cast in the first test shows.
SQUserPointer class_tag(HSQUIRRELVM v, const char *script)
{
  SQInteger top = sq_gettop(v);
  Sqrat::Object cls = Sqrat::RootTable(v).GetSlot("M").GetSlot(script);
  sq_pushobj(v, cls.GetObject());
  SQUserPointer tag = nullptr;
  sq_gettypetag(v, -1, &tag);
  sq_settop(v, top);
  return tag;
}

class KorvoMathVm : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The assertion and log hooks belong to the process, not to a VM. Each test starts with an
    // empty log and this thread registered as the main one, and TearDown puts the former callback
    // back, so that tests do not see each other's output.
    init_main_thread_id();
    sqrat_test::logLines.clear();
    previousLog = debug_set_log_callback(sqrat_test::capture_log);
  }
  void TearDown() override { debug_set_log_callback(previousLog); }
  log_callback_t previousLog = nullptr;
};
} // namespace

TEST_F(KorvoMathVm, TwoVmsShareOneRecordPerClass)
{
  auto a = std::make_unique<MathVm>();
  auto b = std::make_unique<MathVm>();
  const char *names[] = {"Point2",
                         "Point3",
                         "Point4",
                         "TMatrix",
                         "IPoint2",
                         "IPoint3",
                         "IPoint4",
                         "DPoint3",
                         "R3OZEZOD",
                         "Color3",
                         "Color4",
                         "Quat",
                         "CatmullRomSplineBuilder2D"};
  std::vector<SQUserPointer> tags;
  for (const char *name : names)
  {
    // Equal tags in both VMs mean one shared record. The raw pointers are collected so that they
    // can be tested again after the VMs are gone.
    SQUserPointer ta = class_tag(a->v, name), tb = class_tag(b->v, name);
    EXPECT_EQ(ta, tb) << name;
    EXPECT_TRUE(Sqrat::AbstractStaticClassData::isValidSqratClass(ta)) << name;
    EXPECT_EQ(static_cast<Sqrat::AbstractStaticClassData *>(ta)->className, name);
    tags.push_back(ta);
  }
  // Only the static record is shared. The per-VM class data and the script class object behind it
  // must differ, as a script object belongs to a single VM.
  EXPECT_NE(ClassType<Point2>::getClassData(a->v), ClassType<Point2>::getClassData(b->v));
  EXPECT_NE(ClassType<Point2>::getClassData(a->v)->classObj._unVal.pClass,
            ClassType<Point2>::getClassData(b->v)->classObj._unVal.pClass);
  EXPECT_EQ(a->run("::t <- typeof M.Point2(1, 2)"), "");
  EXPECT_EQ(b->run("::t <- typeof M.Point2(1, 2)"), "");
  EXPECT_STREQ(a->root("t").GetVar<const char *>().value, "Point2");
  EXPECT_STREQ(b->root("t").GetVar<const char *>().value, "Point2");

  // The records live while either VM does; after both are gone none is left.
  a.reset();
  // VM b still holds the records after a is closed, and the next script checks that its classes
  // still work.
  EXPECT_TRUE(Sqrat::AbstractStaticClassData::isValidSqratClass(tags[0]));
  EXPECT_EQ(b->run("::t <- M.Point3(1, 2, 3).length()"), "");
  b.reset();
  // The tags now point to freed records. isValidSqratClass has to decide by looking the pointer
  // up, not by reading through it; the null and stack addresses further down ask the same of it.
  for (SQUserPointer tag : tags) EXPECT_FALSE(Sqrat::AbstractStaticClassData::isValidSqratClass(tag));
  // The record is reached through a weak pointer here, so its lifetime comes from the VMs alone
  // and nothing static keeps it alive.
  EXPECT_TRUE(ClassType<Point2>::getStaticClassData().expired());

  // A new VM after a full teardown has to build the records again. Thirteen, the length of the
  // list above, shows that no stale entry was left and none was added twice.
  MathVm c;
  SQUserPointer fresh = class_tag(c.v, "Point2");
  EXPECT_TRUE(Sqrat::AbstractStaticClassData::isValidSqratClass(fresh));
  EXPECT_EQ(Sqrat::_ClassType_helper::all_classes.size(), 13u);
  EXPECT_FALSE(Sqrat::AbstractStaticClassData::isValidSqratClass(nullptr));
  int onStack = 0;
  EXPECT_FALSE(Sqrat::AbstractStaticClassData::isValidSqratClass(&onStack));
}

namespace
{
// The member names of a class object.
std::vector<std::string> members(HSQUIRRELVM v, HSQOBJECT cls)
{
  std::vector<std::string> names;
  SQInteger top = sq_gettop(v);
  sq_pushobj(v, cls);
  sq_pushnull(v);
  // sq_next pushes a key and a value above the iterator, so the key is at -2, and both must be
  // popped before the next step.
  while (SQ_SUCCEEDED(sq_next(v, -2)))
  {
    const SQChar *name = nullptr;
    if (SQ_SUCCEEDED(sq_getstring(v, -2, &name))) names.push_back(name);
    sq_pop(v, 2);
  }
  sq_settop(v, top);
  // Table iteration follows no useful order. Sorting allows comparison with literal lists, which
  // therefore have to be written in alphabetical order.
  std::sort(names.begin(), names.end());
  return names;
}
} // namespace

TEST_F(KorvoMathVm, RegisteringTwiceKeepsOneClassWithOneSetOfSlots)
{
  MathVm vm;
  Sqrat::ClassData<TMatrix> *cd = ClassType<TMatrix>::getClassData(vm.v);
  HSQOBJECT cls = cd->classObj;
  std::vector<std::string> before = members(vm.v, cls);
  // (metamethods are not members the iteration shows)
  EXPECT_EQ(before, (std::vector<std::string>{"__getTable", "__getstate", "__setTable", "__setstate", "constructor",
                                              "getcol", "inverse", "orthonormalize", "setcol", "weakref"}));
  // Binding a type that the VM already knows must return the existing class data. The new name is
  // ignored, and ClassName() stays TMatrix.
  Sqrat::Class<TMatrix> again(vm.v, "Other");
  EXPECT_EQ(ClassType<TMatrix>::getClassData(vm.v), cd);
  EXPECT_EQ(ClassType<TMatrix>::ClassName(), "TMatrix");

  // The whole registrar again binds over the same class; the module itself is refused by the module manager.
  asserts.clear();
  // The handler is a global, so it is swapped only around the two calls. Left in place, it would
  // swallow the assertions of later tests.
  kgs_assertion_handler_t prev = kgs_assertion_handler;
  kgs_assertion_handler = record_assert;
  bindtarsel::sqrat_bind_korvo_math(vm.modules.get());
  bindtarsel::sqrat_bind_korvo_math(nullptr);
  kgs_assertion_handler = prev;
  // The module manager's refusal is a debug assertion; the registrar's check of its argument is in every build.
  std::vector<std::string> reported{"module_mgr"};
  // The refusal comes from the first of the two calls and so belongs before module_mgr, which the
  // call with the null manager reports.
  if (DEBUG_ASSERTS) reported.insert(reported.begin(), "!\"Module registered twice\"");
  EXPECT_EQ(asserts, reported);
  // Scripts may already hold the class object, so the second registration has to keep that very
  // object and may neither replace it nor add members.
  EXPECT_EQ(ClassType<TMatrix>::getClassData(vm.v)->classObj._unVal.pClass, cls._unVal.pClass);
  EXPECT_EQ(members(vm.v, cls), before);
  EXPECT_EQ(vm.run("::t <- (M.Point2(3, 4) + M.Point2(1, 1)).x"), "");
  EXPECT_EQ(vm.root("t").GetVar<float>().value, 4.f);
}

TEST_F(KorvoMathVm, PushesCopiesAndInstanceMaps)
{
  MathVm vm;
  Point3 native{1, 2, 3};
  Sqrat::ClassData<Point3> *cd = ClassType<Point3>::getClassData(vm.v);
  // instances maps the address of each native value to its script object. The test works with
  // differences from this count, so entries made during binding do not matter.
  size_t before = cd->instances->size();
  Sqrat::Var<Point3>::push(vm.v, native);
  HSQOBJECT first;
  sq_getstackobj(vm.v, -1, &first);
  // The reference keeps the object alive after its stack slot is popped, as the local handle alone
  // does not count as one.
  sq_addref(vm.v, &first);
  Sqrat::Var<Point3>::push(vm.v, native);
  HSQOBJECT second;
  sq_getstackobj(vm.v, -1, &second);
  sq_addref(vm.v, &second);
  sq_pop(vm.v, 2);
  // Two pushes of the same native value give two entries, because each push wraps a fresh copy.
  EXPECT_EQ(cd->instances->size(), before + 2);
  Sqrat::RootTable(vm.v).SetValue("p1", Sqrat::Object(first, vm.v)).SetValue("p2", Sqrat::Object(second, vm.v));
  // Changing the first copy must leave the second at 1, and the native value too, which the line
  // after the array check confirms.
  ASSERT_EQ(vm.run("::p1.x = 10; ::r <- [::p1.x, ::p2.x]"), "");
  EXPECT_EQ(vm.floats("r"), (std::vector<float>{10, 1}));
  EXPECT_EQ(native.x, 1);

  sq_pushobj(vm.v, second);
  Point3 *secondPtr = ClassType<Point3>::GetInstance(vm.v, -1);
  sq_poptop(vm.v);
  // The first object has two owners, the root slot and the handle taken above. Only when both let
  // go is it released, and its map entry must vanish with it.
  ASSERT_EQ(vm.run("::p1 = null"), "");
  sq_release(vm.v, &first);
  EXPECT_EQ(cd->instances->size(), before + 1);
  // Looking up the second object's address shows that the right entry was removed, not just that
  // the count dropped by one.
  EXPECT_EQ(cd->instances->count(secondPtr), 1u);
  sq_release(vm.v, &second);

  // weakref yields null after release; clones are independent.
  ASSERT_EQ(vm.run("let c = M.Color4(1, 2, 3, 4); let d = clone c; d.r = 9; ::r <- [c.r, d.r];"
                   "local p = M.Point3(); let w = p.weakref(); p = null; ::gone <- w.ref() == null"),
            "");
  EXPECT_EQ(vm.floats("r"), (std::vector<float>{1, 9}));
  EXPECT_TRUE(vm.root("gone").GetVar<bool>().value);
}

TEST_F(KorvoMathVm, ClosingVmsWithLiveInstancesFreesEverything)
{
  // Either VM closes first, with instances, clones, pushed copies and built splines still reachable.
  for (int order = 0; order < 2; order++)
  {
    // The chunk count is taken before either VM exists and compared after the inner block, when
    // both VMs and their owners are gone. Any native value missed at shutdown leaves the count
    // higher.
    size_t chunks = korvo_memory_stat::get_memchunk_count();
    {
      auto a = std::make_unique<MathVm>();
      auto b = std::make_unique<MathVm>();
      for (MathVm *vm : {a.get(), b.get()})
      {
        // After this, keep holds a vector, a matrix, a built spline, clones of the spline and the
        // vector, a matrix column and a point returned by the spline, so each way of creating an
        // instance is present at the close.
        ASSERT_EQ(vm->run("::keep <- [M.Point3(1, 2, 3), M.TMatrix(), M.CatmullRomSplineBuilder2D()];"
                          "::keep[2].build([0, 0, 1, 1, 2, 0]); ::keep.append(clone ::keep[2], clone ::keep[0]);"
                          "::keep.append(::keep[1][3], ::keep[2].getRawPoint(0.5))"),
                  "");
        Sqrat::Var<Quat>::push(vm->v, Quat{0, 0, 0, 1});
        HSQOBJECT held;
        sq_getstackobj(vm->v, -1, &held);
        sq_addref(vm->v, &held); // a host reference kept over the close
        sq_poptop(vm->v);
      }
      // The other VM is closed by its unique_ptr at the end of the block, so the two rounds cover
      // both orders of closing.
      if (order == 0)
        a.reset();
      else
        b.reset();
    }
    EXPECT_EQ(korvo_memory_stat::get_memchunk_count(), chunks) << "order " << order;
  }
}

TEST_F(KorvoMathVm, ArgumentChecksAndInstanceAccess)
{
  {
    // No VM has the class: an integer reads as null without a report.
    HSQUIRRELVM bare = sq_open(64);
    sq_pushinteger(bare, 5);
    sqrat_test::logLines.clear();
    EXPECT_EQ(ClassType<Point3>::GetInstance(bare, -1), nullptr);
    EXPECT_TRUE(sqrat_test::logLines.empty());
    sq_close(bare);
  }
  MathVm vm;
  ASSERT_EQ(vm.run("class Sub (M.Point3) { constructor() { base.constructor(4, 5, 6) } }\n"
                   "::vals <- [M.Point3(1, 2, 3), M.Point3, M.Point2(), {}, 5, null, Sub()]"),
            "");
  Sqrat::Object vals = vm.root("vals");
  // The test is for the exact class: the class object itself passes at index 1, but the instance
  // of the derived Sub at index 6 does not.
  const bool isPoint3[] = {true, true, false, false, false, false, false};
  for (int i = 0; i < 7; i++)
  {
    Sqrat::Object item = vals.GetSlot(SQInteger(i));
    HSQOBJECT o = item.GetObject();
    EXPECT_EQ(ClassType<Point3>::IsObjectOfClass(&o), isPoint3[i]) << i;
  }
  sq_pushobj(vm.v, vals.GetSlot(SQInteger(6)).GetObject());
  // Argument checking follows the same exact rule, while GetInstance accepts the derived object
  // and returns the base value, whose z is the 6 given by the Sub constructor.
  EXPECT_FALSE(Sqrat::vargs::check_var_types<const Point3 &>(vm.v, sq_gettop(vm.v)));
  Point3 *sub = ClassType<Point3>::GetInstance(vm.v, -1);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->z, 6);
  sq_poptop(vm.v);

  sq_pushnull(vm.v);
  sqrat_test::logLines.clear();
  // The last argument says whether null is acceptable. Both calls return a null pointer, but only
  // the strict one may write to the log.
  EXPECT_EQ(ClassType<Point3>::GetInstance(vm.v, -1, true), nullptr);
  EXPECT_TRUE(sqrat_test::logLines.empty());
  EXPECT_EQ(ClassType<Point3>::GetInstance(vm.v, -1, false), nullptr);
  EXPECT_FALSE(sqrat_test::logLines.empty());
  sq_poptop(vm.v);

  // A property assigned a value of another type logs the type error, stores 0 and the script goes on.
  sqrat_test::logLines.clear();
  // run() must return an empty text here: the bad assignment is reported in the log and is not
  // raised as a script error. The y of 2 shows that the other fields are untouched.
  ASSERT_EQ(vm.run("let p = M.Point3(1, 2, 3); p.x = \"a\"; ::r <- [p.x, p.y]"), "");
  EXPECT_EQ(vm.floats("r"), (std::vector<float>{0, 2}));
  ASSERT_EQ(sqrat_test::logLines.size(), 1u);
  EXPECT_EQ(sqrat_test::logLines[0], "wrong type (float expected, got string)");
}

TEST_F(KorvoMathVm, ProductsAndMatrixToQuatAgreeWithPython)
{
  MathVm vm;
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(-2, 2);
  auto unit = [&]()
  {
    // As the initializer list is evaluated left to right, the draws map to x, y, z, w in a fixed
    // order.
    float q[4] = {u(gen), u(gen), u(gen), u(gen)};
    float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    return std::vector<float>{q[0] / n, q[1] / n, q[2] / n, q[3] / n};
  };
  auto list = [](const std::vector<float> &v)
  {
    std::string s;
    char buf[32];
    for (float f : v)
    {
      // The comma is written before every number but the first, so the same text serves as call
      // arguments and, in brackets, as an array literal.
      snprintf(buf, sizeof buf, "%s%.9g", s.empty() ? "" : ",", f);
      s += buf;
    }
    return s;
  };
  auto arr = [&](const std::vector<float> &v) { return "[" + list(v) + "]"; };
  // The script and the case list are built side by side. S creates a value through its class and
  // fills it with __setstate, which gives every entry of a matrix in one step. All results are
  // appended to ::out as one flat list of floats.
  std::string cases, script = "let function S(c, s) { let v = c(); v.__setstate(s); return v }\n::out <- [];\n";
  for (int i = 0; i < 250; i++)
  {
    std::vector<float> a(12), b(12), p = {u(gen), u(gen), u(gen)};
    for (float &f : a) f = u(gen);
    for (float &f : b) f = u(gen);
    std::vector<float> qa = unit(), qb = unit();
    std::string A = "S(M.TMatrix, " + arr(a) + ")", B = "S(M.TMatrix, " + arr(b) + ")";
    std::string QA = "S(M.Quat, " + arr(qa) + ")", QB = "S(M.Quat, " + arr(qb) + ")";
    std::string P = "M.Point3(" + list(p) + ")";
    // The four results of a round must be appended in the order of the four add() calls below,
    // since the comparison has only the position to go by.
    script += "::out.extend((" + A + " * " + B + ").__getstate());\n";
    script += "::out.extend(((" + A + ") * " + P + ").__getstate());\n";
    script += "::out.extend((" + QA + " * " + QB + ").__getstate());\n";
    script += "::out.extend(((" + QA + ") * " + P + ").__getstate());\n";
    auto add = [&](const char *kind, std::vector<float> v)
    {
      cases += kind;
      char buf[32];
      for (float f : v)
      {
        snprintf(buf, sizeof buf, " %.9g", f);
        cases += buf;
      }
      cases += "\n";
    };
    std::vector<float> ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    add("tmtm", ab);
    std::vector<float> ap = a;
    ap.insert(ap.end(), p.begin(), p.end());
    add("tmp3", ap);
    std::vector<float> qq = qa;
    qq.insert(qq.end(), qb.begin(), qb.end());
    add("qq", qq);
    std::vector<float> qp = qa;
    qp.insert(qp.end(), p.begin(), p.end());
    add("qp3", qp);
  }
  // Rotation matrices from unit quaternions, half of them mirrored (c2 negated), through Quat(TMatrix).
  for (int i = 0; i < 1000; i++)
  {
    std::vector<float> q = unit();
    TMatrix m = korvo_math::sq_quat_to_matrix(Quat{q[0], q[1], q[2], q[3]});
    // Negating one column turns a rotation into a reflection with determinant -1, so odd rows
    // cover matrices that no quaternion can represent exactly.
    if (i % 2)
      for (float &f : m.m[2]) f = -f;
    std::vector<float> flat;
    for (int c = 0; c < 4; c++)
      for (int r = 0; r < 3; r++) flat.push_back(m.m[c][r]);
    script += "::out.extend(M.Quat(S(M.TMatrix, " + arr(flat) + ")).__getstate());\n";
    cases += "m2q";
    char buf[32];
    for (float f : flat)
    {
      snprintf(buf, sizeof buf, " %.9g", f);
      cases += buf;
    }
    cases += "\n";
  }
  ASSERT_EQ(vm.run(script), "");
  std::vector<float> got = vm.floats("out");
  std::istringstream lines(run_python(read_file(REF), cases));
  // at runs through the flat results while row counts the lines of the reference. The rows differ
  // in length, so one missing value would shift everything after it; the two totals at the end
  // confirm that both sides were used up.
  size_t at = 0;
  int row = 0;
  for (std::string line; std::getline(lines, line); row++)
  {
    std::istringstream nums(line);
    for (double want; nums >> want; at++)
    {
      ASSERT_LT(at, got.size());
      // The tolerance is relative to the larger of 1 and the expected value, the same rule as in
      // the function tests.
      ASSERT_NEAR(got[at], want, 1e-5 * std::max(1.0, std::fabs(want))) << "row " << row;
      // Rows from 1000 on are the matrix to quaternion cases, after 250 rounds of four products. q
      // and -q are the same rotation but different values to a script, so the sign has to agree as
      // well. Values near 0 are left out, as rounding may flip them.
      if (row >= 1000 && std::fabs(want) > 1e-3)
      {
        ASSERT_EQ(std::signbit(got[at]), std::signbit(want)) << "row " << row;
      }
    }
  }
  EXPECT_EQ(row, 2000);
  EXPECT_EQ(at, got.size());
}

namespace
{
// One slot of the class table: its parameter count, type mask (null: none) and whether it carries its name.
struct SlotRow
{
  // The count and mask are the arguments of sq_setparamscheck. A count includes this: 2 means
  // exactly one argument, -3 at least two, and 0 leaves the count unchecked. In a mask, x is an
  // instance, n a number, a an array, b a bool and a dot any type, so xx|n asks for an instance
  // followed by an instance or a number.
  const char *cls, *slot;
  SQInteger count;
  const char *mask;
  bool named;
};

// The rows spell out the checks that scripts meet. Each row is looked up in the live module, so a
// removed or renamed slot fails, while a new class member goes unnoticed here until it gets a row.
// Constructors are the only rows marked as unnamed.
const SlotRow CLASS_TABLE[] = {
    {"Point2", "constructor", 0, ".x|nn", false},
    {"Point2", "lengthSq", 1, nullptr, true},
    {"Point2", "length", 1, nullptr, true},
    {"Point2", "normalize", 1, nullptr, true},
    {"Point2", "_add", 2, "xx", true},
    {"Point2", "_sub", 2, "xx", true},
    {"Point2", "_mul", 2, "xx|n", true},
    {"Point2", "_unm", 1, "x", true},
    {"Point2", "__setstate", -1, "x.", true},
    {"Point2", "__getstate", -1, "x.", true},
    {"Point3", "constructor", 0, ".x|nnn", false},
    {"Point3", "lengthSq", 1, nullptr, true},
    {"Point3", "length", 1, nullptr, true},
    {"Point3", "normalize", 1, nullptr, true},
    {"Point3", "_add", 2, "xx", true},
    {"Point3", "_sub", 2, "xx", true},
    {"Point3", "_mul", 2, "xx|n", true},
    {"Point3", "_modulo", 2, "xx", true},
    {"Point3", "_unm", 1, "x", true},
    {"Point3", "__setstate", -1, "x.", true},
    {"Point3", "__getstate", -1, "x.", true},
    {"DPoint3", "constructor", 0, ".x|nnn", false},
    {"DPoint3", "lengthSq", 1, nullptr, true},
    {"DPoint3", "length", 1, nullptr, true},
    {"DPoint3", "normalize", 1, nullptr, true},
    {"DPoint3", "__setstate", -1, "x.", true},
    {"DPoint3", "__getstate", -1, "x.", true},
    {"Point4", "constructor", 0, ".x|nnnn", false},
    {"Point4", "lengthSq", 1, nullptr, true},
    {"Point4", "length", 1, nullptr, true},
    {"Point4", "_add", 2, "xx", true},
    {"Point4", "_sub", 2, "xx", true},
    {"Point4", "_mul", 2, "xx|n", true},
    {"Point4", "_modulo", 2, "xx", true},
    {"Point4", "_unm", 1, "x", true},
    {"Point4", "__setstate", -1, "x.", true},
    {"Point4", "__getstate", -1, "x.", true},
    {"TMatrix", "constructor", 0, ".x", false},
    {"TMatrix", "orthonormalize", 1, nullptr, true},
    {"TMatrix", "_mul", 2, "xx|n", true},
    {"TMatrix", "_add", 2, "xx", true},
    {"TMatrix", "_sub", 2, "xx", true},
    {"TMatrix", "_modulo", 2, "xx", true},
    {"TMatrix", "_set", -3, "xnx|n", true},
    {"TMatrix", "setcol", -3, "xnx|n", true},
    {"TMatrix", "_unm", 1, "x", true},
    {"TMatrix", "inverse", 1, nullptr, true},
    {"TMatrix", "_get", 2, "x", true},
    {"TMatrix", "getcol", 2, "x", true},
    {"TMatrix", "__setstate", -1, "x.", true},
    {"TMatrix", "__getstate", -1, "x.", true},
    {"Quat", "constructor", 0, ".x|nnnn", false},
    {"Quat", "_mul", 2, "xx|n", true},
    {"Quat", "_unm", 1, "x", true},
    {"Quat", "normalize", 1, nullptr, true},
    {"Quat", "__setstate", -1, "x.", true},
    {"Quat", "__getstate", -1, "x.", true},
    {"IPoint2", "constructor", 0, ".x|nn", false},
    {"IPoint2", "_add", 2, "xx", true},
    {"IPoint2", "_sub", 2, "xx", true},
    {"IPoint2", "_unm", 1, "x", true},
    {"IPoint2", "__setstate", -1, "x.", true},
    {"IPoint2", "__getstate", -1, "x.", true},
    {"IPoint3", "constructor", 0, ".x|nnn", false},
    {"IPoint3", "_add", 2, "xx", true},
    {"IPoint3", "_sub", 2, "xx", true},
    {"IPoint3", "_unm", 1, "x", true},
    {"IPoint3", "__setstate", -1, "x.", true},
    {"IPoint3", "__getstate", -1, "x.", true},
    {"IPoint4", "constructor", 0, ".x|nnnn", false},
    {"IPoint4", "_add", 2, "xx", true},
    {"IPoint4", "_sub", 2, "xx", true},
    {"IPoint4", "_unm", 1, "x", true},
    {"IPoint4", "__setstate", -1, "x.", true},
    {"IPoint4", "__getstate", -1, "x.", true},
    {"R3OZEZOD", "constructor", 0, ".x|nnnn", false},
    {"R3OZEZOD", "__setstate", -1, "x.", true},
    {"R3OZEZOD", "__getstate", -1, "x.", true},
    {"Color3", "constructor", 0, ".x|nnnn", false},
    {"Color3", "_add", 2, "xx", true},
    {"Color3", "_sub", 2, "xx", true},
    {"Color3", "_mul", 2, "xx|n", true},
    {"Color3", "set", 4, "xnnn", true},
    {"Color3", "__setstate", -1, "x.", true},
    {"Color3", "__getstate", -1, "x.", true},
    {"Color4", "constructor", 0, ".x|nnnn", false},
    {"Color4", "_add", 2, "xx", true},
    {"Color4", "_sub", 2, "xx", true},
    {"Color4", "_mul", 2, "xx|n", true},
    {"Color4", "set", 5, "xnnnn", true},
    {"Color4", "__setstate", -1, "x.", true},
    {"Color4", "__getstate", -1, "x.", true},
    {"CatmullRomSplineBuilder2D", "constructor", 0, ".", false},
    {"CatmullRomSplineBuilder2D", "build", -2, "xabn", true},
    {"CatmullRomSplineBuilder2D", "getTotalSplineLength", 1, nullptr, true},
    {"CatmullRomSplineBuilder2D", "getMonotonicPoint", 2, nullptr, true},
    {"CatmullRomSplineBuilder2D", "getRawPoint", 2, nullptr, true},
    {"CatmullRomSplineBuilder2D", "getMonotonicNormal", 2, nullptr, true},
    {"CatmullRomSplineBuilder2D", "getRawNormal", 2, nullptr, true},
    // The module functions (the class name empty).
    {"", "matrix_to_euler", 2, nullptr, true},
    {"", "euler_to_quat", 2, nullptr, true},
    {"", "dir_to_quat", 2, nullptr, true},
    {"", "quat_to_euler", 2, nullptr, true},
    {"", "quat_to_matrix", 2, nullptr, true},
    {"", "quat_rotation_arc", 3, nullptr, true},
    {"", "qinterp", 4, nullptr, true},
    {"", "cvt", 6, nullptr, true},
    {"", "make_tm_quat", 2, nullptr, true},
    {"", "make_tm_axis", 3, nullptr, true},
    {"", "norm_s_ang", 2, nullptr, true},
};

// The native closure in slot of the object (a class member, a metamethod of a class, or a table slot), or null.
SQNativeClosure *slot_closure(HSQUIRRELVM v, const HSQOBJECT &owner, const char *slot)
{
  // The position in this list is used as the index into the metamethod array of the class, so it
  // must follow the VM's own metamethod numbering; sorting or inserting in the middle would read
  // the wrong closure.
  static const char *const metamethods[] = {"_add", "_sub", "_mul", "_div", "_unm", "_modulo", "_set", "_get"};
  if (owner._type == OT_CLASS)
    for (int i = 0; i < int(std::size(metamethods)); i++)
      if (strcmp(slot, metamethods[i]) == 0)
      {
        // Metamethods of a class live in this separate array and not among its members, so the raw
        // lookup below would not find them.
        const SQObjectPtr &m = owner._unVal.pClass->_metamethods[i];
        return m._type == OT_NATIVECLOSURE ? m._unVal.pNativeClosure : nullptr;
      }
  SQInteger top = sq_gettop(v);
  sq_pushobj(v, owner);
  sq_pushstring(v, slot, -1);
  SQNativeClosure *nc = nullptr;
  // A raw lookup skips delegates and _get, so only a slot of the object itself counts. The type is
  // checked before the union member is read.
  if (SQ_SUCCEEDED(sq_rawget(v, -2)) && sq_gettype(v, -1) == OT_NATIVECLOSURE)
    nc = Sqrat::detail::slot_ref(v, -1)._unVal.pNativeClosure;
  // Cutting the stack back also covers a failed lookup. The returned pointer carries no reference;
  // the owner has to outlive its use.
  sq_settop(v, top);
  return nc;
}
} // namespace

TEST_F(KorvoMathVm, ClassTableCountsMasksAndNames)
{
  MathVm vm;
  Sqrat::Object module = vm.root("M");
  for (const SlotRow &row : CLASS_TABLE)
  {
    std::string what = std::string(row.cls) + "." + row.slot;
    // An empty class name selects the module table itself, which holds the free functions.
    HSQOBJECT owner = *row.cls ? module.GetSlot(row.cls).GetObject() : module.GetObject();
    SQNativeClosure *nc = slot_closure(vm.v, owner, row.slot);
    ASSERT_NE(nc, nullptr) << what;
    // The expected check, as the VM compiles it.
    sq_newclosure(
        vm.v, [](HSQUIRRELVM) -> SQInteger { return 0; }, 0);
    // The expected values are put on a throwaway closure, so that the VM turns the mask into its
    // internal form and the two compiled checks can be compared without repeating the encoding
    // here. The closure is popped again in each round, which keeps the stack from growing.
    ASSERT_TRUE(SQ_SUCCEEDED(sq_setparamscheck(vm.v, row.count, row.mask))) << what;
    SQNativeClosure *want = Sqrat::detail::slot_ref(vm.v, -1)._unVal.pNativeClosure;
    EXPECT_EQ(nc->_nparamscheck, want->_nparamscheck) << what;
    // This has to be an ASSERT, because the loop below indexes both arrays with the length of the
    // first.
    ASSERT_EQ(nc->_typecheck.size(), want->_typecheck.size()) << what;
    for (SQUnsignedInteger i = 0; i < nc->_typecheck.size(); i++)
      EXPECT_EQ(nc->_typecheck[i], want->_typecheck[i]) << what;
    sq_poptop(vm.v);
    if (row.named)
    {
      // The type is asserted first, since the string pointer in the union is meaningful only for a
      // string.
      ASSERT_EQ(nc->_name._type, OT_STRING) << what;
      EXPECT_STREQ(nc->_name._unVal.pString->_val, row.slot) << what;
    }
    else
      EXPECT_NE(nc->_name._type, OT_STRING) << what;
  }
  // Property closures carry neither a check nor a name; TMatrix and the builder have none.
  const struct
  {
    const char *cls;
    // The names are listed alphabetically, as members() returns them, so w stands before x.
    std::vector<std::string> props;
  } props[] = {{"Point2", {"x", "y"}},
               {"Point3", {"x", "y", "z"}},
               {"DPoint3", {"x", "y", "z"}},
               {"Point4", {"w", "x", "y", "z"}},
               {"Quat", {"w", "x", "y", "z"}},
               {"IPoint4", {"w", "x", "y", "z"}},
               {"R3OZEZOD", {"a", "b", "g", "r", "u"}},
               {"Color3", {"b", "g", "r"}},
               {"Color4", {"a", "b", "g", "r"}},
               {"TMatrix", {}},
               {"CatmullRomSplineBuilder2D", {}}};
  for (const auto &row : props)
    for (const char *table : {"__getTable", "__setTable"})
    {
      // The getters and setters sit in two tables of the class. Both are compared with the same
      // list, so a property that can be read but not written would fail.
      HSQOBJECT t = module.GetSlot(row.cls).GetSlot(table).GetObject();
      std::vector<std::string> names = members(vm.v, t);
      EXPECT_EQ(names, row.props) << row.cls << "." << table;
      for (const std::string &name : names)
      {
        SQNativeClosure *nc = slot_closure(vm.v, t, name.c_str());
        ASSERT_NE(nc, nullptr);
        EXPECT_EQ(nc->_nparamscheck, 0);
        EXPECT_NE(nc->_name._type, OT_STRING) << row.cls << "." << name;
      }
    }
  // Exactly the thirteen classes and eleven functions, nothing in the root table.
  EXPECT_EQ(members(vm.v, module.GetObject()).size(), 24u);
  EXPECT_TRUE(vm.root("Point2").IsNull());
}

TEST_F(KorvoMathVm, StackReaders)
{
  MathVm vm;
  ASSERT_EQ(vm.run("::vals <- [2.9, -2.9, true, \"s\", 3, false, null, 1e30, -1e30]"), "");
  Sqrat::Object vals = vm.root("vals");
  // Row i describes element i of the script array above. Floats are cut towards zero, so -2.9
  // reads as -2, and 1e30 stops at the largest int. false and null both read as 0, but only null,
  // like the string, is reported.
  const struct
  {
    int asInt;
    float asFloat;
    bool intReport, floatReport;
  } rows[] = {{2, 2.9f, false, false},
              {-2, -2.9f, false, false},
              {1, 1, false, false},
              {0, 0, true, true},
              {3, 3, false, false},
              {0, 0, false, false},
              {0, 0, true, true},
              {INT32_MAX, 1e30f, false, false},
              {INT32_MIN, -1e30f, false, false}};
  for (int i = 0; i < int(std::size(rows)); i++)
  {
    sq_pushobj(vm.v, vals.GetSlot(SQInteger(i)).GetObject());
    sqrat_test::logLines.clear();
    EXPECT_EQ(Sqrat::Var<int>(vm.v, -1).value, rows[i].asInt) << i;
    EXPECT_EQ(!sqrat_test::logLines.empty(), rows[i].intReport) << i;
    // The log is cleared before each read, so that a message from the int reader is not credited
    // to the float reader.
    sqrat_test::logLines.clear();
    EXPECT_EQ(Sqrat::Var<float>(vm.v, -1).value, rows[i].asFloat) << i;
    EXPECT_EQ(!sqrat_test::logLines.empty(), rows[i].floatReport) << i;
    sq_poptop(vm.v);
  }
  sq_pushnull(vm.v);
  sqrat_test::logLines.clear();
  // Unlike the number readers, the array reader takes null without a report and hands back a null
  // array.
  EXPECT_TRUE(Sqrat::Var<Sqrat::Array>(vm.v, -1).value.IsNull());
  EXPECT_TRUE(sqrat_test::logLines.empty());
  sq_poptop(vm.v);
}

TEST_F(KorvoMathVm, InstanceWithoutNativeValueIsATypeErrorEverywhere)
{
  MathVm vm;
  // An instance of Point3 itself made without its constructor.
  sq_pushobj(vm.v, ClassType<Point3>::getClassData(vm.v)->classObj);
  // sq_createinstance allocates the script object without running the constructor, so no native
  // Point3 is attached to it.
  ASSERT_TRUE(SQ_SUCCEEDED(sq_createinstance(vm.v, -1)));
  Sqrat::RootTable(vm.v).SetValue("bare", Sqrat::Var<Sqrat::Object>(vm.v, -1).value);
  // Both the instance and the class pushed before it are popped; the root slot now keeps the
  // instance alive.
  sq_pop(vm.v, 2);
  // The uses cover either side of an operator, a number operand, negation, reading and writing a
  // property, methods, and an argument of a module function, since each may fetch the native
  // pointer by its own path.
  const char *const uses[] = {"::r <- ::bare + M.Point3()",
                              "::r <- M.Point3() + ::bare",
                              "::r <- ::bare * 2",
                              "::r <- -::bare",
                              "::r <- ::bare.x",
                              "::bare.x = 1",
                              "::r <- ::bare.length()",
                              "::r <- ::bare.__getstate()",
                              "::r <- ::bare.tostring()",
                              "::r <- M.dir_to_quat(::bare)"};
  // The message names Point3 twice because the script class does match and only the native value
  // is absent. Each use has to end in this script error instead of reading through a null pointer.
  for (const char *use : uses) EXPECT_EQ(vm.run(use), "wrong type (Point3 expected, got Point3)") << use;
}
