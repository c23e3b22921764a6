// libFuzzer target: the input parsed as JSON by jsoncpp and by RapidJSON, each document converted to a script
// value (reaching the blob forms) and back to a document.
#include <tarsel_json/jsoncpp.h>
#include <tarsel_json/rapidjson.h>

#include <json/reader.h>
#include "fuzzVm.h"

#include <memory>
#include <stdint.h>
#include <stdlib.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  HSQUIRRELVM v = fuzz_vm();
  SQInteger top = sq_gettop(v);
  const char *text = reinterpret_cast<const char *>(data);
  // A blob marker may declare gigabytes of zeros: inputs with numbers of 8 digits or more stay out of the harness.
  for (size_t i = 0, digits = 0; i < size; i++)
    if ((digits = (text[i] >= '0' && text[i] <= '9') ? digits + 1 : 0) >= 8) return 0;

  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseStopWhenDoneFlag>(text, size);
  if (!doc.HasParseError()) tarsel_to_rapidjson(rapidjson_to_tarsel(v, doc));

  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 2000;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errs;
  bool parsed = false;
  try
  {
    parsed = reader->parse(text, text + size, &value, &errs);
  }
  catch (const Json::Exception &)
  {
    // jsoncpp throws, rather than failing, past its stackLimit: such input is simply not a document here.
  }
  if (parsed) tarsel_to_jsoncpp(jsoncpp_to_tarsel(v, value));
  if (sq_gettop(v) != top) abort();
  return 0;
}
