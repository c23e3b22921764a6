// libFuzzer target: any bytes as configuration text, beside two files it may include, and as the lines of a
// command line for the three command-line readers.
#include "fuzzUtil.h"

#include <zenmo2/zeConfig.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace
{
// A folder with "a.cfg", which includes "b.cfg", and "b.cfg", which includes itself; removed at exit.
struct IncludeFolder
{
  std::string dir;
  ZePath path;
  IncludeFolder()
  {
    const char *tmp = getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/configFuzz-XXXXXX";
    if (!mkdtemp(dir.data())) abort();
    write("a.cfg", "x=1\n[s]\ny=2\n#include b.cfg\n");
    write("b.cfg", "#ifdef X\n#include b.cfg\n#endif\nz=3\n");
    path = ZePath(dir);
  }
  ~IncludeFolder()
  {
    unlink((dir + "/a.cfg").c_str());
    unlink((dir + "/b.cfg").c_str());
    rmdir(dir.c_str());
  }
  void write(const char *name, const char *text) const
  {
    FILE *fp = fopen((dir + "/" + name).c_str(), "wb");
    if (!fp) abort();
    fputs(text, fp);
    fclose(fp);
  }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  QuietSdkLog quiet;
  ZeConfig cfg;
  static const IncludeFolder folder;
  cfg.parse(std::vector<char>(data, data + size), folder.path, true);
  cfg.dumpDebug();
  for (const std::string &name : cfg.getSectionNames()) cfg.getSection(name).getKeys();

  std::vector<std::string> lines = input_lines(data, size);
  std::vector<const char *> argv;
  for (const std::string &line : lines) argv.push_back(line.c_str());
  const int argc = int(argv.size());
  ZeConfig cmd;
  cmd.parseCommandLine(argv.data(), argc, 0);
  cmd.parseCommandLineWithColon(argv.data(), argc, 1);
  cmd.parseCommandLineDelim(argv.data(), argc, '=', 0);
  cmd.getInt("a", 0);
  cmd.getBool("b", false);
  return 0;
}
