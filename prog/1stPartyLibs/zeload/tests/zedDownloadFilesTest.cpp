// Tests of the download action's file operations, run in a mount namespace of their own (see inMountns.sh): the
// cleanup into ".obsolete", lookups, writable files, copies from another project, and unpacking against Debian
// zip/unzip, with a full tmpfs and an unprivileged user where root would not see the fault.
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zeload/zedUtils.h>
#include <zenmo2/zeFs.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a test body;
// in a helper it would end only the helper. The variable's text becomes the reason shown for the
// skip.
#define SKIP_WITHOUT_MOUNTS()                                                                                          \
  if (const char *why = getenv("ZELOAD_MOUNTNS_REFUSED")) GTEST_SKIP() << why

// A project over `dir`/"game" holding the manifest (written from the description, its files below the game folder
// when `withFiles`), with a recording client and a download action set up on it.
struct Fixture
{
  // Runs the set-up in the order its parts depend on: the manifest must be on disk before the
  // project and action read it, and the project must exist before the action is built on it. A
  // test can therefore change the project's fields afterwards and call the action's steps one at a
  // time.
  Fixture(const std::string &description, bool withFiles, ZedStorage *database = nullptr) : game(dir / "game")
  {
    // Writing .keep is what brings the game folder into being for write_zep. It goes again once
    // game.zep is there, or tree() would list it in each result.
    dir.write("game/.keep", "");
    write_zep(description, game + "/game.zep", withFiles ? game : "");
    ZeFs::removeFile(ZePath(game + "/.keep"));
    project = std::make_unique<ZedProject>(loader, "game", ZePath(game), &client);
    // A database passed in has to outlive the fixture: folders registered in it after this point
    // still reach the action, as CopiesFromAnotherProject relies on.
    action = std::make_unique<ZedProject::Download>(*project, database ? *database : loader.storage);
    // EXPECT rather than ASSERT: a fatal gtest assertion returns from the function with a value,
    // which does not compile in a constructor.
    EXPECT_TRUE(action->init());
    // The project empties ".obsolete" once on its own thread: done before the test parks files there.
    EXPECT_TRUE(project->obsoleteCleaner.doneEvent.wait(20000));
  }
  ~Fixture()
  {
    // The action works on the project it was built from, so it has to go first.
    action.reset();
    project.reset();
  }
  // Relies on the project's construction having sent its one event already: with an empty list,
  // erasing the first element would be undefined.
  std::vector<std::string> events()
  {
    std::vector<std::string> all = client.snapshot();
    all.erase(all.begin()); // the construction's "state 0 0"
    return all;
  }
  // The storage with every manifest file complete in the game folder, as a torrent that finished leaves it.
  void placeFiles()
  {
    // Sets only the completion bits, by manifest index. The bytes themselves have to be there
    // already, so tests that call this build the fixture with withFiles set.
    LtDisk &disk = *project->disk;
    disk.init(4, project->ltEvents.get());
    for (size_t i = 0; i < project->zep.files.size(); i++) disk.filesComplete.set(i);
  }

  // The member order matters: game is initialised from dir, and the project is built on loader and
  // client, so these come earlier and, as members are destroyed in reverse, outlive it.
  TempDir dir;
  std::string game;
  ZedLoader loader{ZePath()}; // without the file database
  RecordingClient client;
  std::unique_ptr<ZedProject> project;
  std::unique_ptr<ZedProject::Download> action;
};

// The entries below a folder as find lists them (links not followed), sorted; ".obsolete" entries without their
// random suffix.
std::vector<std::string> tree(const std::string &folder)
{
  // Folders are left out by "! -type d", so an empty one does not show, while a symbolic link
  // shows as an entry itself. Each name ends in a newline, so nothing is left in line after the
  // loop; a name with a newline in it would be split.
  std::vector<std::string> names;
  std::string line;
  for (char c : run_command("cd " + shell_quote(folder) + " && find . -mindepth 1 ! -type d -printf '%P\\n' | sort"))
    if (c != '\n')
      line += c;
    else
    {
      // Cuts at the last dot: ".obsolete/top.tmp.1" becomes ".obsolete/top.tmp". An entry parked
      // without a suffix would lose its own extension instead. Only the top folder counts, so
      // "sub/.obsolete/z.tmp" keeps its full name.
      if (line.rfind(".obsolete/", 0) == 0) line = line.substr(0, line.rfind('.'));
      names.push_back(line);
      line.clear();
    }
  // The shell's sort follows the locale, and cutting suffixes can change the order as well.
  // Sorting again by byte value gives the order the expected lists are written in.
  std::sort(names.begin(), names.end());
  return names;
}

std::string log_text(LogCapture &log)
{
  std::string text;
  for (const std::string &line : log.redirected()) text += line;
  return text;
}

// Counts lines, not occurrences: a line holding the text twice counts once.
size_t count_lines(LogCapture &log, const std::string &text)
{
  std::vector<std::string> lines = log.redirected();
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string &line) { return line.find(text) != std::string::npos; }));
}

// Listed: a.tmp, data/b.bin and pak.zip (its entry in/one.txt unpacked beside it).
const char *const LISTED = R"({"project": "game", "zepFileVersion": "3", "files": [
    {"path": "a.tmp", "content": "a"}, {"path": "data/b.bin", "content": "b"},
    {"path": "pak.zip", "zip": [["in/one.txt", "one"]]}], "tags": {"bin": {"": ["pak.zip"]}}})";

// Each case gets a fresh game folder with the same strays and links, runs the cleanup with its own
// masks, then compares three things: what stayed, what was parked in ".obsolete", and what was
// logged.
TEST(FileOperationsTest, CleanupTable)
{
  using Names = std::vector<std::string>;
  // Left holds the entries expected outside ".obsolete", obsolete the parked ones without their
  // suffix. In logs, GAME stands for the game folder, whose path is known only when the test runs.
  struct Case
  {
    const char *name;
    std::set<std::string> masks, ignore;
    Names left, obsolete, logs;
  };
  // The 14 entries outside the top ".obsolete": four that come with the manifest (in/one.txt
  // through pak.zip), seven strays and three links. They are in byte order, as tree() returns
  // them.
  const Names all = {
      "a.tmp",     "data/b.bin",      "docs",       "in/one.txt", "in/stray.txt", "keep/y.tmp",          "loop/l.tmp",
      "loop/self", "old/deep/o2.bin", "old/o1.tmp", "olddocs",    "pak.zip",      "sub/.obsolete/z.tmp", "x.tmp"};
  const Case cases[] = {
      {"no mask moves nothing", {}, {}, all, {".obsolete/top.tmp"}, {}},
      {"masks with an ignore mask",
       {"*.tmp", "old", "in/*", "olddocs"},
       {"keep/*"},
       {"a.tmp", "data/b.bin", "docs", "in/one.txt", "keep/y.tmp", "loop/self", "olddocs", "pak.zip"},
       {".obsolete/l.tmp", ".obsolete/o1.tmp", ".obsolete/o2.bin", ".obsolete/stray.txt", ".obsolete/top.tmp",
        ".obsolete/x.tmp", ".obsolete/z.tmp"},
       {"Obsolete folder GAME/old removed", "Symlink GAME/loop/self pointing to GAME/loop was already cleaned up",
        "Symlink GAME/docs leads out of GAME, not cleaned", "Symlink GAME/olddocs leads out of GAME, not cleaned"}},
  };
  for (const Case &c : cases)
  {
    Fixture f(LISTED, true);
    TempDir outside;
    outside.write("secret.tmp", "mine");
    // These are written after the fixture has waited for the project's own emptying of
    // ".obsolete"; otherwise top.tmp.1 could vanish with it. That name carries a suffix already
    // because tree() cuts one off.
    for (const char *name : {"x.tmp", "keep/y.tmp", "sub/.obsolete/z.tmp", ".obsolete/top.tmp.1", "old/o1.tmp",
                             "old/deep/o2.bin", "in/stray.txt", "loop/l.tmp"})
      write_file(f.game + "/" + name, name);
    // A link to its own parent folder: a walk that followed it would go round in circles. The
    // other two lead to a folder whose secret.tmp matches "*.tmp", so following them would move a
    // file that is not the game's.
    ASSERT_EQ(symlink((f.game + "/loop").c_str(), (f.game + "/loop/self").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (f.game + "/docs").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (f.game + "/olddocs").c_str()), 0);
    f.project->cleanupMasks = c.masks;
    f.project->cleanupIgnoreMasks = c.ignore;
    LogCapture log;
    f.action->cleanupAfterDownload();
    Names left, obsolete;
    for (const std::string &name : tree(f.game)) (name.rfind(".obsolete/", 0) == 0 ? obsolete : left).push_back(name);
    // game.zep is in the folder in each case, so it is dropped here instead of being repeated in
    // the table.
    left.erase(std::remove(left.begin(), left.end(), "game.zep"), left.end());
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(obsolete, c.obsolete) << c.name << ": parked flat";
    EXPECT_EQ(tree(outside.path()), Names{"secret.tmp"}) << c.name << ": nothing leaves the linked folder";
    for (std::string line : c.logs)
    {
      // Replaces each GAME in turn, since a line can hold two, as the one about loop/self does.
      // The loop ends only when none is left, so the folder's path must not contain the word
      // itself.
      for (size_t at; (at = line.find("GAME")) != std::string::npos;) line.replace(at, 4, f.game);
      EXPECT_TRUE(log.contains(line)) << c.name << ": " << line;
    }
  }
}

TEST(FileOperationsTest, MaskedFolderWithAKeptFileStays)
{
  // The mask names the folder data as a whole, yet the decision is made file by file: the unlisted
  // stray.bin is parked, while the listed b.bin stays and keeps its folder in place.
  Fixture f(LISTED, true);
  write_file(f.game + "/data/stray.bin", "s");
  f.project->cleanupMasks = {"data"};
  LogCapture log;
  f.action->cleanupAfterDownload();
  EXPECT_TRUE(file_exists(f.game + "/data/b.bin"));
  EXPECT_FALSE(file_exists(f.game + "/data/stray.bin")) << "moved all the same";
  EXPECT_FALSE(log.contains("Obsolete folder")) << "a folder with a listed file is not removed";
}

// The update's stat pass looks at each file through its opened folder: it sees what a look at the whole path sees,
// the game folder first, then the cache, through a linked folder, past a folder that is a file or missing.
TEST(FileOperationsTest, UpdateStatPassSeesAsWholePathsDo)
{
  // Nothing is written from the description, so the test places each file itself, with contents of
  // different lengths. The size seen then tells which copy was found, whatever size the manifest
  // gives.
  Fixture f(R"({"project": "game", "zepFileVersion": "3", "files": [
      {"path": "a.bin", "content": "a"}, {"path": "data/b.bin", "content": "bb"},
      {"path": "only/c.bin", "content": "ccc"}, {"path": "gone/d.bin", "content": "d"},
      {"path": "link/e.bin", "content": "e"}, {"path": "file/f.bin", "content": "f"},
      {"path": "data/g.bin", "content": "g"}]})",
            false);
  f.project->cacheFolder = ZePath(f.dir / "cache");
  f.dir.write("game/a.bin", "a");
  f.dir.write("game/data/b.bin", "bb");
  // Ten bytes here against two in the game folder: a size of 2 for data/b.bin proves that the
  // game's copy won.
  f.dir.write("cache/data/b.bin", "cache copy");
  f.dir.write("cache/only/c.bin", "ccc");
  f.dir.write("elsewhere/e.bin", "linked");
  ASSERT_EQ(symlink((f.dir / "elsewhere").c_str(), (f.game + "/link").c_str()), 0);
  f.dir.write("game/file", "a file where a folder should be");
  f.dir.write("cache/data/g.bin", "g in the cache beside b in the game");

  ZedProject::Update update(*f.project, f.loader.storage);
  ASSERT_TRUE(update.init());
  std::vector<char> locked;
  const std::vector<ZedProject::Update::FileStat> seen = update.statFiles(&locked);
  ASSERT_EQ(seen.size(), 7u);
  for (size_t i = 0; i < seen.size(); i++)
  {
    // The reference look: a plain stat of the whole path, first in the game folder, then in the
    // cache. A file found in neither ends with the cache path and inCache set, and statFiles has
    // to report just that, as for gone/d.bin.
    const std::string relative = f.project->zep.files[i].path.str();
    struct stat st;
    std::string path = f.game + "/" + relative;
    bool inCache = false, present = stat(path.c_str(), &st) == 0;
    if (!present)
    {
      path = f.dir / ("cache/" + relative);
      inCache = true;
      present = stat(path.c_str(), &st) == 0;
    }
    EXPECT_EQ(seen[i].present, present) << relative;
    EXPECT_EQ(seen[i].inCache, inCache) << relative;
    EXPECT_EQ(seen[i].path.str(), path) << relative;
    if (present)
    {
      EXPECT_EQ(seen[i].size, int64_t(st.st_size)) << relative;
      EXPECT_EQ(seen[i].time, int64_t(st.st_mtime)) << relative;
    }
    EXPECT_EQ(bool(locked[i]), ZedProject::Download::lacksWriteAccess(ZePath(path))) << relative;
  }
  // What each file's look found, by path: present in the game (g), in the cache (c), or nowhere (-).
  std::map<std::string, std::string> found;
  // Keyed by path, so the table does not depend on the index each file gets in the manifest.
  // Presence is tested before inCache because a missing file has inCache set too: gone/d.bin gives
  // "-0", while data/g.bin, 35 bytes in the cache, gives "c35".
  for (size_t i = 0; i < seen.size(); i++)
    found[f.project->zep.files[i].path.str()] =
        (seen[i].present ? seen[i].inCache ? "c" : "g" : "-") + std::to_string(seen[i].size);
  const std::map<std::string, std::string> expected = {
      {"a.bin", "g1"},      {"data/b.bin", "g2"}, {"data/g.bin", "c35"}, {"file/f.bin", "-0"},
      {"gone/d.bin", "-0"}, {"link/e.bin", "g6"}, {"only/c.bin", "c3"}};
  EXPECT_EQ(found, expected);
}

TEST(FileOperationsTest, LookupsFoldersAndTheResumeFile)
{
  Fixture f(LISTED, false);
  ZedProject::Download &a = *f.action;
  LogCapture log;
  EXPECT_EQ(a.getFileIdxByPath(ZePath(std::string("data/b.bin"))), 1u);
  EXPECT_EQ(a.getFileIdxByPath(ZePath(f.game + "/pak.zip")), 2u) << "a full path below the game folder";
  EXPECT_EQ(a.getFileIdxByPath(ZePath(std::string("none.bin"))), SIZE_MAX);
  EXPECT_TRUE(log.contains("File none.bin not found in " + f.game + "/game.zep"));

  f.project->additionalFiles = {ZePath(std::string("ghost.bin")), ZePath(std::string("data/b.bin"))};
  // data/b.bin, index 1, is taken out of the files of interest, which makes it a file that can be
  // added. The unknown ghost.bin before it is logged and passed over without spoiling the result.
  a.filesOfInterest.clear(1);
  ZedBitset marked;
  marked.resize(3);
  marked.set(0);
  EXPECT_TRUE(a.getFileIdxToAdd(marked));
  EXPECT_TRUE(marked.test(0) && marked.test(1) && !marked.test(2)) << "bits already set are kept";
  EXPECT_TRUE(log.contains("File ghost.bin not found in "));
  // marked still has bit 1 from the call before, so the false shows that the result tells whether
  // this call found something to add, not whether bits are set.
  a.filesOfInterest.set(1);
  EXPECT_FALSE(a.getFileIdxToAdd(marked)) << "a file of interest is not added";

  EXPECT_EQ(a.getTorrentFolder().str(), f.game) << "no cache";
  f.project->cacheFolder = ZePath(f.dir / "cache/deep");
  EXPECT_EQ(a.getTorrentFolder().str(), f.dir / "cache/deep");
  EXPECT_TRUE(ZeFs::dirExists(ZePath(f.dir / "cache/deep"))) << "made when missing";
  a.seedOnly = true;
  EXPECT_EQ(a.getTorrentFolder().str(), f.game) << "seeding writes nothing";
  a.seedOnly = false;
  // A plain file where the cache's parent folder should be makes creating the folder fail. The
  // path is returned all the same and the failure only logged, so a caller cannot take the
  // returned folder as existing.
  f.dir.write("file", "");
  f.project->cacheFolder = ZePath(f.dir / "file/cache");
  EXPECT_EQ(a.getTorrentFolder().str(), f.dir / "file/cache");
  EXPECT_TRUE(log.contains("Couldn't create folder " + f.dir / "file/cache"));
  f.project->cacheFolder = ZePath(f.dir / "cache/deep");
  // The fixture wrote no game files, so the lookup misses in the game folder and goes on to the
  // cache.
  f.dir.write("cache/deep/data/b.bin", "b");
  bool inCache = false;
  EXPECT_EQ(a.getFilePathInGameOrCache(ZePath(std::string("data/b.bin")), inCache).str(),
            f.dir / "cache/deep/data/b.bin");
  EXPECT_TRUE(inCache);

  // The resume file is removed both times; the argument decides only whether that is logged.
  for (bool logged : {false, true})
  {
    log.clear();
    f.dir.write("game/game.zep.resume", "de");
    a.deleteTorrentResume(logged);
    EXPECT_FALSE(file_exists(f.game + "/game.zep.resume"));
    EXPECT_EQ(log.contains("Obsolete resume info has been removed"), logged);
  }
  log.clear();
  a.deleteTorrentResume(true);
  EXPECT_FALSE(log.contains("Obsolete resume info")) << "nothing to remove";
}

// Run as an unprivileged user by ReadOnlyFiles: root passes every mode check, so only another user sees them.
TEST(FileOperationsTest, ReadOnlyFilesChild)
{
  // Run without the variable, as part of the whole test program, it skips. ReadOnlyFiles prepares
  // the folder: a.tmp belongs to this user and data/b.bin to root, both with mode 0444, and
  // pak.zip is missing.
  const char *game = getenv("ZELOAD_READ_ONLY_FILES");
  if (!game) GTEST_SKIP() << "run by ReadOnlyFiles";
  ZedLoader loader{ZePath()};
  RecordingClient client;
  ZedProject project(loader, "game", ZePath(std::string(game)), &client);
  ZedProject::Download action(project, loader.storage);
  ASSERT_TRUE(action.init());
  LogCapture log;
  action.removeReadOnlyFromFiles();
  const std::string own = std::string(game) + "/a.tmp", foreign = std::string(game) + "/data/b.bin";
  EXPECT_EQ(access(own.c_str(), W_OK), 0);
  struct stat st;
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  // 0444 plus the owner's write bit 0200 gives 0644: once that bit makes the file writable, those
  // of group and others are not added.
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the owner's bit was enough";
  EXPECT_EQ(count_lines(log, "Couldn't add Writable attribute to " + own), 0u);
  EXPECT_EQ(count_lines(log, "Couldn't add Writable attribute to " + foreign), 3u) << "three bits, in turn";
  EXPECT_TRUE(log.contains("File " + foreign + " still isn't writable"));
  EXPECT_FALSE(log.contains("pak.zip")) << "a missing file is left alone";

  // A look made beforehand (as the update leaves it while it hashes): its files are taken as it saw them, those
  // it left out are looked at again.
  ASSERT_EQ(chmod(own.c_str(), 0444), 0);
  // An entry is 1 where write access is lacking. A missing file counts as 0, so pak.zip is not
  // taken for a locked one.
  std::vector<char> locked;
  action.findReadOnlyFiles(locked, [](size_t) { return true; });
  EXPECT_EQ(locked, (std::vector<char>{1, 1, 0})) << "a.tmp, data/b.bin, the missing pak.zip";
  {
    // The update's stat pass makes the same look alongside, for a file of no interest too.
    ZedProject::Update update(project, loader.storage);
    ASSERT_TRUE(update.init());
    // Only the stat is left out for a file of no interest: data/b.bin is still reported as locked,
    // while present stays false although the file exists.
    update.filesOfInterest.clear(1);
    std::vector<char> alongside;
    const std::vector<ZedProject::Update::FileStat> seen = update.statFiles(&alongside);
    EXPECT_EQ(alongside, locked);
    EXPECT_TRUE(seen[0].present);
    EXPECT_FALSE(seen[1].present) << "of no interest: no stat";
  }
  // The order of the two rounds matters: the first must leave a.tmp locked, and the second unlocks
  // it.
  for (const bool leftOut : {false, true})
  {
    log.clear();
    // This look claims that a.tmp is writable although its mode is 0444. In the first round the
    // claim is believed and the file stays locked; in the second its bit in readOnlyUnseen has it
    // looked at again, and it becomes writable.
    action.readOnlyLooked = {0, 1, 0};
    action.readOnlyUnseen.resize(3);
    if (leftOut) action.readOnlyUnseen.set(0);
    action.removeReadOnlyFromFiles();
    EXPECT_EQ(access(own.c_str(), W_OK) == 0, leftOut) << "seen writable, or looked at again";
    EXPECT_EQ(count_lines(log, "Couldn't add Writable attribute to " + foreign), 3u) << "seen locked";
    EXPECT_TRUE(action.readOnlyLooked.empty()) << "taken once";
  }
  // The look made beforehand was used up in the loop, so this call has to find data/b.bin locked
  // by itself.
  log.clear();
  action.removeReadOnlyFromFiles();
  EXPECT_EQ(count_lines(log, "Couldn't add Writable attribute to " + foreign), 3u) << "a look of its own";
}

TEST(FileOperationsTest, ReadOnlyFiles)
{
  ASSERT_TRUE(have_program("setpriv"));
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempDir dir;
  // Sets up both kinds of locked file for the child: a.tmp and the game folder go to user 65534,
  // while data/b.bin stays root's, so the child's chmod on it must fail. Mode 0755 on the outer
  // folder lets that user reach the game.
  const std::string game = dir / "game";
  write_zep(LISTED, dir / "game.zep");
  dir.write("game/a.tmp", "a");
  dir.write("game/data/b.bin", "b");
  run_command("cp " + shell_quote(dir / "game.zep") + " " + shell_quote(game + "/game.zep") + " && chmod 0755 " +
              shell_quote(dir.path()) + " && chown 65534:65534 " + shell_quote(game + "/a.tmp") + " " +
              shell_quote(game) + " && chmod 0444 " + shell_quote(game + "/a.tmp") + " " +
              shell_quote(game + "/data/b.bin"));
  UnprivilegedCopies copies;
  int status = -1;
  const std::string out =
      run_command("cd " + shell_quote(copies.folder()) + " && ZELOAD_READ_ONLY_FILES=" + shell_quote(game) + " " +
                      UNPRIVILEGED_SETPRIV + " " + shell_quote(copies.self()) +
                      " --gtest_filter=FileOperationsTest.ReadOnlyFilesChild 2>&1",
                  &status);
  EXPECT_EQ(status, 0) << out;
  // Exit status 0 is not enough: gtest also returns it when the filter matches no test or the
  // child skips. Only a test that really ran and passed prints this line.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  struct stat st;
  ASSERT_EQ(stat((game + "/data/b.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u) << "another user's file keeps its mode";
}

// Two registered projects sharing a file through the cross-project database: the second copies it.
TEST(FileOperationsTest, CopiesFromAnotherProject)
{
  // Fixed mtimes in the manifest let the test tell a file stamped with the manifest's time from
  // one that kept the time of copying.
  const std::string description = R"({"project": "game", "zepFileVersion": "4", "files": [
      {"path": "shared/a.bin", "size": 70000, "seed": 5, "mtime": 1600000000},
      {"path": "own.bin", "size": 10, "seed": 6, "mtime": 1600000001}]})";
  TempDir config, other;
  write_zep(description, other / "game.zep", other.path());
  // The other project is registered with a manifest that lists own.bin, but the file is gone. The
  // database may therefore know a copy that is no longer there, and prepareToDownload has to pass
  // over it.
  ZeFs::removeFile(ZePath(other / "own.bin"));
  ZedStorage database{ZePath(config.path())};
  database.registerFolder(ZePath(other.path()), "game");
  Fixture f(description, false, &database);
  database.registerFolder(ZePath(f.game), "game");
  database.loadProjectZeps("game");
  ASSERT_EQ(database.getDbSize(), 4u) << "both projects registered; a project's own copy is left out";
  LogCapture log;
  f.action->prepareToDownload();
  const std::string target = f.game + "/shared/a.bin";
  EXPECT_TRUE(log.contains("Copied " + other / "shared/a.bin" + " to " + target));
  EXPECT_TRUE(read_file(target) == read_file(other / "shared/a.bin"));
  EXPECT_EQ(ZeFs::getFileTime(ZePath(target)), 1600000000) << "the manifest's time";
  EXPECT_FALSE(file_exists(f.game + "/own.bin")) << "the other copy is gone: nothing to copy";
  std::vector<std::string> events = f.events();
  // Fatal, because front() and back() on an empty list are undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "state 3 0");
  EXPECT_EQ(std::count(events.begin(), events.end(), "state 3 0"), 1);
  EXPECT_EQ(events.back(), "progress 100");

  // An equal target stays; a differing one is replaced.
  bool reported = true;
  log.clear();
  const size_t shared = f.action->getFileIdxByPath(ZePath(target));
  ASSERT_EQ(shared, 1u) << "after own.bin";
  // The target equals the other project's copy, so the result is false and nothing is written.
  // Passing reported as true says that state 3 has been sent already, which is why the copy
  // further down adds no event.
  EXPECT_FALSE(f.action->tryStorageFile(shared, ZePath(target), reported));
  EXPECT_FALSE(log.contains("Copied"));
  write_file(target, "changed");
  EXPECT_TRUE(f.action->tryStorageFile(shared, ZePath(target), reported)) << log_text(log);
  EXPECT_TRUE(read_file(target) == read_file(other / "shared/a.bin"));
  EXPECT_EQ(f.events(), events) << "state 3 only on the first copy";

  // The database's answers found beforehand (as the update finds them while it hashes): taken as they are, once.
  const std::vector<ZePath> found = f.action->findStorageFiles();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].str().empty()) << "own.bin: none";
  EXPECT_EQ(found[1].str(), other / "shared/a.bin");
  // Makes the target differ again, so that a copy is due. If prepareToDownload asked the database
  // itself, it would find shared/a.bin and copy it.
  write_file(target, "changed");
  log.clear();
  // An empty path means that no copy was found, and a bit in storageCovered that the answer for
  // that file counts. With both bits set, the action must believe the two empty answers, and it
  // clears them after use, so the next call asks the database and copies.
  f.action->storageFound = {ZePath(), ZePath()};
  f.action->storageCovered.resize(2);
  f.action->storageCovered.set(0);
  f.action->storageCovered.set(1);
  f.action->prepareToDownload();
  EXPECT_FALSE(log.contains("Copied")) << "the answers said none";
  EXPECT_TRUE(f.action->storageFound.empty());
  f.action->prepareToDownload();
  EXPECT_TRUE(log.contains("Copied " + other / "shared/a.bin" + " to " + target)) << "asked itself";
}

// Zips the files of `src` (a tree) into `zip` with Debian zip.
void zip_tree(const std::string &src, const std::string &zip)
{
  // The cd makes the entry names relative to src, so they unpack straight into the game folder. A
  // failed ASSERT ends only this helper and the calling test goes on.
  int status = -1;
  run_command("cd " + shell_quote(src) + " && zip -X -q -r " + shell_quote(zip) + " .", &status);
  ASSERT_EQ(status, 0);
}

// One zip-packed file "pak.zip" (the bytes of `archive`) of unpack type `tag`, tolerated when `ignorable`.
std::string packed_manifest(const std::string &archive, const char *tag, bool ignorable)
{
  // The pieces close each other's braces: with "bin" and ignorable the tags read {"bin": {"":
  // ["pak.zip"]}, "ignorable": {"": ["pak.zip"]}}. The archive path goes in unescaped, so it must
  // hold no quote or backslash.
  return R"({"project": "game", "zepFileVersion": "5", "files": [{"path": "pak.zip", "from": ")" + archive +
         R"("}], "tags": {")" + tag + R"(": {"": ["pak.zip"]})" +
         (ignorable ? R"(, "ignorable": {"": ["pak.zip"]})" : "") + "}}";
}

TEST(UnpackTest, EntriesAsUnzipWritesThem)
{
  TempDir src;
  src.write("bin/run.sh", "#!/bin/sh\necho hi\n");
  // 300003 bytes with a distinct tail, so that a file cut short or put together wrongly shows up
  // in the diff.
  src.write("deep/er/data.txt", std::string(300000, 'x') + "end");
  src.write("top.txt", "top");
  zip_tree(src.path(), src / "pak.zip");
  Fixture f(packed_manifest(src / "pak.zip", "exe", false), true);
  EXPECT_TRUE(f.action->packCompleteAction("-"));
  int status = -1;
  run_command("mkdir " + shell_quote(f.dir / "ref") + " && unzip -q -d " + shell_quote(f.dir / "ref") + " " +
                  shell_quote(src / "pak.zip"),
              &status);
  ASSERT_EQ(status, 0);
  // pak.zip and game.zep are excluded because the reference folder holds only the entries. diff
  // compares contents, not modes, so the execute bits are checked separately below.
  const std::string diff = run_command(
      "diff -r -x pak.zip -x game.zep " + shell_quote(f.game) + " " + shell_quote(f.dir / "ref") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << diff;
  struct stat st;
  ASSERT_EQ(stat((f.game + "/deep/er/data.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u) << "type 2 marks every entry executable";
  EXPECT_EQ(f.events().front(), "file pak.zip") << "reported, then unpacked";
}

TEST(UnpackTest, FailuresAndTolerance)
{
  TempDir src;
  src.write("not.zip", "not a zip at all");
  for (bool ignorable : {false, true})
  {
    Fixture f(packed_manifest(src / "not.zip", "bin", ignorable), true);
    f.placeFiles();
    EXPECT_EQ(f.action->torrentCompleteAction(), ignorable) << ignorable;
    // Taken before packCompleteAction runs, so the count covers the errors of
    // torrentCompleteAction alone.
    std::vector<std::string> events = f.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "error 6"), ignorable ? 0 : 1) << ignorable;
    EXPECT_TRUE(f.action->packCompleteAction("-") == ignorable) << "pack completion too";
  }
}

// Archives whose entries point outside the game folder write nothing there.
TEST(UnpackTest, EntriesLeavingTheGameFolder)
{
  // Shared by the cases: it has to be empty after each of them, so whatever one case let through
  // would show.
  TempDir outside;
  struct Case
  {
    // The python text is the body of the with block: z is the open archive and sys.argv[2] the
    // path of the outside folder.
    const char *name, *python;
  };
  // The upper 16 bits of external_attr hold the Unix mode, and 0o120777 is that of a symbolic
  // link, whose target is the entry's content. Entry l thus points to the outside folder, and l/y
  // would land there if it were written through the link.
  const Case cases[] = {
      {"climbing name", "z.writestr('../x', 'x')"},
      {"absolute name", "z.writestr('/x', 'x')"},
      {"link entry, then a file through it",
       "i = zipfile.ZipInfo('l'); i.external_attr = (0o120777 << 16); z.writestr(i, sys.argv[2]); "
       "z.writestr('l/y', 'y')"},
  };
  for (const Case &c : cases)
  {
    TempDir src;
    run_command(
        std::string(SYSTEM_PYTHON) + " -c " +
        shell_quote("import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n    " + std::string(c.python)) +
        " " + shell_quote(src / "bad.zip") + " " + shell_quote(outside.path()));
    ASSERT_TRUE(file_exists(src / "bad.zip")) << c.name;
    Fixture f(packed_manifest(src / "bad.zip", "bin", false), true);
    f.action->packCompleteAction("-");
    EXPECT_EQ(tree(outside.path()), std::vector<std::string>{}) << c.name;
    // "../x" taken from the game folder would end up here. For the absolute name the content is
    // compared as well, since a machine may have a /x of its own.
    EXPECT_FALSE(file_exists(f.dir / "x")) << c.name;
    EXPECT_FALSE(file_exists("/x") && read_file("/x") == "x") << c.name;
  }
}

// Free space exactly the entry's size is too little: code 2, "space" rather than "unzip"; a page more is enough.
TEST(UnpackTest, FreeSpaceEqualToTheEntryIsShort)
{
  SKIP_WITHOUT_MOUNTS();
  // Ten pages of 4096 bytes. A tmpfs hands out whole pages, so its free space can be set to
  // exactly this figure.
  constexpr int64_t entry = 40960;
  TempDir src;
  src.write("big.bin", std::string(size_t(entry), 'z'));
  zip_tree(src.path(), src / "pak.zip");
  for (int64_t extra : {int64_t(0), int64_t(4096)})
  {
    // Built without files: the game folder is moved to the small tmpfs below, and the archive is
    // copied there by hand.
    Fixture f(packed_manifest(src / "pak.zip", "bin", false), false);
    const std::string disk = f.dir / "disk";
    int status = -1;
    run_command("mkdir -p " + shell_quote(disk) + " && mount -t tmpfs -o size=1m tmpfs " + shell_quote(disk), &status);
    ASSERT_EQ(status, 0);
    f.project->gameFolder = ZePath(disk);
    run_command("cp " + shell_quote(src / "pak.zip") + " " + shell_quote(disk + "/pak.zip"));
    // Leaves exactly entry + extra bytes free. With 1044480 bytes free, the filler takes 1003520
    // for extra 0 and 999424 for extra 4096.
    const int64_t fill = int64_t(ZeFs::getFreeDiskSpace(ZePath(disk))) - entry - extra;
    ASSERT_GT(fill, 0);
    write_file(disk + "/fill", std::string(size_t(fill), 'f'));
    // Checks that the filler took just the space worked out for it; otherwise the case would not
    // sit on the boundary.
    ASSERT_EQ(int64_t(ZeFs::getFreeDiskSpace(ZePath(disk))), entry + extra);
    const bool done = f.action->packCompleteAction("-");
    std::vector<std::string> events = f.events();
    EXPECT_EQ(done, extra > 0) << extra;
    EXPECT_EQ(std::count(events.begin(), events.end(), "error 2"), extra ? 0 : 1) << extra;
    EXPECT_EQ(file_exists(disk + "/big.bin"), extra > 0) << extra;
    // The mount point lies in the fixture's own folder, and a folder with something mounted on it
    // cannot be removed, so this comes before the fixture goes.
    run_command("umount " + shell_quote(disk));
  }
}

// The contents cache on a file system of its own (a tmpfs): a move into or out of it is a copy put beside the target
// with the file's mode and time and renamed over it, then the source removed; no copy is left behind.
TEST(FileOperationsTest, CacheMovesAcrossFileSystems)
{
  SKIP_WITHOUT_MOUNTS();
  TempDir dir;
  const std::string game = dir / "game", cache = game + "/game_zepcache";
  write_file(game + "/data/a.bin", "the bytes");
  int status = -1;
  // Mode 751 and a time in the past are values a newly made file would not get by itself, so
  // finding them after the move proves they were carried over.
  run_command("chmod 751 " + shell_quote(game + "/data/a.bin") + " && touch -d @1500000000 " +
                  shell_quote(game + "/data/a.bin") + " && mkdir -p " + shell_quote(cache) +
                  " && mount -t tmpfs -o size=1m tmpfs " + shell_quote(cache),
              &status);
  ASSERT_EQ(status, 0);
  const ZePath rel(std::string("data/a.bin"));
  auto modeAndTime = [](const std::string &path)
  { return run_command("stat -c '%a %Y' " + shell_quote(path) + " 2>&1"); };
  ASSERT_TRUE(zed_push_file_to_cache(ZePath(game), ZePath(cache), rel));
  EXPECT_EQ(read_file(cache + "/data/a.bin"), "the bytes");
  EXPECT_EQ(modeAndTime(cache + "/data/a.bin"), "751 1500000000\n");
  EXPECT_FALSE(file_exists(game + "/data/a.bin"));
  // The time passed in replaces the one the file had in the cache: 1500000000 goes in and
  // 1600000000 comes out, while mode 751 is kept.
  ASSERT_TRUE(zed_pop_file_from_cache(ZePath(game), ZePath(cache), rel, 1600000000, false));
  EXPECT_EQ(read_file(game + "/data/a.bin"), "the bytes");
  EXPECT_EQ(modeAndTime(game + "/data/a.bin"), "751 1600000000\n");
  EXPECT_FALSE(file_exists(cache + "/data/a.bin"));
  // ls -A lists hidden names too, so a temporary copy left beside the target would show. The
  // cache's data folder itself stays, empty.
  EXPECT_EQ(run_command("ls -A " + shell_quote(game + "/data") + " " + shell_quote(cache + "/data")),
            game + "/data:\na.bin\n\n" + cache + "/data:\n");
  run_command("umount " + shell_quote(cache));
}

TEST(FileOperationsTest, PackNamesThatWouldLeaveThePacksFolder)
{
  Fixture f(LISTED, true);
  TempDir packs;
  packs.write("inner/keep.ver", "1");
  f.dir.write("victim.ver", "mine");
  f.project->packsFolder = ZePath(packs / "inner");
  // Names that climb, hold a slash or a backslash, or are just dots. Each of the five is refused
  // with one "Couldn't save file" line, yet torrentCompleteAction still succeeds.
  f.project->enabledPacks = {"../../victim", "a/b", "a\\b", "..", "."};
  f.placeFiles();
  LogCapture log;
  ASSERT_TRUE(f.action->torrentCompleteAction());
  EXPECT_EQ(read_file(f.dir / "victim.ver"), "mine");
  EXPECT_EQ(tree(packs.path()), std::vector<std::string>{"inner/keep.ver"});
  EXPECT_TRUE(log.contains("Couldn't save file " + packs / "inner/../../victim.ver"));
  EXPECT_EQ(count_lines(log, "Couldn't save file "), 5u);
  // The writing function refuses such a name by itself, so the rule does not depend on the action
  // checking first.
  EXPECT_FALSE(zed_write_pack_file(ZePath(packs.path()), "../x", "rq2", "1"));
  EXPECT_FALSE(file_exists(packs / "../x.rq2"));
}
// The engine's default bencode token limit refuses a manifest of this size: the set-up must not.
TEST(DownloadSetUpTest, ManifestOfAHundredThousandFiles)
{
  // Spreads the files over 1000 folders of 100 each: f = 1234 gives "d234/f1234". Only the first
  // entry goes without a leading comma.
  std::string description = R"({"project": "game", "zepFileVersion": "1", "files": [)";
  for (int f = 0; f < 100000; f++)
    description += (f ? ",{\"path\": \"d" : "{\"path\": \"d") + std::to_string(f % 1000) + "/f" + std::to_string(f) +
                   "\", \"content\": \"x\"}";
  // Without files: only the manifest's size matters here, and writing a hundred thousand files
  // would add nothing but time.
  Fixture f(description + "]}", false);
  ASSERT_TRUE(f.action->torrentInfo);
  int files = 0;
  // The engine's file storage can also hold pad files put in for alignment; they are not the
  // manifest's and must not be counted.
  for (auto index : f.action->fileStorage.file_range()) files += !f.action->fileStorage.pad_file_at(index);
  EXPECT_EQ(files, 100000);
}
} // namespace
