// The metrics sender used from four threads while the main thread initialises and shuts it down in a loop: every
// send either goes out whole or is silent, never through a closed client or a deleted logger.
#include "statSender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(StatSenderThreads, CountersRaceInitAndShutdown)
{
  StatSender sender;
  sender.host = "127.0.0.1";
  std::atomic<bool> stop{false};
  std::vector<std::thread> counters;
  for (int t = 0; t < 4; t++)
    counters.emplace_back(
        [&, t]
        {
          for (int i = 0; !stop.load(); i++)
          {
            sender.counter("download", i);
            sender.counter("error", "error", "timeout", t);
            sender.time("step", float(i));
          }
        });
  for (int round = 0; round < 200; round++)
  {
    sender.init("race");
    sender.counter("start", 1);
    sender.shutdown();
  }
  stop = true;
  for (std::thread &t : counters) t.join();
  EXPECT_FALSE(sender.isInitialized());
}
