// Test helpers: random bytes, hex text, and the reference tools run over a temp file.
#include "referenceTools.h"

#include <gtest/gtest.h>

#include <random>

std::string random_bytes(size_t n, unsigned seed)
{
  std::mt19937 rnd(seed);
  std::string s(n, '\0');
  // The cast keeps the low 8 bits of each draw; the standard fixes mt19937's sequence, so a seed
  // repeats its bytes.
  for (char &c : s) c = char(rnd());
  return s;
}

std::string hex(const unsigned char *p, size_t n)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++)
  {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string unhex(const char *text)
{
  std::string s;
  // An odd last digit is dropped: "abc" gives the single byte 0xab. A pair that does not start as
  // a number makes std::stoi throw.
  for (; text[0] && text[1]; text += 2) s += char(std::stoi(std::string(text, 2), nullptr, 16));
  return s;
}

std::string tool_output(const std::string &cmd)
{
  int status = -1;
  std::string out = run_command(cmd, &status);
  EXPECT_EQ(status, 0) << "failed: " << cmd;
  return out;
}
