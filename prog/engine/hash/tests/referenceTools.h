// Test helpers: random bytes, hex text, and the reference tools (coreutils, openssl, python3) run over a temp file.
#pragma once

#include <kor_testSupport.h>

#include <cstddef>
#include <string>

// `n` bytes from a fixed-seed generator.
std::string random_bytes(size_t n, unsigned seed);
std::string hex(const unsigned char *p, size_t n);
// Lower-case hex text as bytes.
std::string unhex(const char *text);

// A file in a scratch folder holding the given bytes, removed with the object.
class TempFile
{
public:
  explicit TempFile(const std::string &bytes) : filePath(dir.write("data", bytes)) {}

  const std::string &path() const { return filePath; }

private:
  TempDir dir;
  std::string filePath;
};

// The whole standard output of a shell command; a failed run fails the test.
std::string tool_output(const std::string &cmd);
