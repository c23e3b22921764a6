// The tagged value serializer: writes one script value as a record on a stream and reads it back.
#include "sqstdserialization.h"
#include "sqstdblobimpl.h"

#include <debug/kor_assert.h>

#include <sqarray.h>
#include <sqclass.h>
#include <sqclosure.h>
#include <sqstate.h>
#include <sqstring.h>
#include <sqtable.h>
#include <sqvm.h>

#include <string.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

// Turns script values into tagged records and back, with writeValue and readValue as recursive
// mirror images. The high four bits of a tag give the kind of value and the low four its form.
// Strings and classes are written in full once and by number after that, so both sides must number
// them in the same order, and a format change on one side needs its match on the other. Instances
// travel as the state that __getstate returns and __setstate takes back. A failure is noted once
// and unwinds as false to the two entry functions, which raise it in the VM.
const int kMaxDepth = 200;
// Keeps class numbers clear of the tag 0x7F, which announces a class name. The highest number
// accepted is 3837 (0xEFD), whose tag is 0x7E, so the low four bits of a numbered tag do not reach
// 0xF.
const SQInteger kMaxClasses = 3838;
// Counts and lengths read from a record at or above this are refused, never allocated.
const SQInteger kMaxCount = 80 * 1024 * 1024;

// Writer's record for one class of the available table, found by class pointer.
struct ClassInfo
{
  // Is -1 until the name has been written, then the number that later instances of the class use.
  SQInteger index;
  std::string name;
};

// Lives for one record only: string and class numbers start at zero in each record and cannot
// refer to an earlier one.
struct SQStreamSerializer
{
  SQStreamSerializer(HSQUIRRELVM vm, SQStream *s, const HSQOBJECT &classes)
      : v(vm), ss(vm->_sharedstate), stream(s), blob(dynamic_cast<SQBlob *>(s)), available(classes)
  {
  }

  HSQUIRRELVM v;
  SQSharedState *ss;
  SQStream *stream;
  SQBlob *blob; // the fast path when the stream is a blob
  // Points at the message without copying it, so fail must be given text that outlives the
  // serializer, such as a literal.
  const char *error = nullptr;
  std::unordered_map<SQString *, SQInteger> stringMap; // strings are interned: one object per content
  std::vector<SQObjectPtr> stringList;
  std::unordered_map<SQClass *, ClassInfo> classMap;
  // Reader's side of the class numbers: the position in this list is the number the writer gave.
  std::vector<SQObjectPtr> classList;
  SQObjectPtr available;
  SQObjectPtr getstateName, setstateName;
  SQInteger nextString = 0, nextClass = 0;
  // Containers and instances open at this moment, counted by both directions against kMaxDepth.
  int depth = 0;

  bool fail(const char *msg)
  {
    // The first message wins, so the innermost cause survives while the callers unwind.
    if (!error) error = msg;
    return false;
  }

  // Output.
  bool put(const void *p, SQInteger n)
  {
    // The qualified call skips virtual dispatch for a blob; other streams go through their own
    // Write.
    SQInteger w = blob ? blob->SQBlob::Write(p, n) : stream->Write(p, n);
    // A short write returns false without a message, which is why the entry functions carry a
    // fallback text.
    return w == n;
  }
  bool putByte(uint8_t b) { return put(&b, 1); }
  bool putTagged(uint8_t tag, uint64_t x, int n)
  {
    // One tag byte and up to eight value bytes go out in a single write. For example 300 with tag
    // 0x25 and n = 2 becomes 25 2C 01.
    uint8_t b[9];
    b[0] = tag;
    memcpy(b + 1, &x, size_t(n)); // little-endian
    return put(b, n + 1);
  }

  // Input.
  bool get(void *p, SQInteger n)
  {
    SQInteger r = blob ? blob->SQBlob::Read(p, n) : stream->Read(p, n);
    if (r != n) return fail("Unexpected end of data during deserialization");
    return true;
  }
  bool getUInt(uint64_t &x, int n)
  {
    // Cleared first because only the low n bytes are filled; the rest must be zero for the value
    // to be right.
    x = 0;
    return get(&x, n);
  }
  SQInteger bytesLeft() { return blob ? blob->Len() - blob->Tell() : stream->Len() - stream->Tell(); }
  // A count or length read from the record: refused when it could not fit in the bytes left.
  bool checkCount(uint64_t n, SQInteger minBytesEach)
  {
    // The cap comes before the product below, so neither the cast nor the multiplication can
    // overflow.
    if (n >= uint64_t(kMaxCount)) return fail("Count too large during deserialization");
    if (SQInteger(n) * minBytesEach > bytesLeft()) return fail("Unexpected end of data during deserialization");
    return true;
  }

  bool writeValue(const SQObject &o);
  bool writeInstance(const SQObject &o);
  bool readValue();
  bool readInstance(uint8_t tag);
};

int lengthBytes(uint64_t n)
{
  // Callers turn these widths into the tag forms 1, 2 and 3, so a width of 4 is mapped to form 3.
  return n < 256 ? 1 : n < 65536 ? 2 : 4;
}

// Writes the tag and payload of one value, recursing into containers. Only strings and classes are
// shared by number: an array reached by two paths is written twice, and one that contains itself
// ends at the depth limit.
bool SQStreamSerializer::writeValue(const SQObject &o)
{
  switch (sq_type(o))
  {
  case OT_NULL:
    return putByte(0x01);
  case OT_BOOL:
    return putByte(_integer(o) ? 0x11 : 0x10);
  case OT_INTEGER:
  {
    SQInteger i = _integer(o);
    // The four values -1 to 2 fit in the tag itself, as 0x20 to 0x23.
    if (i >= -1 && i <= 2) return putByte(uint8_t(0x21 + i));
    // Picks the narrowest signed width that holds the value, relying on the reader to extend the
    // sign: -100 is written as 24 9C.
    if (i >= -128 && i <= 127) return putTagged(0x24, uint64_t(i), 1);
    if (i >= -32768 && i <= 32767) return putTagged(0x25, uint64_t(i), 2);
    if (i >= INT32_MIN && i <= INT32_MAX) return putTagged(0x26, uint64_t(i), 4);
    return putTagged(0x27, uint64_t(i), 8);
  }
  case OT_FLOAT:
  {
    SQFloat f = _float(o);
    static const SQFloat consts[] = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 2.0f};
    // Common values take one byte, for example 0.5 is 0x33. NaN equals none of them and goes out
    // as raw bits.
    for (int k = 0; k < 6; k++)
      if (f == consts[k]) return putByte(uint8_t(0x30 + k));
    uint32_t bits;
    memcpy(&bits, &f, 4);
    return putTagged(0x36, bits, 4);
  }
  case OT_STRING:
  {
    SQString *s = _string(o);
    // An empty string gets no number here, and the reader does not list it either, so the
    // numbering stays equal.
    if (s->_len == 0) return putByte(0x40);
    auto it = stringMap.find(s);
    if (it != stringMap.end())
    {
      // A repeated string is written as its number with tag 0x44, 0x45 or 0x46: number 300 becomes
      // 45 2C 01.
      int n = lengthBytes(uint64_t(it->second));
      return putTagged(uint8_t(0x43 + (n == 4 ? 3 : n)), uint64_t(it->second), n);
    }
    int n = lengthBytes(uint64_t(s->_len));
    if (!putTagged(uint8_t(0x40 + (n == 4 ? 3 : n)), uint64_t(s->_len), n) || !put(s->_val, s->_len)) return false;
    // Numbered only when written in full, in the order in which the reader appends to stringList.
    stringMap.emplace(s, nextString++);
    return true;
  }
  case OT_ARRAY:
  {
    // Level 200 is still written and level 201 fails. The count is not restored here because a
    // failure ends the whole record.
    if (++depth > kMaxDepth) return fail("Maximum serialization depth exceeded");
    SQArray *a = _array(o);
    SQInteger n = a->Size();
    bool ok = n == 0 ? putByte(0x50) : n < 256 ? putTagged(0x51, uint64_t(n), 1) : putTagged(0x52, uint64_t(n), 4);
    for (SQInteger k = 0; ok && k < a->Size(); k++)
    {
      // Holds a counted reference to the element while writeValue runs, which may call script code
      // through __getstate.
      SQObjectPtr e;
      a->Get(k, e);
      ok = writeValue(e);
    }
    depth--;
    return ok;
  }
  case OT_TABLE:
  {
    if (++depth > kMaxDepth) return fail("Maximum serialization depth exceeded");
    SQTable *t = _table(o);
    // The count goes out before the entries, since the reader loops by count and has no end mark
    // to look for.
    SQInteger n = t->CountUsed();
    bool ok = n == 0 ? putByte(0x60) : n < 256 ? putTagged(0x61, uint64_t(n), 1) : putTagged(0x62, uint64_t(n), 4);
    SQObjectPtr pos, key, val;
    SQInteger next;
    while (ok && (next = t->Next(false, pos, key, val)) != -1)
    {
      // Moves the iterator on; without it Next would return the same entry again.
      pos = next;
      ok = writeValue(key) && writeValue(val);
    }
    depth--;
    return ok;
  }
  case OT_INSTANCE:
  {
    if (++depth > kMaxDepth) return fail("Maximum serialization depth exceeded");
    bool ok = writeInstance(o);
    depth--;
    return ok;
  }
  default:
    // Functions, classes and other kinds without a case above end the write.
    return fail("Unsupported object type for serialization");
  }
}

// Writes the class, by name or number, followed by the value that __getstate returns. The lookup
// is by exact class, so an instance of a derived class needs that class itself in the available
// table.
bool SQStreamSerializer::writeInstance(const SQObject &o)
{
  // The class map is built at the first instance, so records without instances never walk the
  // table.
  if (classMap.empty() && sq_type(available) != OT_NULL)
  {
    if (sq_type(available) != OT_TABLE) return fail("Available classes must be a table (class_name -> class)");
    SQObjectPtr pos, key, val;
    SQInteger next;
    while ((next = _table(available)->Next(false, pos, key, val)) != -1)
    {
      pos = next;
      // Other entries are skipped. A class listed under two names keeps the one visited last.
      if (sq_type(key) == OT_STRING && sq_type(val) == OT_CLASS)
        classMap[_class(val)] = ClassInfo{-1, std::string(_stringval(key))};
    }
  }
  SQObjectPtr inst(o);
  auto it = classMap.find(_instance(inst)->_class);
  if (it == classMap.end()) return fail("Unsupported class for serialization");
  if (sq_type(getstateName) == OT_NULL) getstateName = SQString::Create(ss, "__getstate");
  SQObjectPtr method;
  if (!_instance(inst)->_class->Get(getstateName, method))
    return fail("Instance must have __getstate method for serialization");
  if (sq_type(method) != OT_CLOSURE && sq_type(method) != OT_NATIVECLOSURE)
    return fail("Instance method __getstate must be a closure");
  ClassInfo &ci = it->second;
  if (ci.index >= 0)
  {
    // The number is split between the tag and one byte: 300 (0x12C) becomes 71 2C.
    if (!putTagged(uint8_t(0x70 | ((ci.index >> 8) & 0x0F)), uint64_t(ci.index & 0xFF), 1)) return false;
  }
  else
  {
    size_t len = strlen(ci.name.c_str());
    // The length has to fit in the single byte after the tag.
    if (len > 255) return fail("Class name too long for serialization");
    if (!putTagged(0x7F, len, 1) || !put(ci.name.data(), SQInteger(len))) return false;
    // Numbered before the state is written, so an instance of the same class inside that state
    // already uses the number.
    ci.index = nextClass++;
    if (nextClass >= kMaxClasses + 1) return fail("Too many different classes for serialization");
  }
  // Script parameter counts include this, so more than one means that __getstate also takes the
  // class table. A native closure gets the table only if its parameter check is above 1.
  bool wantsClasses = sq_type(method) == OT_CLOSURE ? _closure(method)->_function->_nparameters > 1
                                                    : _nativeclosure(method)->_nparamscheck > 1;
  SQInteger top = sq_gettop(v);
  sq_pushobj(v, method);
  sq_pushobj(v, inst);
  if (wantsClasses) sq_pushobj(v, available);
  if (SQ_FAILED(sq_call(v, wantsClasses ? 2 : 1, SQTrue, SQTrue)))
  {
    sq_settop(v, top);
    return fail("Failed to call __getstate method");
  }
  // Keeps the state referenced while it is written; the stack still holds it and the closure, the
  // two slots popped below.
  SQObjectPtr state = v->Top();
  if (!writeValue(state))
  {
    sq_settop(v, top);
    return false;
  }
  sq_pop(v, 2);
  if (sq_gettop(v) != top)
  {
    KOR_ASSERT(sq_gettop(v) == top);
    sq_settop(v, top);
    return fail("Unexpected stack size after __getstate call");
  }
  return true;
}

// Reads one value and leaves it on the stack. On failure the stack is back at the height it had on
// entry, which the callers depend on.
bool SQStreamSerializer::readValue()
{
  uint8_t tag;
  if (!get(&tag, 1)) return false;
  uint8_t low = tag & 0x0F;
  switch (tag >> 4)
  {
  // Unwritten low bits read as null or true without an assertion report: outside data must not reach a fatal path.
  case 0x0:
    sq_pushnull(v);
    return true;
  case 0x1:
    sq_pushbool(v, low != 0);
    return true;
  case 0x2:
  {
    if (low <= 3)
    {
      sq_pushinteger(v, SQInteger(low) - 1);
      return true;
    }
    if (low > 7) return fail("Invalid integer type during deserialization");
    static const int sizes[] = {1, 2, 4, 8};
    int n = sizes[low - 4];
    uint64_t x;
    if (!getUInt(x, n)) return false;
    // The cast to the stored width restores the sign: byte 9C gives -100, not 156.
    SQInteger i = n == 1   ? SQInteger(int8_t(x))
                  : n == 2 ? SQInteger(int16_t(x))
                  : n == 4 ? SQInteger(int32_t(x))
                           : SQInteger(x);
    sq_pushinteger(v, i);
    return true;
  }
  case 0x3:
  {
    static const SQFloat consts[] = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 2.0f};
    if (low <= 5)
    {
      sq_pushfloat(v, consts[low]);
      return true;
    }
    if (low == 6)
    {
      uint32_t bits;
      if (!get(&bits, 4)) return false;
      float f;
      memcpy(&f, &bits, 4);
      sq_pushfloat(v, f);
      return true;
    }
    // The writer above does not produce this eight-byte form; it is read and narrowed to SQFloat.
    if (low == 7)
    {
      double d;
      if (!get(&d, 8)) return false;
      sq_pushfloat(v, SQFloat(d));
      return true;
    }
    return fail("Invalid float type during deserialization");
  }
  case 0x4:
  {
    if (low == 0)
    {
      sq_pushstring(v, "", 0);
      return true;
    }
    if (low > 6) return fail("Invalid string type during deserialization");
    uint64_t x;
    // Forms 1 to 3 carry a length and 4 to 6 a string number, in one, two or four bytes.
    if (!getUInt(x, low == 3 || low == 6 ? 4 : low == 2 || low == 5 ? 2 : 1)) return false;
    if (low <= 3)
    {
      // Must come before the buffer is allocated, as the length is still unchecked input.
      if (!checkCount(x, 1)) return false;
      std::string buf(size_t(x), '\0');
      if (!get(buf.data(), SQInteger(x))) return false;
      SQObjectPtr s(SQString::Create(ss, buf.data(), SQInteger(x)));
      // Appended at each full string, so the positions equal the writer's numbers.
      stringList.push_back(s);
      sq_pushobj(v, s);
      return true;
    }
    if (x >= stringList.size()) return fail("String index out of bounds during deserialization");
    sq_pushobj(v, stringList[size_t(x)]);
    return true;
  }
  case 0x5:
  case 0x6:
  {
    bool isArray = (tag >> 4) == 0x5;
    if (low > 2)
      return fail(isArray ? "Invalid array type during deserialization" : "Invalid table type during deserialization");
    uint64_t n = 0;
    // Form 0 has no count field and leaves n at zero.
    if (low && !getUInt(n, low == 1 ? 1 : 4)) return false;
    // An array element takes at least one byte and a table entry two, so a table claiming 1000
    // entries is refused with fewer than 2000 bytes left.
    if (!checkCount(n, isArray ? 1 : 2)) return false;
    // The reader bounds nesting as the writer does, so hostile input cannot exhaust the native stack.
    if (depth + 1 > kMaxDepth) return fail("Maximum deserialization depth exceeded");
    depth++;
    if (isArray)
      sq_newarray(v, SQInteger(n));
    else
      sq_newtableex(v, SQInteger(n));
    // An absolute index, because the key and value pushed above it would shift a relative one.
    SQInteger base = sq_gettop(v);
    for (uint64_t k = 0; k < n; k++)
    {
      // An array needs its index as the key, and sq_rawset can fill it because the array was
      // created with n elements.
      if (isArray) sq_pushinteger(v, SQInteger(k));
      bool ok = (isArray || readValue()) && readValue();
      if (ok && SQ_FAILED(sq_rawset(v, base))) ok = fail("Invalid table key during deserialization");
      if (!ok)
      {
        // Drops the half-filled container together with any key left above it.
        sq_settop(v, base - 1);
        depth--;
        return false;
      }
    }
    depth--;
    return true;
  }
  case 0x7:
  {
    if (depth + 1 > kMaxDepth) return fail("Maximum deserialization depth exceeded");
    depth++;
    bool ok = readInstance(tag);
    depth--;
    return ok;
  }
  default:
    return fail("Unsupported object type during deserialization");
  }
}

// Finds the class, creates an instance without arguments, reads the state and hands it to
// __setstate. Only the instance stays on the stack.
bool SQStreamSerializer::readInstance(uint8_t tag)
{
  // If the class table is missing the names stay null, but both branches below then fail before
  // using them.
  if (sq_type(getstateName) == OT_NULL && sq_type(available) == OT_TABLE)
  {
    getstateName = SQString::Create(ss, "__getstate");
    setstateName = SQString::Create(ss, "__setstate");
  }
  SQObjectPtr cls;
  if (tag == 0x7F)
  {
    uint64_t len;
    if (!getUInt(len, 1)) return false;
    // A one-byte length is at most 255, so the name fits; no terminator is needed as the length is
    // passed on.
    char name[256];
    if (!get(name, SQInteger(len))) return false;
    if (sq_type(available) != OT_TABLE)
      return fail("Instance found during deserialization, but available classes not set or not a table");
    SQObjectPtr key(SQString::Create(ss, name, SQInteger(len)));
    if (!_table(available)->Get(key, cls)) return fail("Class not found in available classes during deserialization");
    // A name that maps to anything but a class ends the read.
    if (sq_type(cls) != OT_CLASS) return fail("Available class is not a class during deserialization");
    // Must happen before the state is read, since nested instances may already refer to this
    // number.
    classList.push_back(cls);
    SQObjectPtr ctor;
    if (_class(cls)->Get(ss->_constructorname, ctor))
    {
      if (sq_type(ctor) == OT_CLOSURE)
      {
        SQFunctionProto *f = _closure(ctor)->_function;
        // Leaves out the parameter that holds variable arguments. For constructor(a, b = 1) fixed
        // is 3, and two arguments against one default is refused.
        SQInteger fixed = f->_nparameters - (f->_varparams ? 1 : 0);
        if (fixed != 1 && fixed - 1 > f->_ndefaultparams)
          return fail("Class constructor must accept call with all default arguments during deserialization");
      }
      else if (sq_type(ctor) == OT_NATIVECLOSURE)
      {
        // The call below passes one argument, so a native constructor requiring two or more is
        // refused.
        if (_nativeclosure(ctor)->_nparamscheck >= 2)
          return fail("Class constructor must accept call with all default arguments during deserialization");
      }
      else
        return fail("Class constructor must be a closure or native closure during deserialization");
    }
  }
  else
  {
    uint64_t lowIndex;
    if (!getUInt(lowIndex, 1)) return false;
    // Joins the four tag bits with the byte: 71 2C gives 300.
    uint64_t index = (uint64_t(tag & 0x0F) << 8) | lowIndex;
    if (index >= classList.size()) return fail("Class index out of bounds during deserialization");
    cls = classList[size_t(index)];
  }
  SQObjectPtr method;
  if (!_class(cls)->Get(setstateName, method)) return fail("Class must have __setstate method for deserialization");
  if (sq_type(method) != OT_CLOSURE && sq_type(method) != OT_NATIVECLOSURE)
    return fail("Class method __setstate must be a closure");
  SQInteger top = sq_gettop(v);
  sq_pushobj(v, cls);
  // Fills the slot of this for the class call, which returns the new instance.
  sq_pushnull(v);
  if (SQ_FAILED(sq_call(v, 1, SQTrue, SQTrue)))
  {
    sq_settop(v, top);
    return fail("Failed to instantiate class during deserialization");
  }
  sq_remove(v, -2); // the class; the instance stays at top + 1
  bool wantsClasses = sq_type(method) == OT_CLOSURE ? _closure(method)->_function->_nparameters > 2
                                                    : _nativeclosure(method)->_nparamscheck > 2;
  // The method and the instance go first so that the state read next lands in its argument
  // position.
  sq_pushobj(v, method);
  sq_push(v, top + 1);
  if (!readValue())
  {
    sq_settop(v, top);
    return false;
  }
  if (wantsClasses) sq_pushobj(v, available);
  if (SQ_FAILED(sq_call(v, wantsClasses ? 3 : 2, SQFalse, SQTrue)))
  {
    sq_settop(v, top);
    return fail("Failed to call __setstate method");
  }
  // Removes the closure that sq_call leaves behind and keeps the instance.
  sq_settop(v, top + 1);
  return true;
}

} // namespace

SQRESULT sqstd_serialize_object_to_stream(HSQUIRRELVM v, SQStream *stream, HSQOBJECT value, HSQOBJECT available_classes)
{
  SQStreamSerializer s(v, stream, available_classes);
  // Marker writes are checked: a stream that refuses them fails the write.
  if (!s.putByte(0xEA)) return sq_throwerror(v, "Serialization failed");
  // On failure the bytes already written stay in the stream; nothing here moves it back.
  if (!s.writeValue(value)) return sq_throwerror(v, s.error ? s.error : "Serialization failed");
  if (!s.putByte(0xFA)) return sq_throwerror(v, "Serialization failed");
  return SQ_OK;
}

SQRESULT sqstd_deserialize_object_from_stream(HSQUIRRELVM v, SQStream *stream, HSQOBJECT available_classes)
{
  SQStreamSerializer s(v, stream, available_classes);
  SQInteger top = sq_gettop(v);
  uint8_t b;
  // Stops at the first failing step, so the message names that step.
  bool ok = s.get(&b, 1) && (b == 0xEA || s.fail("Invalid start marker during deserialization")) && s.readValue();
  if (ok && !(s.get(&b, 1) && (b == 0xFA || s.fail("Invalid end marker during deserialization"))))
  {
    ok = false;
    // A value without its end marker is discarded even though it was read completely.
    sq_settop(v, top);
  }
  if (ok) return SQ_OK;
  // Puts the stack back to its entry height, so that the null is the one thing added.
  sq_settop(v, top);
  sq_pushnull(v);
  return sq_throwerror(v, s.error ? s.error : "Deserialization failed");
}
