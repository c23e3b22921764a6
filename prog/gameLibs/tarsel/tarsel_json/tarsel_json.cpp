// The native entries of the JSON module built so far: the text of a script value.
#include <tarsel_json/tarsel_json.h>

#include <tarsel_json/direct_json.h>

eastl::string tarsel_to_jsonstr(Sqrat::Object value, bool pretty)
{
  HSQUIRRELVM vm = value.GetVM();
  sq_pushobj(vm, value.GetObject());
  eastl::string text = directly_convert_tarsel_val_to_json_string(vm, -1, pretty);
  sq_poptop(vm);
  return text;
}
