// The service endpoint state and the GET with host fallback.
#include "serviceRequests.h"

#include <debug/kor_log.h>

#include <mutex>

namespace
{
// Guards both values below; the getters return copies, so callers read them without the lock.
std::mutex endpointLock;
std::string baseUrl = SKYDECK_ZEPMASTER_URL;
std::vector<std::string> fallbackHostList;
} // namespace

const char *zepmaster_fallback_address = SKYDECK_ZEPMASTER_FALLBACK;
std::atomic<int> zepmaster_live_requests{0};

std::string zepmaster_url()
{
  std::lock_guard<std::mutex> guard(endpointLock);
  return baseUrl;
}

std::vector<std::string> zepmaster_hosts()
{
  std::lock_guard<std::mutex> guard(endpointLock);
  return fallbackHostList;
}

void set_zepmaster_url(const std::string &url)
{
  std::lock_guard<std::mutex> guard(endpointLock);
  baseUrl = url;
}

void set_zepmaster_hosts(std::vector<std::string> hosts)
{
  std::lock_guard<std::mutex> guard(endpointLock);
  fallbackHostList = std::move(hosts);
}

// Copies the host list once, so a later set_zepmaster_hosts() does not affect a request already
// made.
ZepmasterFailbackCb::ZepmasterFailbackCb(const std::string &u, const ZeHttp::Params &p)
    : url(u), params(p), fallbackHosts(zepmaster_hosts()), stopEvent(&scriptStoppedEvt)
{
  zepmaster_live_requests++;
}

ZepmasterFailbackCb::~ZepmasterFailbackCb()
{
  zepmaster_live_requests--;
}

bool ZepmasterFailbackCb::onHttpStart(const std::string &)
{
  return !stopEvent->check();
}

void ZepmasterFailbackCb::startGet()
{
  // Counted first, so an onHttpEnd() that runs before get() returns still finds its GET in the
  // count.
  inFlight.fetch_add(1, std::memory_order_relaxed);
  ZeHttp::self()->get(url.str(), params, this);
}

void ZepmasterFailbackCb::send()
{
  startGet();
}

void ZepmasterFailbackCb::doFailback(const std::string &failed)
{
  logdbg("Couldn't work with %s, doing failback call", ZeHttp::shownUrl(failed).c_str());
  // With two hosts, successive calls pick host 0, host 1, then the built-in address; nextFallback
  // is then 3, above the size 2, which marks the list as used up.
  const std::string host =
      nextFallback < fallbackHosts.size() ? fallbackHosts[nextFallback] : std::string(zepmaster_fallback_address);
  nextFallback++;
  url.setHost(host);
  failbackPending = true;
  startGet();
}

void ZepmasterFailbackCb::onHttpError(const std::string &u, int code)
{
  if (code == 42 || (failbackPending && nextFallback > fallbackHosts.size()))
  {
    onFailbackHttpError(u, code);
    // Cleared after the handler, so canFallback() called inside it still answers false once the
    // built-in address has failed.
    failbackPending = false;
    return;
  }
  doFailback(u);
}

void ZepmasterFailbackCb::onHttpResponse(const std::string &u, const std::vector<char> &body)
{
  // Read and cleared in one step; doFailback() sets it again when the answer is rejected.
  const bool wasPending = failbackPending.exchange(false);
  if (verifyAnswer(body))
  {
    onAnswer(body);
    return;
  }
  if (wasPending && nextFallback > fallbackHosts.size()) return;
  doFailback(u);
}

void ZepmasterFailbackCb::onHttpEnd(const std::string &)
{
  // A fallback GET is counted inside the failed one's callback, so the count runs 1, 2, 1, 0 and
  // the object, which must come from new, is deleted at the last end.
  if (inFlight.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool ZepmasterFailbackCb::canFallback() const
{
  return !failbackPending || nextFallback <= fallbackHosts.size();
}
