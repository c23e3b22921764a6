// Helpers for checking compressed data against outside tools: quiet commands and sample data.
#pragma once

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Runs a shell command with its output kept quiet; returns its exit status.
inline int run(const std::string &cmd)
{
  int status = -1;
  run_command(cmd + " >/dev/null 2>&1", &status);
  return status;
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
