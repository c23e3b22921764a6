// Tests of the pack and tag selection: request files in the packs folder, all packs with priorities, enabled tags,
// partial packs looked up on disk, the size sums, and the pack file names.
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedLoader.h>
#include <zeload/zedUtils.h>
#include <zenmo2/zeFs.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

namespace
{
// a.txt outside every pack; packs hq, voice and a.b; a zip-packed archive (tag "bin") in pack hq.
const char *GAME = R"({"project": "game", "zepFileVersion": "7",
  "files": [{"path": "a.txt", "content": "alpha"},
            {"path": "hq/t.dds", "content": "texture"},
            {"path": "hq/pak.zip", "zip": [["in/one.txt", "12345"], ["in/two.txt", "1234567890"]]},
            {"path": "voice/v.ogg", "content": "voice!"},
            {"path": "ab/x.bin", "content": "xx"}],
  "tags": {"pack_hq": {"": ["hq/*"]}, "pack_voice": {"": ["voice/*"]}, "pack_a.b": {"": ["ab/*"]},
           "bin": {"": ["hq/pak.zip"]}}})";

// Gives each test a project whose manifest is GAME, already loaded from a fresh folder. The tests
// change the selection of packs and tags and then read it back through enabled(), the sums or the
// project's own sets.
class PacksTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The manifest must be on disk before initZep(), which is told to reuse the file it finds
    // there.
    write_zep(GAME, dir / "game.zep");
    ASSERT_TRUE(project->initZep(ZedProject::ZEP_REUSE));
  }
  // The paths of the enabled files, sorted.
  std::vector<std::string> enabled()
  {
    std::vector<std::string> paths;
    // Asks the project about each manifest index, so the result reflects tags, partial packs and
    // the files on disk at the moment of the call.
    for (size_t i = 0; i < project->zep.files.size(); i++)
      if (project->isFileEnabled(i)) paths.push_back(project->zep.files[i].path.str());
    // Manifest order is not part of what the tests check, so the expected lists are written in
    // sorted order.
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  int64_t sizeOf(std::vector<const char *> packs)
  {
    return project->getPacksFilesSize(packs.data(), uint32_t(packs.size()));
  }

  // The order of the members matters: the project is built from the loader, the folder and the
  // client, so it comes last and is destroyed first.
  TempDir dir;
  RecordingClient client;
  LogCapture log;
  ZedLoader loader{ZePath()}; // without the file database
  std::unique_ptr<ZedProject> project = std::make_unique<ZedProject>(loader, "game", ZePath(dir.path()), &client);
};

TEST_F(PacksTest, RequestFilesInThePacksFolder)
{
  const ZePath packs(dir / "packs");
  // The extension carries the kind of request: rq2 asks for the whole pack, rqp for a partial one.
  // The content "1" plays no part in the expectations.
  ASSERT_TRUE(zed_write_pack_file(packs, "hq", "rq2", "1"));
  ASSERT_TRUE(zed_write_pack_file(packs, "voice", "rqp", "1"));
  ASSERT_TRUE(zed_write_pack_file(packs, "a.b", "rq2", "1"));
  dir.write("packs/sub/deep.rq2", "1"); // not directly in the folder
  // For a request the extension is appended to the full pack name, but for "ver" it replaces what
  // follows the dot: a.b gives a.b.rq2 and a.ver. Code that looks for either file has to go
  // through zed_pack_file_path().
  EXPECT_EQ(zed_pack_file_path(packs, "a.b", "rq2").str(), dir / "packs/a.b.rq2");
  EXPECT_EQ(zed_pack_file_path(packs, "a.b", "ver").str(), dir / "packs/a.ver") << "the version file's own rule";
  EXPECT_EQ(zed_pack_file_path(packs, "hq", "ver").str(), dir / "packs/hq.ver");

  // The scan fills three sets: full requests go into enabledPacks and, with the prefix "pack_",
  // into enabledTags, while partial ones go only into partialPackTags. The request in the
  // subfolder is not picked up.
  project->setPacksFolder(packs.str().c_str());
  EXPECT_EQ(project->enabledPacks, (ZeStr::StringISet{"a.b", "hq"}));
  EXPECT_EQ(project->enabledTags, (ZeStr::StringISet{"pack_a.b", "pack_hq"}));
  EXPECT_EQ(project->partialPackTags, (ZeStr::StringISet{"pack_voice"}));
  EXPECT_TRUE(log.contains("Looking for content pack requests in " + packs.str()));
  EXPECT_TRUE(log.contains("Found pack request " + dir / "packs/a.b.rq2"));
  EXPECT_TRUE(log.contains("Found partial pack request " + dir / "packs/voice.rqp"));
  EXPECT_EQ(enabled(), (std::vector<std::string>{"a.txt", "ab/x.bin", "hq/pak.zip", "hq/t.dds"}))
      << "voice/v.ogg is partial and not on disk";

  // A second scan of a folder without requests keeps the partial tags; an empty one clears nothing.
  ASSERT_TRUE(ZeFs::createTree(ZePath(dir / "empty")));
  project->setPacksFolder((dir / "empty").c_str());
  EXPECT_TRUE(project->enabledPacks.empty());
  EXPECT_EQ(project->partialPackTags, (ZeStr::StringISet{"pack_voice"}));
  project->enablePack("hq");
  project->setPacksFolder("");
  EXPECT_TRUE(log.contains("Content packs list clear"));
  EXPECT_EQ(project->enabledPacks, (ZeStr::StringISet{"hq"}));

  // Once all packs are asked for, setPacksFolder() still stores the folder but reads no requests,
  // so a.b.rq2 has no effect and the earlier "hq" remains.
  project->enableAllPacks();
  project->setPacksFolder(packs.str().c_str());
  EXPECT_EQ(project->packsFolder, packs);
  EXPECT_EQ(project->enabledPacks, (ZeStr::StringISet{"hq"})) << "all packs: no scan";

  std::string version;
  // Written and read under the same shortened name, a.ver. Reading the version of a pack without
  // such a file fails.
  ASSERT_TRUE(zed_write_pack_file(packs, "a.b", "ver", "7"));
  ASSERT_TRUE(zed_read_pack_version(packs, "a.b", version));
  EXPECT_EQ(version, "7");
  EXPECT_EQ(read_file(dir / "packs/a.ver"), "7");
  EXPECT_FALSE(zed_read_pack_version(packs, "voice", version));
}

TEST_F(PacksTest, AllPacksPrioritiesAndTags)
{
  // Pack names compare without case but priorities do not: "HQ" and "hq" are one enabled pack yet
  // two priority keys. The manifest spells the pack "hq", so the 0 stored under that spelling is
  // the one that counts below. A null name adds no key.
  project->enablePack("HQ");
  project->enablePack("hq");
  EXPECT_EQ(project->enabledPacks.size(), 1u) << "one pack without case";
  project->setPackPriority("HQ", 1);
  project->setPackPriority("hq", 0);
  project->setPackPriority(nullptr, 3);
  EXPECT_EQ(project->packPriorities, (std::map<std::string, uint32_t>{{"HQ", 1}, {"hq", 0}})) << "two priorities";

  project->enabledPacks.clear();
  project->enableTag("special");
  project->enableAllPacks();
  // Rebuilds both sets from the manifest's tags that start with "pack_". The tag "bin" therefore
  // gives no pack, and "special", enabled by hand, is lost.
  project->doEnableAllPacks();
  EXPECT_EQ(project->enabledPacks, (ZeStr::StringISet{"a.b", "voice"})) << "hq has priority 0";
  EXPECT_EQ(project->enabledTags, (ZeStr::StringISet{"pack_a.b", "pack_voice"})) << "the tag is dropped";

  // A pack without a priority is enabled; only an explicit 0 keeps it out.
  project->packPriorities.clear();
  project->doEnableAllPacks();
  EXPECT_EQ(project->enabledPacks, (ZeStr::StringISet{"a.b", "hq", "voice"}));

  project->downloadOnlyPackFiles();
  // Tags decide which files are enabled, not enabledPacks, which still lists hq and a.b here. In
  // this mode a.txt, which lies outside every pack, drops out as well.
  project->enabledTags = {"pack_voice"};
  EXPECT_EQ(enabled(), std::vector<std::string>{"voice/v.ogg"}) << "pack files only";
  project->enableTag("pack_a.b");
  EXPECT_EQ(enabled(), (std::vector<std::string>{"ab/x.bin", "voice/v.ogg"}));

  // The manifest is still loaded in memory, but doEnableAllPacks() wants the file on disk and logs
  // its absence.
  ASSERT_EQ(::unlink((dir / "game.zep").c_str()), 0);
  log.clear();
  project->doEnableAllPacks();
  EXPECT_TRUE(log.contains("Couldn't enable all packs due to " + dir / "game.zep" + " file is missing"));
}

TEST_F(PacksTest, PartialPacksAreLookedUpOnDisk)
{
  // A file of a partial pack is enabled only if a copy already exists, in the game folder or in
  // the cache folder. The cache folder is given as a relative name and lies inside the game
  // folder.
  struct
  {
    const char *name;
    const char *where; // relative to the folder, or null
    bool cache;
    bool enabled;
  } cases[] = {{"in the game folder", "voice/v.ogg", false, true},
               {"in the cache folder", "cache/voice/v.ogg", true, true},
               {"in neither", nullptr, true, false}};
  for (const auto &c : cases)
  {
    TempDir game;
    write_zep(GAME, game / "game.zep");
    // The copy has to be in place before the first isFileEnabled() call, which looks for it.
    if (c.where) game.write(c.where, "voice!");
    LogCapture lines;
    ZedProject other(loader, "game", ZePath(game.path()), &client);
    if (c.cache) other.setCacheFolder("cache");
    ASSERT_TRUE(other.initZep(ZedProject::ZEP_REUSE));
    other.enablePartialPack("voice");
    // The search has no bound of its own: it relies on GAME listing voice/v.ogg.
    uint64_t index = 0;
    while (other.zep.files[index].path.str() != "voice/v.ogg") index++;
    EXPECT_EQ(other.isFileEnabled(index), c.enabled) << c.name;
    // Asked a second time on purpose: the answer must stay the same and the log line must not be
    // repeated.
    EXPECT_EQ(other.isFileEnabled(index), c.enabled) << c.name;
    std::vector<std::string> pieces = lines.redirected();
    EXPECT_EQ(std::count(pieces.begin(), pieces.end(), "Additional download voice/v.ogg"), c.enabled ? 1 : 0)
        << c.name << ": logged once";
  }
}

TEST_F(PacksTest, SizeSums)
{
  // The packed size depends on how the zip was built, so it is read from the manifest. The
  // unpacked part is fixed by GAME: 5 + 10 = 15 bytes.
  const ZedZep::File *archive = nullptr;
  for (const ZedZep::File &file : project->zep.files)
    if (file.path.str() == "hq/pak.zip") archive = &file;
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(archive->unpackable);
  const int64_t zipped = archive->size + 15; // the archive and its 15 unpacked bytes
  // "-" stands for the files outside every pack, here the 5 bytes of a.txt. Pack hq is the 7 bytes
  // of "texture" plus the archive counted packed and unpacked; voice adds 6 and a.b adds 2. Naming
  // hq twice in different case does not count it twice.
  EXPECT_EQ(sizeOf({"-"}), 5);
  EXPECT_EQ(sizeOf({"hq"}), 7 + zipped);
  EXPECT_EQ(sizeOf({"HQ", "voice", "hq"}), 7 + zipped + 6) << "each file once";
  EXPECT_EQ(sizeOf({"-", "a.b"}), 5 + 2);
  EXPECT_EQ(sizeOf({}), 0);
  EXPECT_EQ(project->getPackFilesSize("hq"), 7 + zipped);
  EXPECT_EQ(project->getPackFilesSize("-"), 0) << "no special meaning";
  EXPECT_EQ(project->getPackFilesSize(nullptr), 0);
}

TEST_F(PacksTest, SamePacksAsAnotherProject)
{
  TempDir otherDir;
  ZedProject other(loader, "game", ZePath(otherDir.path()), &client);
  // The other project has no manifest loaded; its sets alone are enough for useSamePacks(). They
  // replace the enabled packs and tags, partial packs stay as they were, and a null project
  // changes nothing.
  other.enablePack("voice");
  other.enableTag("extra");
  project->enablePartialPack("hq");
  project->useSamePacks(&other);
  EXPECT_EQ(project->enabledPacks, (ZeStr::StringISet{"voice"}));
  EXPECT_EQ(project->enabledTags, (ZeStr::StringISet{"extra", "pack_voice"}));
  EXPECT_EQ(project->partialPackTags, (ZeStr::StringISet{"pack_hq"})) << "kept";
  project->useSamePacks(nullptr);
  EXPECT_EQ(project->enabledPacks, (ZeStr::StringISet{"voice"}));
}
} // namespace
