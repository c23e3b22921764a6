// Helpers of the kernel tests: child processes with a bounded wait.
#pragma once

#include <kor_testSupport.h>

#include <string>
#include <vector>

struct ChildResult
{
  bool finished = false; // false: it did not end in time and was killed
  bool exited = false;   // ended by exit, with exitCode
  int exitCode = -1;
  int pid = -1;
};

// Runs a program with its own process group, standard output and error going to `output_path` (or /dev/null),
// `env_extra` entries (NAME=value) set in its environment; waits at most `timeout_ms`, then kills the group.
ChildResult run_child(const std::vector<std::string> &argv, int timeout_ms, const std::string &output_path = "",
                      const std::vector<std::string> &env_extra = {});
