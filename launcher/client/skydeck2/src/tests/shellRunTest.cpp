// End-to-end runs of the launcher: the demo as `./dev.sh run` starts it, start-up rows and failures, stopping,
// restarting and the exit codes.
#include "launcherRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string joined(const std::vector<std::string> &lines)
{
  std::string text;
  for (const std::string &l : lines) text += l + "\n";
  return text;
}

bool hasLine(const std::vector<std::string> &lines, const std::string &line)
{
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A script that logs a mountDir call's result.
const char *mountScript = "print(\"mountDir: \" + getroottable().mountDir(\"m/\", \"/nonexistent/m\") + \"\\n\")\n";

// Restarts once, through `call`, when the file `trigger` appears in the working folder (checked each tick); the
// new instance finds the trigger gone and stays.
std::string restartScript(const std::string &call)
{
  return "let { remove } = require(\"system\")\n"
         "let { file } = require(\"io\")\n"
         "getroottable().on3SecTick <- function() {\n"
         "  try { file(\"trigger\", \"r\").close() } catch (e) { return }\n"
         "  remove(\"trigger\")\n"
         "  print(\"restarting\\n\")\n"
         "  getroottable()." +
         call +
         "()\n"
         "}\n";
}
} // namespace

// The folder that holds both `a` and `b` (absolute paths without a trailing slash).
std::string common_folder(const std::string &a, const std::string &b)
{
  std::string folder = a.substr(0, a.rfind('/'));
  while (!folder.empty() && b.rfind(folder + "/", 0) != 0) folder = folder.substr(0, folder.rfind('/'));
  return folder.empty() ? "/" : folder;
}

// A copy of /etc/passwd in `dir` whose line of this user names `home` as the home folder (a line of its own when
// the user comes from elsewhere); its path.
std::string passwd_with_home(const TempDir &dir, const std::string &home)
{
  const std::string uid = std::to_string(getuid());
  std::string out;
  bool found = false;
  std::istringstream lines(read_file("/etc/passwd"));
  for (std::string line; std::getline(lines, line);)
  {
    std::vector<std::string> fields;
    for (size_t from = 0, to; from <= line.size(); from = to + 1)
    {
      to = std::min(line.find(':', from), line.size());
      fields.push_back(line.substr(from, to - from));
    }
    if (fields.size() == 7 && fields[2] == uid)
    {
      fields[5] = home;
      found = true;
      line = fields[0];
      for (size_t i = 1; i < fields.size(); i++) line += ":" + fields[i];
    }
    out += line + "\n";
  }
  if (!found) out += "tester:x:" + uid + ":" + std::to_string(getgid()) + "::" + home + ":/bin/sh\n";
  return dir.write("passwd", out);
}

// The build's own launcher folder with the demo pack: every start-up line in order, the demo's picture, and a
// clean close through the window manager's delete request.
TEST(ShellRun, DemoCleanRun)
{
  LauncherRun run(std::string(SKYDECK_BUILD_DIR) + "/korvo-launcher", {"-copy_log_to_stdout"});
  ASSERT_TRUE(run.waitLog("Message loop started")) << run.logText() << run.stderrText();
  // The page shows its game folder below the scratch home and that folder's free space, which differ between runs:
  // their table cells are left out. The rest may differ by the anti-aliased edges of a glyph that moved by one.
  EXPECT_LE(run.pictureDifference(std::string(SKYDECK_PICTURES) + "/demo.png",
                                  {"#setup tr:nth-child(1) td:nth-child(2)", "#setup tr:nth-child(3) td:nth-child(2)"}),
            300);
  // One real pointer click on the page's Install button (its centre in the window) reaches the script's handler.
  const unsigned long wid = run.windowId();
  ASSERT_NE(wid, 0u);
  std::smatch box;
  const std::string install = run.control("dump #install");
  ASSERT_TRUE(std::regex_search(install, box, std::regex("box=([0-9]+),([0-9]+),([0-9]+),([0-9]+)"))) << install;
  const int x = std::stoi(box[1]) + std::stoi(box[3]) / 2, y = std::stoi(box[2]) + std::stoi(box[4]) / 2;
  int status = 0;
  run_command("xdotool mousemove --window " + std::to_string(wid) + " " + std::to_string(x) + " " + std::to_string(y) +
                  " click 1",
              &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(run.waitLog("demo: install clicked")) << run.stdoutText();
  ASSERT_TRUE(run.closeWindow());
  EXPECT_EQ(run.wait(), 0) << run.logText() << run.stderrText();

  const std::vector<std::string> lines = run.log();
  std::string missing;
  EXPECT_TRUE(in_order(lines,
                       {"Executable version 1.0.0.0",
                        "Mounting DIR/launcherr.dat...",
                        "DIR/launcherr.dat let in: signature verified",
                        "Launcher ID: ironvale.demo",
                        "Launcher version: 0.1.0.0",
                        "Running with no startapp",
                        "Initializing Sciter...",
                        "Sciter successfully initialized",
                        "DIR/launcher.ico set as window icon",
                        "Loaded skin main.html",
                        "Window size 900x510",
                        "Sciter content size 900x510",
                        "demo: window created",
                        "event onInitComplete send",
                        "demo: init complete",
                        "Message loop started",
                        "demo: exit",
                        "Stop GTK loop",
                        "Message loop stopped",
                        "Stopping zeload...",
                        "Exit with code 0"},
                       missing))
      << missing << "\n"
      << joined(lines);
  EXPECT_FALSE(hasLine(lines, "No statProject set in settings.blk"));
  EXPECT_TRUE(std::regex_search(run.logText(), std::regex("zeload stopped in [0-9]+\\.[0-9]{3} seconds")));
}

// Start-up rows, each read from the log of a start without a display (it ends at GTK's start with exit code 1,
// after every line of the rows).
TEST(ShellRun, StartupRows)
{
  struct Row
  {
    const char *name;
    std::vector<std::string> args;
    UiFiles changes; // files replaced in the demo pack ("" removes one)
    std::vector<std::string> present, absent;
  } rows[] = {
      {"two data options",
       {"-data", "/nonexistent/a", "-data", "/nonexistent/b"},
       {},
       {"Couldn't mount folder /nonexistent/a, it doesn't exist",
        "Couldn't mount folder /nonexistent/b, it doesn't exist", "settings.blk not found"},
       {"Mounting DIR/launcherr.dat..."}},
      {"data with a stray value",
       {"-data", "/nonexistent/a", "/nonexistent/b"},
       {},
       {"Unexpected parameter /nonexistent/b", "Couldn't mount folder /nonexistent/a, it doesn't exist"},
       {"Couldn't mount folder /nonexistent/b, it doesn't exist"}},
      {"devmount alone",
       {"-devmount"},
       {{"script.nut", mountScript}},
       {"Couldn't mount folder /nonexistent/m, it doesn't exist", "mountDir: false"},
       {"Mounting folder /nonexistent/m prohibited"}},
      {"devmount off",
       {"-devmount", "off"},
       {{"script.nut", mountScript}},
       {"Mounting folder /nonexistent/m prohibited", "mountDir: false"},
       {}},
      {"plain argument first",
       {"plain", "-devmount", "-copy_log_to_stdout"},
       {{"script.nut", mountScript}},
       {"Unexpected parameter plain", "Mounting folder /nonexistent/m prohibited"},
       {}},
      {"no appIdLinux", {}, {{"settings.blk", "statProject:t=\"demo\"\n"}}, {"Launcher ID: -"}, {}},
      {"no statProject", {}, {{"settings.blk", "appIdLinux:t=\"a\"\n"}}, {"No statProject set in settings.blk"}, {}},
      {"suffix key missing",
       {},
       {{"settings.blk", "appIdLinux:t=\"a\"\nconfig:t=\"cfg.blk\"\nreleaseSuffix:t=\"suffix\"\n"},
        {"@cfg.blk", "other:t=\"x\"\n"}},
       {"Launcher ID: a"},
       {"Launcher ID changed to"}},
      {"suffix empty",
       {},
       {{"settings.blk", "appIdLinux:t=\"a\"\nconfig:t=\"cfg.blk\"\nreleaseSuffix:t=\"suffix\"\n"},
        {"@cfg.blk", "suffix:t=\"\"\n"}},
       {"Launcher ID: a"},
       {"Launcher ID changed to"}},
      {"suffix value, config beside the executable",
       {},
       {{"settings.blk", "appIdLinux:t=\"a\"\nconfig:t=\"cfg.blk\"\nreleaseSuffix:t=\"suffix\"\n"},
        {"@cfg.blk", "suffix:t=\"_beta\"\n"}},
       {"Launcher ID changed to a_beta due to suffix in DIR/cfg.blk"},
       {}},
      {"config missing", {}, {{"settings.blk", "config:t=\"none.blk\"\n"}}, {"DIR/none.blk doesn't exist"}, {}},
      {"config unparsable",
       {},
       {{"settings.blk", "config:t=\"cfg.blk\"\n"}, {"@cfg.blk", "a{{{"}},
       {"Couldn't parse DIR/cfg.blk"},
       {}},
      {"version with more words",
       {},
       {{"version.txt", "1.2.3 more words\n"}},
       {"Launcher version: 1.2.3", "Couldn't open display (none)", "Couldn't create Launcher window"},
       {}},
      {"version after a blank", {}, {{"version.txt", " 1.2.3\n"}}, {"Launcher version: "}, {}},
      {"version empty", {}, {{"version.txt", ""}}, {}, {"Launcher version: "}},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    UiFiles ui = demo_ui();
    std::vector<std::pair<std::string, std::string>> beside;
    for (const auto &c : row.changes)
      if (c.first[0] == '@')
        beside.push_back({c.first.substr(1), c.second});
      else
        ui[c.first] = c.second;
    LauncherFolder folder(ui);
    for (const auto &b : beside) folder.dir.write(b.first, b.second);
    LauncherRun run(folder.exe(), row.args, {}, "", true);
    EXPECT_EQ(run.wait(), 1);
    const std::vector<std::string> lines = run.log();
    for (const std::string &l : row.present) EXPECT_TRUE(hasLine(lines, l)) << l << "\n" << joined(lines);
    for (const std::string &l : row.absent)
      EXPECT_EQ(run.logText().find(l), std::string::npos) << l << "\n" << joined(lines);
    EXPECT_TRUE(hasLine(lines, "Exit with code 1"));
  }
}

// Each failure ends with exit code 1 and its lines.
TEST(ShellRun, Failures)
{
  struct Row
  {
    const char *name;
    UiFiles changes;
    bool sign, engine;
    std::string engineFile; // copied in as libsciter-gtk.so when not empty
    std::vector<std::string> lines;
    std::string stderrText;
  } rows[] = {
      {"no settings.blk",
       {{"settings.blk", ""}},
       true,
       true,
       "",
       {"settings.blk not found", "Couldn't init Launcher", "Exit with code 1"},
       ""},
      {"settings.blk that does not load",
       {{"settings.blk", "size:ip2=1,\n{{"}},
       true,
       true,
       "",
       {"Couldn't load settings.blk", "Couldn't init Launcher", "Exit with code 1"},
       ""},
      {"script.nut with a compile error",
       {{"script.nut", "let x = \n"}},
       true,
       true,
       "",
       {"Couldn't init Launcher", "Exit with code 1"},
       ""},
      {"unsigned pack without a display",
       {},
       false,
       true,
       "",
       {"settings.blk not found", "Couldn't init Launcher", "Exit with code 1"},
       ""},
      {"no UI engine", {}, true, false, "", {"Initializing Sciter..."}, "libsciter-gtk.so not found"},
      {"a UI engine without SciterAPI",
       {},
       true,
       false,
       "/usr/lib/x86_64-linux-gnu/libz.so.1",
       {"Initializing Sciter..."},
       "SciterAPI not found in libsciter-gtk.so"},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    UiFiles ui = demo_ui();
    for (const auto &c : row.changes)
      if (c.second.empty() && c.first == "settings.blk")
        ui.erase(c.first);
      else
        ui[c.first] = c.second;
    LauncherFolder folder(ui, row.sign, row.engine);
    if (!row.engineFile.empty()) run_command("cp " + row.engineFile + " " + folder.dir.file("libsciter-gtk.so"));
    LauncherRun run(folder.exe(), {}, {}, "", true);
    EXPECT_EQ(run.wait(), 1) << run.logText();
    std::string missing;
    EXPECT_TRUE(in_order(run.log(), row.lines, missing)) << missing << "\n" << run.logText();
    EXPECT_NE(run.stderrText().find(row.stderrText), std::string::npos) << run.stderrText();
  }
}

// "onApplicationExit" answering false still stops the launcher.
TEST(ShellRun, ExitAnsweredFalse)
{
  UiFiles ui = demo_ui();
  ui["script.nut"] = "getroottable().onApplicationExit <- function() { return false }\n";
  LauncherFolder folder(ui);
  LauncherRun run(folder.exe(), {"-copy_log_to_stdout"});
  ASSERT_TRUE(run.waitLog("Message loop started")) << run.logText();
  ASSERT_TRUE(run.closeWindow());
  EXPECT_EQ(run.wait(), 0);
  std::string missing;
  EXPECT_TRUE(in_order(run.log(), {"onApplicationExit() returned false", "Stop GTK loop", "Exit with code 0"}, missing))
      << missing << "\n"
      << run.logText();
}

namespace
{
// One restart through a root function called by the script on a trigger file: the log lines in order, the lines
// that must not appear, and the new instance's lines in the shared output.
struct Row
{
  const char *name;
  const char *call;
  std::vector<std::string> args;
  const char *change; // "rename", "delete", "marker" (the restart marker made first) or ""
  int status;
  std::vector<std::string> lines, absent, newInstance;
  std::string failPrefix; // a line that begins so, when not empty
};

void runRestartRow(const Row &row)
{
  UiFiles ui = demo_ui();
  ui["script.nut"] = restartScript(row.call);
  LauncherFolder folder(ui);
  LauncherRun run(folder.exe(), row.args);
  ASSERT_TRUE(run.waitLog("Message loop started")) << run.logText();
  if (std::string(row.change) == "rename")
  {
    run_command("cp -p " + folder.exe() + " " + folder.exe() + ".new && mv " + folder.exe() + ".new " + folder.exe());
    ASSERT_NE(run_command("readlink /proc/" + std::to_string(run.pid) + "/exe").find("(deleted)"), std::string::npos);
  }
  if (std::string(row.change) == "delete") unlink(folder.exe().c_str());
  if (std::string(row.change) == "marker") folder.dir.write("launcher_restart.rq", "");
  folder.dir.write("trigger", "");
  EXPECT_EQ(run.wait(), row.status) << run.logText();
  if (std::string(row.change) == "marker")
  {
    EXPECT_FALSE(file_exists(folder.dir.file("launcher_restart.rq")));
  }
  const std::vector<std::string> lines = run.log();
  std::string missing;
  EXPECT_TRUE(in_order(lines, row.lines, missing)) << missing << "\n" << joined(lines);
  const bool failLine =
      std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(row.failPrefix, 0) == 0; });
  EXPECT_TRUE(row.failPrefix.empty() || failLine) << joined(lines);
  for (const std::string &l : row.absent) EXPECT_EQ(run.logText().find(l), std::string::npos) << l;
  if (row.newInstance.empty()) return;
  // The new instance shares the first one's standard output, where its console copy follows the first's end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline)
  {
    text = run.stdoutText();
    const size_t end = text.find("Exit with code");
    text = end == std::string::npos ? std::string() : text.substr(end);
    if (text.find("Message loop started") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(text.find("Message loop started"), std::string::npos) << run.stdoutText();
  for (const std::string &l : row.newInstance) EXPECT_NE(text.find(l), std::string::npos) << l << "\n" << text;
}
} // namespace

// The restarts: exitToUpdateLauncher without a marker, restartLauncher keeping the arguments one by one, a restart
// after the executable was replaced by a rename, and one after it was deleted (exit code 1).
TEST(ShellRun, Restarts)
{
  const Row rows[] = {
      {"exitToUpdateLauncher without a marker",
       "exitToUpdateLauncher",
       {"-copy_log_to_stdout"},
       "",
       0,
       {"restarting", "Exit to apply new Launcher update", "Stop GTK loop",
        "Trying to run new DIR/korvo-launcher -copy_log_to_stdout", "Exit with code 0"},
       {"Removed"},
       {"Launcher ID: ironvale.demo"},
       ""},
      {"restartLauncher with a blank in an argument",
       "restartLauncher",
       {"-copy_log_to_stdout", "-x", "a b"},
       "",
       0,
       {"Command line argument: -x", "Command line argument: a b", "restarting", "Stop GTK loop",
        "Trying to run new DIR/korvo-launcher -copy_log_to_stdout -x a b", "Exit with code 0"},
       {},
       {"Command line argument: -x", "Command line argument: a b"},
       ""},
      {"after a replace by rename",
       "restartLauncher",
       {"-copy_log_to_stdout"},
       "rename",
       0,
       {"restarting", "Trying to run new DIR/korvo-launcher -copy_log_to_stdout", "Exit with code 0"},
       {"(deleted)"},
       {"Launcher ID: ironvale.demo"},
       ""},
      {"after the executable was deleted",
       "restartLauncher",
       {"-copy_log_to_stdout"},
       "delete",
       1,
       {"restarting", "Trying to run new DIR/korvo-launcher -copy_log_to_stdout", "Exit with code 1"},
       {},
       {},
       "Couldn't run DIR/korvo-launcher -copy_log_to_stdout, error "},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    runRestartRow(row);
  }
}

// exitToUpdateLauncher with the restart marker: it is removed for the self-updater, then the launcher exits with 0
// and starts again.
TEST(ShellRun, ExitToUpdateRemovesTheRestartMarker)
{
  runRestartRow({"exitToUpdateLauncher with a marker",
                 "exitToUpdateLauncher",
                 {"-copy_log_to_stdout"},
                 "marker",
                 0,
                 {"restarting", "Removed DIR/launcher_restart.rq to let startapp restart Launcher after update",
                  "Exit to apply new Launcher update", "Exit with code 0"},
                 {},
                 {"Launcher ID: ironvale.demo"},
                 ""});
}

// The downloader's release time, as seconds and three-digit milliseconds.
TEST(ShellRun, ReleaseTime)
{
  LauncherFolder folder(demo_ui(), true, true, true);
  LauncherRun run(folder.exe(), {"-copy_log_to_stdout"}, {"SKYDECK_TEST_RELEASE_MS=1005"});
  ASSERT_TRUE(run.waitLog("Message loop started")) << run.logText();
  ASSERT_TRUE(run.closeWindow());
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(std::regex_search(run.logText(), std::regex("zeload stopped in 1\\.[0-9]{3} seconds"))) << run.logText();
}

namespace
{
// A self-updater that records its arguments beside itself, one per line.
const std::string recordingUpdater =
    "#!/usr/bin/python3\nimport os, sys\np = os.path.join(os.path.dirname(sys.argv[0]), 'argv')\n"
    "open(p + '.tmp', 'w').write(''.join(a + '\\n' for a in sys.argv))\nos.replace(p + '.tmp', p)\n";

// A start of the hand-off: the self-updater's file ("fake" the recording one, null none) and mode, the failure
// marker and version.txt; the log lines that must and must not show, and the arguments it gets when it starts.
struct HandOffRow
{
  const char *name;
  const char *updater;
  int mode;
  bool failedMarker;
  const char *version;
  std::vector<std::string> lines, absent;
  bool starts;
  std::string argv;
};

const HandOffRow handOffRows[] = {
    {"missing",
     nullptr,
     0,
     true,
     "0.1.0.0\n",
     {"DIR/orvanta_selfupdater doesn't exist", "Running with no startapp"},
     {"Startapp command line"},
     false,
     ""},
    {"failed last time",
     "fake",
     0755,
     true,
     "0.1.0.0\n",
     {"DIR/orvanta_selfupdater seems failed last time because DIR/startapp.failed exist", "Running with no startapp"},
     {"Startapp command line"},
     false,
     ""},
    {"no execute bits",
     "fake",
     0644,
     false,
     "0.1.0.0\n",
     {"Set eXecutable DIR/orvanta_selfupdater",
      "Startapp command line  DIR/orvanta_selfupdater -appid ironvale.demo -localversion 0.1.0.0 -execpath "
      "korvo-launcher -notify_user_about_failure"},
     {"Running with no startapp"},
     true,
     "DIR/orvanta_selfupdater\n-appid\nironvale.demo\n-localversion\n0.1.0.0\n-execpath\nkorvo-launcher\n"
     "-notify_user_about_failure\n"},
    {"empty version",
     "fake",
     0755,
     false,
     " empty\n",
     {},
     {"Set eXecutable"},
     true,
     "DIR/orvanta_selfupdater\n-appid\nironvale.demo\n-localversion\n\n-execpath\nkorvo-launcher\n"
     "-notify_user_about_failure\n"},
    {"failing execv",
     "not a program\n",
     0755,
     false,
     "0.1.0.0\n",
     {"Couldn't run  DIR/orvanta_selfupdater -appid ironvale.demo -localversion 0.1.0.0 -execpath korvo-launcher "
      "-notify_user_about_failure, error 8"},
     {"Running with no startapp"},
     false,
     ""},
};

// Whether done() holds within 30 seconds, polled every 20 ms.
bool within30s(const std::function<bool()> &done)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

// The launcher folder of a row: the demo UI with its version.txt, the self-updater and the failure marker.
void layOutHandOff(const HandOffRow &row, LauncherFolder &folder)
{
  if (row.updater)
  {
    const std::string updater = folder.dir.file("orvanta_selfupdater");
    folder.dir.write("orvanta_selfupdater", std::string(row.updater) == "fake" ? recordingUpdater : row.updater);
    chmod(updater.c_str(), mode_t(row.mode));
  }
  if (row.failedMarker) folder.dir.write("startapp.failed", "");
}
} // namespace

// The self-updater hand-off, each row a start without a display (which ends at GTK's start with exit code 1).
TEST(ShellRun, SelfUpdaterHandOff)
{
  for (const HandOffRow &row : handOffRows)
  {
    SCOPED_TRACE(row.name);
    UiFiles ui = demo_ui();
    ui["version.txt"] = row.version;
    LauncherFolder folder(ui);
    layOutHandOff(row, folder);
    LauncherRun run(folder.exe(), {}, {}, "", true);
    EXPECT_EQ(run.wait(), 1);
    // The child writes its line when its exec fails, after the parent may have ended.
    if (row.lines.size() && std::string(row.name) == "failing execv")
      within30s([&] { return run.logText().find("error 8") != std::string::npos; });
    const std::vector<std::string> lines = run.log();
    for (const std::string &l : row.lines) EXPECT_TRUE(hasLine(lines, l)) << l << "\n" << joined(lines);
    for (const std::string &l : row.absent) EXPECT_EQ(run.logText().find(l), std::string::npos) << l;
    EXPECT_FALSE(file_exists(folder.dir.file("startapp.failed")));
    if (!row.starts)
    {
      EXPECT_FALSE(file_exists(folder.dir.file("argv")));
      continue;
    }
    within30s([&] { return file_exists(folder.dir.file("argv")); });
    std::string argv = read_file(folder.dir.file("argv"));
    for (size_t at; (at = argv.find(folder.path())) != std::string::npos;)
      argv.replace(at, folder.path().size(), "DIR");
    EXPECT_EQ(argv, row.argv);
    EXPECT_TRUE(std::regex_search(run.logText(), std::regex("Forked child process with pid [0-9]+")));
  }
}

// The restart marker the self-updater leaves: noticed once within a tick, launcherHasUpdate true while it stays.
TEST(ShellRun, RestartMarker)
{
  UiFiles ui = demo_ui();
  ui["script.nut"] = "getroottable().on3SecTick <- function() { print(\"has update: \" + "
                     "getroottable().launcherHasUpdate() + \"\\n\") }\n";
  LauncherFolder folder(ui);
  folder.dir.write("orvanta_selfupdater", "#!/bin/sh\n: > \"$(dirname \"$0\")/launcher_restart.rq\"\n");
  chmod(folder.dir.file("orvanta_selfupdater").c_str(), 0755);
  LauncherRun run(folder.exe(), {"-copy_log_to_stdout"});
  ASSERT_TRUE(run.waitLog("Message loop started")) << run.logText();
  ASSERT_TRUE(run.waitLog("Launcher restart request found", 30));
  ASSERT_TRUE(run.waitLog("has update: true", 30));
  // Two more ticks with the marker still there: the request is logged once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string out;
  size_t ticks = 0;
  while (std::chrono::steady_clock::now() < deadline)
  {
    out = run.stdoutText();
    ticks = 0;
    for (size_t at = 0; (at = out.find("has update: true", at)) != std::string::npos; at++) ticks++;
    if (ticks >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(ticks, 3u);
  EXPECT_TRUE(file_exists(folder.dir.file("launcher_restart.rq")));
  size_t found = 0;
  for (size_t at = 0; (at = out.find("Launcher restart request found", at)) != std::string::npos; at++) found++;
  EXPECT_EQ(found, 1u);
  ASSERT_TRUE(run.closeWindow());
  EXPECT_EQ(run.wait(), 0);
}

// Without the self-updater (selfupdate_fallback) the marker is never noticed.
TEST(ShellRun, RestartMarkerIgnoredInFallback)
{
  UiFiles ui = demo_ui();
  ui["script.nut"] = "getroottable().on3SecTick <- function() { print(\"has update: \" + "
                     "getroottable().launcherHasUpdate() + \"\\n\") }\n";
  LauncherFolder folder(ui);
  folder.dir.write("launcher_restart.rq", "");
  LauncherRun run(folder.exe(), {"-copy_log_to_stdout"});
  ASSERT_TRUE(run.waitLog("Message loop started")) << run.logText();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t ticks = 0;
  std::string out;
  while (ticks < 2 && std::chrono::steady_clock::now() < deadline)
  {
    out = run.stdoutText();
    ticks = 0;
    for (size_t at = 0; (at = out.find("has update: false", at)) != std::string::npos; at++) ticks++;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(ticks, 2u);
  EXPECT_EQ(out.find("Launcher restart request found"), std::string::npos);
  ASSERT_TRUE(run.closeWindow());
  EXPECT_EQ(run.wait(), 0);
}

// The window carries the desktop entry's name as its title and the entry's StartupWMClass as its class; the entry
// and the cross-project file records go to the run's XDG folders, none below its home folder.
TEST(ShellRun, WindowAndFoldersFollowTheDesktopEntry)
{
  LauncherFolder folder(demo_ui());
  LauncherRun run(folder.exe(), {"-copy_log_to_stdout"});
  ASSERT_TRUE(run.waitLog("Message loop started")) << run.logText() << run.stderrText();
  const LauncherRun::WindowNames names = run.windowNames();
  const std::string entry = read_file(run.xdg("data") + "/applications/ironvale-launcher.desktop");
  EXPECT_NE(entry.find("\nName=" + names.title + "\n"), std::string::npos) << names.title << "\n" << entry;
  EXPECT_NE(entry.find("\nStartupWMClass=" + names.wmClass + "\n"), std::string::npos) << names.wmClass << "\n"
                                                                                       << entry;
  EXPECT_EQ(names.title, "Ironvale");
  EXPECT_EQ(names.wmClass, "Ironvale (Vulkan, 64bit)");
  EXPECT_NE(entry.find("\nExec=" + folder.exe() + "\n"), std::string::npos) << entry;
  EXPECT_TRUE(run.waitLog(".zep DB folder " + run.xdg("config") + "/Orvanta/downloads")) << run.logText();
  ASSERT_TRUE(run.closeWindow());
  EXPECT_EQ(run.wait(), 0) << run.logText() << run.stderrText();
  EXPECT_FALSE(file_exists(run.home() + "/.local")) << "the home folder stays untouched";
  EXPECT_FALSE(file_exists(run.home() + "/.config"));
}

// A checkout below the home folder, as a developer clones to ~/src: where the user database names the folder above
// this build's trees as the home, the demo's clean run (DemoCleanRun, run again there) still finds the build and the
// sources, and its home writes land in its scratch home.
TEST(ShellRun, RunsFromABuildBelowTheHomeFolder)
{
  int mountable = -1;
  run_command("unshare -m true", &mountable);
  if (geteuid() != 0 || mountable != 0)
    GTEST_SKIP() << "the launcher's home is mounted over the user's only by the superuser in a mount namespace";
  const std::string home = common_folder(TREE_SOURCE, TREE_BUILD);
  if (home == "/") GTEST_SKIP() << "the source tree lies at the root: no folder above it can be a home";
  TempDir dir;
  const std::string passwd = passwd_with_home(dir, home);
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  int status = -1;
  const std::string out =
      run_command("unshare -m sh -c 'mount --bind \"$0\" /etc/passwd && exec \"$@\"' " + shell_quote(passwd) + " " +
                      shell_quote(self) + " --gtest_filter=ShellRun.DemoCleanRun 2>&1",
                  &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << "the home is " << home << "\n" << out;
}

// A launcher folder the user can't write (a read-only mount): the log and crash dumps go to the user's state folder,
// the log says so, and the start goes on; with the state folder unwritable too, the start stops with its reason on
// standard error and in a message box.
TEST(ShellRun, ReadOnlyLauncherFolder)
{
  int mountable = -1;
  run_command("unshare -m true", &mountable);
  if (mountable != 0) GTEST_SKIP() << "no mount namespace for a read-only mount (unshare -m fails)";
  LauncherFolder folder(demo_ui());
  {
    LauncherRun run(folder.exe(), {"-copy_log_to_stdout"}, {}, "", false, {folder.path()});
    ASSERT_TRUE(run.waitLog("Message loop started"));
    const std::string logs = run.xdg("state") + "/korvo-launcher/.launcher_log";
    EXPECT_TRUE(hasLine(run.log(), "Couldn't write in DIR/.launcher_log: the log and crash dumps go to " + logs))
        << run.logText() << run.stderrText();
    ASSERT_TRUE(run.closeWindow());
    EXPECT_EQ(run.wait(), 0) << run.logText() << run.stderrText();
    EXPECT_EQ(run.stderrText().find("Couldn't"), std::string::npos) << run.stderrText();
    EXPECT_FALSE(file_exists(folder.dir.file(".launcher_log")));
  }
  // Nowhere to write: without a display the reason goes to standard error alone, with one into a box as well,
  // which waits for its OK.
  const std::string reason = "Couldn't write the log and crash dumps in " + folder.dir.file(".launcher_log") +
                             " or in " + folder.dir.file("state/korvo-launcher/.launcher_log") + "\n";
  for (bool display : {false, true})
  {
    SCOPED_TRACE(display ? "with a display" : "without a display");
    LauncherRun run(folder.exe(), {}, {"XDG_STATE_HOME=" + folder.dir.file("state")}, "", !display, {folder.path()});
    if (display)
    {
      // The box is the only window of the test's X server, titled with the desktop entry's name.
      std::string box;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while ((box = run_command("xdotool search --onlyvisible --name '^Ironvale$' 2>/dev/null | head -1")).empty() &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_FALSE(box.empty()) << "no box; " << run.stderrText();
      LauncherRun::closeWindow(strtoul(box.c_str(), nullptr, 10));
    }
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.stderrText().rfind(reason, 0), 0u) << run.stderrText();
    EXPECT_EQ(run.logText(), "");
  }
}
