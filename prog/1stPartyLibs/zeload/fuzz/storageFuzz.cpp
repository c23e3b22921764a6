// libFuzzer target: any bytes as a record file of the cross-project file database, the bencoded text "6:@GAME@"
// standing for the path of a scratch game folder that holds a manifest and its files. Loading only reads the
// folders the records name and deletes only a record it refused: a record stays exactly when its folder was
// registered, every other file of the database and of the game stays as it was, and a lookup finds only files of
// a registered folder.
#include "fuzzProject.h"

#include <zeload/zedStorage.h>
#include <zeload/zedUtils.h>

namespace
{
constexpr const char *RECORD = "0123456789abcdef0123456789abcdef01234567";

struct Setup
{
  ScratchFolder scratch{"zedStorageFuzz"};
  ZePath game = scratch.path("game"), config = scratch.path("config");
  FolderSnapshot kept{write_fuzz_game(game)};
};

std::string with_game(const uint8_t *data, size_t size, const std::string &game)
{
  const std::string placeholder = "6:@GAME@", path = std::to_string(game.size()) + ":" + game;
  std::string text((const char *)data, size);
  for (size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += path.size())
    text.replace(at, placeholder.size(), path);
  return text;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quiet_downloader_log();
  static Setup s;
  ZeFs::removeTree(s.config, true);
  ZedStorage storage(s.config);
  const ZePath projectFolder(storage.dbFolder.str() + "/game");
  const ZePath record(projectFolder.str() + "/" + RECORD), notes(projectFolder.str() + "/notes.txt");
  ZeFs::createTree(projectFolder);
  if (!ZeFs::saveFile(record, with_game(data, size, s.game.str())) || !ZeFs::saveFile(notes, std::string("mine")))
    abort();

  storage.loadProjectZeps("game");

  if (ZeFs::fileExists(record) != (storage.folders.size() == 1) || storage.folders.size() > 1) abort();
  std::vector<char> bytes;
  if (!ZeFs::loadFile(notes, bytes) || std::string(bytes.begin(), bytes.end()) != "mine") abort();
  if (!s.kept.unchanged()) abort();
  for (const auto &[hash, records] : storage.files)
    for (const ZedStorage::File &r : records)
    {
      if (r.folder >= storage.folders.size()) abort();
      const ZePath found = storage.findFile(
          hash, ZePath(), uint64_t(ZeFs::getFileSize(ZePath(storage.folders[r.folder].folder, r.path))));
      if (!found.str().empty() && !storage.folders[r.folder].folder.isRootOf(found)) abort();
    }
  return 0;
}
