// Helpers for the stream tests: catching stream exceptions and recording assertion reports.
#pragma once

#include <debug/kor_assert.h>
#include <debug/kor_logSys.h>
#include <ioSys/kor_genIo.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

// Runs `f` and returns the exception of type E it throws; a marker value with position INT_MIN when none is thrown.
template <class E, class F> E thrown(F &&f)
{
  try
  {
    f();
  }
  catch (const E &e)
  {
    return e;
  }
  ADD_FAILURE() << "nothing was thrown";
  return E("(nothing thrown)", INT_MIN);
}

// Replaces the assertion handler for its lifetime; records each failed condition and lets execution go on.
class AssertionRecorder
{
public:
  AssertionRecorder() : prev(kgs_assertion_handler)
  {
    conditions().clear();
    kgs_assertion_handler = &record;
  }
  ~AssertionRecorder() { kgs_assertion_handler = prev; }

  static std::vector<std::string> &conditions()
  {
    static std::vector<std::string> list;
    return list;
  }

private:
  static bool record(bool, const char *, int, const char *, const char *cond, const char *, const KorvoSafeArg *, int)
  {
    conditions().push_back(cond);
    return false;
  }

  kgs_assertion_handler_t prev;
};

// Takes every log line for its lifetime, formatted, and keeps it from being written.
class LogCapture
{
public:
  struct Line
  {
    int level;
    std::string text;
  };

  LogCapture() : prev(debug_set_log_callback(&record)) { lines().clear(); }
  ~LogCapture() { debug_set_log_callback(prev); }

  static std::vector<Line> &lines()
  {
    static std::vector<Line> list;
    return list;
  }

private:
  static int record(int level, const char *fmt, const void *args, int count, const char *, int)
  {
    char buf[1024];
    KorvoSafeArg::print_fmt(buf, sizeof(buf), fmt, count >= 0 ? static_cast<const KorvoSafeArg *>(args) : nullptr,
                            count >= 0 ? count : 0);
    lines().push_back({level, buf});
    return 0;
  }

  log_callback_t prev;
};

inline std::vector<uint8_t> bytes_of(const char *data, int64_t size)
{
  return std::vector<uint8_t>((const uint8_t *)data, (const uint8_t *)data + size);
}

// Parses "0a1b..." into bytes.
inline std::vector<uint8_t> from_hex(const char *hex)
{
  std::vector<uint8_t> out;
  for (; hex[0] && hex[1]; hex += 2) out.push_back(uint8_t(std::stoi(std::string(hex, 2), nullptr, 16)));
  return out;
}
