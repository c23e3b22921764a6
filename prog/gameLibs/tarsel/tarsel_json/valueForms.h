// What the document converters share: placeholder texts, blob recognition and the chain of open containers.
#pragma once

#include <sqrat.h>
#include <sqstdblob.h>
#include <tarsel_json/jsonDepth.h>

#include <algorithm>
#include <stdint.h>
#include <vector>

namespace tarsel_json
{
// The text that stands for a value without a data form.
inline const char *placeholder(SQObjectType t)
{
  switch (t)
  {
  case OT_CLOSURE:
    return "<closure>";
  case OT_NATIVECLOSURE:
    return "<nativeclosure>";
  case OT_GENERATOR:
    return "<generator>";
  case OT_THREAD:
    return "<thread>";
  case OT_FUNCPROTO:
    return "<funcproto>";
  case OT_WEAKREF:
    return "<weakref>";
  case OT_USERDATA:
    return "<userdata>";
  case OT_USERPOINTER:
    return "<userpointer>";
  default:
    return "<unsupported type>";
  }
}

inline constexpr const char *recursion_text = "<recursion>";

// The bytes of a blob instance; false for every other value.
inline bool get_blob(const Sqrat::Object &value, const uint8_t *&data, SQInteger &size)
{
  if (value.GetType() != OT_INSTANCE) return false;
  HSQUIRRELVM vm = value.GetVM();
  SQUserPointer p = nullptr;
  sq_pushobj(vm, value.GetObject());
  bool blob = SQ_SUCCEEDED(sqstd_getblob(vm, -1, &p));
  size = blob ? sqstd_getblobsize(vm, -1) : -1;
  sq_poptop(vm);
  data = static_cast<const uint8_t *>(p);
  // An empty blob has no buffer.
  return blob && size >= 0 && (p || size == 0);
}

// The containers being converted, outermost first: a container met again on its own chain, or one nested deeper
// than the shared bound, is not entered.
class ContainerChain
{
public:
  bool enter(const HSQOBJECT &o)
  {
    if (open.size() >= size_t(TARSEL_JSON_MAX_DEPTH)) return false;
    if (std::find(open.begin(), open.end(), o._unVal.raw) != open.end()) return false;
    open.push_back(o._unVal.raw);
    return true;
  }
  void leave() { open.pop_back(); }

private:
  std::vector<SQRawObjectVal> open;
};
} // namespace tarsel_json
