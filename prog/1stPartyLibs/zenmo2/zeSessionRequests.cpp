// The request framework: sending over the HTTP client and through fallback chains, completion, stopping, and
// the tables that turn status words, text answers and transport errors into statuses.
#include <zenmo2/zeSessionActions.h>
#include <zenmo2/zeStr.h>

namespace
{
typedef std::lock_guard<ZeCriticalSection> Guard;

struct Word
{
  const char *text;
  Zenmo2Status status;
};

// Compared in this order; the first equal word wins.
const Word JSON_WORDS[] = {
    {"OK", ZENMO2_OK},
    {"ERROR", ZENMO2_FAILED},
    {"LOGINERROR", ZENMO2_LOGIN_ERROR},
    {"EXPIRED", ZENMO2_EXPIRED},
    {"NOMONEY", ZENMO2_NO_MONEY},
    {"NOITEM", ZENMO2_NO_ITEM},
    {"FROZEN", ZENMO2_FROZEN},
    {"NOTOWNER", ZENMO2_NOT_OWNER},
    {"ERASED", ZENMO2_ERASED},
    {"PSNUNKNOWN", ZENMO2_PSN_UNKNOWN},
    {"PSN_RESTRICTED", ZENMO2_PSN_RESTRICTED},
    {"NOEULA", ZENMO2_NO_EULA},
    {"2STEP", ZENMO2_2STEP},
    {"BADPAYMENT", ZENMO2_BAD_PAYMENT},
    {"2STEPERROR", ZENMO2_2STEP_ERROR},
    {"ALREADY", ZENMO2_ALREADY},
    {"PAYLIMIT", ZENMO2_PAY_LIMIT},
    {"NOTFOUND", ZENMO2_NOT_FOUND},
    {"BADDOMAIN", ZENMO2_BAD_DOMAIN},
    {"WRONGEMAIL", ZENMO2_WRONG_EMAIL},
    {"LOGININUSE", ZENMO2_ALREADY},
    {"DOIINCOMPLETE", ZENMO2_DOI_INCOMPLETE},
    {"NEED_2STEP", ZENMO2_NEED_2STEP},
    {"RETRY", ZENMO2_RETRY},
    {"UPDATE", ZENMO2_UPDATE},
    {"FORBIDDEN", ZENMO2_FORBIDDEN},
};

// Tried in this order; the first prefix the answer begins with wins (case-sensitive).
const Word TEXT_PREFIXES[] = {
    {"DONE", ZENMO2_OK},
    {"ERROR", ZENMO2_FAILED},
    {"LOGINERROR", ZENMO2_LOGIN_ERROR},
    {"WRONG", ZENMO2_WRONG_PARAM},
    {"EMPTY", ZENMO2_NO_ITEM},
    {"ALREADY", ZENMO2_ALREADY},
    {"FORBIDDEN", ZENMO2_FORBIDDEN},
    {"FROZEN", ZENMO2_FROZEN},
    {"NOITEM", ZENMO2_NO_ITEM},
};
} // namespace

// The comparison is exact and case-sensitive: "LOGINERROR" does not stop at "ERROR", and "ok" or
// another unknown word gives `def`.
Zenmo2Status ZeSession::AsyncHttpAction::checkJsonAnswer(const std::string &word, Zenmo2Status def)
{
  for (const Word &w : JSON_WORDS)
    if (word == w.text) return w.status;
  return def;
}

// When nothing matches, `status` is left untouched, so callers may read it only after true. An
// answer such as "DONE 12" matches "DONE" and gives ZENMO2_OK.
bool ZeSession::AsyncHttpAction::findServerPrefix(const std::vector<char> &body, Zenmo2Status &status)
{
  for (const Word &w : TEXT_PREFIXES)
    if (ZeStr::begins(body, w.text))
    {
      status = w.status;
      return true;
    }
  return false;
}

Zenmo2Status ZeSession::AsyncHttpAction::checkServerAnswer(const std::vector<char> &body, Zenmo2Status def)
{
  Zenmo2Status status;
  return findServerPrefix(body, status) ? status : def;
}

// True means that the body decoded, not that the server agreed: an "ERROR" answer also returns
// true, with ZENMO2_FAILED in `status`. An unknown word becomes ZENMO2_FAILED as well. False
// leaves `status` unset. The decoded JSON stays in `answer`, so the caller can read further
// fields.
bool ZeSession::AsyncHttpAction::readJsonAnswer(const std::vector<char> &body, ZeJson &answer, Zenmo2Status &status)
{
  if (!answer.decode(body)) return false;
  status = checkJsonAnswer(answer.root.at("status").s(), ZENMO2_FAILED);
  return true;
}

Zenmo2Status ZeSession::AsyncHttpAction::parseServerJson(const std::vector<char> &body)
{
  ZeJson json;
  Zenmo2Status status;
  return readJsonAnswer(body, json, status) ? status : ZENMO2_FAILED;
}

// The codes are libcurl's own error numbers. 28, a timeout, becomes ZENMO2_TIMEOUT, while an
// unlisted code such as 7 ends as plain ZENMO2_FAILED.
Zenmo2Status ZeSession::AsyncHttpAction::curlError(int code)
{
  switch (code)
  {
  case 6:
    return ZENMO2_UNRESOLVED;
  case 28:
    return ZENMO2_TIMEOUT;
  case 35:
    return ZENMO2_TLS_FAILED;
  case 60:
    return ZENMO2_CERT_FAILED;
  case 77:
    return ZENMO2_CA_FILE_BAD;
  case 78:
    return ZENMO2_NO_ITEM;
  default:
    return ZENMO2_FAILED;
  }
}

// Returns a copy taken under the session lock, since an option may rewrite the entry from another
// thread. It is empty when the kind has no URL.
std::string ZeSession::AsyncHttpAction::endpoint(ActionId kind) const
{
  std::lock_guard<ZeCriticalSection> guard(session.lock);
  return session.urls[kind];
}

// Cancels under httpLock so that onHttpEnd on another thread cannot clear the handle between the
// test and the call. Without a stored handle it does nothing. The event is not set here; that
// stays with onHttpEnd.
void ZeSession::AsyncHttpAction::stop()
{
  Guard guard(httpLock);
  if (httpAct) ZeHttp::self()->cancel(httpAct);
}

// The doPost and doGet forms start the request with this object as receiver of the callbacks and
// return its handle, or null when nothing started. The sendPost and sendGet forms pass that result
// to keepHandle. FallbackAction has its own doPost and doGet, which go through a chain.
void *ZeSession::AsyncHttpAction::doPost(const std::string &url, const ZeHttp::Params &params)
{
  return ZeHttp::self()->post(url, params, this);
}

void *ZeSession::AsyncHttpAction::doPost(const std::string &url, const ZeHttp::Params &params,
                                         const ZeHttp::Params &headers)
{
  return ZeHttp::self()->post(url, params, headers, this);
}

void *ZeSession::AsyncHttpAction::doPost(const std::string &url, const ZeFormData &form)
{
  return ZeHttp::self()->post(url, form, this);
}

void *ZeSession::AsyncHttpAction::doPost(const std::string &url, const ZeHttp::Bytes &body)
{
  return ZeHttp::self()->post(url, body, this);
}

void *ZeSession::AsyncHttpAction::doPost(const std::string &url, const ZeHttp::Params &params, unsigned connectTimeout,
                                         unsigned timeout)
{
  return ZeHttp::self()->postTimeout(url, params, connectTimeout, timeout, this);
}

void *ZeSession::AsyncHttpAction::doGet(const std::string &url, const ZeHttp::Params &params)
{
  return ZeHttp::self()->get(url, params, this);
}

void *ZeSession::AsyncHttpAction::doGet(const std::string &url, const ZeHttp::Params &params, unsigned connectTimeout,
                                        unsigned timeout)
{
  return ZeHttp::self()->getTimeout(url, params, connectTimeout, timeout, this);
}

bool ZeSession::AsyncHttpAction::keepHandle(void *handle)
{
  if (!handle)
  {
    // Without a request no onHttpEnd will follow, so the event is set here; otherwise a thread
    // waiting for it would not be released.
    event.set();
    return false;
  }
  Guard guard(httpLock);
  // The request may end before its handle gets here. Storing the handle then would let stop()
  // cancel a request that is already over.
  if (!httpEnded) httpAct = handle;
  return true;
}

bool ZeSession::AsyncHttpAction::sendPost(const std::string &url, const ZeHttp::Params &params)
{
  return keepHandle(doPost(url, params));
}

bool ZeSession::AsyncHttpAction::sendPost(const std::string &url, const ZeFormData &form)
{
  return keepHandle(doPost(url, form));
}

bool ZeSession::AsyncHttpAction::sendPost(const std::string &url, const ZeHttp::Params &params,
                                          const ZeHttp::Params &headers)
{
  return keepHandle(doPost(url, params, headers));
}

bool ZeSession::AsyncHttpAction::sendPost(const std::string &url, const ZeHttp::Bytes &body)
{
  return keepHandle(doPost(url, body));
}

bool ZeSession::AsyncHttpAction::sendPost(const std::string &url, const ZeHttp::Params &params, unsigned connectTimeout,
                                          unsigned timeout)
{
  return keepHandle(doPost(url, params, connectTimeout, timeout));
}

bool ZeSession::AsyncHttpAction::sendGet(const std::string &url, const ZeHttp::Params &params)
{
  return keepHandle(doGet(url, params));
}

bool ZeSession::AsyncHttpAction::sendGet(const std::string &url, const ZeHttp::Params &params, unsigned connectTimeout,
                                         unsigned timeout)
{
  return keepHandle(doGet(url, params, connectTimeout, timeout));
}

void ZeSession::AsyncHttpAction::setHttpAct(void *handle)
{
  Guard guard(httpLock);
  httpAct = handle;
}

bool ZeSession::AsyncHttpAction::onHttpStart(const std::string &)
{
  return true;
}
void ZeSession::AsyncHttpAction::onHttpProgress(const std::string &, int) {}

// Default handling: the body is read as JSON and only its status word is reported, with no data.
// The event is not set yet; that waits for onHttpEnd.
void ZeSession::AsyncHttpAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  done(parseServerJson(body), nullptr);
}

void ZeSession::AsyncHttpAction::onHttpError(const std::string &, int code)
{
  done(curlError(code), nullptr);
}

void ZeSession::AsyncHttpAction::onHttpEnd(const std::string &)
{
  {
    // The inner block releases httpLock before the event is set. If the guard were still alive
    // then, its destructor would touch the lock of an object that may be gone.
    Guard guard(httpLock);
    httpAct = nullptr;
    httpEnded = true;
  }
  // Nothing of the request is touched after this: another thread's sweep may destroy it now.
  event.set();
}

// Keeps the pointer, not a copy: createFallback reads the string at send time under the session
// lock, so it must outlive the action's last send. With `useFallback` false the pointer is null,
// yet a chain is still created, only with an empty address.
ZeSession::FallbackAction::FallbackAction(ZeSession &session, ActionId id, Zenmo2Msg msg, IZenmo2Cb *cb,
                                          const std::string *address, bool useFallback)
    : AsyncHttpAction(session, id, msg, cb), fallbackHosts(nullptr), fallbackAddress(useFallback ? address : nullptr)
{
}

ZeSession::FallbackAction::FallbackAction(ZeSession &session, ActionId id, Zenmo2Msg msg, IZenmo2Cb *cb,
                                          const std::vector<std::string> *hosts, const std::string *address,
                                          bool useFallback)
    : AsyncHttpAction(session, id, msg, cb), fallbackHosts(useFallback ? hosts : nullptr),
      fallbackAddress(useFallback ? address : nullptr)
{
}

// The settings are copied under the session lock: an option may change them while the chain runs.
ZeFallbackRequest *ZeSession::FallbackAction::createFallback() const
{
  std::lock_guard<ZeCriticalSection> guard(session.lock);
  std::string address = fallbackAddress ? *fallbackAddress : std::string();
  if (fallbackHosts) return new ZeFallbackRequest(*fallbackHosts, address, true);
  return new ZeFallbackRequest(address, true);
}

// Shared by the doPost and doGet forms, which differ in the call they make on the chain. It
// creates the chain, publishes it, then starts it. A chain that started deletes itself; one that
// did not is deleted here.
template <typename Send> void *ZeSession::FallbackAction::sendThrough(Send send)
{
  ZeFallbackRequest *chain = createFallback();
  {
    Guard guard(httpLock);
    // Published before the start so that stop() can reach the chain and onHttpEnd can clear the
    // field, both of which may happen before `send` returns.
    fallback = chain;
  }
  // A chain that started may end and delete itself before its form returns: only the handle is used afterwards.
  void *handle = send(chain);
  if (handle) return handle;
  {
    Guard guard(httpLock);
    // Cleared before the delete, so that stop() cannot find a pointer to a freed chain.
    if (fallback == chain) fallback = nullptr;
  }
  delete chain; // it never started, so it never calls back
  return nullptr;
}

void *ZeSession::FallbackAction::doPost(const std::string &url, const ZeHttp::Params &params)
{
  return sendThrough([&](ZeFallbackRequest *chain) { return chain->post(url, params, this); });
}

void *ZeSession::FallbackAction::doPost(const std::string &url, const ZeHttp::Params &params,
                                        const ZeHttp::Params &headers)
{
  return sendThrough([&](ZeFallbackRequest *chain) { return chain->post(url, params, headers, this); });
}

void *ZeSession::FallbackAction::doPost(const std::string &url, const ZeFormData &form)
{
  return sendThrough([&](ZeFallbackRequest *chain) { return chain->post(url, form, this); });
}

void *ZeSession::FallbackAction::doPost(const std::string &url, const ZeHttp::Bytes &body)
{
  return sendThrough([&](ZeFallbackRequest *chain) { return chain->post(url, body, this); });
}

void *ZeSession::FallbackAction::doPost(const std::string &url, const ZeHttp::Params &params, unsigned connectTimeout,
                                        unsigned timeout)
{
  return sendThrough([&](ZeFallbackRequest *chain)
                     { return chain->postTimeout(url, params, connectTimeout, timeout, this); });
}

void *ZeSession::FallbackAction::doGet(const std::string &url, const ZeHttp::Params &params)
{
  return sendThrough([&](ZeFallbackRequest *chain) { return chain->get(url, params, this); });
}

void *ZeSession::FallbackAction::doGet(const std::string &url, const ZeHttp::Params &params, unsigned connectTimeout,
                                       unsigned timeout)
{
  return sendThrough([&](ZeFallbackRequest *chain)
                     { return chain->getTimeout(url, params, connectTimeout, timeout, this); });
}

// Stops the chain rather than a ZeHttp handle. The lock keeps the pointer valid during the call:
// on another thread, onHttpEnd must take the same lock before the chain can go away.
void ZeSession::FallbackAction::stop()
{
  Guard guard(httpLock);
  if (fallback) fallback->stop();
}

// The chain deletes itself right after this call: it is forgotten first.
void ZeSession::FallbackAction::onHttpEnd(const std::string &url)
{
  {
    Guard guard(httpLock);
    fallback = nullptr;
  }
  // Comes last because the base version sets the event, after which this object may be destroyed.
  AsyncHttpAction::onHttpEnd(url);
}

// Sends nothing: the action ends as failed at once. As no onHttpEnd will follow, the event is set
// here, and after done(), because the action may be destroyed once it is set.
bool ZeSession::TencentLoginAction::run()
{
  beginAction();
  done(ZENMO2_FAILED, nullptr);
  event.set();
  return false;
}
