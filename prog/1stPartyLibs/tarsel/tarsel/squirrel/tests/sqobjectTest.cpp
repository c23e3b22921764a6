// Values, holders and object headers: reference counts, weak references, delegates, type names, long chains.
#include "vmTestSupport.h"

#include <gtest/gtest.h>

#include <string.h>

// A holder is 16 bytes with an 8-byte payload that can be read whole as raw. Raw comparison works
// only if narrower values leave no stray bits: 1.5f must read as 0x000000003FC00000.
TEST(SqObject, ValueLayout)
{
  EXPECT_EQ(sizeof(SQObjectPtr), 16u);
  SQObjectPtr f(SQFloat(1.5f));
  uint32_t bits;
  float one_and_half = 1.5f;
  memcpy(&bits, &one_and_half, 4);
  EXPECT_EQ(f._unVal.raw, uint64_t(bits)) << "the upper half of a float's payload is zero";
  SQObjectPtr n;
  EXPECT_EQ(n._type, OT_NULL);
  EXPECT_EQ(n._unVal.raw, 0u);
  EXPECT_EQ(SQObjectPtr(true)._unVal.raw, 1u);
  EXPECT_EQ(SQObjectPtr(SQInteger(-5))._type, OT_INTEGER);
}

// Traces one table's count through holder operations: a copy adds one, a move hands the reference
// over and nulls its source, and overwriting a holder gives up what it held.
TEST(SqObject, ReferenceCountsOverCopyMoveAndDrop)
{
  VmFamily f;
  SQTable *t = SQTable::Create(f.ss, 0);
  SQObjectPtr a(t);
  EXPECT_EQ(t->_uiRef, 1u);
  {
    SQObjectPtr b(a);
    EXPECT_EQ(t->_uiRef, 2u);
    SQObjectPtr c(std::move(b));
    EXPECT_EQ(t->_uiRef, 2u);
    EXPECT_TRUE(sq_isnull(b));
    b = c;
    EXPECT_EQ(t->_uiRef, 3u);
    b = SQInteger(7);
    EXPECT_EQ(t->_uiRef, 2u);
    // b holds an integer here, so nothing is released; c's reference passes to b and the count
    // stays at 2.
    b = std::move(c);
    EXPECT_EQ(t->_uiRef, 2u);
    EXPECT_TRUE(sq_isnull(c));
    // A plain SQObject copies the handle without counting. The third reference, next to those of a
    // and b, comes from assigning it to d.
    SQObject raw = a;
    SQObjectPtr d;
    d = raw;
    EXPECT_EQ(t->_uiRef, 3u);
  }
  EXPECT_EQ(t->_uiRef, 1u);
  // Self-assignment and self-move keep the object and its count.
  a = a;
  EXPECT_EQ(t->_uiRef, 1u);
  SQObjectPtr &alias = a;
  // Source and target are the same holder. A move that released the target first, or nulled the
  // source last, would lose the table.
  a = std::move(alias);
  EXPECT_EQ(t->_uiRef, 1u);
  EXPECT_EQ(sq_type(a), OT_TABLE);
}

namespace
{
// The release hook is a plain function pointer and can't capture the holder, so the test passes it
// through these globals.
SQObjectPtr *observed = nullptr;
bool saw_null = false;
SQInteger check_holder_hook(SQUserPointer, SQInteger)
{
  saw_null = sq_isnull(*observed);
  return 0;
}
} // namespace

TEST(SqObject, NullReleasesAndTheReleaseSeesTheHolderNull)
{
  VmFamily f;
  SQUserData *ud = SQUserData::Create(f.ss, 4);
  ud->_hook = &check_holder_hook;
  SQObjectPtr h(ud);
  observed = &h;
  saw_null = false;
  // h is the sole owner, so this runs the hook. The holder must already be null by then, or code
  // called from the hook could reach the dying object through it.
  h.Null();
  EXPECT_TRUE(saw_null);
  observed = nullptr;
}

// The frozen mark lives in the handle's flags, not in the table. Copying a handle keeps it, while
// a holder rebuilt from the bare pointer or given a new value starts without it.
TEST(SqObject, FrozenFlagTravelsWithCopiesOnly)
{
  VmFamily f;
  SQObjectPtr t = f.table();
  SQObjectPtr frozen = sq_frozen(t);
  SQObjectPtr copy(frozen);
  EXPECT_TRUE(sq_isfrozen(copy));
  EXPECT_FALSE(sq_isfrozen(SQObjectPtr(_table(frozen))));
  SQObjectPtr plain;
  plain = frozen;
  EXPECT_TRUE(sq_isfrozen(plain));
  plain = SQInteger(1);
  EXPECT_FALSE(sq_isfrozen(plain));
}

TEST(SqObject, WeakReferences)
{
  VmFamily f;
  SQObjectPtr t = f.table();
  // The first call fixes the type and flags that _realval later gives back. The second call passes
  // OT_ARRAY and 0 but gets the same weak reference, unchanged.
  SQWeakRef *w = _table(t)->GetWeakRef(f.ss->_allocctx, OT_TABLE, SQOBJ_FLAG_IMMUTABLE);
  SQObjectPtr wv(w);
  EXPECT_EQ(_table(t)->GetWeakRef(f.ss->_allocctx, OT_ARRAY, 0), w) << "one weak reference per object";
  EXPECT_EQ(_realval(wv)._unVal.pTable, _table(t));
  EXPECT_TRUE(sq_isfrozen(_realval(wv)));
  // This drops the last strong reference to the table. wv still owns the weak reference itself, so
  // w can be read afterwards.
  t.Null();
  EXPECT_EQ(w->_obj._type, OT_NULL);
  EXPECT_EQ(w->_obj._unVal.raw, 0u);
  EXPECT_TRUE(sq_isnull(_realval(wv)));

  // The weak reference dying first unhooks itself from its target.
  SQObjectPtr s = f.str("weakly held");
  // The temporary holder is the sole owner, so the weak reference dies at the end of this
  // statement. A pointer left in _weakref would dangle when the string is released.
  SQObjectPtr(_string(s)->GetWeakRef(f.ss->_allocctx, OT_STRING, 0));
  EXPECT_EQ(_string(s)->_weakref, nullptr);
}

TEST(SqObject, DelegateCyclesAreRefused)
{
  VmFamily f;
  SQObjectPtr a = f.table(), b = f.table(), c = f.table();
  EXPECT_TRUE(_table(b)->SetDelegate(_table(c)));
  EXPECT_TRUE(_table(a)->SetDelegate(_table(b)));
  EXPECT_FALSE(_table(c)->SetDelegate(_table(a))) << "a -> b -> c -> a";
  EXPECT_EQ(_table(c)->_delegate, nullptr);
  EXPECT_FALSE(_table(a)->SetDelegate(_table(a)));
  EXPECT_EQ(_table(a)->_delegate, _table(b));
  // Removing the delegate releases a's reference to b. It also breaks the chain, so c may now
  // delegate to a: b -> c -> a has an end.
  EXPECT_TRUE(_table(a)->SetDelegate(nullptr));
  EXPECT_EQ(refcount(b), 1u);
  EXPECT_TRUE(_table(c)->SetDelegate(_table(a)));
}

TEST(SqObject, TypeNames)
{
  // Both the _RT_ and the OT_ constants must resolve, and a code without a name gives a null
  // pointer rather than a placeholder text.
  const struct
  {
    uint32_t code;
    const char *name;
  } cases[] = {{0, "null"},
               {_RT_NULL, "null"},
               {OT_INTEGER, "integer"},
               {OT_FLOAT, "float"},
               {OT_BOOL, "bool"},
               {OT_STRING, "string"},
               {OT_TABLE, "table"},
               {OT_ARRAY, "array"},
               {OT_USERDATA, "userdata"},
               {_RT_USERPOINTER, "userdata"},
               {OT_CLOSURE, "function"},
               {OT_NATIVECLOSURE, "function"},
               {OT_FUNCPROTO, "function"},
               {OT_GENERATOR, "generator"},
               {OT_THREAD, "thread"},
               {OT_CLASS, "class"},
               {_RT_INSTANCE, "instance"},
               {OT_WEAKREF, "weakref"},
               {OT_OUTER, "outer"},
               {0x3, nullptr},
               {0x40000, nullptr}};
  for (const auto &c : cases)
  {
    const char *name = IdType2Name(SQObjectType(c.code));
    if (c.name)
      EXPECT_STREQ(name, c.name) << std::hex << c.code;
    else
      EXPECT_EQ(name, nullptr) << std::hex << c.code;
  }
}

// A holder made from a null pointer would count a reference on nothing: it is refused and stays null.
TEST(SqObject, HolderFromNullPointerIsRefused)
{
  // Records the failed assertions so that the test can go on and compare their texts.
  AssertRecorder rec;
  SQObjectPtr h(static_cast<SQTable *>(nullptr));
  EXPECT_EQ(sq_type(h), OT_NULL);
  SQObjectPtr g;
  g = static_cast<SQString *>(nullptr);
  EXPECT_EQ(sq_type(g), OT_NULL);
  EXPECT_EQ(rec.conds, (std::vector<std::string>{"_unVal.pTable", "_unVal.pTable"}));
}

// Dropping the head of a long chain frees it without deep recursion on the native stack.
TEST(SqObject, LongChainsReleaseWithoutRecursion)
{
  VmFamily f;
  SQObjectPtr key = f.str("next");
  for (int kind = 0; kind < 2; kind++)
  {
    // Taken after the key exists and before the first link, so the difference at the end is the
    // chain alone.
    uint32_t before = sqmemtrace::mem_cur_ptrs;
    SQObjectPtr head;
    for (int i = 0, n = kind == 0 ? 1000000 : 50000; i < n; i++)
    {
      if (kind == 0)
      {
        SQObjectPtr t = f.table(2);
        // The new table takes a reference to the old head before head is overwritten, so each
        // older link ends up owned by its successor alone. The first round has nothing to link.
        if (!sq_isnull(head)) _table(t)->NewSlot(key, head);
        head = std::move(t);
      }
      else
      {
        // Mixed containers: an array holding a table holding an array...
        SQObjectPtr a(SQArray::Create(f.ss, 0));
        SQObjectPtr t = f.table(2);
        if (!sq_isnull(head)) _table(t)->NewSlot(key, head);
        _array(a)->Append(t);
        head = std::move(a);
      }
    }
    head.Null();
    EXPECT_EQ(sqmemtrace::mem_cur_ptrs, before) << "every block of the chain came back";
  }
}
