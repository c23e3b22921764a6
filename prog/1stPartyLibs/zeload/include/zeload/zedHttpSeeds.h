// The downloader's one pool of HTTP seed servers: base URLs in tiers, handed out per torrent and taken back.
#pragma once

#include <zenmo2/zeUrl.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Tiers in ascending order are the order of preference: -1 forced seeds, 0 highband seeds (handed out only by
// getHighSeed), 1 and up ordinary seeds; demoted seeds land above the highest configured tier. A seed's id is its
// index in seedUrls. Every operation is one step under the pool's lock: action threads, the network thread and
// the configuring thread share the pool. The fields are read directly only while no operation runs.
class ZedHttpSeeds
{
public:
  static constexpr uint32_t NO_SEED = 0xFFFFFFFFu;

  // Files the URL ("http://" put before one without a scheme) under `tier`; a URL already in the pool keeps its
  // id and used mark and leaves every other tier. An empty URL is ignored.
  void addSeed(const std::string &url, int32_t tier);
  // An ordinary seed: a tier below 1 becomes 1.
  void add(const std::string &url, int32_t tier) { addSeed(url, tier < 1 ? 1 : tier); }
  void addHigh(const std::string &url) { addSeed(url, 0); }

  // A random seed of the tier not marked used, without marking it; NO_SEED when the tier is missing, when its used
  // set is as large as its set (exhausted by size alone), or when none is free.
  uint32_t getFreeSeedId(int32_t tier);
  // Marks a free seed of the tier used and returns its base URL joined with project and version, as a folder (a
  // "/" at the end); empty if none.
  std::string getFreeSeed(int32_t tier, const std::string &project, const std::string &version);
  // The first free seed over the tiers in ascending order, tier 0 skipped; empty if none.
  std::string getSeed(const std::string &project, const std::string &version);
  std::string getHighSeed(const std::string &project, const std::string &version);

  // Whether the lowest id whose base URL begins the URL is marked used (handed out and not recalled).
  bool isUsed(std::string_view url);
  // Whether the URL begins with the base URL of a tier-0 seed.
  bool isHighSeed(std::string_view url);
  // The lowest id whose base URL begins the URL, its used mark cleared from the first tier holding it; NO_SEED.
  uint32_t recall(std::string_view url);
  // Recalls the seed and moves it from its tier t to t + highestTier; a highband or unknown seed is logged.
  void recallLowerTier(const std::string &url);
  // Moves the seed to the tier (from the first tier holding it).
  void retierSeed(uint32_t id, int32_t tier);

  std::vector<ZeUrl> seedUrls;                     // never shrinks or reorders
  std::map<int32_t, std::set<uint32_t>> tierSeeds; // a tier once created stays, also when empty
  std::map<int32_t, std::set<uint32_t>> usedSeeds; // handed out from that tier and not yet recalled
  int32_t highestTier = 0;                         // the largest tier given to addSeed; never lowered

private:
  // The operations without the lock.
  uint32_t freeSeedId(int32_t tier) const;
  std::string freeSeed(int32_t tier, const std::string &project, const std::string &version);
  uint32_t recallSeed(std::string_view url);
  // The lowest id whose base URL begins the URL; NO_SEED.
  uint32_t firstMatch(std::string_view url) const;
  void retier(uint32_t id, int32_t tier);
  bool matches(uint32_t id, std::string_view url) const;

  std::mutex lock;
};
