// The system and date-time libraries against python3: broken-down dates in two zones, command status, and the
// environment and file functions with their errors.
#include "scriptEval.h"
#include "stdTestSupport.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
// Checks the script's date, clock, command, environment and file functions against python3 or the
// C library in the same process. The date test turns this shared list of times into two texts, one
// from python_dates and one from script_dates, which must agree character for character. Local
// dates depend on the TZ variable, so ZoneGuard switches it for the process while python gets it
// on its command line. The other tests leave the environment and temporary directory as clean as
// their last steps make them.
const std::vector<long long> kTimes = {0, 951782400, 1711846799, 1711846800, 1729990800, 2147483647, 4102444800};

// The date fields of each time, one line each, as python3 gives them under the zone (local or UTC).
std::string python_dates(const char *tz, bool utc)
{
  std::string list;
  for (long long t : kTimes) list += std::to_string(t) + ",";
  // Python counts months and year days from 1 and weekdays from Monday = 0, while the script
  // counts all from 0 with Sunday as weekday 0. Python's Sunday, 6, thus becomes (6 + 1) % 7 = 0.
  std::string cmd = std::string("TZ=") + tz + " /usr/bin/python3 -c 'import time\nfor t in [" + list +
                    "]:\n  d = time." + (utc ? "gmtime" : "localtime") +
                    "(t)\n  print(d.tm_sec, d.tm_min, d.tm_hour, d.tm_mday, d.tm_mon - 1, d.tm_year, "
                    "(d.tm_wday + 1) % 7, d.tm_yday - 1)'";
  return run_command(cmd);
}

// Field order, single spaces and the newline after each time must mirror the python print, since
// the texts are compared whole.
std::string script_dates(ScriptVm &vm, bool utc)
{
  std::string out;
  for (long long t : kTimes)
    out += vm.run("let d = ::date(" + std::to_string(t) + (utc ? ", 'u'" : "") + ")\nreturn " +
                  "\"\" + d.sec + \" \" + d.min + \" \" + d.hour + \" \" + d.day + \" \" + d.month + \" \" + d.year + "
                  "\" \" + " +
                  "d.wday + \" \" + d.yday") +
           "\n";
  return out;
}

// Sets TZ for one scope and puts the old state back on exit.
struct ZoneGuard
{
  ZoneGuard(const char *tz)
  {
    const char *old = getenv("TZ");
    had = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (had) saved = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed TZ for local time conversions.
    tzset();
  }
  ~ZoneGuard()
  {
    // An unset TZ and an empty one mean different things, so an unset one is removed again instead
    // of being set to "".
    if (had)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had;
  std::string saved;
};
} // namespace

TEST(SqStdDateTime, DatesEqualPythonInUtcAndBerlin)
{
  ScriptVm vm;
  for (const char *tz : {"UTC", "Europe/Berlin"})
  {
    // Destroyed at the end of each pass, so the second zone starts from the original environment.
    ZoneGuard zone(tz);
    EXPECT_EQ(script_dates(vm, true), python_dates(tz, true)) << tz;
    EXPECT_EQ(script_dates(vm, false), python_dates(tz, false)) << tz;
  }
  // The fields run together: 1970, month 0, day 1, hour 0, weekday 4 (Thursday), year day 0.
  EXPECT_EQ(vm.run("let d = ::date(0, 'u')\nreturn \"\" + d.year + d.month + d.day + d.hour + d.wday + d.yday"),
            "197001040");
}

TEST(SqStdDateTime, ClockAndTime)
{
  ScriptVm vm;
  long long before = time(nullptr);
  long long t = std::stoll(vm.eval("::time()"));
  // before was read first, so it is a lower bound; the 5 seconds leave room for a slow run.
  EXPECT_GE(t, before);
  EXPECT_LE(t, before + 5);
  EXPECT_EQ(vm.eval("::type(::clock())"), "float");
  EXPECT_EQ(vm.eval("::clock() >= 0.0"), "true");
  EXPECT_EQ(vm.eval("::date().year >= 2024"), "true");
  EXPECT_EQ(vm.eval("::date(\"x\")").rfind("error: ", 0), 0u);
}

TEST(SqStdSystem, CommandStatusEqualsPythonOsSystem)
{
  ScriptVm vm;
  // The single quotes keep the outer shell from expanding $$, so the inner shell kills itself. The
  // value is the raw wait status: on Linux exit 3 gives 768 and signal 9 gives 9.
  std::string python = run_command("/usr/bin/python3 -c 'import os\nfor c in [\"exit 0\", \"exit 3\", \"kill -9 $$\"]: "
                                   "print(os.system(c))'");
  std::string ours = vm.eval("::system(\"exit 0\")") + "\n" + vm.eval("::system(\"exit 3\")") + "\n" +
                     vm.eval("::system(\"kill -9 $$\")") + "\n";
  EXPECT_EQ(ours, python);
}

TEST(SqStdSystem, EnvironmentAndFiles)
{
  ScriptVm vm;
  unsetenv("SQSTD_TEST_VAR");
  EXPECT_EQ(vm.eval("::getenv(\"SQSTD_TEST_VAR\")"), "null");
  EXPECT_EQ(vm.run("::setenv(\"SQSTD_TEST_VAR\", \"a b\")\nreturn ::getenv(\"SQSTD_TEST_VAR\")"), "a b");
  // Reading through the C library shows that the script changed the real process environment.
  EXPECT_STREQ(getenv("SQSTD_TEST_VAR"), "a b");
  // setenv rejects a name containing "=".
  EXPECT_EQ(vm.eval("::setenv(\"A=B\", \"x\")"), "error: setenv() failed");
  unsetenv("SQSTD_TEST_VAR");

  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/sqstdsysXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string a = std::string(dir) + "/a", b = std::string(dir) + "/b";
  FILE *f = fopen(a.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(vm.run("::rename(\"" + a + "\", \"" + b + "\")\nreturn 1"), "1");
  EXPECT_NE(access(b.c_str(), F_OK), -1);
  // The first rename moved the file away, so the source no longer exists.
  EXPECT_EQ(vm.eval("::rename(\"" + a + "\", \"" + b + "\")"), "error: rename() failed");
  EXPECT_EQ(vm.run("::remove(\"" + b + "\")\nreturn 1"), "1");
  EXPECT_EQ(access(b.c_str(), F_OK), -1);
  EXPECT_EQ(vm.eval("::remove(\"" + b + "\")"), "error: remove() failed");
  // rmdir removes only an empty directory, which holds once b is gone.
  rmdir(dir);
}
