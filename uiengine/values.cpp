// Values: the VALUE functions of the table and the value an element holds.
#include "internal.h"

#include <string.h>

namespace ui
{
namespace
{
// For a T_STRING value, d holds the address of a heap string that the value owns. With another
// type the same bits are a number, so check the type before calling this.
std::u16string *stringOf(const VALUE &v)
{
  return reinterpret_cast<std::u16string *>((uintptr_t)v.d);
}
} // namespace

// Overwrites without reading, so it suits raw memory. A value that already holds a string needs
// valueClear instead, or its buffer leaks.
uint32_t valueInit(VALUE *v)
{
  if (!v) return HV_BAD_PARAMETER;
  *v = VALUE{};
  return HV_OK;
}

// Reads the type first, so the value must have been initialised. The reset afterwards drops the
// freed pointer, which makes a second clear harmless.
uint32_t valueClear(VALUE *v)
{
  if (!v) return HV_BAD_PARAMETER;
  if (v->t == T_STRING) delete stringOf(*v);
  *v = VALUE{};
  return HV_OK;
}

uint32_t valueIntData(const VALUE *v, int32_t *out)
{
  if (!v || !out) return HV_BAD_PARAMETER;
  if (v->t != T_INT && v->t != T_BOOL) return HV_INCOMPATIBLE_TYPE;
  *out = (int32_t)(int64_t)v->d;
  return HV_OK;
}

uint32_t valueIntDataSet(VALUE *v, int32_t data, uint32_t type, uint32_t units)
{
  if (!v || (type != T_INT && type != T_BOOL)) return HV_BAD_PARAMETER;
  valueClear(v);
  v->t = type;
  v->u = units;
  // Widening through int64_t keeps the sign: -1 is stored with all 64 bits set and valueIntData
  // narrows it back to -1. A bool is reduced to 0 or 1, so 5 becomes 1.
  v->d = (uint64_t)(int64_t)(type == T_BOOL ? data != 0 : data);
  return HV_OK;
}

uint32_t valueFloatData(const VALUE *v, double *out)
{
  if (!v || !out) return HV_BAD_PARAMETER;
  if (v->t != T_FLOAT) return HV_INCOMPATIBLE_TYPE;
  // Copies the bit pattern; a cast would turn the stored bits into a number of another value.
  memcpy(out, &v->d, sizeof *out);
  return HV_OK;
}

uint32_t valueFloatDataSet(VALUE *v, double data, uint32_t type, uint32_t units)
{
  if (!v || type != T_FLOAT) return HV_BAD_PARAMETER;
  valueClear(v);
  v->t = T_FLOAT;
  v->u = units;
  memcpy(&v->d, &data, sizeof data);
  return HV_OK;
}

// The pointer handed out is borrowed from the value and dies when the value is cleared or set
// again. num may be null.
uint32_t valueStringData(const VALUE *v, const char16_t **chars, uint32_t *num)
{
  if (!v || !chars) return HV_BAD_PARAMETER;
  if (v->t != T_STRING) return HV_INCOMPATIBLE_TYPE;
  *chars = stringOf(*v)->c_str();
  if (num) *num = (uint32_t)stringOf(*v)->size();
  return HV_OK;
}

// num counts UTF-16 units, so the text needs no terminator and may contain zeros. Null chars are
// accepted only with num 0 and give an empty string.
uint32_t valueStringDataSet(VALUE *v, const char16_t *chars, uint32_t num, uint32_t units)
{
  if (!v || (!chars && num)) return HV_BAD_PARAMETER;
  valueClear(v);
  v->t = T_STRING;
  v->u = units;
  v->d = (uint64_t)(uintptr_t) new std::u16string(chars ? chars : u"", num);
  return HV_OK;
}

// A string gets a buffer of its own, since sharing the pointer would make two clears free it
// twice.
void valueCopy(VALUE &to, const VALUE &from)
{
  valueClear(&to);
  if (from.t == T_STRING)
  {
    valueStringDataSet(&to, stringOf(from)->data(), (uint32_t)stringOf(from)->size(), from.u);
    return;
  }
  to = from;
}

std::string valueText(const VALUE &v)
{
  switch (v.t)
  {
  case T_UNDEFINED:
    return "undefined";
  case T_NULL:
    return "null";
  case T_BOOL:
    return v.d ? "true" : "false";
  case T_INT:
    return std::to_string((int32_t)(int64_t)v.d);
  case T_FLOAT:
  {
    double d;
    memcpy(&d, &v.d, sizeof d);
    char buf[40];
    // Writes a point as the decimal separator whatever the locale.
    g_ascii_dtostr(buf, sizeof buf, d);
    return buf;
  }
  case T_STRING:
#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 at -O2 and above reports an overlapping __builtin_memcpy inside std::string's _M_replace here, where source
// and target are distinct buffers (GCC bugs 105329 and 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    return "\"" + toUtf8(stringOf(v)->data(), stringOf(v)->size()) + "\"";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }
  return "?";
}

// A value stored by setElementValue wins; otherwise the control is asked, with out cleared first
// so that nothing old remains in it.
int elementValue(UiNode *n, VALUE *out)
{
  if (!liveView(n)) return SCDOM_PASSIVE_HANDLE;
  if (!out) return SCDOM_INVALID_PARAMETER;
  if (n->hasValue)
  {
    valueCopy(*out, n->value);
    return SCDOM_OK;
  }
  valueClear(out);
  controlValue(n, out);
  return SCDOM_OK;
}

int setElementValue(UiNode *n, const VALUE *v)
{
  if (!liveView(n)) return SCDOM_PASSIVE_HANDLE;
  if (!v) return SCDOM_INVALID_PARAMETER;
  // A control that takes the value keeps it itself, and the element's own copy stays untouched.
  if (setControlValue(n, v)) return SCDOM_OK;
  valueCopy(n->value, *v);
  n->hasValue = true;
  return SCDOM_OK;
}
} // namespace ui
