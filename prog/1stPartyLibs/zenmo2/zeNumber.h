// Number reading shared by the value tree and the JSON reader, the same in every process locale.
#pragma once

#include <cstddef>

// The real at the start of `text` as strtod reads it in the C locale (leading white space and a '+' allowed,
// overflow to infinity, underflow to zero); 0 when no number begins the text.
double ze_read_real(const char *text, size_t size);
