// libFuzzer target: a "utf8" object over fuzzed text, with strtr, indexof and slice over fuzzed arguments. The input
// is eight bytes of two 32-bit integers, then the text, from and to separated by NUL bytes. Every produced text
// must be valid UTF-8 again (strtr's when its `to` is).
#include <bindTarselEx/sqUtf8.h>

#include <squirrel.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{
HSQUIRRELVM fuzz_vm()
{
  static HSQUIRRELVM v = sq_open(1024);
  return v;
}

// Aborts unless text is its own longest valid prefix.
void check_valid(const char *text)
{
  if (strcmp(bindtarsel::Utf8(text).str(), text) != 0) abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 8) return 0;
  int32_t a, b;
  memcpy(&a, data, 4);
  memcpy(&b, data + 4, 4);
  std::string rest(reinterpret_cast<const char *>(data + 8), size - 8);
  const char *text = rest.c_str();
  const char *from = text + strlen(text) + (strlen(text) < rest.size() ? 1 : 0);
  const char *to = from + strlen(from) + (from + strlen(from) < rest.c_str() + rest.size() ? 1 : 0);

  bindtarsel::Utf8 u(text);
  check_valid(u.str());
  int count = u.charCount();
  check_valid(u.toLower());
  check_valid(u.toUpper());
  // strtr copies characters of `to` as they decode, so its output is valid only when `to` is.
  const char *translated = u.strtr(from, to);
  if (strcmp(bindtarsel::Utf8(to).str(), to) == 0) check_valid(translated);

  HSQUIRRELVM v = fuzz_vm();
  sq_settop(v, 0);
  sq_pushnull(v);
  sq_pushinteger(v, a);
  const char *tail = u.slice(v);
  check_valid(tail);
  if (bindtarsel::Utf8(tail).charCount() > count) abort();
  sq_pushinteger(v, b);
  check_valid(u.slice(v));

  sq_settop(v, 0);
  sq_pushnull(v);
  sq_pushstring(v, from, -1);
  sq_pushinteger(v, a);
  int index = u.indexof(v);
  if (index < -1 || index >= count) abort();
  sq_settop(v, 0);
  return 0;
}
