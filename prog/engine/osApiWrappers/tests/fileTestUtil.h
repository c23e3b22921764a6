// Helpers of the file-layer tests: temporary folders, whole-file reads and writes, and shell commands.
#pragma once

#include <osApiWrappers/kor_basePath.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// A fresh folder removed with everything in it at the end of the test.
struct TempDir
{
  std::string path;

  explicit TempDir(const char *parent = "/tmp")
  {
    std::string tmpl = std::string(parent) + "/kortest-XXXXXX";
    if (mkdtemp(tmpl.data())) path = tmpl;
    EXPECT_FALSE(path.empty()) << "mkdtemp in " << parent;
  }
  ~TempDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string &rel) const { return path + "/" + rel; }
};

inline void write_file(const std::string &path, const std::string &data)
{
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string shell_quote(const std::string &s)
{
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command under a time limit; its standard output, and its exit status through `status`.
inline std::string run(const std::string &cmd, int *status = nullptr)
{
  std::string out;
  FILE *p = popen(("timeout 60 " + cmd).c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Base paths set for one test: the list is emptied before and after.
struct BasePaths
{
  BasePaths() { kd_clear_base_paths(); }
  ~BasePaths() { kd_clear_base_paths(); }
};
