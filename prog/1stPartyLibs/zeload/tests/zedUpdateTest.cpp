// Tests of the update action, run in a network namespace of their own (see inNetns.sh): an update that fetches
// only what changed from a python3-libtorrent seed, the fast path's rows, copies from another project, obsolete
// paths that would leave the game folder, and a stop at every step.
#include "zedDiskTestUtil.h"
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zeload/zedUtils.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <kor_testProcesses.h>
#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern "C" const char *__tsan_default_suppressions()
{
  return "called_from_lib:libtorrent-rasterbar.so\nrace:libtorrent\n";
}

namespace
{
#define SKIP_WITHOUT_NAMESPACE()                                                                                       \
  if (const std::string why = network_beyond_loopback(); !why.empty()) GTEST_SKIP() << why

// A manifest file: random bytes of `seed`, with its time.
struct File
{
  std::string path;
  int64_t size;
  int seed;
  int64_t mtime;
};
using Files = std::vector<File>;

std::string describe(const Files &files, const std::string &version)
{
  std::string text = R"({"project": "game", "zepFileVersion": ")" + version + R"(", "pieceLength": 16384, "files": [)";
  for (size_t i = 0; i < files.size(); i++)
    text += std::string(i ? ", " : "") + R"({"path": ")" + files[i].path + R"(", "size": )" +
            std::to_string(files[i].size) + R"(, "seed": )" + std::to_string(files[i].seed) + R"(, "mtime": )" +
            std::to_string(files[i].mtime) + "}";
  return text + "]}";
}

// A python3-libtorrent seed whose payload upload, read from its session stats, is written to a file about four
// times a second as "SEQUENCE BYTES". It polls pop_alerts and never calls wait_for_alert: python3-libtorrent's
// wait_for_alert reads the alert it returns after the session's network thread may have moved it, and crashes
// (SIGSEGV in its binding) when the machine is loaded.
const char *const COUNTING_SEED_PY = R"(import libtorrent as lt, os, sys, time
ses = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
                  'enable_upnp': False, 'enable_natpmp': False, 'allow_multiple_connections_per_ip': True})
f = lt.ip_filter()
f.add_rule('0.0.0.0', '255.255.255.255', 1 << lt.session.global_peer_class_id)
ses.set_peer_class_filter(f)
ses.add_torrent({'ti': lt.torrent_info(sys.argv[1]), 'save_path': sys.argv[2], 'flags': lt.torrent_flags.seed_mode})
print('PORT', ses.listen_port(), flush=True)
out, seq = sys.argv[3], 0
while True:
    ses.post_session_stats()
    time.sleep(0.25)
    for a in ses.pop_alerts():
        if isinstance(a, lt.session_stats_alert):
            seq += 1
            with open(out + '.tmp', 'w') as s:
                s.write('%d %d' % (seq, a.values['net.sent_payload_bytes']))
            os.replace(out + '.tmp', out)
)";

class CountingSeed
{
public:
  CountingSeed(const TempDir &dir, const std::string &torrent, const std::string &savePath)
      : stats(dir / "sent"),
        program({SYSTEM_PYTHON, dir.write("seed.py", COUNTING_SEED_PY), torrent, savePath, stats}, dir / "seed.out")
  {
    std::string text;
    if (wait_until(
            "the seed's line \"PORT ...\"", 20,
            [&] {
              return (text = read_file(dir / "seed.out")).rfind("PORT ", 0) == 0 &&
                     text.find('\n') != std::string::npos;
            },
            [&] { return "its output \"" + text + "\""; }, 50))
      port = std::stoi(text.substr(5));
  }
  // The bytes uploaded, from a record written after the call (at most 20 s); -1 when none came.
  int64_t sent() const
  {
    long first = -1, seq = -1;
    long long bytes = -1;
    const bool came = wait_until(
        "a record of the seed's upload a whole period after the call", 20,
        [&]
        {
          if (sscanf(read_file(stats).c_str(), "%ld %lld", &seq, &bytes) != 2) return false;
          if (first < 0) first = seq;
          return seq > first + 1;
        },
        [&] { return "the record \"" + read_file(stats) + "\""; }, 50);
    return came ? int64_t(bytes) : -1;
  }
  int port = 0;

private:
  std::string stats;
  Program program;
};

// An installed game of the old manifest, the new manifest in its place and its files seeded from seedRoot/"game".
struct Installed
{
  Installed(const Files &oldFiles, const Files &newFiles) : game(dir / "game")
  {
    run_command("mkdir -p " + shell_quote(game));
    write_zep(describe(oldFiles, "1"), game + "/game_old.zep", game);
    write_zep(describe(newFiles, "2"), seedRoot / "game.torrent", seedRoot / "game");
    run_command("cp " + shell_quote(seedRoot / "game.torrent") + " " + shell_quote(game + "/game.zep"));
  }
  // The files below the game folder, the manifests and side files left out.
  std::vector<std::string> files() const
  {
    std::vector<std::string> out;
    for (const std::string &name : files_below(game))
      if (name.rfind("./game.zep", 0) != 0 && name != "./game_old.zep") out.push_back(name.substr(2));
    return out;
  }
  bool installed() const { return same_files(seedRoot / "game", game); }

  TempDir dir, seedRoot, work;
  std::string game;
};

std::string log_text(LogCapture &log)
{
  std::string text;
  for (const std::string &line : log.redirected()) text += line + "\n";
  return text;
}

std::string with_folders(std::string text, const Installed &g)
{
  for (size_t at; (at = text.find("GAME")) != std::string::npos;) text.replace(at, 4, g.game);
  for (size_t at; (at = text.find("CACHE")) != std::string::npos;) text.replace(at, 5, g.dir / "cache");
  return text;
}

// 200 files: 197 of 8 KiB kept, 3 of 1 MiB changed, one moved to a new path and one dropped. The manifest
// comparison changes nothing; the update moves the renamed file, deletes the dropped one and fetches the changed
// bytes alone.
TEST(UpdateSwarmTest, FetchesOnlyWhatChanged)
{
  SKIP_WITHOUT_NAMESPACE();
  Files oldFiles, newFiles;
  for (int i = 0; i < 195; i++)
  {
    const File f{"d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin", 8192, i + 1, 1600000000 + i};
    oldFiles.push_back(f);
    newFiles.push_back(f);
  }
  for (int i = 0; i < 3; i++)
  {
    const std::string path = "big/b" + std::to_string(i) + ".bin";
    oldFiles.push_back({path, 1 << 20, 500 + i, 1600001000});
    newFiles.push_back({path, 1 << 20, 600 + i, 1600002000});
  }
  oldFiles.push_back({"old/moved.bin", 65536, 700, 1600003000});
  newFiles.push_back({"new/moved.bin", 65536, 700, 1600003000});
  oldFiles.push_back({"dropped.bin", 40000, 701, 1600003000});
  ASSERT_EQ(oldFiles.size(), 200u);
  Installed g(oldFiles, newFiles);
  CountingSeed seed(g.work, g.seedRoot / "game.torrent", g.seedRoot.path());
  ZedLoader loader{ZePath()};
  quiet(loader);
  loader.addPeer("127.0.0.1", seed.port);
  RecordingClient client;
  LogCapture log;
  ZedProject project(loader, "game", ZePath(g.game), &client);
  project.getFilesToResPatch();
  ASSERT_TRUE(client.waitForPrefix("old ", 60)) << log_text(log);
  EXPECT_FALSE(file_exists(g.game + "/new/moved.bin")) << "the comparison moves nothing";
  project.update();
  ASSERT_TRUE(client.waitForDone(180)) << log_text(log);
  EXPECT_TRUE(g.installed());
  EXPECT_FALSE(file_exists(g.game + "/dropped.bin"));
  EXPECT_FALSE(file_exists(g.game + "/old/moved.bin"));
  EXPECT_TRUE(log.contains("File to delete: " + g.game + "/dropped.bin"));
  EXPECT_TRUE(log.contains(g.game + "/old/moved.bin renamed to " + g.game + "/new/moved.bin"));
  EXPECT_TRUE(log.contains("Calculated resume info for updated files"));
  EXPECT_TRUE(log.contains("Checking 4 of 199 files...")) << "the changed and the moved file";
  const int64_t changed = 3 << 20, sent = seed.sent();
  EXPECT_GE(sent, changed);
  EXPECT_LE(sent, changed + changed / 100) << "the changed bytes and at most 1 % more";
  EXPECT_FALSE(file_exists(g.game + "/game.zep.update")) << "deleted at completion";
  project.stop();
  EXPECT_TRUE(client.waitFor("terminated"));
}

// One project downloads the old manifest's game, then updates to a manifest of another layout (a file more): the
// update's torrent gets the new layout, not the one the download left in the project's storage.
TEST(UpdateSwarmTest, UpdateAfterADownloadInOneProject)
{
  SKIP_WITHOUT_NAMESPACE();
  const Files oldFiles = {{"a.bin", 40000, 1, 1600000001}, {"b.bin", 70000, 2, 1600000002}};
  const Files newFiles = {oldFiles[0], {"b.bin", 70000, 3, 1600000003}, {"c.bin", 30000, 4, 1600000004}};
  Installed g(oldFiles, newFiles);
  const std::string newZep = read_file(g.game + "/game.zep");
  write_file(g.game + "/game.zep", read_file(g.game + "/game_old.zep"));
  CountingSeed seed(g.work, g.seedRoot / "game.torrent", g.seedRoot.path());
  ZedLoader loader{ZePath()};
  quiet(loader);
  loader.addPeer("127.0.0.1", seed.port);
  RecordingClient client;
  LogCapture log;
  ZedProject project(loader, "game", ZePath(g.game), &client);
  project.download();
  ASSERT_TRUE(client.waitForDone(120)) << "the old game, already on disk\n" << log_text(log);
  project.stop();
  ASSERT_TRUE(client.waitFor("terminated"));

  write_file(g.game + "/game.zep", newZep);
  project.update();
  // The second "done", or an error.
  client.waitUntil("the second \"done\" or an error", 120,
                   [](const std::vector<std::string> &seen)
                   {
                     return std::count(seen.begin(), seen.end(), "done") == 2 ||
                            std::any_of(seen.begin(), seen.end(),
                                        [](const std::string &e) { return e.rfind("error", 0) == 0; });
                   });
  const std::vector<std::string> events = client.snapshot();
  ASSERT_EQ(std::count(events.begin(), events.end(), "done"), 2) << log_text(log);
  EXPECT_TRUE(g.installed());
  EXPECT_FALSE(log.contains("doesn't match its manifest's layout"));
  project.stop();
}

// The fast path's rows over a game of three files, each updated from a seed of the new files: what is deleted and
// kept, what the log says, whether anything was fetched, and the game folder afterwards.
TEST(UpdateSwarmTest, FastPathRows)
{
  SKIP_WITHOUT_NAMESPACE();
  const Files base = {
      {"a.bin", 40000, 1, 1600000001}, {"b.bin", 30000, 2, 1600000002}, {"c.bin", 20000, 3, 1600000003}};
  struct Case
  {
    const char *name;
    Files oldFiles, newFiles;
    std::function<void(Installed &, ZedProject &)> prepare;
    std::vector<std::string> logs, absent, files;
    bool fetched;
  };
  auto plus = [&](Files files, const Files &more)
  {
    files.insert(files.end(), more.begin(), more.end());
    return files;
  };
  auto nothing = [](Installed &, ZedProject &) {};
  const std::vector<std::string> abc = {"a.bin", "b.bin", "c.bin"};
  const Case cases[] = {
      {"a moved file: moved, not fetched, and checked by hash",
       plus(base, {{"old/m.bin", 20000, 7, 1600000007}}),
       plus(base, {{"new/m.bin", 20000, 7, 1600000007}}),
       nothing,
       {"GAME/old/m.bin renamed to GAME/new/m.bin", "Moved 19.5KB of 1 files",
        "File to update due to hash changed: GAME/new/m.bin", "Checking 1 of 4 files..."},
       {"Couldn't rename"},
       {"a.bin", "b.bin", "c.bin", "new/m.bin"},
       false},
      {"an obsolete path through a linked folder reaching a listed file: looked at again after the deletion",
       plus(base, {{"real/x.bin", 20000, 7, 1600000007}, {"link/x.bin", 20000, 7, 1600000007}}),
       plus(base, {{"real/x.bin", 20000, 7, 1600000007}}),
       [](Installed &g, ZedProject &)
       { run_command("rm -rf " + shell_quote(g.game + "/link") + " && ln -s real " + shell_quote(g.game + "/link")); },
       {"File to delete: GAME/link/x.bin", "File to update due to file inexistent: GAME/real/x.bin",
        "Calculated resume info for updated files"},
       {"Resume info rejected"},
       {"a.bin", "b.bin", "c.bin", "real/x.bin"},
       true},
      {"dbghelp.dll only in the old manifest",
       plus(base, {{"sub/dbghelp.dll", 100, 8, 1600000008}}),
       base,
       nothing,
       {"Calculated resume info for updated files"},
       {"File to delete: "},
       {"a.bin", "b.bin", "c.bin", "sub/dbghelp.dll"},
       false},
      {"content unchanged, new time",
       base,
       {base[0], base[1], {"c.bin", 20000, 3, 1600000100}},
       nothing,
       {"Set file GAME/c.bin time 1600000100", "Checking 0 of 3 files..."},
       {"File to update due to"},
       abc,
       false},
      {"a cache folder: the obsolete file goes from the cache and from the game folder",
       plus(base, {{"gone.bin", 100, 9, 1600000009}}),
       base,
       [](Installed &g, ZedProject &p)
       {
         write_file(g.dir / "cache/gone.bin", "cached");
         p.setCacheFolder((g.dir / "cache").c_str());
       },
       {"File to delete: CACHE/gone.bin", "File to delete: GAME/gone.bin"},
       {"Couldn't delete file"},
       abc,
       false},
      {"an update list present",
       base,
       base,
       [](Installed &g, ZedProject &) { write_file(g.game + "/game.zep.update", "l5:a.bine"); },
       {"Already updating, fast update skipped, full files check must be performed",
        "Resume info with 3 manually checked files used"},
       {"Creating resume info for updated files..."},
       abc,
       false},
      {"no old manifest",
       base,
       base,
       [](Installed &g, ZedProject &) { ZeFs::removeFile(ZePath(g.game + "/game_old.zep")); },
       {"File GAME/game_old.zep doesn't exist", "Resume info with 3 manually checked files used"},
       {"Creating resume info for updated files..."},
       abc,
       false},
      {"a size mismatch",
       base,
       base,
       [](Installed &g, ZedProject &) { ASSERT_EQ(truncate((g.game + "/b.bin").c_str(), 1000), 0); },
       {"File GAME/b.bin size mismatch (1000 instead of 30000), full files check must be performed",
        "Breaked in resume info calculation", "Resume info with 3 manually checked files used"},
       {},
       abc,
       true},
      {"a size mismatch with only changed files",
       base,
       {{"a.bin", 50000, 11, 1600000011}, base[1], base[2]},
       [](Installed &g, ZedProject &p)
       {
         ASSERT_EQ(truncate((g.game + "/b.bin").c_str(), 1000), 0);
         p.downloadOnlyChangedFiles();
       },
       {"File to update due to hash changed: GAME/a.bin", "Calculated resume info for updated files"},
       {"full files check must be performed", "Breaked in resume info calculation"},
       abc,
       true},
  };
  for (const Case &c : cases)
  {
    Installed g(c.oldFiles, c.newFiles);
    CountingSeed seed(g.work, g.seedRoot / "game.torrent", g.seedRoot.path());
    ZedLoader loader{ZePath()};
    quiet(loader);
    loader.addPeer("127.0.0.1", seed.port);
    RecordingClient client;
    LogCapture log;
    ZedProject project(loader, "game", ZePath(g.game), &client);
    c.prepare(g, project);
    project.update();
    ASSERT_TRUE(client.waitForDone(120)) << c.name << "\n" << log_text(log);
    for (const std::string &line : c.logs) EXPECT_TRUE(log.contains(with_folders(line, g))) << c.name << ": " << line;
    for (const std::string &line : c.absent)
      EXPECT_FALSE(log.contains(with_folders(line, g))) << c.name << ": " << line;
    EXPECT_EQ(g.files(), c.files) << c.name;
    if (std::string(c.name) == "a size mismatch with only changed files")
    {
      EXPECT_EQ(read_file(g.game + "/b.bin").size(), 1000u) << "not of interest: left alone";
      EXPECT_EQ(zed_sha1_file(ZePath(g.game + "/a.bin")), zed_sha1_file(ZePath(g.seedRoot / "game/a.bin")));
    }
    else
    {
      EXPECT_TRUE(g.installed()) << c.name;
    }
    if (std::string(c.name).rfind("a cache folder", 0) == 0)
    {
      EXPECT_FALSE(file_exists(g.dir / "cache/gone.bin"));
    }
    if (std::string(c.name) == "content unchanged, new time")
    {
      EXPECT_EQ(ZeFs::getFileTime(ZePath(g.game + "/c.bin")), 1600000100);
    }
    const int64_t sent = seed.sent();
    if (c.fetched)
    {
      EXPECT_GT(sent, 0) << c.name;
    }
    else
    {
      EXPECT_EQ(sent, 0) << c.name;
    }
    project.stop();
    EXPECT_TRUE(client.waitFor("terminated")) << c.name;
  }
}

// A file of unchanged size and hash whose time matches neither manifest, and which the old manifest does not list
// (the comparison does not see it): the fast path is left.
TEST(UpdateResumeTest, UnknownHistoryLeavesTheFastPath)
{
  const Files files = {{"a.bin", 40000, 1, 1600000001}};
  Installed g(files, files);
  ZedLoader loader{ZePath()};
  RecordingClient client;
  ZedProject project(loader, "game", ZePath(g.game), &client);
  ZedProject::Update update(project, loader.storage);
  ASSERT_TRUE(update.init());
  run_command("touch -d @1700000000 " + shell_quote(g.game + "/a.bin"));
  ZedBitset changed;
  changed.resize(1);
  LogCapture log;
  EXPECT_FALSE(update.createUpdatedResumeInfo(changed, ZedZep()));
  EXPECT_TRUE(update.resumeData.empty());
  std::vector<char> out;
  EXPECT_FALSE(update.getResumeInfo(out)) << "nothing prepared";

  // Listed there with its time on disk: the old version, given the new time and trusted.
  ZedZep old;
  ASSERT_TRUE(project.loadOldZep(old));
  old.files[0].mtime = 1700000000;
  EXPECT_TRUE(update.createUpdatedResumeInfo(changed, old)) << log_text(log);
  EXPECT_EQ(ZeFs::getFileTime(ZePath(g.game + "/a.bin")), 1600000001);
  EXPECT_TRUE(log.contains("Checking 0 of 1 files..."));
  EXPECT_EQ(client.snapshot(),
            (std::vector<std::string>{"state 0 0", "state 1 0", "progress 0", "progress 0", "progress 100"}));
  ASSERT_TRUE(update.getResumeInfo(out));
  EXPECT_FALSE(out.empty());
  EXPECT_FALSE(update.getResumeInfo(out)) << "handed over once";

  // Gone from disk: to fetch, and the update list naming it (written while the check hashes) is on disk on return.
  ASSERT_TRUE(ZeFs::removeFile(ZePath(g.game + "/a.bin")));
  EXPECT_TRUE(update.createUpdatedResumeInfo(changed, old)) << log_text(log);
  const std::unique_ptr<ZedStrings> list(zed_load_file_list(project.zepPath));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->strings, std::vector<std::string>{"a.bin"});
}

// Another registered project holds the changed file: a good copy is taken and nothing fetched; a copy with one byte
// changed (its size and time kept) is taken, its bad piece alone fetched, and the installed file hashes right.
TEST(UpdateSwarmTest, CopiesFromAnotherProject)
{
  SKIP_WITHOUT_NAMESPACE();
  const Files oldFiles = {{"a.bin", 40000, 1, 1600000001}, {"x.bin", 100000, 2, 1600000002}};
  const Files newFiles = {{"a.bin", 40000, 1, 1600000001}, {"x.bin", 100000, 3, 1600000003}};
  for (bool damaged : {false, true})
  {
    Installed g(oldFiles, newFiles);
    TempDir config, other;
    write_zep(describe(newFiles, "2"), other / "game.zep", other.path());
    if (damaged)
      run_command("printf Z | dd of=" + shell_quote(other / "x.bin") +
                  " bs=1 seek=50000 conv=notrunc 2>/dev/null && touch -d @1600000003 " + shell_quote(other / "x.bin"));
    CountingSeed seed(g.work, g.seedRoot / "game.torrent", g.seedRoot.path());
    ZedLoader loader{ZePath(config.path())};
    quiet(loader);
    loader.addPeer("127.0.0.1", seed.port);
    loader.storage.registerFolder(ZePath(other.path()), "game");
    loader.storage.loadProjectZeps("game");
    RecordingClient client;
    LogCapture log;
    ZedProject project(loader, "game", ZePath(g.game), &client);
    project.update();
    ASSERT_TRUE(client.waitForDone(120)) << damaged << "\n" << log_text(log);
    EXPECT_TRUE(log.contains("Copied " + other / "x.bin" + " to " + g.game + "/x.bin")) << damaged;
    EXPECT_TRUE(g.installed()) << damaged;
    const int64_t sent = seed.sent();
    if (damaged)
    {
      EXPECT_GT(sent, 0);
      EXPECT_LE(sent, 16384) << "the one bad piece";
    }
    else
    {
      EXPECT_EQ(sent, 0);
    }
    const std::vector<std::string> events = client.snapshot();
    EXPECT_NE(std::find(events.begin(), events.end(), "state 3 1"), events.end()) << "copying during the fast path";
    project.stop();
    EXPECT_TRUE(client.waitFor("terminated"));
  }
}

// Old-manifest paths that climb out, are absolute, or lie behind a link out of the game folder delete nothing
// outside it; a plain obsolete file beside them still goes.
TEST(UpdateResumeTest, ObsoletePathsStayInTheGameFolder)
{
  struct Case
  {
    const char *name;
    std::string path; // OUT: the outside folder
  };
  const Case cases[] = {
      {"a climbing path", "../outside/x"},
      {"an absolute path", "OUT/x"},
      {"a link out of the game folder", "link/x"},
  };
  for (const Case &c : cases)
  {
    TempDir dir;
    const std::string game = dir / "game", outside = dir / "outside";
    write_file(outside + "/x", "mine");
    run_command("mkdir -p " + shell_quote(game));
    std::string path = c.path;
    if (path.rfind("OUT", 0) == 0) path = outside + path.substr(3);
    const std::string description = R"({"project": "game", "zepFileVersion": "1", "files": [
        {"path": "keep.bin", "content": "k", "mtime": 1600000000}]})";
    write_zep(description, game + "/game.zep", game);
    // The old manifest's paths as given, split at "/": the writer's other forms refuse such paths.
    std::string components;
    for (size_t from = 0, to; from <= path.size(); from = to + 1)
    {
      to = std::min(path.find('/', from), path.size());
      components += std::string(components.empty() ? "" : ", ") + "\"" + path.substr(from, to - from) + "\"";
    }
    write_zep(R"({"version": 2, "project": "game", "zepFileVersion": "0", "infoFiles": [
        {"path": ["keep.bin"], "length": 1, "content": "k"}, {"path": ["plain.bin"], "length": 1, "content": "p"},
        {"path": [)" +
                  components + R"(], "length": 4, "content": "mine"}]})",
              game + "/game_old.zep");
    write_file(game + "/plain.bin", "p");
    ASSERT_EQ(symlink(outside.c_str(), (game + "/link").c_str()), 0);
    ZedLoader loader{ZePath()};
    RecordingClient client;
    ZedProject project(loader, "game", ZePath(game), &client);
    ZedProject::Update update(project, loader.storage);
    ASSERT_TRUE(update.init()) << c.name;
    ASSERT_TRUE(project.obsoleteCleaner.doneEvent.wait(20000));
    const std::string before = run_command("find " + shell_quote(dir.path()) + " | sort");
    LogCapture log;
    update.removeObsolete();
    EXPECT_EQ(read_file(outside + "/x"), "mine") << c.name << "\n" << log_text(log);
    std::string after = run_command("find " + shell_quote(dir.path()) + " | sort");
    const bool loaded = !log.contains("Couldn't load ");
    if (loaded)
    {
      EXPECT_FALSE(file_exists(game + "/plain.bin")) << c.name;
      const std::string gone = dir / "game/plain.bin\n";
      const size_t at = before.find(gone);
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(after, std::string(before).erase(at, gone.size())) << c.name << ": only plain.bin went";
    }
    else
    {
      EXPECT_EQ(after, before) << c.name << ": a manifest the reader refuses deletes nothing";
    }
    if (std::string(c.name) == "a link out of the game folder")
    {
      EXPECT_TRUE(loaded);
      EXPECT_TRUE(log.contains("File " + game + "/link/x leads out of " + game + ", not deleted"));
    }
  }
}

// Sets the stop event of an action when the SDK log first says a given text, and keeps the lines.
class StopAtLine
{
public:
  StopAtLine(ZeEvent &stop, const std::string &text)
  {
    {
      std::lock_guard<std::mutex> hold(mutex);
      event = &stop;
      trigger = text;
      lines.clear();
    }
    // Outside the hold: the log calls sink under its own lock, which then takes ours.
    previous = ZeDebug::redirectDebug(&StopAtLine::sink);
  }
  ~StopAtLine()
  {
    ZeDebug::redirectDebug(previous);
    std::lock_guard<std::mutex> hold(mutex);
    event = nullptr;
  }
  static bool said(const std::string &text)
  {
    std::lock_guard<std::mutex> hold(mutex);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &line) { return line.find(text) != std::string::npos; });
  }
  static size_t count(const std::string &text)
  {
    std::lock_guard<std::mutex> hold(mutex);
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &line) { return line.find(text) != std::string::npos; }));
  }

private:
  static void sink(const char *text)
  {
    std::lock_guard<std::mutex> hold(mutex);
    lines.emplace_back(text);
    if (event && !trigger.empty() && lines.back().find(trigger) != std::string::npos) event->set();
  }
  static inline std::mutex mutex;
  static inline ZeEvent *event = nullptr;
  static inline std::string trigger;
  static inline std::vector<std::string> lines;
  ZeDebug::DebugFn previous;
};

// A stop at each step ends the action through its stop report, with no report after it, and leaves the files as
// that step left them (a rename done stays done).
TEST(UpdateStopTest, StopAtEveryStep)
{
  SKIP_WITHOUT_NAMESPACE();
  struct Case
  {
    const char *trigger; // empty: stopped before the body
    bool listWritten;
    int resumeKept; // 2: either (the download's stop may save one)
    bool goneKept, laterGoneKept, moved;
  };
  const Case cases[] = {
      {"", true, 1, true, true, false},
      {"Obsolete resume info has been removed", true, 0, true, true, false},
      {"game_old.zep...", true, 0, true, true, false}, // parsed by the comparison
      {" renamed to ", true, 0, true, true, true},
      {"File to delete: ", true, 0, false, true, true},
      {"Creating resume info for updated files...", true, 0, false, false, true},
      {"Calculated resume info for updated files", true, 0, false, false, true},
      {"Resume data used", true, 2, false, false, true},
  };
  const Files oldFiles = {{"a.bin", 40000, 1, 1600000001},
                          {"b.bin", 30000, 2, 1600000002},
                          {"gone1.bin", 10, 3, 1600000003},
                          {"gone2.bin", 10, 4, 1600000004},
                          {"old/m.bin", 20000, 6, 1600000006}};
  const Files newFiles = {
      {"a.bin", 40000, 1, 1600000001}, {"b.bin", 30000, 5, 1600000005}, {"new/m.bin", 20000, 6, 1600000006}};
  for (const Case &c : cases)
  {
    Installed g(oldFiles, newFiles);
    write_file(g.game + "/game.zep.resume", "de");
    ZedLoader loader{ZePath()};
    quiet(loader);
    RecordingClient client;
    ZedProject project(loader, "game", ZePath(g.game), &client);
    ZedProject::Update update(project, loader.storage);
    ASSERT_TRUE(update.init()) << c.trigger;
    {
      StopAtLine stop(update.stopEvent, c.trigger);
      if (!*c.trigger) update.stopEvent.set();
      update.action();
      EXPECT_TRUE(update.stopEvent.check()) << c.trigger << ": ended by the stop";
      EXPECT_EQ(StopAtLine::count("Action \"Files update\" stopped"), 1u) << c.trigger;
      EXPECT_FALSE(StopAtLine::said("Breaked") && std::string(c.trigger) != "Creating resume info for updated files...")
          << c.trigger;
    }
    const std::vector<std::string> events = client.snapshot();
    auto at = std::find(events.begin(), events.end(), "terminated");
    ASSERT_NE(at, events.end()) << c.trigger;
    ASSERT_LE(events.end() - at, 2) << c.trigger << ": only the state after the stop report";
    if (events.end() - at == 2)
    {
      EXPECT_EQ(at[1].rfind("state 0 ", 0), 0u) << c.trigger;
    }
    EXPECT_EQ(std::count(events.begin(), events.end(), "done"), 0) << c.trigger;
    EXPECT_EQ(file_exists(g.game + "/game.zep.update"), c.listWritten) << c.trigger;
    if (c.resumeKept != 2)
    {
      EXPECT_EQ(file_exists(g.game + "/game.zep.resume"), c.resumeKept == 1) << c.trigger;
    }
    EXPECT_EQ(file_exists(g.game + "/gone1.bin"), c.goneKept) << c.trigger;
    EXPECT_EQ(file_exists(g.game + "/gone2.bin"), c.laterGoneKept) << c.trigger;
    EXPECT_EQ(file_exists(g.game + "/new/m.bin"), c.moved) << c.trigger;
    EXPECT_NE(file_exists(g.game + "/old/m.bin"), c.moved) << c.trigger << ": moved, never doubled or lost";
  }
}
} // namespace
