// Helpers of the thread and socket tests: assertion and log recorders, thread names, bounded waits.
#pragma once

#include <debug/kor_assert.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Records failed assertions as "condition|message" instead of ending the process, for the life of the object.
class AssertLog
{
public:
  AssertLog();
  ~AssertLog();
  AssertLog(const AssertLog &) = delete;
  AssertLog &operator=(const AssertLog &) = delete;

  std::vector<std::string> entries() const;

private:
  static bool record(bool, const char *, int, const char *, const char *cond, const char *fmt, const KorvoSafeArg *args,
                     int count);
  kgs_assertion_handler_t prev;
};

// Records every formatted log line, from any thread, for the life of the object; the lines are still written.
class LogLines
{
public:
  LogLines();
  ~LogLines();
  LogLines(const LogLines &) = delete;
  LogLines &operator=(const LogLines &) = delete;

  bool contains(const std::string &line) const;
  std::vector<std::string> all() const;
};

// Fixes the processor count of the job system for the life of the object.
class CoreCount
{
public:
  explicit CoreCount(int cores);
  ~CoreCount();
  CoreCount(const CoreCount &) = delete;
  CoreCount &operator=(const CoreCount &) = delete;
};

// The names of this process's threads, as /proc/self/task/*/comm shows them.
std::vector<std::string> thread_names();
bool has_thread_named(const std::string &name);

// Polls `done` until it holds or `timeout_ms` have passed; true when it held.
bool wait_until(const std::function<bool()> &done, int timeout_ms = 10000);
