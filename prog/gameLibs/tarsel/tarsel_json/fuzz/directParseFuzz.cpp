// libFuzzer target: any bytes through the direct JSON parser as text, as a zstd frame of themselves and as raw
// bytes taken for a frame; a text that parses must write and parse again to the same text.
#include <tarsel_json/direct_json.h>

#include "fuzzVm.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <zstd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  HSQUIRRELVM v = fuzz_vm();
  SQInteger top = sq_gettop(v);
  const char *text = reinterpret_cast<const char *>(data);
  eastl::string err;
  if (parse_json_directly_to_tarsel(v, text, text + size, err))
  {
    eastl::string once = directly_convert_tarsel_val_to_json_string(v, -1, false);
    sq_settop(v, top);
    if (!parse_json_directly_to_tarsel(v, once.data(), once.data() + once.size(), err)) abort();
    if (directly_convert_tarsel_val_to_json_string(v, -1, false) != once) abort();
  }
  if (sq_gettop(v) != top + 1) abort();
  sq_settop(v, top);

  std::string frame(ZSTD_compressBound(size), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), data, size, 1));
  parse_json_zstd_stream_directly_to_tarsel(v, frame.data(), frame.size(), err);
  sq_settop(v, top);
  std::string raw(text, size);
  parse_json_zstd_stream_directly_to_tarsel(v, raw.data(), raw.size(), err);
  sq_settop(v, top);
  return 0;
}
