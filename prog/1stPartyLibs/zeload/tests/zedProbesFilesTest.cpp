// Probes of the downloader's file operations over loopback swarms, in mount and network namespaces of their own
// (see inMountNetns.sh): writes through links out of the game folder, completion steps on a read-only folder,
// manifests whose layout the storage can't serve, the fast check and the update right after an install, and the
// repair of a file changed under its old size and time.
#include "zedDiskTestUtil.h"
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedLoader.h>
#include <zenmo2/zeFs.h>

#include <kor_testProcesses.h>
#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" const char *__tsan_default_suppressions()
{
  return "called_from_lib:libtorrent-rasterbar.so\nrace:libtorrent\n";
}

namespace
{
constexpr int ACTION_SECONDS = 60; // the most an action of these small games may take under load

// A recording client that also keeps the ends of the actions in order: "done", "check done", "broken ...",
// "error N".
class ProbeClient : public RecordingClient
{
public:
  void onDownloadDone() override
  {
    RecordingClient::onDownloadDone();
    end("done");
  }
  void onFilesCheckDone() override
  {
    RecordingClient::onFilesCheckDone();
    end("check done");
  }
  void onBrokenFiles(IZenmo2Strings *files) override
  {
    RecordingClient::onBrokenFiles(files);
    end("broken" + joined(files));
  }
  void onError(int32_t code) override
  {
    RecordingClient::onError(code);
    end("error " + std::to_string(code));
  }
  // The first end not taken yet, waiting at most ACTION_SECONDS; "none" when none came.
  std::string next()
  {
    std::unique_lock<std::mutex> hold(mutex);
    if (!arrived.wait_for(hold, std::chrono::seconds(ACTION_SECONDS), [&] { return !ends.empty(); })) return "none";
    std::string first = ends.front();
    ends.pop_front();
    return first;
  }
  void forget()
  {
    std::lock_guard<std::mutex> hold(mutex);
    ends.clear();
    clear();
  }

private:
  void end(const std::string &what)
  {
    std::lock_guard<std::mutex> hold(mutex);
    ends.push_back(what);
    arrived.notify_all();
  }
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::string> ends;
};

// A game of `description` made by the manifest writer and seeded by python3-libtorrent from its own folder.
struct Seeded
{
  explicit Seeded(const std::string &description)
  {
    write_zep(description, root / "game.torrent", root / "game");
    seed = std::make_unique<PythonSeed>(work, root / "game.torrent", root.path());
  }
  std::string torrent() const { return root / "game.torrent"; }
  std::string files() const { return root / "game"; }

  TempDir root, work;
  std::unique_ptr<PythonSeed> seed;
};

// A project over dir/"game" holding the manifest of `game`, with the contents cache "game_zepcache" inside it as the
// launcher gives it (none when `cache` is false), and a downloader that reaches the seeds.
struct Install
{
  Install(const Seeded &game, bool cache = true, const std::string &config = std::string())
      : folder(dir / "game"), loader(ZePath(config))
  {
    run_command("mkdir -p " + shell_quote(folder) + " && cp " + shell_quote(game.torrent()) + " " +
                shell_quote(folder + "/game.zep"));
    quiet(loader);
    loader.addPeer("127.0.0.1", game.seed->port);
    project = std::make_unique<ZedProject>(loader, "game", ZePath(folder), &client);
    if (cache) project->setCacheFolder("game_zepcache");
  }

  // Starts an action after a stop, as the launcher starts each, and returns how it ended; a download that ended
  // well is stopped, and one that failed waited for, so that nothing runs after.
  std::string run(const std::function<void(ZedProject &)> &start)
  {
    project->stop();
    client.forget();
    start(*project);
    const std::string end = client.next();
    if (end == "done") project->stop();
    // A set-up that fails (error 4) ends the action before it runs.
    if (end == "done" || (end.rfind("error", 0) == 0 && end != "error 4"))
    {
      EXPECT_TRUE(client.waitFor("terminated")) << log();
    }
    return end;
  }
  std::string download()
  {
    return run([](ZedProject &p) { p.download(); });
  }
  // The repair as the page must ask for it: the whole game hashed, not only what the last fast check found.
  std::string repair()
  {
    return run(
        [](ZedProject &p)
        {
          p.resetFastCheckResult();
          p.download();
        });
  }
  std::string check()
  {
    return run([](ZedProject &p) { p.checkFilesFast(); });
  }
  std::string update()
  {
    return run([](ZedProject &p) { p.update(); });
  }
  std::string log()
  {
    std::string text;
    for (const std::string &line : capture.redirected()) text += line + "\n";
    return text;
  }
  std::string path(const std::string &rel) const { return folder + "/" + rel; }

  TempDir dir;
  std::string folder;
  LogCapture capture;
  ZedLoader loader;
  ProbeClient client;
  std::unique_ptr<ZedProject> project;
};

// Every entry below a folder (links as themselves) with the bytes of each file, for a before-and-after comparison.
std::string snapshot(const std::string &folder)
{
  return run_command(
      "cd " + shell_quote(folder) +
      " && find . -mindepth 1 -printf '%p %y %l\\n' | sort && find . -type f -exec sha256sum {} + | sort");
}

// Flips one byte of a file in place and gives it its old time back: its size and time say nothing of the change.
void flip_byte_keeping_time(const std::string &path, long at)
{
  run_command("cp -p " + shell_quote(path) + " " + shell_quote(path + ".time"));
  std::string bytes = read_file(path);
  bytes[size_t(at)] ^= 1;
  write_file(path, bytes);
  run_command("touch -r " + shell_quote(path + ".time") + " " + shell_quote(path) + " && rm " +
              shell_quote(path + ".time"));
}

// data/a.bin and b.bin, and ui.zip unpacked into ui/ (its entries through a link below when one is made there).
const char *const GAME = R"({"project": "game", "zepFileVersion": "1", "pieceLength": 16384, "files": [
    {"path": "b.bin", "size": 20000, "seed": 2, "mtime": 1600000002},
    {"path": "data/a.bin", "size": 40000, "seed": 1, "mtime": 1600000001},
    {"path": "ui.zip", "zip": [["ui/x.txt", "the entry"]], "mtime": 1600000003}],
  "tags": {"bin": {"": ["ui.zip"]}}})";
// The same game at version 2, data/a.bin changed.
const char *const GAME2 = R"({"project": "game", "zepFileVersion": "2", "pieceLength": 16384, "files": [
    {"path": "b.bin", "size": 20000, "seed": 2, "mtime": 1600000002},
    {"path": "data/a.bin", "size": 40000, "seed": 11, "mtime": 1600000011},
    {"path": "ui.zip", "zip": [["ui/x.txt", "the entry"]], "mtime": 1600000003}],
  "tags": {"bin": {"": ["ui.zip"]}}})";

// A folder of the user's outside the game folder, which a link below the game folder leads to.
struct Outside
{
  Outside()
  {
    write_file(dir / "a.bin", std::string(40000, 'm'));
    write_file(dir / "x.txt", "mine!");
  }
  std::string path(const std::string &rel) const { return dir / rel; }
  TempDir dir;
};

// How a link below the game folder is made: the folder of the file replaced by a link to the outside folder, or the
// file itself a link to the outside file.
enum class Link
{
  FOLDER,
  FILE
};

// Makes `rel` (a file below the game folder) reach `outside` through a link of the given kind.
void link_out(Install &i, const std::string &rel, const std::string &outside, Link kind)
{
  const size_t slash = rel.rfind('/');
  const std::string folder = i.path(rel.substr(0, slash)), name = rel.substr(slash + 1);
  run_command("rm -rf " + shell_quote(folder) + " && mkdir -p " + shell_quote(i.folder));
  if (kind == Link::FOLDER)
  {
    ASSERT_EQ(symlink(outside.c_str(), folder.c_str()), 0);
    return;
  }
  run_command("mkdir -p " + shell_quote(folder));
  ASSERT_EQ(symlink((outside + "/" + name).c_str(), (folder + "/" + name).c_str()), 0);
}

// What an action over a link out of the game folder must give: the access-rights error naming the file, the
// refusal in the log, nothing outside changed.
void expect_refused(Install &i, const std::string &end, const std::string &rel, const Outside &out,
                    const std::string &before, const char *name)
{
  EXPECT_EQ(end, "error 1") << name << "\n" << i.log();
  EXPECT_NE(std::string(i.project->getErrorDesc()).find(i.path(rel)), std::string::npos)
      << name << ": " << i.project->getErrorDesc();
  EXPECT_TRUE(i.capture.contains(i.path(rel) + " leads out of ")) << name << "\n" << i.log();
  EXPECT_EQ(snapshot(out.dir.path()), before) << name;
  const std::vector<std::string> events = i.client.snapshot();
  EXPECT_EQ(std::find(events.begin(), events.end(), "done"), events.end()) << name;
}

TEST(ProbesLinksTest, InstallWritesNothingThroughALinkOut)
{
  SKIP_WITHOUT_NAMESPACES();
  Seeded game(GAME);
  ASSERT_GT(game.seed->port, 0);
  struct Case
  {
    const char *name;
    std::string rel;
    Link kind;
    bool cache;
  };
  const Case cases[] = {
      {"a linked folder, into the cache and moved out", "data/a.bin", Link::FOLDER, true},
      {"a linked file, into the cache and moved out", "data/a.bin", Link::FILE, true},
      {"a linked folder, written in place (no cache)", "data/a.bin", Link::FOLDER, false},
      {"a linked file, written in place (no cache)", "data/a.bin", Link::FILE, false},
      {"a zip entry through a linked folder", "ui/x.txt", Link::FOLDER, true},
      {"a zip entry over a linked file", "ui/x.txt", Link::FILE, true},
  };
  for (const Case &c : cases)
  {
    Outside out;
    Install i(game, c.cache);
    link_out(i, c.rel, out.dir.path(), c.kind);
    const std::string before = snapshot(out.dir.path());
    expect_refused(i, i.download(), c.rel, out, before, c.name);
  }
}

// Links that stay inside the game folder lead the writes to where they point, in both storage modes: a linked
// folder, and a linked file (its target holding an old version, or not there yet), each by a relative and an
// absolute target. The link stays a link.
TEST(ProbesLinksTest, LinksThatStayInsideKeepWorking)
{
  SKIP_WITHOUT_NAMESPACES();
  Seeded game(GAME);
  ASSERT_GT(game.seed->port, 0);
  struct Case
  {
    const char *name;
    Link kind;
    bool absolute, old;
  };
  const Case cases[] = {
      {"a folder, relative", Link::FOLDER, false, false},
      {"a folder, absolute", Link::FOLDER, true, false},
      {"a file, relative", Link::FILE, false, true},
      {"a file, absolute", Link::FILE, true, true},
      {"a file not there yet, relative", Link::FILE, false, false},
  };
  for (bool cache : {true, false})
    for (const Case &c : cases)
    {
      const std::string name = std::string(c.name) + (cache ? ", cache" : ", no cache");
      Install i(game, cache);
      run_command("mkdir -p " + shell_quote(i.path("real")) + " " + shell_quote(i.path("data")));
      if (c.old) write_file(i.path("real/a.bin"), std::string(40000, 'o'));
      const std::string at = c.kind == Link::FOLDER ? "data" : "data/a.bin";
      const std::string target = c.kind == Link::FOLDER ? (c.absolute ? i.path("real") : "real")
                                                        : (c.absolute ? i.path("real/a.bin") : "../real/a.bin");
      run_command("rm -rf " + shell_quote(i.path(at)));
      ASSERT_EQ(symlink(target.c_str(), i.path(at).c_str()), 0) << name;
      EXPECT_EQ(i.download(), "done") << name << "\n" << i.log();
      EXPECT_TRUE(same_files(game.files(), i.folder)) << name;
      EXPECT_EQ(read_file(i.path("real/a.bin")), read_file(game.files() + "/data/a.bin")) << name;
      std::error_code error;
      EXPECT_EQ(std::filesystem::read_symlink(i.path(at), error).string(), target) << name << ": the link stays";
      EXPECT_EQ(i.check(), "check done") << name << "\n" << i.log();
    }
}

TEST(ProbesLinksTest, RepairWritesNothingThroughALinkOut)
{
  SKIP_WITHOUT_NAMESPACES();
  Seeded game(GAME);
  ASSERT_GT(game.seed->port, 0);
  for (Link kind : {Link::FOLDER, Link::FILE})
  {
    Install i(game);
    ASSERT_EQ(i.download(), "done") << i.log();
    // The user's copy of the installed file, one byte different under its size and time: the repair must fetch it.
    Outside out;
    run_command("cp -p " + shell_quote(i.path("data/a.bin")) + " " + shell_quote(out.path("a.bin")));
    flip_byte_keeping_time(out.path("a.bin"), 20000);
    link_out(i, "data/a.bin", out.dir.path(), kind);
    const std::string before = snapshot(out.dir.path());
    expect_refused(i, i.repair(), "data/a.bin", out, before, kind == Link::FOLDER ? "linked folder" : "linked file");
  }
}

TEST(ProbesLinksTest, UpdateWritesNothingThroughALinkOut)
{
  SKIP_WITHOUT_NAMESPACES();
  TempDir one;
  write_zep(GAME, one / "game.torrent", one / "game");
  Seeded two(GAME2);
  ASSERT_GT(two.seed->port, 0);
  for (Link kind : {Link::FOLDER, Link::FILE})
  {
    // Version 1 installed (its files with their times), version 2's manifest come.
    Install i(two);
    run_command("cp -a " + shell_quote(one / "game") + "/. " + shell_quote(i.folder) + " && cp " +
                shell_quote(one / "game.torrent") + " " + shell_quote(i.path("game_old.zep")));
    Outside out;
    run_command("cp -p " + shell_quote(i.path("data/a.bin")) + " " + shell_quote(out.path("a.bin")));
    link_out(i, "data/a.bin", out.dir.path(), kind);
    const std::string before = snapshot(out.dir.path());
    expect_refused(i, i.update(), "data/a.bin", out, before, kind == Link::FOLDER ? "linked folder" : "linked file");
  }
}

TEST(ProbesLinksTest, CopyFromAnotherProjectWritesNothingThroughALinkOut)
{
  SKIP_WITHOUT_NAMESPACES();
  Seeded game(GAME);
  ASSERT_GT(game.seed->port, 0);
  for (Link kind : {Link::FOLDER, Link::FILE})
  {
    TempDir config, other;
    write_zep(GAME, other / "game.zep", other.path());
    Outside out;
    Install i(game, true, config.path());
    i.loader.storage.registerFolder(ZePath(other.path()), "game");
    i.loader.storage.loadProjectZeps("game");
    ASSERT_GT(i.loader.storage.getDbSize(), 0u);
    link_out(i, "data/a.bin", out.dir.path(), kind);
    const std::string before = snapshot(out.dir.path());
    const char *name = kind == Link::FOLDER ? "linked folder" : "linked file";
    expect_refused(i, i.download(), "data/a.bin", out, before, name);
    EXPECT_FALSE(i.capture.contains("Copied " + other / "data/a.bin")) << name;
  }
}

// A read-only mount below a writable game folder: the files can't leave the cache. No step reports success, the
// error names a file, and once the folder is writable the next download completes.
TEST(ProbesCompletionTest, ReadOnlyFolderInsideTheGameFolder)
{
  SKIP_WITHOUT_NAMESPACES();
  Seeded game(R"({"project": "game", "zepFileVersion": "2", "pieceLength": 16384, "files": [
      {"path": "bin/run", "size": 30000, "seed": 1, "mtime": 1600000001},
      {"path": "content/d0/a.bin", "size": 50000, "seed": 2, "mtime": 1600000002},
      {"path": "content/d1/b.bin", "size": 7000, "seed": 3, "mtime": 1600000003}]})");
  ASSERT_GT(game.seed->port, 0);
  Install i(game);
  const std::string content = i.path("content");
  int status = -1;
  run_command("mkdir -p " + shell_quote(content) + " && mount -t tmpfs -o ro,size=1m tmpfs " + shell_quote(content),
              &status);
  ASSERT_EQ(status, 0) << "tmpfs refused";
  struct Step
  {
    const char *name;
    std::function<std::string()> run;
  };
  const Step broken[] = {{"install", [&] { return i.download(); }}, {"repair", [&] { return i.repair(); }}};
  for (const Step &step : broken)
  {
    EXPECT_EQ(step.run(), "error 5") << step.name << "\n" << i.log();
    EXPECT_EQ(std::string(i.project->getErrorDesc()).rfind(content + "/", 0), 0u)
        << step.name << ": " << i.project->getErrorDesc();
    const std::vector<std::string> events = i.client.snapshot();
    EXPECT_EQ(std::find(events.begin(), events.end(), "done"), events.end()) << step.name;
    EXPECT_EQ(std::find(events.begin(), events.end(), "file content/d0/a.bin"), events.end()) << step.name;
  }
  const std::string checked = i.check();
  EXPECT_EQ(checked.rfind("broken ", 0), 0u) << checked;
  EXPECT_NE(checked.find("content/d0/a.bin"), std::string::npos) << checked;

  run_command("mount -o remount,rw " + shell_quote(content), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(i.download(), "done") << i.log();
  EXPECT_TRUE(same_files(game.files(), i.folder));
  EXPECT_EQ(i.check(), "check done");
  run_command("umount " + shell_quote(content));
}

// Manifests whose pads the storage can't lay out are refused as they are read, before anything is written.
TEST(ProbesLayoutTest, PadsTheStorageCannotServe)
{
  SKIP_WITHOUT_NAMESPACES();
  struct Case
  {
    const char *name, *files;
  };
  const Case cases[] = {
      {"no pad between two files",
       R"([{"path": ["a.bin"], "size": 20000, "seed": 1}, {"path": ["b.bin"], "size": 1000, "seed": 2}])"},
      {"a pad after the last file",
       R"([{"path": ["a.bin"], "size": 20000, "seed": 1}, {"path": [".pad", "1"], "length": 12768, "attr": "p"},
           {"path": ["b.bin"], "size": 1000, "seed": 2}, {"path": [".pad", "2"], "length": 15384, "attr": "p"}])"},
      {"a pad of the wrong length",
       R"([{"path": ["a.bin"], "size": 20000, "seed": 1}, {"path": [".pad", "1"], "length": 100, "attr": "p"},
           {"path": ["b.bin"], "size": 1000, "seed": 2}])"},
  };
  for (const Case &c : cases)
  {
    Seeded game(std::string(R"({"project": "game", "version": 2, "zepFileVersion": "1", "infoFiles": )") + c.files +
                "}");
    Install i(game);
    EXPECT_EQ(i.download(), "error 4") << c.name << "\n" << i.log();
    EXPECT_TRUE(i.capture.contains("is not one the launcher can store")) << c.name << "\n" << i.log();
    EXPECT_EQ(files_below(i.folder), std::vector<std::string>{"./game.zep"}) << c.name << ": nothing written";
  }
  // The layout the torrent writer makes is the storage's.
  Seeded game(R"({"project": "game", "pieceLength": 16384, "files": [
      {"path": "a.bin", "size": 20000, "seed": 1}, {"path": "b.bin", "size": 1000, "seed": 2}]})");
  Install i(game);
  EXPECT_EQ(i.download(), "done") << i.log();
}

// A fresh install passes the fast check in its default mode, and an update right after hashes nothing, with the
// launcher's cache folder and without one.
TEST(ProbesTimesTest, FastCheckAndUpdateRightAfterAnInstall)
{
  SKIP_WITHOUT_NAMESPACES();
  Seeded game(GAME);
  ASSERT_GT(game.seed->port, 0);
  for (bool cache : {true, false})
  {
    Install i(game, cache);
    ASSERT_EQ(i.download(), "done") << cache << "\n" << i.log();
    EXPECT_EQ(i.check(), "check done") << cache << "\n" << i.log();
    run_command("cp " + shell_quote(i.path("game.zep")) + " " + shell_quote(i.path("game_old.zep")));
    i.capture.clear();
    EXPECT_EQ(i.update(), "done") << cache << "\n" << i.log();
    EXPECT_TRUE(i.capture.contains("Checking 0 of 3 files...")) << cache << "\n" << i.log();
  }
}

// The repair finds a file changed under its size and time, which the fast check (by its nature) does not see: it
// hashes the whole game whatever the last check found.
TEST(ProbesRepairTest, FindsABytesChangeUnderTheSameSizeAndTime)
{
  SKIP_WITHOUT_NAMESPACES();
  Seeded game(GAME);
  ASSERT_GT(game.seed->port, 0);
  Install i(game);
  ASSERT_EQ(i.download(), "done") << i.log();
  flip_byte_keeping_time(i.path("b.bin"), 100);
  EXPECT_EQ(i.check(), "check done") << "size and time alone";
  i.capture.clear();
  EXPECT_EQ(i.repair(), "done") << i.log();
  EXPECT_TRUE(i.capture.contains("Checking 3 of 3 files...")) << i.log();
  EXPECT_TRUE(same_files(game.files(), i.folder));
  EXPECT_EQ(i.check(), "check done");
}

// Version 3 of GAME: data/a.bin and the entry of ui.zip changed (the entry under its old size).
const char *const GAME3 = R"({"project": "game", "zepFileVersion": "3", "pieceLength": 16384, "files": [
    {"path": "b.bin", "size": 20000, "seed": 2, "mtime": 1600000002},
    {"path": "data/a.bin", "size": 40000, "seed": 12, "mtime": 1600000012},
    {"path": "ui.zip", "zip": [["ui/x.txt", "THE entry"]], "mtime": 1600000013}],
  "tags": {"bin": {"": ["ui.zip"]}}})";

// A backup of the game made with hard links (as `cp -al`, backup and deduplicating tools make it) keeps its bytes
// while an install over old files, an update and the unpacking write the game's new ones, in both storage modes.
TEST(ProbesHardLinksTest, ABackupMadeWithHardLinksKeepsItsBytes)
{
  SKIP_WITHOUT_NAMESPACES();
  TempDir one;
  write_zep(GAME, one / "game.torrent", one / "game");
  Seeded three(GAME3);
  ASSERT_GT(three.seed->port, 0);
  for (bool update : {false, true})
    for (bool cache : {true, false})
    {
      const std::string name = std::string(update ? "update" : "install over old files") + (cache ? ", cache" : "");
      // Version 1's files in the game folder (with the old manifest for the update), and their backup.
      Install i(three, cache);
      run_command("cp -a " + shell_quote(one / "game") + "/. " + shell_quote(i.folder));
      if (update) run_command("cp " + shell_quote(one / "game.torrent") + " " + shell_quote(i.path("game_old.zep")));
      TempDir backup;
      run_command("cp -al " + shell_quote(i.folder) + "/. " + shell_quote(backup.path()));
      ASSERT_EQ(run_command("stat -c %h " + shell_quote(backup / "ui/x.txt")), "2\n") << "hard links";
      const std::string before = snapshot(backup.path());
      EXPECT_EQ(update ? i.update() : i.download(), "done") << name << "\n" << i.log();
      EXPECT_TRUE(same_files(three.files(), i.folder)) << name;
      EXPECT_EQ(read_file(i.path("ui/x.txt")), "THE entry") << name;
      EXPECT_EQ(snapshot(backup.path()), before) << name;
      EXPECT_EQ(i.check(), "check done") << name << "\n" << i.log();
    }
}

// The contents cache a link to a folder of the player's outside the game folder: nothing is written there and
// nothing of it is taken into the game folder (a file of the same name and bytes as a game file included), neither
// by the install nor by the project's clean-up of its cache at its end; the install ends in the access error.
TEST(ProbesCacheTest, ACacheFolderThatLeadsOutTakesNoWrite)
{
  SKIP_WITHOUT_NAMESPACES();
  Seeded game(GAME);
  ASSERT_GT(game.seed->port, 0);
  Outside out;
  run_command("cp -p " + shell_quote(game.files() + "/b.bin") + " " + shell_quote(out.path("b.bin")) + " && mkdir " +
              shell_quote(out.path("data")) + " && echo old > " + shell_quote(out.path("data/a.bin")));
  const std::string before = snapshot(out.dir.path());
  {
    Install i(game);
    ASSERT_EQ(symlink(out.dir.path().c_str(), i.path("game_zepcache").c_str()), 0);
    EXPECT_EQ(i.download(), "error 1") << i.log();
    EXPECT_TRUE(i.capture.contains(i.path("game_zepcache") + " leads out of " + i.folder)) << i.log();
    const std::vector<std::string> events = i.client.snapshot();
    EXPECT_EQ(std::find(events.begin(), events.end(), "done"), events.end());
    EXPECT_FALSE(file_exists(i.path("b.bin"))) << "the player's copy stays where it is";
    EXPECT_EQ(snapshot(out.dir.path()), before);
  }
  EXPECT_EQ(snapshot(out.dir.path()), before) << "after the project's clean-up of its cache";
}

// Exchanges a folder and a link (renameat2 with RENAME_EXCHANGE) every 200 µs on a thread of its own while it
// lives; the folder is back at its own name once it is stopped.
class Swapper
{
public:
  Swapper(std::string folder, std::string link)
      : folder(std::move(folder)), link(std::move(link)), thread([this] { run(); })
  {
  }
  ~Swapper() { stop(); }
  void stop()
  {
    if (!thread.joinable()) return;
    stopping = true;
    thread.join();
    if (swapped)
    {
      EXPECT_TRUE(exchange()) << "the folder back at its name";
    }
  }
  int swaps = 0;

private:
  bool exchange() { return renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0; }
  void run()
  {
    const timespec pause = {0, 200000};
    while (!stopping)
    {
      if (exchange())
      {
        swapped = !swapped;
        swaps++;
      }
      nanosleep(&pause, nullptr);
    }
  }
  std::string folder, link;
  std::atomic<bool> stopping{false};
  bool swapped = false;
  std::thread thread;
};

// A game whose files lie mostly in data/, which the race swaps for a link to the player's folder holding files of
// the same names and sizes.
const char *const RACE = R"({"project": "game", "zepFileVersion": "1", "pieceLength": 16384, "files": [
    {"path": "b.bin", "size": 20000, "seed": 2, "mtime": 1600000002},
    {"path": "data/f0.bin", "size": 20000, "seed": 10, "mtime": 1600000010},
    {"path": "data/f1.bin", "size": 20000, "seed": 11, "mtime": 1600000011},
    {"path": "data/f2.bin", "size": 20000, "seed": 12, "mtime": 1600000012},
    {"path": "data/f3.bin", "size": 20000, "seed": 13, "mtime": 1600000013},
    {"path": "data/f4.bin", "size": 20000, "seed": 14, "mtime": 1600000014},
    {"path": "data/f5.bin", "size": 20000, "seed": 15, "mtime": 1600000015}]})";
// The same game at version 2, every file of data/ changed.
const char *const RACE2 = R"({"project": "game", "zepFileVersion": "2", "pieceLength": 16384, "files": [
    {"path": "b.bin", "size": 20000, "seed": 2, "mtime": 1600000002},
    {"path": "data/f0.bin", "size": 20000, "seed": 20, "mtime": 1600000020},
    {"path": "data/f1.bin", "size": 20000, "seed": 21, "mtime": 1600000021},
    {"path": "data/f2.bin", "size": 20000, "seed": 22, "mtime": 1600000022},
    {"path": "data/f3.bin", "size": 20000, "seed": 23, "mtime": 1600000023},
    {"path": "data/f4.bin", "size": 20000, "seed": 24, "mtime": 1600000024},
    {"path": "data/f5.bin", "size": 20000, "seed": 25, "mtime": 1600000025}]})";
constexpr int RACE_FILES = 6;
// Installs (and updates) run while data/ is swapped, per storage mode: the verdict is the same in every one.
constexpr int RACE_ROUNDS = 2;

// data/ of the game folder exchanged for a link to the player's folder in a tight loop while installs and updates
// run, in both storage modes: whatever each ends in, the player's files are unchanged after it, and once the race
// is over the next install ends done with every file in place and the fast check finds them so.
TEST(ProbesRaceTest, AFolderSwappedForALinkLeadsNoWriteOut)
{
  SKIP_WITHOUT_NAMESPACES();
  TempDir one;
  write_zep(RACE, one / "game.torrent", one / "game");
  Seeded two(RACE2);
  ASSERT_GT(two.seed->port, 0);
  TempDir out;
  for (int f = 0; f < RACE_FILES; f++) write_file(out / ("f" + std::to_string(f) + ".bin"), std::string(20000, 'm'));
  const std::string before = snapshot(out.path());
  int swaps = 0;
  for (bool update : {false, true})
    for (bool cache : {true, false})
      for (int round = 0; round < RACE_ROUNDS; round++)
      {
        const std::string name =
            std::string(update ? "update" : "install") + (cache ? ", cache" : "") + ", round " + std::to_string(round);
        {
          Install i(two, cache);
          if (update)
            run_command("cp -a " + shell_quote(one / "game") + "/. " + shell_quote(i.folder) + " && cp " +
                        shell_quote(one / "game.torrent") + " " + shell_quote(i.path("game_old.zep")));
          run_command("mkdir -p " + shell_quote(i.path("data")));
          ASSERT_EQ(symlink(out.path().c_str(), i.path("swap").c_str()), 0);
          {
            Swapper swapper(i.path("data"), i.path("swap"));
            const std::string end = update ? i.update() : i.download();
            swapper.stop();
            swaps += swapper.swaps;
            EXPECT_EQ(snapshot(out.path()), before) << name << ", ended " << end << "\n" << i.log();
          }
          EXPECT_EQ(i.download(), "done") << name << "\n" << i.log();
          EXPECT_TRUE(same_files(two.files(), i.folder)) << name;
          EXPECT_EQ(i.check(), "check done") << name << "\n" << i.log();
        }
        EXPECT_EQ(snapshot(out.path()), before) << name << ", after the project's end";
      }
  EXPECT_GT(swaps, 0);
}
} // namespace
