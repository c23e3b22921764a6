// What the pack-list fuzz targets share: a scratch copy of resPackGame (a game folder whose "res" holds packs and
// their header image, beside an "outside" folder) with the links res/up (to the game folder) and res/link (to
// outside), and a watch on the file layer that ends the run when it opens anything outside "res".
#pragma once

#include <osApiWrappers/kor_files.h>

#include <filesystem>
#include <limits.h>
#include <map>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

class PackFolder
{
public:
  PackFolder()
  {
    const char *tmp = getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/resPackFuzz.XXXXXX";
    if (!mkdtemp(name.data())) abort();
    root = name;
    res = root + "/game/res";
    reset();
    char real[PATH_MAX];
    if (!realpath(res.c_str(), real)) abort();
    realRes = real;
    watched = this;
    kor_on_file_open = &check_open;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
      if (entry.is_regular_file() && !inside(entry.path().string(), res))
        kept[entry.path().string()] = read(entry.path());
  }
  ~PackFolder()
  {
    kor_on_file_open = nullptr;
    watched = nullptr;
    std::filesystem::remove_all(root);
  }

  // The game folder as shipped, the links included.
  void reset()
  {
    std::filesystem::remove_all(root + "/game");
    std::filesystem::copy(KOR_FUZZ_PACK_GAME, root,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    if (symlink("..", (res + "/up").c_str()) != 0 || symlink("../../outside", (res + "/link").c_str()) != 0) abort();
  }

  // Every file outside "res" has the bytes it had, and no other file has appeared there.
  void expect_outside_unchanged() const
  {
    size_t seen = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
    {
      if (entry.is_symlink() || !entry.is_regular_file() || inside(entry.path().string(), res)) continue;
      auto it = kept.find(entry.path().string());
      if (it == kept.end() || read(entry.path()) != it->second) abort();
      seen++;
    }
    if (seen != kept.size()) abort();
  }

  static bool inside(const std::string &path, const std::string &folder)
  {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
  }

  std::string root, res, realRes;

private:
  static std::string read(const std::filesystem::path &path)
  {
    std::string bytes;
    if (FILE *f = fopen(path.c_str(), "rb"))
    {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
      fclose(f);
    }
    return bytes;
  }

  // A file the layer opened must resolve, through every link, to a file inside "res".
  static void check_open(const char *path, file_ptr_t, int)
  {
    char real[PATH_MAX];
    if (!watched || !realpath(path, real) || !inside(real, watched->realRes)) abort();
  }

  static inline PackFolder *watched = nullptr;
  std::map<std::string, std::string> kept;
};
