// Tests of the blob, the stream class and the blob functions, with python3 struct as the reference for binary forms.
#include "stdTestSupport.h"
#include "kor_testSupport.h"

#include <sqstdblob.h>
#include <sqstdblobimpl.h>
#include <sqvm.h>

#include <gtest/gtest.h>

#include <math.h>
#include <sstream>

namespace
{

// The blob belongs to the script instance. The pointer may be used as long as the test keeps that
// instance alive, and must not be deleted.
SQBlob *blob_of(StdVm &vm, HSQOBJECT b)
{
  sq_pushobj(vm.v, b);
  SQBlob *p = nullptr;
  sq_getinstanceup(vm.v, -1, (SQUserPointer *)&p, (SQUserPointer)SQSTD_BLOB_TYPE_TAG);
  sq_poptop(vm.v);
  return p;
}

// Writes all values into one blob while building a Python script that packs the same values, then
// compares bytes and read-back values case by case. The script prints one line per case, so both
// loops must go through the cases in the same order.
TEST(SqStdBlob, WritenBytesAndReadnValuesEqualPythonStruct)
{
  struct Case
  {
    char code;
    double value;
  };
  // Several values do not fit their format, which pins down truncation and sign: 4294967301 as 'i'
  // reads back as 5, 40000 as 's' as -25536, 70000 as 'w' as 4464, 200 as 'c' as -56 and 511 as
  // 'b' as 255.
  const Case cases[] = {
      {'l', 0},
      {'l', -1},
      {'l', 9.2e18},
      {'i', -2},
      {'i', 4294967296.0 + 5},
      {'i', 2147483648.0},
      {'s', -1},
      {'s', 40000},
      {'w', -1},
      {'w', 70000},
      {'c', 200},
      {'c', -128},
      {'b', -1},
      {'b', 511},
      {'f', 1.5},
      {'f', 0.1},
      {'f', -1e30},
      {'d', 0.1},
      {'d', 1.5},
      {'d', -3e-5},
  };
  StdVm vm;
  HSQOBJECT b = vm.blob("");
  std::ostringstream py;
  // An entry holds the code to pack with, the code to read back with and the width in bits. '<'
  // selects little-endian without padding.
  py << "import struct\nfmt={'l':('<Q','<q',64),'i':('<I','<i',32),'s':('<H','<h',16),'w':('<H','<H',16),"
        "'c':('<B','<b',8),'b':('<B','<B',8)}\n";
  for (const Case &c : cases)
  {
    bool isFloat = c.code == 'f' || c.code == 'd';
    if (isFloat)
    {
      ASSERT_TRUE(vm.call(b, "writen", {c.value, int(c.code)})) << vm.err;
      char num[64];
      // Script floats are single precision, so the value is narrowed before Python sees it. For
      // 'd' with 0.1 the expected bytes are those of 0.1f widened to double. 17 digits carry a
      // double through text without loss.
      snprintf(num, sizeof(num), "%.17g", double(float(c.value)));
      py << "v=" << num << "\nb=struct.pack('<" << c.code << "',v)\n"
         << "print(b.hex(), repr(struct.unpack('<" << c.code << "',b)[0]))\n";
    }
    else
    {
      SQInteger i = SQInteger(c.value);
      ASSERT_TRUE(vm.call(b, "writen", {i, int(c.code)})) << vm.err;
      // Python refuses to pack a negative number with an unsigned code, so the value is masked
      // first: -2 with 32 bits becomes 4294967294.
      py << "u,s,w=fmt['" << c.code << "']\nb=struct.pack(u," << i << "&((1<<w)-1))\n"
         << "print(b.hex(), struct.unpack(s,b)[0])\n";
    }
  }
  std::istringstream ref(run_python(py.str(), ""));
  std::string allBytes = vm.blobBytes(b);
  size_t off = 0;
  // Writing left the position at the end; the reads below start from the first byte.
  ASSERT_TRUE(vm.call(b, "seek", {0}));
  for (const Case &c : cases)
  {
    std::string wantHex, wantValue;
    ref >> wantHex >> wantValue;
    ASSERT_FALSE(wantHex.empty()) << "python3 gave no answer";
    // Two hex digits stand for one byte, so half the length of the reference gives the width of
    // this value and the step to the next one.
    std::string got = hex(allBytes.substr(off, wantHex.size() / 2));
    off += wantHex.size() / 2;
    EXPECT_EQ(got, wantHex) << "writen " << c.value << " '" << c.code << "'";
    ASSERT_TRUE(vm.call(b, "readn", {int(c.code)})) << vm.err;
    if (c.code == 'f' || c.code == 'd')
      EXPECT_EQ(vm.resultFloat(), float(strtod(wantValue.c_str(), nullptr))) << c.code;
    else
      EXPECT_EQ(vm.resultInt(), strtoll(wantValue.c_str(), nullptr, 10)) << c.code;
  }
  // Bytes left over would mean that some write was wider than its reference.
  EXPECT_EQ(off, allBytes.size());
}

TEST(SqStdBlob, ReadnAndWritenErrors)
{
  StdVm vm;
  HSQOBJECT b = vm.blob("ab");
  EXPECT_FALSE(vm.call(b, "readn", {int('q')}));
  EXPECT_EQ(vm.err, "invalid format");
  EXPECT_FALSE(vm.call(b, "writen", {1, int('q')}));
  EXPECT_EQ(vm.err, "invalid format");
  // A short read consumes what was there.
  EXPECT_FALSE(vm.call(b, "readn", {int('i')}));
  EXPECT_EQ(vm.err, "io error");
  ASSERT_TRUE(vm.call(b, "tell"));
  // 'i' needs four bytes and the blob holds two. A position of exactly 2 also shows that the
  // rejected format 'q' moved nothing.
  EXPECT_EQ(vm.resultInt(), 2);
}

TEST(SqStdBlob, GrowthResizeAndSeek)
{
  StdVm vm;
  HSQOBJECT b = vm.blob("");
  SQBlob *p = blob_of(vm, b);
  ASSERT_TRUE(vm.call(b, "writestring", {"abcd"}));
  EXPECT_EQ(vm.resultInt(), 4);
  EXPECT_EQ(p->Len(), 4);
  // Four bytes fill the buffer exactly; the fifth, written below, takes the capacity from 4 to 8.
  EXPECT_EQ(p->Capacity(), 4);
  ASSERT_TRUE(vm.call(b, "writen", {int('e'), int('b')}));
  EXPECT_EQ(p->Len(), 5);
  EXPECT_EQ(p->Capacity(), 8);
  // The three spare bytes behind the length must be zero, not leftovers of the allocation.
  EXPECT_EQ(std::string((const char *)p->GetBuf() + 5, 3), std::string(3, '\0'));

  ASSERT_TRUE(vm.call(b, "resize", {100}));
  // resize sets the capacity and leaves the length at 5. Going down to 4 below cuts the length too
  // and pulls the position back from 5 to 4.
  EXPECT_EQ(p->Len(), 5);
  EXPECT_EQ(p->Capacity(), 100);
  ASSERT_TRUE(vm.call(b, "resize", {4}));
  EXPECT_EQ(p->Len(), 4);
  EXPECT_EQ(p->Tell(), 4);
  EXPECT_EQ(vm.blobBytes(b), "abcd");
  EXPECT_FALSE(vm.call(b, "resize", {-1}));
  EXPECT_EQ(vm.err, "resize failed, cur size=4, requested=-1");

  struct Seek
  {
    int offset;
    char origin;
    SQInteger result, pos;
  };
  // The rows depend on each other, since a seek starts where the last one ended. From 3, one step
  // forward reaches 4, the same step again fails at the end, and -2 then leads to 2, where both
  // failing rows must leave it.
  const Seek seeks[] = {{0, 'e', 0, 4}, {1, 'e', -1, 4}, {-4, 'e', 0, 0}, {-5, 'e', -1, 0}, {3, 'b', 0, 3},
                        {1, 'c', 0, 4}, {1, 'c', -1, 4}, {-2, 'c', 0, 2}, {5, 'b', -1, 2},  {-1, 'b', -1, 2}};
  for (const Seek &s : seeks)
  {
    ASSERT_TRUE(vm.call(b, "seek", {s.offset, int(s.origin)})) << vm.err;
    EXPECT_EQ(vm.resultInt(), s.result) << s.offset << s.origin;
    EXPECT_EQ(p->Tell(), s.pos) << s.offset << s.origin;
  }
  // Without an origin the offset counts from the beginning.
  ASSERT_TRUE(vm.call(b, "seek", {1}));
  EXPECT_EQ(p->Tell(), 1);
  EXPECT_FALSE(vm.call(b, "seek", {0, int('x')}));
  EXPECT_EQ(vm.err, "invalid origin");
  ASSERT_TRUE(vm.call(b, "eos"));
  // eos answers null, not 0, while data remains, and 1 at the end.
  EXPECT_EQ(vm.result._type, OT_NULL);
  ASSERT_TRUE(vm.call(b, "seek", {0, int('e')}));
  ASSERT_TRUE(vm.call(b, "eos"));
  EXPECT_EQ(vm.resultInt(), 1);
  ASSERT_TRUE(vm.call(b, "flush"));
  EXPECT_EQ(vm.resultInt(), 1);
  ASSERT_TRUE(vm.call(b, "len"));
  EXPECT_EQ(vm.resultInt(), 4);
}

TEST(SqStdBlob, ReadblobCutsToLengthAndRefusesNothingOrNegative)
{
  StdVm vm;
  HSQOBJECT b = vm.blob("0123456789");
  ASSERT_TRUE(vm.call(b, "seek", {6}));
  ASSERT_TRUE(vm.call(b, "readblob", {1000})) << vm.err;
  HSQOBJECT part = vm.keep(vm.result);
  EXPECT_EQ(vm.blobBytes(part), "6789");
  // The new blob is sized by the four bytes left after position 6, not by the 1000 requested.
  EXPECT_EQ(blob_of(vm, part)->Capacity(), 4);
  EXPECT_FALSE(vm.call(b, "readblob", {1}));
  EXPECT_EQ(vm.err, "no data left to read");
  ASSERT_TRUE(vm.call(b, "seek", {0}));
  EXPECT_FALSE(vm.call(b, "readblob", {0}));
  EXPECT_EQ(vm.err, "no data left to read");
  // A negative size is refused before any read.
  EXPECT_FALSE(vm.call(b, "readblob", {-5}));
  EXPECT_EQ(vm.err, "negative size");
  ASSERT_TRUE(vm.call(b, "tell"));
  // None of the refused calls since the seek moved the position.
  EXPECT_EQ(vm.resultInt(), 0);

  HSQOBJECT dst = vm.blob("");
  ASSERT_TRUE(vm.call(dst, "writeblob", {b}));
  EXPECT_EQ(vm.resultInt(), 10);
  EXPECT_EQ(vm.blobBytes(dst), "0123456789");
  EXPECT_FALSE(vm.call(dst, "writeblob", {HSQOBJECT{}}));
}

TEST(SqStdBlob, ConstructorIndexingIterationAndClone)
{
  StdVm vm;
  ASSERT_TRUE(vm.callRoot("blob"));
  EXPECT_EQ(vm.blobBytes(vm.result), "");
  // With 0 as the second argument the blob has no bytes, in spite of the size 10.
  ASSERT_TRUE(vm.callRoot("blob", {10, 0}));
  EXPECT_EQ(vm.blobBytes(vm.result), "");
  EXPECT_FALSE(vm.callRoot("blob", {-1}));
  EXPECT_EQ(vm.err, "cannot create blob with negative size");
  ASSERT_TRUE(vm.callRoot("blob", {4}));
  HSQOBJECT b = vm.keep(vm.result);
  EXPECT_EQ(vm.blobBytes(b), std::string(4, '\0'));

  // The byte keeps the low eight bits of 511, which is 255, while the call answers the value as
  // given. The index 3.7 below is cut to 3.
  ASSERT_TRUE(vm.call(b, "_set", {3, 511})) << vm.err;
  EXPECT_EQ(vm.resultInt(), 511);
  ASSERT_TRUE(vm.call(b, "_get", {3.7}));
  EXPECT_EQ(vm.resultInt(), 255);
  EXPECT_FALSE(vm.call(b, "_get", {-1}));
  EXPECT_EQ(vm.err, "index out of range");
  EXPECT_FALSE(vm.call(b, "_set", {4, 1}));
  EXPECT_EQ(vm.err, "index out of range");
  EXPECT_FALSE(vm.call(b, "_get", {"len"}));
  EXPECT_EQ(vm.err, ""); // null error: the slot is missing

  std::vector<SQInteger> idx;
  HSQOBJECT prev{};
  // The result of one call is the argument of the next, and null ends the walk.
  while (vm.call(b, "_nexti", {prev}) && vm.result._type != OT_NULL)
  {
    idx.push_back(vm.resultInt());
    prev = vm.result;
  }
  EXPECT_EQ(idx, (std::vector<SQInteger>{0, 1, 2, 3}));
  EXPECT_FALSE(vm.call(b, "_nexti", {"x"}));
  EXPECT_EQ(vm.err, "internal error (_nexti) wrong argument type");
  HSQOBJECT empty = vm.blob("");
  ASSERT_TRUE(vm.call(empty, "_nexti", {nullptr}));
  EXPECT_EQ(vm.result._type, OT_NULL);

  ASSERT_TRUE(vm.call(b, "_typeof"));
  EXPECT_EQ(vm.resultString(), "blob");
  // The zero in the middle shows that the string is built from the length and not up to a
  // terminator.
  ASSERT_TRUE(vm.call(vm.blob(std::string("a\0b", 3)), "as_string"));
  EXPECT_EQ(vm.resultString(), std::string("a\0b", 3));

  HSQOBJECT src = vm.blob("xyz");
  ASSERT_TRUE(vm.call(src, "seek", {2}));
  SQObjectPtr cloned;
  // Clone is called on the VM itself. The source stands at position 2, yet the copy starts at 0
  // with the same bytes and its own SQBlob, so a write through one instance cannot show in the
  // other.
  ASSERT_TRUE(vm.v->Clone(SQObjectPtr(src), cloned));
  HSQOBJECT copy = vm.keep(cloned);
  EXPECT_EQ(vm.blobBytes(copy), "xyz");
  EXPECT_EQ(blob_of(vm, copy)->Tell(), 0);
  EXPECT_NE(blob_of(vm, copy), blob_of(vm, src));
}

TEST(SqStdBlob, SwapsAndCasts)
{
  StdVm vm;
  // Seven bytes leave a remainder for both swaps: swap2 exchanges three pairs and keeps g, then
  // swap4 reverses "badc" to "cdab" and keeps "feg".
  HSQOBJECT b = vm.blob("abcdefg");
  ASSERT_TRUE(vm.call(b, "swap2"));
  EXPECT_EQ(vm.blobBytes(b), "badcfeg");
  ASSERT_TRUE(vm.call(b, "swap4"));
  EXPECT_EQ(vm.blobBytes(b), "cdabfeg");

  ASSERT_TRUE(vm.callRoot("castf2i", {1.0}));
  // 1.0f has the bits 0x3f800000, which is 1065353216. For -2.0 the bits are 0xc0000000, and the
  // result is the positive 3221225472, so the 32 bits are not sign-extended.
  EXPECT_EQ(vm.resultInt(), 1065353216);
  ASSERT_TRUE(vm.callRoot("castf2i", {-2.0}));
  EXPECT_EQ(vm.resultInt(), 3221225472);
  ASSERT_TRUE(vm.callRoot("casti2f", {1065353216}));
  EXPECT_EQ(vm.resultFloat(), 1.0f);
  ASSERT_TRUE(vm.callRoot("swap2", {0x1234}));
  EXPECT_EQ(vm.resultInt(), 0x3412);
  ASSERT_TRUE(vm.callRoot("swap4", {1}));
  EXPECT_EQ(vm.resultInt(), 16777216);
  ASSERT_TRUE(vm.callRoot("swap4", {-1}));
  // swap4 works on 32 bits: -1 becomes 0xffffffff and comes back as 4294967295.
  EXPECT_EQ(vm.resultInt(), 4294967295);
  ASSERT_TRUE(vm.callRoot("swapfloat", {1.0}));
  ASSERT_TRUE(vm.callRoot("castf2i", {double(vm.resultFloat())}));
  // Reversing 0x3f800000 gives 0x0000803f. That is a tiny denormal float, which passes through
  // double unchanged.
  EXPECT_EQ(vm.resultInt(), 0x803f);
}

// A stream that accepts at most a given number of bytes per write.
struct ShortStream : SQStream
{
  SQInteger room = 0;
  SQInteger Read(void *, SQInteger) override { return 0; }
  // The smaller of size and room: with room 3, a write of four bytes reports 3 and a write of two
  // reports 2.
  SQInteger Write(const void *, SQInteger size) override { return size < room ? size : room; }
  // Zero would mean success, so this makes the script's flush answer null, where a blob's flush
  // answers 1.
  SQInteger Flush() override { return 1; }
  SQInteger Tell() override { return 0; }
  SQInteger Len() override { return 0; }
  SQInteger Seek(SQInteger, SQInteger) override { return -1; }
  bool IsValid() override { return true; }
  bool EOS() override { return true; }
};

TEST(SqStdBlob, PlainStreamReportsShortWritesAndRefusesCloning)
{
  StdVm vm;
  ShortStream s;
  s.room = 3;
  // The stream class is taken from the registry and instantiated without running a constructor, so
  // the test attaches its C++ stream by hand.
  sq_pushregistrytable(vm.v);
  sq_pushstring(vm.v, "std_stream", -1);
  ASSERT_TRUE(SQ_SUCCEEDED(sq_get(vm.v, -2)));
  ASSERT_TRUE(SQ_SUCCEEDED(sq_createinstance(vm.v, -1)));
  sq_setinstanceup(vm.v, -1, &s);
  HSQOBJECT inst;
  sq_getstackobj(vm.v, -1, &inst);
  vm.keep(inst);
  // Removes the instance, the class and the registry table; keep has already taken hold of the
  // instance.
  sq_pop(vm.v, 3);

  // 'i' needs four bytes and the stream takes three, so the write falls short. 's' needs two and
  // passes, and the four characters of "abcd" fail again.
  EXPECT_FALSE(vm.call(inst, "writen", {1, int('i')}));
  EXPECT_EQ(vm.err, "io error");
  ASSERT_TRUE(vm.call(inst, "writen", {1, int('s')}));
  EXPECT_FALSE(vm.call(inst, "writestring", {"abcd"}));
  EXPECT_EQ(vm.err, "io error");
  ASSERT_TRUE(vm.call(inst, "flush"));
  EXPECT_EQ(vm.result._type, OT_NULL);
  SQObjectPtr cloned;
  EXPECT_FALSE(vm.v->Clone(SQObjectPtr(inst), cloned));
  sq_getlasterror(vm.v);
  const SQChar *cloneErr = nullptr;
  sq_getstring(vm.v, -1, &cloneErr);
  EXPECT_STREQ(cloneErr, "this object cannot be cloned");
  sq_poptop(vm.v);
  // A blob method on a plain stream and a stream method on a non-stream.
  HSQOBJECT b = vm.blob("x");
  // resize is fetched from a real blob and then called with the plain stream as this, so the
  // blob's type tag is what must refuse it.
  sq_pushobj(vm.v, b);
  sq_pushstring(vm.v, "resize", -1);
  sq_get(vm.v, -2);
  sq_pushobj(vm.v, inst);
  sq_pushinteger(vm.v, 1);
  EXPECT_TRUE(SQ_FAILED(sq_call(vm.v, 2, SQFalse, SQFalse)));
  sq_getlasterror(vm.v);
  const SQChar *e = nullptr;
  sq_getstring(vm.v, -1, &e);
  EXPECT_STREQ(e, "invalid type tag");
  // The blob, the fetched closure and the error are left; the call itself removed this and the
  // argument.
  sq_pop(vm.v, 3);
}

TEST(SqStdBlob, CreateblobNeedsTheLibrary)
{
  HSQUIRRELVM v = sq_open(1024);
  // The 7 serves twice: a height of 1 afterwards shows that the failed creation left nothing on
  // the stack, and it is the value that is not a blob for the two queries below.
  sq_pushinteger(v, 7);
  EXPECT_EQ(sqstd_createblob(v, 4), nullptr);
  EXPECT_EQ(sq_gettop(v), 1);
  SQUserPointer p;
  EXPECT_TRUE(SQ_FAILED(sqstd_getblob(v, 1, &p)));
  EXPECT_EQ(sqstd_getblobsize(v, 1), -1);
  sq_close(v);
}

} // namespace
