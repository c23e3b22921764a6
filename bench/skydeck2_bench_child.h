// Child processes of the launcher benchmarks: started in a process group of their own with their standard output
// on a pipe, killed with their group, and the UI engine's control socket of a launcher child.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct BenchChild
{
  pid_t pid = -1;
  int out = -1; // the child's standard output
};

// Starts `args` in a process group of its own, in a private mount namespace with a scratch home over the user's
// when we are the superuser (the launcher writes its desktop entry and file records there), from the folder `cwd`,
// with `env` entries ("NAME=value") added to ours less the XDG base folders. Standard error goes to /dev/null.
BenchChild bench_start(const std::vector<std::string> &args, const std::string &cwd,
                       const std::vector<std::string> &env);
// Kills the child's group, reaps the child and closes its pipe.
void bench_stop(BenchChild &c);
// One command of the UI engine's control socket at `path`; its answer, or "" on failure or without a final "ok".
std::string bench_control(const std::string &path, const std::string &command);
