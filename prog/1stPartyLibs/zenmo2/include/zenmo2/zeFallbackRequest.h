// ZeFallbackRequest: one logical request tried host after host until an attempt gets an answer; its receiver sees
// one request, with at most one outcome and exactly one onHttpEnd.
#pragma once

#include <zenmo2/zeCriticalSection.h>
#include <zenmo2/zeHttp.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Every attempt reports to this object on its own thread; a failure other than a stop (42, 23) moves on to the
// next host, whose name replaces the host of the URL. After the caller's onHttpEnd an object made with
// `deleteOnEnd` deletes itself, so it must come from new.
class ZeFallbackRequest : public IHttpCallback
{
public:
  // `hosts` without its empty entries, then `extraHost` when it is not empty, in the order they are tried.
  ZeFallbackRequest(const std::vector<std::string> &hosts, const std::string &extraHost, bool deleteOnEnd);
  ZeFallbackRequest(const std::string &host, bool deleteOnEnd);
  // Virtual: a chain that deletes itself is often of a derived type.
  virtual ~ZeFallbackRequest() = default;
  ZeFallbackRequest(const ZeFallbackRequest &) = delete;
  ZeFallbackRequest &operator=(const ZeFallbackRequest &) = delete;

  // The request forms: start the first attempt at `url` and return its handle. Null only for a null receiver or
  // after stop(); then no call ever comes and the creator destroys the object. Otherwise every outcome, also an
  // attempt that couldn't start, reaches the receiver, and the object must not be destroyed by its creator
  // before the receiver's onHttpEnd.
  ZeHttp::HttpReqAsync *get(const std::string &url, const ZeHttp::Params &params, IHttpCallback *receiver);
  ZeHttp::HttpReqAsync *getTimeout(const std::string &url, const ZeHttp::Params &params, uint32_t connectTimeout,
                                   uint32_t timeout, IHttpCallback *receiver);
  ZeHttp::HttpReqAsync *post(const std::string &url, const ZeHttp::Params &params, IHttpCallback *receiver);
  ZeHttp::HttpReqAsync *post(const std::string &url, const ZeFormData &form, IHttpCallback *receiver);
  ZeHttp::HttpReqAsync *post(const std::string &url, const ZeHttp::Bytes &body, IHttpCallback *receiver);
  ZeHttp::HttpReqAsync *post(const std::string &url, const ZeHttp::Params &params, const ZeHttp::Params &headers,
                             IHttpCallback *receiver);
  ZeHttp::HttpReqAsync *postTimeout(const std::string &url, const ZeHttp::Params &params, uint32_t connectTimeout,
                                    uint32_t timeout, IHttpCallback *receiver);

  bool onHttpStart(const std::string &url) override;
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  void onHttpError(const std::string &url, int code) override;
  void onHttpEnd(const std::string &url) override;
  void onHttpProgress(const std::string &url, int percent) override;

  // Starts the next host's attempt; null when no host is left or the chain was stopped.
  virtual ZeHttp::HttpReqAsync *retryRequest();
  // Starts one attempt at `url` with this object as its receiver; null after stop().
  virtual ZeHttp::HttpReqAsync *sendRequest();
  // Called once the caller has its final outcome, and by stop().
  virtual void stopFallback() {}

  // Stops the chain from any thread: no further attempt starts, and the running one ends with 42. What cancel
  // of the running attempt answers.
  bool stop();
  // 42: stopped; 23: the answer was refused because the transfer was being stopped.
  bool wasStopped(int code) const { return code == 42 || code == 23; }

  static void *operator new(size_t size);
  static void operator delete(void *p);

  IHttpCallback *callback = nullptr;
  ZeHttp::HttpReqAsync *request = nullptr; // the attempt started last
  ZeHttp::Params params;
  ZeFormData formData;
  ZeHttp::Bytes postData;
  ZeHttp::Params headers;
  uint32_t connectTimeout = 0; // 0: the client's default; with it, also `timeout`
  uint32_t timeout = 0;
  bool deleteOnEnd;
  std::atomic<int32_t> pending{1}; // transfers not yet ended
  std::vector<std::string> hosts;
  size_t nextHost = 0;
  bool isPost = false;
  std::string url; // of the current attempt

  // The client's call that the last request form chose; every attempt of the chain makes the same one, also when
  // its body, form or headers are empty.
  enum class Call : uint8_t
  {
    GET,
    GET_TIMEOUT,
    POST,
    POST_FORM,
    POST_BODY,
    POST_HEADERS,
    POST_TIMEOUT,
  };
  Call call = Call::GET;

protected:
  // Records the receiver, the URL and the call of a request form, then starts its first attempt.
  ZeHttp::HttpReqAsync *sendFirst(Call c, const std::string &url, IHttpCallback *receiver);
  // Runs `start` unless the chain was stopped, keeping the object alive meanwhile: an attempt that can't start
  // ends before start() returns. The handle becomes `request` unless a later attempt began inside start(). No lock
  // is held while the attempt starts (it may report at once); a stop that came meanwhile cancels it here.
  template <typename Start> ZeHttp::HttpReqAsync *launch(Start start)
  {
    pending++;
    ZeHttp::HttpReqAsync *handle = nullptr;
    bool stopNow = false;
    if (!stopped)
    {
      unsigned mine = ++launches;
      handle = start();
      std::lock_guard<ZeCriticalSection> guard(lock);
      if (mine == launches) request = handle;
      stopNow = stopped;
    }
    if (stopNow) ZeHttp::self()->cancel(handle);
    endOne(nullptr);
    return handle;
  }
  // Counts one transfer (or launch) as ended; the last one gives the caller its onHttpEnd with `endUrl` (the
  // current URL when null) and deletes a deleteOnEnd object.
  void endOne(const std::string *endUrl);
  // The caller's error, unless it has its outcome already; 42 once the chain was stopped.
  void fail(const std::string &url, int code);
  // Claims the one outcome the caller gets; false when it was given already.
  bool claimOutcome() { return !outcomeGiven.exchange(true); }

  ZeCriticalSection lock; // orders stop() against the handle of every attempt
  std::atomic<bool> stopped{false};
  std::atomic<bool> outcomeGiven{false};
  std::atomic<unsigned> launches{0};
};
