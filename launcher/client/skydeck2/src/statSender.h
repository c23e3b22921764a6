// The launcher's metrics sender: the statsd client set up with the launcher's fixed identity, counters and timings
// each with a line in the log. Every send is silent while the sender is not initialised.
#pragma once

#include <statsd/statsd.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <cstdint>

// The statsd client's own messages into the SDK log.
class StatsLogger : public statsd::ILogger
{
public:
  void logerrImpl(const char *fmt, va_list args) override;
  void debugImpl(const char *fmt, va_list args) override;
};

class StatSender
{
public:
  static constexpr int PORT = 20011;

  // Sets the client up for `project`; nothing when already initialised, and a failure can be retried. Whether the
  // sender is initialised.
  bool init(const char *project);
  // Closes the client when initialised.
  void shutdown();
  void counter(const char *name, int64_t value);
  void counter(const char *name, const char *tagName, const char *tagValue, int64_t value);
  void time(const char *name, float ms);
  bool isInitialized() const { return initialized.load(); }

  // The metrics server's host name (the build setting SKYDECK_STATS_HOST).
  const char *host;

  StatSender();

private:
  // Download projects send from their own threads while the main thread may shut the sender down: sends hold the
  // lock shared while they are inside the client, init and shutdown hold it alone.
  std::shared_mutex clientLock;
  std::atomic<bool> initialized{false};
  // Made by the first init and kept for the whole process, so that a send racing shutdown never logs through a
  // deleted logger; a later init reuses it.
  StatsLogger *logger = nullptr;
};

extern StatSender stat_sender;
