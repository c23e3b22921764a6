// libFuzzer target: any bytes as an update package, signed with the build's test key so that the install itself
// runs, into a scratch folder; nothing may appear outside the target and temporary folders.
#include "appUpdater.h"
#include "quietLog.h"
#include "zipSign.h"

#include <zenmo2/zeFs.h>

#include <algorithm>
#include <dirent.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace
{
// Signs the fuzzer's bytes as a package, installs them through applyZipUpdate in a fresh folder
// tree, and aborts if the folders around the target hold anything unexpected. FuzzUpdater answers
// the base class's callbacks with constants or nothing, because the install is called directly.
// The tree is removed at the end of a run, so runs share no files.
class FuzzUpdater : public AppUpdater
{
public:
  FuzzUpdater() : AppUpdater("https://update.invalid", 1) {}
  std::string getAppId() const override { return "fuzz"; }
  std::string getAppVersion() const override { return ""; }
  bool appUpdateStopped() const override { return false; }
  void onAppVersion(bool) override {}
  void onAppVersionError(int) override {}
  void onAppUpdate(const std::vector<char> &, const std::string &) override {}
  void onAppUpdateError(int) override {}
};

// The names directly in `dir`, sorted.
std::string listing(const std::string &dir)
{
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str()))
  {
    while (dirent *e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string s;
  for (const std::string &n : names) s += n + "/";
  return s;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  QuietLog quiet;
  char tmpl[] = "/tmp/app_update_fuzz_XXXXXX";
  if (!mkdtemp(tmpl)) return 0;
  std::string root = tmpl;
  // The target lies three levels deep so that a climbing name lands in a listed folder: "../x"
  // from the target would appear in a/b.
  ZeFs::createTree(ZePath(root + "/a/b/target"));
  ZeFs::createTree(ZePath(root + "/a/b/temp"));
  ZeFs::createTree(ZePath(root + "/a/side"));
  ZeFs::saveFile(ZePath(root + "/a/b/target/old.txt"), std::string("old"));
  std::string package = root + "/p.zip";
  ZeFs::saveFile(ZePath(package), std::vector<char>(data, data + size));
  std::vector<char> bytes;
  // Signing changes the file on disk, so the package is loaded again afterwards.
  if (zipsign_sign(ZePath(package), ZePath(std::string(KOR_ZIPSIGN_TEST_KEY))) &&
      ZeFs::loadFile(ZePath(package), bytes))
  {
    FuzzUpdater up;
    up.maxFileSize = 1 << 20;
    up.maxPackageSize = 4 << 20;
    up.applyZipUpdate(bytes, ZePath(root + "/a/b/target"), ZePath(root + "/a/b/temp"));
  }
  // Listings include "." and "..", which sort first. A folder that cannot be opened lists as empty
  // text and aborts too.
  if (listing(root) != "./../a/p.zip/" || listing(root + "/a") != "./../b/side/" ||
      listing(root + "/a/b") != "./../target/temp/" || listing(root + "/a/side") != "./../")
    abort();
  ZeFs::removeTree(ZePath(root), false);
  return 0;
}
