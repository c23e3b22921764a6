// Requests to the launcher services: the GET with host fallback, the CDN configuration with its script hook, the
// launcher and game version checks, the endpoint switches and the launcher update download.
#pragma once

#include "scriptApi.h"

#include <zenmo2/zeHttp.h>
#include <zenmo2/zeUrl.h>

#include <eastl/map.h>
#include <eastl/string.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class IZenmo2Downloader;

// The endpoint state. Written by script calls on the main thread; each new request copies it under a lock.
// The service base URL (scheme included); initially the built-in default.
std::string zepmaster_url();
// The fallback hosts, tried in order after the base URL's host.
std::vector<std::string> zepmaster_hosts();
// The fixed fallback address, tried after the hosts: the build setting SKYDECK_ZEPMASTER_FALLBACK. Nothing in the
// launcher changes it; a program hosting the shell may point it elsewhere before any request starts.
extern const char *zepmaster_fallback_address;
// The switches' writers.
void set_zepmaster_url(const std::string &url);
void set_zepmaster_hosts(std::vector<std::string> hosts);
// The fallback request objects alive: those sent whose walk has not ended yet.
extern std::atomic<int> zepmaster_live_requests;

// The downloader the CDN configuration and setForeignCdnTimeout apply to (the shell's, from start-up to its
// release); null skips them with a log line.
extern IZenmo2Downloader *cdn_downloader;
// Set by the periodic game check when it finds an update.
extern std::atomic<bool> needRestartLauncher;

// A GET of the service that walks on to the fallback hosts, then to the fixed address, when the request fails
// or its answer is rejected. Created on the heap; it deletes itself after the end of its last request.
class ZepmasterFailbackCb : public IHttpCallback
{
public:
  // url: the full request URL; params: its query, the same on every host.
  ZepmasterFailbackCb(const std::string &url, const ZeHttp::Params &params);
  ZepmasterFailbackCb(const ZepmasterFailbackCb &) = delete;
  ZepmasterFailbackCb &operator=(const ZepmasterFailbackCb &) = delete;

  // False once the script is stopping: the client then skips the request.
  bool onHttpStart(const std::string &url) override;
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  void onHttpError(const std::string &url, int code) override;
  // The end of the last request in flight deletes the object.
  void onHttpEnd(const std::string &url) override;
  void onHttpProgress(const std::string &, int) override {}
  virtual ~ZepmasterFailbackCb();

  // Every host failed, or the client stopped (42).
  virtual void onFailbackHttpError(const std::string &url, int code) = 0;
  // Whether the answer is usable; a rejected one walks on to the next host.
  virtual bool verifyAnswer(const std::vector<char> &body) = 0;
  virtual void onAnswer(const std::vector<char> &body) = 0;

  // Starts the first request; the object may be gone when this returns.
  void send();
  // Repeats the request on the next host (logged).
  void doFailback(const std::string &url);
  // True unless a repetition is pending and the list is used up.
  bool canFallback() const;

protected:
  // Before every ZeHttp::get: one more request that will end.
  void startGet();

  std::atomic<bool> failbackPending{false};
  ZeUrl url;
  ZeHttp::Params params;
  std::vector<std::string> fallbackHosts;
  uint64_t nextFallback = 0;
  ZeEvent *stopEvent;
  // Mended: requests in flight, so that the last end (not the first) frees the object.
  std::atomic<int> inFlight{0};
};

// An HTTP seed of a CDN configuration: a tier of 1 or more; https asks for the same URL over https as well.
struct CdnSeed
{
  std::string url;
  int32_t tier = 1;
  bool https = false;
};

// A CDN configuration answer as the downloader is set up from it. Numbers are integers or decimal text (else 0).
struct CdnConfig
{
  std::string status, error, ip, country;
  std::vector<std::string> trackerList, localTrackerList; // as the answer lists them, empty texts included
  std::set<std::string> trackers, localTrackers, seedTrackers, highSeeds, forceSeeds; // without empty texts
  std::vector<CdnSeed> seeds;                                                         // those with a URL
  int32_t speedMin = 0, speedGood = 0, hbCheck = 0, conn = 0;
};
// The configuration as the script's hook sees and edits it: every value a text.
typedef eastl::map<eastl::string, eastl::string> CdnHookMap;

// Reads the answer; false (logged) when it is no JSON object or has no "status".
bool read_cdn_config(const std::vector<char> &body, CdnConfig &out);
// The hook's table: "country", "min_speed", "good_speed", "hb_check", "tracker_N" and "local_tracker_N" for the
// listed trackers, and "http_seed_N_TIER" for each seed (an https seed twice, its second URL over https).
CdnHookMap cdn_hook_map(const CdnConfig &config);
// Takes the speeds (negatives as 0), trackers and seeds (tier from the key) back from the edited table; empty
// values are left out.
void read_cdn_hook_map(const CdnHookMap &edited, CdnConfig &config);

// setupCDN(first, project, tag, callback): false for an empty first argument or project, else true with the
// request sent.
bool setup_cdn(const char *first, const char *project, const char *tag, const Sqrat::Object &callback);
// setForeignCdnTimeout(seconds).
void set_foreign_cdn_timeout(int seconds);

// -1, 0 or 1: the versions compared as lists of numbers (see the .cpp). Reentrant.
int compareStrVersion(const char *a, const char *b);
// Asks the services for the launcher version. With call: 0 at once, the answer later through call; without:
// waits and gives 0 (no update), 1 (update) or 2 (failed).
int check_launcher_update(IScriptCall *call);
// Asks the online session whether the installed project is out of date. With call: 0 at once (1 when the manifest
// is missing, already reported through call); without: waits and gives 0 or 1.
int check_game_update(const char *folder, const char *project, const char *tag, IScriptCall *call);

// The root-table functions of this unit.
namespace svc_api
{
const char *getLauncherVersion();
bool isLauncherRestartNeeded();
void checkLauncherUpdates(const Sqrat::Object &callback);
void checkGameVersion(const char *folder, const char *project, const char *tag, const Sqrat::Object &callback,
                      int period);
const char *getLocalGameVersion(const char *folder, const char *project);
void overrideZepmaster(const char *url);
void zepmasterFallbackHosts(const Sqrat::Object &hosts);
void updateLauncher(const char *folder, const Sqrat::Object &onProgress, const Sqrat::Object &onDone,
                    const Sqrat::Object &onError);
} // namespace svc_api

// The dialog seam of the update's save-failure box (text, caption); the application window's error box by default.
extern void (*update_error_box)(const char *text, const char *caption);
