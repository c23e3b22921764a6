// libFuzzer target: any bytes as a project's resume file, read by the download's start as it prepares the resume
// data for the engine, over a scratch game of three files. What it hands on is a bencoded dictionary whose save
// path is the torrent's folder and whose pieces it only clears; the game's files stay as they were.
#include "fuzzProject.h"

#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zeload/zedUtils.h>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>

namespace
{
struct Setup
{
  ScratchFolder scratch{"zedResumeInfoFuzz"};
  ZePath game = scratch.path("game");
  SilentClient client;
  ZedLoader loader{ZePath()}; // without the file database
  std::unique_ptr<ZedProject> project;
  std::unique_ptr<ZedProject::Download> action;
  FolderSnapshot kept{write_fuzz_game(game)};
  Setup()
  {
    project = std::make_unique<ZedProject>(loader, "game", game, &client);
    action = std::make_unique<ZedProject::Download>(*project, loader.storage);
    if (!action->init()) abort();
    action->filesOfInterest.resize(project->zep.files.size());
    for (size_t i = 0; i < project->zep.files.size(); i++) action->filesOfInterest.set(i);
  }
  ~Setup()
  {
    action.reset();
    project.reset();
  }
};

// The "pieces" text of bencoded bytes that form a dictionary, taken as an entry the way the download takes it (of
// a key given twice, the entry keeps one); false without one.
bool pieces_of(const std::vector<char> &bytes, std::string &out)
{
  lt::error_code ec;
  lt::bdecode_node node = lt::bdecode(lt::span<const char>(bytes.data(), long(bytes.size())), ec);
  if (ec || node.type() != lt::bdecode_node::dict_t) return false;
  lt::entry dict;
  dict = node;
  const lt::entry *pieces = dict.find_key("pieces");
  if (!pieces || pieces->type() != lt::entry::string_t) return false;
  out = pieces->string();
  return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quiet_downloader_log();
  static Setup s;
  const std::vector<char> input(data, data + size);
  if (!ZeFs::saveFile(zed_get_resume_file_path(s.project->zepPath), input)) abort();
  std::vector<char> out;
  if (s.action->getResumeInfo(out))
  {
    lt::error_code ec;
    lt::bdecode_node node = lt::bdecode(lt::span<const char>(out.data(), long(out.size())), ec);
    if (ec || node.type() != lt::bdecode_node::dict_t) abort();
    lt::bdecode_node savePath = node.dict_find("save_path");
    if (savePath && savePath.string_value() != s.game.base().str()) abort();
    std::string before, after;
    if (pieces_of(input, before) && pieces_of(out, after))
    {
      if (before.size() != after.size()) abort();
      for (size_t i = 0; i < before.size(); i++)
        if (after[i] != before[i] && after[i] != 0) abort();
    }
  }
  if (!s.kept.unchanged()) abort();
  return 0;
}
