// Helpers of the thread and socket tests.
#include "threadsTestUtil.h"

#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_cpuJobs.h>
#include <perfMon/kor_time.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>

// Recorders hook the engine's assertion handler and log callback and collect what arrives in
// file-level vectors, each under its own mutex because other threads may report too. The vectors
// are shared by all recorders of a kind and cleared by each constructor, so a nested recorder
// drops what the outer one held. The remaining helpers set the job system's core count, read
// thread names from /proc and poll a condition.
static std::mutex assert_mutex;
static std::vector<std::string> assert_entries;

AssertLog::AssertLog() : prev(kgs_assertion_handler)
{
  std::lock_guard<std::mutex> lock(assert_mutex);
  assert_entries.clear();
  kgs_assertion_handler = &record;
}

AssertLog::~AssertLog()
{
  // Puts back the handler found at construction, so nested recorders must end in reverse order.
  kgs_assertion_handler = prev;
}

std::vector<std::string> AssertLog::entries() const
{
  std::lock_guard<std::mutex> lock(assert_mutex);
  return assert_entries;
}

bool AssertLog::record(bool, const char *, int, const char *, const char *cond, const char *fmt,
                       const KorvoSafeArg *args, int count)
{
  char message[512] = "";
  // Without a format the message stays empty and the entry ends in "|".
  if (fmt) KorvoSafeArg::print_fmt(message, sizeof(message), fmt, args, count);
  std::lock_guard<std::mutex> lock(assert_mutex);
  assert_entries.push_back(std::string(cond) + "|" + message);
  return false;
}

static std::mutex log_mutex;
static std::vector<std::string> log_lines;

static int record_line(int, const char *fmt, const void *args, int count, const char *, int)
{
  char line[1024];
  KorvoSafeArg::mixed_print_fmt(line, sizeof(line), fmt, args, count);
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.push_back(line);
  return 1;
}

LogLines::LogLines()
{
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.clear();
  debug_set_log_callback(&record_line);
}

LogLines::~LogLines()
{
  // Clears the callback instead of restoring an earlier one, so recorders of this kind can't be
  // nested.
  debug_set_log_callback(nullptr);
}

bool LogLines::contains(const std::string &line) const
{
  std::lock_guard<std::mutex> lock(log_mutex);
  return std::find(log_lines.begin(), log_lines.end(), line) != log_lines.end();
}

std::vector<std::string> LogLines::all() const
{
  std::lock_guard<std::mutex> lock(log_mutex);
  return log_lines;
}

CoreCount::CoreCount(int cores)
{
  cpujobs::init(cores, false);
}
CoreCount::~CoreCount()
{
  cpujobs::term(false, 0);
}

std::vector<std::string> thread_names()
{
  std::vector<std::string> names;
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (const dirent *e = readdir(dir))
  {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // A thread may end between the listing and this read; its name is then left out.
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}

bool has_thread_named(const std::string &name)
{
  const std::vector<std::string> names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
  const int since = get_time_msec();
  // The condition is tested before the clock, so one that already holds succeeds even with a
  // time-out of 0.
  while (!done())
  {
    if (time_msec_elapsed(get_time_msec(), since) >= timeout_ms) return false;
    sleep_msec(1);
  }
  return true;
}
