// A downloader that records the setters it is given, in order, and registers a chosen project.
#pragma once

#include <zeload/zenmo2Downloader.h>

#include <mutex>
#include <string>
#include <vector>

// Records the setters the CDN configuration calls, in order.
class RecordingDownloader final : public IZenmo2Downloader
{
public:
  std::vector<std::string> calls() const
  {
    // The copy is made under the lock, so the caller can go through it while another thread is
    // still adding lines.
    std::lock_guard<std::mutex> guard(lock);
    return log;
  }

  // Does not delete the object: whoever created it still owns it and can read calls() afterwards.
  void free() override {}
  // Reports failure and leaves the caller's structure unfilled.
  bool getStats(Zenmo2DownloaderStats *) override { return false; }
  void enableStatsd() override {}
  void addHttpSeed(const char *url, int32_t tier) override
  {
    // A url "u" with tier 2 is recorded as "seed u 2".
    add("seed " + std::string(url) + " " + std::to_string(tier));
  }
  void addHighbandHttpSeed(const char *url) override { add("high " + std::string(url)); }
  void forceHttpSeed(const char *url) override { add("force " + std::string(url)); }
  // Setters with an empty body, like this one, leave no line, so a list compared with calls() must
  // not expect them.
  void setLookupPorts(uint16_t, uint16_t) override {}
  // No space follows the tag because join puts one before each url; a count of 0 records just
  // "trackers".
  void setTrackers(const char **urls, uint32_t count) override { add("trackers" + join(urls, count)); }
  void setLocalTrackers(const char **urls, uint32_t count) override { add("local" + join(urls, count)); }
  void setSeedTrackers(const char **urls, uint32_t count) override { add("seedtrackers" + join(urls, count)); }
  void setBalancerSpeeds(uint32_t a, uint32_t b) override
  {
    add("speeds " + std::to_string(a) + " " + std::to_string(b));
  }
  void setBalancerForeignCdnTimeout(uint32_t s) override { add("foreign " + std::to_string(s)); }
  void setBalancerFirstForeignCheckTimeout(uint32_t s) override { add("hb " + std::to_string(s)); }
  void setSilentMode(bool) override {}
  void setSilentModeSettings(uint32_t d, uint32_t c) override
  {
    add("silent " + std::to_string(d) + " " + std::to_string(c));
  }
  void addPeer(const char *, int32_t) override {}
  void setDHT(bool) override {}
  void setLSD(bool) override {}
  void setPeerExchange(bool) override {}
  void setTorrentExchange(bool) override {}
  void setTrackerExchange(bool) override {}
  void setUTP(bool) override {}
  void setIncomingEncryption(bool) override {}
  void setOutcomingEncryption(bool) override {}
  void setEncryptionLevel(int32_t) override {}
  void setPreferRc4(bool) override {}
  void setDownloadLimit(uint32_t) override {}
  void setUploadLimit(uint32_t) override {}
  IZenmo2DownloaderProject *registerProject(const char *, const char *, IZenmo2DownloaderProjectCB *) override
  {
    // The arguments are ignored and no line is recorded. The result is null until the test sets
    // the field, which is read without the lock, so set it before other threads register.
    return registered;
  }

  // What registerProject answers.
  IZenmo2DownloaderProject *registered = nullptr;

private:
  // Urls "a" and "b" give " a b"; with a count of 0 the array is not read.
  static std::string join(const char **urls, uint32_t count)
  {
    std::string out;
    for (uint32_t i = 0; i < count; i++) out += " " + std::string(urls[i]);
    return out;
  }
  void add(const std::string &line)
  {
    std::lock_guard<std::mutex> guard(lock);
    log.push_back(line);
  }

  // Mutable so that the const calls() can take it.
  mutable std::mutex lock;
  std::vector<std::string> log;
};
