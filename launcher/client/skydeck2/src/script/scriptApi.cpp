// The root-table API: the constants and functions that the launcher's scripts see as global names.
//
// Each function is bound by one rule (bind_api_function): an exact parameter count, the arguments checked by their
// declared kinds (string: a string; integer, unsigned, float: a number; bool, any: anything) and converted in
// place, the result pushed as it is. Functions whose subsystems are not built yet take their final arguments and
// give their empty result.
#include "scriptApi.h"
#include "systemApi.h"
#include "serviceRequests.h"

#include "scriptDownload.h"

#include "fileJobs.h"
#include "httpPosts.h"
#include "plugins.h"

#include "../appWnd/appWindow.h"
#include "../appWnd/linuxDesktop.h"
#include "../shellState.h"

#include <fileManager.h>
#include <launcherLog.h>

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <zenmo2/zeSystem.h>

#include <cstring>
#include <set>
#include <string>

// Gives a Squirrel VM the global constants and native functions that the launcher's scripts use.
// registerApi fills the const table from apiConsts, then passes one root table through five
// register functions, each binding a group of natives from namespace api. Those natives do a
// little work here, forward to AppWindow, svc_api or the download code, or give a fixed result.
// The state kept here is small: the hook behind exitToUpdateLauncher and the set of hosts already
// given to launcher_add_ca. The functions after registerApi serve C++ callers, and one of them
// also backs a native.
extern char **environ;

// Null until some code sets it; until then a script's exitToUpdateLauncher call does nothing and
// returns.
void (*exit_to_update_launcher_hook)() = nullptr;

namespace
{
// Host names already passed to launcher_add_ca, so that each goes there once. Only add_ca_url
// touches the set, and it takes no lock, so two threads must not call it at the same time.
std::set<std::string> caHosts;

// One row of the constant table. Scripts compare against these values by name, so a changed value
// must also change in the C++ code that reports it, as with the MOUNT_ modes in plugins.cpp.
struct ApiConst
{
  const char *name;
  int value;
};

// In registration order; the error codes 3 and 8 have no constant.
const ApiConst apiConsts[] = {
    {"SW_SHOWNORMAL", 0},
    {"SW_SHOWMAXIMIZED", 0},
    {"SW_SHOWMINIMIZED", 0},
    {"platformWindows", 0},
    {"platformMac", 0},
    {"platformLinux", 1},
    {"MOUNT_FAIL", 0},
    {"MOUNT_LOCAL", 1},
    {"MOUNT_UPDATE", 2},
    {"ZE2_STATE_UNKNOWN", 0},
    {"ZE2_STATE_CHECKING", 1},
    {"ZE2_STATE_PREPARING", 2},
    {"ZE2_STATE_COPYING", 3},
    {"ZE2_STATE_DOWNLOADING", 4},
    {"ZE2_STATE_DONE", 5},
    {"ZE2_STATE_SEEDING", 6},
    {"ZE2_STATE_DOWNLOADING_ZEP", 7},
    {"ZE2_STATE_PATCH_PREPARING", 8},
    {"ZE2_STATE_PATCH_GAMERES", 9},
    {"ZE2_STATE_PATCH_TEX", 10},
    {"ZE2_STATE_PATCH_FINISHING", 11},
    {"ZE2_ERROR_UNKNOWN", 0},
    {"ZE2_ERROR_ACCESS_RIGHTS", 1},
    {"ZE2_ERROR_SPACE", 2},
    {"ZE2_ERROR_DISK", 5},
    {"ZE2_ERROR_UNPACKING_ARCHIVE", 6},
    {"ZE2_ERROR_FILE_LOCKED", 7},
    {"ZE2_ERROR_ZEP", 4},
    {"ZE2_ERROR_ZEP_ACCESS", 9},
    {"ZE2_ERROR_NO_ZEP_DOWNLOADED", 10},
};
} // namespace

// The natives, named as the scripts call them.
namespace api
{
// exit(code = 0): reads its optional number itself; further arguments are ignored.
SQInteger exit(HSQUIRRELVM vm)
{
  // Slot 1 of the stack holds the script's "this", so the first argument is in slot 2: exit() has
  // a top of 1 and gives 0, exit(3) has a top of 2 and gives 3.
  const int code = sq_gettop(vm) >= 2 ? Sqrat::Var<int>(vm, 2).value : 0;
  AppWindow::exit(code);
  // Tells the VM that no return value was pushed.
  return 0;
}

void exitToUpdateLauncher()
{
  if (exit_to_update_launcher_hook) exit_to_update_launcher_hook();
}

void restartLauncher()
{
  // The restart must be requested before the exit starts, as code after the exit call may come too
  // late to be heard.
  request_restart_application();
  AppWindow::exit(0);
}

// The text as it is, never read as a format.
void debug(const char *text)
{
  logdbg("%s", text);
}

// A negative time sleeps as 0 (as an unsigned count it would be some 49 days).
void sleep(int ms)
{
  ZeSystem::sleep(ms < 0 ? 0u : unsigned(ms));
}

void setCaption(const char *text)
{
  AppWindow::setCaption(text);
}

void updateCarousel(const char *html)
{
  AppWindow::updateCarousel(html);
}

void infoMessage(const char *text, const char *caption)
{
  AppWindow::infoMessage(text, caption);
}

void errorMessage(const char *text, const char *caption)
{
  AppWindow::errorMessage(text, caption);
}

bool questMessage(const char *text, const char *caption)
{
  return AppWindow::questMessage(text, caption);
}

void flushDebugFile()
{
  flush_debug_file();
}

bool launcherHasUpdate()
{
  // Reads a flag and asks no server; checkLauncherUpdates is the call that starts a check.
  return launcher_update;
}

bool selfUpdateFallback()
{
  return selfupdate_fallback;
}

bool is_launched_from_steam()
{
  // The leading colons are needed: without them the name would mean this very function, which
  // would then call itself without end.
  return ::is_launched_from_steam();
}

// Natives over the VM (their userdata holds its handle).
auto getResolutions(HSQUIRRELVM vm)
{
  // The handle is captured by value, so scripts pass only the two numbers while the native still
  // knows its VM. The closure is registered in that same VM and must not be used with another one.
  return [vm](int minWidth, int minHeight) { return resolutions(vm, minWidth, minHeight); };
}

// Not built yet: final arguments, empty or fixed results.
bool getUninstallGameFlag();
// This and the other svc_api forwarders keep the script's name and argument order in namespace
// api, while the work and its state stay in svc_api.
bool isLauncherRestartNeeded()
{
  return svc_api::isLauncherRestartNeeded();
}
void setRunMinimizedToTray(bool on);
void minimize() {}
void minimizeToTray() {}
void setTrayIconTooltip(const char *) {}
void displayTrayBalloon(const char *, const char *) {}
void pingHostAsync(const char *, const Sqrat::Object &) {}
const char *makeFullPath(const char *base, const char *relative);
bool isFullPath(const char *path);
// The 64-bit result matters: an int ends at 2147483647, which the free space of an ordinary disk
// exceeds when counted in bytes.
int64_t getFreeDisk(const char *path);
// The three SW_ constants are all 0 in apiConsts, so it makes no difference which of them a script
// passes as show.
bool shellExecute(const char *file, const char *params, const char *folder, unsigned show);
bool shellExecuteAdministrator(const char *file, const char *params, const char *folder, unsigned show);
bool shellExecuteAsync(const char *, const char *, const char *, const Sqrat::Object &)
{
  return true;
}
bool executeProcess(const char *, const char *, const char *, unsigned)
{
  return false;
}
bool executeProcessAndWait(const char *, const char *, const char *)
{
  return false;
}
bool executeProcessAndWaitAsync(const char *, const char *, const char *, bool, const Sqrat::Object &)
{
  return false;
}
const char *getDefaultLanguage();
const char *getSystemLang()
{
  return "en";
}
const char *getSystemSubLang()
{
  return "";
}
const char *getSystemLocation();
bool addLocalizationWithLang(const char *file, const char *lang);
bool haveSSE41()
{
  return true;
}
bool isNvidia()
{
  return false;
}
const char *getGpuNameUnderscore();
void getGpuInfo(const Sqrat::Object &) {}
const char *getLauncherId();
const char *getReleaseSuffix();
bool isBackground()
{
  return false;
}
bool setupCDN(const char *first, const char *project, const char *tag, const Sqrat::Object &callback)
{
  return setup_cdn(first, project, tag, callback);
}
const char *getLauncherLogPath();
// The binding demands an exact argument count, so scripts must pass the period too, after the
// callback; a default value in C++ would not be seen by them.
void checkGameVersion(const char *folder, const char *project, const char *tag, const Sqrat::Object &cb, int period)
{
  svc_api::checkGameVersion(folder, project, tag, cb, period);
}
void checkLauncherUpdates(const Sqrat::Object &cb)
{
  svc_api::checkLauncherUpdates(cb);
}
// The three callbacks are plain script objects, which the binding accepts whatever they are. Only
// their position tells them apart, so a swapped pair goes unnoticed here: progress first, then
// done, then error.
void updateLauncher(const char *folder, const Sqrat::Object &progress, const Sqrat::Object &done,
                    const Sqrat::Object &error)
{
  svc_api::updateLauncher(folder, progress, done, error);
}
const char *getLauncherVersion()
{
  return svc_api::getLauncherVersion();
}
const char *getLocalGameVersion(const char *folder, const char *project)
{
  return svc_api::getLocalGameVersion(folder, project);
}
void overrideZepmaster(const char *url)
{
  svc_api::overrideZepmaster(url);
}
void zepmasterFallbackHosts(const Sqrat::Object &hosts)
{
  svc_api::zepmasterFallbackHosts(hosts);
}
const char *getResource(const char *name);
bool doesResourceExist(const char *name);
const char *getResourceLocalized(const char *name);
void setForeignCdnTimeout(int seconds)
{
  set_foreign_cdn_timeout(seconds);
}
void enableBgUpdate(bool, const char *, const char *, const char *, const char *, const Sqrat::Object &) {}
bool bgUpdateWasUsed()
{
  return false;
}
void uninstallBgUpdate(const char *) {}
int get_steam_appid();
bool isLaunchedFromEpic()
{
  return false;
}
bool isEpicLoggedIn()
{
  return false;
}
// All six arguments are strings, so the binding's kind check can't notice two that were swapped.
void setEpicApi(const char *appName, const char *productId, const char *sandboxId, const char *deploymentId,
                const char *cliId, const char *cliSecret);
const char *getEpicToken()
{
  return "";
}
void setAutoexecution(bool) {}
int getTimeDiff(bool reset);
void backgroundComplete();
void statsdCount(const char *name);
void statsdTime(const char *name, float ms);
bool dllExportExist(const char *, const char *)
{
  return false;
}
} // namespace api

namespace
{
// The launcher's own functions, in their fixed order: the exit and restart, the window and its message boxes,
// processes, paths, languages, graphics, logs, news and posts, and the version checks.
void registerLauncherFunctions(Sqrat::RootTable &root, HSQUIRRELVM vm)
{
  // The text is the name scripts call, and the kinds and number of arguments follow from the C++
  // signature. Changing a native's parameters therefore changes what scripts must pass, even if
  // this line stays the same.
  bind_api_function(root, "getUninstallGameFlag", &api::getUninstallGameFlag);
  bind_api_function(root, "isLauncherRestartNeeded", &api::isLauncherRestartNeeded);
  bind_api_function(root, "launcherHasUpdate", &api::launcherHasUpdate);
  bind_api_function(root, "setRunMinimizedToTray", &api::setRunMinimizedToTray);
  bind_api_function(root, "zipFolder", &api::zipFolder);
  // Bound directly because its argument is optional, which the exact count of bind_api_function
  // can't express. The -1 asks for at least one stack value, which is "this"; in ".n" the dot
  // allows anything for "this" and the n asks for a number if an argument follows.
  root.SquirrelFunc("exit", &api::exit, -1, ".n");
  bind_api_function(root, "exitToUpdateLauncher", &api::exitToUpdateLauncher);
  bind_api_function(root, "debug", &api::debug);
  bind_api_function(root, "sleep", &api::sleep);
  bind_api_function(root, "setCaption", &api::setCaption);
  bind_api_function(root, "minimize", &api::minimize);
  bind_api_function(root, "minimizeToTray", &api::minimizeToTray);
  bind_api_function(root, "setTrayIconTooltip", &api::setTrayIconTooltip);
  bind_api_function(root, "displayTrayBalloon", &api::displayTrayBalloon);
  bind_api_function(root, "pingHostAsync", &api::pingHostAsync);
  bind_api_function(root, "getGameNews", &api::getGameNews);
  bind_api_function(root, "httpPostJson", &api::httpPostJson);
  bind_api_function(root, "httpPostJsonSync", &api::httpPostJsonSync);
  bind_api_function(root, "makeFullPath", &api::makeFullPath);
  bind_api_function(root, "isFullPath", &api::isFullPath);
  bind_api_function(root, "getGameDir", &api::getGameDir);
  bind_api_function(root, "getFreeDisk", &api::getFreeDisk);
  bind_api_function(root, "removeTree", &api::removeTree);
  bind_api_function(root, "removeEmptySubfolders", &api::removeEmptySubfolders);
  bind_api_function(root, "flushDebugFile", &api::flushDebugFile);
  bind_api_function(root, "shellExecute", &api::shellExecute);
  bind_api_function(root, "shellExecuteAdministrator", &api::shellExecuteAdministrator);
  bind_api_function(root, "shellExecuteAsync", &api::shellExecuteAsync);
  bind_api_function(root, "executeProcess", &api::executeProcess);
  bind_api_function(root, "executeProcessAndWait", &api::executeProcessAndWait);
  bind_api_function(root, "executeProcessAndWaitAsync", &api::executeProcessAndWaitAsync);
  bind_api_function(root, "getDefaultLanguage", &api::getDefaultLanguage);
  bind_api_function(root, "getSystemLang", &api::getSystemLang);
  bind_api_function(root, "getSystemSubLang", &api::getSystemSubLang);
  bind_api_function(root, "getSystemLocation", &api::getSystemLocation);
  bind_api_function(root, "addLocalizationWithLang", &api::addLocalizationWithLang);
  // No address is taken here: the function is called at once with the VM, and the closure it
  // returns is what gets bound.
  bind_api_function(root, "getResolutions", api::getResolutions(vm));
  bind_api_function(root, "infoMessage", &api::infoMessage);
  bind_api_function(root, "errorMessage", &api::errorMessage);
  bind_api_function(root, "questMessage", &api::questMessage);
  bind_api_function(root, "haveSSE41", &api::haveSSE41);
  bind_api_function(root, "isNvidia", &api::isNvidia);
  bind_api_function(root, "getGpuNameUnderscore", &api::getGpuNameUnderscore);
  bind_api_function(root, "getGpuInfo", &api::getGpuInfo);
  bind_api_function(root, "getLauncherId", &api::getLauncherId);
  bind_api_function(root, "getReleaseSuffix", &api::getReleaseSuffix);
  bind_api_function(root, "isBackground", &api::isBackground);
  bind_api_function(root, "setupCDN", &api::setupCDN);
  bind_api_function(root, "updateCarousel", &api::updateCarousel);
  bind_api_function(root, "cleanupLogs", &api::cleanupLogs);
  bind_api_function(root, "getLauncherLogPath", &api::getLauncherLogPath);
  bind_api_function(root, "restartLauncher", &api::restartLauncher);
  bind_api_function(root, "checkGameVersion", &api::checkGameVersion);
  bind_api_function(root, "checkLauncherUpdates", &api::checkLauncherUpdates);
  bind_api_function(root, "updateLauncher", &api::updateLauncher);
  bind_api_function(root, "selfUpdateFallback", &api::selfUpdateFallback);
  bind_api_function(root, "getLauncherVersion", &api::getLauncherVersion);
}

// The download-project functions, in their fixed order: packs, checks, manifests, downloads, seeding and clean-up.
void registerProjectFunctions(Sqrat::RootTable &root, HSQUIRRELVM vm)
{
  bind_api_function(root, "enableContentPack", &api::enableContentPack);
  bind_api_function(root, "enableContentPacks", &api::enableContentPacks);
  bind_api_function(root, "setPackPriority", &api::setPackPriority);
  bind_api_function(root, "getPackFilesSize", &api::getPackFilesSize);
  bind_api_function(root, "getPacksFilesSize", &api::getPacksFilesSize);
  // As with getResolutions, the call runs now with the VM, and its result is bound under the name.
  bind_api_function(root, "getZepFiles", api::getZepFiles(vm));
  bind_api_function(root, "checkFilesFast", &api::checkFilesFast);
  bind_api_function(root, "updateZep", &api::updateZep);
  bind_api_function(root, "checkZepSign", &api::checkZepSign);
  bind_api_function(root, "updateGameVersion", &api::updateGameVersion);
  bind_api_function(root, "getLocalGameVersion", &api::getLocalGameVersion);
  bind_api_function(root, "pauseDownload", &api::pauseDownload);
  bind_api_function(root, "resumeDownload", &api::resumeDownload);
  bind_api_function(root, "stopDownload", &api::stopDownload);
  bind_api_function(root, "ignoreFileTimeInFastCheck", &api::ignoreFileTimeInFastCheck);
  bind_api_function(root, "forceFileTimeInFastCheck", &api::forceFileTimeInFastCheck);
  bind_api_function(root, "downloadFiles", &api::downloadFiles);
  bind_api_function(root, "overrideZepmaster", &api::overrideZepmaster);
  bind_api_function(root, "zepmasterFallbackHosts", &api::zepmasterFallbackHosts);
  bind_api_function(root, "zepExist", &api::zepExist);
  // Bound by a declaration text that carries the name, the empty parameter list and the result
  // type. "pure" promises that the call has no side effects, so the native must keep to that.
  root.SquirrelFuncDeclString(&api::getRespatchStep, "pure getRespatchStep() : array");
  bind_api_function(root, "resetFastCheckResult", &api::resetFastCheckResult);
  bind_api_function(root, "uninstallGame", &api::uninstallGame);
  bind_api_function(root, "forceSeeding", &api::forceSeeding);
  bind_api_function(root, "setSeedingOn", &api::setSeedingOn);
  bind_api_function(root, "addCleanupMask", &api::addCleanupMask);
  bind_api_function(root, "addCleanupIgnoreMask", &api::addCleanupIgnoreMask);
  bind_api_function(root, "purifyGame", &api::purifyGame);
}

// The zip sections, mounts and resources, in their fixed order.
void registerMountFunctions(Sqrat::RootTable &root)
{
  // A script registers its section handlers with this call first; zepHandleZipSection then runs
  // those registered for the same folder and project, and gives false if there are none.
  bind_api_function(root, "zepSectionZipHandler", &api::zepSectionZipHandler);
  bind_api_function(root, "zepHandleZipSection", &api::zepHandleZipSection);
  bind_api_function(root, "mountDir", &api::mountDir);
  // The mode its callback receives is one of MOUNT_FAIL, MOUNT_LOCAL and MOUNT_UPDATE from the
  // const table, that is 0, 1 or 2.
  bind_api_function(root, "mountPlugin", &api::mountPlugin);
  bind_api_function(root, "getResource", &api::getResource);
  bind_api_function(root, "doesResourceExist", &api::doesResourceExist);
  bind_api_function(root, "getResourceLocalized", &api::getResourceLocalized);
}

// The downloader's seeds, peers, limits and switches, in their fixed order.
void registerDownloaderSwitches(Sqrat::RootTable &root)
{
  bind_api_function(root, "forceHttpSeed", &api::forceHttpSeed);
  bind_api_function(root, "forceAddPeer", &api::forceAddPeer);
  bind_api_function(root, "setForeignCdnTimeout", &api::setForeignCdnTimeout);
  bind_api_function(root, "setDownloadLimit", &api::setDownloadLimit);
  bind_api_function(root, "setUploadLimit", &api::setUploadLimit);
  bind_api_function(root, "setDHT", &api::setDHT);
  bind_api_function(root, "setPeerExchange", &api::setPeerExchange);
  bind_api_function(root, "setUTP", &api::setUTP);
}

// The platform facts and the metrics, in their fixed order: background updates, Steam, Epic, time, statsd.
void registerPlatformFunctions(Sqrat::RootTable &root)
{
  bind_api_function(root, "enableBgUpdate", &api::enableBgUpdate);
  bind_api_function(root, "bgUpdateWasUsed", &api::bgUpdateWasUsed);
  bind_api_function(root, "uninstallBgUpdate", &api::uninstallBgUpdate);
  // Binds the wrapper in namespace api, which passes on the answer of the global function of the
  // same name.
  bind_api_function(root, "is_launched_from_steam", &api::is_launched_from_steam);
  bind_api_function(root, "get_steam_appid", &api::get_steam_appid);
  bind_api_function(root, "isLaunchedFromEpic", &api::isLaunchedFromEpic);
  bind_api_function(root, "isEpicLoggedIn", &api::isEpicLoggedIn);
  bind_api_function(root, "setEpicApi", &api::setEpicApi);
  bind_api_function(root, "getEpicToken", &api::getEpicToken);
  bind_api_function(root, "setAutoexecution", &api::setAutoexecution);
  bind_api_function(root, "getTimeDiff", &api::getTimeDiff);
  bind_api_function(root, "getErrorDesc", &api::getErrorDesc);
  bind_api_function(root, "backgroundComplete", &api::backgroundComplete);
  bind_api_function(root, "statsdCount", &api::statsdCount);
  bind_api_function(root, "statsdTime", &api::statsdTime);
  bind_api_function(root, "dllExportExist", &api::dllExportExist);
}
} // namespace

void registerApi(HSQUIRRELVM vm)
{
  // Squirrel looks constants up while it compiles, so registerApi has to run before any script
  // that uses these names is compiled, not just before it runs.
  Sqrat::ConstTable consts(vm);
  // A new constant needs only a new row in apiConsts. Scripts testing platformWindows, platformMac
  // and platformLinux see 0, 0 and 1.
  for (const ApiConst &c : apiConsts) consts.SetValue(c.name, c.value);

  Sqrat::RootTable root(vm);
  // The VM goes only to the two groups that bind a native built around its handle: getResolutions
  // here and getZepFiles in the next call.
  registerLauncherFunctions(root, vm);
  registerProjectFunctions(root, vm);
  registerMountFunctions(root);
  registerDownloaderSwitches(root);
  registerPlatformFunctions(root);
}

bool is_launched_from_steam()
{
  // Environment entries have the form NAME=value and the list ends with a null pointer. Only the
  // first 10 characters, the length of "SteamAppId", are compared, with case: "SteamAppId=1"
  // matches, and so does any longer name that starts the same way. The value isn't read.
  for (char **e = environ; e && *e; e++)
    if (strncmp(*e, "SteamAppId", 10) == 0) return true;
  return false;
}

String get_exe_version()
{
  return String(SKYDECK_EXE_VERSION);
}

void add_ca_url(const char *url)
{
  static const char scheme[] = "https://";
  // The array size counts the closing zero, so 9 - 1 = 8 characters are compared. A null address,
  // another scheme or a scheme in capitals is ignored without a message.
  if (!url || strncmp(url, scheme, sizeof(scheme) - 1) != 0) return;
  const char *host = url + sizeof(scheme) - 1;
  // The host ends at the first port, path, query or fragment sign: "files.example:8443/a" after
  // the scheme gives "files.example". With none of these signs, strcspn returns the full length
  // and the whole rest is the host.
  const std::string name(host, strcspn(host, ":/?#"));
  // insert reports false in second for a host seen before, so a repeated address stops here. The
  // host is stored before launcher_add_ca runs and is never removed, so later calls don't try it
  // again. Case counts: the same host in other letters is a new entry.
  if (name.empty() || !caHosts.insert(name).second) return;
  const char *hosts[] = {name.c_str()};
  // The 1 is the number of entries in hosts and must change along with that array.
  launcher_add_ca(hosts, 1, "ca-bundle.crt");
}
