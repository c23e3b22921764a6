// Launcher log files and CA bundles.
#include "launcherLog.h"

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <startup/kor_argv.h>
#include <zenmo2/zeConfig.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeHttp.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const long long MAX_AGE = 2592000; // 30 days
ZePath logPath;
ZePath cefLogPath;
std::string folderError; // why the last set-up found no log folder
// Deployment settings: the content hosts whose certificates the launcher's own bundle verifies.
const char *const launcherDefaultCaHosts[] = {"cdn.ironvale.example", "static.ironvale.example",
                                              "update.ironvale.example", "launcher.ironvale.example"};

bool allDigits(const std::string &s, size_t from, size_t n)
{
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; i++)
    if (!isdigit((unsigned char)s[i])) return false;
  return true;
}

// "YYYY_MM_DD_hh_mm_ss_PID.ext", with an empty or "browser_" prefix.
bool isTimedLogName(const std::string &name)
{
  size_t p = name.rfind("browser_", 0) == 0 ? 8 : 0;
  static const int widths[] = {4, 2, 2, 2, 2, 2};
  for (int w : widths)
  {
    if (!allDigits(name, p, size_t(w)) || p + size_t(w) >= name.size() || name[p + size_t(w)] != '_') return false;
    p += size_t(w) + 1;
  }
  size_t digits = 0;
  while (p + digits < name.size() && isdigit((unsigned char)name[p + digits])) digits++;
  if (digits == 0 || p + digits >= name.size() || name[p + digits] != '.') return false;
  for (size_t i = p + digits + 1; i < name.size(); i++)
    if (!isalnum((unsigned char)name[i])) return false;
  return p + digits + 1 < name.size();
}

// Whether `folder` exists or can be made with its parents, and files can be made in it.
bool writableFolder(const ZePath &folder)
{
  if (!ZeFs::dirExists(folder) && !ZeFs::createTree(folder))
  {
    ZeDebug::out("Couldn't create folder %s", folder.str().c_str());
    return false;
  }
  return access(folder.str().c_str(), W_OK | X_OK) == 0;
}

// A lowercase UUID + ".dmp", as the crash writer names its dumps.
bool isDumpName(const std::string &name)
{
  if (name.size() != 36 + 4 || name.compare(36, 4, ".dmp") != 0) return false;
  for (size_t i = 0; i < 36; i++)
  {
    char c = name[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !(isdigit((unsigned char)c) || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
} // namespace

std::string getTimedFname(const char *ext, const char *prefix)
{
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char buf[256];
  int n =
      snprintf(buf, sizeof(buf), "%s%04d_%02d_%02d", prefix ? prefix : "", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  snprintf(buf + n, sizeof(buf) - size_t(n), "_%02d_%02d_%02d_%d.%s", t.tm_hour, t.tm_min, t.tm_sec, int(getpid()),
           ext ? ext : "");
  return buf;
}

void launcher_remove_old_logs(const std::string &folder, long long now, bool onlyOwnFiles)
{
  DIR *d = opendir(folder.c_str());
  if (!d) return;
  while (dirent *e = readdir(d))
  {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + name;
    struct stat st;
    // lstat: a link is judged and removed as itself, never through its target.
    if (lstat(path.c_str(), &st) != 0)
    {
      ZeDebug::out("Couldn't get stat for file %s", path.c_str());
      continue;
    }
    if (S_ISDIR(st.st_mode)) continue;
    // A folder named by log_dir can be any folder: only the launcher's own files go there.
    if (onlyOwnFiles && !(S_ISREG(st.st_mode) && (isTimedLogName(name) || isDumpName(name)))) continue;
    if (now - (long long)st.st_ctime <= MAX_AGE) continue;
    if (unlink(path.c_str()) == 0)
      ZeDebug::out("File %s is older than %d days and has been removed", path.c_str(), int(MAX_AGE / 86400));
    else
      ZeDebug::out("Couldn't remove old file %s", path.c_str());
  }
  closedir(d);
}

ZePath launcher_state_folder()
{
  const ZePath state = ZeFs::getUserDir("XDG_STATE_HOME", ".local/state");
  if (state.str().empty()) return state;
  return ZePath::combine(state, ZeFs::getCurrentExePath().file().str());
}

const char *launcher_init_log_system(const char *subfolder, const char *ext)
{
  const std::string sub = subfolder ? subfolder : "";
  ZeConfig cmd;
  if (kgs_argv) cmd.parseCommandLine(kgs_argv, kgs_argc, 1);
  const std::string &logDir = cmd.getStr("log_dir");
  const bool ownFolder = logDir.empty();
  logPath = ownFolder ? ZePath::combine(ZeFs::getCurrentExePath().base(), sub) : ZePath(logDir);
  folderError.clear();
  ZePath refused;
  if (!writableFolder(logPath))
  {
    refused = logPath;
    // An installed launcher's folder may be read-only: its log and crash dumps go to the user's state folder.
    const ZePath state = ownFolder ? launcher_state_folder() : ZePath();
    logPath = state.str().empty() ? state : ZePath::combine(state, sub);
    if (logPath.str().empty() || !writableFolder(logPath))
    {
      folderError = "Couldn't write the log and crash dumps in " + refused.str() +
                    (logPath.str().empty() ? "" : " or in " + logPath.str());
      ZeDebug::out("%s", folderError.c_str());
      return nullptr;
    }
  }
  std::string folder = logPath.str();
  logPath.append(getTimedFname(ext, ""));
  ZeDebug::out("Log path %s", logPath.str().c_str());
  start_classic_debug_system(logPath.str().c_str(), true, false, 0, false);
  if (!refused.str().empty())
    logdbg("Couldn't write in %s: the log and crash dumps go to %s", refused.str().c_str(), folder.c_str());
  launcher_remove_old_logs(folder, (long long)time(nullptr), !ownFolder);
  return logPath.str().c_str();
}

const std::string &launcher_log_folder_error()
{
  return folderError;
}

const char *launcher_get_browser_log_path(const char *ext)
{
  if (!cefLogPath.str().empty()) return cefLogPath.str().c_str();
  cefLogPath = logPath.base();
  cefLogPath.append(getTimedFname(ext, "browser_"));
  return cefLogPath.str().c_str();
}

const char *const *launcher_get_default_cdn_ca_hosts(size_t &count)
{
  count = sizeof(launcherDefaultCaHosts) / sizeof(launcherDefaultCaHosts[0]);
  return launcherDefaultCaHosts;
}

bool launcher_add_ca(const char *const *hosts, size_t count, const char *ca_file)
{
  ZePath path(std::string(ca_file ? ca_file : "ca-bundle.crt"));
  // A relative name lies beside the executable, not in the working folder that -rootdir moves.
  path = ZePath::makeFullPath(ZeFs::getCurrentExePath().base(), path);
  if (!ZeFs::fileExists(path))
  {
    logdbg("CA file %s doesn't exist", path.str().c_str());
    return false;
  }
  if (!hosts) hosts = launcher_get_default_cdn_ca_hosts(count);
  ZeHttp *http = ZeHttp::self();
  for (size_t i = 0; i < count; i++) http->setCaBundle(hosts[i], path);
  return true;
}
