// Helpers of the HTTP client tests: child processes with bounded reads and ends, the loopback server, test
// certificates and a receiver that records what it is told.
#pragma once

#include <zenmo2/zeEvent.h>
#include <zenmo2/zeHttp.h>

#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

// A program run with pipes on its standard input and output. The destructor closes its input, waits up to 10 s
// for its end and then kills it.
class ChildProcess
{
public:
  explicit ChildProcess(const std::vector<std::string> &argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  bool running() const { return pid > 0; }
  // The next output line without its line end; empty when none came within `timeoutMs`.
  std::string readLine(int timeoutMs = 10000);
  // Ends the program with SIGTERM (SIGKILL after 10 s); its exit status, or -1.
  int stop();

private:
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending;
};

// httpServer.py with the given listeners (a JSON list, see the script), started once per test group.
class LoopbackServer
{
public:
  explicit LoopbackServer(const std::string &listeners);

  bool ok() const { return !ports.empty(); }
  // "http://host:port" (https for a TLS listener) of listener `index`, followed by `path`.
  std::string url(size_t index, const std::string &path) const;

  std::vector<int> ports;

private:
  ChildProcess child;
  std::vector<std::string> bases;
};

// A folder with test certificates made by openssl: caA.crt and caB.crt (roots), srv.crt/srv.key (signed by caA,
// for localhost, 127.0.0.1 and 127.0.0.2), self.crt/self.key (self-signed) and cli.crt/cli.key (a client, signed
// by caB). Empty path when openssl failed.
std::string makeTestCertificates(const std::string &dir);

// Records the calls of one or more requests. Progress is kept apart from the other events.
class Recorder : public IHttpCallback
{
public:
  bool onHttpStart(const std::string &url) override;
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  void onHttpError(const std::string &url, int code) override;
  void onHttpEnd(const std::string &url) override;
  void onHttpProgress(const std::string &url, int percent) override;
  bool onHttpHeaders(const std::string &url, const std::map<std::string, std::string> &headers) override;

  // Waits at most 30 s for `count` ends in all.
  bool waitEnds(int count = 1);
  std::vector<std::string> events();
  std::string bodyText();
  int ends();

  bool startAnswer = true, headersAnswer = true;
  std::mutex lock;
  std::vector<std::string> log; // "start", "error 22", "headers", "response", "end"
  std::vector<int> progress;
  std::vector<char> body;
  std::map<std::string, std::string> headers;
  std::string lastUrl;
  // The URL of the response or error; the end of a fallback chain may name any attempt, whichever ended last.
  std::string outcomeUrl;
  int endCount = 0;
  ZeEvent ended;
};

// The value of the first header named `name` (ASCII case ignored) in an /echo answer, or "(none)".
std::string echoedHeader(const std::string &echoJson, const std::string &name);
