// libFuzzer target: decodeString and decodeUrlString of the "base64" module over fuzzed text (up to its first NUL
// byte). Decoding never fails and never yields more than three bytes per four characters; re-encoding the result
// and decoding it again gives the result back.
#include <tarsel/base64/base64.h>

#include <sqmodules.h>
#include <sqrat.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{
struct Vm
{
  HSQUIRRELVM v = sq_open(1024);
  SqModulesFolderAccess access{{"."}};
  SqModules *modules = new SqModules(v, &access);
  Sqrat::Object exports;
  Vm()
  {
    bindtarsel::bind_base64_utils(modules);
    for (const auto &m : modules->nativeModules)
      if (m.first == "base64") exports = m.second;
  }
  // The string result of exports[name](text); aborts when the call fails.
  std::string call(const char *name, const std::string &text)
  {
    SQInteger top = sq_gettop(v);
    sq_pushobj(v, exports.GetObject());
    sq_pushstring(v, name, -1);
    if (SQ_FAILED(sq_get(v, -2))) abort();
    sq_pushobj(v, exports.GetObject());
    sq_pushstring(v, text.data(), SQInteger(text.size()));
    if (SQ_FAILED(sq_call(v, 2, SQTrue, SQFalse))) abort();
    const SQChar *s = nullptr;
    SQInteger n = 0;
    if (SQ_FAILED(sq_getstringandsize(v, -1, &s, &n))) abort();
    std::string result(s, size_t(n));
    sq_settop(v, top);
    return result;
  }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static Vm vm;
  std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  for (const char *fn : {"decodeString", "decodeUrlString"})
  {
    std::string decoded = vm.call(fn, text);
    if (decoded.size() > text.size() * 3 / 4 + 3 || decoded.find('\0') != std::string::npos) abort();
    if (vm.call("decodeString", vm.call("encodeString", decoded)) != decoded) abort();
  }
  return 0;
}
