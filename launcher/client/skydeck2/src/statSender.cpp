// The launcher's metrics sender.
#include "statSender.h"

#include <debug/kor_log.h>
#include <zenmo2/zeDebug.h>

StatSender stat_sender;

StatSender::StatSender() : host(SKYDECK_STATS_HOST) {}

// Errors and debug messages go through the same ZeDebug::outVaList call, so nothing added here
// tells them apart in the log.
void StatsLogger::logerrImpl(const char *fmt, va_list args)
{
  ZeDebug::outVaList(fmt, args);
}

void StatsLogger::debugImpl(const char *fmt, va_list args)
{
  ZeDebug::outVaList(fmt, args);
}

bool StatSender::init(const char *project)
{
  // Held alone for the whole set-up, so of two concurrent calls the second waits, finds the flag
  // set and returns true; its own `project` is then ignored.
  std::unique_lock<std::shared_mutex> lock(clientLock);
  if (initialized.load()) return true;
  if (!logger) logger = new StatsLogger;
  static const char *const keys[] = {"production", "launcher", "linux", nullptr};
  initialized = statsd::init(logger, keys, host, PORT, statsd::Env::production, statsd::Circuit{"production"},
                             statsd::Application{"launcher"}, statsd::Platform{"linux"}, statsd::Project{project},
                             statsd::Host{"host_client"});
  return initialized.load();
}

void StatSender::shutdown()
{
  // Waits for sends on other threads that are inside the client; later ones find the flag cleared.
  std::unique_lock<std::shared_mutex> lock(clientLock);
  // Clears the flag and tests its old value in one step, so a repeated call, or one without a
  // successful init, never reaches statsd::shutdown.
  if (!initialized.exchange(false)) return;
  statsd::shutdown();
}

void StatSender::counter(const char *name, int64_t value)
{
  {
    // The flag is tested under the same lock as the send, so shutdown can't close the client
    // between the two; the block ends before logging, which therefore holds up no init or
    // shutdown.
    std::shared_lock<std::shared_mutex> lock(clientLock);
    if (!initialized.load()) return;
    statsd::counter(name, long(value));
  }
  logdbg("Stat %s=%d", name, value);
}

void StatSender::counter(const char *name, const char *tagName, const char *tagValue, int64_t value)
{
  {
    std::shared_lock<std::shared_mutex> lock(clientLock);
    if (!initialized.load()) return;
    statsd::counter(name, long(value), statsd::MetricTag{tagName, tagValue});
  }
  logdbg("Stat %s=%d, %s=%s", name, value, tagName, tagValue);
}

void StatSender::time(const char *name, float ms)
{
  {
    std::shared_lock<std::shared_mutex> lock(clientLock);
    if (!initialized.load()) return;
    statsd::profile(name, ms);
  }
  // For 1500 ms the line ends in "=1500 (1.5 sec)".
  logdbg("Stat %s=%g (%g sec)", name, double(ms), double(ms) * 0.001);
}
