// The embedding API's stack and values: indexes, pushes and reads, sizes and hashes, host references, freezing,
// purity and the handle readers.
#include "vmTestSupport.h"

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <string.h>

namespace
{
// Gives a fixed text when the last error isn't a string, so a missing message fails the comparison
// instead of being misread.
std::string lasterror(HSQUIRRELVM v)
{
  return sq_type(v->_lasterror) == OT_STRING ? _stringval(v->_lasterror) : "<not a string>";
}

// Runs as a native function inside a VM call, so indexes count from its own frame. It uses EXPECT
// throughout because gtest's ASSERT can't be used in a function that returns a value.
SQInteger frame_checks(HSQUIRRELVM v)
{
  // Called with this and two arguments.
  EXPECT_EQ(sq_gettop(v), 3);
  EXPECT_EQ(sq_gettype(v, 1), OT_TABLE);
  EXPECT_EQ(sq_gettype(v, -3), OT_TABLE);
  SQInteger n = 0;
  EXPECT_EQ(sq_getinteger(v, 3, &n), SQ_OK);
  EXPECT_EQ(n, 20);
  // Raising the top from 3 to 5 fills the new places 4 and 5 with null; lowering it to 1
  // afterwards leaves just the this value.
  sq_settop(v, 5);
  EXPECT_EQ(sq_gettop(v), 5);
  EXPECT_EQ(sq_gettype(v, -1), OT_NULL);
  EXPECT_EQ(sq_gettype(v, 4), OT_NULL);
  sq_settop(v, 1);
  EXPECT_EQ(sq_gettop(v), 1);
  sq_pushinteger(v, 1);
  sq_pushinteger(v, 2);
  sq_pushinteger(v, 3);
  // The frame holds this, 1, 2, 3. Removing index 2 takes out the 1 and moves the rest down, so
  // index 2 then reads 2.
  sq_remove(v, 2);
  EXPECT_EQ(sq_getinteger(v, 2, &n), SQ_OK);
  EXPECT_EQ(n, 2);
  // The two forms of pop take off the 3 and then the 2, which brings the frame back to the this
  // value.
  sq_poptop(v);
  sq_pop(v, 1);
  EXPECT_EQ(sq_gettop(v), 1);
  return 0;
}
} // namespace

TEST(SqStackApi, IndexesAddressTheCurrentFrame)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_pushinteger(v, 99); // below the frame
  SQObjectPtr fn(SQNativeClosure::Create(f.ss, &frame_checks, 0)), res;
  // Must be read before the arguments are pushed, since the call finds its this value at this
  // position.
  SQInteger base = v->_top;
  v->Push(f.table());
  v->Push(SQObjectPtr(SQInteger(10)));
  v->Push(SQObjectPtr(SQInteger(20)));
  ASSERT_TRUE(v->Call(fn, 3, base, res, SQFalse));
  // The call leaves the arguments in place, so the caller takes them off. After that index 1 is
  // the 99 again.
  v->Pop(3);
  // Outside any call the base is 0 and 1 is the first value the host pushed.
  SQInteger n = 0;
  EXPECT_EQ(sq_getinteger(v, 1, &n), SQ_OK);
  EXPECT_EQ(n, 99);
  EXPECT_EQ(sq_gettop(v), 1);
  sq_pop(v, 1);
}

TEST(SqStackApi, PushesAndReads)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  const char six[] = "abcdef";
  // A length of -1 takes the text up to its zero byte, while 3 cuts it to "abc". A null pointer
  // pushes null when the length is 5 but the empty string when it is 0.
  sq_pushstring(v, six, -1);
  sq_pushstring(v, six, 3);
  sq_pushstring(v, "abc", -1);
  sq_pushstring(v, nullptr, 5);
  sq_pushstring(v, nullptr, 0);
  const SQChar *s = nullptr;
  SQInteger len = 0;
  ASSERT_EQ(sq_getstringandsize(v, 1, &s, &len), SQ_OK);
  EXPECT_STREQ(s, "abcdef");
  EXPECT_EQ(len, 6);
  ASSERT_EQ(sq_getstringandsize(v, 2, &s, &len), SQ_OK);
  EXPECT_STREQ(s, "abc");
  EXPECT_EQ(len, 3);
  // GetAt counts from 0 where the API counts from 1, so these are the second and third strings
  // pushed: the cut one and the literal "abc".
  EXPECT_EQ(_string(v->GetAt(1)), _string(v->GetAt(2))) << "equal text is one string object";
  EXPECT_EQ(sq_gettype(v, 4), OT_NULL);
  ASSERT_EQ(sq_getstring(v, 5, &s), SQ_OK);
  EXPECT_STREQ(s, "");
  sq_settop(v, 0);

  // One value with the outcome of reading it as integer, float and bool. The expected number
  // counts only where the matching result is SQ_OK.
  struct Read
  {
    SQObjectPtr value;
    SQRESULT integer_res;
    SQInteger integer;
    SQRESULT float_res;
    SQFloat flt;
    SQRESULT bool_res;
  };
  // Floats lose their fraction toward zero, so -2.9 reads as -2. A bool reads as an integer but
  // not as a float, and a number doesn't read as a bool. 16777217 comes back as 16777216.0f
  // because a float can't hold it.
  const Read reads[] = {
      {SQObjectPtr(SQInteger(7)), SQ_OK, 7, SQ_OK, 7.0f, SQ_ERROR},
      {SQObjectPtr(SQFloat(2.9f)), SQ_OK, 2, SQ_OK, 2.9f, SQ_ERROR},
      {SQObjectPtr(SQFloat(-2.9f)), SQ_OK, -2, SQ_OK, -2.9f, SQ_ERROR},
      {SQObjectPtr(true), SQ_OK, 1, SQ_ERROR, 0, SQ_OK},
      {SQObjectPtr(SQInteger(16777217)), SQ_OK, 16777217, SQ_OK, 16777216.0f, SQ_ERROR},
      {f.str("1"), SQ_ERROR, 0, SQ_ERROR, 0, SQ_ERROR},
      {SQObjectPtr(), SQ_ERROR, 0, SQ_ERROR, 0, SQ_ERROR},
  };
  // A marker for the check after the loop: failed numeric reads must leave the last error as it
  // was.
  v->_lasterror = f.str("untouched");
  for (const Read &r : reads)
  {
    SCOPED_TRACE(GetTypeName(r.value));
    sq_pushobj(v, r.value);
    SQInteger i = 0;
    SQFloat fl = 0;
    SQBool b = 9;
    EXPECT_EQ(sq_getinteger(v, -1, &i), r.integer_res);
    if (r.integer_res == SQ_OK)
    {
      EXPECT_EQ(i, r.integer);
    }
    EXPECT_EQ(sq_getfloat(v, -1, &fl), r.float_res);
    if (r.float_res == SQ_OK)
    {
      EXPECT_EQ(fl, r.flt);
    }
    EXPECT_EQ(sq_getbool(v, -1, &b), r.bool_res);
    sq_poptop(v);
  }
  EXPECT_EQ(lasterror(v), "untouched") << "numeric probes set no message";

  // Any nonzero argument is stored as 1, so the 2 must not come back.
  sq_pushbool(v, 2);
  SQBool b = 0;
  ASSERT_EQ(sq_getbool(v, -1, &b), SQ_OK);
  EXPECT_EQ(b, 1u);
  sq_pushfloat(v, 0.5f);
  sq_pushuserpointer(v, &b);
  SQUserPointer p = nullptr;
  ASSERT_EQ(sq_getuserpointer(v, -1, &p), SQ_OK);
  EXPECT_EQ(p, &b);
  // Copies the value below the top, the 0.5, and leaves the original where it is.
  sq_push(v, -2);
  EXPECT_EQ(sq_gettype(v, -1), OT_FLOAT);
  HSQUIRRELVM th = sq_newthread(v, 0);
  HSQUIRRELVM got = nullptr;
  sq_pushthread(v, th);
  ASSERT_EQ(sq_getthread(v, -1, &got), SQ_OK);
  EXPECT_EQ(got, th);
  // The two references are the stack slot left by sq_newthread and the one from sq_pushthread.
  EXPECT_EQ(refcount(v->Top()), 2u);
  // Copies index 1 of v, the bool pushed first, onto the other thread's stack.
  sq_move(th, v, 1);
  EXPECT_EQ(sq_gettype(th, -1), OT_BOOL);
  // Clearing the stack drops both references to the thread, so th must not be used after this.
  sq_settop(v, 0);
}

TEST(SqStackApi, TypedReadsRaiseTheWrongTypeError)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  struct Case
  {
    SQObjectPtr value;
    const char *error;
  } const cases[] = {
      {SQObjectPtr(SQInteger(42)), "wrong argument type, expected 'string' got ''42' (type='integer')'"},
      {SQObjectPtr(SQFloat(1.5f)), "wrong argument type, expected 'string' got ''1.5' (type='float')'"},
      {f.table(), "wrong argument type, expected 'string' got 'table'"},
  };
  for (const Case &c : cases)
  {
    sq_pushobj(v, c.value);
    const SQChar *s = nullptr;
    EXPECT_EQ(sq_getstring(v, -1, &s), SQ_ERROR);
    EXPECT_EQ(lasterror(v), c.error);
    EXPECT_EQ(sq_gettop(v), 1) << "the stack is unchanged";
    sq_poptop(v);
  }
  sq_pushinteger(v, 5);
  SQUserPointer p;
  EXPECT_EQ(sq_getuserpointer(v, -1, &p), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "wrong argument type, expected 'userdata' got ''5' (type='integer')'");
  HSQUIRRELVM th;
  EXPECT_EQ(sq_getthread(v, -1, &th), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "wrong argument type, expected 'thread' got ''5' (type='integer')'");
  // The printed value is cut at 50 characters.
  sq_pushstring(v, "a very long string value that goes well past fifty characters", -1);
  // The cut applies to the quoted form with its type suffix. Just the opening quote of the value
  // survives, and the last quote in the text belongs to the message.
  EXPECT_EQ(sq_getuserdata(v, -1, &p, nullptr), SQ_ERROR);
  EXPECT_EQ(lasterror(v),
            "wrong argument type, expected 'userdata' got ''a very long string value that goes well past fif'");
  sq_settop(v, 0);

  SQObjectPtr ud(SQUserData::Create(f.ss, 16));
  // The tag is only compared as an address, so the address of any local will serve.
  _userdata(ud)->_typetag = &p;
  sq_pushobj(v, ud);
  SQUserPointer data = nullptr, tag = nullptr;
  ASSERT_EQ(sq_getuserdata(v, -1, &data, &tag), SQ_OK);
  EXPECT_EQ(data, _userdata(ud)->Data());
  // Host structures are placed in this memory, so it has to be aligned to 8 bytes.
  EXPECT_EQ(uintptr_t(data) % 8, 0u);
  EXPECT_EQ(tag, &p);
  sq_poptop(v);
}

TEST(SqStackApi, SizesAndHashes)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr arr(SQArray::Create(f.ss, 3)), tbl = f.table(), cls(SQClass::Create(v, nullptr));
  _table(tbl)->NewSlot(f.str("a"), SQObjectPtr(SQInteger(1)));
  // Set before the instance is created; class and instance both report this number as their size.
  _class(cls)->_udsize = 16;
  SQObjectPtr inst(_class(cls)->CreateInstance(v));
  // The size depends on the type: bytes of a string, elements of an array, used slots of a table.
  // A userdata created with 16 bytes reports 24, so the result isn't the number passed to Create.
  struct Case
  {
    SQObjectPtr value;
    SQInteger size;
  } const cases[] = {
      {f.str("hello"), 5}, {arr, 3}, {tbl, 1}, {SQObjectPtr(SQUserData::Create(f.ss, 16)), 24}, {cls, 16}, {inst, 16},
  };
  for (const Case &c : cases)
  {
    sq_pushobj(v, c.value);
    EXPECT_EQ(sq_getsize(v, -1), c.size) << GetTypeName(c.value);
    sq_poptop(v);
  }
  sq_pushinteger(v, 3);
  // Errors come back through the same return value as sizes, so a caller has to compare with
  // SQ_ERROR before using the number.
  EXPECT_EQ(sq_getsize(v, -1), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "unexpected type integer");
  sq_poptop(v);

  sq_pushstring(v, "key", -1);
  EXPECT_EQ(sq_gethash(v, -1), HashObj(f.str("key")));
  // A string's hash is the one stored in the object, so reading it costs no new pass over the
  // text.
  EXPECT_EQ(sq_gethash(v, -1), _string(v->Top())->_hash);
  sq_pushnull(v);
  EXPECT_EQ(sq_gethash(v, -1), 0u);
  sq_pushinteger(v, -5);
  EXPECT_EQ(sq_gethash(v, -1), SQHash(-5));
  sq_pushfloat(v, 1.0f); // bits 0x3F800000
  // A float hashes its bits mixed with their upper part: 0x3F800000 >> 23 is 0x7F, which gives
  // 0x3F80007F.
  EXPECT_EQ(sq_gethash(v, -1), SQHash(0x3F800000u ^ (0x3F800000u >> 23)));
  sq_settop(v, 0);
}

TEST(SqStackApi, HostReferences)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  HSQOBJECT num;
  sq_pushinteger(v, 5);
  sq_getstackobj(v, -1, &num);
  // Numbers aren't counted, so this has no effect: both counts stay 0 and a release reports
  // SQTrue.
  sq_addref(v, &num);
  EXPECT_EQ(sq_getrefcount(v, &num), 0u);
  EXPECT_EQ(sq_getvmrefcount(v, &num), 0u);
  EXPECT_EQ(sq_release(v, &num), SQTrue);

  HSQOBJECT t;
  v->Push(f.table());
  sq_getstackobj(v, -1, &t);
  EXPECT_EQ(sq_getvmrefcount(v, &t), 1u) << "reading a handle adds no reference";
  sq_addref(v, &t);
  sq_addref(v, &t);
  EXPECT_EQ(sq_getrefcount(v, &t), 2u);
  // However often the host adds a reference, the VM sees a single one for it. With the stack slot
  // that makes 2.
  EXPECT_EQ(sq_getvmrefcount(v, &t), 2u) << "host references count once";
  EXPECT_EQ(sq_release(v, &t), SQFalse);
  EXPECT_EQ(sq_getrefcount(v, &t), 1u);
  sq_settop(v, 0);
  EXPECT_EQ(sq_getvmrefcount(v, &t), 1u) << "the host reference keeps the table";
  // The last host reference goes and the table with it, which SQTrue reports. The handle t is
  // invalid from here on.
  EXPECT_EQ(sq_release(v, &t), SQTrue);

  AssertRecorder asserts;
  SQObjectPtr other = f.table();
  HSQOBJECT o = other;
  // other still holds the table, so the handle remains valid although the host never added a
  // reference to it.
  EXPECT_EQ(sq_release(v, &o), SQFalse);
  EXPECT_EQ(asserts.conds.size(), DEBUG_ASSERTS ? 1u : 0u)
      << "releasing without a host reference is reported by a debug assertion";
}

TEST(SqStackApi, HandleReaders)
{
  VmFamily f;
  // up needs braces: with parentheses the compiler would read it as the declaration of a function
  // with a parameter named s.
  SQObjectPtr s = f.str("txt"), fl(SQFloat(-2.9f)), in(SQInteger(3)), bo(true), up{SQUserPointer(&s)}, nul;
  EXPECT_STREQ(sq_objtostring(&s), "txt");
  EXPECT_EQ(sq_objtostring(&in), nullptr);
  EXPECT_EQ(sq_objtointeger(&fl), -2);
  // These readers return a zero value on a type mismatch instead of an error. They are also
  // stricter than sq_getinteger, which reads true as 1.
  EXPECT_EQ(sq_objtointeger(&bo), 0) << "no bools";
  EXPECT_EQ(sq_objtofloat(&in), 3.0f);
  EXPECT_EQ(sq_objtofloat(&s), 0.0f);
  EXPECT_EQ(sq_objtobool(&bo), SQTrue);
  EXPECT_EQ(sq_objtobool(&in), SQFalse) << "no truth conversion";
  EXPECT_EQ(sq_objtouserpointer(&up), &s);
  EXPECT_EQ(sq_objtouserpointer(&nul), nullptr);
  EXPECT_STREQ(sq_objtypestr(OT_INSTANCE), "instance");
  // An unknown type code gives a placeholder text here, so the result can be printed without a
  // null check.
  EXPECT_STREQ(sq_objtypestr(SQObjectType(0x123)), "<unknown>");

  struct Truth
  {
    SQObjectPtr value;
    SQBool truth;
  } const truths[] = {
      {nul, 0},
      {SQObjectPtr(SQInteger(0)), 0},
      {SQObjectPtr(SQFloat(-0.0f)), 0},
      {SQObjectPtr(false), 0},
      {SQObjectPtr(SQFloat(0.5f)), 1},
      {f.str(""), 1},
      {f.table(), 1},
      {SQObjectPtr(SQInteger(-1)), 1},
  };
  for (const Truth &t : truths)
  {
    sq_pushobj(f.v, t.value);
    // 7 is neither truth value, so a call that wrote nothing would be noticed.
    SQBool b = 7;
    sq_tobool(f.v, -1, &b);
    EXPECT_EQ(b, t.truth) << GetTypeName(t.value);
    sq_poptop(f.v);
  }
}

namespace
{
SQInteger noop(HSQUIRRELVM)
{
  return 0;
}
} // namespace

TEST(SqStackApi, FreezingPurityAndTrace)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  v->Push(f.table());
  // Pushes a second, frozen handle to the same table and leaves the first as it was.
  ASSERT_EQ(sq_freeze(v, -1), SQ_OK);
  EXPECT_EQ(sq_gettop(v), 2);
  EXPECT_TRUE(sq_isfrozen(v->GetAt(1)));
  EXPECT_FALSE(sq_isfrozen(v->GetAt(0))) << "the original handle stays writable";
  EXPECT_EQ(_table(v->GetAt(0)), _table(v->GetAt(1)));
  SQObjectPtr key = f.str("k"), val(SQInteger(1));
  EXPECT_FALSE(v->NewSlot(v->GetAt(1), key, val, false));
  EXPECT_EQ(lasterror(v), "trying to modify immutable 'table'");
  // Frozen means no writing through that handle. The writable handle can still change the table,
  // and the frozen one then sees the change.
  EXPECT_TRUE(v->NewSlot(v->GetAt(0), key, val, false));
  // Changes the handle in its stack slot instead of pushing a new one. Index 1 of the API is
  // GetAt(0).
  ASSERT_EQ(sq_freeze_inplace(v, 1), SQ_OK);
  EXPECT_TRUE(sq_isfrozen(v->GetAt(0)));
  sq_pushstring(v, "s", -1);
  EXPECT_EQ(sq_freeze(v, -1), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "Cannot freeze string");
  EXPECT_EQ(sq_freeze_inplace(v, -1), SQ_ERROR);
  // Still the two table handles and the string: neither failed call pushed anything.
  EXPECT_EQ(sq_gettop(v), 3);
  EXPECT_EQ(sq_mark_pure_inplace(v, -1), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "Type 'string' cannot be marked as a pure function");
  sq_settop(v, 0);

  SQObjectPtr nc(SQNativeClosure::Create(f.ss, &noop, 0));
  EXPECT_FALSE(sq_is_pure_function(&nc));
  sq_pushobj(v, nc);
  ASSERT_EQ(sq_mark_pure_inplace(v, -1), SQ_OK);
  // The mark was set through the stack slot and is visible through nc, so it belongs to the
  // closure object and not to the handle, unlike freezing.
  EXPECT_TRUE(sq_is_pure_function(&nc));
  EXPECT_FALSE(sq_is_pure_function(nullptr));
  SQObjectPtr num(SQInteger(1));
  EXPECT_FALSE(sq_is_pure_function(&num));
  sq_settop(v, 0);

  char buf[10];
  // Filling the buffer first shows that the call really ends its text: nine characters and the
  // terminating zero fill all ten bytes, with the message cut to fit.
  memset(buf, 'x', sizeof(buf));
  EXPECT_FALSE(sq_tracevar(v, &num, &num, buf, int(sizeof(buf))));
  EXPECT_STREQ(buf, "vartrace ");
}
