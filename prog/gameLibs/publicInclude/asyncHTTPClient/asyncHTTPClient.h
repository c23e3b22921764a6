// An asynchronous HTTP(S) client over libcurl's multi interface: requests progress while somebody polls, and each
// ends with exactly one onRequestDone followed by release.
#pragma once

#include <eastl/vector_map.h>
#include <generic/kor_span.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace httprequests
{
enum class RequestStatus : int32_t
{
  SUCCESS = 0,  // libcurl result 0, whatever the HTTP code
  FAILED = 1,   // a non-zero libcurl result, a response past its limit included
  ABORTED = 2,  // abort_request, or abort_all_requests(ABORT)
  SHUTDOWN = 3, // abort_all_requests(SHUTDOWN)
};

enum class AbortMode : int32_t
{
  ABORT = 0,
  SHUTDOWN = 1,
};

enum class RequestType : int32_t
{
  GET = 0,
  POST = 1,
  HEAD = 2,
  DELETE = 3,
};

// Response headers: sorted by name (byte-wise, exact case); views valid only during the call that gets them.
typedef eastl::vector_map<std::string_view, std::string_view> HttpHeaders;

struct InitAsyncParams
{
  const char *userAgent = nullptr; // replaces the default user agent when not null
  const char *caBundle = nullptr;  // CA bundle file; replaces the stored one when not null
  bool verboseDebug = false;       // also switched on by the option "verbose-http-requests"
  bool usePollThread = false;      // run libcurl on the thread "CurlPollThread"
};

class IAsyncHTTPCallback;

struct AsyncRequestParams
{
  const char *url = nullptr; // copied
  IAsyncHTTPCallback *callback = nullptr;
  RequestType reqType = RequestType::GET;
  bool verifyCert = true; // certificates and host names are always verified; these two are only logged
  bool verifyHost = true;
  bool allowCompression = true;
  bool needResponseHeaders = true;
  const char *sslCert = nullptr; // client certificate (PEM), used together with sslKey
  const char *sslKey = nullptr;
  const char *userAgent = nullptr;
  std::vector<std::pair<std::string, std::string>> headers; // sent in order
  kor::Span<const char> postData;                           // copied; POST only
  uint64_t maxResponseSize = 0;                             // 0: no limit below 4 GiB - 1
  int32_t reqTimeoutMs = 0;                                 // 0 or less: none
  int32_t connectTimeoutMs = 0;                             // 0 or less: 12 seconds
  int32_t lowSpeedTime = 0;                                 // seconds below lowSpeedLimit; both must be above 0
  int32_t lowSpeedLimit = 0;                                // bytes per second
  const char *range = nullptr;                              // e.g. "100-199"
  bool sendResponseInMainThread = true;
};

// One object per request, implemented by the caller.
class IAsyncHTTPCallback
{
public:
  virtual ~IAsyncHTTPCallback() = default;
  // The one final report; the code is 0 for a request aborted or shut down before it finished.
  virtual void onRequestDone(RequestStatus status, int http_code, kor::Span<const char> response,
                             const HttpHeaders &headers) = 0;
  virtual void onHttpProgress(uint64_t /*total*/, uint64_t /*received*/) {}
  // The headers of the final block as soon as it has arrived.
  virtual void onHttpHeadersResponse(const HttpHeaders & /*headers*/) {}
  // A piece of the body; true when the callback took it and the client must not store it.
  virtual bool onResponseData(kor::Span<const char> /*data*/) { return false; }
  // Called exactly once, after onRequestDone; the implementation frees itself.
  virtual void release() = 0;
};

// A callback whose onRequestDone calls `done` (status, code, body, headers) and whose release deletes it.
template <typename F> class FunctionHttpCallback final : public IAsyncHTTPCallback
{
public:
  explicit FunctionHttpCallback(F &&f) : done(std::move(f)) {}
  void onRequestDone(RequestStatus status, int http_code, kor::Span<const char> response,
                     const HttpHeaders &headers) override
  {
    done(status, http_code, response, headers);
  }
  void release() override { delete this; }

private:
  F done;
};

template <typename F> IAsyncHTTPCallback *make_http_callback(F &&done)
{
  return new FunctionHttpCallback<std::decay_t<F>>(std::decay_t<F>(std::forward<F>(done)));
}

// Sets the client up on the first call, loading libcurl; later calls change the user agent, the CA bundle and
// verbosity. When libcurl can't be loaded (logged as an error) the client stays unset.
void init_async(const InitAsyncParams &params);
// Starts a request (setting the client up when needed) and returns its id: never 0, never reused. Without a client
// the request ends FAILED with code 0, delivered on the main thread's next pass of delayed actions.
int64_t async_request(const AsyncRequestParams &params);
// Aborts one request; an id that is no longer active or queued is only logged.
void abort_request(int64_t id);
void abort_all_requests(AbortMode mode);
// Drives the transfers and delivers finished requests. With a poll thread, other callers only wake it.
void poll();
// Ends every request with SHUTDOWN and releases the client; also run at process exit.
void shutdown_async();

// Parses the lines of one response header block (each with its line end) into `out`: the name before the first
// ":", the value after it without leading blanks up to the line end; lines without ":" or with an empty value
// are skipped, and a later value wins. The views point into `lines`.
template <typename Lines> void parse_header_lines(const Lines &lines, HttpHeaders &out)
{
  out.clear();
  for (const std::string &line : lines)
  {
    std::string_view l(line);
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    size_t from = l.find_first_not_of(' ', colon + 1);
    if (from == std::string_view::npos) continue;
    size_t to = l.find_first_of("\r\n", from);
    std::string_view value = l.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
    if (value.empty()) continue;
    out[l.substr(0, colon)] = value;
  }
}
} // namespace httprequests
