// Helpers of the SDK tests: skipping without python3 and capturing the SDK log.
#pragma once

#include <zenmo2/zeDebug.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#define SKIP_WITHOUT_PYTHON()                                                                                          \
  do                                                                                                                   \
  {                                                                                                                    \
    if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";                                          \
  } while (0)

// Installs capturing sinks for the scope of a test and restores the previous ones afterwards.
class LogCapture
{
public:
  LogCapture();
  ~LogCapture();

  // Every piece handed to the redirect sink, and to the external sink, in order.
  std::vector<std::string> redirected();
  std::vector<std::string> external();
  // Whether any piece of the redirect sink contains `text`.
  bool contains(const std::string &text);
  void clear();
  // Also captures what goes to the external sink.
  void captureExternal() { ZeDebug::setExternalDebug(&LogCapture::toExternal); }

private:
  static void toRedirect(const char *text);
  static void toExternal(const char *text);

  ZeDebug::DebugFn oldRedirect, oldExternal;
  bool oldNewLine, oldNewLineExternal, oldThreads;
};
