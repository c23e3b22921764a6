// The script API's functions for starting programs, resources, localization, paths, launcher facts and metrics,
// and the fixed answers of the other platforms' functions.
#include "systemApi.h"

#include "scriptApi.h"
#include "scriptDownload.h"

#include "../appWnd/linuxDesktop.h"
#include "../shellState.h"
#include "../statSender.h"

#include <fileManager.h>
#include <localizeRes.h>

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <ioSys/kor_memIo.h>
#include <localization/kor_languages.h>
#include <localization/kor_localization.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zePath.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>

// Implements the script API's process, path, resource and metrics functions on top of plain
// functions and globals that native code can use as well. The api functions are mostly thin:
// starting a program goes through shell_execute, resource reads go through mounted_file, and
// setters only store into the globals defined here. Several text results pass through ret_buf into
// the shared retBuf, so a script should take its copy before the next such call.
extern char **environ;

bool background_tray = false;
bool uninstall_game = false;
int32_t complete_time = -1;
String epic_app_name, epic_product_id, epic_sandbox_id, epic_deployment_id, epic_cli_id, epic_cli_secret;
GpuInfo gpuInfo;

bool shell_execute(const char *file, const char *params, const char *, unsigned, bool)
{
  if (!file || !*file) return false;
  // Braces are needed: with parentheses this line would declare a function.
  ZePath path{std::string(file)};
  // The child starts in the program's folder, so a relative name is resolved here, from the caller's.
  if (!path.full())
  {
    char cwd[PATH_MAX];
    // When getcwd fails the name stays relative and is passed on as it is.
    if (getcwd(cwd, sizeof(cwd))) path = ZePath(ZePath(std::string(cwd)), path);
  }
  return linux_shell_execute(path.str().c_str(), params ? params : "");
}

// Needs both a path and the run_on_exit_shellexec switch; the result of the start is dropped.
void run_exe_on_exit()
{
  if (run_path_on_exit.empty() || !run_on_exit_shellexec) return;
  shell_execute(run_path_on_exit.c_str(), run_params_on_exit.c_str(), run_on_exit_shellexec_directory.c_str(), 0,
                false);
}

int steam_app_id_from_env(char **env)
{
  static const char prefix[] = "SteamAppId=";
  for (char **e = env; e && *e; e++)
  {
    // sizeof counts the closing zero, so the 11 characters up to and including "=" are compared.
    if (strncmp(*e, prefix, sizeof(prefix) - 1) != 0) continue;
    // 64 bits hold the one digit that may push the value past INT_MAX before the loop stops: at
    // most 21474836479. "SteamAppId=480abc" gives 480, and "SteamAppId=99999999999" stops after
    // ten digits and gives 2147483647.
    int64_t value = 0;
    // Digits beyond 32 bits saturate.
    for (const char *p = *e + sizeof(prefix) - 1; isdigit((unsigned char)*p) && value <= INT_MAX; p++)
      value = value * 10 + (*p - '0');
    return value > INT_MAX ? INT_MAX : int(value);
  }
  return 0;
}

bool reg_value_exists(int, const char *, const char *)
{
  return false;
}
bool set_reg_string(int, const char *, const char *, const char *)
{
  return false;
}
bool set_reg_int(int, const char *, const char *, int)
{
  return false;
}
bool set_reg_int64(int, const char *, const char *, int64_t)
{
  return false;
}
bool delete_reg_value(int, const char *, const char *)
{
  return false;
}
// Hands back the caller's own pointer, so the result lives no longer than def does and is null
// when def is.
const char *get_reg_string(int, const char *, const char *, const char *def)
{
  return def;
}
int get_reg_int(int, const char *, const char *, int def)
{
  return def;
}
int64_t get_reg_int64(int, const char *, const char *, int64_t def)
{
  return def;
}

namespace
{
// The file manager's stream of a mounted file, or null.
MemGeneralLoadCB *mounted_file(const char *name)
{
  // A missing file manager looks the same as a missing file, so callers have one null case to
  // handle.
  return file_manager ? file_manager->getFileHandle(name) : nullptr;
}
} // namespace

namespace api
{
bool getUninstallGameFlag()
{
  return uninstall_game;
}

void setRunMinimizedToTray(bool on)
{
  background_tray = on;
}

const char *makeFullPath(const char *base, const char *relative)
{
  if (!*base && !*relative) return "";
  // With base "/games" and relative "//bin" the loop below leaves "bin" to append. With an empty
  // base the separators stay, so an absolute second argument keeps its root.
  ZePath path{std::string(base)};
  // The relative part joins the base with one "/", whatever separators it begins with.
  if (!path.str().empty())
    while (*relative == '/' || *relative == '\\') relative++;
  path.append(relative);
  return ret_buf(path.simplify().str().c_str());
}

bool isFullPath(const char *path)
{
  return ZePath(std::string(path)).full();
}

int64_t getFreeDisk(const char *path)
{
  return int64_t(ZeFs::getFreeDiskSpace(ZePath(std::string(path))));
}

bool shellExecute(const char *file, const char *params, const char *folder, unsigned show)
{
  return shell_execute(file, params, folder, show, false);
}

bool shellExecuteAdministrator(const char *file, const char *params, const char *folder, unsigned show)
{
  return shell_execute(file, params, folder, show, false);
}

const char *getDefaultLanguage()
{
  const char *lang = get_default_lang();
  return lang ? lang : "";
}

bool addLocalizationWithLang(const char *file, const char *lang)
{
  if (!*file) return false;
  logdbg("going to add localizations from csv file: %s, for lang: %s", file, lang);
  MemGeneralLoadCB *stream = mounted_file(file);
  if (!stream)
  {
    logdbg("no csv file found: %s", file);
    return false;
  }
  logdbg("localization loaded from csv file: %s, lang: %s", file, lang);
  return load_localization_table_from_csv_V2(stream, lang);
}

const char *getSystemLocation()
{
  return ret_buf(linux_get_location().c_str());
}

const char *getLauncherId()
{
  // Points into app_id itself, so later ret_buf calls leave the text alone, but a change of app_id
  // does not.
  return app_id.c_str();
}

const char *getReleaseSuffix()
{
  return release_suffix.c_str();
}

const char *getLauncherLogPath()
{
  const char *name = get_log_filename();
  return name ? name : "";
}

bool doesResourceExist(const char *name)
{
  MemGeneralLoadCB *file = mounted_file(name);
  // An empty file counts as missing here, while getResource gives "" for both cases.
  return file && file->size() > 0;
}

const char *getResource(const char *name)
{
  MemGeneralLoadCB *file = mounted_file(name);
  return file ? ret_buf(file->data(), size_t(file->size())) : "";
}

const char *getResourceLocalized(const char *name)
{
  MemGeneralLoadCB *file = mounted_file(name);
  if (!file) return "";
  // The localized stream is freed on return, so its text must go through ret_buf and not be handed
  // out directly.
  std::unique_ptr<InPlaceMemLoadCB> localized(localize_mem(file, false));
  return ret_buf(localized->data(), size_t(localized->size()));
}

const char *getGpuNameUnderscore()
{
  // The fallback is written into gpuInfo itself, so other readers see "unknown" after the first
  // call.
  if (gpuInfo.name.empty())
  {
    gpuInfo.name = "unknown";
    gpuInfo.id = 0;
  }
  ret_buf(gpuInfo.name.c_str());
  // The last element is the closing zero and must survive. "Card X-1 (8GB)" becomes
  // "Card_X_1__8GB_"; a character of several bytes gives one "_" per byte.
  for (size_t i = 0; i + 1 < retBuf.size(); i++)
  {
    const char c = retBuf[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) retBuf[i] = '_';
  }
  return retBuf.data();
}

int get_steam_appid()
{
  return steam_app_id_from_env(environ);
}

void setEpicApi(const char *appName, const char *productId, const char *sandboxId, const char *deploymentId,
                const char *cliId, const char *cliSecret)
{
  epic_app_name = appName;
  epic_product_id = productId;
  epic_sandbox_id = sandboxId;
  epic_deployment_id = deploymentId;
  epic_cli_id = cliId;
  epic_cli_secret = cliSecret;
}

int getTimeDiff(bool reset)
{
  // Set on the first call, which therefore gives 0. After a first call at second 100, a call at
  // 130 gives 30, a reset at 150 gives 0 and a call at 160 gives 10.
  static time_t start = time(nullptr);
  const time_t now = time(nullptr);
  if (reset) start = now;
  return int(int64_t(difftime(now, start)));
}

void backgroundComplete()
{
  complete_time = int32_t(time(nullptr));
}

void statsdCount(const char *name)
{
  stat_sender.counter(name, 1);
}

void statsdTime(const char *name, float ms)
{
  stat_sender.time(name, ms);
}
} // namespace api
