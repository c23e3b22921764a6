// The date-time library: clock, time and date on the C library's clocks and thread-safe conversions.
#include "sqstddatetime.h"
#include "sqstdregister.h"

#include <time.h>

namespace
{
// Gives scripts processor time, calendar time and a date split into fields. Each function reads
// the C library's clocks on every call and keeps no state of its own; datetime_date builds its
// table through set_int.
SQInteger datetime_clock(HSQUIRRELVM v)
{
  // POSIX clock() counts in millionths of a second, so 2500000 becomes 2.5 seconds.
  sq_pushfloat(v, SQFloat(clock()) * 1e-6f);
  return 1;
}

SQInteger datetime_time(HSQUIRRELVM v)
{
  sq_pushinteger(v, SQInteger(time(nullptr)));
  return 1;
}

// Expects the table on the stack top and leaves it there, since sq_newslot pops the key and the
// value.
void set_int(HSQUIRRELVM v, const SQChar *key, SQInteger value)
{
  sq_pushstring(v, key, -1);
  sq_pushinteger(v, value);
  sq_newslot(v, -3, SQFalse);
}

SQInteger datetime_date(HSQUIRRELVM v)
{
  SQInteger top = sq_gettop(v);
  time_t t = time(nullptr);
  SQInteger format = 'l';
  if (top > 1)
  {
    SQInteger it = 0;
    sq_getinteger(v, 2, &it);
    t = time_t(it);
  }
  if (top > 2) sq_getinteger(v, 3, &format);
  struct tm date;
  // Only 'u' selects UTC; any other format value means local time.
  bool ok = format == 'u' ? gmtime_r(&t, &date) != nullptr : localtime_r(&t, &date) != nullptr;
  if (!ok) return sq_throwerror(v, "crt api failure");
  sq_newtable(v);
  set_int(v, "sec", date.tm_sec);
  set_int(v, "min", date.tm_min);
  set_int(v, "hour", date.tm_hour);
  set_int(v, "day", date.tm_mday);
  // Months run from 0 to 11 and yday from 0, while day starts at 1; only the year is shifted, so
  // 124 becomes 2024.
  set_int(v, "month", date.tm_mon);
  set_int(v, "year", SQInteger(date.tm_year) + 1900);
  set_int(v, "wday", date.tm_wday);
  set_int(v, "yday", date.tm_yday);
  return 1;
}

const SQRegFunction datetimelib_funcs[] = {{"clock", datetime_clock, 0, nullptr, nullptr, false, false},
                                           {"time", datetime_time, 1, nullptr, nullptr, false, false},
                                           {"date", datetime_date, -1, ".nn", nullptr, false, false},
                                           {nullptr, nullptr, 0, nullptr, nullptr, false, false}};
} // namespace

SQRESULT sqstd_register_datetimelib(HSQUIRRELVM v)
{
  sqstd_register_rows(v, datetimelib_funcs);
  return SQ_OK;
}
