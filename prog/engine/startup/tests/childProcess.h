// Child processes for the start-up tests: line-by-line talk over pipes, every wait bounded.
#pragma once

#include <string>
#include <vector>

class ChildProcess
{
public:
  // Starts `argv` with pipes on its standard input and output and `env_extra` (NAME=value) added to its environment.
  ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env_extra = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  int pid() const { return childPid; }
  bool send(const std::string &line);
  // The next line without its line feed; false when none arrives within the time.
  bool readLine(std::string &line, int timeout_ms = 10000);
  // Closes its input and waits for its exit code; -1 when it had to be killed.
  int finish(int timeout_ms = 10000);

private:
  int childPid = -1;
  int toChild = -1, fromChild = -1;
  std::string pending;
};

// Runs a program to its end and returns its standard output; kills it after the time.
std::string capture_output(const std::vector<std::string> &argv, int timeout_ms = 10000);
