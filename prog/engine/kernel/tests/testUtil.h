// Helpers of the kernel tests: a scratch folder, whole-file reads and child processes with a bounded wait.
#pragma once

#include <string>
#include <vector>

// A fresh folder under the temporary folder, removed with everything in it at the end of the scope.
class TempDir
{
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return dir; }
  std::string file(const std::string &name) const { return dir + "/" + name; }

private:
  std::string dir;
};

// The whole file, or an empty text when it can't be read.
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
void write_file(const std::string &path, const std::string &text);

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

// Where a program is found on PATH, or an empty text.
std::string find_program(const char *name);
