// The script module "base64" over the engine's Base64 codec.
#include <tarsel/base64/base64.h>

#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_memIo.h>
#include <memory/kor_framemem.h>
#include <sqmodules.h>
#include <sqrat.h>
#include <sqstdblob.h>
#include <tarsel_json/tarsel_json.h>
#include <util/kor_base64.h>
#include <util/kor_string.h>

#include <limits.h>
#include <string.h>

namespace
{
// Whether the text of size bytes fits the codec's 32-bit counts.
bool fits_encoder(int64_t size)
{
  return size >= 0 && (4 * size + 12) / 3 + 2 <= INT_MAX;
}

// Pushes the standard (or URL-safe) text of the bytes, or raises an error when it cannot be counted in 32 bits.
SQInteger push_encoded(HSQUIRRELVM vm, const void *data, int64_t size, bool urlsafe = false)
{
  if (!fits_encoder(size)) return sqstd_throwerrorf(vm, "base64: %lld bytes are too many to encode", (long long)size);
  Base64 codec;
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  if (urlsafe)
    codec.encode_urlsafe(bytes, int(size));
  else
    codec.encode(bytes, int(size));
  sq_pushstring(vm, codec.text(), codec.length());
  return 1;
}

// The text argument at slot 2 with the framework's argument check; null with the error raised.
const char *text_arg(HSQUIRRELVM vm)
{
  if (!Sqrat::vargs::check_var_types<const char *>(vm, 2)) return nullptr;
  const SQChar *text = nullptr;
  sq_getstring(vm, 2, &text);
  return text;
}

SQInteger encode_base64(HSQUIRRELVM vm)
{
  const char *text = text_arg(vm);
  return text ? push_encoded(vm, text, int64_t(strlen(text))) : SQ_ERROR;
}

SQInteger encode_base64_url(HSQUIRRELVM vm)
{
  const char *text = text_arg(vm);
  return text ? push_encoded(vm, text, int64_t(strlen(text)), true) : SQ_ERROR;
}

// Decodes leniently, as the module always has: a character outside the alphabet reads as 0 (like "A"; the engine's
// codec would refuse the text), and the result ends at its first zero byte. With urlsafe, "-" and "_" read as "+"
// and "/".
SQInteger decode(HSQUIRRELVM vm, bool urlsafe)
{
  const char *text = text_arg(vm);
  if (!text) return SQ_ERROR;
  size_t n = strlen(text);
  if (n >= size_t(INT_MAX)) return sqstd_throwerrorf(vm, "base64: %lld bytes are too many to decode", (long long)n);
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const struct Kept
  {
    bool v[256] = {};
    Kept()
    {
      for (const char *c = alphabet; *c; c++) v[(unsigned char)*c] = true;
      v[(unsigned char)' '] = v[(unsigned char)'\n'] = v[(unsigned char)'='] = true;
    }
  } kept;
  String clean(text);
  for (char *c = clean.data(); c && *c; c++)
    if (urlsafe && *c == '-')
      *c = '+';
    else if (urlsafe && *c == '_')
      *c = '/';
    else if (!kept.v[(unsigned char)*c])
      *c = 'A';
  Base64 codec(clean.str());
  String out;
  codec.decode(out);
  sq_pushstring(vm, out.str(), -1);
  return 1;
}

SQInteger decode_base64(HSQUIRRELVM vm)
{
  return decode(vm, false);
}
SQInteger decode_base64_url(HSQUIRRELVM vm)
{
  return decode(vm, true);
}

// The compact JSON text of any value.
SQInteger obj_to_base64(HSQUIRRELVM vm)
{
  HSQOBJECT value;
  sq_getstackobj(vm, 2, &value);
  eastl::string json = tarsel_to_jsonstr(Sqrat::Object(value, vm), false);
  return push_encoded(vm, json.data(), int64_t(json.size()));
}

// The binary BLK form of a block, built in frame memory.
SQInteger blk_to_base64(HSQUIRRELVM vm)
{
  if (!Sqrat::vargs::check_var_types<const DataBlock &>(vm, 2)) return SQ_ERROR;
  const DataBlock *blk = Sqrat::ClassType<DataBlock>::GetInstance(vm, 2, true);
  if (!blk) return sq_throwerror(vm, Sqrat::FormatTypeError(vm, 2, "DataBlock").c_str());
  DynamicMemGeneralSaveCB stream(framemem_ptr(), 0, 65536);
  blk->saveToStream(stream);
  return push_encoded(vm, stream.data(), stream.size());
}

SQInteger encode_blob(HSQUIRRELVM vm)
{
  SQUserPointer data = nullptr;
  if (SQ_FAILED(sqstd_getblob(vm, 2, &data))) return sq_throwerror(vm, "Invalid blob");
  SQInteger size = sqstd_getblobsize(vm, 2);
  if (size < 0) return sq_throwerror(vm, "Invalid blob");
  return push_encoded(vm, data, size);
}
} // namespace

namespace bindtarsel
{
void bind_base64_utils(SqModules *modules)
{
  Sqrat::Table exports(modules->sqvm);
  exports.SquirrelFunc("encodeString", &encode_base64, 2)
      .SquirrelFunc("encodeUrlString", &encode_base64_url, 2)
      .SquirrelFunc("decodeString", &decode_base64, 2)
      .SquirrelFunc("decodeUrlString", &decode_base64_url, 2)
      .SquirrelFunc("encodeJson", &obj_to_base64, 2)
      .SquirrelFunc("encodeBlk", &blk_to_base64, 2)
      .SquirrelFunc("encodeBlob", &encode_blob, 2, ".x");
  modules->addNativeModule("base64", exports, nullptr);
}
} // namespace bindtarsel
