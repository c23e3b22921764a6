// The self-updater's paths beside the executable, the hand-off with its markers, and the launcher's desktop entry.
#include "startApp.h"

#include "shell.h"

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <zenmo2/zeFs.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

void get_startapp_paths(ZePath *updater, ZePath *failed_marker, ZePath *restart_marker)
{
  const ZePath folder = ZeFs::getCurrentExePath().base();
  if (updater) *updater = ZePath::combine(folder, "orvanta_selfupdater");
  if (failed_marker) *failed_marker = ZePath::combine(folder, "startapp.failed");
  if (restart_marker) *restart_marker = ZePath::combine(folder, "launcher_restart.rq");
}

namespace
{
// Removes the failure marker, logging when it stays.
void removeFailedMarker(const ZePath &marker)
{
  if (!ZeFs::removeFile(marker)) logdbg("Couldn't remove %s", marker.str().c_str());
}

// Appends the decimal digits of n without the C library: the forked child may make only async-signal-safe calls.
void appendNumber(char *buf, size_t &len, size_t cap, int n)
{
  char digits[12];
  int count = 0;
  unsigned v = n < 0 ? 0u - unsigned(n) : unsigned(n);
  do digits[count++] = char('0' + v % 10);
  while ((v /= 10) && count < 11);
  if (n < 0 && len < cap) buf[len++] = '-';
  while (count > 0 && len < cap) buf[len++] = digits[--count];
}
// The engine log's own descriptor of its file (found among the open ones), or -1. A child writing through it
// shares the log's file offset, so the log's later lines follow the child's instead of overwriting it.
int logFileDescriptor()
{
  const char *name = get_log_filename();
  char logPath[PATH_MAX];
  if (!name || !*name || !realpath(name, logPath)) return -1;
  DIR *fds = opendir("/proc/self/fd");
  if (!fds) return -1;
  int found = -1;
  while (dirent *e = readdir(fds))
  {
    const int fd = atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == dirfd(fds)) continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = 0;
    const int flags = fcntl(fd, F_GETFL);
    if (strcmp(target, logPath) == 0 && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY)
    {
      found = fd;
      break;
    }
  }
  closedir(fds);
  return found;
}
} // namespace

void start_self_updater()
{
  ZePath updater, failed, restart;
  get_startapp_paths(&updater, &failed, &restart);
  const bool haveUpdater = ZeFs::fileExists(updater), haveFailed = ZeFs::fileExists(failed);
  if (!haveUpdater)
  {
    logdbg("%s doesn't exist", updater.str().c_str());
    if (haveFailed)
    {
      logdbg("%s seems failed last time because %s exist", updater.str().c_str(), failed.str().c_str());
      removeFailedMarker(failed);
    }
    selfupdate_fallback = true;
    return;
  }
  if (haveFailed)
  {
    logdbg("%s seems failed last time because %s exist", updater.str().c_str(), failed.str().c_str());
    removeFailedMarker(failed);
    selfupdate_fallback = true;
    return;
  }
  selfupdate_fallback = false;
  if (!launchStartApp(updater, restart)) selfupdate_fallback = true;
}

bool launchStartApp(const ZePath &updater, const ZePath &restart_marker)
{
  if (ZeFs::fileExists(restart_marker)) ZeFs::removeFile(restart_marker);
  const char *path = updater.str().c_str();
  struct stat st;
  if (stat(path, &st) != 0)
    logdbg("Couldn't get %s attributes", path);
  else if ((st.st_mode & 0111) != 0111)
  {
    if (chmod(path, st.st_mode | 0111) == 0)
      logdbg("Set eXecutable %s", path);
    else
      logdbg("Couldn't set eXecutable %s", path);
  }
  const std::string args[] = {updater.str(),
                              "-appid",
                              app_id,
                              "-localversion",
                              appSettings.launcherVersion.c_str(),
                              "-execpath",
                              ZeFs::getCurrentExePath().file().str(),
                              "-notify_user_about_failure"};
  std::vector<char *> argv;
  std::string text;
  for (const std::string &a : args)
  {
    argv.push_back(const_cast<char *>(a.c_str()));
    text += " " + a;
  }
  argv.push_back(nullptr);
  logdbg("Startapp command line %s", text.c_str());

  // The child's failure line is prepared here: after fork only async-signal-safe calls are made.
  char line[4096];
  size_t len = size_t(snprintf(line, sizeof(line) - 16, "Couldn't run %s, error ", text.c_str()));
  if (len > sizeof(line) - 16) len = sizeof(line) - 16;
  flush_debug_file();
  const int logFd = logFileDescriptor();
  // vfork: the child shares the parent's memory until it execs, so the parent pays for no copied page tables and no
  // copy-on-write faults; the child runs only exec, write and _exit.
  const pid_t pid = vfork();
  if (pid == 0)
  {
    execv(argv[0], argv.data());
    appendNumber(line, len, sizeof(line) - 1, errno);
    line[len++] = '\n';
    if (logFd >= 0) (void)!write(logFd, line, len);
    (void)!write(2, line, len);
    _exit(1);
  }
  const int forkError = errno;
  if (pid < 0)
  {
    logdbg("Couldn't fork, error %d", forkError);
    return false;
  }
  logdbg("Forked child process with pid %d", int(pid));
  return true;
}

std::string desktop_exec_argument(const std::string &path)
{
  // A blank or a '%' would otherwise split the path or read as a field code, so Exec= would start another program.
  static const char reserved[] = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = path.find_first_of(reserved, 0, sizeof(reserved) - 1) != std::string::npos;
  std::string arg;
  for (char c : path)
  {
    if (c == '%')
      arg += "%%";
    else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
      arg += std::string("\\") + c;
    else
      arg += c;
  }
  if (quote) arg = '"' + arg + '"';
  // The file's string escapes come over the argument's own: each backslash is written twice.
  std::string value;
  for (char c : arg)
  {
    if (c == '\\')
      value += "\\\\";
    else if (c == '\n')
      value += "\\n";
    else
      value += c;
  }
  return value;
}

ZePath desktop_entry_folder()
{
  const ZePath data = ZeFs::getUserDir("XDG_DATA_HOME", ".local/share");
  return data.str().empty() ? data : ZePath::combine(data, "applications");
}

void createApplicationLink()
{
  const ZePath folder = desktop_entry_folder();
  if (!ZeFs::isDir(folder) && !ZeFs::createTree(folder))
  {
    logdbg("Couldn't create folder %s", folder.str().c_str());
    return;
  }
  const ZePath entry = ZePath::combine(folder, "ironvale-launcher.desktop");
  if (ZeFs::fileExists(entry)) return;
  const ZePath exe = ZeFs::getCurrentExePath();
  const std::string icon = ZePath::combine(exe.base(), "launcher.ico").str();
  const std::string text = "[Desktop Entry]\n"
                           "Version=1.0\n"
                           "Name=" +
                           std::string(DESKTOP_ENTRY_NAME) +
                           "\n"
                           "Exec=" +
                           desktop_exec_argument(exe.str()) +
                           "\n"
                           "Terminal=false\n"
                           "Type=Application\n"
                           "Icon=" +
                           icon +
                           "\n"
                           "Categories=GNOME;GTK;Network\n"
                           "StartupNotify=true\n"
                           "StartupWMClass=" +
                           DESKTOP_ENTRY_WM_CLASS + "\n";
  // Written through a temporary file and a rename: a half-written entry would be kept for ever.
  ZeFs::saveFile(entry, text);
}
