// Script values to rapidjson documents and back, blobs put into documents, and rapidjson's reader building
// script values straight on a VM's stack.
#include <tarsel_json/rapidjson.h>

#include "valueForms.h"

#include <tarsel_json/internCache.h>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <sqarray.h>
#include <sqtable.h>
#include <sqvm.h>

#include <stdint.h>
#include <stdio.h>

namespace
{
using tarsel_json::ContainerChain;
using Allocator = rapidjson::MemoryPoolAllocator<>;

// The script value's JSON form as the reader's events into a document, whose stack gathers the members and
// elements of each container and stores them at their exact count.
void emit(HSQUIRRELVM vm, const SQObject &o, rapidjson::Document &d, ContainerChain &chain);

// A text stored as a reference, not copied.
void text_ref(rapidjson::Document &d, const char *text)
{
  d.String(text, rapidjson::SizeType(strlen(text)), false);
}

// "!blob!" the size and "data" all its bytes.
void blob_form(rapidjson::Document &d, const void *data, SQInteger size)
{
  if (!data) data = ""; // an empty blob has no buffer
  d.StartObject();
  d.Key("!blob!", 6, false);
  d.Int64(int64_t(size));
  d.Key("data", 4, false);
  d.String(static_cast<const char *>(data), rapidjson::SizeType(size), true);
  d.EndObject(2);
}

// A string key's text up to its first zero byte, copied.
void key(rapidjson::Document &d, const SQObject &k)
{
  const char *text = k._unVal.pString->_val;
  d.Key(text, rapidjson::SizeType(strlen(text)), true);
}

// The class or instance at the absolute index idx, its slots walked on the stack; a value under a key that is not
// a string is still converted (the walk may run script code), into a scratch document, and dropped.
void container(HSQUIRRELVM vm, SQInteger idx, rapidjson::Document &d, ContainerChain &chain)
{
  const HSQOBJECT &o = Sqrat::detail::slot_ref(vm, idx);
  if (o._type == OT_INSTANCE)
  {
    SQUserPointer p = nullptr;
    if (SQ_SUCCEEDED(sqstd_getblob(vm, idx, &p)))
    {
      SQInteger size = sqstd_getblobsize(vm, idx);
      // A document string holds at most 2^32 - 1 bytes: a larger blob is never truncated.
      if (size > SQInteger(UINT32_MAX)) return text_ref(d, "<instance>");
      if (size >= 0 && (p || size == 0)) return blob_form(d, p, size);
    }
  }
  if (!chain.enter(o)) return text_ref(d, tarsel_json::recursion_text);
  d.StartObject();
  rapidjson::SizeType members = 0;
  sq_push(vm, idx);
  sq_pushnull(vm);
  SQInteger value = sq_gettop(vm) + 2;
  while (SQ_SUCCEEDED(sq_next(vm, -2)))
  {
    const HSQOBJECT &k = Sqrat::detail::slot_ref(vm, -2);
    if (k._type == OT_STRING)
    {
      key(d, k);
      emit(vm, Sqrat::detail::slot_ref(vm, value), d, chain);
      members++;
    }
    else
    {
      rapidjson::Document scratch(&d.GetAllocator());
      auto drop = [&](rapidjson::Document &s)
      {
        emit(vm, Sqrat::detail::slot_ref(vm, value), s, chain);
        return true;
      };
      scratch.Populate(drop);
    }
    sq_pop(vm, 2);
  }
  sq_pop(vm, 2);
  chain.leave();
  d.EndObject(members);
}

void emit(HSQUIRRELVM vm, const SQObject &o, rapidjson::Document &d, ContainerChain &chain)
{
  switch (o._type)
  {
  case OT_NULL:
    d.Null();
    return;
  case OT_BOOL:
    d.Bool(sq_direct_tobool(&o));
    return;
  case OT_INTEGER:
    d.Int64(int64_t(o._unVal.nInteger));
    return;
  case OT_FLOAT:
    d.Double(double(o._unVal.fFloat));
    return;
  case OT_STRING:
    d.String(o._unVal.pString->_val, rapidjson::SizeType(o._unVal.pString->_len), true);
    return;
  case OT_TABLE:
  {
    // Only the values under string keys are converted: a table walk runs no script code.
    if (!chain.enter(o)) return text_ref(d, tarsel_json::recursion_text);
    SQTable *t = o._unVal.pTable;
    d.StartObject();
    rapidjson::SizeType members = 0;
    SQObjectPtr k, val;
    for (SQInteger pos = 0; (pos = t->Next(false, SQObjectPtr(pos), k, val)) != -1;)
      if (sq_type(k) == OT_STRING)
      {
        key(d, k);
        emit(vm, val, d, chain);
        members++;
      }
    chain.leave();
    d.EndObject(members);
    return;
  }
  case OT_ARRAY:
  {
    if (!chain.enter(o)) return text_ref(d, tarsel_json::recursion_text);
    SQArray *arr = o._unVal.pArray;
    d.StartArray();
    rapidjson::SizeType elements = 0;
    for (SQInteger i = 0; i < arr->Size(); i++, elements++) emit(vm, _realval(arr->_values[uint32_t(i)]), d, chain);
    chain.leave();
    d.EndArray(elements);
    return;
  }
  case OT_CLASS:
  case OT_INSTANCE:
    sq_pushobj(vm, o);
    container(vm, sq_gettop(vm), d, chain);
    sq_poptop(vm);
    return;
  default:
    text_ref(d, tarsel_json::placeholder(o._type));
  }
}

// The value of a handle as the root of d, converted from a stack slot.
void convert_handle(const Sqrat::Object &value, rapidjson::Document &d)
{
  HSQUIRRELVM vm = value.GetVM();
  ContainerChain chain;
  sq_pushobj(vm, value.GetObject());
  auto root = [&](rapidjson::Document &doc)
  {
    emit(vm, Sqrat::detail::slot_ref(vm, sq_gettop(vm)), doc, chain);
    return true;
  };
  d.Populate(root);
  sq_poptop(vm);
}

// A well-formed blob form: "!blob!" an integer in 0..2^31-1 and a string "data".
bool blob_parts(const rapidjson::Value &object, int &size, const rapidjson::Value *&data)
{
  auto marker = object.FindMember("!blob!");
  if (marker == object.MemberEnd()) return false;
  auto d = object.FindMember("data");
  if (!marker->value.IsInt() || marker->value.GetInt() < 0 || d == object.MemberEnd() || !d->value.IsString())
    return false;
  size = marker->value.GetInt();
  data = &d->value;
  return true;
}

// The script value of a JSON value, built without the VM's stack except for blobs.
SQObjectPtr make_value(HSQUIRRELVM vm, const rapidjson::Value &value, int depth, tarsel_json::InternCache &strings)
{
  // Documents parsed by native code can nest without limit: deeper parts become null.
  if (depth > TARSEL_JSON_MAX_DEPTH || value.IsNull()) return SQObjectPtr();
  SQSharedState *ss = vm->_sharedstate;
  if (value.IsObject())
  {
    int size;
    const rapidjson::Value *data;
    if (blob_parts(value, size, data))
    {
      uint8_t *bytes = static_cast<uint8_t *>(sqstd_createblob(vm, size));
      if (!bytes) return SQObjectPtr();
      // Never more than the declared size.
      memcpy(bytes, data->GetString(), std::min<size_t>(data->GetStringLength(), size_t(size)));
      SQObjectPtr blob = vm->GetUp(-1);
      sq_poptop(vm);
      return blob;
    }
    SQTable *t = SQTable::Create(ss, value.MemberCount());
    SQObjectPtr table(t);
    for (const auto &m : value.GetObject())
    {
      SQObjectPtr key(strings.get(m.name.GetString(), m.name.GetStringLength()));
      t->NewSlot(key, make_value(vm, m.value, depth + 1, strings));
    }
    return table;
  }
  if (value.IsArray())
  {
    SQArray *a = SQArray::Create(ss, 0);
    SQObjectPtr array(a);
    a->_values.reserve(value.Size());
    for (const auto &e : value.GetArray()) a->Append(make_value(vm, e, depth + 1, strings));
    return array;
  }
  if (value.IsString()) return SQObjectPtr(strings.get(value.GetString(), value.GetStringLength()));
  if (value.IsInt()) return SQObjectPtr(SQInteger(value.GetInt()));
  if (value.IsInt64()) return SQObjectPtr(SQInteger(value.GetInt64()));
  if (value.IsUint()) return SQObjectPtr(SQInteger(value.GetUint()));
  if (value.IsUint64()) return SQObjectPtr(SQInteger(value.GetUint64()));
  if (value.IsDouble()) return SQObjectPtr(SQFloat(float(value.GetDouble())));
  if (value.IsBool()) return SQObjectPtr(value.GetBool());
  return SQObjectPtr();
}

// The reader's handler: builds the values on its own stack, each container's members above its container's, and
// makes each table or array at its end with its final size.
class ParserContext
{
public:
  static constexpr unsigned kMaxNesting = 128;
  explicit ParserContext(HSQUIRRELVM v) : vm(v), strings(v->_sharedstate) {}

  bool Null() { return put(SQObjectPtr()); }
  bool Bool(bool b) { return put(SQObjectPtr(b)); }
  bool Int(int i) { return integer(i); }
  bool Uint(unsigned u) { return integer(u); }
  bool Int64(int64_t i) { return integer(i); }
  bool Uint64(uint64_t u) { return put(SQObjectPtr(SQFloat(float(u)))); }
  bool Double(double d) { return put(SQObjectPtr(SQFloat(float(d)))); }
  bool RawNumber(const char *, rapidjson::SizeType, bool) { return false; }
  bool String(const char *s, rapidjson::SizeType n, bool) { return put(string(s, n)); }
  bool Key(const char *s, rapidjson::SizeType n, bool) { return put(string(s, n)); }
  bool StartObject() { return open(OT_TABLE); }
  bool StartArray() { return open(OT_ARRAY); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // Pushes what was built onto the VM's stack: the root after a success; after a failure each open container with
  // what it holds so far, followed by its member name still waiting for a value, then the container refused by the
  // nesting limit.
  void pushResult()
  {
    const unsigned levels = current ? nesting + 1 : 0;
    for (size_t i = 0; i < (levels ? bases[0] : values.size()); i++) sq_pushobj(vm, values[i]);
    for (unsigned l = 0; l < levels; l++)
    {
      size_t begin = bases[l], end = l + 1 < levels ? bases[l + 1] : values.size();
      bool table = (l < nesting ? stack[l] : current) == OT_TABLE;
      size_t used = table ? (end - begin) & ~size_t(1) : end - begin;
      sq_pushobj(vm, make(table, begin, begin + used));
      if (used < end - begin) sq_pushobj(vm, values[end - 1]);
    }
    if (nestingLimitReached) nestingLimitKind == OT_TABLE ? sq_newtable(vm) : sq_newarray(vm, 0);
    values.clear();
  }

  bool nestingLimitReached = false;
  unsigned nesting = 0;

private:
  bool integer(int64_t i) { return put(SQObjectPtr(SQInteger(i))); }
  SQObjectPtr string(const char *s, rapidjson::SizeType n) { return SQObjectPtr(strings.get(s, n)); }
  bool put(SQObjectPtr &&v)
  {
    values.push_back(std::move(v));
    return true;
  }
  bool open(SQObjectType kind)
  {
    if (current != 0)
    {
      if (nesting == kMaxNesting)
      {
        nestingLimitReached = true;
        nestingLimitKind = kind;
        return false;
      }
      stack[nesting++] = current;
    }
    bases[nesting] = values.size();
    current = kind;
    return true;
  }
  // The table of the name and value pairs, or the array of the values, from begin to end.
  SQObjectPtr make(bool table, size_t begin, size_t end)
  {
    if (table)
    {
      SQTable *t = SQTable::Create(vm->_sharedstate, SQInteger((end - begin) / 2));
      SQObjectPtr o(t);
      for (size_t i = begin; i < end; i += 2) t->NewSlot(values[i], values[i + 1]);
      return o;
    }
    SQArray *a = SQArray::Create(vm->_sharedstate, 0);
    SQObjectPtr o(a);
    a->_values.reserve(uint32_t(end - begin));
    for (size_t i = begin; i < end; i++) a->Append(std::move(values[i]));
    return o;
  }
  bool close()
  {
    size_t base = bases[nesting];
    SQObjectPtr c = make(current == OT_TABLE, base, values.size());
    values.resize(base);
    values.push_back(std::move(c));
    current = nesting ? stack[--nesting] : SQObjectType(0);
    return true;
  }

  HSQUIRRELVM vm;
  SQObjectType current = SQObjectType(0);
  SQObjectType nestingLimitKind = SQObjectType(0);
  SQObjectType stack[kMaxNesting];
  // Where each open container's members start on the value stack, outermost first.
  size_t bases[kMaxNesting + 1];
  std::vector<SQObjectPtr> values;
  tarsel_json::InternCache strings;
};
} // namespace

rapidjson::Document tarsel_to_rapidjson(Sqrat::Object value)
{
  rapidjson::Document doc;
  convert_handle(value, doc);
  return doc;
}

rapidjson::Value tarsel_to_rapidjson_val(Sqrat::Object value, rapidjson::MemoryPoolAllocator<> &allocator)
{
  // A document over the caller's pool builds the value; the value is moved out of it.
  rapidjson::Document doc(&allocator);
  convert_handle(value, doc);
  rapidjson::Value v;
  v.Swap(doc);
  return v;
}

Sqrat::Object rapidjson_to_tarsel(HSQUIRRELVM vm, const rapidjson::Value &value)
{
  tarsel_json::InternCache strings(vm->_sharedstate);
  SQObjectPtr v = make_value(vm, value, 0, strings);
  return Sqrat::Object(v, vm);
}

void rapidjson_set_blob(rapidjson::Document &doc, const char *key, const void *data, int size)
{
  Allocator &a = doc.GetAllocator();
  if (!data) data = "";
  rapidjson::Value form(rapidjson::kObjectType);
  form.AddMember(rapidjson::StringRef("!blob!"), rapidjson::Value(size), a);
  form.AddMember(rapidjson::StringRef("data"),
                 rapidjson::Value(static_cast<const char *>(data), rapidjson::SizeType(size), a), a);
  // The key is copied into the document's pool: the caller's text may go before the document.
  doc.AddMember(rapidjson::Value(key, a), form, a);
}

std::optional<eastl::string> rapidjson_parse(HSQUIRRELVM vm, std::string_view text)
{
  ParserContext context(vm);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::ParseResult result = reader.Parse(stream, context);
  context.pushResult();
  if (!result.IsError()) return std::nullopt;
  char buf[256];
  if (context.nestingLimitReached)
    snprintf(buf, sizeof buf, "JSON parse error: nested levels limit reached %lu", (unsigned long)context.nesting);
  else
    snprintf(buf, sizeof buf, "JSON parse error: %s (%u)", rapidjson::GetParseError_En(result.Code()),
             unsigned(result.Offset()));
  return eastl::string(buf);
}
