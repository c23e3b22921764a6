// The metrics sender used from four threads while the main thread initialises and shuts it down in a loop: every
// send either goes out whole or is silent, never through a closed client or a deleted logger. The program runs in a
// network namespace of its own (testing/inNetns.sh), so that the sender's fixed port on 127.0.0.1 is free for the
// sink that reads what arrives.
#include "statSender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <errno.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Room for the datagrams the senders make while the reader is behind; the kernel doubles and caps it.
constexpr int SINK_BUFFER_BYTES = 8 << 20;

// A UDP socket on 127.0.0.1 at the sender's port; a reader thread keeps every datagram until stopped.
class DatagramSink
{
public:
  DatagramSink()
  {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SINK_BUFFER_BYTES, sizeof(SINK_BUFFER_BYTES));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(StatSender::PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    if (bound) reader = std::thread([this] { readUntilStopped(); });
  }
  ~DatagramSink()
  {
    stopReading();
    if (fd >= 0) close(fd);
  }
  bool ok() const { return bound; }

  // Ends the reader, then takes what is queued: a loopback send is in the queue (or dropped) when it returns.
  std::vector<std::string> stopReading()
  {
    if (!reader.joinable()) return got;
    stop = true;
    reader.join();
    drain();
    return got;
  }

private:
  void readUntilStopped()
  {
    while (!stop.load())
    {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) drain();
    }
  }
  void drain()
  {
    char buf[2048];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) got.emplace_back(buf, size_t(n));
  }

  int fd = -1;
  bool bound = false;
  std::atomic<bool> stop{false};
  std::thread reader;
  std::vector<std::string> got;
};
// Whether the datagram is one whole line of one of the test's sends, with the tags of the initialised client.
bool whole_line(const std::string &line, const std::string &tags)
{
  static const struct
  {
    const char *head, *tail; // around the sent number
  } forms[] = {{"download", "|c"}, {"start", "|c"}, {"end", "|c"}, {"error", "|c"}, {"step", ".000000|ms"}};
  for (const auto &form : forms)
  {
    const std::string head = form.head + tags + (strcmp(form.head, "error") == 0 ? ",error=timeout:" : ":");
    if (line.rfind(head, 0) != 0) continue;
    const size_t digits = line.find_first_not_of("0123456789", head.size());
    return digits != std::string::npos && digits > head.size() &&
           line.compare(digits, std::string::npos, form.tail) == 0;
  }
  return false;
}
} // namespace

TEST(StatSenderThreads, CountersRaceInitAndShutdown)
{
  DatagramSink sink;
  ASSERT_TRUE(sink.ok()) << "binding 127.0.0.1:" << StatSender::PORT << ": " << strerror(errno);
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
  const int rounds = 200;
  for (int round = 0; round < rounds; round++)
  {
    sender.init("race");
    sender.counter("start", 1);
    sender.shutdown();
  }
  stop = true;
  for (std::thread &t : counters) t.join();
  EXPECT_FALSE(sender.isInitialized());
  // Alone again, the sender still works: this line arrives, and last.
  ASSERT_TRUE(sender.init("race"));
  sender.counter("end", 1);
  sender.shutdown();

  const std::vector<std::string> got = sink.stopReading();
  const std::string tags = ",env=production,circuit=production,application=launcher,project=race,platform=linux,"
                           "host=host_client";
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "end" + tags + ":1|c");
  // The sink may miss some datagrams while its reader is behind, but never takes more starts than there were rounds.
  int starts = 0;
  for (const std::string &line : got)
  {
    ASSERT_TRUE(whole_line(line, tags)) << line;
    starts += line.rfind("start,", 0) == 0;
  }
  EXPECT_LE(starts, rounds);
}
