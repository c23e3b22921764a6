// Helpers of the shell's end-to-end tests.
#include "launcherRun.h"

#include "launcherTestUtil.h"
#include "uiHost.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a launcher from a folder put together for a test, then watches and steers that process
// from outside. LauncherFolder copies the built files and packs the pages; LauncherRun's
// constructor prepares environment and arguments, then forks and executes the launcher. The later
// calls find it by the pid kept from that fork, through its log, its X11 windows and a control
// socket in the scratch folder. Its exit is collected in reaped(), which the waits also call, so
// an early end of the launcher ends a wait. The destructor kills what is left of the process
// group.
extern char **environ;

namespace
{
// cp -p keeps the mode, so a copied executable can still be executed. A failed copy fails the test
// but doesn't stop it.
void copyFile(const std::string &from, const std::string &to)
{
  int status = 0;
  run_command("cp -p " + shell_quote(from) + " " + shell_quote(to), &status);
  EXPECT_EQ(status, 0) << from;
}
} // namespace

// unshare -m gives the command a mount namespace, so mounts made for the home stay invisible
// outside. The command is quoted as one argument of sh -c; its own && and redirections therefore
// run inside that namespace.
std::string in_own_home(const std::string &home, const std::string &cmd)
{
  return "unshare -m " + in_own_home_command(home) + "sh -c " + shell_quote(cmd);
}

UiFiles demo_ui()
{
  UiFiles files;
  for (const char *name : {"main.html", "script.nut", "settings.blk", "version.txt"})
    files[name] = read_file(std::string(SKYDECK_DEMO_UI) + "/" + name);
  return files;
}

// The packer script reads the pages from a temporary folder that goes when this function returns.
// Leaving out the key argument is what makes an unsigned pack.
void LauncherFolder::pack(const UiFiles &ui, const std::string &path, bool sign)
{
  TempDir src;
  for (const auto &f : ui) src.write(f.first, f.second);
  std::string cmd = std::string(SYSTEM_PYTHON) + " " + shell_quote(SKYDECK_PACK_UI) + " " + shell_quote(path) + " " +
                    shell_quote(src.path());
  if (sign) cmd += " " + shell_quote(test_private_key());
  int status = 0;
  run_command(cmd, &status);
  EXPECT_EQ(status, 0) << cmd;
}

// Hooks change only which executable is copied; the libraries and the other files come from the
// plain build either way.
LauncherFolder::LauncherFolder(const UiFiles &ui, bool sign, bool withEngine, bool withHooks)
{
  const std::string build = SKYDECK_BUILD_DIR;
  copyFile((withHooks ? SKYDECK_HOOKED_DIR : build) + "/korvo-launcher", exe());
  copyFile(build + "/launcher.ico", dir.file("launcher.ico"));
  copyFile(build + "/ca-bundle.crt", dir.file("ca-bundle.crt"));
  copyFile(build + "/libengine_messageBoxFltk.so", dir.file("libengine_messageBoxFltk.so"));
  if (withEngine) copyFile(build + "/libsciter-gtk.so", dir.file("libsciter-gtk.so"));
  pack(ui, dir.file("launcherr.dat"), sign);
}

// The path in exe must contain a slash: "/a/b/korvo-launcher" gives the folder "/a/b", which is
// also the working directory when cwd is empty.
LauncherRun::LauncherRun(const std::string &exe, const std::vector<std::string> &args,
                         const std::vector<std::string> &env, const std::string &cwd, bool noDisplay,
                         const std::vector<std::string> &readOnly)
    : folder(exe.substr(0, exe.rfind('/')))
{
  static const char *const xdgKinds[][2] = {{"XDG_DATA_HOME=", "data"},
                                            {"XDG_CONFIG_HOME=", "config"},
                                            {"XDG_STATE_HOME=", "state"},
                                            {"XDG_CACHE_HOME=", "cache"}};
  const auto scratchXdg = [](const char *entry)
  {
    // The kinds end with "=", so the prefix comparison matches whole variable names only.
    for (const auto &kind : xdgKinds)
      if (strncmp(entry, kind[0], strlen(kind[0])) == 0) return true;
    return false;
  };
  std::vector<std::string> envText;
  for (char **e = environ; *e; e++)
  {
    if (strncmp(*e, "UISTAND_", 8) == 0 || scratchXdg(*e) || (noDisplay && strncmp(*e, "DISPLAY=", 8) == 0)) continue;
    envText.push_back(*e);
  }
  envText.push_back("UISTAND_CONTROL=" + scratch.file("ctl.sock"));
  envText.push_back("HOME=" + scratch.path());
  mkdir(scratch.file("xdg").c_str(), 0755);
  for (const auto &kind : xdgKinds)
  {
    mkdir(xdg(kind[1]).c_str(), 0755);
    envText.push_back(kind[0] + xdg(kind[1]));
  }
  for (const std::string &e : env)
  {
    // The name keeps its "=": "A=1" gives "A=", which leaves "AB=2" alone. Each entry must
    // therefore have a "="; without one the name would be empty and match every variable. The old
    // value is erased because a repeated name would leave it to the reader which one counts.
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(envText, [&](const std::string &have) { return have.rfind(name, 0) == 0; });
    envText.push_back(e);
  }
  // These arrays point into the strings of envText, argText and homeText, so those vectors must
  // not change once the pointers are taken. Both argument lists are ready before the fork, as only
  // the child learns whether it got mounts of its own.
  std::vector<char *> envp, argv, homeArgv;
  for (std::string &e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = cwd.empty() ? folder : cwd;
  std::vector<std::string> argText{exe};
  argText.insert(argText.end(), args.begin(), args.end());
  // With mounts of its own the launcher starts through inOwnHome.sh, which mounts the scratch folder over the home.
  std::vector<std::string> homeText = in_own_home_argv(scratch.path(), {folder, dir});
  homeText.insert(homeText.end(), argText.begin(), argText.end());
  for (std::string &a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &a : homeText) homeArgv.push_back(a.data());
  homeArgv.push_back(nullptr);
  const std::string out = scratch.file("stdout.txt"), err = scratch.file("stderr.txt");
  const bool haveHome = !user_home_folder().empty();

  started = time(nullptr) - 1; // the file system's times are whole seconds
  pid = fork();
  if (pid == 0)
  {
    // A process group of its own lets the destructor end the launcher together with the processes
    // it started.
    setpgid(0, 0);
    // A launcher outlives no test process that dies before it could stop it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The launcher takes its home folder from the user database, not from HOME: in a mount namespace of its own
    // the scratch folder is mounted there (as the superuser; otherwise the run keeps the real one, which its
    // scratch XDG folders keep it from writing).
    const bool ownMounts = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    // A bind mount takes the read-only flag only on a remount, hence two calls for each path.
    // Without a private namespace nothing is mounted, since the mount would reach the whole
    // system; the child then ends with a status of its own instead of running with writable
    // folders.
    for (const std::string &path : readOnly)
      if (!ownMounts || mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        _exit(NO_MOUNT_NAMESPACE);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // The child leaves by _exit, so it runs no exit handlers and flushes no buffers inherited from
    // the test process. Status 126 means the working directory failed, 127 that the program
    // couldn't be executed.
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (ownMounts && haveHome)
      execve(homeArgv[0], homeArgv.data(), envp.data());
    else
      execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  // Parent and child both set the group, because either may run first after the fork. If the child
  // has already executed its program this call fails, but by then the child has set the group
  // itself.
  if (pid > 0) setpgid(pid, pid);
}

LauncherRun::~LauncherRun()
{
  // After a failed fork pid is -1, and kill(-pid) would signal process 1.
  if (pid <= 0) return;
  // The group is signalled even if the launcher has already been reaped, as its children may
  // outlive it.
  kill(-pid, SIGKILL);
  if (!exited) waitpid(pid, nullptr, 0);
}

// Never blocks. The system hands out an exit status only once, so it is kept in exited and status
// for later calls. An exit with 3 gives 3; death by a signal or a failed waitpid gives -1.
bool LauncherRun::reaped()
{
  if (exited) return true;
  int st = 0;
  const pid_t r = waitpid(pid, &st, WNOHANG);
  if (r == 0) return false;
  exited = true;
  status = r == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return true;
}

std::string LauncherRun::lastState()
{
  // The console copy (-copy_log_to_stdout) is written line by line, the log file in blocks.
  std::string text = stdoutText();
  if (text.find_first_not_of(" \n") == std::string::npos) text = logText();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string line = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return "the log's last line \"" + line + "\"; " +
         (reaped() ? "exited with status " + std::to_string(status) : std::string("running"));
}

// Returns -1 when the time runs out, but also when a signal ended the launcher.
int LauncherRun::wait(int seconds)
{
  if (!wait_until(
          "the launcher's exit", seconds, [this] { return reaped(); }, [this] { return lastState(); }))
    return -1;
  return status;
}

std::string LauncherRun::logFile() const
{
  // The launcher names its log by the time and its process id: ..._PID.txt, beside the executable or, where that
  // can't be written, in its state folder. An older run of the same process id (ids are reused) left a log written
  // before this run began.
  const std::string suffix = "_" + std::to_string(pid) + ".txt";
  std::string found;
  for (const std::string &logDir : {folder + "/.launcher_log", xdg("state") + "/korvo-launcher/.launcher_log"})
  {
    DIR *d = opendir(logDir.c_str());
    if (!d) continue;
    while (dirent *e = readdir(d))
    {
      const std::string name = e->d_name;
      struct stat st;
      // The underscore in the suffix keeps process 123 from taking the log of process 4123. If
      // several files match, the last one found wins, so the state folder goes before the
      // executable's.
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          stat((logDir + "/" + name).c_str(), &st) == 0 && st.st_mtime >= started)
        found = logDir + "/" + name;
    }
    closedir(d);
  }
  return found;
}

std::string LauncherRun::logText() const
{
  const std::string file = logFile();
  return file.empty() ? std::string() : read_file(file);
}

std::vector<std::string> LauncherRun::log() const
{
  std::vector<std::string> lines;
  const std::string text = logText();
  size_t pos = 0;
  while (pos < text.size())
  {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts, while a newline at the end adds no empty line.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // "  12.34 [D]  text": the stamp and the level go.
    if (size_t tag = line.find("]  "); tag != std::string::npos && line.find('[') < tag) line = line.substr(tag + 3);
    // The search restarts at the line's beginning after each replacement; it ends because "DIR"
    // doesn't contain the folder's path.
    for (size_t at; (at = line.find(folder)) != std::string::npos;) line.replace(at, folder.size(), "DIR");
    lines.push_back(line);
  }
  return lines;
}

bool LauncherRun::waitLog(const std::string &text, int seconds)
{
  // The log file is written in blocks and flushed at the exit; the console copy (-copy_log_to_stdout) line by line.
  const auto logged = [&]
  { return logText().find(text) != std::string::npos || stdoutText().find(text) != std::string::npos; };
  const std::string what = "the log line \"" + text + "\"";
  const bool ended = wait_until(
      what, seconds, [&] { return logged() || reaped(); }, [this] { return lastState(); });
  // Looks once more after the wait: the launcher may flush the line and exit between the two
  // checks of the condition, which then ends on reaped() alone.
  if (logged()) return true;
  if (ended) ADD_FAILURE() << "the launcher ended before " << what << ": " << lastState();
  return false;
}

unsigned long LauncherRun::windowId()
{
  const std::string out =
      run_command("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null | head -1");
  // No output from xdotool converts to 0, which stands for no window.
  return strtoul(out.c_str(), nullptr, 10);
}

LauncherRun::WindowNames LauncherRun::windowNames()
{
  WindowNames names;
  const unsigned long id = windowId();
  Display *dpy = id ? XOpenDisplay(nullptr) : nullptr;
  if (!dpy) return names;
  XClassHint hint{};
  if (XGetClassHint(dpy, id, &hint))
  {
    names.wmClass = hint.res_class ? hint.res_class : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char *data = nullptr;
  // The length counts 32-bit units, so 1024 reads up to 4096 bytes of title. A missing property or
  // one of another type leaves the title empty.
  if (XGetWindowProperty(dpy, id, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &items, &after, &data) == Success &&
      data)
    names.title.assign(reinterpret_cast<const char *>(data), items);
  if (data) XFree(data);
  XCloseDisplay(dpy);
  return names;
}

namespace
{
// Asks the window to close as a window manager does, so the launcher runs its own closing code.
// With an empty event mask the event goes to the client that created the window.
void sendDeleteWindow(Display *dpy, Window window)
{
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, window, False, NoEventMask, &ev);
}
} // namespace

void LauncherRun::closeWindow(unsigned long id)
{
  Display *dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  sendDeleteWindow(dpy, id);
  XFlush(dpy);
  XCloseDisplay(dpy);
}

// Looks only at direct children of the root window, but at hidden ones too, unlike windowId().
// Returns whether at least one window was asked to close.
bool LauncherRun::closeWindow()
{
  Display *dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
  unsigned count = 0;
  bool sent = false;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count))
  {
    for (unsigned i = 0; i < count; i++)
    {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char *data = nullptr;
      if (XGetWindowProperty(dpy, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) != Success)
        continue;
      // Xlib delivers 32-bit properties as an array of long, which has 8 bytes on 64-bit Linux,
      // hence the unsigned long.
      const bool ours = data && items == 1 && int(*reinterpret_cast<unsigned long *>(data)) == pid;
      if (data) XFree(data);
      if (!ours) continue;
      sendDeleteWindow(dpy, children[i]);
      sent = true;
    }
    if (children) XFree(children);
  }
  XFlush(dpy);
  XCloseDisplay(dpy);
  return sent;
}

// Opens a new connection for each command. Failures here come back as "error ..." too, so callers
// test one form only. If nothing arrives for 30 seconds, the text received so far is returned,
// possibly without its closing line.
std::string LauncherRun::control(const std::string &command)
{
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = scratch.file("ctl.sock");
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
  {
    close(fd);
    return "error no control socket";
  }
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  const std::string line = command + "\n";
  if (write(fd, line.data(), line.size()) != ssize_t(line.size()))
  {
    close(fd);
    return "error write";
  }
  std::string answer;
  char buf[4096];
  // The answer ends with a line "ok" or "error ...".
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
  {
    answer.append(buf, size_t(n));
    // A read may stop in the middle of a line, so the last line is judged only once it is
    // complete. For "a\nok\n" the search starts before the final newline, finds the one after "a"
    // and leaves "ok\n".
    if (answer.back() != '\n') continue;
    const size_t prev = answer.size() > 1 ? answer.rfind('\n', answer.size() - 2) : std::string::npos;
    const std::string last = answer.substr(prev == std::string::npos ? 0 : prev + 1);
    if (last.rfind("ok", 0) == 0 || last.rfind("error", 0) == 0) break;
  }
  close(fd);
  return answer;
}

// A state of 0x81 has the bit 0x80 set and gives false. An error answer also gives false, but a
// dump without a state counts as enabled.
bool LauncherRun::enabled(const std::string &id)
{
  // The element state bit of a disabled control.
  const unsigned STATE_DISABLED = 0x80;
  const std::string dump = control("dump #" + id);
  std::smatch m;
  const unsigned state = std::regex_search(dump, m, std::regex("^[^\n]* state=0x([0-9a-f]+)"))
                             ? unsigned(std::stoul(m[1], nullptr, 16))
                             : 0;
  return dump.rfind("error", 0) != 0 && !(state & STATE_DISABLED);
}

// Returns -1 if the picture or a mask can't be made, otherwise the result of differingPixels.
long LauncherRun::pictureDifference(const std::string &expected, const std::vector<std::string> &masked)
{
  const std::string png = scratch.file("window.png");
  if (control("idle") != "ok\n" || control("png " + png) != "ok\n") return -1;
  // The new picture replaces the expected one before the comparison, so an updating run compares
  // it with its own copy.
  if (getenv("UISTAND_UPDATE_PICTURES")) write_file(expected, read_bytes(png));
  if (masked.empty()) return differingPixels(png, expected);
  std::string boxes;
  for (const std::string &selector : masked)
  {
    std::smatch box; // the first box of the dump is the element's own
    const std::string dump = control("dump " + selector);
    if (!std::regex_search(dump, box, std::regex("box=([0-9]+),([0-9]+),([0-9]+),([0-9]+)"))) return -1;
    const int x = std::stoi(box[1]), y = std::stoi(box[2]), w = std::stoi(box[3]), h = std::stoi(box[4]);
    // The rectangle includes both corners, hence the -1: box=10,20,30,5 is drawn from 10,20 to
    // 39,24.
    boxes += " -draw " + shell_quote("rectangle " + std::to_string(x) + "," + std::to_string(y) + " " +
                                     std::to_string(x + w - 1) + "," + std::to_string(y + h - 1));
  }
  const std::string actualMasked = scratch.file("window-masked.png"), expectedMasked = scratch.file("expected.png");
  int status = -1;
  // The same boxes, measured in the running window, are blackened in scratch copies of both
  // pictures, so the masked pixels are equal and the expected file stays as it is.
  run_command("convert " + shell_quote(png) + " -fill black" + boxes + " " + shell_quote(actualMasked) +
                  " && convert " + shell_quote(expected) + " -fill black" + boxes + " " + shell_quote(expectedMasked),
              &status);
  return status == 0 ? differingPixels(actualMasked, expectedMasked) : -1;
}

// Other lines may stand between the expected ones. A matched line is used up, so expecting "a"
// twice needs two such lines. On failure missing gets the first text not found after the previous
// match; on success it is left alone.
bool in_order(const std::vector<std::string> &lines, const std::vector<std::string> &expected, std::string &missing)
{
  size_t at = 0;
  for (const std::string &want : expected)
  {
    while (at < lines.size() && lines[at] != want) at++;
    if (at == lines.size())
    {
      missing = want;
      return false;
    }
    at++;
  }
  return true;
}
