// Helpers of the SDK tests.
#include "testUtil.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

TempDir::TempDir()
{
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zenmo2-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed";
  dir = buf.data();
}

TempDir::~TempDir()
{
  run_command("chmod -R u+rwx " + shell_quote(dir) + " && rm -rf " + shell_quote(dir));
}

std::string shell_quote(const std::string &s)
{
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string run_command(const std::string &cmd, bool *ok)
{
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
  {
    if (ok) *ok = false;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (ok) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

bool have_program(const char *name)
{
  bool ok = false;
  run_command(std::string("command -v ") + name + " >/dev/null 2>&1", &ok);
  return ok;
}

void write_file(const std::string &path, const std::string &content)
{
  std::ofstream f(path, std::ios::binary);
  f << content;
}

std::string read_file(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string run_python(const std::string &script, const std::string &input)
{
  TempDir dir;
  write_file(dir / "script.py", script);
  write_file(dir / "input", input);
  bool ok = false;
  std::string out = run_command("python3 " + shell_quote(dir / "script.py") + " < " + shell_quote(dir / "input"), &ok);
  EXPECT_TRUE(ok) << "python3 failed";
  return out;
}

namespace
{
std::mutex captureLock;
std::vector<std::string> redirectedPieces, externalPieces;
} // namespace

LogCapture::LogCapture()
{
  oldNewLine = ZeDebug::appendNewLine;
  oldNewLineExternal = ZeDebug::appendNewLineExternal;
  oldThreads = ZeDebug::debugThreads;
  clear();
  oldRedirect = ZeDebug::redirectDebug(&LogCapture::toRedirect);
  oldExternal = ZeDebug::setExternalDebug(nullptr);
}

LogCapture::~LogCapture()
{
  ZeDebug::redirectDebug(oldRedirect);
  ZeDebug::setExternalDebug(oldExternal);
  ZeDebug::appendNewLine = oldNewLine;
  ZeDebug::appendNewLineExternal = oldNewLineExternal;
  ZeDebug::debugThreads = oldThreads;
}

void LogCapture::toRedirect(const char *text)
{
  std::lock_guard<std::mutex> guard(captureLock);
  redirectedPieces.emplace_back(text);
}

void LogCapture::toExternal(const char *text)
{
  std::lock_guard<std::mutex> guard(captureLock);
  externalPieces.emplace_back(text);
}

std::vector<std::string> LogCapture::redirected()
{
  std::lock_guard<std::mutex> guard(captureLock);
  return redirectedPieces;
}

std::vector<std::string> LogCapture::external()
{
  std::lock_guard<std::mutex> guard(captureLock);
  return externalPieces;
}

bool LogCapture::contains(const std::string &text)
{
  std::lock_guard<std::mutex> guard(captureLock);
  for (const std::string &piece : redirectedPieces)
    if (piece.find(text) != std::string::npos) return true;
  return false;
}

void LogCapture::clear()
{
  std::lock_guard<std::mutex> guard(captureLock);
  redirectedPieces.clear();
  externalPieces.clear();
}
