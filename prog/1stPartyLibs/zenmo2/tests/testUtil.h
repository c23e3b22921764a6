// Helpers of the SDK tests: a scratch folder, running tools, and capturing the SDK log.
#pragma once

#include <zenmo2/zeDebug.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempDir
{
public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return dir; }
  std::string operator/(const std::string &name) const { return dir + "/" + name; }

private:
  std::string dir;
};

// Runs a shell command line and returns what it wrote to standard output; `ok` tells whether it exited with 0.
std::string run_command(const std::string &cmd, bool *ok = nullptr);
// Whether a program can be found on the executable search path.
bool have_program(const char *name);
// Runs a python3 script with `input` as its standard input; returns its standard output.
std::string run_python(const std::string &script, const std::string &input);
// A shell-safe single-quoted word for building the tests' own command lines.
std::string shell_quote(const std::string &s);
void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);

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
