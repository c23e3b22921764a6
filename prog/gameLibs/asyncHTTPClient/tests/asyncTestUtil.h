// Helpers of the asynchronous HTTP client tests: a recording callback, waiting by polling, the stand-in server
// and nginx with TLS on loopback, and captured log lines.
#pragma once

#include <asyncHTTPClient/asyncHTTPClient.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What one request reported. Shared between the test and the callback, which frees itself on release.
struct Outcome
{
  std::mutex lock;
  std::atomic<int> doneCalls{0};
  std::atomic<int> releaseCalls{0};
  std::atomic<bool> releasedAfterDone{false};
  httprequests::RequestStatus status = httprequests::RequestStatus::FAILED;
  int code = -1;
  std::string body;
  std::map<std::string, std::string> headers;
  std::string streamed; // what onResponseData took
};

class Recorder : public httprequests::IAsyncHTTPCallback
{
public:
  explicit Recorder(std::shared_ptr<Outcome> o, bool stream = false) : out(std::move(o)), stream(stream) {}
  void onRequestDone(httprequests::RequestStatus status, int code, kor::Span<const char> body,
                     const httprequests::HttpHeaders &headers) override;
  bool onResponseData(kor::Span<const char> data) override;
  void release() override;

private:
  std::shared_ptr<Outcome> out;
  bool stream;
};

// Polls (and performs the main thread's delayed actions) until `done` holds; false after `seconds`.
bool poll_until(const std::function<bool()> &done, int seconds = 30);
// Sends a GET (or the request of `params`) and polls until it is delivered.
std::shared_ptr<Outcome> fetch(httprequests::AsyncRequestParams params);
std::shared_ptr<Outcome> fetch(const std::string &url);

// The stand-in server (asyncServer.py).
class StandIn
{
public:
  StandIn();
  ~StandIn();
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  int port = 0;

private:
  int pid = -1, in = -1;
};

// nginx on 127.0.0.1 with TLS: a certificate of the test CA on `port`, a self-signed one on `selfPort`;
// "/final" answers "tls final", "/to-http" redirects to `httpTarget`.
class Nginx
{
public:
  Nginx(const std::string &dir, const std::string &httpTarget);
  ~Nginx();
  std::string url(const std::string &path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  std::string selfUrl(const std::string &path) const { return "https://127.0.0.1:" + std::to_string(selfPort) + path; }
  std::string caFile; // the bundle that verifies `port`
  int port = 0, selfPort = 0;

private:
  int pid = -1;
};

// Collects the log lines of the "HTTP" tag while alive.
class HttpLog
{
public:
  HttpLog();
  ~HttpLog();
  std::vector<std::string> lines() const;
  size_t count(const std::string &part) const;
  std::string all() const;
};

int free_port();
