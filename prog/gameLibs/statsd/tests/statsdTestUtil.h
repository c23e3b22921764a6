// Helpers of the statsd tests: a loopback datagram sink, a recording logger and an assertion recorder.
#pragma once

#include <statsd/statsd.h>

#include <debug/kor_assert.h>

#include <mutex>
#include <string>
#include <vector>

// A UDP socket bound to a free port on 127.0.0.1; each datagram is one received line.
class UdpSink
{
public:
  UdpSink();
  ~UdpSink();
  UdpSink(const UdpSink &) = delete;
  UdpSink &operator=(const UdpSink &) = delete;

  int port() const { return boundPort; }
  // The next datagram, or "<none>" when none comes within timeout_ms.
  std::string next(int timeout_ms = 2000);
  // Every datagram that arrives until none comes for quiet_ms.
  std::vector<std::string> drain(int quiet_ms = 200);

private:
  int fd = -1;
  int boundPort = 0;
};

// Records the client's lines, formatted, from any thread.
class RecordingLogger final : public statsd::ILogger
{
public:
  void logerrImpl(const char *fmt, va_list args) override;
  void debugImpl(const char *fmt, va_list args) override;
  std::vector<std::string> errors() const;
  int debugCount(const std::string &text) const;
  void clear();

private:
  mutable std::mutex lock;
  std::vector<std::string> errs, dbg;
};

// The sink's host for the asynchronous resolutions, numeric: the resolver asks for names with AI_ADDRCONFIG, which
// finds no IPv4 address at all, "localhost" included, on a machine whose only IPv4 address is loopback (a network
// namespace with only loopback up). The resolution still runs on its thread and is delivered by a delayed action.
constexpr const char *ASYNC_HOST = "127.0.0.1";

// Runs the main thread's delayed actions until the asynchronous resolution has been delivered, whatever its outcome:
// the queue flushed or an error logged (at most 20 s).
void deliver_resolution(RecordingLogger &log);

// Records failed assertions as "condition|message" for its life instead of ending the process.
class AssertRecorder
{
public:
  AssertRecorder();
  ~AssertRecorder();
  std::vector<std::string> take();

private:
  kgs_assertion_handler_t prev;
};
