// The HTTP client: its lifetime, the request objects, the request forms, the pool of request threads and the
// handle operations.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeHttp.h>
#include <zenmo2/zeSystem.h>

#include <debug/kor_assert.h>
#include <memory/kor_memBase.h>

#include <new>

namespace
{
// The one client, made by self() on first use and cleared by destroySelf(). Requests read their
// answer limit through it when they are constructed.
ZeHttp *client = nullptr;

// Deletes a client still there when the process exits.
struct ClientReaper
{
  // Does nothing if the client was already destroyed by an explicit shutdown, so both may happen.
  ~ClientReaper() { ZeHttp::destroySelf(); }
} clientReaper;

// Used by the request forms that take no low speed time, and in place of a 0 by those that do.
const uint32_t DEFAULT_LOW_SPEED_TIME = 10;
} // namespace

// The constructors differ only in which content they store; everything common goes through init(),
// where c becomes the connect timeout, t the timeout and l the low speed time.
ZeHttp::HttpReq::HttpReq(const std::string &u, Method m, uint32_t c, uint32_t t, IHttpCallback *cb)
{
  init(u, m, c, t, DEFAULT_LOW_SPEED_TIME, cb);
}

ZeHttp::HttpReq::HttpReq(const std::string &u, const Params &p, Method m, uint32_t c, uint32_t t, IHttpCallback *cb)
    : params(p)
{
  init(u, m, c, t, DEFAULT_LOW_SPEED_TIME, cb);
}

ZeHttp::HttpReq::HttpReq(const std::string &u, const Params &p, Method m, uint32_t c, uint32_t t, uint32_t l,
                         IHttpCallback *cb)
    : params(p)
{
  init(u, m, c, t, l, cb);
}

// Parameters and headers have the same type, so the compiler won't notice if they are swapped:
// parameters come first, headers second.
ZeHttp::HttpReq::HttpReq(const std::string &u, const Params &p, const Params &h, Method m, uint32_t c, uint32_t t,
                         IHttpCallback *cb)
    : params(p), headers(h)
{
  init(u, m, c, t, DEFAULT_LOW_SPEED_TIME, cb);
}

// The forms with form data or a raw body take no method, as they are always POST.
ZeHttp::HttpReq::HttpReq(const std::string &u, const ZeFormData &f, uint32_t c, uint32_t t, IHttpCallback *cb)
    : formData(f)
{
  init(u, POST, c, t, DEFAULT_LOW_SPEED_TIME, cb);
}

ZeHttp::HttpReq::HttpReq(const std::string &u, const ZeFormData &f, uint32_t c, uint32_t t, uint32_t l,
                         IHttpCallback *cb)
    : formData(f)
{
  init(u, POST, c, t, l, cb);
}

ZeHttp::HttpReq::HttpReq(const std::string &u, const ZeFormData &f, const Params &h, uint32_t c, uint32_t t,
                         IHttpCallback *cb)
    : headers(h), formData(f)
{
  init(u, POST, c, t, DEFAULT_LOW_SPEED_TIME, cb);
}

// rawBody records that the content is the given bytes and not parameters or a form.
ZeHttp::HttpReq::HttpReq(const std::string &u, const Bytes &b, uint32_t c, uint32_t t, IHttpCallback *cb)
    : postData(b), rawBody(true)
{
  init(u, POST, c, t, DEFAULT_LOW_SPEED_TIME, cb);
}

ZeHttp::HttpReq::HttpReq(const std::string &u, const Bytes &b, const Params &h, uint32_t c, uint32_t t,
                         IHttpCallback *cb)
    : headers(h), postData(b), rawBody(true)
{
  init(u, POST, c, t, DEFAULT_LOW_SPEED_TIME, cb);
}

void ZeHttp::HttpReq::init(const std::string &u, Method m, uint32_t c, uint32_t t, uint32_t l, IHttpCallback *cb)
{
  method = m;
  url = u;
  callback = cb;
  connectTimeout = c;
  timeout = t;
  lowSpeedTime = l;
  // The limit is fixed when the request is made, so a later change to the client's setting doesn't
  // reach it. Without a client it is 1 << 30 = 1073741824 bytes, or 1 GiB.
  maxAnswerBytes = client ? client->maxAnswerBytes : uint64_t(1) << 30;
}

// Runs the whole request on the calling thread. A receiver that returns false from onHttpStart
// prevents the request, yet still gets onHttpEnd, so each start is paired with an end. Without a
// receiver the request is simply sent.
void ZeHttp::HttpReq::send()
{
  if (!callback || callback->onHttpStart(url)) sendRequest();
  if (callback) callback->onHttpEnd(url);
}

ZeHttp::HttpReqAsync::~HttpReqAsync()
{
  // The thread uses the request's fields until it ends: stop it before any of them goes.
  stopEvent.set();
  doneEvent.wait(-1);
}

void ZeHttp::HttpReqAsync::action()
{
  // A share of its own in the end event, so that setting it doesn't rely on the request's field.
  std::shared_ptr<ZeEvent> end = ended;
  send();
  // Set only after send() has returned, and so after onHttpEnd: whoever waits for the event finds
  // the callbacks finished.
  end->set();
}

// The two operators belong together: memory from memalloc must go back through memfree_anywhere,
// so neither can be changed alone.
void *ZeHttp::HttpReqAsync::operator new(size_t size)
{
  return memalloc(size);
}

void ZeHttp::HttpReqAsync::operator delete(void *p)
{
  memfree_anywhere(p);
}

// self() allocates the client through this and destroySelf() frees it through the matching delete.
void *ZeHttp::operator new(size_t size)
{
  return memalloc(size);
}

void ZeHttp::operator delete(void *p)
{
  memfree_anywhere(p);
}

ZeHttp::ZeHttp()
{
  init();
}

ZeHttp::~ZeHttp()
{
  destroy();
}

// Makes the client on first use, and makes a new one if called again after destroySelf(). `client`
// is set only once the constructor has returned, so during init() it is still null.
ZeHttp *ZeHttp::self()
{
  if (client) return client;
  client = new ZeHttp;
  KOR_ASSERT(client->inited);
  return client;
}

// A second call for the same host replaces its bundle. The host "*" sets the one for hosts without
// an entry of their own.
void ZeHttp::setCaBundle(const std::string &host, const ZePath &bundle)
{
  std::lock_guard<std::mutex> g(caBundlesLock);
  caBundles[host] = bundle;
}

// Tries the exact host, then "*", and returns an empty path when neither is there. With entries
// for "a.example" and "*", "a.example" gets its own and "b.example" the one of "*". The path is
// returned by value because the entry may change once the lock is released.
ZePath ZeHttp::caBundleFor(const std::string &host) const
{
  std::lock_guard<std::mutex> g(caBundlesLock);
  auto it = caBundles.find(host);
  if (it == caBundles.end()) it = caBundles.find("*");
  return it == caBundles.end() ? ZePath() : it->second;
}

// May be called repeatedly; without a client it does nothing.
void ZeHttp::destroySelf()
{
  ZeHttp *old = client;
  if (!old) return;
  delete old; // waits for every request, which may still read the client's settings
  client = nullptr;
}

void zenmo2_shutdown_http()
{
  ZeHttp::destroySelf();
}

// Starts a request just made by one of the forms below. It returns the pointer even when the start
// failed, because the receiver learns of that through onHttpError. onlyNew is false since a new
// request can't be in the pool yet.
ZeHttp::HttpReqAsync *ZeHttp::start(HttpReqAsync *req)
{
  startOwned(req, false);
  return req;
}

// Puts a request in the pool and starts it. The code is 0 when it runs, 42 when a stop of all
// requests is under way and 2 when the pool couldn't start it. The result is false only for a
// request the pool already has; a failed start still gives true, as its outcome goes to the
// receiver.
bool ZeHttp::startOwned(HttpReqAsync *req, bool onlyNew)
{
  // Copies: a request that couldn't start may be collected by another thread as soon as the lock is released.
  std::string url = req->url;
  IHttpCallback *cb = req->callback;
  std::shared_ptr<ZeEvent> ended = req->ended;
  int code = 0;
  {
    // Checking for the request and adding it happen under one lock, so two sends of the same
    // handle can't both start it.
    std::lock_guard<ZeCriticalSection> guard(poolLock);
    if (onlyNew && pool.owned(req))
    {
      ZeDebug::out("Attempt to start already running HTTP request");
      return false;
    }
    if (clearing.load() > 0)
    {
      // A stop of all requests is waiting for the running ones; this one never starts and goes with them.
      ZeDebug::out("Download of %s terminated", ZeHttp::shownUrl(url).c_str());
      // Queued without being started. The pool owns it from here, and stopAll() removes it with
      // the others.
      pool.push(req);
      code = 42;
    }
    else if (!pool.add(req))
      code = 2;
  }
  // From here the request's own thread makes the callbacks and sets the end event.
  if (code == 0) return true;
  // The receiver still learns the outcome and the end, as from a request that ran.
  if (cb)
  {
    // The lock is released by now, so the receiver may use the client from these callbacks.
    // onHttpStart is not called for a request that never ran.
    cb->onHttpError(url, code);
    cb->onHttpEnd(url);
  }
  // Last, as in action(), so that a waiter wakes only after the receiver has heard of the end.
  ended->set();
  return true;
}

// Starts a request made by createGet() or createPost(). It gives false for a null request or one
// the pool already has. True means the request was accepted, not that it succeeded.
bool ZeHttp::send(void *handle)
{
  HttpReqAsync *req = fromHandle(handle);
  return req && startOwned(req, true);
}

// Gives false at once for a request the pool doesn't have, be it not yet sent or already
// collected; otherwise the result is that of waiting on the end event.
bool ZeHttp::wait(void *handle, int ms)
{
  HttpReqAsync *req = fromHandle(handle);
  std::shared_ptr<ZeEvent> ended;
  {
    // The request may be collected once the lock is released; its end event outlives it.
    std::lock_guard<ZeCriticalSection> guard(poolLock);
    if (!req || !pool.owned(req)) return false;
    ended = req->ended;
  }
  // The wait is done without the pool lock, or no other request could be started or cancelled for
  // as long as it lasts.
  return ended->wait(ms);
}

// Only signals the request to stop and returns. True means the signal was given, not that the
// request has ended; wait() tells that.
bool ZeHttp::cancel(void *handle)
{
  HttpReqAsync *req = fromHandle(handle);
  std::lock_guard<ZeCriticalSection> guard(poolLock);
  if (!req || !pool.owned(req)) return false;
  req->stopEvent.set();
  return true;
}

// Works only between createGet() or createPost() and send(). Once the pool has the request, its
// thread may be reading these fields, so the test is the reverse of the one in cancel(). Holding
// the pool lock keeps a send from slipping in between the test and the assignment.
bool ZeHttp::setSSLCertificate(void *handle, const Bytes &cert)
{
  HttpReqAsync *req = fromHandle(handle);
  std::lock_guard<ZeCriticalSection> guard(poolLock);
  if (!req || pool.owned(req)) return false;
  req->sslCert = cert;
  return true;
}

// Refused after the request was sent, as for the certificate.
bool ZeHttp::setSSLPrivateKey(void *handle, const Bytes &key)
{
  HttpReqAsync *req = fromHandle(handle);
  std::lock_guard<ZeCriticalSection> guard(poolLock);
  if (!req || pool.owned(req)) return false;
  req->sslKey = key;
  return true;
}

// Also has to be set before send(), for the same reason.
bool ZeHttp::setSSLCertificatePassword(void *handle, const std::string &password)
{
  HttpReqAsync *req = fromHandle(handle);
  std::lock_guard<ZeCriticalSection> guard(poolLock);
  if (!req || pool.owned(req)) return false;
  req->sslCertPassword = password;
  return true;
}

// Signals every request, waits until all have ended, then empties the pool. There is no time
// limit: a request that doesn't react to its stop event keeps this call waiting.
void ZeHttp::stopAll()
{
  // The pool lock is free while the requests end, so their last callbacks may start requests (which report 42)
  // or call handle operations without a deadlock. Nothing collects requests meanwhile: starts only queue them.
  std::lock_guard<std::mutex> serial(stopLock);
  // These pointers are used below without the pool lock. They stay valid because nothing is
  // removed from the pool while `clearing` is above zero.
  std::vector<ZeBetterThread *> held;
  {
    std::lock_guard<ZeCriticalSection> guard(poolLock);
    // Raised under the lock that startOwned() takes for its test. So a request is either already
    // among the jobs listed next or sees the stop and is only queued.
    clearing++;
    held = pool.jobs();
    // All are signalled before any is waited for, so they wind down side by side and not one after
    // another.
    for (ZeBetterThread *job : held) job->stopEvent.set();
  }
  for (;;)
  {
    // Each round checks every job afresh, and the loop ends only after a round that found none
    // running.
    bool allDone = true;
    for (ZeBetterThread *job : held)
      if (!job->check())
      {
        ZeDebug::out("Thread \"%s\" is still running", job->name.c_str());
        allDone = false;
      }
    if (allDone) break;
    // Waits on one running request at a time, at most 50 ms, then reports the ones still running.
    for (ZeBetterThread *job : held)
      if (!job->check())
      {
        job->wait(50);
        break;
      }
  }
  std::lock_guard<ZeCriticalSection> guard(poolLock);
  // Clearing the pool and lowering the counter share one lock, so no request can start while the
  // old ones are being removed.
  pool.clear(); // every job held is done now, including those queued during the stop
  clearing--;
}

// The forms from here on make a request and start it at once. Those without timeouts of their own
// take the client's connectTimeout and timeout as they are at the time of the call.
ZeHttp::HttpReqAsync *ZeHttp::get(const std::string &url, IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, HttpReq::GET, connectTimeout, timeout, cb));
}

ZeHttp::HttpReqAsync *ZeHttp::post(const std::string &url, IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, HttpReq::POST, connectTimeout, timeout, cb));
}

// Here t goes into the request as given, while the forms that take both c and t pass them through
// orConnect() and orTimeout().
ZeHttp::HttpReqAsync *ZeHttp::getTimeout(const std::string &url, uint32_t t, IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, HttpReq::GET, connectTimeout, t, cb));
}

ZeHttp::HttpReqAsync *ZeHttp::get(const std::string &url, const Params &params, IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, params, HttpReq::GET, connectTimeout, timeout, cb));
}

ZeHttp::HttpReqAsync *ZeHttp::post(const std::string &url, const Params &params, IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, params, HttpReq::POST, connectTimeout, timeout, cb));
}

ZeHttp::HttpReqAsync *ZeHttp::getTimeout(const std::string &url, const Params &params, uint32_t c, uint32_t t,
                                         IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, params, HttpReq::GET, orConnect(c), orTimeout(t), cb));
}

ZeHttp::HttpReqAsync *ZeHttp::postTimeout(const std::string &url, const Params &params, uint32_t c, uint32_t t,
                                          IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, params, HttpReq::POST, orConnect(c), orTimeout(t), cb));
}

// A low speed time of 0 means the default: l = 0 gives 10, l = 30 stays 30.
ZeHttp::HttpReqAsync *ZeHttp::getTimeout(const std::string &url, const Params &params, uint32_t c, uint32_t t,
                                         uint32_t l, IHttpCallback *cb)
{
  return start(
      new HttpReqAsync(url, params, HttpReq::GET, orConnect(c), orTimeout(t), l ? l : DEFAULT_LOW_SPEED_TIME, cb));
}

ZeHttp::HttpReqAsync *ZeHttp::get(const std::string &url, const Params &params, const Params &headers,
                                  IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, params, headers, HttpReq::GET, connectTimeout, timeout, cb));
}

ZeHttp::HttpReqAsync *ZeHttp::post(const std::string &url, const Params &params, const Params &headers,
                                   IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, params, headers, HttpReq::POST, connectTimeout, timeout, cb));
}

ZeHttp::HttpReqAsync *ZeHttp::getTimeout(const std::string &url, const Params &params, const Params &headers,
                                         uint32_t c, uint32_t t, IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, params, headers, HttpReq::GET, orConnect(c), orTimeout(t), cb));
}

ZeHttp::HttpReqAsync *ZeHttp::postTimeout(const std::string &url, const Params &params, const Params &headers,
                                          uint32_t c, uint32_t t, IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, params, headers, HttpReq::POST, orConnect(c), orTimeout(t), cb));
}

// No method is passed because the form constructor sets POST itself.
ZeHttp::HttpReqAsync *ZeHttp::post(const std::string &url, const ZeFormData &form, IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, form, connectTimeout, timeout, cb));
}

ZeHttp::HttpReqAsync *ZeHttp::post(const std::string &url, const ZeFormData &form, const Params &headers,
                                   IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, form, headers, connectTimeout, timeout, cb));
}

ZeHttp::HttpReqAsync *ZeHttp::postTimeout(const std::string &url, const ZeFormData &form, uint32_t c, uint32_t t,
                                          IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, form, orConnect(c), orTimeout(t), cb));
}

ZeHttp::HttpReqAsync *ZeHttp::post(const std::string &url, const Bytes &body, IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, body, connectTimeout, timeout, cb));
}

ZeHttp::HttpReqAsync *ZeHttp::post(const std::string &url, const Bytes &body, const Params &headers, IHttpCallback *cb)
{
  return start(new HttpReqAsync(url, body, headers, connectTimeout, timeout, cb));
}

// The create forms only make the request; it isn't in the pool and nothing runs until send() gets
// it. The certificate, key and password have to be set in between.
ZeHttp::HttpReqAsync *ZeHttp::createGet(const std::string &url, IHttpCallback *cb)
{
  return new HttpReqAsync(url, HttpReq::GET, connectTimeout, timeout, cb);
}

ZeHttp::HttpReqAsync *ZeHttp::createPost(const std::string &url, IHttpCallback *cb)
{
  return new HttpReqAsync(url, HttpReq::POST, connectTimeout, timeout, cb);
}

ZeHttp::HttpReqAsync *ZeHttp::createGet(const std::string &url, const Params &params, IHttpCallback *cb)
{
  return new HttpReqAsync(url, params, HttpReq::GET, connectTimeout, timeout, cb);
}

ZeHttp::HttpReqAsync *ZeHttp::createPost(const std::string &url, const Params &params, IHttpCallback *cb)
{
  return new HttpReqAsync(url, params, HttpReq::POST, connectTimeout, timeout, cb);
}

// As in the constructor, the first Params are the parameters and the second the headers.
ZeHttp::HttpReqAsync *ZeHttp::createGet(const std::string &url, const Params &params, const Params &headers,
                                        IHttpCallback *cb)
{
  return new HttpReqAsync(url, params, headers, HttpReq::GET, connectTimeout, timeout, cb);
}

ZeHttp::HttpReqAsync *ZeHttp::createPost(const std::string &url, const Params &params, const Params &headers,
                                         IHttpCallback *cb)
{
  return new HttpReqAsync(url, params, headers, HttpReq::POST, connectTimeout, timeout, cb);
}

ZeHttp::HttpReqAsync *ZeHttp::createPost(const std::string &url, const ZeFormData &form, IHttpCallback *cb)
{
  return new HttpReqAsync(url, form, connectTimeout, timeout, cb);
}

ZeHttp::HttpReqAsync *ZeHttp::createPost(const std::string &url, const ZeFormData &form, const Params &headers,
                                         IHttpCallback *cb)
{
  return new HttpReqAsync(url, form, headers, connectTimeout, timeout, cb);
}

// The bytes are stored as a raw body, separate from parameters and form data.
ZeHttp::HttpReqAsync *ZeHttp::createPost(const std::string &url, const Bytes &body, IHttpCallback *cb)
{
  return new HttpReqAsync(url, body, connectTimeout, timeout, cb);
}

ZeHttp::HttpReqAsync *ZeHttp::createPost(const std::string &url, const Bytes &body, const Params &headers,
                                         IHttpCallback *cb)
{
  return new HttpReqAsync(url, body, headers, connectTimeout, timeout, cb);
}

namespace
{
// The outcome of a blocking request. The body stays in the request and is moved out afterwards, so a large
// answer is never held twice.
class SyncReceiver : public IHttpCallback
{
public:
  // True lets HttpReq::send() go ahead with the request.
  bool onHttpStart(const std::string &) override { return true; }
  // The body passed here is ignored, because runSync() takes it from the request's own answer.
  void onHttpResponse(const std::string &, const std::vector<char> &) override { success = true; }
  void onHttpError(const std::string &, int c) override
  {
    code = c;
    // An error reported after a response turns the outcome into a failure.
    success = false;
  }
  void onHttpEnd(const std::string &) override {}
  void onHttpProgress(const std::string &, int) override {}

  bool success = false;
  // Stays 0 unless an error is reported, so a caller that asks for the code gets 0 after a plain
  // success.
  int code = 0;
};
} // namespace

// Runs a request on the calling thread without adding it to the pool, so stopAll() and the handle
// operations don't reach it. Callers pass either `bytes` or `text`, not both: after the swap the
// answer would hold the old content of `bytes`, and `text` would get that.
bool ZeHttp::runSync(HttpReq &req, Bytes *bytes, std::string *text, int *code)
{
  SyncReceiver receiver;
  // The receiver is a local, so this pointer is good only until the return. The requests are
  // locals of the callers below and aren't sent again.
  req.callback = &receiver;
  req.send();
  // Set before the success test, so the caller gets the code on failure too. The result itself is
  // left untouched then.
  if (code) *code = receiver.code;
  if (!receiver.success) return false;
  // The swap hands the body over without copying it; what the caller had in there goes away with
  // the request.
  if (bytes) bytes->swap(req.answer);
  // A string can't take over the vector's memory, so the bytes are copied. Zero bytes are kept, as
  // the length comes from the iterators.
  if (text) text->assign(req.answer.begin(), req.answer.end());
  return true;
}

// The blocking forms pass no callback because runSync() puts its own in. The 0 given to
// syncTimeout() stands for a caller that named no timeout.
bool ZeHttp::getSync(const std::string &url, Bytes &result)
{
  HttpReq req(url, HttpReq::GET, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, &result, nullptr, nullptr);
}

bool ZeHttp::getSync(const std::string &url, std::string &result)
{
  HttpReq req(url, HttpReq::GET, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, nullptr, &result, nullptr);
}

// `code` is written whatever the outcome: 0 if no error was reported, otherwise the code of the
// last one.
bool ZeHttp::getSync(const std::string &url, Bytes &result, int &code)
{
  HttpReq req(url, HttpReq::GET, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, &result, nullptr, &code);
}

bool ZeHttp::getSync(const std::string &url, const Params &params, Bytes &result)
{
  HttpReq req(url, params, HttpReq::GET, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, &result, nullptr, nullptr);
}

bool ZeHttp::getSync(const std::string &url, const Params &params, std::string &result)
{
  HttpReq req(url, params, HttpReq::GET, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, nullptr, &result, nullptr);
}

bool ZeHttp::getSync(const std::string &url, const Params &params, Bytes &result, int &code)
{
  HttpReq req(url, params, HttpReq::GET, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, &result, nullptr, &code);
}

// The caller's total timeout goes through syncTimeout() here, not through orTimeout() as in the
// forms that run in the pool.
bool ZeHttp::getTimeoutSync(const std::string &url, const Params &params, uint32_t c, uint32_t t, Bytes &result,
                            int &code)
{
  HttpReq req(url, params, HttpReq::GET, orConnect(c), syncTimeout(t), nullptr);
  return runSync(req, &result, nullptr, &code);
}

bool ZeHttp::postSync(const std::string &url, Bytes &result)
{
  HttpReq req(url, HttpReq::POST, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, &result, nullptr, nullptr);
}

bool ZeHttp::postSync(const std::string &url, std::string &result)
{
  HttpReq req(url, HttpReq::POST, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, nullptr, &result, nullptr);
}

bool ZeHttp::postSync(const std::string &url, const Params &params, Bytes &result)
{
  HttpReq req(url, params, HttpReq::POST, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, &result, nullptr, nullptr);
}

bool ZeHttp::postSync(const std::string &url, const Params &params, std::string &result)
{
  HttpReq req(url, params, HttpReq::POST, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, nullptr, &result, nullptr);
}

bool ZeHttp::postSync(const std::string &url, const Params &params, Bytes &result, int &code)
{
  HttpReq req(url, params, HttpReq::POST, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, &result, nullptr, &code);
}

// Without a `code` argument the caller learns only whether the request succeeded, not why it
// failed.
bool ZeHttp::postTimeoutSync(const std::string &url, const Params &params, uint32_t c, uint32_t t, Bytes &result)
{
  HttpReq req(url, params, HttpReq::POST, orConnect(c), syncTimeout(t), nullptr);
  return runSync(req, &result, nullptr, nullptr);
}

bool ZeHttp::postTimeoutSync(const std::string &url, const Params &params, uint32_t c, uint32_t t, Bytes &result,
                             int &code)
{
  HttpReq req(url, params, HttpReq::POST, orConnect(c), syncTimeout(t), nullptr);
  return runSync(req, &result, nullptr, &code);
}

// The first Params are sent as parameters, the second as headers.
bool ZeHttp::postSync(const std::string &url, const Params &params, const Params &headers, Bytes &result)
{
  HttpReq req(url, params, headers, HttpReq::POST, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, &result, nullptr, nullptr);
}

bool ZeHttp::postSync(const std::string &url, const Params &params, const Params &headers, std::string &result)
{
  HttpReq req(url, params, headers, HttpReq::POST, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, nullptr, &result, nullptr);
}

bool ZeHttp::postSync(const std::string &url, const ZeFormData &form, Bytes &result)
{
  HttpReq req(url, form, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, &result, nullptr, nullptr);
}

bool ZeHttp::postSync(const std::string &url, const ZeFormData &form, std::string &result)
{
  HttpReq req(url, form, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, nullptr, &result, nullptr);
}

bool ZeHttp::postSync(const std::string &url, const ZeFormData &form, Bytes &result, int &code)
{
  HttpReq req(url, form, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, &result, nullptr, &code);
}

bool ZeHttp::postSync(const std::string &url, const ZeFormData &form, const Params &headers, Bytes &result)
{
  HttpReq req(url, form, headers, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, &result, nullptr, nullptr);
}

bool ZeHttp::postSync(const std::string &url, const ZeFormData &form, const Params &headers, std::string &result)
{
  HttpReq req(url, form, headers, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, nullptr, &result, nullptr);
}

// The one blocking form that takes a low speed time. As in the pooled form, l = 0 becomes 10 and
// other values are kept.
bool ZeHttp::postTimeoutSync(const std::string &url, const ZeFormData &form, uint32_t c, uint32_t t, uint32_t l,
                             Bytes &result)
{
  HttpReq req(url, form, orConnect(c), syncTimeout(t), l ? l : DEFAULT_LOW_SPEED_TIME, nullptr);
  return runSync(req, &result, nullptr, nullptr);
}

// Both byte arguments have the same type: the first is sent, the second receives the answer and
// keeps its old content if the request fails.
bool ZeHttp::postSync(const std::string &url, const Bytes &body, Bytes &result)
{
  HttpReq req(url, body, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, &result, nullptr, nullptr);
}

bool ZeHttp::postSync(const std::string &url, const Bytes &body, std::string &result)
{
  HttpReq req(url, body, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, nullptr, &result, nullptr);
}

bool ZeHttp::postSync(const std::string &url, const Bytes &body, const Params &headers, Bytes &result)
{
  HttpReq req(url, body, headers, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, &result, nullptr, nullptr);
}

// The answer is copied byte by byte into the string, with no conversion of its encoding.
bool ZeHttp::postSync(const std::string &url, const Bytes &body, const Params &headers, std::string &result)
{
  HttpReq req(url, body, headers, connectTimeout, syncTimeout(0), nullptr);
  return runSync(req, nullptr, &result, nullptr);
}
