// Helpers of the statsd tests.
#include "statsdTestUtil.h"

#include <util/kor_delayedAction.h>
#include <util/kor_string.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

UdpSink::UdpSink()
{
  // The port is left at 0 for the system to choose, and getsockname reads the choice back. From
  // bind on, datagrams wait in the socket's buffer until next() fetches them, so a test may send
  // first and read later.
  fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Room for bursts of datagrams; beyond the system's limit only for the superuser.
  int big = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  bind(fd, (sockaddr *)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, (sockaddr *)&a, &len);
  boundPort = ntohs(a.sin_port);
}

UdpSink::~UdpSink()
{
  close(fd);
}

std::string UdpSink::next(int timeout_ms)
{
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return "<none>";
  // Larger than the client's 995-byte limit, since recv would silently cut a longer datagram.
  char buf[2048];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "<error>" : std::string(buf, size_t(n));
}

std::vector<std::string> UdpSink::drain(int quiet_ms)
{
  std::vector<std::string> lines;
  // The quiet time starts anew with each datagram, and the last wait always runs its full length.
  for (std::string s; (s = next(quiet_ms)) != "<none>";) lines.push_back(s);
  return lines;
}

static std::string format(const char *fmt, va_list args)
{
  // Text beyond 2047 characters is cut.
  char buf[2048];
  vsnprintf(buf, sizeof buf, fmt, args);
  return buf;
}

void RecordingLogger::logerrImpl(const char *fmt, va_list args)
{
  // Formatted before the lock is taken, so threads that log at once wait only for the push.
  std::string s = format(fmt, args);
  std::lock_guard<std::mutex> g(lock);
  errs.push_back(s);
}

void RecordingLogger::debugImpl(const char *fmt, va_list args)
{
  std::string s = format(fmt, args);
  std::lock_guard<std::mutex> g(lock);
  dbg.push_back(s);
}

std::vector<std::string> RecordingLogger::errors() const
{
  std::lock_guard<std::mutex> g(lock);
  return errs;
}

int RecordingLogger::debugCount(const std::string &text) const
{
  std::lock_guard<std::mutex> g(lock);
  int n = 0;
  // Counts the entries that contain the text, not its occurrences.
  for (const std::string &s : dbg) n += s.find(text) != std::string::npos;
  return n;
}

void RecordingLogger::clear()
{
  std::lock_guard<std::mutex> g(lock);
  errs.clear();
  dbg.clear();
}

void deliver_resolution(RecordingLogger &log)
{
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Looks at the whole log, so an error recorded earlier ends the wait at once; clear the log
  // first. Running out of time is not reported, so callers check the log afterwards.
  while (!log.debugCount("flush message queue after resolve") && log.errors().empty() &&
         std::chrono::steady_clock::now() < until)
  {
    perform_delayed_actions();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Global because the handler is a plain function and gets no pointer to a recorder.
static std::mutex assert_lock;
static std::vector<std::string> assert_entries;

static bool record_assert(bool, const char *, int, const char *, const char *cond, const char *fmt,
                          const KorvoSafeArg *args, int count)
{
  String msg;
  if (fmt) msg.vprintf(0, fmt, args, count);
  std::lock_guard<std::mutex> g(assert_lock);
  assert_entries.push_back(std::string(cond ? cond : "") + "|" + msg.str());
  return false;
}

// The previous handler is saved before the constructor's body replaces it, so nested recorders
// restore in the right order.
AssertRecorder::AssertRecorder() : prev(kgs_assertion_handler)
{
  kgs_assertion_handler = record_assert;
}

AssertRecorder::~AssertRecorder()
{
  kgs_assertion_handler = prev;
}

std::vector<std::string> AssertRecorder::take()
{
  std::lock_guard<std::mutex> g(assert_lock);
  // Moving out leaves the list empty, so each call returns only what came since the last one.
  return std::move(assert_entries);
}
