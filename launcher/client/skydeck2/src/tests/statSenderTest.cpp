// The metrics sender against a UDP sink on 127.0.0.1:20011, in a network namespace of its own so that the fixed
// port is free.
#include "launcherTestUtil.h"

#include "statSender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Runs `body` in a forked child with its own network (loopback up); its exit status, or -1.
int inOwnNetwork(int (*body)())
{
  pid_t pid = fork();
  if (pid == 0)
  {
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) _exit(77);
    _exit(body());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The datagrams that arrive within a second, one per entry.
std::vector<std::string> receive(int fd)
{
  std::vector<std::string> got;
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  char buf[2048];
  for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) got.emplace_back(buf, size_t(n));
  return got;
}

int sinkScenario()
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(StatSender::PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) return 2;
  LogCapture log;
  StatSender sender;
  sender.host = "127.0.0.1";
  sender.counter("early", 1); // before init: nothing
  if (!sender.init("proj") || !sender.init("other")) return 3;
  sender.counter("start", 1);
  sender.counter("error", "error", "timeout_shutdown", 1);
  sender.time("x", 1500);
  sender.shutdown();
  sender.counter("late", 1); // after shutdown: nothing
  const std::vector<std::string> got = receive(fd);
  const std::string tags = ",env=production,circuit=production,application=launcher,project=proj,platform=linux,"
                           "host=host_client";
  const std::vector<std::string> want = {"start" + tags + ":1|c", "error" + tags + ",error=timeout_shutdown:1|c",
                                         "x" + tags + ":1500.000000|ms"};
  if (got != want)
  {
    for (const std::string &g : got) fprintf(stderr, "got %s\n", g.c_str());
    return 4;
  }
  if (!log.has("Stat start=1") || !log.has("Stat error=1, error=timeout_shutdown") || !log.has("Stat x=1500 (1.5 sec)"))
  {
    fprintf(stderr, "%s", log.all().c_str());
    return 5;
  }
  if (log.count("early") || log.count("late")) return 6;
  return 0;
}
} // namespace

// Nothing before init, the second init keeps the first project, the three send forms and their lines, nothing
// after shutdown.
TEST(StatSender, Sends)
{
  if (getuid() != 0) GTEST_SKIP() << "an own network namespace needs the superuser";
  EXPECT_EQ(inOwnNetwork(sinkScenario), 0);
}
