// Helpers for checking compressed data against outside tools: a scratch folder, files and commands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A fresh folder under the temporary folder, removed with its contents.
class ScratchDir
{
public:
  ScratchDir()
  {
    char tmpl[] = "/tmp/kor_compress_XXXXXX";
    const char *p = mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    dir = p ? p : "/tmp";
  }
  ~ScratchDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string path(const std::string &name) const { return dir + "/" + name; }

  std::string dir;
};

inline void write_file(const std::string &path, const Bytes &data)
{
  std::ofstream f(path, std::ios::binary);
  f.write((const char *)data.data(), std::streamsize(data.size()));
}

inline Bytes read_file(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a shell command with its output kept quiet; returns its exit status.
inline int run(const std::string &cmd)
{
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Text-like data that compresses well but not trivially: words chosen by a fixed LCG.
inline Bytes sample_data(size_t size, uint32_t seed = 1)
{
  static const char *words[] = {"alpha ", "bravo ",  "charlie ", "delta\n", "echo ", "foxtrot ",   "golf ",  "hotel\t",
                                "india ", "juliet ", "kilo ",    "lima ",   "mike ", "november\n", "oscar ", "papa "};
  Bytes out;
  out.reserve(size);
  uint32_t x = seed;
  while (out.size() < size)
  {
    x = x * 1664525u + 1013904223u;
    if ((x >> 28) == 0)
      out.push_back(uint8_t(x >> 8)); // a stray byte now and then
    else
      for (const char *w = words[(x >> 24) & 15]; *w && out.size() < size; ++w) out.push_back(uint8_t(*w));
  }
  return out;
}
