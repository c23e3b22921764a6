// Script values to jsoncpp values and back: placeholders, non-string keys under their text, blobs as runs of
// non-zero bytes.
#include <tarsel_json/jsoncpp.h>

#include "valueForms.h"

#include <debug/kor_log.h>
#include <sqstdaux.h>

#include <stdint.h>
#include <string>

namespace
{
using tarsel_json::ContainerChain;

Json::Value convert(const Sqrat::Object &value, ContainerChain &chain);

// The member name of a non-string key: the text of its jsoncpp form (empty for containers).
std::string key_text(const Sqrat::Object &key)
{
  switch (key.GetType())
  {
  case OT_NULL:
    return "null";
  case OT_ARRAY:
  case OT_TABLE:
  case OT_CLASS:
  case OT_INSTANCE:
    return std::string();
  default:
  {
    ContainerChain none;
    return convert(key, none).asString();
  }
  }
}

// Logs the first non-string key of a container with the script call stack.
void report_key(HSQUIRRELVM vm, const Sqrat::Object &key, const std::string &name)
{
  SQInteger top = sq_gettop(vm);
  const SQChar *stack = nullptr;
  if (SQ_FAILED(sqstd_formatcallstackstring(vm)) || SQ_FAILED(sq_getstring(vm, -1, &stack)) || !stack || !*stack)
    stack = "[no tarsel stack]";
  logerr("non-string (%s '%s') key in tarsel_to_jsoncpp()\n%s", sq_objtypestr(key.GetType()), name.c_str(), stack);
  sq_settop(vm, top);
}

// The run form: "!blob!" the size, "data" offset and text of each run of non-zero bytes (null when none).
Json::Value blob_form(const uint8_t *data, SQInteger size)
{
  Json::Value form(Json::objectValue);
  form["!blob!"] = Json::UInt(size);
  Json::Value runs(Json::nullValue);
  for (SQInteger i = 0; i < size;)
  {
    if (!data[i])
    {
      i++;
      continue;
    }
    SQInteger start = i;
    while (i < size && data[i]) i++;
    runs.append(Json::UInt(start));
    runs.append(Json::Value(reinterpret_cast<const char *>(data + start), reinterpret_cast<const char *>(data + i)));
  }
  form["data"] = runs;
  return form;
}

Json::Value container(const Sqrat::Object &value, ContainerChain &chain)
{
  HSQUIRRELVM vm = value.GetVM();
  const uint8_t *bytes;
  SQInteger size;
  if (tarsel_json::get_blob(value, bytes, size))
  {
    // The run form holds 32-bit sizes and offsets only.
    if (size > SQInteger(UINT32_MAX)) return Json::Value("<instance>");
    return blob_form(bytes, size);
  }
  if (!chain.enter(value.GetObject())) return Json::Value(tarsel_json::recursion_text);
  Sqrat::Object::iterator it;
  Json::Value out(value.GetType() == OT_ARRAY ? Json::arrayValue : Json::objectValue);
  bool reported = false;
  while (value.Next(it))
  {
    Json::Value v = convert(it.getValue(), chain);
    if (value.GetType() == OT_ARRAY)
      out.append(std::move(v));
    else if (it.getKey().GetType() == OT_STRING)
      out[sq_objtostring(&it.getKey().GetObject())] = std::move(v);
    else
    {
      std::string name = key_text(it.getKey());
      if (!reported) report_key(vm, it.getKey(), name);
      reported = true;
      out[name] = std::move(v);
    }
  }
  chain.leave();
  return out;
}

Json::Value convert(const Sqrat::Object &value, ContainerChain &chain)
{
  const HSQOBJECT &o = value.GetObject();
  switch (o._type)
  {
  case OT_NULL:
    return Json::Value();
  case OT_BOOL:
    return Json::Value(sq_direct_tobool(&o));
  case OT_INTEGER:
    return Json::Value(Json::Int64(sq_objtointeger(&o)));
  case OT_FLOAT:
    return Json::Value(double(sq_objtofloat(&o)));
  case OT_STRING:
  {
    Sqrat::Var<const char *> text = value.GetVar<const char *>();
    return Json::Value(text.value, text.value + text.size);
  }
  case OT_ARRAY:
  case OT_TABLE:
  case OT_CLASS:
  case OT_INSTANCE:
    return container(value, chain);
  default:
    return Json::Value(tarsel_json::placeholder(o._type));
  }
}

// The size of a run-form blob: an unsigned 32-bit marker; false for any other marker.
bool blob_size(const Json::Value &marker, SQInteger &size)
{
  if (!marker.isUInt()) return false;
  size = SQInteger(marker.asUInt());
  return true;
}

Sqrat::Object to_blob(HSQUIRRELVM vm, SQInteger size, const Json::Value &runs)
{
  uint8_t *data = static_cast<uint8_t *>(sqstd_createblob(vm, size));
  if (!data) return Sqrat::Object(HSQOBJECT{}, vm);
  for (Json::ArrayIndex i = 0; runs.isArray() && i < runs.size(); i += 2)
  {
    const Json::Value &offset = runs[i];
    if (!offset.isUInt()) continue;
    const char *begin = nullptr, *end = nullptr;
    if (i + 1 < runs.size() && runs[i + 1].isString()) runs[i + 1].getString(&begin, &end);
    uint64_t o = offset.asUInt(), l = uint64_t(end - begin);
    // A run outside the blob is skipped; the 64-bit sum of two 32-bit numbers cannot wrap.
    if (o + l > uint64_t(size)) continue;
    if (l) memcpy(data + o, begin, size_t(l));
  }
  Sqrat::Object blob = Sqrat::Var<Sqrat::Object>(vm, -1).value;
  sq_poptop(vm);
  return blob;
}

Sqrat::Object back(HSQUIRRELVM vm, const Json::Value &value, int depth)
{
  // Documents that native code parses can nest without limit: deeper parts become null.
  if (depth > TARSEL_JSON_MAX_DEPTH) return Sqrat::Object(HSQOBJECT{}, vm);
  switch (value.type())
  {
  case Json::nullValue:
    return Sqrat::Object(HSQOBJECT{}, vm);
  case Json::objectValue:
  {
    SQInteger size;
    if (const Json::Value *marker = value.find("!blob!", "!blob!" + 6); marker && blob_size(*marker, size))
      return to_blob(vm, size, value["data"]);
    Sqrat::Table table(vm);
    for (auto it = value.begin(); it != value.end(); ++it)
    {
      Sqrat::Object v = back(vm, *it, depth + 1);
      std::string name = it.name();
      table.BindValue(name.c_str(), SQInteger(strlen(name.c_str())), v, false);
    }
    return table;
  }
  case Json::arrayValue:
  {
    Sqrat::Array array(vm, 0);
    for (const Json::Value &e : value) array.Append(back(vm, e, depth + 1));
    return array;
  }
  case Json::booleanValue:
    return Sqrat::Object(vm, value.asBool());
  case Json::stringValue:
    return Sqrat::Object(vm, value.asCString());
  case Json::intValue:
    return Sqrat::Object(vm, SQInteger(value.asInt64()));
  case Json::uintValue:
    return Sqrat::Object(vm, SQInteger(value.asUInt64()));
  case Json::realValue:
    return Sqrat::Object(vm, float(value.asDouble()));
  default:
    return Sqrat::Object(HSQOBJECT{}, vm);
  }
}
} // namespace

Json::Value tarsel_to_jsoncpp(Sqrat::Object value)
{
  ContainerChain chain;
  return convert(value, chain);
}

Sqrat::Object jsoncpp_to_tarsel(HSQUIRRELVM vm, const Json::Value &value)
{
  return back(vm, value, 0);
}
