// ZeParserVal and ZeParser: the value kinds, the assign rules, dictionary lookups, decoding entry points, the dump.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeParserVal.h>

#include <util/kor_gccBogusRestrict.h>

#include "zeEngineAlloc.h"
#include "zeNumber.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

// Implements a holder that is empty or contains one value: integer, real, bool, bytes, dictionary
// or array. An empty holder answers through one shared null value, whose replies come from the
// base class. Bytes, dictionaries and arrays sit behind shared pointers, so assigning holder to
// holder shares the container, while assigning a plain container makes a new one. The parser's
// decode calls lead to decodeBytes, which starts doDecode on the root; popDict and popArray turn
// the items collected on the parser's stacks into containers. The dump walks a finished tree and
// masks scalars whose key counts as secret.
typedef ZeParserVal::Value Value;
typedef ZeParserVal::ValueI ValueI;
typedef ZeParserVal::ValueF ValueF;
typedef ZeParserVal::ValueB ValueB;
typedef ZeParserVal::ValueS ValueS;
typedef ZeParserVal::ValueD ValueD;
typedef ZeParserVal::ValueA ValueA;

// What a const lookup returns when it finds nothing. Callers receive a reference to this one
// object, so it must stay empty.
const ZeParserVal ZeParserVal::null{};

namespace
{
// Answers for a holder without a value.
class NullValue final : public Value
{
  void moveTo(void *where) noexcept override { new (where) NullValue; }
};
// It has no state of its own, so one constant object can answer for every empty holder.
const NullValue nullValue;

const ZeParserVal::Bytes &emptyBytes()
{
  // Built on first use and kept, because callers get a reference that must outlive the call.
  static const ZeParserVal::Bytes empty;
  return empty;
}
const ZeParserVal::Dict &emptyDict()
{
  static const ZeParserVal::Dict empty;
  return empty;
}
ZeParserVal::BytesPtr makeBytes(const char *data, size_t size)
{
  return std::allocate_shared<ZeParserVal::Bytes>(ZeEngineAlloc<ZeParserVal::Bytes>(), data, data + size);
}
ZeParserVal::DictPtr makeDict()
{
  return std::allocate_shared<ZeParserVal::Dict>(ZeEngineAlloc<ZeParserVal::Dict>());
}
ZeParserVal::ArrayPtr makeArray()
{
  return std::allocate_shared<ZeParserVal::Array>(ZeEngineAlloc<ZeParserVal::Array>());
}

const ZeParserVal::Array &emptyArray()
{
  static const ZeParserVal::Array empty;
  return empty;
}

// A fresh dictionary or array whose holders are assigned from the given ones.
ZeParserVal::DictPtr copyDict(const ZeParserVal::Dict &src)
{
  // The copy is one level deep. Its holders are new, but assign shares the containers inside them,
  // so a nested array is the same object in both dictionaries.
  ZeParserVal::DictPtr dict = makeDict();
  dict->reserve(src.size());
  for (const auto &entry : src) dict->try_emplace(entry.first).first->second.assign(entry.second);
  return dict;
}
ZeParserVal::ArrayPtr copyArray(const ZeParserVal::Array &src)
{
  ZeParserVal::ArrayPtr array = makeArray();
  // Creates the empty holders up front, so the loop can assign to each by index.
  array->resize(src.size());
  for (size_t i = 0; i < src.size(); i++) (*array)[i].assign(src[i]);
  return array;
}

// The source when it is exactly of kind T (a bool is not an int here), else null.
template <typename T> const T *sameKind(const Value *other)
{
  // The null test must come first, since typeid on a dereferenced null pointer throws. Comparing
  // typeid also shuts out derived classes, which dynamic_cast would let through.
  return other && typeid(*other) == typeid(T) ? static_cast<const T *>(other) : nullptr;
}
} // namespace

// The base value: every answer of an empty holder.

Value::~Value() = default;

const ZeParserVal::Bytes &Value::t() const
{
  return emptyBytes();
}
const ZeParserVal::Dict &Value::d() const
{
  return emptyDict();
}
const ZeParserVal::Array &Value::a() const
{
  return emptyArray();
}
bool Value::in(const std::string &) const
{
  return false;
}
const ZeParserVal &Value::at(const std::string &) const
{
  return ZeParserVal::null;
}
void Value::unset(const std::string &) {}
ZeParserVal &Value::at(const std::string &)
{
  // Writable, but apart from ZeParserVal::null, so that nothing written here shows in const lookups.
  thread_local ZeParserVal scratch;
  // There is one scratch holder per thread, and each call empties it. A reference from an earlier
  // call therefore loses what was written through it.
  scratch.clear();
  return scratch;
}
// False tells ZeParserVal::assign that this value can't take the other in place and must be
// replaced.
bool Value::set(const Value *)
{
  return false;
}
// The base setters ignore what they are given, so a kind reacts only to those it overrides.
void Value::set(int64_t) {}
void Value::set(float) {}
void Value::set(bool) {}
void Value::set(const std::string &) {}
void Value::set(const Bytes &) {}
void Value::set(const char *, size_t) {}
void Value::set(const BytesPtr &) {}
void Value::set(const Dict &) {}
void Value::set(const DictPtr &) {}
void Value::set(const Array &) {}
void Value::set(const ArrayPtr &) {}

// The kinds.

std::string ValueI::s() const
{
  char text[24];
  snprintf(text, sizeof(text), "%" PRId64, value);
  return text;
}

bool ValueI::set(const Value *other)
{
  if (other == this) return true;
  const ValueI *src = sameKind<ValueI>(other);
  if (!src) return false;
  value = src->value;
  return true;
}

int64_t ValueF::i() const
{
  // Converting a NaN or an out-of-range real to an integer is undefined in C++, so these cases are
  // settled before the cast.
  if (std::isnan(value)) return 0;
  // The limit is 2^63, one more than INT64_MAX, so a value equal to it must be clamped too.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  // The cast cuts toward zero: 2.7 gives 2 and -2.7 gives -2.
  return int64_t(value);
}

std::string ValueF::s() const
{
  char text[32];
  // %g keeps six significant digits, so 1234567 is written as 1.23457e+06.
  snprintf(text, sizeof(text), "%g", value);
  return text;
}

bool ValueF::set(const Value *other)
{
  if (other == this) return true;
  const ValueF *src = sameKind<ValueF>(other);
  if (!src) return false;
  value = src->value;
  return true;
}

bool ValueB::set(const Value *other)
{
  if (other == this) return true;
  const ValueB *src = sameKind<ValueB>(other);
  if (!src) return false;
  value = src->value;
  return true;
}

int64_t ValueS::i() const
{
  if (bytes->empty()) return 0;
  // The bytes carry no terminator, which strtoll needs, hence the copy. Reading stops at the first
  // character that doesn't fit: "12abc" gives 12 and "abc" gives 0.
  std::string text(bytes->data(), bytes->size());
  return strtoll(text.c_str(), nullptr, 10);
}

float ValueS::f() const
{
  if (bytes->empty()) return 0;
  return float(ze_read_real(bytes->data(), bytes->size()));
}

bool ValueS::set(const Value *other)
{
  if (other == this) return true;
  const ValueS *src = sameKind<ValueS>(other);
  if (!src) return false;
  bytes = src->bytes;
  return true;
}

// New bytes always go into a container of their own, so that holders sharing the old one keep their text.
void ValueS::set(const std::string &v)
{
  bytes = makeBytes(v.data(), v.size());
}
void ValueS::set(const Bytes &v)
{
  bytes = makeBytes(v.data(), v.size());
}
void ValueS::set(const char *data, size_t size)
{
  bytes = makeBytes(data, size);
}

bool ValueD::in(const std::string &key) const
{
  return dict->contains(key);
}

const ZeParserVal &ValueD::at(const std::string &key) const
{
  Dict::const_iterator it = dict->find(key);
  // A missing key yields the shared null and is not added, unlike in the writable at.
  return it == dict->end() ? ZeParserVal::null : it->second;
}

void ValueD::unset(const std::string &key)
{
  dict->erase(key);
}

ZeParserVal &ValueD::at(const std::string &key)
{
  // Adds an empty holder when the key is new, so even a mere look through this overload can change
  // the dictionary, for every holder that shares it.
  return dict->try_emplace(key).first->second;
}

bool ValueD::set(const Value *other)
{
  if (other == this) return true;
  const ValueD *src = sameKind<ValueD>(other);
  if (!src) return false;
  // Both values now use one dictionary: a key added or removed through either shows in the other.
  dict = src->dict;
  return true;
}

void ValueD::set(const Dict &v)
{
  // The copy is finished before the old dictionary is let go, so v may be that very dictionary.
  dict = copyDict(v);
}

bool ValueA::set(const Value *other)
{
  if (other == this) return true;
  const ValueA *src = sameKind<ValueA>(other);
  if (!src) return false;
  // The array is shared from here on, not copied.
  array = src->array;
  return true;
}

void ValueA::set(const Array &v)
{
  array = copyArray(v);
}

// The holder.

ZeParserVal &ZeParserVal::operator=(ZeParserVal &&other) noexcept
{
  if (this == &other) return *this;
  if (!full)
  {
    // An empty holder has nothing to destroy, so the detour through a temporary isn't needed.
    takeFrom(other);
    return *this;
  }
  // `other` may live inside the value about to go.
  ZeParserVal moved(std::move(other));
  clear();
  takeFrom(moved);
  return *this;
}

const Value &ZeParserVal::get() const
{
  if (!full) return nullValue;
  return *held();
}

// Scalars are copied, while bytes, dictionaries and arrays are shared with v. A value of no listed
// kind leaves the holder empty.
void ZeParserVal::emplaceCopyOf(const Value &v)
{
  if (v.isBool()) return emplace<ValueB>(v.b());
  if (v.isInt()) return emplace<ValueI>(v.i());
  if (const ValueF *f = dynamic_cast<const ValueF *>(&v)) return emplace<ValueF>(f->value);
  if (const ValueS *s = dynamic_cast<const ValueS *>(&v)) return emplace<ValueS>(s->bytes);
  if (const ValueD *d = dynamic_cast<const ValueD *>(&v)) return emplace<ValueD>(d->dict);
  if (const ValueA *a = dynamic_cast<const ValueA *>(&v)) return emplace<ValueA>(a->array);
  clear();
}

void ZeParserVal::assign(const ZeParserVal &other)
{
  if (&other == this) return;
  if (!other.full) return clear();
  // Two values of the same kind are updated in place; for different kinds set returns false and
  // the value is replaced below.
  if (full && held()->set(other.held())) return;
  // Made apart first: `other` may live inside the value it replaces.
  ZeParserVal copy;
  copy.emplaceCopyOf(*other.held());
  *this = std::move(copy);
}

void ZeParserVal::assign(int64_t v)
{
  // A cast from a null pointer gives null, so a holder with nothing to update goes on to emplace.
  // The other overloads follow the same pattern.
  if (ValueI *kept = dynamic_cast<ValueI *>(heldOrNull())) return kept->set(v);
  emplace<ValueI>(v);
}

void ZeParserVal::assign(float v)
{
  if (ValueF *kept = dynamic_cast<ValueF *>(heldOrNull())) return kept->set(v);
  emplace<ValueF>(v);
}

void ZeParserVal::assign(bool v)
{
  if (ValueB *kept = dynamic_cast<ValueB *>(heldOrNull())) return kept->set(v);
  emplace<ValueB>(v);
}

void ZeParserVal::assign(const std::string &v)
{
  assign(v.data(), v.size());
}

void ZeParserVal::assign(const Bytes &v)
{
  assign(v.data(), v.size());
}

void ZeParserVal::assign(const char *data, size_t size)
{
  // Copied before the present value changes, because data may point into the bytes this holder has
  // now.
  BytesPtr bytes = makeBytes(data, size);
  if (ValueS *kept = dynamic_cast<ValueS *>(heldOrNull())) return kept->set(bytes);
  emplace<ValueS>(std::move(bytes));
}

void ZeParserVal::assign(const BytesPtr &v)
{
  if (!v) return clear();
  // v may be a pointer stored inside the value that emplace replaces; the local copy keeps the
  // container alive meanwhile.
  BytesPtr bytes = v;
  if (ValueS *kept = dynamic_cast<ValueS *>(heldOrNull())) return kept->set(bytes);
  emplace<ValueS>(std::move(bytes));
}

void ZeParserVal::assign(const Dict &v)
{
  // Copied first, since v may belong to a value inside this holder.
  DictPtr dict = copyDict(v);
  if (ValueD *kept = dynamic_cast<ValueD *>(heldOrNull())) return kept->set(dict);
  emplace<ValueD>(std::move(dict));
}

void ZeParserVal::assign(const DictPtr &v)
{
  if (!v) return clear();
  DictPtr dict = v;
  if (ValueD *kept = dynamic_cast<ValueD *>(heldOrNull())) return kept->set(dict);
  emplace<ValueD>(std::move(dict));
}

void ZeParserVal::assign(const Array &v)
{
  ArrayPtr array = copyArray(v);
  if (ValueA *kept = dynamic_cast<ValueA *>(heldOrNull())) return kept->set(array);
  emplace<ValueA>(std::move(array));
}

void ZeParserVal::assign(const ArrayPtr &v)
{
  if (!v) return clear();
  ArrayPtr array = v;
  if (ValueA *kept = dynamic_cast<ValueA *>(heldOrNull())) return kept->set(array);
  emplace<ValueA>(std::move(array));
}

ZeParserVal &ZeParserVal::at(const std::string &key)
{
  // A value of another kind is dropped here: at("x") on a holder with the integer 5 leaves a
  // dictionary whose single entry x is empty.
  if (!dynamic_cast<ValueD *>(heldOrNull())) emplace<ValueD>(makeDict());
  return held()->at(key);
}

// The parser base.

bool ZeParser::decode(const std::string &text)
{
  return decodeBytes(text.data(), text.size());
}

bool ZeParser::decode(const std::vector<char> &data)
{
  return decodeBytes(data.data(), data.size());
}

bool ZeParser::decode(const ZePath &path)
{
  std::vector<char> data;
  // A file that can't be loaded leaves root untouched.
  if (!ZeFs::loadFile(path, data)) return false;
  return decodeBytes(data.data(), data.size());
}

bool ZeParser::decodeBytes(const char *data, size_t size)
{
  // The readers count in 32 bits; larger input is refused rather than read in part.
  if (size == 0 || size > UINT_MAX) return false;
  const char *cursor = data;
  unsigned remaining = unsigned(size);
  // Each run starts anew at depth 0, the level at which the JSON reader accepts a byte-order mark.
  depth = 0;
  return doDecode(cursor, remaining, root);
}

ZeParserVal::BytesPtr ZeParser::newBytes(const char *data, size_t size)
{
  return makeBytes(data, size);
}

ZeParserVal::BytesPtr ZeParser::newBytes(ZeParserVal::Bytes &&bytes)
{
  // Takes over the buffer of the given bytes, so the decoded text isn't copied again.
  return std::allocate_shared<ZeParserVal::Bytes>(ZeEngineAlloc<ZeParserVal::Bytes>(), std::move(bytes));
}

ZeParserVal::DictPtr ZeParser::popDict(size_t base)
{
  std::vector<Member>::iterator first = memberStack.begin() + base, last = memberStack.end();
  auto keyLess = [](const Member &a, const Member &b) { return a.first < b.first; };
  // Keys that already come in order skip the sort. It has to be stable: equal keys must stay in
  // the order of the text for the loop below.
  if (!std::is_sorted(first, last, keyLess)) std::stable_sort(first, last, keyLess);
  ZeParserVal::DictPtr dict = makeDict();
  dict->reserve(size_t(last - first));
  // Later members overwrite earlier ones with the same key: {"a":1,"a":2} leaves a as 2.
  for (std::vector<Member>::iterator m = first; m != last; ++m)
    dict->try_emplace(std::move(m->first)).first->second = std::move(m->second);
  // The moved-out members are cut off, and those of enclosing objects, below base, stay in place.
  memberStack.erase(first, last);
  return dict;
}

ZeParserVal::ArrayPtr ZeParser::popArray(size_t base)
{
  std::vector<ZeParserVal>::iterator first = elementStack.begin() + base, last = elementStack.end();
  ZeParserVal::ArrayPtr array = makeArray();
  array->reserve(size_t(last - first));
  // Elements are moved, so nested containers change hands without being copied.
  array->insert(array->end(), std::make_move_iterator(first), std::make_move_iterator(last));
  elementStack.erase(first, last);
  return array;
}

namespace
{
// The one line of a scalar, or false for a container or an empty holder. `secret` masks the value's text.
bool scalarLine(const ZeParserVal &v, const std::string &indent, const ZeDebug::JsonFilter *secret)
{
  char kind;
  std::string text;
  if (v.isBool())
  {
    KOR_GCC12_BOGUS_RESTRICT_BEGIN
    kind = 'b', text = v.b() ? "1" : "0";
    KOR_GCC12_BOGUS_RESTRICT_END
  }
  else if (v.isInt())
    kind = 'i', text = v.s();
  else if (v.isFloat())
  {
    char number[32];
    snprintf(number, sizeof(number), "%g", double(v.f()));
    kind = 'f', text = number;
  }
  else if (v.isString())
    kind = 's', text = v.s();
  else
    return false;
  // The mask is given the length of the text and not the text itself.
  if (secret) text = ZeDebug::maskedValue(*secret, text.size());
  ZeDebug::out("%s [%c] %s", indent.c_str(), kind, text.c_str());
  return true;
}
} // namespace

void ZeParser::debugVal(const ZeParserVal &v, int depth) const
{
  // A negative depth must not reach the cast, where it would become an enormous size.
  std::string indent(depth > 0 ? size_t(depth) * 2 : 0, ' ');
  if (scalarLine(v, indent, nullptr)) return;
  if (v.isDict())
  {
    ZeDebug::out("%s{", indent.c_str());
    // Equals the indent that debugVal builds for depth + 1, so masked and plain scalars line up:
    // at depth 1 both stand after four spaces.
    std::string inner(indent.size() + 2, ' ');
    for (const auto &entry : v.o())
    {
      ZeDebug::out("%s%s:", inner.c_str(), entry.first.c_str());
      const ZeDebug::JsonFilter *secret = ZeDebug::findSecret(entry.first.data(), entry.first.size());
      // scalarLine prints nothing when it returns false, so falling through to debugVal writes no
      // entry twice.
      if (!secret || !scalarLine(entry.second, inner, secret)) debugVal(entry.second, depth + 1);
    }
    ZeDebug::out("%s}", indent.c_str());
  }
  else if (v.isArray())
  {
    ZeDebug::out("%s[", indent.c_str());
    for (const ZeParserVal &element : v.a()) debugVal(element, depth + 1);
    ZeDebug::out("%s]", indent.c_str());
  }
}
