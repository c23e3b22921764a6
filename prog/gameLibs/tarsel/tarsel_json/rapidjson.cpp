// Script values to rapidjson documents and back, blobs put into documents, and rapidjson's reader building
// script values straight on a VM's stack.
#include <tarsel_json/rapidjson.h>

#include "valueForms.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <stdint.h>
#include <stdio.h>

namespace
{
using tarsel_json::ContainerChain;
using Allocator = rapidjson::MemoryPoolAllocator<>;

rapidjson::Value convert(HSQUIRRELVM vm, SQInteger idx, Allocator &a, ContainerChain &chain);

rapidjson::Value text_ref(const char *text)
{
  return rapidjson::Value(rapidjson::StringRef(text));
}

// "!blob!" the size and "data" all its bytes.
rapidjson::Value blob_form(const void *data, SQInteger size, Allocator &a)
{
  if (!data) data = ""; // an empty blob has no buffer
  rapidjson::Value form(rapidjson::kObjectType);
  form.AddMember(text_ref("!blob!"), rapidjson::Value(int64_t(size)), a);
  form.AddMember(text_ref("data"), rapidjson::Value(static_cast<const char *>(data), rapidjson::SizeType(size), a), a);
  return form;
}

// The container at the absolute index idx, its slots walked on the stack.
rapidjson::Value container(HSQUIRRELVM vm, SQInteger idx, Allocator &a, ContainerChain &chain)
{
  const HSQOBJECT &o = Sqrat::detail::slot_ref(vm, idx);
  SQObjectType type = o._type;
  if (type == OT_INSTANCE)
  {
    SQUserPointer p = nullptr;
    if (SQ_SUCCEEDED(sqstd_getblob(vm, idx, &p)))
    {
      SQInteger size = sqstd_getblobsize(vm, idx);
      // A document string holds at most 2^32 - 1 bytes: a larger blob is never truncated.
      if (size > SQInteger(UINT32_MAX)) return text_ref("<instance>");
      if (size >= 0 && (p || size == 0)) return blob_form(p, size, a);
    }
  }
  if (!chain.enter(o)) return text_ref(tarsel_json::recursion_text);
  rapidjson::Value out(type == OT_ARRAY ? rapidjson::kArrayType : rapidjson::kObjectType);
  sq_push(vm, idx);
  sq_pushnull(vm);
  SQInteger value = sq_gettop(vm) + 2;
  while (SQ_SUCCEEDED(sq_next(vm, -2)))
  {
    rapidjson::Value v = convert(vm, value, a, chain);
    if (type == OT_ARRAY)
      out.PushBack(v, a);
    else if (sq_gettype(vm, -2) == OT_STRING)
      out.AddMember(rapidjson::Value(sq_objtostring(&Sqrat::detail::slot_ref(vm, -2)), a), v, a);
    sq_pop(vm, 2);
  }
  sq_pop(vm, 2);
  chain.leave();
  return out;
}

rapidjson::Value convert(HSQUIRRELVM vm, SQInteger idx, Allocator &a, ContainerChain &chain)
{
  const HSQOBJECT &o = Sqrat::detail::slot_ref(vm, idx);
  switch (o._type)
  {
  case OT_NULL:
    return rapidjson::Value();
  case OT_BOOL:
    return rapidjson::Value(sq_direct_tobool(&o));
  case OT_INTEGER:
    return rapidjson::Value(int64_t(sq_objtointeger(&o)));
  case OT_FLOAT:
    return rapidjson::Value(double(sq_objtofloat(&o)));
  case OT_STRING:
  {
    const SQChar *s = nullptr;
    SQInteger n = 0;
    sq_getstringandsize(vm, idx, &s, &n);
    return rapidjson::Value(s, rapidjson::SizeType(n), a);
  }
  case OT_ARRAY:
  case OT_TABLE:
  case OT_CLASS:
  case OT_INSTANCE:
    return container(vm, idx, a, chain);
  default:
    return text_ref(tarsel_json::placeholder(o._type));
  }
}

// The value of a handle, converted from a stack slot.
rapidjson::Value convert_handle(const Sqrat::Object &value, Allocator &a)
{
  HSQUIRRELVM vm = value.GetVM();
  ContainerChain chain;
  sq_pushobj(vm, value.GetObject());
  rapidjson::Value v = convert(vm, sq_gettop(vm), a, chain);
  sq_poptop(vm);
  return v;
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

// Pushes the script value of a JSON value.
void push_back(HSQUIRRELVM vm, const rapidjson::Value &value, int depth)
{
  // Documents parsed by native code can nest without limit: deeper parts become null.
  if (depth > TARSEL_JSON_MAX_DEPTH || value.IsNull())
  {
    sq_pushnull(vm);
    return;
  }
  if (value.IsObject())
  {
    int size;
    const rapidjson::Value *data;
    if (blob_parts(value, size, data))
    {
      uint8_t *bytes = static_cast<uint8_t *>(sqstd_createblob(vm, size));
      if (!bytes)
      {
        sq_pushnull(vm);
        return;
      }
      // Never more than the declared size.
      memcpy(bytes, data->GetString(), std::min<size_t>(data->GetStringLength(), size_t(size)));
      return;
    }
    sq_newtableex(vm, value.MemberCount());
    SQInteger table = sq_gettop(vm);
    for (const auto &m : value.GetObject())
    {
      sq_pushstring(vm, m.name.GetString(), SQInteger(m.name.GetStringLength()));
      push_back(vm, m.value, depth + 1);
      if (!KOR_VERIFY(SQ_SUCCEEDED(sq_newslot(vm, table, SQFalse)))) sq_settop(vm, table);
    }
    return;
  }
  if (value.IsArray())
  {
    sq_newarray(vm, 0);
    for (const auto &e : value.GetArray())
    {
      push_back(vm, e, depth + 1);
      sq_arrayappend(vm, -2);
    }
    return;
  }
  if (value.IsString())
    sq_pushstring(vm, value.GetString(), SQInteger(value.GetStringLength()));
  else if (value.IsInt())
    sq_pushinteger(vm, value.GetInt());
  else if (value.IsInt64())
    sq_pushinteger(vm, value.GetInt64());
  else if (value.IsUint())
    sq_pushinteger(vm, SQInteger(value.GetUint()));
  else if (value.IsUint64())
    sq_pushinteger(vm, SQInteger(value.GetUint64()));
  else if (value.IsDouble())
    sq_pushfloat(vm, float(value.GetDouble()));
  else if (value.IsBool())
    sq_pushbool(vm, value.GetBool());
  else
    sq_pushnull(vm);
}

// The reader's handler: builds each value on the VM's stack and stores it into the container below it.
class ParserContext
{
public:
  static constexpr unsigned kMaxNesting = 128;
  explicit ParserContext(HSQUIRRELVM v) : vm(v) {}

  bool Null()
  {
    return put([&] { sq_pushnull(vm); });
  }
  bool Bool(bool b)
  {
    return put([&] { sq_pushbool(vm, b); });
  }
  bool Int(int i) { return integer(i); }
  bool Uint(unsigned u) { return integer(u); }
  bool Int64(int64_t i) { return integer(i); }
  bool Uint64(uint64_t u)
  {
    return put([&] { sq_pushfloat(vm, float(u)); });
  }
  bool Double(double d)
  {
    return put([&] { sq_pushfloat(vm, float(d)); });
  }
  bool RawNumber(const char *, rapidjson::SizeType, bool) { return false; }
  bool String(const char *s, rapidjson::SizeType n, bool)
  {
    return put([&] { sq_pushstring(vm, s, n); });
  }
  bool Key(const char *s, rapidjson::SizeType n, bool)
  {
    sq_pushstring(vm, s, n);
    return true;
  }
  bool StartObject() { return open(OT_TABLE); }
  bool StartArray() { return open(OT_ARRAY); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType n)
  {
    sq_arrayresize(vm, -1, n);
    return close();
  }

  bool nestingLimitReached = false;
  unsigned nesting = 0;

private:
  bool integer(int64_t i)
  {
    return put([&] { sq_pushinteger(vm, i); });
  }
  // Pushes one value and stores it into the current container.
  template <class F> bool put(F push)
  {
    push();
    return store();
  }
  bool store()
  {
    if (current == OT_ARRAY) sq_arrayappend(vm, -2);
    if (current == OT_TABLE) sq_rawset(vm, -3);
    return true;
  }
  bool open(SQObjectType kind)
  {
    if (kind == OT_TABLE)
      sq_newtable(vm);
    else
      sq_newarray(vm, 0);
    if (current != 0)
    {
      if (nesting == kMaxNesting)
      {
        nestingLimitReached = true;
        return false;
      }
      stack[nesting++] = current;
    }
    current = kind;
    return true;
  }
  bool close()
  {
    current = nesting ? stack[--nesting] : SQObjectType(0);
    return store();
  }

  HSQUIRRELVM vm;
  SQObjectType current = SQObjectType(0);
  SQObjectType stack[kMaxNesting];
};
} // namespace

rapidjson::Document tarsel_to_rapidjson(Sqrat::Object value)
{
  rapidjson::Document doc;
  rapidjson::Value v = convert_handle(value, doc.GetAllocator());
  static_cast<rapidjson::Value &>(doc) = v;
  return doc;
}

rapidjson::Value tarsel_to_rapidjson_val(Sqrat::Object value, rapidjson::MemoryPoolAllocator<> &allocator)
{
  return convert_handle(value, allocator);
}

Sqrat::Object rapidjson_to_tarsel(HSQUIRRELVM vm, const rapidjson::Value &value)
{
  push_back(vm, value, 0);
  Sqrat::Object result = Sqrat::Var<Sqrat::Object>(vm, -1).value;
  sq_poptop(vm);
  return result;
}

void rapidjson_set_blob(rapidjson::Document &doc, const char *key, const void *data, int size)
{
  Allocator &a = doc.GetAllocator();
  if (!data) data = "";
  rapidjson::Value form(rapidjson::kObjectType);
  form.AddMember(text_ref("!blob!"), rapidjson::Value(size), a);
  form.AddMember(text_ref("data"), rapidjson::Value(static_cast<const char *>(data), rapidjson::SizeType(size), a), a);
  // The key is copied into the document's pool: the caller's text may go before the document.
  doc.AddMember(rapidjson::Value(key, a), form, a);
}

std::optional<eastl::string> rapidjson_parse(HSQUIRRELVM vm, std::string_view text)
{
  ParserContext context(vm);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::ParseResult result = reader.Parse(stream, context);
  if (!result.IsError()) return std::nullopt;
  char buf[256];
  if (context.nestingLimitReached)
    snprintf(buf, sizeof buf, "JSON parse error: nested levels limit reached %lu", (unsigned long)context.nesting);
  else
    snprintf(buf, sizeof buf, "JSON parse error: %s (%u)", rapidjson::GetParseError_En(result.Code()),
             unsigned(result.Offset()));
  return eastl::string(buf);
}
