// ZeFallbackRequest: attempts over a host list, forwarding to the caller one outcome and one end.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFallbackRequest.h>
#include <zenmo2/zeUrl.h>

#include <memory/kor_memBase.h>

// Sends one HTTP request and, when it fails, repeats it against the next host of a list, standing
// between the transfers and the caller's callback. The public calls store their arguments and go
// through sendFirst to sendRequest; an error leads to retryRequest, which swaps the host and sends
// again. Only the outcome that wins claimOutcome is forwarded, and the end is forwarded once the
// pending count runs out, after which the object may delete itself.
ZeFallbackRequest::ZeFallbackRequest(const std::vector<std::string> &list, const std::string &extraHost, bool del)
    : deleteOnEnd(del)
{
  for (const std::string &host : list)
    if (!host.empty()) hosts.push_back(host);
  // Added last, so it is tried only after the hosts of the list.
  if (!extraHost.empty()) hosts.push_back(extraHost);
}

ZeFallbackRequest::ZeFallbackRequest(const std::string &host, bool del) : deleteOnEnd(del)
{
  if (!host.empty()) hosts.push_back(host);
}

void *ZeFallbackRequest::operator new(size_t size)
{
  return memalloc(size);
}

void ZeFallbackRequest::operator delete(void *p)
{
  memfree_anywhere(p);
}

ZeHttp::HttpReqAsync *ZeFallbackRequest::get(const std::string &u, const ZeHttp::Params &p, IHttpCallback *receiver)
{
  // Refused before any member changes, because the handlers later use the callback without a null
  // check.
  if (!receiver) return nullptr;
  params = p;
  return sendFirst(Call::GET, u, receiver);
}

ZeHttp::HttpReqAsync *ZeFallbackRequest::getTimeout(const std::string &u, const ZeHttp::Params &p, uint32_t c,
                                                    uint32_t t, IHttpCallback *receiver)
{
  if (!receiver) return nullptr;
  params = p;
  connectTimeout = c;
  timeout = t;
  return sendFirst(Call::GET_TIMEOUT, u, receiver);
}

ZeHttp::HttpReqAsync *ZeFallbackRequest::post(const std::string &u, const ZeHttp::Params &p, IHttpCallback *receiver)
{
  if (!receiver) return nullptr;
  params = p;
  return sendFirst(Call::POST, u, receiver);
}

ZeHttp::HttpReqAsync *ZeFallbackRequest::post(const std::string &u, const ZeFormData &form, IHttpCallback *receiver)
{
  if (!receiver) return nullptr;
  formData = form;
  return sendFirst(Call::POST_FORM, u, receiver);
}

ZeHttp::HttpReqAsync *ZeFallbackRequest::post(const std::string &u, const ZeHttp::Bytes &body, IHttpCallback *receiver)
{
  if (!receiver) return nullptr;
  postData = body;
  return sendFirst(Call::POST_BODY, u, receiver);
}

ZeHttp::HttpReqAsync *ZeFallbackRequest::post(const std::string &u, const ZeHttp::Params &p, const ZeHttp::Params &h,
                                              IHttpCallback *receiver)
{
  if (!receiver) return nullptr;
  params = p;
  headers = h;
  return sendFirst(Call::POST_HEADERS, u, receiver);
}

ZeHttp::HttpReqAsync *ZeFallbackRequest::postTimeout(const std::string &u, const ZeHttp::Params &p, uint32_t c,
                                                     uint32_t t, IHttpCallback *receiver)
{
  if (!receiver) return nullptr;
  params = p;
  connectTimeout = c;
  timeout = t;
  return sendFirst(Call::POST_TIMEOUT, u, receiver);
}

ZeHttp::HttpReqAsync *ZeFallbackRequest::sendFirst(Call c, const std::string &u, IHttpCallback *receiver)
{
  // These members must be set before sending: sendRequest takes no arguments and picks the
  // transfer from them, on the first attempt and on each retry.
  callback = receiver;
  url = u;
  call = c;
  isPost = c != Call::GET && c != Call::GET_TIMEOUT;
  return sendRequest();
}

ZeHttp::HttpReqAsync *ZeFallbackRequest::sendRequest()
{
  return launch(
      [this]() -> ZeHttp::HttpReqAsync *
      {
        ZeHttp *http = ZeHttp::self();
        switch (call)
        {
        case Call::GET:
          return http->get(url, params, this);
        case Call::GET_TIMEOUT:
          return http->getTimeout(url, params, connectTimeout, timeout, this);
        case Call::POST:
          return http->post(url, params, this);
        case Call::POST_FORM:
          return http->post(url, formData, this);
        case Call::POST_BODY:
          return http->post(url, postData, this);
        case Call::POST_HEADERS:
          return http->post(url, params, headers, this);
        case Call::POST_TIMEOUT:
          return http->postTimeout(url, params, connectTimeout, timeout, this);
        }
        return nullptr;
      });
}

ZeHttp::HttpReqAsync *ZeFallbackRequest::retryRequest()
{
  // A stop between the failure and the next attempt leaves nothing running.
  if (stopped) return nullptr;
  // With two hosts, the first two failures use entries 0 and 1, and the third ends here; null
  // makes onHttpError report the failure.
  if (nextHost >= hosts.size())
  {
    ZeDebug::out("Couldn't work with %s, no fallback left", ZeHttp::shownUrl(url).c_str());
    return nullptr;
  }
  ZeDebug::out("Couldn't work with %s, doing fallback call", ZeHttp::shownUrl(url).c_str());
  url = ZeUrl(url).setHost(hosts[nextHost++]).str();
  // Counted before sending, so that an end arriving early can't bring the count to zero while the
  // retry is being started.
  pending++;
  ZeHttp::HttpReqAsync *handle = sendRequest();
  // No transfer was started, so no end will come to take this count back.
  if (!handle) pending--;
  return handle;
}

bool ZeFallbackRequest::stop()
{
  ZeHttp::HttpReqAsync *running;
  {
    std::lock_guard<ZeCriticalSection> guard(lock);
    stopped = true;
    stopFallback();
    // The handle is copied under the lock, and the cancel then runs without holding it.
    running = request;
  }
  return ZeHttp::self()->cancel(running);
}

bool ZeFallbackRequest::onHttpStart(const std::string &u)
{
  return callback->onHttpStart(u);
}

void ZeFallbackRequest::onHttpProgress(const std::string &u, int percent)
{
  callback->onHttpProgress(u, percent);
}

void ZeFallbackRequest::onHttpResponse(const std::string &u, const std::vector<char> &body)
{
  if (claimOutcome()) callback->onHttpResponse(u, body);
  stopFallback();
}

void ZeFallbackRequest::onHttpError(const std::string &u, int code)
{
  // A started retry hides this error from the caller. A failure that is itself a stop is never
  // retried.
  if (!wasStopped(code) && retryRequest()) return;
  fail(u, code);
}

void ZeFallbackRequest::fail(const std::string &u, int code)
{
  // Once stopped, a failure with some other code is reported as 42, while a code that wasStopped
  // accepts passes unchanged.
  if (claimOutcome()) callback->onHttpError(u, stopped && !wasStopped(code) ? 42 : code);
  stopFallback();
}

void ZeFallbackRequest::onHttpEnd(const std::string &u)
{
  endOne(&u);
}

void ZeFallbackRequest::endOne(const std::string *endUrl)
{
  // fetch_sub returns the old value, so only the call that finds 1 goes on. For example, a failure
  // at count 1 raises it to 2 for the retry; the failed attempt's end leaves 1 and returns, and
  // the retry's end finds 1 and is forwarded.
  if (pending.fetch_sub(1) != 1) return;
  // The last transfer has ended: nothing else uses the object any more. Its owner may destroy it in the callback,
  // so the flag is read before.
  const bool del = deleteOnEnd;
  callback->onHttpEnd(endUrl ? *endUrl : url);
  if (del) delete this;
}
