// Assertions through the replaceable handler: fatal without a debugger, logged and continued with one.
#pragma once

#include <util/kor_safeArg.h>

typedef bool (*kgs_assertion_handler_t)(bool verify, const char *file, int line, const char *func, const char *cond,
                                        const char *fmt, const KorvoSafeArg *args, int count);
extern kgs_assertion_handler_t kgs_assertion_handler;

bool default_assertion_handler(bool verify, const char *file, int line, const char *func, const char *cond,
                               const char *fmt, const KorvoSafeArg *args, int count);

// Stops in the debugger; execution continues from here when it resumes.
inline void kor_debug_trap()
{
  __asm__ volatile("int3");
}

// Calls the assertion handler; true asks the check site to stop in the debugger.
template <typename... A>
inline bool kor_assert_failed(bool verify, const char *file, int line, const char *func, const char *cond,
                              const char *fmt, const A &...a)
{
  if (!kgs_assertion_handler) return false;
  KorvoSafeArgArray<A...> arr(a...);
  return kgs_assertion_handler(verify, file, line, func, cond, fmt, arr.a, arr.count);
}

// KOR_ASSERT(cond) and KOR_ASSERTF(cond, fmt, args...) report a false condition; both evaluate it once.
#define KOR_ASSERT(cond)                                                                                               \
  do                                                                                                                   \
  {                                                                                                                    \
    if (__builtin_expect(!(cond), 0) && kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__, #cond, nullptr))    \
      kor_debug_trap();                                                                                                \
  } while (0)
#define KOR_ASSERTF(cond, ...)                                                                                         \
  do                                                                                                                   \
  {                                                                                                                    \
    if (__builtin_expect(!(cond), 0) &&                                                                                \
        kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__, #cond, __VA_ARGS__))                                \
      kor_debug_trap();                                                                                                \
  } while (0)
// Reports a false condition and yields the condition's value, for `if (!KOR_VERIFY(x)) return;`.
#define KOR_VERIFY(cond)                                                                                               \
  (__builtin_expect(!!(cond), 1)                                                                                       \
       ? true                                                                                                          \
       : ((kor_assert_failed(true, __FILE__, __LINE__, __FUNCTION__, #cond, nullptr) ? kor_debug_trap() : void()),     \
          false))
