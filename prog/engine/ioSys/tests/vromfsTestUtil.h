// Helpers of the image tests: fixture dumps written by the python dump writer, images freed on scope exit, and
// assertion reports captured instead of ending the process.
#pragma once

#include "fileTestUtil.h"

#include <debug/kor_assert.h>
#include <ioSys/kor_vromfsLoad.h>
#include <memory/kor_memBase.h>

#include <map>
#include <memory>
#include <string>

struct ImageFree
{
  void operator()(VirtualRomFsData *fs) const { stdmem->free(fs); }
};
using Image = std::unique_ptr<VirtualRomFsData, ImageFree>;

// Writes source files and dumps of them into one temporary folder.
struct DumpMaker
{
  TempDir dir;

  // The sources: entry name -> content.
  std::string make(const std::string &out, const std::map<std::string, std::string> &files,
                   const std::string &options = "")
  {
    std::string cmd =
        std::string(SYSTEM_PYTHON) + " " + shell_quote(KOR_MAKE_VROMFS) + " " + shell_quote(dir / out) + " " + options;
    int i = 0;
    for (auto &[name, content] : files)
    {
      std::string src = dir / ("src" + std::to_string(i++));
      write_file(src, content);
      cmd += " " + shell_quote(name + "=" + src);
    }
    int status = -1;
    run_command(cmd, &status);
    EXPECT_EQ(status, 0) << cmd;
    return dir / out;
  }
};

struct AssertCapture
{
  static inline int calls = 0;
  static inline std::string cond;
  kgs_assertion_handler_t saved = kgs_assertion_handler;

  AssertCapture()
  {
    calls = 0;
    cond.clear();
    kgs_assertion_handler =
        [](bool, const char *, int, const char *, const char *c, const char *, const KorvoSafeArg *, int)
    {
      calls++;
      cond = c;
      return false;
    };
  }
  ~AssertCapture() { kgs_assertion_handler = saved; }
};
