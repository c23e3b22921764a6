// libFuzzer target: any bytes as a project's update list file. A list that loads is written and loaded back to
// the same entries.
#include <zeload/zedStrings.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace
{
void quiet(const char *) {}

// A scratch folder with the two manifests' list files; removed at exit.
struct Scratch
{
  Scratch()
  {
    char name[] = "/tmp/zedUpdateListFuzz.XXXXXX";
    root = mkdtemp(name);
    loaded = ZePath(root + "/game.zep");
    written = ZePath(root + "/again.zep");
  }
  ~Scratch()
  {
    for (const ZePath &zep : {loaded, written}) ZeFs::removeFile(zed_get_update_file_path(zep));
    rmdir(root.c_str());
  }
  std::string root;
  ZePath loaded, written;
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
  static Scratch scratch;
  if (!ZeFs::saveFile(zed_get_update_file_path(scratch.loaded), std::string((const char *)data, size))) abort();
  ZedStrings *list = zed_load_file_list(scratch.loaded);
  if (!list) return 0;
  ZeFs::removeFile(zed_get_update_file_path(scratch.written));
  if (!zed_save_file_list(scratch.written, *list)) abort();
  ZedStrings *again = zed_load_file_list(scratch.written);
  // An empty list writes no file, so nothing loads back.
  if (list->strings.empty() ? again != nullptr : !again || again->strings != list->strings) abort();
  if (again) again->free();
  list->free();
  return 0;
}
