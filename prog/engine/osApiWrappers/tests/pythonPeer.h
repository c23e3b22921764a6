// A python3 script run as the other end of a socket test, with bounded reads of its output and a bounded end.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class PythonPeer
{
public:
  // Runs `python3 -c script args...`; its standard output comes back through readLine.
  explicit PythonPeer(const char *script, const std::vector<std::string> &args = {});
  // Waits for the script to end, killing it after 10 s.
  ~PythonPeer();
  PythonPeer(const PythonPeer &) = delete;
  PythonPeer &operator=(const PythonPeer &) = delete;

  bool running() const { return pid > 0; }
  // The next output line without its newline; empty when none came within `timeout_ms`.
  std::string readLine(int timeout_ms = 10000);
  // The script's exit code, or -1 when it did not end within `timeout_ms` and was killed.
  int wait(int timeout_ms = 10000);

private:
  pid_t pid = -1;
  int out = -1;
  std::string pending;
};
