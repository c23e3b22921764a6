// Test helper: an assertion handler that records each failed condition and returns, as with a debugger attached.
#pragma once

#include <debug/kor_assert.h>

#include <string>
#include <vector>

class AssertRecorder
{
public:
  AssertRecorder() : previous(kgs_assertion_handler)
  {
    conditions().clear();
    kgs_assertion_handler = &record;
  }
  ~AssertRecorder() { kgs_assertion_handler = previous; }
  AssertRecorder(const AssertRecorder &) = delete;
  AssertRecorder &operator=(const AssertRecorder &) = delete;

  static std::vector<std::string> &conditions()
  {
    static std::vector<std::string> list;
    return list;
  }

private:
  kgs_assertion_handler_t previous;

  static bool record(bool, const char *, int, const char *, const char *cond, const char *, const KorvoSafeArg *, int)
  {
    conditions().push_back(cond);
    return false;
  }
};
