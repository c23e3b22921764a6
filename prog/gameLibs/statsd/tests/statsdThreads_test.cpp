// Senders on four threads while the main thread flushes the queue of an asynchronous resolution.
#include "statsdTestUtil.h"

#include <osApiWrappers/kor_cpuJobs.h>
#include <osApiWrappers/kor_threadId.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

TEST(StatsdThreads, FourThreadsSendWhileTheQueueIsFlushed)
{
  init_main_thread_id();
  cpujobs::init(2, false);
  AssertRecorder asserts;
  UdpSink sink;
  RecordingLogger log;
  const char *const keys[] = {"a", "b", nullptr};
  // Returns while the resolution is still pending; the senders' lines are queued until
  // deliver_resolution runs the delayed action on this thread.
  ASSERT_TRUE(statsd::init_async(&log, keys, ASYNC_HOST, sink.port()));
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; t++)
    senders.emplace_back(
        [&stop, t]
        {
          std::string name = "t" + std::to_string(t);
          // The bound ends a sender even if stop is never seen.
          for (long i = 0; i < 20000 && !stop.load(); i++) statsd::counter(name.c_str(), i);
        });
  deliver_resolution(log);
  EXPECT_EQ(log.debugCount("flush message queue after resolve"), 1);
  stop = true;
  // Joined before the drain, so no new lines arrive during it, and before shutdown.
  for (std::thread &t : senders) t.join();
  // Every datagram is one whole line of one sender.
  for (const std::string &line : sink.drain(100))
  {
    // Only the shape of a line is checked, not how many came: a full queue drops messages, and so
    // may UDP.
    ASSERT_EQ(line.rfind("a.b.t", 0), 0u) << line;
    ASSERT_EQ(line.substr(line.size() - 2), "|c") << line;
  }
  statsd::shutdown();
  cpujobs::term(false, 0);
  EXPECT_EQ(asserts.take(), std::vector<std::string>());
}
