// The SDK's HTTP client: the receiver interface, request encoding, the client with its request forms and its transfers.
#pragma once

#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeBetterThreadPool.h>
#include <zenmo2/zeCriticalSection.h>
#include <zenmo2/zeEvent.h>
#include <zenmo2/zePath.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// What one request reports, in this order: onHttpStart; unless it answered false, any number of onHttpProgress
// and then exactly one of onHttpError, or onHttpHeaders followed (when it answered true) by onHttpBody;
// finally onHttpEnd, always, exactly once. After onHttpEnd the request never touches the receiver again.
// Arguments are valid only during the call. An asynchronous request calls on its own thread.
class IHttpCallback
{
public:
  // False skips the transfer: onHttpEnd comes next.
  virtual bool onHttpStart(const std::string &url) = 0;
  virtual void onHttpResponse(const std::string &url, const std::vector<char> &body) = 0;
  // How the client delivers the answer: the body is the request's own, which a receiver may move from to keep it
  // without a copy; by default onHttpResponse.
  virtual void onHttpBody(const std::string &url, std::vector<char> &body) { onHttpResponse(url, body); }
  // A libcurl code; 22 for an answer whose status is not 200, 42 for a stopped request.
  virtual void onHttpError(const std::string &url, int code) = 0;
  virtual void onHttpEnd(const std::string &url) = 0;
  // Downloaded bytes in percent of the announced total, rounded down; 0 while no total is known.
  virtual void onHttpProgress(const std::string &url, int percent) = 0;
  // The answer's header fields; false drops the answer without an error.
  virtual bool onHttpHeaders(const std::string &, const std::map<std::string, std::string> &) { return true; }

protected:
  // A receiver is destroyed through its own type.
  ~IHttpCallback() = default;
};

// The receiver of the blocking forms that return bytes.
class ZeHttpSimpleCb : public IHttpCallback
{
public:
  explicit ZeHttpSimpleCb(std::vector<char> *result) : result(result) {}

  bool onHttpStart(const std::string &url) override;
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  void onHttpError(const std::string &url, int code) override;
  void onHttpEnd(const std::string &url) override;
  void onHttpProgress(const std::string &, int) override {}

  bool success = false;
  std::vector<char> *result;
  int32_t errorCode = 0;
  ZeEvent done; // reset at the start, set at the end
};

// The receiver of the blocking forms that return a string; it keeps no error code.
class ZeHttpSimpleCbString : public IHttpCallback
{
public:
  explicit ZeHttpSimpleCbString(std::string *result) : result(result) {}

  bool onHttpStart(const std::string &url) override;
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  void onHttpError(const std::string &url, int code) override;
  void onHttpEnd(const std::string &url) override;
  void onHttpProgress(const std::string &, int) override {}

  bool success = false;
  std::string *result;
  ZeEvent done;
};

// Parts of a multipart/form-data body, kept and encoded in the byte order of their names.
class ZeFormData
{
public:
  struct Chunk
  {
    std::string filename; // empty for a text part
    std::vector<char> data;
  };

  // One part, reached by form[name]; a new name adds an empty text part.
  class Proxy
  {
  public:
    explicit Proxy(Chunk &chunk) : chunk(chunk) {}
    // A text part holding the string's bytes.
    Proxy &operator=(const std::string &text);
    // A file part holding the file's bytes under its last path component; a file that can't be read leaves the
    // part as it was.
    Proxy &operator=(const ZePath &path);

    Chunk &chunk;
  };

  ZeFormData() = default;
  Proxy operator[](const std::string &name) { return Proxy(chunks[name]); }
  bool empty() const { return chunks.empty(); }
  void clear() { chunks.clear(); }

  // Writes the body and its boundary: 24 random upper-case hex digits that occur nowhere in the parts. A form
  // without parts leaves both untouched. A '"', CR or LF in a name or file name is written as %22, %0D, %0A.
  void encode(std::vector<char> &body, std::string &boundary) const;

  std::map<std::string, Chunk> chunks;
};

// The process-wide client. Its public settings are written by other subsystems without a lock, before the
// requests that use them are set up.
class ZeHttp
{
public:
  typedef std::map<std::string, std::string> Params; // also the type of header maps
  typedef std::vector<char> Bytes;

  // A URL as log lines show it: without its query and fragment, which may carry credentials.
  static std::string shownUrl(const std::string &url);

  // One transfer: inputs, receiver and the answer as it arrives.
  class HttpReq
  {
  public:
    enum Method : int32_t
    {
      POST = 0,
      GET = 1,
      HEAD = 2,
    };

    // Timeouts in seconds as given; the low-speed time is 10 where none is given.
    HttpReq(const std::string &url, Method method, uint32_t connectTimeout, uint32_t timeout, IHttpCallback *cb);
    HttpReq(const std::string &url, const Params &params, Method method, uint32_t connectTimeout, uint32_t timeout,
            IHttpCallback *cb);
    HttpReq(const std::string &url, const Params &params, Method method, uint32_t connectTimeout, uint32_t timeout,
            uint32_t lowSpeedTime, IHttpCallback *cb);
    HttpReq(const std::string &url, const Params &params, const Params &headers, Method method, uint32_t connectTimeout,
            uint32_t timeout, IHttpCallback *cb);
    HttpReq(const std::string &url, const ZeFormData &form, uint32_t connectTimeout, uint32_t timeout,
            IHttpCallback *cb);
    HttpReq(const std::string &url, const ZeFormData &form, uint32_t connectTimeout, uint32_t timeout,
            uint32_t lowSpeedTime, IHttpCallback *cb);
    HttpReq(const std::string &url, const ZeFormData &form, const Params &headers, uint32_t connectTimeout,
            uint32_t timeout, IHttpCallback *cb);
    HttpReq(const std::string &url, const Bytes &body, uint32_t connectTimeout, uint32_t timeout, IHttpCallback *cb);
    HttpReq(const std::string &url, const Bytes &body, const Params &headers, uint32_t connectTimeout, uint32_t timeout,
            IHttpCallback *cb);
    HttpReq(const HttpReq &) = delete;
    HttpReq &operator=(const HttpReq &) = delete;

    // Whether the request was asked to stop; a plain request never is.
    virtual bool terminated() const { return false; }

    // Runs the request on the calling thread: onHttpStart, the transfer, onHttpEnd.
    void send();
    // The transfer alone, reporting everything between onHttpStart and onHttpEnd. It empties params, formData
    // and postData, so a request carries out one transfer.
    void sendRequest();

    // Form encoding: letters and digits as they are, a space as '+', every other byte as "%xx" (lower case).
    static Bytes urlEncode(const std::string &value);
    // key=value pairs joined by '&' in key order, keys and values form-encoded ('[' and ']' kept in keys).
    Bytes combineUri() const;
    // Whether a header of that name is present, ASCII case ignored.
    bool headerPresented(const std::string &name) const;
    // Removes every header of that name, ASCII case ignored.
    void removeHeader(const std::string &name);
    // Logs an answer body between two "=======" lines: JSON with the values of secret members hidden; any other
    // content only when `curlDebug` is set.
    static void debugAnswer(const char *data, unsigned size, const char *contentType, bool curlDebug);

    // The transport's callbacks; `request` is the HttpReq.
    static size_t onDataReceived(char *data, size_t size, size_t count, void *request);
    static size_t onHeaderReceived(char *data, size_t size, size_t count, void *request);
    static int onProgress(void *request, int64_t downloadTotal, int64_t downloadNow, int64_t uploadTotal,
                          int64_t uploadNow);

    Method method;
    std::string url; // as given, without the query the transport adds; the text every callback receives
    Params params;
    Params headers;
    ZeFormData formData;
    Bytes postData;
    Bytes sslCert;               // client certificate, PEM; handed to the transport from memory
    Bytes sslKey;                // its private key, PEM; never written to a file
    std::string sslCertPassword; // the key's pass phrase
    IHttpCallback *callback;
    Bytes answer;
    Bytes answerHeaders; // raw header lines of every answer read, redirects included
    uint32_t connectTimeout;
    uint32_t timeout;
    uint32_t lowSpeedTime;
    uint64_t maxAnswerBytes; // a longer decoded answer fails with code 63

  private:
    void init(const std::string &url, Method method, uint32_t connectTimeout, uint32_t timeout, uint32_t lowSpeedTime,
              IHttpCallback *cb);

    friend struct ZeHttpTransfer;
    bool rawBody = false; // built from body bytes: they are the body, also when there are none
    bool answerTooLong = false;
    void *transfer = nullptr; // the running transfer, for the callbacks
  };

  // A request with a thread of its own, started in the client's pool; the thread is named by the URL.
  class HttpReqAsync : public HttpReq, public ZeBetterThread
  {
  public:
    template <typename... A>
    HttpReqAsync(const std::string &url, A &&...args)
        : HttpReq(url, std::forward<A>(args)...), ZeBetterThread(url), ended(std::make_shared<ZeEvent>())
    {
    }
    // Stops a running request and waits for its thread.
    ~HttpReqAsync() override;

    bool terminated() const override { return stopEvent.check(); }
    void action() override;

    static void *operator new(size_t size);
    static void operator delete(void *p);

  private:
    friend class ZeHttp;
    // Set once the request has reported onHttpEnd; shared so that a waiter outlives a collected request.
    std::shared_ptr<ZeEvent> ended;
  };

  // The client, created on first use; the first call must come before any concurrent use.
  static ZeHttp *self();
  // Stops every asynchronous request, waits for them and deletes the client; a later self() makes a new one.
  static void destroySelf();

  // Asynchronous forms: start at once on a thread of their own and return the handle, never null. Zero
  // timeouts take the client's defaults; the single timeout of the first getTimeout is the total limit as given.
  // A request that can't start reports onHttpError 2 (no thread) or 42 (the client is stopping all requests),
  // then onHttpEnd, on the calling thread before the form returns.
  HttpReqAsync *get(const std::string &url, IHttpCallback *cb);
  HttpReqAsync *post(const std::string &url, IHttpCallback *cb);
  HttpReqAsync *getTimeout(const std::string &url, uint32_t timeout, IHttpCallback *cb);
  HttpReqAsync *get(const std::string &url, const Params &params, IHttpCallback *cb);
  HttpReqAsync *post(const std::string &url, const Params &params, IHttpCallback *cb);
  HttpReqAsync *getTimeout(const std::string &url, const Params &params, uint32_t connectTimeout, uint32_t timeout,
                           IHttpCallback *cb);
  HttpReqAsync *postTimeout(const std::string &url, const Params &params, uint32_t connectTimeout, uint32_t timeout,
                            IHttpCallback *cb);
  HttpReqAsync *getTimeout(const std::string &url, const Params &params, uint32_t connectTimeout, uint32_t timeout,
                           uint32_t lowSpeedTime, IHttpCallback *cb);
  HttpReqAsync *get(const std::string &url, const Params &params, const Params &headers, IHttpCallback *cb);
  HttpReqAsync *post(const std::string &url, const Params &params, const Params &headers, IHttpCallback *cb);
  HttpReqAsync *getTimeout(const std::string &url, const Params &params, const Params &headers, uint32_t connectTimeout,
                           uint32_t timeout, IHttpCallback *cb);
  HttpReqAsync *postTimeout(const std::string &url, const Params &params, const Params &headers,
                            uint32_t connectTimeout, uint32_t timeout, IHttpCallback *cb);
  HttpReqAsync *post(const std::string &url, const ZeFormData &form, IHttpCallback *cb);
  HttpReqAsync *post(const std::string &url, const ZeFormData &form, const Params &headers, IHttpCallback *cb);
  HttpReqAsync *postTimeout(const std::string &url, const ZeFormData &form, uint32_t connectTimeout, uint32_t timeout,
                            IHttpCallback *cb);
  HttpReqAsync *post(const std::string &url, const Bytes &body, IHttpCallback *cb);
  HttpReqAsync *post(const std::string &url, const Bytes &body, const Params &headers, IHttpCallback *cb);

  // Prepared forms: the same requests, not started; send() starts them. One never sent is deleted by its caller.
  HttpReqAsync *createGet(const std::string &url, IHttpCallback *cb);
  HttpReqAsync *createPost(const std::string &url, IHttpCallback *cb);
  HttpReqAsync *createGet(const std::string &url, const Params &params, IHttpCallback *cb);
  HttpReqAsync *createPost(const std::string &url, const Params &params, IHttpCallback *cb);
  HttpReqAsync *createGet(const std::string &url, const Params &params, const Params &headers, IHttpCallback *cb);
  HttpReqAsync *createPost(const std::string &url, const Params &params, const Params &headers, IHttpCallback *cb);
  HttpReqAsync *createPost(const std::string &url, const ZeFormData &form, IHttpCallback *cb);
  HttpReqAsync *createPost(const std::string &url, const ZeFormData &form, const Params &headers, IHttpCallback *cb);
  HttpReqAsync *createPost(const std::string &url, const Bytes &body, IHttpCallback *cb);
  HttpReqAsync *createPost(const std::string &url, const Bytes &body, const Params &headers, IHttpCallback *cb);

  // Blocking forms: run on the calling thread; true when an answer with status 200 was stored in the result,
  // which is left as it was otherwise. `code` receives 0 or the code reported to onHttpError. A total timeout of
  // 0 becomes 300 s here, so nothing blocks without end.
  bool getSync(const std::string &url, Bytes &result);
  bool getSync(const std::string &url, std::string &result);
  bool getSync(const std::string &url, Bytes &result, int &code);
  bool getSync(const std::string &url, const Params &params, Bytes &result);
  bool getSync(const std::string &url, const Params &params, std::string &result);
  bool getSync(const std::string &url, const Params &params, Bytes &result, int &code);
  bool getTimeoutSync(const std::string &url, const Params &params, uint32_t connectTimeout, uint32_t timeout,
                      Bytes &result, int &code);
  bool postSync(const std::string &url, Bytes &result);
  bool postSync(const std::string &url, std::string &result);
  bool postSync(const std::string &url, const Params &params, Bytes &result);
  bool postSync(const std::string &url, const Params &params, std::string &result);
  bool postSync(const std::string &url, const Params &params, Bytes &result, int &code);
  bool postTimeoutSync(const std::string &url, const Params &params, uint32_t connectTimeout, uint32_t timeout,
                       Bytes &result);
  bool postTimeoutSync(const std::string &url, const Params &params, uint32_t connectTimeout, uint32_t timeout,
                       Bytes &result, int &code);
  bool postSync(const std::string &url, const Params &params, const Params &headers, Bytes &result);
  bool postSync(const std::string &url, const Params &params, const Params &headers, std::string &result);
  bool postSync(const std::string &url, const ZeFormData &form, Bytes &result);
  bool postSync(const std::string &url, const ZeFormData &form, std::string &result);
  bool postSync(const std::string &url, const ZeFormData &form, Bytes &result, int &code);
  bool postSync(const std::string &url, const ZeFormData &form, const Params &headers, Bytes &result);
  bool postSync(const std::string &url, const ZeFormData &form, const Params &headers, std::string &result);
  bool postTimeoutSync(const std::string &url, const ZeFormData &form, uint32_t connectTimeout, uint32_t timeout,
                       uint32_t lowSpeedTime, Bytes &result);
  bool postSync(const std::string &url, const Bytes &body, Bytes &result);
  bool postSync(const std::string &url, const Bytes &body, std::string &result);
  bool postSync(const std::string &url, const Bytes &body, const Params &headers, Bytes &result);
  bool postSync(const std::string &url, const Bytes &body, const Params &headers, std::string &result);

  // Handle operations; a null handle or one the pool does not hold gives false.
  // Hands a prepared request to the pool and starts it; false when the pool holds it already.
  bool send(void *handle);
  // Waits at most `ms` milliseconds (negative: without limit); whether the request has ended.
  bool wait(void *handle, int ms);
  // Asks the request to stop and returns at once; it then reports 42 and ends.
  bool cancel(void *handle);
  // For prepared requests before send(): false once the pool holds the request.
  bool setSSLCertificate(void *handle, const Bytes &cert);
  bool setSSLPrivateKey(void *handle, const Bytes &key);
  bool setSSLCertificatePassword(void *handle, const std::string &password);
  // Stops every asynchronous request and waits until each has ended. Requests started meanwhile report 42.
  void stopAll();

  // Sets name[0], name[1], ... to the values in their byte order.
  static void addArrayToUri(Params &params, const std::string &name, const std::set<std::string> &values);

  // Global transport set-up and release, run by the client's creation and destruction.
  void init();
  void destroy();

  static void *operator new(size_t size);
  static void operator delete(void *p);

  bool inited = false;
  ZeBetterThreadPool pool{0};
  uint32_t connectTimeout = 15; // seconds, for requests built without one
  uint32_t timeout = 0;         // seconds, total; 0 = no limit
  bool curlDebug = false;       // verbose transport output in the SDK log, secrets hidden
  // CA bundle per host; "*" serves hosts without an entry of their own; without either the system store. Written
  // while requests run only through setCaBundle, which takes caBundlesLock as every transfer's set-up does.
  std::map<std::string, ZePath> caBundles;
  // Inserts or replaces the bundle of `host`.
  void setCaBundle(const std::string &host, const ZePath &bundle);
  // The bundle of `host`, else of "*"; empty when neither is registered.
  ZePath caBundleFor(const std::string &host) const;
  std::set<std::string> dnsServers; // resolved through c-ares when not empty
  std::string userAgentSuffix;
  // The only hosts (ASCII case ignored) that receive the "X-Client-Id" header with the system id. The online
  // session adds its service hosts, the launcher its version and CDN-configuration hosts; a URL that a script
  // names never gets the id.
  std::set<std::string> clientIdHosts;
  uint64_t maxAnswerBytes = uint64_t(1) << 30; // copied into requests when they are built

private:
  ZeHttp();
  ~ZeHttp();
  ZeHttp(const ZeHttp &) = delete;
  ZeHttp &operator=(const ZeHttp &) = delete;

  HttpReqAsync *start(HttpReqAsync *req);
  // Starts the request in the pool, or reports why it can't start; false when `onlyNew` and the pool holds it.
  bool startOwned(HttpReqAsync *req, bool onlyNew);
  bool runSync(HttpReq &req, Bytes *bytes, std::string *text, int *code);
  uint32_t orConnect(uint32_t value) const { return value ? value : connectTimeout; }
  uint32_t orTimeout(uint32_t value) const { return value ? value : timeout; }
  // Blocking forms never wait without a limit.
  uint32_t syncTimeout(uint32_t value) const { return orTimeout(value) ? orTimeout(value) : 300; }
  static HttpReqAsync *fromHandle(void *handle) { return static_cast<HttpReqAsync *>(handle); }

  ZeCriticalSection poolLock; // guards every use of the pool; never held while waiting for a request
  mutable std::mutex caBundlesLock;
  std::mutex stopLock; // one stopAll at a time
  std::atomic<int> clearing{0};
};

// Deletes the client (ZeHttp::destroySelf).
void zenmo2_shutdown_http();
