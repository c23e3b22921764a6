// The CDN configuration: its request, its answer, the script hook that may edit it, and the downloader set-up.
#include "serviceRequests.h"

#include "scriptCb/scriptCb.h"

#include <debug/kor_log.h>
#include <zeload/zenmo2Downloader.h>
#include <zenmo2/zeJson.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

// Fetches the CDN configuration and hands it to the downloader. setup_cdn sends a SeedsCb request,
// whose verifyAnswer parses the body into its config through read_cdn_config and whose onAnswer
// applies that config. When the callback is a closure, the config first goes to the script as a
// flat text map from cdn_hook_map and comes back through read_cdn_hook_map. cdn_downloader is the
// shared target: while it is null, settings are logged as undeliverable and dropped, not kept for
// later.
IZenmo2Downloader *cdn_downloader = nullptr;

namespace
{
// Base-10 text as a 32-bit number: saturated beyond the range, 0 without digits.
int32_t text_to_i32(const char *text)
{
  errno = 0;
  // strtoll stops at the first non-digit, so "12abc" gives 12, and it saturates at the 64-bit
  // limits, so longer numbers still reach the checks below: "3000000000" becomes 2147483647.
  const long long v = strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

int32_t clamp_i32(int64_t v)
{
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}

// An answer number: an integer, or decimal text; absent or anything else reads as 0.
int32_t json_i32(const ZeParserVal &obj, const char *key)
{
  if (!obj.isDict() || !obj.in(key)) return 0;
  const ZeParserVal &v = obj.at(key);
  if (v.isInt()) return clamp_i32(v.i());
  if (v.isString()) return text_to_i32(v.s().c_str());
  return 0;
}

std::string json_text(const ZeParserVal &obj, const char *key)
{
  if (!obj.isDict() || !obj.in(key)) return std::string();
  const ZeParserVal &v = obj.at(key);
  return v.isString() ? v.s() : std::string();
}

// The elements' texts, empty ones included.
std::vector<std::string> json_texts(const ZeParserVal &obj, const char *key)
{
  std::vector<std::string> out;
  if (!obj.isDict() || !obj.in(key) || !obj.at(key).isArray()) return out;
  // An element that isn't text keeps its place as an empty string, so the positions that
  // cdn_hook_map turns into key numbers match the answer: ["a", 5, "b"] keeps "b" at index 2.
  for (const ZeParserVal &v : obj.at(key).a()) out.push_back(v.isString() ? v.s() : std::string());
  return out;
}

// The set also drops duplicates, so a URL listed twice reaches the downloader once.
std::set<std::string> non_empty_set(const std::vector<std::string> &texts)
{
  std::set<std::string> out;
  for (const std::string &t : texts)
    if (!t.empty()) out.insert(t);
  return out;
}

// A speed or timeout as the downloader takes it: negatives as 0.
uint32_t non_negative(int32_t v)
{
  return v < 0 ? 0u : uint32_t(v);
}

// The setter is not called at all for an empty set. The pointers it receives borrow from urls and
// are valid only as long as that set is unchanged.
void set_trackers(const std::set<std::string> &urls, void (IZenmo2Downloader::*setter)(const char **, uint32_t))
{
  if (urls.empty()) return;
  std::vector<const char *> list;
  for (const std::string &u : urls) list.push_back(u.c_str());
  (cdn_downloader->*setter)(list.data(), uint32_t(list.size()));
}

// One configuration request. verifyAnswer must have filled config before onAnswer runs, since
// onAnswer ignores the body it is given and works from config alone.
class SeedsCb final : public ZepmasterFailbackCb
{
public:
  SeedsCb(const std::string &url, const ZeHttp::Params &params, const Sqrat::Object &cb, const char *first,
          const char *project)
      : ZepmasterFailbackCb(url, params), isClosure(cb.GetType() == OT_CLOSURE), callback(cb), first(first),
        project(project)
  {
  }

  void onFailbackHttpError(const std::string &, int) override {}

  bool verifyAnswer(const std::vector<char> &body) override
  {
    // Starts from an empty configuration, so nothing from a body checked earlier can mix with this
    // one.
    config = CdnConfig();
    return read_cdn_config(body, config);
  }

  void onAnswer(const std::vector<char> &) override;

private:
  // Offers the configuration to the script and reads its edits back; false when the script stopped meanwhile.
  bool runHook();

  bool isClosure;
  SqThreadHolder callback;
  std::string first;
  std::string project;
  CdnConfig config;
};

void SeedsCb::onAnswer(const std::vector<char> &)
{
  if (scriptStoppedEvt.check()) return;
  // read_cdn_config accepts any status, so an error answer is turned away here. A status that
  // isn't text was read as empty and ends here too.
  if (config.status != "OK")
  {
    logdbg("CDN config error: %s (%s)", config.status.c_str(), config.error.c_str());
    return;
  }
  logdbg("Our IP %s, country code %s", config.ip.c_str(), config.country.c_str());

  // Only a closure gets to edit the configuration; with any other callback the answer is used as
  // it came.
  if (isClosure && !runHook()) return;

  // Looked at after the hook, whose wait has no time limit, because release_downloader may have
  // cleared the pointer meanwhile.
  if (!cdn_downloader)
  {
    logdbg("CDN config: no downloader to configure");
    return;
  }
  set_trackers(config.trackers, &IZenmo2Downloader::setTrackers);
  set_trackers(config.localTrackers, &IZenmo2Downloader::setLocalTrackers);
  set_trackers(config.seedTrackers, &IZenmo2Downloader::setSeedTrackers);
  for (const CdnSeed &s : config.seeds) cdn_downloader->addHttpSeed(s.url.c_str(), s.tier);
  for (const std::string &s : config.highSeeds) cdn_downloader->addHighbandHttpSeed(s.c_str());
  for (const std::string &s : config.forceSeeds) cdn_downloader->forceHttpSeed(s.c_str());
  cdn_downloader->setBalancerSpeeds(non_negative(config.speedMin), non_negative(config.speedGood));
  cdn_downloader->setBalancerFirstForeignCheckTimeout(non_negative(config.hbCheck));
  cdn_downloader->setSilentModeSettings(0, non_negative(config.conn));
  logdbg("HTTP seeds balancer speeds: %u min; %u desired", non_negative(config.speedMin),
         non_negative(config.speedGood));
}

bool SeedsCb::runHook()
{
  if (scriptStoppedEvt.check())
  {
    logdbg("CDN config terminated due to application stop");
    return false;
  }
  // The state is shared between this call and the queued callback, so it lives until the later of
  // the two lets go.
  auto state = std::make_shared<TableScriptCbOwnerCdnTable::State>(cdn_hook_map(config));
  (new TableScriptCbOwnerCdnTable(callback.ptr(), state))->queue();
  // Waits without a limit for the script's edits or the stop event, so this must not run on the
  // thread that performs the queued callback.
  ZeEvent::waitMultiple(scriptStoppedEvt, state->event, -1);
  // The wait ends on either event, so the stop event is checked again; if both are set, stopping
  // wins and the edits are dropped.
  if (scriptStoppedEvt.check())
  {
    state->disable();
    logdbg("CDN config terminated due to application stop");
    return false;
  }
  read_cdn_hook_map(state->map, config);
  return true;
}
} // namespace

// Returns true for any JSON object that has a "status", whatever its value; the caller judges the
// status. On false, out is left untouched. Missing or mistyped fields become empty text, empty
// lists or 0.
bool read_cdn_config(const std::vector<char> &body, CdnConfig &out)
{
  ZeJson parser;
  if (!parser.decode(body) || !parser.root.isDict())
  {
    logdbg("Couldn't parse CDN config");
    return false;
  }
  const ZeParserVal &root = parser.root;
  if (!root.in("status"))
  {
    logdbg("Wrong CDN config");
    return false;
  }
  out.status = json_text(root, "status");
  out.error = json_text(root, "error");
  out.ip = json_text(root, "ip");
  out.country = json_text(root, "country");
  // The raw lists, with blanks and duplicates, feed the script's numbered keys; the sets made from
  // them below are what the downloader gets.
  out.trackerList = json_texts(root, "trackers");
  out.localTrackerList = json_texts(root, "local_trackers");
  out.trackers = non_empty_set(out.trackerList);
  out.localTrackers = non_empty_set(out.localTrackerList);
  out.seedTrackers = non_empty_set(json_texts(root, "seed_trackers"));
  out.highSeeds = non_empty_set(json_texts(root, "high_seeds"));
  out.forceSeeds = non_empty_set(json_texts(root, "force_seeds"));
  out.seeds.clear();
  if (root.in("seeds") && root.at("seeds").isArray())
    for (const ZeParserVal &s : root.at("seeds").a())
    {
      CdnSeed seed;
      seed.url = json_text(s, "url");
      // Also drops elements that aren't objects, since json_text gives them an empty URL.
      if (seed.url.empty()) continue;
      // Tiers start at 1: an absent tier, 0 or -3 all become 1.
      seed.tier = std::max(json_i32(s, "tier"), 1);
      seed.https = json_i32(s, "https") != 0;
      out.seeds.push_back(std::move(seed));
    }
  out.speedMin = json_i32(root, "speed_min");
  out.speedGood = json_i32(root, "speed_good");
  out.hbCheck = json_i32(root, "hb_check");
  out.conn = root.in("silent") ? json_i32(root.at("silent"), "conn") : 0;
  return true;
}

// Flattens the configuration into text pairs for the script. Seed keys carry a running counter and
// the tier: an https seed of tier 2 followed by a plain one of tier 1 gives http_seed_0_2, its
// https twin http_seed_1_2, then http_seed_2_1.
CdnHookMap cdn_hook_map(const CdnConfig &config)
{
  // The longest key, "http_seed_" with a 10-digit counter, an underscore and an 11-character tier,
  // takes 32 characters, so none is cut.
  char key[64];
  CdnHookMap map;
  map["country"] = config.country.c_str();
  snprintf(key, sizeof(key), "%d", config.speedMin);
  map["min_speed"] = key;
  snprintf(key, sizeof(key), "%d", config.speedGood);
  map["good_speed"] = key;
  snprintf(key, sizeof(key), "%d", config.hbCheck);
  map["hb_check"] = key;
  for (size_t i = 0; i < config.trackerList.size(); i++)
  {
    snprintf(key, sizeof(key), "tracker_%u", unsigned(i));
    map[key] = config.trackerList[i].c_str();
  }
  for (size_t i = 0; i < config.localTrackerList.size(); i++)
  {
    snprintf(key, sizeof(key), "local_tracker_%u", unsigned(i));
    map[key] = config.localTrackerList[i].c_str();
  }
  // Counts entries, not seeds, so that a twin or another seed of the same tier never overwrites an
  // earlier key.
  unsigned counter = 0;
  for (const CdnSeed &s : config.seeds)
  {
    snprintf(key, sizeof(key), "http_seed_%u_%d", counter++, s.tier);
    map[key] = s.url.c_str();
    if (!s.https) continue;
    snprintf(key, sizeof(key), "http_seed_%u_%d", counter++, s.tier);
    map[key] = ZeUrl(s.url).setProto("https://").str().c_str();
  }
  return map;
}

void read_cdn_hook_map(const CdnHookMap &edited, CdnConfig &config)
{
  auto readSpeed = [&](const char *name)
  {
    auto it = edited.find(name);
    // A key the script removed reads as 0, not as the value from the answer; negative numbers
    // become 0 as well.
    return it == edited.end() ? 0 : std::max(text_to_i32(it->second.c_str()), 0);
  };
  config.speedMin = readSpeed("min_speed");
  config.speedGood = readSpeed("good_speed");
  config.hbCheck = readSpeed("hb_check");
  // These lists are rebuilt from the map alone, so an entry the script deleted or blanked is gone.
  // Seed trackers, high and forced seeds and the silent setting are not in the map and stay as
  // answered.
  config.trackers.clear();
  config.localTrackers.clear();
  config.seeds.clear();
  for (const auto &[k, v] : edited)
  {
    if (v.empty()) continue;
    // The match is anchored at the key's start, so "local_tracker_0" doesn't fall into this
    // branch.
    if (strncmp(k.c_str(), "tracker_", 8) == 0)
      config.trackers.insert(v.c_str());
    else if (strncmp(k.c_str(), "local_tracker_", 14) == 0)
      config.localTrackers.insert(v.c_str());
    else if (strncmp(k.c_str(), "http_seed_", 10) == 0)
    {
      // The parts after "http_seed_": the counter, then the tier.
      const char *tierText = strchr(k.c_str() + 10, '_');
      // The https flag is not set here, because a twin comes back as an entry of its own.
      CdnSeed seed;
      seed.url = v.c_str();
      // "http_seed_0_2" gives tier 2; a key the script added without a second underscore, such as
      // "http_seed_5", gets tier 1.
      seed.tier = tierText ? std::max(text_to_i32(tierText + 1), 1) : 1;
      config.seeds.push_back(std::move(seed));
    }
  }
}

// True means only that the request was sent; the configuration is applied later, if a usable
// answer arrives. A null or empty first or project sends nothing, and an empty tag is left out of
// the parameters.
bool setup_cdn(const char *first, const char *project, const char *tag, const Sqrat::Object &callback)
{
  if (!first || !*first || !project || !*project) return false;
  ZeHttp::Params params{{"proj", project}};
  if (tag && *tag) params["tag"] = tag;
  (new SeedsCb(zepmaster_url() + "/launcher/cdn_conf.php", params, callback, first, project))->send();
  return true;
}

// Takes effect only while a downloader is set, so it has to be called again if it came too early.
// Negative seconds are passed as 0.
void set_foreign_cdn_timeout(int seconds)
{
  if (!cdn_downloader)
  {
    logdbg("CDN config: no downloader to configure");
    return;
  }
  cdn_downloader->setBalancerForeignCdnTimeout(non_negative(seconds));
}
