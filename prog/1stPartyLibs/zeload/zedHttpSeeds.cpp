// The HTTP seed pool: filing by tier, handing out free seeds, recalling by URL prefix and demotion.
#include <zeload/zedHttpSeeds.h>

#include <zenmo2/zeDebug.h>

#include <climits>
#include <cstdlib>

namespace
{
// Calls fn(id) for each id of `tier` missing from `used` (null: none used), in ascending order, until fn is true.
template <typename Fn> void for_free_ids(const std::set<uint32_t> &tier, const std::set<uint32_t> *used, Fn fn)
{
  // Both sets are sorted, so u only moves forward and one merged pass is enough: with tier {1,3,5}
  // and used {3}, fn is called for 1 and 5.
  auto u = used ? used->begin() : std::set<uint32_t>::const_iterator();
  for (uint32_t id : tier)
  {
    if (used)
    {
      while (u != used->end() && *u < id) ++u;
      if (u != used->end() && *u == id) continue;
    }
    if (fn(id)) return;
  }
}
} // namespace

// A URL already in the pool keeps its id and moves to the given tier. An id is an index into
// seedUrls, which this code only appends to, so an id once given out stays valid.
void ZedHttpSeeds::addSeed(const std::string &url, int32_t tier)
{
  if (url.empty()) return;
  ZeUrl normalised(url);
  // The scheme is filled in before the search, so that a URL given without one is compared in the
  // form in which it is stored.
  if (normalised.proto().empty()) normalised.setProto("http://");
  std::lock_guard<std::mutex> guard(lock);
  uint32_t id = 0;
  while (id < seedUrls.size() && seedUrls[id].str() != normalised.str()) id++;
  if (id < seedUrls.size())
    for (auto &[t, ids] : tierSeeds) ids.erase(id);
  else
    seedUrls.push_back(normalised);
  tierSeeds[tier].insert(id);
  // This is the step by which recallLowerTier demotes; retier leaves it alone, so demotions do not
  // make it grow.
  if (tier > highestTier) highestTier = tier;
}

// Picks at random among the free seeds in two passes, one to count them and one to reach the
// chosen one. The caller holds the lock, and the seed is not marked as used here.
uint32_t ZedHttpSeeds::freeSeedId(int32_t tier) const
{
  auto t = tierSeeds.find(tier);
  if (t == tierSeeds.end()) return NO_SEED;
  auto u = usedSeeds.find(tier);
  const std::set<uint32_t> *used = u == usedSeeds.end() ? nullptr : &u->second;
  if (used && used->size() == t->second.size()) return NO_SEED;
  size_t count = 0;
  for_free_ids(t->second, used, [&](uint32_t) { return ++count, false; });
  if (!count) return NO_SEED;
  // The pick counts down over the free ids: with 1, 4 and 7 free and a pick of 2, the second pass
  // ends at 7.
  size_t pick = size_t(rand()) % count;
  uint32_t result = NO_SEED;
  for_free_ids(t->second, used, [&](uint32_t id) { return pick-- == 0 ? (result = id, true) : false; });
  return result;
}

uint32_t ZedHttpSeeds::getFreeSeedId(int32_t tier)
{
  std::lock_guard<std::mutex> guard(lock);
  return freeSeedId(tier);
}

// The caller holds the lock. The seed is marked under its tier and stays taken until recallSeed
// finds it by URL; an empty string means the tier has no free seed.
std::string ZedHttpSeeds::freeSeed(int32_t tier, const std::string &project, const std::string &version)
{
  uint32_t id = freeSeedId(tier);
  if (id == NO_SEED) return std::string();
  usedSeeds[tier].insert(id);
  ZeUrl url(seedUrls[id]);
  url.append(project).append(version);
  // The folder of the version: the torrent engine then appends the torrent's own paths, for one file as for many.
  std::string folder = url.str();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string ZedHttpSeeds::getFreeSeed(int32_t tier, const std::string &project, const std::string &version)
{
  std::lock_guard<std::mutex> guard(lock);
  return freeSeed(tier, project, version);
}

// Tier 0 is left out, as getHighSeed alone serves it. Handing out a seed changes usedSeeds only,
// so the loop over tierSeeds stays valid.
std::string ZedHttpSeeds::getSeed(const std::string &project, const std::string &version)
{
  std::lock_guard<std::mutex> guard(lock);
  for (auto &[tier, ids] : tierSeeds)
  {
    if (tier == 0) continue;
    std::string url = freeSeed(tier, project, version);
    if (!url.empty()) return url;
  }
  return std::string();
}

std::string ZedHttpSeeds::getHighSeed(const std::string &project, const std::string &version)
{
  std::lock_guard<std::mutex> guard(lock);
  return freeSeed(0, project, version);
}

bool ZedHttpSeeds::matches(uint32_t id, std::string_view url) const
{
  const std::string &base = seedUrls[id].str();
  return url.size() >= base.size() && url.compare(0, base.size(), base) == 0;
}

bool ZedHttpSeeds::isUsed(std::string_view url)
{
  std::lock_guard<std::mutex> guard(lock);
  const uint32_t id = firstMatch(url);
  if (id == NO_SEED) return false;
  for (auto &[tier, used] : usedSeeds)
    if (used.count(id)) return true;
  return false;
}

// Tests the tier 0 seeds directly instead of through firstMatch, where a seed of another tier with
// a lower id could match the same URL first.
bool ZedHttpSeeds::isHighSeed(std::string_view url)
{
  std::lock_guard<std::mutex> guard(lock);
  auto high = tierSeeds.find(0);
  if (high == tierSeeds.end()) return false;
  for (uint32_t id : high->second)
    if (matches(id, url)) return true;
  return false;
}

uint32_t ZedHttpSeeds::firstMatch(std::string_view url) const
{
  for (uint32_t id = 0; id < seedUrls.size(); id++)
    if (matches(id, url)) return id;
  return NO_SEED;
}

// A known seed that was not in use still gives its id; NO_SEED means only that no base URL
// matches. The caller holds the lock, which is not recursive.
uint32_t ZedHttpSeeds::recallSeed(std::string_view url)
{
  const uint32_t id = firstMatch(url);
  if (id == NO_SEED) return NO_SEED;
  for (auto &[tier, used] : usedSeeds)
    if (used.erase(id)) break;
  return id;
}

uint32_t ZedHttpSeeds::recall(std::string_view url)
{
  std::lock_guard<std::mutex> guard(lock);
  return recallSeed(url);
}

void ZedHttpSeeds::retier(uint32_t id, int32_t tier)
{
  for (auto &[t, ids] : tierSeeds)
  {
    if (!ids.count(id)) continue;
    if (t == tier) return;
    ids.erase(id);
    break;
  }
  // Inserted after the loop, because this may add a new tier to the map that the loop walks. An id
  // found in no tier is simply filed here.
  tierSeeds[tier].insert(id);
}

void ZedHttpSeeds::retierSeed(uint32_t id, int32_t tier)
{
  std::lock_guard<std::mutex> guard(lock);
  retier(id, tier);
}

// The outcome is noted under the lock and logged after its release, so that logging does not hold
// up other callers.
void ZedHttpSeeds::recallLowerTier(const std::string &url)
{
  enum
  {
    UNKNOWN,
    HIGHBAND,
    DONE
  } outcome = DONE;
  {
    std::lock_guard<std::mutex> guard(lock);
    uint32_t id = recallSeed(url);
    if (id == NO_SEED)
      outcome = UNKNOWN;
    else
      for (auto &[tier, ids] : tierSeeds)
      {
        if (!ids.count(id)) continue;
        if (tier == 0)
          outcome = HIGHBAND;
        else // saturated: a tier near INT32_MAX would overflow
          retier(id, tier > INT32_MAX - highestTier ? INT32_MAX : tier + highestTier);
        // Without this the walk could meet the seed again in its new tier and demote it twice.
        // With a highestTier of 3, a seed of tier 1 goes to 4, and at its next recall to 7.
        break;
      }
  }
  if (outcome == UNKNOWN) ZeDebug::out("Unknown HTTP seed %s", url.c_str());
  if (outcome == HIGHBAND) ZeDebug::out("Error: try to reall highband seed %s", url.c_str());
}
