// Tests of the value serializer: byte vectors of single values, limits, classes, hostile records, round trips.
#include "stdTestSupport.h"

#include <sqstdblob.h>
#include <sqstdblobimpl.h>
#include <sqstdserialization.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{

// Serializes the value on the top (popped) with classes; the record's bytes, or "!" and the error.
std::string write_top(StdVm &vm, HSQOBJECT classes = HSQOBJECT{})
{
  // The blob starts empty and grows as the serializer writes.
  SQBlob blob(sq_getallocctx(vm.v), 0);
  HSQOBJECT value;
  sq_getstackobj(vm.v, -1, &value);
  // The serializer must leave the stack as it found it, on failure too. The value stays there
  // during the call, which keeps it alive, and is popped only afterwards.
  SQInteger top = sq_gettop(vm.v);
  SQRESULT r = sqstd_serialize_object_to_stream(vm.v, &blob, value, classes);
  EXPECT_EQ(sq_gettop(vm.v), top);
  sq_poptop(vm.v);
  if (SQ_FAILED(r))
  {
    // Pushes the error, so it needs a pop of its own. The text is copied into out first, because e
    // points into the VM's string. A real record begins with 0xea, so the "!" cannot be mistaken
    // for one.
    sq_getlasterror(vm.v);
    const SQChar *e = "";
    sq_getstring(vm.v, -1, &e);
    std::string out = std::string("!") + e;
    sq_poptop(vm.v);
    return out;
  }
  return std::string((const char *)blob.GetBuf(), size_t(blob.Len()));
}

// Reads a record from bytes and pushes the value; "" on success, else the error text.
std::string read_record(StdVm &vm, const std::string &bytes, HSQOBJECT classes = HSQOBJECT{})
{
  SQBlob blob(sq_getallocctx(vm.v), 0);
  blob.Write(bytes.data(), SQInteger(bytes.size()));
  // Writing left the position at the end; without going back, the reader would find no data.
  blob.Seek(0, SQ_SEEK_SET);
  SQInteger top = sq_gettop(vm.v);
  SQRESULT r = sqstd_deserialize_object_from_stream(vm.v, &blob, classes);
  // One value is pushed even when reading fails, so callers pop once in either case.
  EXPECT_EQ(sq_gettop(vm.v), top + 1);
  if (SQ_SUCCEEDED(r)) return "";
  sq_getlasterror(vm.v);
  const SQChar *e = "";
  sq_getstring(vm.v, -1, &e);
  std::string out = e;
  // Removes only the error text; the value pushed by the reader stays for the caller.
  sq_poptop(vm.v);
  return out;
}

// Adds the start marker 0xea and the end marker 0xfa, so a case can list the payload alone.
std::string rec(const std::string &inner)
{
  return "\xea" + inner + "\xfa";
}

TEST(SqStdSerialization, ScalarsAndStringsHaveTheirByteForms)
{
  // Values are given as functions that push them, since they exist only on a VM's stack.
  struct Case
  {
    std::function<void(HSQUIRRELVM)> push;
    std::string hexBytes;
  };
  auto I = [](SQInteger i) { return [i](HSQUIRRELVM v) { sq_pushinteger(v, i); }; };
  auto F = [](float f) { return [f](HSQUIRRELVM v) { sq_pushfloat(v, f); }; };
  auto S = [](std::string s) { return [s](HSQUIRRELVM v) { sq_pushstring(v, s.data(), SQInteger(s.size())); }; };
  // The smallest form that fits is used. -1 to 2 sit in the type byte itself, so 2 gives 0x20 + 3
  // = 23; larger ones follow 24, 25, 26 or 27 in 1, 2, 4 or 8 bytes, low byte first, so -129 gives
  // 25 7f ff. Some common floats have a type byte of their own, while 0.25 needs its four bytes
  // after 36.
  const Case cases[] = {
      {[](HSQUIRRELVM v) { sq_pushnull(v); }, "01"},
      {[](HSQUIRRELVM v) { sq_pushbool(v, false); }, "10"},
      {[](HSQUIRRELVM v) { sq_pushbool(v, true); }, "11"},
      {I(-1), "20"},
      {I(2), "23"},
      {I(3), "2403"},
      {I(-128), "2480"},
      {I(-129), "257fff"},
      {I(32768), "2600800000"},
      {I(2147483648), "270000008000000000"},
      {I(INT64_MIN), "270000000000000080"},
      {F(-1.0f), "30"},
      {F(0.5f), "33"},
      {F(2.0f), "35"},
      {F(-0.0f), "32"},
      {F(0.25f), "360000803e"},
      {S(""), "40"},
      {S("ab"), "41026162"},
      {S(std::string("a\0b", 3)), "4103610062"},
  };
  StdVm vm;
  for (const Case &c : cases)
  {
    c.push(vm.v);
    EXPECT_EQ(hex(write_top(vm)), "ea" + c.hexBytes + "fa");
  }
  sq_pushstring(vm.v, std::string(300, 'x').c_str(), 300);
  // 300 does not fit a one-byte length, so type 42 is followed by 0x012c with the low byte first.
  // Four bytes are compared: marker, type and length.
  EXPECT_EQ(hex(write_top(vm)).substr(0, 8), "ea422c01");
  // Negative zero reads back as positive zero; the 8-byte float form is read and narrowed.
  ASSERT_EQ(read_record(vm, rec("\x32")), "");
  // Starting at -1, whose sign bit is set, makes the check below fail if no value is stored.
  SQFloat f = -1;
  sq_getfloat(vm.v, -1, &f);
  EXPECT_FALSE(std::signbit(f));
  // The bytes are 1.5 as a double, low byte first. The explicit length of 9 is needed because the
  // literal holds zeros.
  ASSERT_EQ(read_record(vm, rec(std::string("\x37\0\0\0\0\0\0\xf8\x3f", 9))), "");
  sq_getfloat(vm.v, -1, &f);
  EXPECT_EQ(f, 1.5f);
  sq_settop(vm.v, 0);
}

TEST(SqStdSerialization, RepeatedStringsAreReferencesAndContainersNest)
{
  StdVm vm;
  sq_newtable(vm.v);
  sq_pushstring(vm.v, "a", -1);
  sq_pushstring(vm.v, "a", -1);
  sq_newslot(vm.v, -3, SQFalse);
  // Type 61 with count 1 is followed by the key as 41 01 61. The value is the same string, so it
  // is written as 44 00, a reference to string index 0.
  EXPECT_EQ(hex(write_top(vm)), "ea610141016144"
                                "00fa");

  // An array holding the same table twice reads back as two distinct, equal tables.
  sq_newarray(vm.v, 0);
  sq_newtable(vm.v);
  sq_pushstring(vm.v, "k", -1);
  sq_pushinteger(vm.v, 5);
  sq_newslot(vm.v, -3, SQFalse);
  // Puts the same table on the stack twice. Each append pops one of them, so the array is at -3
  // for the first and at -2 for the second.
  sq_push(vm.v, -1);
  sq_arrayappend(vm.v, -3);
  sq_arrayappend(vm.v, -2);
  std::string bytes = write_top(vm);
  // Only strings are shared: the second table is written out again in full, and just its key k
  // shrinks to the reference 44 00.
  EXPECT_EQ(hex(bytes), "ea5102"
                        "6101"
                        "41016b"
                        "2405"
                        "6101"
                        "4400"
                        "2405"
                        "fa");
  ASSERT_EQ(read_record(vm, bytes), "");
  HSQOBJECT arr;
  sq_getstackobj(vm.v, -1, &arr);
  ASSERT_EQ(arr._type, OT_ARRAY);
  sq_pushinteger(vm.v, 0);
  sq_get(vm.v, -2);
  sq_pushinteger(vm.v, 1);
  // The first element now lies above the array, which is why the array has moved to -3.
  sq_get(vm.v, -3);
  HSQOBJECT t0, t1;
  sq_getstackobj(vm.v, -2, &t0);
  sq_getstackobj(vm.v, -1, &t1);
  // The identity of the shared table is lost in the round trip; only its contents survive.
  EXPECT_NE(t0._unVal.pTable, t1._unVal.pTable);
  EXPECT_TRUE(sq_fast_equal_by_value_deep(&t0, &t1, 4));
  sq_settop(vm.v, 0);
}

// Pushes arrays nested depth deep.
void push_nested(HSQUIRRELVM v, int depth)
{
  // Starts with the innermost, empty array and wraps it depth - 1 times. Each round appends the
  // old array to a new one and removes the old one from the stack, so a single value is left.
  sq_newarray(v, 0);
  for (int k = 1; k < depth; k++)
  {
    sq_newarray(v, 0);
    sq_push(v, -2);
    sq_arrayappend(v, -2);
    sq_remove(v, -2);
  }
}

TEST(SqStdSerialization, DepthLimitsAndUnsupportedTypes)
{
  StdVm vm;
  // 200 levels is the deepest nesting allowed, so this passes and 201 fails. The record is kept
  // for the reader's check at the end.
  push_nested(vm.v, 200);
  std::string deep = write_top(vm);
  ASSERT_NE(deep[0], '!');
  push_nested(vm.v, 201);
  EXPECT_EQ(write_top(vm), "!Maximum serialization depth exceeded");
  // An array that contains itself would never end; the depth limit is what stops the serializer.
  sq_newarray(vm.v, 0);
  sq_push(vm.v, -1);
  sq_arrayappend(vm.v, -2);
  EXPECT_EQ(write_top(vm), "!Maximum serialization depth exceeded");
  // Classes themselves have no byte form; only their instances can be written, by name.
  sq_newclass(vm.v, SQFalse);
  EXPECT_EQ(write_top(vm), "!Unsupported object type for serialization");
  // Fetches the native blob class from the root table and removes the table, so the class alone is
  // on top.
  sq_pushroottable(vm.v);
  sq_pushstring(vm.v, "blob", -1);
  sq_get(vm.v, -2);
  sq_remove(vm.v, -2);
  EXPECT_EQ(write_top(vm), "!Unsupported object type for serialization");

  // The reader bounds nesting too: 200 levels read, 201 do not.
  ASSERT_EQ(read_record(vm, deep), "");
  std::string deeper = "\xea";
  // Each pair of bytes opens an array with one element. With the empty array 0x50 inside them, the
  // 200 arrays make 201 levels.
  for (int k = 0; k < 200; k++) deeper += "\x51\x01";
  deeper += "\x50\xfa";
  EXPECT_EQ(read_record(vm, deeper), "Maximum deserialization depth exceeded");
  sq_settop(vm.v, 0);
}

TEST(SqStdSerialization, HostileRecordsFailCleanly)
{
  struct Case
  {
    std::string bytes, error;
  };
  // Counts are four bytes, low byte first: 05 in the top byte makes 83886080, exactly 80 MiB, and
  // is refused as too large, while 04ffffff is one less and fails only for want of data. Literals
  // holding zeros carry an explicit length, and some are split because a following letter like a
  // or A would be read as part of the hex escape.
  const Case cases[] = {
      {"", "Unexpected end of data during deserialization"},
      {"\x01", "Invalid start marker during deserialization"},
      {"\xea", "Unexpected end of data during deserialization"},
      {"\xea\x01", "Unexpected end of data during deserialization"},
      {"\xea\x01\x01", "Invalid end marker during deserialization"},
      {"\xea\x28\xfa", "Invalid integer type during deserialization"},
      {"\xea\x38\xfa", "Invalid float type during deserialization"},
      {"\xea\x47\xfa", "Invalid string type during deserialization"},
      {"\xea\x53\xfa", "Invalid array type during deserialization"},
      {"\xea\x63\xfa", "Invalid table type during deserialization"},
      {"\xea\x80\xfa", "Unsupported object type during deserialization"},
      {std::string("\xea\x44\x00\xfa", 4), "String index out of bounds during deserialization"},
      {"\xea\x26\x01\x02", "Unexpected end of data during deserialization"},
      {"\xea\x41\x05"
       "ab",
       "Unexpected end of data during deserialization"},
      // Counts beyond the bytes left and at or above 80 MiB are refused before any allocation.
      {std::string("\xea\x52\x00\x00\x00\x05\x01\xfa", 8), "Count too large during deserialization"},
      {std::string("\xea\x52\x00\x00\x00\x01\x01\xfa", 8), "Unexpected end of data during deserialization"},
      {std::string("\xea\x62\x00\x00\x00\x01\x01\xfa", 8), "Unexpected end of data during deserialization"},
      {std::string("\xea\x43\x00\x00\x00\x05\xfa", 7), "Count too large during deserialization"},
      {std::string("\xea\x43\xff\xff\xff\x04\xfa", 7), "Unexpected end of data during deserialization"},
      {"\xea\x7f\x01"
       "A\x01\xfa",
       "Instance found during deserialization, but available classes not set or not a table"},
      {std::string("\xea\x70\x00\x01\xfa", 5), "Class index out of bounds during deserialization"},
  };
  StdVm vm;
  for (const Case &c : cases)
  {
    EXPECT_EQ(read_record(vm, c.bytes), c.error) << hex(c.bytes);
    // A failed read leaves null in place of a value, not a half-built container.
    EXPECT_EQ(sq_gettype(vm.v, -1), OT_NULL);
    sq_poptop(vm.v);
  }
}

// A native closure for classes: constructor, __getstate (returns this.v as a table) and __setstate.
SQInteger state_get(HSQUIRRELVM v)
{
  sq_newtable(v);
  sq_pushstring(v, "v", -1);
  // The state is fixed and does not depend on the instance, so the test knows its bytes in
  // advance: 24 2a.
  sq_pushinteger(v, 42);
  sq_newslot(v, -3, SQFalse);
  return 1;
}

// Shared by the tests of this file, so a test that checks the count sets it to zero first.
int g_setstate_calls = 0;
SQInteger state_set(HSQUIRRELVM v)
{
  g_setstate_calls++;
  // Slot 1 is this and slot 2 the state. Anything but a table throws, which lets a test see how
  // the reader reports a failing __setstate.
  return sq_gettype(v, 2) == OT_TABLE ? 0 : sq_throwerror(v, "bad state");
}

// Does nothing; it exists so that a class can have a constructor with a chosen parameter check.
SQInteger ctor_ok(HSQUIRRELVM)
{
  return 0;
}

// Pushes a class with native members: each pair is a name and a (function, parameter-count check).
HSQOBJECT make_class(StdVm &vm, std::vector<std::tuple<const char *, SQFUNCTION, SQInteger>> members)
{
  // The class is made without a base, and each member is added while the class stays on the stack.
  sq_newclass(vm.v, SQFalse);
  for (auto &[name, fn, check] : members)
  {
    sq_pushstring(vm.v, name, -1);
    sq_newclosure(vm.v, fn, 0);
    // Applies to the closure on top, so it has to come before sq_newslot takes that away. The
    // count includes this: 2 means exactly one argument, and a negative number sets a minimum.
    sq_setparamscheck(vm.v, check, nullptr);
    sq_newslot(vm.v, -3, SQFalse);
  }
  HSQOBJECT c;
  sq_getstackobj(vm.v, -1, &c);
  // A plain HSQOBJECT holds no reference, so the class is handed to vm.keep before the pop gives
  // up the one on the stack.
  vm.keep(c);
  sq_poptop(vm.v);
  return c;
}

// Builds the name-to-class table that both directions take: the writer puts the name found here
// into the record, and the reader looks it up again. The table is kept alive like the classes.
HSQOBJECT classes_table(StdVm &vm, std::vector<std::pair<const char *, HSQOBJECT>> entries)
{
  sq_newtable(vm.v);
  for (auto &[name, c] : entries)
  {
    sq_pushstring(vm.v, name, -1);
    sq_pushobj(vm.v, c);
    sq_newslot(vm.v, -3, SQFalse);
  }
  HSQOBJECT t;
  sq_getstackobj(vm.v, -1, &t);
  vm.keep(t);
  sq_poptop(vm.v);
  return t;
}

// sq_createinstance does not run the constructor. The class below the instance is removed, so only
// the instance is left.
void push_instance(StdVm &vm, HSQOBJECT cls)
{
  sq_pushobj(vm.v, cls);
  sq_createinstance(vm.v, -1);
  sq_remove(vm.v, -2);
}

TEST(SqStdSerialization, InstancesGoThroughGetstateAndSetstate)
{
  StdVm vm;
  // __getstate takes only this, while __setstate takes this and the state.
  HSQOBJECT point = make_class(vm, {{"__getstate", state_get, 1}, {"__setstate", state_set, 2}});
  HSQOBJECT classes = classes_table(vm, {{"P", point}});
  sq_newarray(vm.v, 0);
  push_instance(vm, point);
  sq_arrayappend(vm.v, -2);
  push_instance(vm, point);
  sq_arrayappend(vm.v, -2);
  std::string bytes = write_top(vm, classes);
  // The class is named once, then referred to by index 0; the state strings are shared too.
  EXPECT_EQ(hex(bytes), "ea5102"
                        "7f0150"
                        "610141017624"
                        "2a"
                        "7000"
                        "61014400242a"
                        "fa");
  g_setstate_calls = 0;
  ASSERT_EQ(read_record(vm, bytes, classes), "");
  // Each instance gets its own call, the one written by class index included.
  EXPECT_EQ(g_setstate_calls, 2);
  sq_pushinteger(vm.v, 1);
  sq_get(vm.v, -2);
  EXPECT_EQ(sq_gettype(vm.v, -1), OT_INSTANCE);
  sq_settop(vm.v, 0);

  push_instance(vm, point);
  // No class table was given, so no instance can be written, whatever its class.
  EXPECT_EQ(write_top(vm), "!Unsupported class for serialization");
  push_instance(vm, point);
  sq_pushinteger(vm.v, 1);
  HSQOBJECT notTable;
  sq_getstackobj(vm.v, -1, &notTable);
  sq_poptop(vm.v);
  EXPECT_EQ(write_top(vm, notTable), "!Available classes must be a table (class_name -> class)");
  // A derived class that is not listed itself.
  sq_pushobj(vm.v, point);
  // SQTrue takes the class on top of the stack as the base. P is in the table, but the derived
  // class is not, and the writer does not fall back to the base.
  sq_newclass(vm.v, SQTrue);
  sq_createinstance(vm.v, -1);
  sq_remove(vm.v, -2);
  EXPECT_EQ(write_top(vm, classes), "!Unsupported class for serialization");

  HSQOBJECT bare = make_class(vm, {});
  push_instance(vm, bare);
  EXPECT_EQ(write_top(vm, classes_table(vm, {{"B", bare}})), "!Instance must have __getstate method for serialization");
  // Built by hand because make_class can only add closures, and here __getstate has to be an
  // integer.
  sq_newclass(vm.v, SQFalse);
  sq_pushstring(vm.v, "__getstate", -1);
  sq_pushinteger(vm.v, 1);
  sq_newslot(vm.v, -3, SQFalse);
  HSQOBJECT intState;
  sq_getstackobj(vm.v, -1, &intState);
  vm.keep(intState);
  sq_createinstance(vm.v, -1);
  sq_remove(vm.v, -2);
  EXPECT_EQ(write_top(vm, classes_table(vm, {{"I", intState}})), "!Instance method __getstate must be a closure");
  push_instance(vm, point);
  // The length of a class name takes one byte, so 255 is the longest that fits and 256 is refused.
  EXPECT_EQ(write_top(vm, classes_table(vm, {{std::string(256, 'n').c_str(), point}})),
            "!Class name too long for serialization");
}

TEST(SqStdSerialization, ReadingChecksTheClassTable)
{
  StdVm vm;
  // Reading creates the object with no arguments: a constructor with the check -1 allows that,
  // while one with 2 insists on an argument and is refused.
  HSQOBJECT good = make_class(vm, {{"__setstate", state_set, 2}, {"constructor", ctor_ok, -1}});
  HSQOBJECT needsArg = make_class(vm, {{"__setstate", state_set, 2}, {"constructor", ctor_ok, 2}});
  HSQOBJECT noSet = make_class(vm, {});
  sq_pushinteger(vm.v, 5);
  HSQOBJECT five;
  sq_getstackobj(vm.v, -1, &five);
  // An integer is held in the HSQOBJECT itself, so unlike the classes it needs no keeping.
  sq_poptop(vm.v);
  HSQOBJECT classes = classes_table(vm, {{"G", good}, {"N", needsArg}, {"S", noSet}, {"X", five}});
  struct Case
  {
    std::string bytes, error;
  };
  // 7f 01 G names the class and 60 is an empty table as its state. In the second case another byte
  // stands where the end marker belongs. A null state, 01, makes state_set throw, and a name
  // length of 5 runs past the data.
  const Case cases[] = {
      {rec("\x7f\x01G\x60"), ""},
      {rec("\x7f\x01G\x60\x70\x00\x60"), "Invalid end marker during deserialization"},
      {rec("\x7f\x01Q\x60"), "Class not found in available classes during deserialization"},
      {rec("\x7f\x01N\x60"), "Class constructor must accept call with all default arguments during deserialization"},
      {rec("\x7f\x01S\x60"), "Class must have __setstate method for deserialization"},
      {rec("\x7f\x01X\x60"), "Available class is not a class during deserialization"},
      {rec("\x7f\x01G\x01"), "Failed to call __setstate method"},
      {rec("\x7f\x05G"), "Unexpected end of data during deserialization"},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(read_record(vm, c.bytes, classes), c.error) << hex(c.bytes);
    sq_poptop(vm.v);
  }
}

// Pushes a random value of nested arrays, tables and scalars.
void push_random(HSQUIRRELVM v, std::mt19937 &rng, int depth)
{
  // Kinds 6 and 7 are containers. Beyond depth 4 only scalars are drawn, so containers nest at
  // most five deep and the recursion ends.
  int kind = std::uniform_int_distribution<int>(0, depth > 4 ? 5 : 7)(rng);
  switch (kind)
  {
  case 0:
    sq_pushnull(v);
    break;
  case 1:
    sq_pushbool(v, rng() & 1);
    break;
  case 2:
  {
    // These lie at or near the points where the integer form changes size. The index below is
    // taken modulo 11 and must follow the number of entries.
    static const SQInteger edges[] = {-1, 0, 2, 3, 127, 128, -129, 32767, 65536, INT32_MIN, INT64_MAX};
    // The shift by 0 to 39 bits spreads the values over all sizes; it is done unsigned, so bits
    // pushed out at the top are simply dropped.
    sq_pushinteger(v, rng() & 1 ? edges[rng() % 11] : SQInteger(uint64_t(rng()) << (rng() % 40)));
    break;
  }
  case 3:
    sq_pushfloat(v, rng() & 1 ? 0.5f : float(int32_t(rng())) / 7.0f);
    break;
  case 4:
  case 5:
  {
    // With so few words, strings repeat often within a value, which exercises the string
    // references.
    static const char *words[] = {"", "a", "bc", "key", "longer string value"};
    sq_pushstring(v, words[rng() % 5], -1);
    break;
  }
  case 6:
  {
    sq_newarray(v, 0);
    int n = int(rng() % 5);
    for (int k = 0; k < n; k++)
    {
      push_random(v, rng, depth + 1);
      sq_arrayappend(v, -2);
    }
    break;
  }
  default:
  {
    sq_newtable(v);
    int n = int(rng() % 5);
    for (int k = 0; k < n; k++)
    {
      // Keys run from -100 to 199. The cast comes before the subtraction, which would otherwise
      // wrap in unsigned arithmetic. A repeated key replaces its value, so the table may end up
      // with fewer than n entries.
      sq_pushinteger(v, SQInteger(rng() % 300) - 100);
      push_random(v, rng, depth + 1);
      sq_rawset(v, -3);
    }
    break;
  }
  }
}

TEST(SqStdSerialization, RandomNestedValuesRoundTrip)
{
  StdVm vm;
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; round++)
  {
    push_random(vm.v, rng, 0);
    HSQOBJECT original;
    sq_getstackobj(vm.v, -1, &original);
    // write_top pops the value, so without this extra reference the original could be gone before
    // the comparison. It is released at the end of the round.
    sq_addref(vm.v, &original);
    std::string bytes = write_top(vm);
    ASSERT_NE(bytes[0], '!') << bytes;
    ASSERT_EQ(read_record(vm, bytes), "");
    HSQOBJECT back;
    sq_getstackobj(vm.v, -1, &back);
    // A depth of 16 is well above the five container levels that push_random can make.
    EXPECT_TRUE(sq_fast_equal_by_value_deep(&original, &back, 16)) << round;
    sq_poptop(vm.v);
    sq_release(vm.v, &original);
  }
}

// A stream that takes a fixed number of bytes in all and refuses the rest.
struct FullStream : SQStream
{
  // The bytes still accepted; it only goes down, and at 0 every further write returns 0.
  SQInteger room;
  std::string bytes;
  explicit FullStream(SQInteger n) : room(n) {}
  SQInteger Read(void *, SQInteger) override { return 0; }
  SQInteger Write(const void *p, SQInteger size) override
  {
    // A write that does not fit is taken in part, and the smaller result tells the caller so.
    SQInteger n = size < room ? size : room;
    bytes.append((const char *)p, size_t(n));
    room -= n;
    return n;
  }
  SQInteger Flush() override { return 0; }
  SQInteger Tell() override { return SQInteger(bytes.size()); }
  SQInteger Len() override { return SQInteger(bytes.size()); }
  SQInteger Seek(SQInteger, SQInteger) override { return -1; }
  bool IsValid() override { return true; }
  bool EOS() override { return true; }
};

TEST(SqStdSerialization, RefusedWritesFailTheRecord)
{
  StdVm vm;
  // The record is seven bytes long: ea 41 03 61 62 63 fa. The value stays on the stack through all
  // the attempts, so it remains alive.
  sq_pushstring(vm.v, "abc", -1);
  HSQOBJECT value;
  sq_getstackobj(vm.v, -1, &value);
  // The start marker, a payload byte and the end marker are each refused in turn.
  for (SQInteger room : {0, 2, 5, 6})
  {
    FullStream s(room);
    EXPECT_TRUE(SQ_FAILED(sqstd_serialize_object_to_stream(vm.v, &s, value, HSQOBJECT{}))) << room;
    sq_getlasterror(vm.v);
    const SQChar *e = nullptr;
    sq_getstring(vm.v, -1, &e);
    EXPECT_STREQ(e, "Serialization failed");
    sq_poptop(vm.v);
    // What was accepted before the failure stays in the stream; nothing is undone. With room 5
    // that is the marker, type, length and "ab". The literal leaves out the end marker, so room
    // must not exceed 6 here.
    EXPECT_EQ(s.bytes, std::string("\xea\x41\x03"
                                   "abc",
                                   size_t(room)))
        << room;
  }
  // Exactly enough room: filling the stream to its last byte is no failure.
  FullStream whole(7);
  EXPECT_TRUE(SQ_SUCCEEDED(sqstd_serialize_object_to_stream(vm.v, &whole, value, HSQOBJECT{})));
  EXPECT_EQ(hex(whole.bytes), "ea4103616263fa");
  sq_poptop(vm.v);
}

TEST(SqStdSerialization, StreamMethodsWriteRecordsBackToBack)
{
  StdVm vm;
  HSQOBJECT b = vm.blob("");
  ASSERT_TRUE(vm.call(b, "writeobject", {"s"})) << vm.err;
  ASSERT_TRUE(vm.call(b, "writeobject", {"s"})) << vm.err;
  // The second record spells the string out again, so string references do not reach across
  // records and each one can be read by itself.
  EXPECT_EQ(hex(vm.blobBytes(b)), "ea410173fa"
                                  "ea410173fa");
  // Both writes moved the position to the end; reading starts over from the first record, and each
  // readobject stops right after its end marker.
  ASSERT_TRUE(vm.call(b, "seek", {0}));
  ASSERT_TRUE(vm.call(b, "readobject")) << vm.err;
  EXPECT_EQ(vm.resultString(), "s");
  ASSERT_TRUE(vm.call(b, "readobject")) << vm.err;
  EXPECT_EQ(vm.resultString(), "s");
  // With both records used up, a further read is an error, not a null value.
  EXPECT_FALSE(vm.call(b, "readobject"));
  EXPECT_EQ(vm.err, "Unexpected end of data during deserialization");
}

} // namespace
