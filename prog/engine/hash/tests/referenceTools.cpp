// Test helpers: random bytes, hex text, and the reference tools run over a temp file.
#include "referenceTools.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/wait.h>

std::string random_bytes(size_t n, unsigned seed)
{
  std::mt19937 rnd(seed);
  std::string s(n, '\0');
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
  for (; text[0] && text[1]; text += 2) s += char(std::stoi(std::string(text, 2), nullptr, 16));
  return s;
}

TempFile::TempFile(const std::string &bytes)
{
  char path[] = "/tmp/kor_digest_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
  {
    ADD_FAILURE() << "mkstemp failed";
    return;
  }
  filePath = path;
  size_t done = 0;
  while (done < bytes.size())
  {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
    {
      ADD_FAILURE() << "cannot write " << filePath;
      break;
    }
    done += size_t(n);
  }
  close(fd);
}

TempFile::~TempFile()
{
  if (!filePath.empty()) unlink(filePath.c_str());
}

std::string tool_output(const std::string &cmd)
{
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
  {
    ADD_FAILURE() << "cannot run: " << cmd;
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed: " << cmd;
  return out;
}
