// libFuzzer target: any bytes as JSON text read by rapidjson_parse onto a VM; on success exactly one value is
// pushed and it converts to a document.
#include <tarsel_json/rapidjson.h>

#include "fuzzVm.h"

#include <stdint.h>
#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  HSQUIRRELVM v = fuzz_vm();
  SQInteger top = sq_gettop(v);
  std::optional<eastl::string> err = rapidjson_parse(v, std::string_view(reinterpret_cast<const char *>(data), size));
  if (!err)
  {
    if (sq_gettop(v) != top + 1) abort();
    Sqrat::Object value = Sqrat::Var<Sqrat::Object>(v, -1).value;
    rapidjson::Document doc = tarsel_to_rapidjson(value);
    (void)doc;
  }
  sq_settop(v, top);
  return 0;
}
