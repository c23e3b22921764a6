// libFuzzer target: any bytes as a project's update list file. A list that loads is written and loaded back to
// the same entries.
#include "fuzzProject.h"

#include <zeload/zedStrings.h>
#include <zeload/zedUtils.h>

namespace
{
struct Setup
{
  ScratchFolder scratch{"zedUpdateListFuzz"};
  ZePath loaded = scratch.path("game.zep"), written = scratch.path("again.zep");
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quiet_downloader_log();
  static Setup scratch;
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
