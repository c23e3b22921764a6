// The module "json": parse and write JSON text and zstd-compressed JSON blobs; and its native entries.
#include <tarsel_json/tarsel_json.h>

#include <tarsel_json/direct_json.h>

#include <debug/kor_log.h>
#include <sqStackChecker.h>
#include <sqmodules.h>
#include <sqstdaux.h>
#include <sqstdblob.h>
#include <sqstdblobimpl.h>

namespace
{
// Argument 1 is the script's "this", so the text is at index 2, and the ".s" mask at registration
// guarantees a string there. On success the parser leaves its value on top of the stack, and
// returning 1 hands that value to the script.
SQInteger api_parse_json_direct(HSQUIRRELVM vm)
{
  const SQChar *jsonTxt = nullptr;
  SQInteger len = 0;
  KOR_ASSERT(SQ_SUCCEEDED(sq_getstringandsize(vm, 2, &jsonTxt, &len)));
  eastl::string message;
  if (parse_json_directly_to_tarsel(vm, jsonTxt, jsonTxt + len, message)) return 1;
  // The text itself reaches the log only under the debug switch: service answers carry tokens and personal data.
  if (bindtarsel::json_log_failed_texts)
    logwarn("Failed to parse json: %s\n%.1000s", message.c_str(), jsonTxt);
  else
    logwarn("Failed to parse json: %s (text of %d bytes)", message.c_str(), len);
  return sqstd_throwerrorf(vm, "Failed to parse json: %.1000s", message.c_str());
}

SQInteger api_parse_json_direct_from_zstd_stream(HSQUIRRELVM vm)
{
  SQUserPointer data = nullptr;
  // The "x" in the registration mask admits an instance of any class, so only this call
  // establishes that it is a blob.
  if (SQ_FAILED(sqstd_getblob(vm, 2, &data))) return sq_throwerror(vm, "Expected Blob");
  SQInteger size = sqstd_getblobsize(vm, 2);
  if (size <= 0) return sq_throwerror(vm, "Blob is empty");
  eastl::string message;
  if (parse_json_zstd_stream_directly_to_tarsel(vm, data, size_t(size), message)) return 1;
  logwarn("Failed to parse json from zstd stream: %s", message.c_str());
  return sqstd_throwerrorf(vm, "Failed to parse json from zstd stream: %s", message.c_str());
}

SQInteger api_object_to_json_string_direct(HSQUIRRELVM vm)
{
  SQBool pretty = SQFalse;
  // The count -2 means at least two arguments: a call with only a value has a top of 2 and stays
  // compact, while a third argument is a bool by the mask.
  if (sq_gettop(vm) > 2) sq_getbool(vm, 3, &pretty);
  eastl::string text = directly_convert_tarsel_val_to_json_string(vm, 2, pretty != SQFalse);
  sq_pushstring(vm, text.data(), SQInteger(text.size()));
  return 1;
}

// The sink for compressed output: blob is the SQBlob itself, not its bytes. Each write continues
// at the blob's position, so successive pieces join into one frame.
void append_to_blob(const void *bytes, size_t count, void *blob)
{
  static_cast<SQBlob *>(blob)->Write(bytes, SQInteger(count));
}

SQInteger api_object_to_zstd_json_direct(HSQUIRRELVM vm)
{
  // The new blob stays on top throughout, which keeps it alive while the writer holds only a raw
  // pointer, and makes it the returned value. The source is unaffected at absolute index 2.
  if (!sqstd_createblob(vm, 0)) return sq_throwerror(vm, "Failed to create blob");
  SQUserPointer blob = nullptr;
  if (SQ_FAILED(sq_getinstanceup(vm, -1, &blob, nullptr)) || !blob)
    return sq_throwerror(vm, "Failed to get blob instance");
  directly_convert_tarsel_val_to_zstd_json(vm, 2, &append_to_blob, blob);
  return 1;
}
} // namespace

void bindtarsel::bind_json_api(SqModules *modules)
{
  Sqrat::Table api(modules->sqvm);
  api.SquirrelFunc("parse_json", &api_parse_json_direct, 2, ".s")
      .SquirrelFunc("parse_json_from_zstd_stream", &api_parse_json_direct_from_zstd_stream, 2, ".x")
      .SquirrelFunc("object_to_json_string", &api_object_to_json_string_direct, -2, "..b")
      .SquirrelFunc("object_to_zstd_json", &api_object_to_zstd_json_direct, -2, "..");
  modules->addNativeModule("json", api, nullptr);
}

// Works on the handle's own VM, so a default-constructed handle, whose VM is null, must not be
// passed.
eastl::string tarsel_to_jsonstr(Sqrat::Object value, bool pretty)
{
  HSQUIRRELVM vm = value.GetVM();
  sq_pushobj(vm, value.GetObject());
  eastl::string text = directly_convert_tarsel_val_to_json_string(vm, -1, pretty);
  sq_poptop(vm);
  return text;
}

// On failure the result is a null handle without a VM and error is set; on success error keeps
// whatever it held before.
Sqrat::Object parse_json_to_sqrat(HSQUIRRELVM vm, eastl::string_view text, std::optional<eastl::string> &error)
{
  SqStackChecker stackCheck(vm);
  eastl::string message;
  bool ok = parse_json_directly_to_tarsel(vm, text.data(), text.data() + text.size(), message);
  Sqrat::Object result = ok ? Sqrat::Var<Sqrat::Object>(vm, -1).value : Sqrat::Object();
  // The parser pushes one value even when it fails, so the pop is unconditional. It comes after
  // the handle has taken its reference.
  sq_poptop(vm);
  if (!ok) error = std::move(message);
  stackCheck.check(0);
  return result;
}
