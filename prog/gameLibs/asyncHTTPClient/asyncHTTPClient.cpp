// The asynchronous HTTP client: one multi handle, one share handle, an active list and a queue, driven by poll.
#include <asyncHTTPClient/asyncHTTPClient.h>

#include <asyncHTTPClient/curlApi.h>

#include "logMask.h"

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <osApiWrappers/kor_critsec.h>
#include <osApiWrappers/kor_threadId.h>
#include <osApiWrappers/kor_threads.h>
#include <startup/kor_argv.h>
#include <startup/kor_initHooks.h>
#include <util/kor_delayedAction.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>

namespace httprequests
{
namespace
{
// Runs HTTP transfers through libcurl's multi interface and hands each outcome to the request's
// callback. async_request builds a RequestState and puts it on the multi handle at once, or into a
// queue when another thread holds the lock. pollPass takes queued requests in, drives the
// transfers, gathers those that finished or were aborted, and delivers them after the lock is
// released. Passes come from a dedicated thread or, without one, from the idle cycle and calls to
// poll. The client must be set up first, which async_request does itself if need be;
// shutdown_async ends the outstanding requests before it frees the shared handles.
const int HTTP = KOR_LOG_TAG('H', 'T', 'T', 'P');
const uint64_t RESPONSE_HARD_LIMIT = 0xFFFFFFFFull; // the body's count is 32-bit
const size_t QUEUE_MOVE_LIMIT = 32;
const long RECEIVE_BUFFER_SIZE = 100 * 1024;

template <typename... A> void log(const char *fmt, const A &...a)
{
  logmessage(HTTP, fmt, a...);
}

// One request, from makeState until deliverAll deletes it. The lists hold bare pointers, so code
// that takes a request out of one must pass it to another or deliver it. The destructor frees the
// libcurl objects but does not release the callback; that is the work of sendResult or of the
// DeliverAction it creates.
struct RequestState
{
  CURL *easyHandle = nullptr;
  IAsyncHTTPCallback *callback = nullptr;
  uint64_t maxResponseSize = 0;
  curl_slist *headerList = nullptr;
  std::string url;
  std::vector<char> postData;
  bool needResponseHeaders = false;
  bool sendResponseInMainThread = false;
  // For an active request abort_request only sets this flag; the next pollPass takes the request
  // off the multi handle and delivers it.
  bool aborted = false;
  bool shuttingDown = false;
  int httpCode = 0;
  int curlResult = 0;
  std::vector<char> response;
  std::deque<std::string> headerLines; // elements never move, so the map's views stay valid
  // How many of headerLines the map was last built from. If it was built from 5 lines and a
  // trailer makes 6, sendResult sees 6 > 5 and builds it again.
  size_t linesInMap = 0;
  HttpHeaders responseHeaders;
  int64_t id = 0;
  std::string logUrl; // the URL with its query values masked

  ~RequestState();
};

typedef std::list<RequestState *> Requests;

const CurlApi *curl = nullptr; // set before curlm is first set, never changed after
// Non-null means that the client is set up. The public functions test it before they use the locks
// or the libcurl table.
std::atomic<CURLM *> curlm{nullptr};
CURLSH *curlsh = nullptr;
CritSecStorage *mutex = nullptr;       // guards active_requests and the multi handle
CritSecStorage *queue_mutex = nullptr; // guards requests_queue; taken after mutex
Requests active_requests;
Requests requests_queue;
std::string ca_bundle_file;
std::string default_user_agent = "korvo2";
std::atomic<bool> verbose_debug{false};
std::mutex initLock;                        // serialises set-up, settings and shutdown
std::mutex shareLocks[CURL_LOCK_DATA_LAST]; // one per kind of shared data
std::atomic<int64_t> nextId{1};

class CurlPollThread;
CurlPollThread *g_poll_thread = nullptr;

void pollPass(int waitMs);

// Drives the transfers: each pass waits for socket activity (or a wake-up) for at most 10 ms.
class CurlPollThread : public KoThread
{
public:
  CurlPollThread() : KoThread("CurlPollThread", 131072, 0, ~uint64_t(0)) {}

  void execute() override
  {
    threadId.store(get_current_thread_id());
    while (!terminating.load()) pollPass(10);
  }

  // Zero until execute has stored the thread's own id, so onPollThread does not match before the
  // thread runs.
  std::atomic<int64_t> threadId{0};
};

bool onPollThread()
{
  return g_poll_thread && g_poll_thread->threadId.load() == get_current_thread_id();
}

// libcurl calls this around its use of the shared DNS, cookie and TLS session data. Each kind has
// its own mutex, so a DNS lookup does not wait for a cookie update. The range check keeps an
// unexpected kind from indexing past the array, and shareUnlock must test the same range or the
// pairs would not match.
void shareLock(CURL *, curl_lock_data data, curl_lock_access, void *)
{
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) shareLocks[data].lock();
}

void shareUnlock(CURL *, curl_lock_data data, void *)
{
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) shareLocks[data].unlock();
}

// The timer hint is not needed, because pollPass calls multi_perform on every pass while requests
// are active, and that call handles libcurl's own time-outs. Returning 0 tells libcurl that the
// callback succeeded.
int ignoreTimer(CURLM *, long, void *)
{
  return 0;
}

// Runs after the result has been delivered, when callback is already null.
RequestState::~RequestState()
{
  if (headerList) curl->slist_free_all(headerList);
  if (easyHandle)
  {
    // easy_cleanup may still call the progress and header callbacks while it closes connections.
    // They are switched off first, since onProgress would go through the null callback of a state
    // that is being destroyed.
    curl->easy_setopt(easyHandle, CURLOPT_NOPROGRESS, 1L);
    curl->easy_setopt(easyHandle, CURLOPT_HEADERFUNCTION, nullptr);
    curl->easy_setopt(easyHandle, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl->easy_cleanup(easyHandle);
  }
  log("%s %p", "~RequestState", (const void *)this);
}

// The header lines of the final block (and of trailers after it) as the map.
void buildHeaderMap(RequestState *st)
{
  if (verbose_debug)
    for (const std::string &line : st->headerLines)
      log("finishResponseHeader header: %s", mask_header_text(line).c_str());
  parse_header_lines(st->headerLines, st->responseHeaders);
  st->linesInMap = st->headerLines.size();
}

// Called at the empty line that ends a header block; one request can have several blocks. With a
// 302 followed by a 200, the first call throws the redirect's lines away and the second builds the
// map from the final response alone and reports it.
void finishHeaderBlock(RequestState *st)
{
  long code = 0;
  curl->easy_getinfo(st->easyHandle, CURLINFO_RESPONSE_CODE, &code);
  // A redirect's block (libcurl follows it) and an interim 1xx block are not the response's headers.
  if ((code >= 300 && code <= 399) || code < 200)
  {
    // The map is cleared before the lines because its views point into them.
    st->responseHeaders.clear();
    st->headerLines.clear();
    st->linesInMap = 0;
    return;
  }
  buildHeaderMap(st);
  if (st->needResponseHeaders) st->callback->onHttpHeadersResponse(st->responseHeaders);
}

// Offers each piece of the body to the callback first. If onResponseData returns true the piece
// counts as consumed: it is neither stored nor counted against the limit. Otherwise it is appended
// to response, which sendResult hands over whole at the end.
size_t onBody(char *ptr, size_t size, size_t nmemb, void *userdata)
{
  RequestState *st = (RequestState *)userdata;
  size_t n = size * nmemb;
  if (st->callback->onResponseData(kor::Span<const char>(ptr, n))) return n;
  // A maxResponseSize of 0 means no limit of the request's own, so the hard limit applies. With a
  // limit of 1000 and 900 bytes stored, a piece of 100 still fits, while one of 200 makes 1100 and
  // ends the transfer.
  uint64_t limit =
      st->maxResponseSize && st->maxResponseSize < RESPONSE_HARD_LIMIT ? st->maxResponseSize : RESPONSE_HARD_LIMIT;
  if (st->response.size() + n > limit)
  {
    log("warning: response from '%s' exceeded maximum limit of %d bytes. Request aborted", st->logUrl.c_str(),
        (long long)limit);
    // A count other than the one offered makes libcurl fail the transfer with a write error, so
    // the request is reported as FAILED, not ABORTED.
    return 0;
  }
  st->response.insert(st->response.end(), ptr, ptr + n);
  return n;
}

// libcurl passes one complete header line per call, with its line ending. The bare CR LF marks the
// end of a block. The handler is also installed for verbose logging alone, and then no lines are
// kept.
size_t onHeader(char *buffer, size_t size, size_t nitems, void *userdata)
{
  RequestState *st = (RequestState *)userdata;
  size_t n = size * nitems;
  if (n == 2 && buffer[0] == '\r' && buffer[1] == '\n')
  {
    finishHeaderBlock(st);
    return n;
  }
  if (verbose_debug) log("add response header:%s", mask_header_text(std::string_view(buffer, n)).c_str());
  if (st->needResponseHeaders) st->headerLines.emplace_back(buffer, n);
  return n;
}

// Reports the download only; the upload counts are ignored. Nothing is reported until a size is
// known or a byte has arrived. The return value must stay 0, as another value can make libcurl
// abort the transfer.
int onProgress(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
  RequestState *st = (RequestState *)clientp;
  if (dltotal > 0 || dlnow > 0) st->callback->onHttpProgress(uint64_t(dltotal), uint64_t(dlnow));
  return 0;
}

// Logs libcurl's trace. The text of messages and headers is shown masked, while for body and TLS
// data just the kind of event is logged, never the bytes.
int onDebug(CURL *, curl_infotype type, char *data, size_t size, void *)
{
  static const char *const names[] = {"CURLINFO_TEXT",         "CURLINFO_HEADER_IN", "CURLINFO_HEADER_OUT",
                                      "CURLINFO_DATA_IN",      "CURLINFO_DATA_OUT",  "CURLINFO_SSL_DATA_IN",
                                      "CURLINFO_SSL_DATA_OUT", "CURLINFO_END"};
  if (type == CURLINFO_DATA_IN || type == CURLINFO_SSL_DATA_IN)
  {
    // Incoming data events are frequent, so about one in twenty is logged. The draw advances the
    // shared random seed, which means that verbose logging changes the numbers other users of that
    // seed get.
    uint32_t &seed = korvo_random::g_rnd_seed;
    seed = seed * 1103515245u + 12345u;
    if ((seed >> 16) % 20 != 0) return 0;
  }
  const char *name = unsigned(type) < 8 ? names[type] : "";
  bool text = (type == CURLINFO_TEXT || type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT) && size >= 2;
  // The last character, normally the line feed, is cut off; this is why size must be at least 2
  // for a text to be shown.
  std::string shown = text ? mask_header_text(std::string_view(data, size - 1)) : std::string();
  log("[http] %s %s", name, shown.c_str());
  return 0;
}

bool startsWithNoCase(const std::string &text, const char *prefix)
{
  size_t n = strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; i++)
    if (tolower((unsigned char)text[i]) != prefix[i]) return false;
  return true;
}

// The method's options on the request's handle. A POST sends the held body, an empty one too, so that libcurl never
// reads a body from elsewhere; a body that is not empty adds its Content-Length line to the header list.
void set_method(RequestState *st, RequestType type)
{
  CURL *h = st->easyHandle;
  switch (type)
  {
  case RequestType::POST:
    curl->easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the body, so postData must not change or be
    // freed until the transfer has ended.
    curl->easy_setopt(h, CURLOPT_POSTFIELDS, st->postData.empty() ? "" : st->postData.data());
    // The explicit size lets the body contain zero bytes; without it libcurl would measure the
    // body as a C string.
    curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(st->postData.size()));
    if (!st->postData.empty())
    {
      char line[64];
      snprintf(line, sizeof(line), "Content-Length: %u", unsigned(st->postData.size()));
      st->headerList = curl->slist_append(st->headerList, line);
    }
    // The body is logged by its size only.
    if (verbose_debug) log("HTTP Request POST. Request data: %d bytes", int(st->postData.size()));
    break;
  case RequestType::HEAD:
    curl->easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (verbose_debug) log("HTTP Request HEAD");
    break;
  case RequestType::DELETE:
    curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    if (verbose_debug) log("HTTP Request DELETE");
    break;
  // A fresh easy handle already does a GET, so nothing has to be set.
  case RequestType::GET:
    break;
  }
}

// Turns the parameters into a state with a fully configured easy handle that is on no list yet. It
// takes initLock for a moment, so it must not be called with that lock held. Strings given to
// easy_setopt are copied by libcurl; the header list and the POST body are not, which is why the
// state owns them.
RequestState *makeState(const AsyncRequestParams &p)
{
  RequestState *st = new RequestState;
  st->url = p.url ? p.url : "";
  st->logUrl = mask_query(st->url);
  st->id = nextId.fetch_add(1);
  CURL *h = st->easyHandle = curl->easy_init();
  curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  // Large bodies arrive in fewer, larger reads (the curl tool's size); the default 16 KiB costs a poll pass each.
  curl->easy_setopt(h, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_SIZE);
  // Without either use the header callback is left out. verbose_debug is read here, so switching
  // it on later does not add the callback to requests that already exist.
  if (p.needResponseHeaders || verbose_debug)
  {
    curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl->easy_setopt(h, CURLOPT_HEADERDATA, st);
  }
  curl->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl->easy_setopt(h, CURLOPT_SHARE, curlsh);
  curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 12L);
  // A limit or an abort ends the request while the system's resolver may still wait on a name server that does not
  // answer: its lookup thread is left to end on its own rather than joined, which would hold the request (and the
  // poll that ends it) until the resolver's own time-outs.
  curl->easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl->easy_setopt(h, CURLOPT_HEADER, 0L);
  curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // Only HTTP(S), at most 10 redirects, and never from https down to http.
  curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The rule depends on the first URL: a request that starts with https may be redirected to https
  // only, one that starts with http may go to either.
  curl->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, startsWithNoCase(st->url, "https:") ? "https" : "http,https");
  curl->easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl->easy_setopt(h, CURLOPT_URL, st->url.c_str());
  {
    // init_async may replace both strings on another thread. The lock is held until libcurl has
    // made its copies.
    std::lock_guard<std::mutex> g(initLock);
    curl->easy_setopt(h, CURLOPT_USERAGENT, p.userAgent ? p.userAgent : default_user_agent.c_str());
    if (!ca_bundle_file.empty()) curl->easy_setopt(h, CURLOPT_CAINFO, ca_bundle_file.c_str());
  }
  curl->easy_setopt(h, CURLOPT_WRITEDATA, st);
  curl->easy_setopt(h, CURLOPT_XFERINFODATA, st);
  // finishRequest gets the state back from the bare easy handle through this pointer.
  curl->easy_setopt(h, CURLOPT_PRIVATE, st);
  curl->easy_setopt(h, CURLOPT_VERBOSE, verbose_debug ? 1L : 0L);
  curl->easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
  if (p.range) curl->easy_setopt(h, CURLOPT_RANGE, p.range);
  // Peer and host name checks are switched on for each request; the verifyCert and verifyHost
  // parameters are only logged.
  curl->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  st->callback = p.callback;
  st->maxResponseSize = p.maxResponseSize;
  st->needResponseHeaders = p.needResponseHeaders;
  st->sendResponseInMainThread = p.sendResponseInMainThread;
  if (verbose_debug)
  {
    log("RequestState constructor url:%s, Http request:%d, userAgent:%s", st->logUrl.c_str(), int(p.reqType),
        p.userAgent ? p.userAgent : "");
    log("RequestState constructor verifyCert:%d, verifyHost:%d reqTimeoutMs:%d", int(p.verifyCert), int(p.verifyHost),
        p.reqTimeoutMs);
  }
  // Both values are needed: the transfer fails when it stays below lowSpeedLimit bytes per second
  // for lowSpeedTime seconds.
  if (p.lowSpeedTime > 0 && p.lowSpeedLimit > 0)
  {
    curl->easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(p.lowSpeedTime));
    curl->easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, long(p.lowSpeedLimit));
  }
  if (p.reqTimeoutMs > 0) curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, long(p.reqTimeoutMs));
  // Replaces the 12 seconds set above, as the later setting wins: connectTimeoutMs = 3000 gives up
  // on connecting after 3 seconds.
  if (p.connectTimeoutMs > 0) curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(p.connectTimeoutMs));
  if (p.allowCompression) curl->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (p.sslCert && p.sslKey)
  {
    curl->easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    curl->easy_setopt(h, CURLOPT_SSLCERT, p.sslCert);
    curl->easy_setopt(h, CURLOPT_SSLKEY, p.sslKey);
  }
  for (const auto &header : p.headers)
  {
    std::string line = header.first + ": " + header.second;
    st->headerList = curl->slist_append(st->headerList, line.c_str());
    if (verbose_debug) log("append header:%s", mask_header_text(line).c_str());
  }
  st->postData.assign(p.postData.data(), p.postData.data() + p.postData.size());
  set_method(st, p.reqType);
  // Must follow set_method, which may append the Content-Length line and so create the list.
  if (st->headerList) curl->easy_setopt(h, CURLOPT_HTTPHEADER, st->headerList);
  log("%s %p", "RequestState", (const void *)st);
  return st;
}

// Hands a result to the main thread: owns the callback until it has run, the body and copies of the headers.
class DeliverAction : public DelayedAction
{
public:
  DeliverAction(IAsyncHTTPCallback *cb, RequestStatus status, int code, std::vector<char> &&body,
                const HttpHeaders *headers)
      : callback(cb), status(status), code(code), body(std::move(body))
  {
    // The request's state, whose lines the map refers to, is deleted before this action runs, so
    // the header text is copied.
    if (headers)
      for (const auto &h : *headers) copies.emplace_back(std::string(h.first), std::string(h.second));
  }

  void performAction() override
  {
    // The map is built here, over copies, which no longer changes and outlives the call to
    // onRequestDone.
    HttpHeaders map;
    for (const auto &c : copies) map.insert({c.first, c.second});
    callback->onRequestDone(status, code, kor::Span<const char>(body.data(), body.size()), map);
    callback->release();
  }

private:
  IAsyncHTTPCallback *callback;
  RequestStatus status;
  int code;
  std::vector<char> body;
  std::vector<std::pair<std::string, std::string>> copies;
};

// Reports the outcome once and gives up the callback. The order of the tests decides between
// several causes: a request that was aborted and then caught by a shutdown, or that completed in
// the same pass, is still reported as ABORTED. The result goes out directly unless the request
// asked for the main thread and this is another one; then a DeliverAction takes over the callback
// and the body.
void sendResult(RequestState *st)
{
  IAsyncHTTPCallback *callback = st->callback;
  if (!KOR_VERIFY(callback)) return;
  RequestStatus status = st->aborted        ? RequestStatus::ABORTED
                         : st->shuttingDown ? RequestStatus::SHUTDOWN
                         : st->curlResult   ? RequestStatus::FAILED
                                            : RequestStatus::SUCCESS;
  if (verbose_debug) log("sendResult result: %d", int(status));
  // Headers after the map was built (trailers) join it.
  if (st->needResponseHeaders && st->headerLines.size() > st->linesInMap) buildHeaderMap(st);
  if (!st->sendResponseInMainThread || is_main_thread())
  {
    st->callback->onRequestDone(status, st->httpCode, kor::Span<const char>(st->response.data(), st->response.size()),
                                st->responseHeaders);
    st->callback->release();
  }
  else
    add_delayed_action(new DeliverAction(st->callback, status, st->httpCode, std::move(st->response),
                                         st->needResponseHeaders ? &st->responseHeaders : nullptr));
  // Both paths have given the callback away, so it must not be used or released again.
  st->callback = nullptr;
}

// Delivers each request, then destroys them all; no lock may be held.
void deliverAll(Requests &done)
{
  for (RequestState *st : done) sendResult(st);
  for (RequestState *st : done) delete st;
  done.clear();
}

// With mutex held: queued requests join the multi handle while 32 or fewer are active.
void moveQueued()
{
  enter_critical_section(queue_mutex);
  // The size is tested before each move, so the list can reach 33: with 30 active and 5 queued,
  // three move and two wait. async_request adds directly without this test, so the limit governs
  // the queue and not the total.
  while (active_requests.size() <= QUEUE_MOVE_LIMIT && !requests_queue.empty())
  {
    RequestState *st = requests_queue.front();
    requests_queue.pop_front();
    curl->multi_add_handle(curlm, st->easyHandle);
    active_requests.push_back(st);
  }
  leave_critical_section(queue_mutex);
}

// For the libcurl time values that are given in microseconds: 250000 becomes 0.25, which the log
// line in finishRequest prints as 250.00ms.
double seconds(CURL *h, CURLINFO info)
{
  curl_off_t us = 0;
  curl->easy_getinfo(h, info, &us);
  return double(us) / 1e6;
}

// Called with mutex held for a transfer that libcurl reports as done. It records the outcome in
// the state and moves the state from the active list to done; the callback is left to deliverAll,
// after the lock is released.
void finishRequest(CURLMsg *msg, Requests &done)
{
  CURL *h = msg->easy_handle;
  // The handle and the result are read out first, because the message is no longer valid once
  // multi_remove_handle has run.
  CURLcode result = msg->data.result;
  if (verbose_debug) log("Curl error code: %s", curl->easy_strerror(result));
  long code = 0;
  curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (verbose_debug) log("Curl response code: %ld", (long long)code);
  RequestState *st = nullptr;
  curl->easy_getinfo(h, CURLINFO_PRIVATE, (char **)&st);
  char *effective = nullptr;
  curl->easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  // After redirects this is the last URL requested, not the one the caller gave.
  std::string url = mask_query(effective && *effective ? effective : st->url.empty() ? "<unknown url>" : st->url);
  if (verbose_debug) log("Curl url: %s", url.c_str());
  char *ip = nullptr;
  curl->easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  if (!ip) ip = (char *)"";
  if (verbose_debug) log("Curl addr: %s", ip);
  double total = seconds(h, CURLINFO_TOTAL_TIME_T), conn = seconds(h, CURLINFO_CONNECT_TIME_T),
         lookup = seconds(h, CURLINFO_NAMELOOKUP_TIME_T);
  if (verbose_debug) log("Curl totalTime: %f, connectTime: %f, nameLookupTime: %f", total, conn, lookup);
  curl->multi_remove_handle(curlm, h);
  if (result == CURLE_OK)
    log("request to '%s' ip: %s succeed with code %d. times: total %.2fms, conn %.2fms, nl %.2fms. size: %d",
        url.c_str(), ip, int(code), total * 1000, conn * 1000, lookup * 1000, int(st->response.size()));
  else
    log("request to '%s' ip: %s failed: %s. times: total %.2fms, conn %.2fms, nl %.2fms. size: %d", url.c_str(), ip,
        curl->easy_strerror(result), total * 1000, conn * 1000, lookup * 1000, int(st->response.size()));
  st->curlResult = int(result);
  st->httpCode = int(code);
  if (verbose_debug) log("onRequestFinish http_code: %d, error: %s", st->httpCode, curl->easy_strerror(result));
  active_requests.remove(st);
  done.push_back(st);
}

void abortedLine(RequestState *st)
{
  log("request to '%s' aborted", st->logUrl.c_str());
}

void idlePoll(void *)
{
  poll();
}

// Sets the client up; without libcurl (its loader has logged why) the client stays unset.
void makeClient(const InitAsyncParams &params)
{
  if (!curl) curl = curl_api();
  if (!curl) return;
  CURLM *m = curl->multi_init();
  curl->multi_setopt(m, CURLMOPT_TIMERFUNCTION, ignoreTimer);
  curl->multi_setopt(m, CURLMOPT_TIMERDATA, nullptr);
  // Transfers to the same host may share one HTTP/2 connection. The next option caps the
  // connections at 10; further transfers wait inside libcurl until one is free.
  curl->multi_setopt(m, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
  curl->multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, 10L);
  curlsh = curl->share_init();
  curl->share_setopt(curlsh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl->share_setopt(curlsh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl->share_setopt(curlsh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Requests may be made and destroyed on other threads than the polling one.
  curl->share_setopt(curlsh, CURLSHOPT_LOCKFUNC, shareLock);
  curl->share_setopt(curlsh, CURLSHOPT_UNLOCKFUNC, shareUnlock);
  mutex = new CritSecStorage;
  create_critical_section(mutex, "http");
  queue_mutex = new CritSecStorage;
  create_critical_section(queue_mutex, "http queue");
  // Stored only after the share handle and both locks exist, since other threads take a non-null
  // curlm as leave to use them.
  curlm.store(m);
  if (params.usePollThread)
  {
    delete g_poll_thread;
    g_poll_thread = new CurlPollThread;
    KOR_VERIFY(g_poll_thread->start());
  }
  else
    register_regular_action_to_idle_cycle(idlePoll, nullptr);
}

// One round of work. If another thread holds mutex the pass does nothing and leaves the work to a
// later one. The lock stays held during the wait in multi_poll, which is why async_request only
// tries the lock and otherwise queues the request and wakes the poll.
void pollPass(int waitMs)
{
  if (!curlm.load() || !try_enter_critical_section(mutex)) return;
  moveQueued();
  int ready = 0;
  // The poll thread sleeps here until a socket is ready, a wake-up comes or 10 ms pass; other callers only check.
  curl->multi_poll(curlm, nullptr, 0, waitMs, &ready);
  // Active requests need multi_perform even when no socket is ready, because new transfers must be
  // started and time-outs noticed.
  if (ready > 0 || !active_requests.empty())
  {
    int running = 0;
    curl->multi_perform(curlm, &running);
  }
  Requests done;
  int left = 0;
  while (CURLMsg *msg = curl->multi_info_read(curlm, &left))
  {
    if (msg->msg == CURLMSG_DONE)
      finishRequest(msg, done);
    else if (verbose_debug)
      log("curl msg not done. msgInQueue: %d", left);
  }
  // Requests that finished in this pass have already left the active list, so none is put into
  // done twice.
  for (auto it = active_requests.begin(); it != active_requests.end();)
  {
    RequestState *st = *it;
    if (!st->aborted)
    {
      ++it;
      continue;
    }
    curl->multi_remove_handle(curlm, st->easyHandle);
    done.push_back(st);
    it = active_requests.erase(it);
  }
  // Released before delivery, so that callbacks may start or abort requests, which takes the same
  // lock.
  leave_critical_section(mutex);
  deliverAll(done);
}

// A request made while the client can't be set up (libcurl failed to load) fails as a request whose transfer
// failed, delivered on the main thread's next pass of delayed actions, never within async_request.
int64_t failUnstarted(const AsyncRequestParams &p)
{
  int64_t id = nextId.fetch_add(1);
  log("request to '%s' failed: %s", mask_query(p.url ? p.url : "").c_str(), "libcurl is not loaded");
  if (p.callback) add_delayed_action(new DeliverAction(p.callback, RequestStatus::FAILED, 0, {}, nullptr));
  return id;
}

// Being the last global defined here, static_cleanup is destroyed before the lists and strings
// above, so shutdown_async can still use them at program exit.
struct StaticCleanup
{
  ~StaticCleanup()
  {
    if (curlm.load()) shutdown_async();
  }
} static_cleanup;
} // namespace

// May be called again. The client is made just once, so usePollThread counts only in the call that
// creates it. A null userAgent or caBundle keeps the earlier value, and a new one applies to
// requests made afterwards. Verbose logging is set anew by each call, and the command line switch
// overrides the parameter.
void init_async(const InitAsyncParams &params)
{
  int it = 1;
  bool fromCommandLine = kgs_argv && kgs_get_argv("verbose-http-requests", it, nullptr) != nullptr;
  verbose_debug = fromCommandLine || params.verboseDebug;
  std::lock_guard<std::mutex> g(initLock);
  if (!curlm.load()) makeClient(params);
  if (params.userAgent) default_user_agent = params.userAgent;
  if (params.caBundle) ca_bundle_file = params.caBundle;
  log("AsyncHTTPClient ca bundle: '%s'", ca_bundle_file.c_str());
}

// Returns the id that abort_request takes. The request is complete before it is put on a list,
// because a pass on another thread may pick it up at once.
int64_t async_request(const AsyncRequestParams &params)
{
  if (!curlm.load()) init_async(InitAsyncParams());
  if (!curlm.load()) return failUnstarted(params);
  RequestState *st = makeState(params);
  // The id and the URL are copied while the state still belongs to this thread alone.
  int64_t id = st->id;
  std::string logUrl = st->logUrl;
  if (try_enter_critical_section(mutex))
  {
    active_requests.push_back(st);
    curl->multi_add_handle(curlm, st->easyHandle);
    leave_critical_section(mutex);
  }
  else
  {
    log("Curl: cannot lock active_requests list. Put request to the queue.");
    enter_critical_section(queue_mutex);
    requests_queue.push_back(st);
    leave_critical_section(queue_mutex);
    // Ends the wait in multi_poll early, so the queued request does not sit out the rest of the 10
    // ms. Without a poll thread it stays queued until a later pass or abort call.
    if (g_poll_thread) curl->multi_wakeup(curlm);
  }
  // Past this point another thread may have finished and destroyed the request.
  log("send request to '%s'", logUrl.c_str());
  return id;
}

// With a poll thread, callers on other threads only wake it; otherwise the pass runs here without
// waiting, and callbacks may run inside this call.
void poll()
{
  if (g_poll_thread && !onPollThread())
  {
    if (CURLM *m = curlm.load()) curl->multi_wakeup(m);
    return;
  }
  pollPass(0);
}

// An active request is only marked, and its callback hears of it from a later pass. A request
// still in the queue was never given to libcurl, so it is taken out and delivered right here. An
// unknown id is just logged.
void abort_request(int64_t id)
{
  auto byId = [id](RequestState *st) { return st->id == id; };
  if (curlm.load())
  {
    enter_critical_section(mutex);
    // Fills free places first, so a queued request may turn active here and then take the marking
    // path.
    moveQueued();
    auto it = std::find_if(active_requests.begin(), active_requests.end(), byId);
    if (it != active_requests.end())
    {
      abortedLine(*it);
      (*it)->aborted = true;
      leave_critical_section(mutex);
      return;
    }
    leave_critical_section(mutex);
    enter_critical_section(queue_mutex);
    it = std::find_if(requests_queue.begin(), requests_queue.end(), byId);
    Requests done;
    if (it != requests_queue.end()) done.splice(done.end(), requests_queue, it);
    leave_critical_section(queue_mutex);
    if (!done.empty())
    {
      abortedLine(done.front());
      done.front()->aborted = true;
      // Delivered with no lock held, so that its callback may start or abort requests.
      deliverAll(done);
      return;
    }
  }
  log("HTTP: trying to abort non-existent http request %d", (long long)id);
}

// Empties both lists under their locks, then delivers on the calling thread with none held;
// requests that asked for the main thread go through a delayed action. The mode decides whether
// callbacks see ABORTED or SHUTDOWN.
void abort_all_requests(AbortMode mode)
{
  if (!curlm.load()) return;
  Requests all;
  enter_critical_section(mutex);
  moveQueued();
  all.splice(all.end(), active_requests);
  for (RequestState *st : all) curl->multi_remove_handle(curlm, st->easyHandle);
  // Taken while mutex is still held, in the same order as in moveQueued; the opposite order
  // elsewhere could deadlock.
  enter_critical_section(queue_mutex);
  all.splice(all.end(), requests_queue);
  leave_critical_section(queue_mutex);
  leave_critical_section(mutex);
  for (RequestState *st : all)
  {
    if (mode == AbortMode::ABORT)
    {
      abortedLine(st);
      st->aborted = true;
    }
    else
      st->shuttingDown = true;
  }
  deliverAll(all);
}

// Ends the requests first, then the polling, then frees the handles. Does nothing if the client is
// not set up.
void shutdown_async()
{
  if (!curlm.load()) return;
  abort_all_requests(AbortMode::SHUTDOWN);
  if (g_poll_thread)
  {
    curl->multi_wakeup(curlm.load());
    g_poll_thread->terminate(true, -1, nullptr);
    delete g_poll_thread;
    g_poll_thread = nullptr;
  }
  else
    unregister_regular_action_to_idle_cycle(idlePoll, nullptr);
  // Taken only now because the callbacks run by abort_all_requests may start requests, and
  // makeState needs this lock.
  std::lock_guard<std::mutex> g(initLock);
  // The multi handle goes before the share handle, and the easy handles that used the share are
  // already gone; libcurl refuses to free a share that is still in use.
  curl->multi_cleanup(curlm.exchange(nullptr));
  curl->share_cleanup(curlsh);
  curlsh = nullptr;
  for (CritSecStorage **cs : {&mutex, &queue_mutex})
  {
    CritSecStorage *c = *cs;
    // Entering the section waits for a current holder to leave before the section is destroyed.
    enter_critical_section(c);
    *cs = nullptr;
    leave_critical_section(c);
    destroy_critical_section(c);
    delete c;
  }
}
} // namespace httprequests
