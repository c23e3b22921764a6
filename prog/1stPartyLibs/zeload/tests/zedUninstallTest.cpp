// Tests of the uninstall action over game folders made by the manifest writer: what goes and what stays (checked
// with find), the reports, paths that would reach out of the game folder, and a stop at every step. Removals that
// root would pass run as an unprivileged user through setpriv.
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zenmo2/zeFs.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
using Lines = std::vector<std::string>;

// Everything below a folder as find lists it (links not followed), in byte order.
Lines find_tree(const std::string &folder)
{
  Lines names;
  std::string line;
  for (char c : run_command("cd " + shell_quote(folder) + " && find . -mindepth 1 -printf '%P\\n' | LC_ALL=C sort"))
    if (c != '\n')
      line += c;
    else
      names.push_back(std::exchange(line, std::string()));
  return names;
}

// The captured log as lines.
Lines log_lines(LogCapture &log)
{
  Lines lines;
  for (std::string piece : log.redirected())
  {
    while (!piece.empty() && piece.back() == '\n') piece.pop_back();
    if (!piece.empty()) lines.push_back(piece);
  }
  return lines;
}

// The text with "GAME" standing for the game folder.
std::string with_game(std::string text, const std::string &game)
{
  for (size_t pos; (pos = text.find("GAME")) != std::string::npos;) text.replace(pos, 4, game);
  return text;
}

// Empty when `wanted` (with_game) appear in the log in this order; else the first missing one.
std::string missing_in_order(LogCapture &log, const Lines &wanted, const std::string &game)
{
  const Lines lines = log_lines(log);
  size_t at = 0;
  for (const std::string &text : wanted)
  {
    const std::string line = with_game(text, game);
    while (at < lines.size() && lines[at] != line) at++;
    if (at == lines.size()) return line;
    at++;
  }
  return std::string();
}

// Records as RecordingClient does, also keeping the exact progress values; `hook` sees each progress value and
// each unpacking question on the action's thread.
class UninstallClient : public RecordingClient
{
public:
  void onProgress(float percent) override
  {
    progress.push_back(percent);
    RecordingClient::onProgress(percent);
    if (hook) hook("progress", percent);
  }
  IZenmo2String *onFileUnpack(const char *target, const char *entry, UnpackType type) override
  {
    IZenmo2String *answer = RecordingClient::onFileUnpack(target, entry, type);
    if (hook) hook(std::string("unpack ") + entry, 0);
    return answer;
  }
  std::vector<float> progress;
  std::function<void(const std::string &, float)> hook;
};

// A project over `folder` (its manifest "game.zep" inside) with an uninstall action set up on it, to be run on the
// test's thread.
struct Uninstaller
{
  explicit Uninstaller(const std::string &folder) : game(folder)
  {
    project = std::make_unique<ZedProject>(loader, "game", ZePath(game), &client);
    action = std::make_unique<ZedProject::Uninstall>(*project, loader.storage);
  }
  ~Uninstaller() { finish(); }
  // Ends the project, waiting for its action thread.
  void finish()
  {
    action.reset();
    project.reset();
  }
  // The reports after the construction's "state 0 0".
  Lines events()
  {
    Lines all = client.snapshot();
    all.erase(all.begin());
    return all;
  }

  std::string game;
  ZedLoader loader{ZePath()}; // without the file database
  UninstallClient client;
  std::unique_ptr<ZedProject> project;
  std::unique_ptr<ZedProject::Uninstall> action;
};

// One installed game of the table: a manifest with its files, then changes to the folder, and what must follow.
struct Row
{
  const char *name;
  const char *manifest;
  Lines unlisted, missing, readOnly; // files written besides, files deleted, folders made read-only
  Lines left;                        // find in the game folder afterwards
  Lines logs;                        // log lines, in this order
  Lines absent;                      // texts no log line holds
  std::string report;                // the last report
};

const Row ROWS[] = {
    {"nested folders leave nothing",
     R"({"project": "game", "files": [{"path": "a/b/c.bin", "content": "c"}, {"path": "a/d.bin", "content": "d"},
        {"path": "top.bin", "content": "t"}]})",
     {},
     {},
     {},
     {"game.zep"},
     {"Removed file GAME/a/b/c.bin", "Removed file GAME/a/d.bin", "Removed file GAME/top.bin"},
     {"Couldn't remove"},
     "uninstall done"},
    {"a folder with an unlisted file stays",
     R"({"project": "game", "files": [{"path": "data/x.bin", "content": "x"},
        {"path": "data/sub/y.bin", "content": "y"}]})",
     {"data/mine.txt"},
     {},
     {},
     {"data", "data/mine.txt", "game.zep"},
     {"Removed file GAME/data/sub/y.bin", "Removed file GAME/data/x.bin", "Couldn't remove folder GAME/data"},
     {"Couldn't remove folder GAME/data/sub"},
     "uninstall done"},
    {"unpacked entries go before their archive",
     R"({"project": "game", "files": [{"path": "pak.zip", "zip": [["in/one.txt", "1"], ["in/two.txt", "2"],
        ["three.txt", "3"]]}, {"path": "z.bin", "content": "z"}], "tags": {"bin": {"": ["pak.zip"]}}})",
     {},
     {"in/two.txt"},
     {},
     {"game.zep"},
     {"Removed file GAME/in/one.txt", "File GAME/in/two.txt already gone", "Removed file GAME/three.txt",
      "Removed file GAME/pak.zip", "Removed file GAME/z.bin"},
     {"Couldn't remove"},
     "uninstall done"},
    {"missing files are skipped",
     R"({"project": "game", "files": [{"path": "gone/a.bin", "content": "a"}, {"path": "b.bin", "content": "b"}]})",
     {},
     {"gone/a.bin", "b.bin"},
     {},
     {"game.zep"},
     {},
     {"a.bin", "Couldn't remove"},
     "uninstall done"},
    {"files that stay are listed",
     R"({"project": "game", "files": [{"path": "ok.bin", "content": "o"}, {"path": "pak.zip", "zip":
        [["ro/e.txt", "e"]]}, {"path": "ro/locked.bin", "content": "l"}], "tags": {"bin": {"": ["pak.zip"]}}})",
     {},
     {},
     {"ro"},
     {"game.zep", "ro", "ro/e.txt", "ro/locked.bin"},
     {"Removed file GAME/ok.bin", "Couldn't remove file GAME/ro/e.txt", "Removed file GAME/pak.zip",
      "Couldn't remove file GAME/ro/locked.bin", "Couldn't remove folder GAME/ro"},
     {},
     "broken ro/e.txt ro/locked.bin"},
};

std::string row_game(const std::string &dir, size_t index)
{
  return dir + "/row" + std::to_string(index) + "/game";
}

// Uninstalls every row's game below `dir` through the project's request and checks its reports and log.
void uninstall_rows(const std::string &dir)
{
  for (size_t i = 0; i < std::size(ROWS); i++)
  {
    const Row &row = ROWS[i];
    LogCapture log;
    Uninstaller u(row_game(dir, i));
    u.project->uninstall();
    ASSERT_TRUE(u.client.waitFor(row.report)) << row.name;
    EXPECT_TRUE(u.project->ignoredRunningPrograms.count(ZePath(u.game + "/unins000.exe"))) << row.name;
    u.finish();
    const Lines events = u.events();
    ASSERT_GE(events.size(), 3u) << row.name;
    EXPECT_EQ(events.front(), "progress 0") << row.name;
    EXPECT_EQ(Lines(events.end() - 2, events.end()), (Lines{"progress 100", row.report})) << row.name;
    EXPECT_EQ(std::count(events.begin(), events.end(), "uninstall done"), row.report == "uninstall done") << row.name;
    EXPECT_EQ(missing_in_order(log, row.logs, u.game), "") << row.name;
    for (const std::string &text : row.absent)
      EXPECT_FALSE(log.contains(with_game(text, u.game))) << row.name << ": " << text;
    EXPECT_TRUE(log.contains("Delete complete action \"Uninstall\"")) << row.name;
  }
}

// Run as an unprivileged user by EdgeRows, over the folders it prepared.
TEST(UninstallTest, EdgeRowsChild)
{
  const char *dir = getenv("ZELOAD_UNINSTALL_ROWS");
  if (!dir) GTEST_SKIP() << "run by EdgeRows";
  uninstall_rows(dir);
}

TEST(UninstallTest, EdgeRows)
{
  TempDir dir;
  for (size_t i = 0; i < std::size(ROWS); i++)
  {
    const Row &row = ROWS[i];
    const std::string game = row_game(dir.path(), i);
    ASSERT_EQ(run_command("mkdir -p " + shell_quote(game) + " && echo made"), "made\n");
    write_zep(row.manifest, game + "/game.zep", game);
    for (const std::string &path : row.unlisted) write_file(game + "/" + path, "mine");
    for (const std::string &path : row.missing) ASSERT_TRUE(ZeFs::removeFile(ZePath(game + "/" + path))) << path;
  }
  const bool root = geteuid() == 0;
  std::string modes = root ? "chown -R 65534:65534 " + shell_quote(dir.path()) : "true";
  modes += " && chmod 0755 " + shell_quote(dir.path());
  for (size_t i = 0; i < std::size(ROWS); i++)
    for (const std::string &folder : ROWS[i].readOnly)
      modes += " && chmod 0555 " + shell_quote(row_game(dir.path(), i) + "/" + folder);
  int status = -1;
  run_command(modes, &status);
  ASSERT_EQ(status, 0);
  if (root)
  {
    // Root removes files from read-only folders: the rows run as another user.
    ASSERT_TRUE(have_program("setpriv"));
    UnprivilegedCopies copies;
    const std::string out =
        run_command("cd " + shell_quote(copies.folder()) + " && ZELOAD_UNINSTALL_ROWS=" + shell_quote(dir.path()) +
                        " " + UNPRIVILEGED_SETPRIV + " " + shell_quote(copies.self()) +
                        " --gtest_filter=UninstallTest.EdgeRowsChild 2>&1",
                    &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  }
  else
    uninstall_rows(dir.path());
  for (size_t i = 0; i < std::size(ROWS); i++)
    EXPECT_EQ(find_tree(row_game(dir.path(), i)), ROWS[i].left) << ROWS[i].name;
  run_command("chmod -R u+w " + shell_quote(dir.path()));
}

// Progress: 0 first, then i * 100 / n after file i in floating point, then 100.
TEST(UninstallTest, ProgressPerFile)
{
  TempDir dir;
  write_zep(R"({"project": "game", "files": [{"path": "a.bin", "content": "a"}, {"path": "b.bin", "content": "b"},
      {"path": "c.bin", "content": "c"}]})",
            dir / "game.zep", dir.path());
  Uninstaller u(dir.path());
  ASSERT_TRUE(u.action->init());
  u.action->action();
  const std::vector<float> expected = {0.0f, 0.0f, float(100.0 / 3), float(200.0 / 3), 100.0f};
  ASSERT_EQ(u.client.progress.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) EXPECT_FLOAT_EQ(u.client.progress[i], expected[i]) << i;
  EXPECT_EQ(find_tree(dir.path()), Lines{"game.zep"});
}

// Paths that would reach out of the game folder remove nothing there: the manifest reader refuses climbing and
// absolute paths, processZip such entry names, and the action a link that resolves outside.
TEST(UninstallTest, NothingOutsideTheGameFolder)
{
  struct Case
  {
    const char *name;
    std::string manifest; // "OUT" stands for the outside folder
    std::string zip;      // python3 zipfile statements on `z` making the game's "pak.zip", or none
    Lines files, links;   // written in the game folder; linked there to the outside folder
    std::string report;   // the last report; none when the manifest is refused
    Lines left;
  };
  const std::string zipped = R"({"project": "game", "files": [{"path": "pak.zip", "content": "-"}],
      "tags": {"bin": {"": ["pak.zip"]}}})";
  const Case cases[] = {
      {"manifest path climbing out",
       R"({"project": "game", "infoFiles": [{"path": ["..", "x"], "content": "x"}, {"path": ["ok.bin"],
           "content": "o"}]})",
       "",
       {"ok.bin"},
       {},
       "",
       {"game.zep", "ok.bin"}},
      {"absolute manifest path",
       R"({"project": "game", "version": 1, "infoFiles": [{"path": "OUT/x", "content": "x"}, {"path": "ok.bin",
           "content": "o"}]})",
       "",
       {"ok.bin"},
       {},
       "",
       {"game.zep", "ok.bin"}},
      {"manifest path through a link",
       R"({"project": "game", "files": [{"path": "link/sub/y", "content": "y"}, {"path": "link/x", "content": "x"},
           {"path": "ok.bin", "content": "o"}]})",
       "",
       {"ok.bin"},
       {"link"},
       "broken link/x",
       {"game.zep", "link"}},
      {"archive entry climbing out",
       zipped,
       "z.writestr('../x', 'x'); z.writestr('ok.txt', 'o')",
       {"ok.txt"},
       {},
       "uninstall done",
       {"game.zep", "ok.txt"}},
      {"absolute archive entry", zipped, "z.writestr(OUT + '/x', 'x')", {}, {}, "uninstall done", {"game.zep"}},
      {"archive entry through a link", zipped, "z.writestr('l/x', 'x')", {}, {"l"}, "broken l/x", {"game.zep", "l"}},
  };
  for (const Case &c : cases)
  {
    TempDir dir, outside;
    const std::string game = dir / "game";
    // "../x" from the game folder, and the linked folder's own files.
    dir.write("x", "outside");
    outside.write("x", "outside");
    ASSERT_EQ(mkdir((outside / "sub").c_str(), 0755), 0);
    std::string manifest = c.manifest;
    if (size_t at = manifest.find("OUT"); at != std::string::npos) manifest.replace(at, 3, outside.path());
    ASSERT_EQ(mkdir(game.c_str(), 0755), 0);
    write_zep(manifest, game + "/game.zep");
    for (const std::string &file : c.files) write_file(game + "/" + file, "o");
    for (const std::string &link : c.links)
      ASSERT_EQ(symlink(outside.path().c_str(), (game + "/" + link).c_str()), 0) << c.name;
    if (!c.zip.empty())
    {
      int status = -1;
      run_command(std::string(SYSTEM_PYTHON) + " -c " +
                      shell_quote("import sys, zipfile\nOUT = sys.argv[2]\nwith zipfile.ZipFile(sys.argv[1], 'w') "
                                  "as z:\n    " +
                                  c.zip) +
                      " " + shell_quote(game + "/pak.zip") + " " + shell_quote(outside.path()),
                  &status);
      ASSERT_EQ(status, 0) << c.name;
    }

    Uninstaller u(game);
    LogCapture log;
    ASSERT_EQ(u.action->init(), !c.report.empty()) << c.name;
    if (!c.report.empty())
    {
      u.action->action();
      const Lines events = u.events();
      ASSERT_FALSE(events.empty()) << c.name;
      EXPECT_EQ(events.back(), c.report) << c.name;
    }
    EXPECT_EQ(find_tree(outside.path()), (Lines{"sub", "x"})) << c.name << ": nothing outside goes";
    EXPECT_EQ(read_file(outside / "x"), "outside") << c.name;
    EXPECT_EQ(read_file(dir / "x"), "outside") << c.name;
    EXPECT_EQ(find_tree(game), c.left) << c.name;
  }
}

// A stop before the first file, at file i, inside an archive and after the folders: onStop only, and the files as
// that step left them.
TEST(UninstallTest, StopAtEveryStep)
{
  struct Case
  {
    const char *name;
    std::string when; // "start", "progress" or "unpack ENTRY"
    int nth;          // the how-manieth progress value (from 1) stops
    Lines left;
  };
  const Lines all = {"a", "a/b", "a/b/1.bin", "a/b/2.bin", "c", "c/3.bin", "game.zep", "in", "in/e.txt", "pak.zip"};
  const Case cases[] = {
      {"before the first file", "start", 0, all},
      {"after the first file",
       "progress",
       2,
       {"a", "a/b", "a/b/2.bin", "c", "c/3.bin", "game.zep", "in", "in/e.txt", "pak.zip"}},
      {"inside the archive: its entry and the archive stay",
       "unpack in/e.txt",
       0,
       {"a", "a/b", "c", "game.zep", "in", "in/e.txt", "pak.zip"}},
      {"after the last file: folders gone, no done report", "progress", 5, {"game.zep"}},
  };
  for (const Case &c : cases)
  {
    TempDir dir;
    write_zep(R"({"project": "game", "files": [{"path": "a/b/1.bin", "content": "1"}, {"path": "a/b/2.bin",
        "content": "2"}, {"path": "c/3.bin", "content": "3"}, {"path": "pak.zip", "zip": [["in/e.txt", "e"]]}],
        "tags": {"bin": {"": ["pak.zip"]}}})",
              dir / "game.zep", dir.path());
    ASSERT_EQ(find_tree(dir.path()), all);
    Uninstaller u(dir.path());
    ASSERT_TRUE(u.action->init());
    ZeEvent &stop = u.action->stopEvent;
    int seen = 0;
    if (c.when == "start")
      stop.set();
    else
      u.client.hook = [&](const std::string &what, float)
      {
        if (what == c.when && (c.nth == 0 || ++seen == c.nth)) stop.set();
      };
    LogCapture log;
    u.action->action();
    const Lines events = u.events();
    ASSERT_GE(events.size(), 2u) << c.name;
    EXPECT_EQ(Lines(events.end() - 2, events.end()), (Lines{"terminated", "state 0 0"})) << c.name;
    EXPECT_EQ(std::count(events.begin(), events.end(), "progress 100"), 0) << c.name;
    EXPECT_EQ(std::count(events.begin(), events.end(), "uninstall done"), 0) << c.name;
    EXPECT_TRUE(log.contains("Action \"Uninstall\" stopped")) << c.name;
    EXPECT_EQ(find_tree(dir.path()), c.left) << c.name;
  }
}
} // namespace
