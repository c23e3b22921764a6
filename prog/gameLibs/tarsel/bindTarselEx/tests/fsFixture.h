// A scratch tree for the file tests: real files, a read-only image mounted over the same folder, the folder as the
// only base path; the base paths, the image table and the module file access's real-file switch are restored after.
#pragma once

#include <bindTarselEx/sqModulesKorvoFileAccess.h>
#include <ioSys/kor_vromfsLoad.h>
#include <kor_testSupport.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_basePath.h>
#include <osApiWrappers/kor_vromfs.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

class FsFixture
{
public:
  // disk: name -> content of real files under the folder; image: entry name -> content of the image, mounted at
  // the folder (its names then are listed with the folder in front, in lower case) or, without overFolder, with no
  // mount path (found through every base path).
  FsFixture(const std::map<std::string, std::string> &disk, const std::map<std::string, std::string> &image,
            bool overFolder = true)
  {
    kd_clear_base_paths();
    root = dir.path() + "/";
    kd_add_base_path(root.c_str());
    for (const auto &[name, content] : disk) dir.write(name, content);
    if (!image.empty()) mount(image, overFolder);
  }
  ~FsFixture()
  {
    if (fs) remove_vromfs(fs);
    stdmem->free(fs);
    kd_clear_base_paths();
    SqModulesKorvoFileAccess::tryOpenFilesFromRealFS = true;
  }
  FsFixture(const FsFixture &) = delete;
  FsFixture &operator=(const FsFixture &) = delete;

  // The folder with a trailing '/'.
  std::string root;
  TempDir dir;

private:
  void mount(const std::map<std::string, std::string> &image, bool overFolder)
  {
    std::string cmd =
        std::string(SYSTEM_PYTHON) + " " + shell_quote(KOR_MAKE_VROMFS) + " " + shell_quote(dumpDir / "image.vromfs");
    int i = 0;
    for (const auto &[name, content] : image)
    {
      const std::string src = dumpDir.write("src" + std::to_string(i++), content);
      cmd += " " + shell_quote(name + "=" + src);
    }
    int status = -1;
    run_command(cmd, &status);
    ASSERT_EQ(status, 0) << cmd;
    fs = load_vromfs_dump((dumpDir / "image.vromfs").c_str(), stdmem);
    ASSERT_TRUE(fs);
    mountPath.assign(root.begin(), root.end());
    mountPath.push_back(0);
    add_vromfs(fs, false, overFolder ? mountPath.data() : nullptr);
  }

  TempDir dumpDir;
  VirtualRomFsData *fs = nullptr;
  std::vector<char> mountPath;
};
