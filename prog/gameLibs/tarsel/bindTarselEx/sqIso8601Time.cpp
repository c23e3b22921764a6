// The script module "korvo.iso8601": raw functions over the ISO 8601 core; rejected text gives null.
#include <bindTarselEx/sqIso8601Time.h>

#include <debug/kor_assert.h>
#include <iso8601Time/iso8601Time.h>
#include <sqmodules.h>
#include <sqrat.h>

namespace
{
// Converts between ISO 8601 text and times counted from the script side in milliseconds or
// seconds. Both parsers treat a core result of 0 as rejected text, and both formatters end in
// push_formatted, which works in milliseconds.
SQInteger parse_msec(HSQUIRRELVM vm)
{
  const SQChar *text = nullptr;
  sq_getstring(vm, 2, &text);
  const int64_t ms = iso8601_parse(text);
  if (ms == 0)
    sq_pushnull(vm);
  else
    sq_pushinteger(vm, SQInteger(ms));
  return 1;
}

// The test for 0 comes before the division, so 999 ms gives 0 seconds and not null. Division
// truncates toward zero: -1500 ms gives -1.
SQInteger parse_unix_time(HSQUIRRELVM vm)
{
  const SQChar *text = nullptr;
  sq_getstring(vm, 2, &text);
  const int64_t ms = iso8601_parse(text);
  if (ms == 0)
    sq_pushnull(vm);
  else
    sq_pushinteger(vm, SQInteger(ms / 1000));
  return 1;
}

void push_formatted(HSQUIRRELVM vm, int64_t ms)
{
  char buf[64];
  iso8601_format(ms, buf, sizeof(buf));
  sq_pushstring(vm, buf, -1);
}

SQInteger format_msec(HSQUIRRELVM vm)
{
  SQInteger ms = 0;
  sq_getinteger(vm, 2, &ms);
  push_formatted(vm, ms);
  return 1;
}

SQInteger format_unix_time(HSQUIRRELVM vm)
{
  SQInteger seconds = 0;
  sq_getinteger(vm, 2, &seconds);
  // 9223372036854775 seconds is the largest count that still fits once multiplied by 1000; one
  // more takes the empty-text branch.
  int64_t ms = 0;
  // Seconds whose milliseconds leave the 64-bit range have no text.
  if (__builtin_mul_overflow(int64_t(seconds), int64_t(1000), &ms))
  {
    sq_pushstring(vm, "", 0);
    return 1;
  }
  push_formatted(vm, ms);
  return 1;
}
} // namespace

namespace bindtarsel
{
void register_iso8601_time(SqModules *modules)
{
  // The return after the assert covers builds where the assert lets execution go on.
  KOR_ASSERT(modules);
  if (!modules) return;
  Sqrat::Table exports(modules->sqvm);
  exports.SquirrelFunc("parse_msec", &parse_msec, 2, ".s");
  exports.SquirrelFunc("parse_unix_time", &parse_unix_time, 2, ".s");
  exports.SquirrelFunc("format_msec", &format_msec, 2, ".i");
  exports.SquirrelFunc("format_unix_time", &format_unix_time, 2, ".i");
  modules->addNativeModule("korvo.iso8601", exports, nullptr);
}
} // namespace bindtarsel
