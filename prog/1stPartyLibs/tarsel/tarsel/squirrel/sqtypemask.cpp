// Type masks as text, for the messages of type checks: the names of the types a mask accepts.
#include "sqobject.h"

#include <stdio.h>

namespace
{
struct MaskName
{
  const char *name;
  unsigned mask;
};
// In the order the names are written; a row is written when all its bits are still left.
const MaskName mask_names[] = {
    {"bool", 0x8},        {"number", 0x6},      {"int", 0x2},           {"float", 0x4},
    {"string", 0x10},     {"table", 0x20},      {"array", 0x40},        {"userdata", 0x80},
    {"function", 0x300},  {"generator", 0x400}, {"userpointer", 0x800}, {"thread", 0x1000},
    {"instance", 0x8000}, {"class", 0x4000},    {"weakref", 0x10000},   {"null", 0x1},
};
} // namespace

void sq_stringify_type_mask(char *buffer, int buffer_length, unsigned mask)
{
  SQ_ASSERT(buffer_length > 128);
  int size = buffer_length;
  if (size <= 0) return;
  if (mask & (_RT_CLOSURE | _RT_NATIVECLOSURE)) mask |= _RT_CLOSURE | _RT_NATIVECLOSURE;
  if (mask == 0xFFFFFFFFu)
  {
    snprintf(buffer, size_t(size), "any");
    return;
  }
  int len = 0;
  buffer[0] = 0;
  for (const MaskName &row : mask_names)
  {
    if ((mask & row.mask) != row.mask || len >= size - 1) continue;
    len += snprintf(buffer + len, size_t(size - len), "%s%s", len ? "|" : "", row.name);
    mask &= ~row.mask;
  }
}
