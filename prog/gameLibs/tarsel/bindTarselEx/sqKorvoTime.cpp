// The script module "korvo.time": clocks, the unix time, its formatting and its calendar-field tables.
#include <bindTarselEx/sqKorvoTime.h>

#include <debug/kor_assert.h>
#include <perfMon/kor_time.h>
#include <sqmodules.h>
#include <sqrat.h>

#include <climits>
#include <iterator>
#include <ctime>

namespace
{
// The calendar keys in the order tables are written and read; "dayOfWeek" is written after them, never read.
struct TimeField
{
  const char *key;
  int tm::*field;
  int defaultValue;
};
const TimeField timeFields[] = {{"year", &tm::tm_year, 1970}, {"month", &tm::tm_mon, 0}, {"day", &tm::tm_mday, 1},
                                {"hour", &tm::tm_hour, 0},    {"min", &tm::tm_min, 0},   {"sec", &tm::tm_sec, 0}};

int script_get_time_usec(SQInteger t0)
{
  return get_time_usec(t0);
}

SQInteger script_get_local_unixtime()
{
  return SQInteger(time(nullptr));
}

// The local time of t formatted by strftime into 64 bytes; "" when t has no local time or the text does not fit.
eastl::string script_format_unixtime(const char *format, SQInteger t)
{
  const time_t tt = time_t(t);
  tm parts;
  if (!localtime_r(&tt, &parts)) return {};
  char buffer[64];
  const size_t len = strftime(buffer, sizeof(buffer), format, &parts);
  return eastl::string(buffer, len);
}

// Pushes the time table of t, or null when the system cannot break t down (its year does not fit an int).
SQInteger push_time_table(HSQUIRRELVM vm, bool utc)
{
  SQInteger t = 0;
  sq_getinteger(vm, 2, &t);
  const time_t tt = time_t(t);
  tm parts;
  if (!(utc ? gmtime_r(&tt, &parts) : localtime_r(&tt, &parts)))
  {
    sq_pushnull(vm);
    return 1;
  }
  sq_newtableex(vm, 7);
  // The keys are the closure's free variables, on the stack after the two arguments: no string is made per call.
  for (size_t i = 0; i < std::size(timeFields); i++)
  {
    const TimeField &f = timeFields[i];
    sq_push(vm, SQInteger(3 + i));
    SQInteger value = parts.*f.field;
    if (f.field == &tm::tm_year) value += 1900;
    sq_pushinteger(vm, value);
    sq_newslot(vm, -3, SQFalse);
  }
  sq_push(vm, SQInteger(3 + std::size(timeFields)));
  sq_pushinteger(vm, parts.tm_wday);
  sq_newslot(vm, -3, SQFalse);
  return 1;
}

// Reads the table at stack position 2 into parts; false when the year does not fit tm_year.
bool read_time_table(HSQUIRRELVM vm, tm &parts)
{
  parts = tm{};
  for (const TimeField &f : timeFields)
  {
    int64_t value = f.defaultValue;
    sq_pushstring(vm, f.key, -1);
    if (SQ_SUCCEEDED(sq_get(vm, 2)))
    {
      HSQOBJECT o;
      sq_getstackobj(vm, -1, &o);
      if (o._type == OT_INTEGER)
        value = int32_t(uint32_t(o._unVal.nInteger));
      else if (o._type == OT_FLOAT)
        value = Sqrat::detail::float_to_int32(o._unVal.fFloat);
      sq_poptop(vm);
    }
    // The year is offset in 64 bits: a year near INT_MIN would overflow an int.
    if (f.field == &tm::tm_year) value -= 1900;
    if (value < INT_MIN) return false;
    parts.*f.field = int(value);
  }
  return true;
}

SQInteger unixtime_to_utc_timetbl(HSQUIRRELVM vm)
{
  return push_time_table(vm, true);
}

SQInteger unixtime_to_local_timetbl(HSQUIRRELVM vm)
{
  return push_time_table(vm, false);
}

SQInteger utc_timetbl_to_unixtime(HSQUIRRELVM vm)
{
  tm parts;
  sq_pushinteger(vm, read_time_table(vm, parts) ? SQInteger(timegm(&parts)) : -1);
  return 1;
}

SQInteger local_timetbl_to_unixtime(HSQUIRRELVM vm)
{
  tm parts;
  bool ok = read_time_table(vm, parts);
  parts.tm_isdst = -1;
  sq_pushinteger(vm, ok ? SQInteger(mktime(&parts)) : -1);
  return 1;
}
} // namespace

namespace bindtarsel
{
void bind_korvo_time(SqModules *modules)
{
  KOR_ASSERT(modules);
  if (!modules) return;
  Sqrat::Table exports(modules->sqvm);
  auto bind = [&exports](const char *name, auto fn, SQInteger count)
  { exports.BindFunc(name, fn, &Sqrat::SqThunkGen<decltype(fn), false>::Func, count); };
  bind("ref_time_ticks", &ref_time_ticks, 1);
  bind("get_time_usec", &script_get_time_usec, 2);
  bind("get_time_msec", &get_time_msec, 1);
  bind("get_local_unixtime", &script_get_local_unixtime, 1);
  bind("format_unixtime", &script_format_unixtime, 3);
  // Free variable i is the key of field i (then "dayOfWeek"); the closure takes the value pushed last as the first.
  constexpr size_t nfields = std::size(timeFields);
  Sqrat::Object keys[nfields + 1];
  for (size_t i = 0; i < nfields; i++) keys[nfields - i] = Sqrat::Object(modules->sqvm, timeFields[i].key);
  keys[0] = Sqrat::Object(modules->sqvm, "dayOfWeek");
  const SQInteger nkeys = SQInteger(std::size(keys));
  exports.SquirrelFunc("unixtime_to_local_timetbl", &unixtime_to_local_timetbl, 2, ".i", nullptr, nkeys, keys);
  exports.SquirrelFunc("local_timetbl_to_unixtime", &local_timetbl_to_unixtime, 2, ".t");
  exports.SquirrelFunc("unixtime_to_utc_timetbl", &unixtime_to_utc_timetbl, 2, ".i", nullptr, nkeys, keys);
  exports.SquirrelFunc("utc_timetbl_to_unixtime", &utc_timetbl_to_unixtime, 2, ".t");
  modules->addNativeModule("korvo.time", exports, nullptr);
}
} // namespace bindtarsel
