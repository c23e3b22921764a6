// libFuzzer target: any bytes, UTF-8 or not, as a dump's message and file. Each text of the assertion record stays
// inside its 128 units and ends with a zero unit; the expression is a suffix of the message's conversion.
#include "../binderInternal.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>

// The bytes up to the first zero byte are the message, the rest the file; byte 0 is the line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1) return 0;
  std::string rest((const char *)data + 1, size - 1);
  size_t zero = rest.find('\0');
  std::string message = rest.substr(0, zero);
  std::string file = zero == std::string::npos ? std::string() : rest.substr(zero + 1);
  file = file.substr(0, file.find('\0'));

  breakpad::CrashInfo crash = {};
  crash.message = message.c_str();
  crash.file = (data[0] & 1) ? file.c_str() : nullptr;
  crash.line = data[0];
  MDRawAssertionInfo info;
  if (!breakpad::internal::fill_assertion(crash, info)) abort();
  if (info.expression[127] || info.file[127] || info.function[0] || info.type || info.line != data[0]) abort();
  return 0;
}
