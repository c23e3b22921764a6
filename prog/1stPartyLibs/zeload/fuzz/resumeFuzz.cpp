// Feeds fuzzed bytes as a resume file through the loader, the start check and the rebuild of a scratch project's
// storage; only the scratch folder's game and cache files may change.
#include <zeload/zedLtDisk.h>
#include <zeload/zedResume.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
void quiet(const char *) {}

// The scratch project: a.bin (three 16 KiB pieces, a pad after it), b.bin (one piece), c.bin (the last, 5000
// bytes), made afresh in the game folder before each input.
struct Scratch
{
  Scratch()
  {
    char name[] = "/tmp/zedResumeFuzz.XXXXXX";
    root = mkdtemp(name);
    game = ZePath(root + "/game");
    cache = ZePath(root + "/cache");
    zep.pieceLength = 16384;
    for (auto [path, size] : {std::pair{"a.bin", 40000}, std::pair{"b.bin", 16384}, std::pair{"c.bin", 5000}})
    {
      ZedZep::File &f = zep.files.emplace_back();
      f.path = ZePath(path);
      f.size = size;
      f.mtime = 1700000000;
    }
  }
  ~Scratch()
  {
    for (const ZedZep::File &f : zep.files)
    {
      unlink(ZePath(game, f.path).str().c_str());
      unlink(ZePath(cache, f.path).str().c_str());
    }
    for (const ZePath &folder : {game, cache, ZePath(root)}) rmdir(folder.str().c_str());
  }

  void reset()
  {
    ZeFs::createTree(game);
    ZeFs::createTree(cache);
    for (const ZedZep::File &f : zep.files)
    {
      ZeFs::removeFile(ZePath(cache, f.path));
      const std::string path = ZePath(game, f.path).str();
      if (FILE *out = fopen(path.c_str(), "wb"))
      {
        std::string bytes(size_t(f.size), 'z');
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
      }
    }
  }

  std::string root;
  ZePath game, cache;
  ZedZep zep;
  bool sparse = true, tolerance = false;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool once = []
  {
    ZeDebug::redirectDebug(&quiet);
    return true;
  }();
  (void)once;
  static Scratch scratch; // removed at exit
  scratch.reset();
  LtDisk disk(scratch.zep, scratch.game, scratch.cache, scratch.sparse, scratch.tolerance);
  disk.init(2, nullptr);
  libtorrent::add_torrent_params params;
  libtorrent::entry side;
  if (!zed_load_lt_resume(std::vector<char>(data, data + size), params, side)) return 0;
  libtorrent::storage_error error;
  const bool ok = disk.verifyResume(params, side, error);
  if (!ok && !error)
  {
    fprintf(stderr, "a refused resume without an error\n");
    abort();
  }
  return 0;
}
