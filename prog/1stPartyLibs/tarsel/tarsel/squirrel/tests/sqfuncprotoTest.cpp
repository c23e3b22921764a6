// Function prototypes (single block, line search, locals), closures, native closures and outer values.
#include "vmTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace
{
// One line table entry in plain form: from instruction index op onwards the source line is line,
// and step goes into _is_line_op. Lines are absolute here and become offsets when stored.
struct Line
{
  uint32_t op, line;
  bool step;
};

// A prototype whose line table holds the given entries in the given form.
SQObjectPtr proto_with_lines(VmFamily &f, const std::vector<Line> &lines, bool compact)
{
  // The 256 instructions give the tests room to form instruction pointers well past the last
  // entry, such as index 100.
  SQFunctionProto *p = SQFunctionProto::Create(f.ss, 0, 256, 0, 1, 0, 0, SQInteger(lines.size()), compact, 0, 0, 0);
  SQObjectPtr h(p);
  uint32_t base = ~0u;
  for (const Line &l : lines) base = std::min(base, l.line);
  p->_lineinfos->_first_line = lines.empty() ? 0 : base;
  for (size_t i = 0; i < lines.size(); i++)
  {
    if (compact)
    {
      // Entries begin directly behind the line info header. A compact entry packs index, offset
      // and flag into two bytes and the casts below drop high bits, so compact test data needs
      // small indexes and lines close together.
      SQCompressedLineInfo &e = reinterpret_cast<SQCompressedLineInfo *>(p->_lineinfos + 1)[i];
      e._op = uint8_t(lines[i].op);
      e._line = uint8_t(lines[i].line - base);
      e._is_line_op = lines[i].step;
    }
    else
    {
      SQFullLineInfo &e = reinterpret_cast<SQFullLineInfo *>(p->_lineinfos + 1)[i];
      e._op = lines[i].op;
      e._line = lines[i].line - base;
      e._is_line_op = lines[i].step;
    }
  }
  return h;
}

// Rounds up to a multiple of 8: 10 becomes 16, while 16 stays 16.
size_t round8(size_t n)
{
  return (n + 7) / 8 * 8;
}
} // namespace

TEST(SqFuncProto, GetLineVectors)
{
  VmFamily f;
  for (bool compact : {true, false})
  {
    SQObjectPtr h = proto_with_lines(f, {{0, 10, true}, {5, 12, false}, {9, 15, true}}, compact);
    SQFunctionProto *p = _funcproto(h);
    // An entry covers every instruction up to the next entry's index. Instruction 4 therefore
    // still belongs to the entry at 0, and 100 belongs to the last one.
    const struct
    {
      int op;
      SQInteger line;
      bool step;
    } cases[] = {{0, 10, true}, {4, 10, true}, {5, 12, false}, {8, 12, false}, {9, 15, true}, {100, 15, true}};
    for (const auto &c : cases)
    {
      // Starts as the opposite of the expected value, so a GetLine that leaves the flag unwritten
      // fails the check.
      bool step = !c.step;
      EXPECT_EQ(p->GetLine(p->_instructions + c.op, nullptr, &step), c.line) << c.op << " compact " << compact;
      EXPECT_EQ(step, c.step);
    }
    // A hint moves to the next entry on sequential execution.
    int hint = 0;
    // Instruction 6 lies past entry 0, which ends before 5, and inside entry 1, which covers 5 to
    // 8. The hint is both input and output and moves from 0 to 1.
    EXPECT_EQ(p->GetLine(p->_instructions + 6, &hint), 12);
    EXPECT_EQ(hint, 1);
    EXPECT_EQ(p->GetLine(p->_instructions + 7, &hint), 12);
    EXPECT_EQ(hint, 1);
    EXPECT_EQ(p->GetLine(p->_instructions + 50, &hint), 15);
    EXPECT_EQ(hint, 2);
    EXPECT_EQ(p->GetLine(p->_instructions + 1, &hint), 10) << "a stale hint falls back to the search";
    EXPECT_EQ(hint, 0);
  }
  // Instruction 0 with several entries at index 0 takes the last of them.
  SQObjectPtr h = proto_with_lines(f, {{0, 3, false}, {0, 4, true}, {2, 7, true}}, true);
  // A hint of -1 names no entry, so the lookup has no starting point to reuse.
  int hint = -1;
  EXPECT_EQ(_funcproto(h)->GetLine(_funcproto(h)->_instructions, &hint), 4);
  EXPECT_EQ(hint, 1);
}

TEST(SqFuncProto, BlockSizeAndAlignmentOverRandomCounts)
{
  VmFamily f;
  // The fixed seed repeats the same counts on every run.
  std::mt19937 rng(99);
  const size_t header = SQ_OFFSETOF(SQFunctionProto, _instructions);
  EXPECT_EQ(header % 8, 0u);
  for (int round = 0; round < 300; round++)
  {
    SQInteger n[10];
    // Zero is forced about a quarter of the time, since an empty array must take no space and
    // leave its neighbours in place.
    for (SQInteger &x : n) x = rng() % 4 == 0 ? 0 : SQInteger(rng() % 37);
    bool compact = rng() & 1;
    SQInteger ninstr = n[0], nlit = n[1], npar = n[2], nfun = n[3], nout = n[4], nline = n[5], nloc = n[6], ndef = n[7],
              nmemo = n[8];
    // Parameters count twice, once with a 16 byte slot and once with a 4 byte type mask. Three
    // line entries take 4 + 6 = 10 bytes compact, rounded to 16, or 4 + 24 = 28 full, rounded to
    // 32.
    size_t expected = header + 8 * size_t(ninstr) + 16 * size_t(nlit + npar + nfun + nmemo) + 40 * size_t(nout) +
                      round8(4 + size_t(nline) * (compact ? 2 : 8)) + 32 * size_t(nloc) + 4 * size_t(ndef) +
                      4 * size_t(npar);
    ASSERT_EQ(SQFunctionProto::BlockSize(ninstr, nlit, npar, nfun, nout, nline, compact, nloc, ndef, nmemo), expected);
    SQFunctionProto *p =
        SQFunctionProto::Create(f.ss, 0x14, ninstr, nlit, npar, nfun, nout, nline, compact, nloc, ndef, nmemo);
    SQObjectPtr h(p);
    // The static overload works from the counts passed in, this one from the object itself, and
    // both must agree.
    ASSERT_EQ(p->BlockSize(), expected);
    // Arrays in block order, each aligned and ending where the next begins.
    const char *base = reinterpret_cast<const char *>(p);
    const struct
    {
      const void *ptr;
      size_t bytes, align;
    } arrays[] = {{p->_instructions, 8 * size_t(ninstr), 8},
                  {p->_literals, 16 * size_t(nlit), 8},
                  {p->_parameters, 16 * size_t(npar), 8},
                  {p->_functions, 16 * size_t(nfun), 8},
                  {p->_staticmemos, 16 * size_t(nmemo), 8},
                  {p->_outervalues, 40 * size_t(nout), 8},
                  {p->_lineinfos, round8(4 + size_t(nline) * (compact ? 2 : 8)), 4},
                  {p->_localvarinfos, 32 * size_t(nloc), 8},
                  {p->_defaultparams, 4 * size_t(ndef), 4},
                  {p->_param_type_masks, 4 * size_t(npar), 4}};
    size_t at = header;
    for (const auto &a : arrays)
    {
      ASSERT_EQ(size_t(reinterpret_cast<const char *>(a.ptr) - base), at);
      ASSERT_EQ(uintptr_t(a.ptr) % a.align, 0u);
      at += a.bytes;
    }
    ASSERT_EQ(at, expected);
    // Every slot is null, every record has its defaults; writing every array stays inside the block.
    for (SQInteger i = 0; i < nlit; i++) ASSERT_TRUE(sq_isnull(p->_literals[i]));
    for (SQInteger i = 0; i < nout; i++) ASSERT_EQ(p->_outervalues[i]._flag, 1);
    for (SQInteger i = 0; i < nloc; i++) ASSERT_EQ(p->_localvarinfos[i]._flag, 1);
    memset(p->_defaultparams, 0, 4 * size_t(ndef));
    memset(p->_param_type_masks, 0xFF, 4 * size_t(npar));
    ASSERT_EQ(p->_result_type_mask, 0xFFFFFFFFu);
    ASSERT_EQ(p->_langfeatures, 0x14u);
  }
}

TEST(SqFuncProto, GetLocalSkipsVariablesNotLive)
{
  VmFamily f;
  SQFunctionProto *p = SQFunctionProto::Create(f.ss, 0, 10, 0, 1, 0, 0, 0, true, 3, 0, 0);
  SQObjectPtr h(p);
  const char *names[] = {"a", "b", "c"};
  // Each row is first instruction, last instruction and stack slot relative to the frame base.
  const uint32_t live[][3] = {{0, 9, 1}, {5, 9, 2}, {0, 3, 3}};
  for (int i = 0; i < 3; i++)
  {
    p->_localvarinfos[i]._name = f.str(names[i]);
    p->_localvarinfos[i]._start_op = live[i][0];
    p->_localvarinfos[i]._end_op = live[i][1];
    p->_localvarinfos[i]._pos = live[i][2];
  }
  HSQUIRRELVM v = f.v;
  // Slot s of the frame at base 10 holds 100 + s, so a pushed value shows which slot it was read
  // from.
  for (SQInteger s = 0; s < 4; s++) v->GetAt(10 + s) = SQObjectPtr(100 + s);
  SQInteger top = v->_top;
  // The index counts live variables only. At instruction 6 these are a and b, so index 1 is b in
  // slot 2, value 102. At instruction 2 they are a and c, so the same index gives c.
  EXPECT_STREQ(p->GetLocal(v, 10, 1, 6), "b");
  EXPECT_EQ(_integer(v->Top()), 102);
  EXPECT_STREQ(p->GetLocal(v, 10, 1, 2), "c");
  EXPECT_EQ(_integer(v->Top()), 103);
  EXPECT_EQ(p->GetLocal(v, 10, 2, 6), nullptr);
  EXPECT_EQ(p->GetLocal(v, 10, 3, 6), nullptr);
  // Each hit pushed one value and the two misses pushed nothing.
  EXPECT_EQ(v->_top, top + 2);
  v->Pop(2);
  for (SQInteger s = 0; s < 4; s++) v->GetAt(10 + s).Null();
}

TEST(SqClosure, ReleasingTheLastClosureReleasesItsPrototype)
{
  VmFamily f;
  SQObjectPtr lit = f.str("a literal only the prototypes hold");
  // The weak reference watches the string without keeping it alive.
  SQObjectPtr weak(_string(lit)->GetWeakRef(f.ss->_allocctx, OT_STRING, 0));
  SQFunctionProto *inner = SQFunctionProto::Create(f.ss, 0, 1, 1, 1, 0, 0, 0, true, 0, 0, 0);
  inner->_literals[0] = lit;
  SQFunctionProto *outer = SQFunctionProto::Create(f.ss, 0, 1, 0, 1, 1, 2, 0, true, 0, 1, 0);
  outer->_functions[0] = SQObjectPtr(inner);
  outer->_outervalues[0] = SQOuterVar(f.str("x"), SQObjectPtr(SQInteger(1)), otLOCAL, 1);
  // From here the string is held only through the chain of closure, outer prototype, inner
  // prototype and literal.
  lit.Null();
  SQObjectPtr c(SQClosure::Create(f.ss, outer));
  // No handle was made for outer, so the closure is its sole owner.
  EXPECT_EQ(outer->_uiRef, 1u);
  EXPECT_TRUE(sq_isnull(_closure(c)->_outervalues[0]));
  EXPECT_TRUE(sq_isnull(_closure(c)->_defaultparams[0]));
  // Default parameters follow the two outer values directly in the same run of slots.
  EXPECT_EQ(_closure(c)->_defaultparams, _closure(c)->_outervalues + 2);
  EXPECT_FALSE(sq_isnull(_realval(weak)));
  c.Null();
  EXPECT_TRUE(sq_isnull(_realval(weak))) << "the nested prototype and its literal went with the closure";
}

TEST(SqClosure, CloneSharesEnvironmentNotOuterValues)
{
  VmFamily f;
  SQFunctionProto *proto = SQFunctionProto::Create(f.ss, 0, 1, 0, 1, 0, 1, 0, true, 0, 1, 0);
  SQObjectPtr c(SQClosure::Create(f.ss, proto));
  SQObjectPtr env = f.table();
  SQWeakRef *w = _table(env)->GetWeakRef(f.ss->_allocctx, OT_TABLE, 0);
  _closure(c)->_env = w;
  // _env is a raw pointer, so the reference the closure holds must be counted by hand. Clone adds
  // its own, which makes the 2 expected below.
  __ObjAddRef(w);
  _closure(c)->_outervalues[0] = SQObjectPtr(SQInteger(5));
  _closure(c)->_defaultparams[0] = f.str("default");
  SQObjectPtr copy(_closure(c)->Clone());
  EXPECT_EQ(_closure(copy)->_env, w);
  EXPECT_EQ(w->_uiRef, 2u);
  EXPECT_EQ(_closure(copy)->_function, proto);
  EXPECT_EQ(_closure(copy)->_base, nullptr);
  EXPECT_EQ(_integer(_closure(copy)->_outervalues[0]), 5);
  _closure(copy)->_outervalues[0] = SQObjectPtr(SQInteger(6));
  EXPECT_EQ(_integer(_closure(c)->_outervalues[0]), 5);
  // Compares pointers: the copy refers to the same string object.
  EXPECT_EQ(_string(_closure(copy)->_defaultparams[0]), _string(_closure(c)->_defaultparams[0]));
}

namespace
{
SQInteger native_noop(HSQUIRRELVM)
{
  return 0;
}
} // namespace

TEST(SqClosure, NativeClosureDefaults)
{
  VmFamily f;
  SQNativeClosure *nc = SQNativeClosure::Create(f.ss, &native_noop, 2);
  SQObjectPtr h(nc);
  EXPECT_EQ(nc->_nparamscheck, 0);
  EXPECT_EQ(nc->_result_type_mask, 0xFFFFFFFFu);
  EXPECT_EQ(nc->_noutervalues, 2u);
  EXPECT_TRUE(nc->_typecheck.empty());
  EXPECT_TRUE(sq_isnull(nc->_name));
  EXPECT_EQ(nc->_function, &native_noop);
  nc->_outervalues[1] = f.table();
  // The handle h keeps the closure alive, so this shows Finalize dropping held values while the
  // object itself still exists.
  nc->Finalize();
  EXPECT_TRUE(sq_isnull(nc->_outervalues[1]));
}
