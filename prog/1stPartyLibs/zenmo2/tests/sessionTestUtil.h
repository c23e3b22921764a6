// Helpers of the session tests: the stand-in of the web services in a process group of its own, a callback that
// records its calls, and free loopback ports.
#pragma once

#include <zenmo2/zeEvent.h>
#include <zenmo2/zeJson.h>
#include <zenmo2/zenmo2Session.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

// sessionServer.py started with the given listeners (JSON list, see the script) in a process group of its own;
// the destructor ends the group on every path.
class ServiceStandIn
{
public:
  explicit ServiceStandIn(const std::string &listeners);
  ~ServiceStandIn();
  ServiceStandIn(const ServiceStandIn &) = delete;
  ServiceStandIn &operator=(const ServiceStandIn &) = delete;

  bool ok() const { return port > 0; }
  // Why it is not up: what it waited for and what it saw ("" once it listens).
  std::string why;
  // scheme://host:port followed by path, on the listeners' common port.
  std::string url(const std::string &host, const std::string &path, bool tls = true) const;
  // Sets the answer of one path: a JSON object as the script's /__answer reads it.
  void answer(const std::string &order);
  // Every service request so far, as a JSON list.
  void log(ZeJson &out);
  void reset();

  int port = 0;
  int controlPort = 0;

private:
  std::string control(const std::string &path, const std::string &body);

  pid_t pid = -1;
  int in = -1, out = -1;
};

class ZeSession;

// The service stand-in of a test program, started on first use: TLS listeners on 127.0.0.2 (auth), 127.0.0.3
// (SSO), 127.0.0.4 (api) and 127.0.0.5 (manifest index) with a certificate of a test CA made by openssl, and a
// plain listener on 127.0.0.6, all on one port.
class SessionServices
{
public:
  // The stand-in for the running test, or null after it skipped the test (python3 or openssl missing) or failed
  // it fatally with the reason the stand-in did not start: the caller returns at once.
  static SessionServices *require();

  // Registers the test CA for the four hosts (option 14) and moves the session's hosts there (40-42, 9, 10, 27).
  void point(ZeSession *session);
  // https://127.0.0.N:port + path.
  std::string url(int lastByte, const std::string &path) const;

  std::string folder;
  std::string caFile;
  ServiceStandIn *server = nullptr;

private:
  static SessionServices &get();

  std::string missing; // a program the stand-in needs and the system lacks
  std::string why;     // why the stand-in did not start
};

// A test against the service stand-in with its own session pointed there; skipped without python3 or openssl,
// failed when the stand-in does not start.
class ServiceTest : public testing::Test
{
protected:
  explicit ServiceTest(ZeSession *session) : s(session) {}
  void SetUp() final;
  // The fixture's own set-up, run once the stand-in is up and the session points there.
  virtual void SetUpSession() {}
  void TearDown() override;
  // The answer of one path, of one listener only when `listener` is given; `extra` adds members to the order
  // ("\"code\": 500").
  void answer(const std::string &path, const std::string &body, const std::string &listener = "",
              const std::string &extra = "");

  SessionServices *services = nullptr;
  ZeSession *s;
};

// Records every onMessage.
class CbRecorder : public IZenmo2Cb
{
public:
  struct Call
  {
    int msg;
    void *handle;
    int status;
    const void *data;
  };

  void onMessage(int msg, void *handle, int status, const void *data) override;
  // Waits at most 30 s for `count` calls in all.
  bool waitCalls(size_t count);
  std::vector<Call> all();

  std::mutex lock;
  std::vector<Call> calls;
  ZeEvent called;
};

// A UDP or TCP port on 127.0.0.1 that nobody listened on a moment ago.
int free_loopback_port(bool udp);
