// Runs a python3 script over a text on its standard input, for checks against python's own codecs and matchers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// The script's standard output; empty with a test failure when python3 can't run it.
inline std::string run_python(const std::string &script, const std::string &input)
{
  char scriptPath[] = "/tmp/korPyScriptXXXXXX", inputPath[] = "/tmp/korPyInputXXXXXX";
  int sfd = mkstemp(scriptPath), ifd = mkstemp(inputPath);
  if (sfd < 0 || ifd < 0)
  {
    ADD_FAILURE() << "mkstemp failed";
    return "";
  }
  bool written = write(sfd, script.data(), script.size()) == ssize_t(script.size()) &&
                 write(ifd, input.data(), input.size()) == ssize_t(input.size());
  close(sfd);
  close(ifd);
  std::string out;
  if (written)
  {
    std::string cmd = std::string("python3 ") + scriptPath + " < " + inputPath;
    if (FILE *p = popen(cmd.c_str(), "r"))
    {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
      int status = pclose(p);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << "python3 failed: " << status;
    }
    else
      ADD_FAILURE() << "popen failed";
  }
  else
    ADD_FAILURE() << "could not write the script's files";
  unlink(scriptPath);
  unlink(inputPath);
  return out;
}
