// Helpers of the shell's end-to-end tests: a launcher folder with its own copy of the executable and a UI pack
// built and signed by the test, the launcher started there on the test process's X server (the UI engine tests'
// one, started for every program that links these helpers), its log, its UI engine's control socket, and its
// window closed as a window manager closes it.
#pragma once

#include <kor_testSupport.h>

#include <map>
#include <string>
#include <vector>

// The files of a UI pack by name.
typedef std::map<std::string, std::string> UiFiles;

// A shell command that runs `cmd` in a mount namespace of its own where `home` is mounted over the user database's
// home folder (the launcher reads its home from there, never from HOME), the trees the tests run from kept
// (in_own_home_command). Needs the superuser.
std::string in_own_home(const std::string &home, const std::string &cmd);

// The demo pack's sources.
UiFiles demo_ui();

// A folder holding the launcher as the build lays it out, with launcherr.dat packed from `ui` (signed unless
// `sign` is false). `withEngine` false leaves libsciter-gtk.so out; `withHooks` copies the launcher with the run
// tests' stand-ins (launcherWithHooks.cpp) in place of the product's.
class LauncherFolder
{
public:
  explicit LauncherFolder(const UiFiles &ui, bool sign = true, bool withEngine = true, bool withHooks = false);
  // Packs `ui` as `path`, signed or not.
  static void pack(const UiFiles &ui, const std::string &path, bool sign);

  std::string exe() const { return dir.file("korvo-launcher"); }
  std::string path() const { return dir.path(); }
  TempDir dir;
};

// One launcher process in its own process group, its output in files, killed with its group at the end. Its XDG
// base folders (XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_CACHE_HOME) are scratch folders below home().
class LauncherRun
{
public:
  // Starts `exe` with `args` from the working folder `cwd` (the executable's folder when empty). `env` entries
  // ("NAME=value") replace those of the test's environment and the scratch XDG folders of the same name; DISPLAY
  // comes from the test's X server unless `noDisplay`. The `readOnly` folders are mounted read-only for the launcher
  // (in a mount namespace of its own; a run that can't have one exits at once with NO_MOUNT_NAMESPACE).
  LauncherRun(const std::string &exe, const std::vector<std::string> &args, const std::vector<std::string> &env = {},
              const std::string &cwd = "", bool noDisplay = false, const std::vector<std::string> &readOnly = {});
  ~LauncherRun();
  LauncherRun(const LauncherRun &) = delete;
  LauncherRun &operator=(const LauncherRun &) = delete;

  // Waits until a log line contains `text` (at most `seconds`); whether one did. The log file is written in
  // blocks, so a run that waits passes -copy_log_to_stdout, whose copy is written line by line. A time-out or an
  // exit without the line fails the test with lastState() (wait_until).
  bool waitLog(const std::string &text, int seconds = 60);
  // Waits for the process to end (at most `seconds`); its exit status, or -1 for a signal or a time-out (which
  // fails the test with lastState()).
  int wait(int seconds = 60);
  // The log's last line and whether the process still runs: where a wait that ran out found it.
  std::string lastState();
  // Sends WM_DELETE_WINDOW to the process's top-level windows; whether it found one.
  bool closeWindow();
  // Sends WM_DELETE_WINDOW to the window `id` of the test's X server, as a window manager's close does.
  static void closeWindow(unsigned long id);
  // The X id of the process's top-level window, 0 when there is none.
  unsigned long windowId();
  // The class part of the top-level window's WM_CLASS and its _NET_WM_NAME; empty texts without a window.
  struct WindowNames
  {
    std::string wmClass, title;
  };
  WindowNames windowNames();
  // One command of the UI engine's control socket; its answer.
  std::string control(const std::string &command);
  // Whether the page's element with the id exists and is not disabled.
  bool enabled(const std::string &id);
  // The window's picture compared with the expected PNG (rewritten first when UISTAND_UPDATE_PICTURES is set):
  // the count of differing pixels, -1 when no picture came. The elements of `masked` (selectors of block elements:
  // inline ones have no box of their own) show what differs between runs; their boxes are left out of both pictures.
  long pictureDifference(const std::string &expected, const std::vector<std::string> &masked = {});
  // The log's lines without their time stamps and with the launcher folder written as "DIR".
  std::vector<std::string> log() const;
  std::string logText() const;
  // Standard output of the process and of the processes it started.
  std::string stdoutText() const { return read_file(scratch.file("stdout.txt")); }
  std::string stderrText() const { return read_file(scratch.file("stderr.txt")); }
  // The run's home folder: HOME, and mounted over the user's home folder when the test runs as the superuser (the
  // source and build trees, the scratch folders, the launcher's folder and its working folder kept where they are,
  // wherever they lie: in_own_home_argv).
  std::string home() const { return scratch.path(); }
  // The scratch folder of an XDG variable: "data", "config", "state" or "cache" below home()/xdg.
  std::string xdg(const std::string &kind) const { return scratch.file("xdg/" + kind); }

  // The exit status of a run that could not mount its read-only folders.
  static constexpr int NO_MOUNT_NAMESPACE = 125;

  int pid = -1;

private:
  std::string logFile() const;
  // Whether the process has ended, reaped now if it just did.
  bool reaped();

  TempDir scratch;
  std::string folder;
  long started = 0; // seconds since the epoch, one before the start: older logs are another run's
  int status = -1;
  bool exited = false;
};

// Whether `expected` appears in `lines` in order (other lines may come between); the first missing line is named
// in `missing`.
bool in_order(const std::vector<std::string> &lines, const std::vector<std::string> &expected, std::string &missing);
