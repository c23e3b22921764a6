// Test helpers of the math library: catching assertion reports and comparing floats in ulps.
#pragma once

#include <debug/kor_assert.h>

#include <math.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>

// Collects failed assertions ("condition: message") for its scope instead of ending the process.
class AssertCatcher
{
public:
  static inline std::vector<std::string> caught;
  AssertCatcher() : prev(kgs_assertion_handler)
  {
    caught.clear();
    kgs_assertion_handler = &onAssert;
  }
  ~AssertCatcher() { kgs_assertion_handler = prev; }
  AssertCatcher(const AssertCatcher &) = delete;
  AssertCatcher &operator=(const AssertCatcher &) = delete;

private:
  kgs_assertion_handler_t prev;
  static bool onAssert(bool, const char *, int, const char *, const char *cond, const char *fmt,
                       const KorvoSafeArg *args, int count)
  {
    std::string text = cond;
    if (fmt)
    {
      char buf[512];
      KorvoSafeArg::print_fmt(buf, sizeof(buf), fmt, args, count);
      text += std::string(": ") + buf;
    }
    caught.push_back(text);
    return false;
  }
};

// How many representable floats lie between a and b.
inline int64_t ulp_distance(float a, float b)
{
  auto ordered = [](float f)
  {
    int32_t i;
    memcpy(&i, &f, sizeof(i));
    return i < 0 ? int64_t(INT32_MIN) - i : int64_t(i);
  };
  return llabs(ordered(a) - ordered(b));
}
