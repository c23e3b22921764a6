// libFuzzer target: any bytes as the CDN configuration answer. What is read keeps no empty tracker or seed and no
// tier below 1, and the script hook's table, read back unedited, gives the trackers, speeds and seeds (an https
// seed with its twin) the downloader would get without the hook.
#include <script/serviceRequests.h>

#include <debug/kor_logSys.h>
#include <zenmo2/zeUrl.h>

#include <algorithm>
#include <stdlib.h>

namespace
{
int quiet_log(int, const char *, const void *, int, const char *, int)
{
  return 0;
}

// A text as the downloader's C interface takes it: up to its first zero byte.
std::string c_text(const std::string &text)
{
  return std::string(text.c_str());
}

std::set<std::string> c_texts(const std::vector<std::string> &list)
{
  std::set<std::string> out;
  for (const std::string &t : list)
    if (!c_text(t).empty()) out.insert(c_text(t));
  return out;
}

std::vector<std::pair<std::string, int32_t>> sorted_seeds(const std::vector<CdnSeed> &seeds, bool twins)
{
  std::vector<std::pair<std::string, int32_t>> out;
  auto add = [&](const std::string &url, int32_t tier)
  {
    if (!c_text(url).empty()) out.emplace_back(c_text(url), tier);
  };
  for (const CdnSeed &s : seeds)
  {
    add(s.url, s.tier);
    if (twins && s.https) add(ZeUrl(s.url).setProto("https://").str(), s.tier);
  }
  std::sort(out.begin(), out.end());
  return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  log_callback_t prev = debug_set_log_callback(&quiet_log);
  CdnConfig config;
  if (read_cdn_config(std::vector<char>(data, data + size), config))
  {
    for (const std::set<std::string> *set :
         {&config.trackers, &config.localTrackers, &config.seedTrackers, &config.highSeeds, &config.forceSeeds})
      if (set->count(std::string())) abort();
    for (const CdnSeed &s : config.seeds)
      if (s.url.empty() || s.tier < 1) abort();

    CdnConfig back = config;
    read_cdn_hook_map(cdn_hook_map(config), back);
    if (back.trackers != c_texts(config.trackerList) || back.localTrackers != c_texts(config.localTrackerList)) abort();
    if (back.speedMin != std::max(config.speedMin, 0) || back.speedGood != std::max(config.speedGood, 0) ||
        back.hbCheck != std::max(config.hbCheck, 0))
      abort();
    if (sorted_seeds(back.seeds, false) != sorted_seeds(config.seeds, true)) abort();
  }
  debug_set_log_callback(prev);
  return 0;
}
