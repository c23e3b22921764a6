// The cycle collector over graphs of every collectable kind, and over graphs too deep for recursive marking.
#include "vmTestSupport.h"

#include <gtest/gtest.h>

namespace
{
SQInteger nop(HSQUIRRELVM)
{
  return 0;
}

SQObjectPtr weak_of(VmFamily &f, const SQObjectPtr &o)
{
  return SQObjectPtr(_refcounted(o)->GetWeakRef(f.ss->_allocctx, sq_type(o), 0));
}

SQInteger chain_length(SQSharedState *ss)
{
  SQInteger n = 0;
  for (SQCollectable *c = ss->_gc_chain; c; c = c->_next)
  {
    EXPECT_FALSE(c->IsMarked());
    n++;
  }
  return n;
}
} // namespace

TEST(SqGc, CyclesThroughClosuresClassesAndThreads)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQInteger before = chain_length(f.ss);

  // Two native closures holding each other as free variables.
  SQObjectPtr c1(SQNativeClosure::Create(f.ss, nop, 1)), c2(SQNativeClosure::Create(f.ss, nop, 1));
  _nativeclosure(c1)->_outervalues[0] = c2;
  _nativeclosure(c2)->_outervalues[0] = c1;
  SQObjectPtr w1 = weak_of(f, c1), w2 = weak_of(f, c2);
  // A class whose static member is an instance of itself.
  sq_newclass(v, SQFalse);
  SQObjectPtr cls = v->Top();
  sq_createinstance(v, -1);
  SQObjectPtr inst = v->Top();
  sq_pop(v, 2);
  _class(cls)->NewSlot(f.ss, f.str("me"), inst, true);
  SQObjectPtr wc = weak_of(f, cls);
  // A thread kept in the root table, and one referenced from nowhere but a cycle.
  HSQUIRRELVM kept = sq_newthread(v, 64);
  sq_pushroottable(v);
  sq_pushstring(v, "kept", -1);
  sq_push(v, -3);
  ASSERT_EQ(sq_newslot(v, -3, SQFalse), SQ_OK);
  sq_pop(v, 2);
  sq_newthread(v, 64);
  SQObjectPtr lost = v->Top();
  sq_poptop(v);
  SQObjectPtr loop = f.table();
  _table(loop)->NewSlot(f.str("t"), lost);
  _thread(lost)->_roottable = loop;
  SQObjectPtr wt = weak_of(f, lost);

  c1.Null();
  c2.Null();
  cls.Null();
  inst.Null();
  lost.Null();
  loop.Null();
  // Finalizing one object of a cycle may free the rest, which are then not counted.
  EXPECT_GE(sq_collectgarbage(v), 3);
  for (SQObjectPtr *w : {&w1, &w2, &wc, &wt}) EXPECT_TRUE(sq_isnull(_realval(*w)));
  EXPECT_EQ(kept->_sharedstate, f.ss);
  EXPECT_EQ(sq_getvmstate(kept), 0);
  // The kept thread is the one new live collectable; the chain is whole and unmarked.
  EXPECT_EQ(chain_length(f.ss), before + 1);
  EXPECT_EQ(sq_collectgarbage(v), 0);
}

TEST(SqGc, MillionTableListIsMarkedAndCollected)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  const int n = 1000000;
  SQObjectPtr key = f.str("next");
  SQObjectPtr head = f.table(), tail = head;
  for (int i = 1; i < n; i++)
  {
    SQObjectPtr t = f.table(1);
    _table(tail)->NewSlot(key, t);
    tail = std::move(t);
  }
  // Reachable from the root table, the whole list is marked and kept.
  _table(v->_roottable)->NewSlot(key, head);
  SQInteger live = chain_length(f.ss);
  EXPECT_EQ(sq_collectgarbage(v), 0);
  EXPECT_EQ(chain_length(f.ss), live);
  // Closed into a ring and dropped, it is unreachable and every table goes.
  _table(tail)->NewSlot(key, head);
  SQObjectPtr wh = weak_of(f, head);
  tail.Null();
  head.Null();
  _table(v->_roottable)->Remove(key);
  EXPECT_GE(sq_collectgarbage(v), 1);
  EXPECT_TRUE(sq_isnull(_realval(wh)));
  EXPECT_EQ(chain_length(f.ss), live - n);
}

TEST(SqGc, CollectionReturnsEveryBlockOfACycle)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_collectgarbage(v);
  uint32_t blocks = sqmemtrace::mem_cur_ptrs, bytes = sqmemtrace::mem_used;
  {
    // A table holding itself and a closure whose free variable is that table, plus an array of both.
    SQObjectPtr t = f.table(), key = f.str("self");
    _table(t)->NewSlot(key, t);
    SQObjectPtr nc(SQNativeClosure::Create(f.ss, nop, 1));
    _nativeclosure(nc)->_outervalues[0] = t;
    _table(t)->NewSlot(f.str("fn"), nc);
    SQObjectPtr arr(SQArray::Create(f.ss, 0));
    _array(arr)->Append(t);
    _array(arr)->Append(arr);
    _table(t)->NewSlot(f.str("arr"), arr);
  }
  EXPECT_GT(sqmemtrace::mem_cur_ptrs, blocks);
  EXPECT_GE(sq_collectgarbage(v), 1);
  EXPECT_EQ(sqmemtrace::mem_cur_ptrs, blocks);
  EXPECT_EQ(sqmemtrace::mem_used, bytes);
}
