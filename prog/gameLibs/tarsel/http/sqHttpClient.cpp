// The script module "korvo.http": script request tables turned into client requests, one record per request in
// flight, results handed back as callback calls and events, host whitelists per VM, and file downloads.
#include <tarsel/http/sqHttpClient.h>

#include <asyncHTTPClient/asyncHTTPClient.h>
#include <asyncHTTPClient/curlApi.h>
#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_files.h>
#include <perfMon/kor_time.h>
#include <sqStackChecker.h>
#include <sqmodules.h>
#include <sqobject.h>
#include <sqrat.h>
#include <sqstdaux.h>
#include <sqstdblob.h>
#include <tarsel/sqEventBus/sqEventBus.h>
#include <tarsel_json/tarsel_json.h>
#include <util/kor_delayedAction.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace bindtarsel
{
using httprequests::RequestStatus;

// One script request in flight.
struct Request
{
  int64_t id = 0;
  Sqrat::Function callback; // empty (no VM) when the table gave none or the VM shut down
  Sqrat::Object context;
  std::string respEventId;
  std::vector<std::string> texts; // the texts the request parameters point into
  bool waitable = false;
};

// 32-bit FNV-1a over the bytes of a host text.
struct HostHash
{
  size_t operator()(const std::string &s) const
  {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
  }
};
typedef std::unordered_set<std::string, HostHash> HostSet;

// Never destroyed: the client completes what is still in flight at process exit, and those completions use it.
std::vector<std::unique_ptr<Request>> &active_requests = *new std::vector<std::unique_ptr<Request>>;
// Sorted by VM handle.
std::vector<std::pair<HSQUIRRELVM, HostSet>> whitelists;
bool blocking_wait_mode = false;
} // namespace bindtarsel

namespace
{
using namespace bindtarsel;

const int DEFAULT_TIMEOUT_MS = 10000;
const int MAX_TIMEOUT_MS = 20000;
const int WAIT_STEP_MS = 10;

// Set while the module's poll runs; a nested poll (from a callback) then does nothing.
bool polling = false;

void poll_client()
{
  if (polling) return;
  polling = true;
  httprequests::poll();
  polling = false;
}

bool any_waitable()
{
  return std::any_of(active_requests.begin(), active_requests.end(), [](const auto &r) { return r->waitable; });
}

auto find_whitelist(HSQUIRRELVM vm)
{
  return std::lower_bound(whitelists.begin(), whitelists.end(), vm,
                          [](const auto &entry, HSQUIRRELVM key) { return entry.first < key; });
}

bool is_null(const Sqrat::Object &o)
{
  return o.GetType() == OT_NULL;
}

// The value's text by the VM's to-string rule; false when the conversion fails.
bool to_text(HSQUIRRELVM vm, const Sqrat::Object &value, std::string &out)
{
  SqStackChecker check(vm);
  sq_pushobj(vm, value.GetObject());
  const SQChar *text = nullptr;
  bool ok = SQ_SUCCEEDED(sq_tostring(vm, -1));
  if (ok)
  {
    SQInteger size = 0;
    ok = SQ_SUCCEEDED(sq_getstringandsize(vm, -1, &text, &size));
    if (ok) out.assign(text, size_t(size));
    sq_pop(vm, 2);
  }
  else
  {
    sq_reseterror(vm);
    sq_poptop(vm);
  }
  return ok;
}

const char *type_name(const Sqrat::Object &o)
{
  return IdType2Name(o.GetType());
}

bool is_blob(HSQUIRRELVM vm, const Sqrat::Object &o)
{
  if (o.GetType() != OT_INSTANCE) return false;
  SqStackChecker check(vm);
  sq_pushobj(vm, o.GetObject());
  SQUserPointer data = nullptr;
  bool blob = SQ_SUCCEEDED(sqstd_getblob(vm, -1, &data));
  sq_poptop(vm);
  return blob;
}

// The request body and content type built from `data` or `json`; an error text when the value is refused.
struct Body
{
  std::string bytes;
  const char *contentType = nullptr; // the default content type of this kind of body
};

const char *body_from_data(HSQUIRRELVM vm, const Sqrat::Object &data, Body &body)
{
  if (is_blob(vm, data))
  {
    SqStackChecker check(vm);
    sq_pushobj(vm, data.GetObject());
    SQUserPointer bytes = nullptr;
    sqstd_getblob(vm, -1, &bytes);
    SQInteger size = sqstd_getblobsize(vm, -1);
    body.bytes.assign(static_cast<const char *>(bytes), size_t(size));
    sq_poptop(vm);
    body.contentType = "application/octet-stream";
    return nullptr;
  }
  SQObjectType t = data.GetType();
  if (t == OT_STRING) return to_text(vm, data, body.bytes) ? nullptr : "Failed to convert data object value to string";
  // Keys and values go out as they are, not URL-encoded: scripts may send pre-encoded values.
  SqStackChecker check(vm);
  Sqrat::Object::iterator it;
  while (data.Next(it))
  {
    std::string key, value;
    if (!to_text(vm, it.getKey(), key)) return "Failed to convert data object key to string";
    if (!to_text(vm, it.getValue(), value)) return "Failed to convert data object value to string";
    if (!body.bytes.empty()) body.bytes += '&';
    body.bytes += key;
    body.bytes += '=';
    body.bytes += value;
  }
  return nullptr;
}

bool is_container(SQObjectType t)
{
  return t == OT_TABLE || t == OT_CLASS || t == OT_INSTANCE;
}

// Fills `table` (of vm) with the result of a request; the context goes in only when it is a value of vm.
void fill_result(HSQUIRRELVM vm, Sqrat::Object &table, RequestStatus status, int code, const Sqrat::Object &context,
                 kor::Span<const char> body, const httprequests::HttpHeaders &headers)
{
  SqStackChecker check(vm);
  table.BindValue("status", 6, SQInteger(status), false);
  table.BindValue("http_code", 9, SQInteger(code), false);
  table.BindValue("context", 7, context.GetVM() == vm ? context : Sqrat::Object(), false);
  if (!headers.empty())
  {
    Sqrat::Table map(vm);
    for (const auto &h : headers)
    {
      sq_pushobj(vm, map.GetObject());
      sq_pushstring(vm, h.first.data(), SQInteger(h.first.size()));
      sq_pushstring(vm, h.second.data(), SQInteger(h.second.size()));
      sq_rawset(vm, -3);
      sq_poptop(vm);
    }
    table.BindValue("headers", 7, map, false);
  }
  if (body.size())
  {
    SQUserPointer bytes = sqstd_createblob(vm, SQInteger(body.size()));
    if (bytes)
    {
      memcpy(bytes, body.data(), body.size());
      HSQOBJECT blob;
      sq_getstackobj(vm, -1, &blob);
      table.BindValue("body", 4, Sqrat::Object(blob, vm), false);
      sq_poptop(vm);
    }
  }
}

// Completion of a request: the callback, then the event, then the record is removed, whatever happens.
void complete_request(Request *req, RequestStatus status, int code, kor::Span<const char> body,
                      const httprequests::HttpHeaders &headers)
{
  if (status != RequestStatus::SHUTDOWN)
  {
    if (HSQUIRRELVM vm = req->callback.GetVM())
    {
      Sqrat::Table result(vm);
      fill_result(vm, result, status, code, req->context, body, headers);
      result.GetObject()._flags |= SQOBJ_FLAG_IMMUTABLE;
      if (!req->callback.Execute(result)) logerr("Failed to call HTTP request callback");
    }
    if (!req->respEventId.empty())
      sqeventbus::write_event_main_thread(
          req->respEventId.c_str(),
          [&](sqeventbus::Value &v) { fill_result(v.obj.GetVM(), v.obj, status, code, req->context, body, headers); },
          "native");
  }
  auto it =
      std::find_if(active_requests.begin(), active_requests.end(), [req](const auto &r) { return r.get() == req; });
  if (it != active_requests.end()) active_requests.erase(it);
}

// The request body from `data` or `json`, of which at most one is given; hasBody tells whether there is one.
// SQ_OK, or the error raised for a value of a type that gives no body.
SQRESULT read_body(HSQUIRRELVM vm, const Sqrat::Object &data, const Sqrat::Object &json, Body &body, bool &hasBody)
{
  if (!is_null(data))
  {
    if (data.GetType() != OT_STRING && !is_container(data.GetType()))
      return sqstd_throwerrorf(vm,
                               "Unsupported 'data' type %s (%#X), only string, table, class and instance are supported",
                               type_name(data), unsigned(data.GetType()));
    if (const char *error = body_from_data(vm, data, body)) return sq_throwerror(vm, error);
    hasBody = true;
  }
  else if (!is_null(json))
  {
    if (json.GetType() == OT_STRING)
      to_text(vm, json, body.bytes);
    else if (is_container(json.GetType()))
      body.bytes = tarsel_to_jsonstr(json, false).c_str();
    else
      return sqstd_throwerrorf(vm,
                               "Unsupported 'json' type %s (%#X), only string, table, class and instance are supported",
                               type_name(json), unsigned(json.GetType()));
    body.contentType = "application/json";
    hasBody = true;
  }
  return SQ_OK;
}

// Appends the table's headers (a value without a text form as "n/a") to the request's, then the body's default
// content type unless the table gave one. SQ_OK, or the error raised for a name that is not a string.
SQRESULT read_headers(HSQUIRRELVM vm, const Sqrat::Object &headers, const char *bodyType,
                      httprequests::AsyncRequestParams &params)
{
  bool contentTypeGiven = false;
  if (headers.GetType() == OT_TABLE)
  {
    SqStackChecker check(vm);
    Sqrat::Object::iterator it;
    while (headers.Next(it))
    {
      if (it.getKey().GetType() != OT_STRING) return sq_throwerror(vm, "Header name is not a string");
      std::string name = it.getKey().GetVar<const char *>().value, value;
      if (!to_text(vm, it.getValue(), value)) value = "n/a";
      if (strcasecmp(name.c_str(), "Content-Type") == 0) contentTypeGiven = true;
      params.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (!contentTypeGiven && bodyType) params.headers.emplace_back("Content-Type", bodyType);
  return SQ_OK;
}

// Returns once no waitable request is active any more, polling the client every WAIT_STEP_MS, or once more than
// timeout_ms have passed (0: no limit).
void wait_for_waitable(int timeout_ms)
{
  const int start = get_time_msec();
  while (any_waitable())
  {
    if (timeout_ms != 0 && get_time_msec() > start + timeout_ms) return;
    poll_client();
    sleep_msec(WAIT_STEP_MS);
  }
}

SQInteger http_request(HSQUIRRELVM vm)
{
  if (sq_gettype(vm, 2) != OT_TABLE) return sq_throwerror(vm, "First (and only) argument shall be table");
  Sqrat::Object args = Sqrat::Var<Sqrat::Object>(vm, 2).value;

  httprequests::AsyncRequestParams params;
  params.reqType = httprequests::RequestType::POST;
  params.verifyCert = params.verifyHost = true;
  params.allowCompression = true;
  params.needResponseHeaders = true;
  params.reqTimeoutMs = DEFAULT_TIMEOUT_MS;
  params.sendResponseInMainThread = true;

  std::string url;
  Sqrat::Object urlValue = args.RawGetSlot("url");
  if (is_null(urlValue) || !to_text(vm, urlValue, url) || url.empty()) return sq_throwerror(vm, "No url provided");
  SQRESULT allowed = is_url_allowed(vm, url.c_str());
  if (SQ_FAILED(allowed)) return allowed;

  Sqrat::Object method = args.RawGetSlot("method");
  if (method.GetType() == OT_STRING)
  {
    const char *m = method.GetVar<const char *>().value;
    if (strcmp(m, "GET") == 0)
      params.reqType = httprequests::RequestType::GET;
    else if (strcmp(m, "HEAD") == 0)
      params.reqType = httprequests::RequestType::HEAD;
    else if (strcmp(m, "POST") != 0)
      return sq_throwerror(vm, "Only GET, POST and HEAD methods are supported");
  }

  std::vector<std::string> texts;
  texts.reserve(2);
  Sqrat::Object agent = args.RawGetSlot("userAgent");
  if (agent.GetType() == OT_STRING) texts.emplace_back(agent.GetVar<const char *>().value);
  bool hasAgent = !texts.empty();

  Sqrat::Object timeout = args.RawGetSlot("timeout_ms");
  if (timeout.GetType() == OT_INTEGER)
    params.reqTimeoutMs = int32_t(std::clamp<SQInteger>(timeout.GetVar<SQInteger>().value, 0, MAX_TIMEOUT_MS));

  Sqrat::Object needHeaders = args.RawGetSlot("needResponseHeaders");
  if (!is_null(needHeaders))
  {
    SQBool b = SQFalse;
    sq_pushobj(vm, needHeaders.GetObject());
    sq_tobool(vm, -1, &b);
    sq_poptop(vm);
    params.needResponseHeaders = b;
  }

  Sqrat::Object data = args.RawGetSlot("data"), json = args.RawGetSlot("json"), headers = args.GetSlot("headers");
  if (!is_null(data) && !is_null(json))
    return sq_throwerror(vm, "Only one of 'data' and 'json' arguments can be provided");

  Body body;
  bool hasBody = false;
  if (SQRESULT r = read_body(vm, data, json, body, hasBody); SQ_FAILED(r)) return r;
  if (SQRESULT r = read_headers(vm, headers, body.contentType, params); SQ_FAILED(r)) return r;

  Sqrat::Object callback = args.RawGetSlot("callback");
  SQObjectType ct = callback.GetType();
  if (ct != OT_NULL && ct != OT_CLOSURE && ct != OT_NATIVECLOSURE && ct != OT_CLASS && ct != OT_INSTANCE)
    return sq_throwerror(vm, "Provided callback is not of callable type");
  Sqrat::Object eventId = args.RawGetSlot("respEventId");
  if (!is_null(eventId) && eventId.GetType() != OT_STRING) return sq_throwerror(vm, "'respEventId' must be a string");

  auto req = std::make_unique<Request>();
  if (ct != OT_NULL) req->callback = Sqrat::Function(vm, HSQOBJECT{}, callback.GetObject());
  if (hasBody) texts.push_back(std::move(body.bytes));
  req->texts = std::move(texts);
  if (eventId.GetType() == OT_STRING) req->respEventId = eventId.GetVar<const char *>().value;
  Sqrat::Object waitable = args.RawGetSlot("waitable");
  if (waitable.GetType() == OT_BOOL) req->waitable = waitable.GetVar<bool>().value;
  req->context = args.GetSlot("context");

  if (hasAgent) params.userAgent = req->texts.front().c_str();
  if (hasBody) params.postData = kor::Span<const char>(req->texts.back().data(), req->texts.back().size());
  params.url = url.c_str();
  Request *record = req.get();
  params.callback =
      httprequests::make_http_callback([record](RequestStatus status, int code, kor::Span<const char> response,
                                                const httprequests::HttpHeaders &responseHeaders)
                                       { complete_request(record, status, code, response, responseHeaders); });
  active_requests.push_back(std::move(req));
  record->id = httprequests::async_request(params);
  SQInteger id = record->id;

  if (blocking_wait_mode && !polling) wait_for_waitable(0);
  sq_pushinteger(vm, id);
  return 1;
}

SQInteger http_abort(HSQUIRRELVM vm)
{
  SQInteger id = 0;
  sq_getinteger(vm, 2, &id);
  httprequests::abort_request(id);
  return 0;
}

// ---- Downloads ----

// One download in flight; owned by its callback.
struct DownloadRequestData
{
  int64_t requestId = 0;
  std::string id, doneEventId, progressEventId, filepath;
  bool preallocate = true;
  file_ptr_t file = nullptr;
  int64_t contentLength = -1;
  int64_t downloaded = 0;
  int32_t updatePeriodMs = 500;
  int32_t lastProgressMs = -1;
  // The target is replaced only by a complete download: the data goes to a unique file beside it first.
  std::string tempPath, targetPath;
  bool writeFailed = false;

  ~DownloadRequestData()
  {
    if (!file) return;
    kf_close(file);
    unlink(tempPath.c_str());
  }
};

// Posts a download's progress event when the main thread performs it.
class ProgressAction final : public DelayedAction
{
public:
  ProgressAction(const std::string &event, const std::string &id, int64_t downloaded)
      : event(event), id(id), downloaded(downloaded)
  {
  }
  void performAction() override
  {
    sqeventbus::write_event_main_thread(
        event.c_str(),
        [this](sqeventbus::Value &v)
        {
          v["downloaded"] = SQInteger(downloaded);
          v["id"] = id.c_str();
        },
        "native");
  }

private:
  std::string event, id;
  int64_t downloaded;
};

// Makes the finished temporary file the target: cut to the bytes written, synced, renamed, the folder synced.
bool install_download(DownloadRequestData &d)
{
  int fd = fileno(static_cast<FILE *>(d.file));
  // A compressed response announces its encoded length, so the preallocated file can be longer than the data.
  bool ok = ftruncate(fd, off_t(d.downloaded)) == 0 && fsync(fd) == 0;
  ok = kf_close(d.file) == 0 && ok;
  d.file = nullptr;
  if (ok) ok = rename(d.tempPath.c_str(), d.targetPath.c_str()) == 0;
  if (!ok)
  {
    logerr("Failed to store the download in '%s'", d.targetPath.c_str());
    unlink(d.tempPath.c_str());
    return false;
  }
  size_t slash = d.targetPath.rfind('/');
  std::string folder = slash == std::string::npos ? "." : d.targetPath.substr(0, slash + 1);
  int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd >= 0)
  {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

class DownloadCallback final : public httprequests::IAsyncHTTPCallback
{
public:
  explicit DownloadCallback(std::unique_ptr<DownloadRequestData> d) : data(std::move(d)) {}

  void onRequestDone(RequestStatus status, int http_code, kor::Span<const char>,
                     const httprequests::HttpHeaders &) override
  {
    DownloadRequestData &d = *data;
    if (status == RequestStatus::SUCCESS)
    {
      // A download that could not be stored is a failure, not a success.
      if (!install_download(d)) status = RequestStatus::FAILED;
    }
    else
    {
      kf_close(d.file);
      d.file = nullptr;
      unlink(d.tempPath.c_str());
    }
    sqeventbus::write_event_main_thread(
        d.doneEventId.c_str(),
        [&](sqeventbus::Value &v)
        {
          v["status"] = SQInteger(status);
          v["http_code"] = SQInteger(http_code);
          v["id"] = d.id.c_str();
          v["downloaded"] = SQInteger(d.downloaded);
        },
        "native");
  }

  void onHttpHeadersResponse(const httprequests::HttpHeaders &headers) override
  {
    DownloadRequestData &d = *data;
    if (d.downloaded > 0) return;
    auto it = headers.find(std::string_view("Content-Length"));
    if (it == headers.end()) return;
    // The leading digits; a value that starts with none preallocates nothing.
    int64_t length = 0;
    for (char c : it->second)
    {
      if (c < '0' || c > '9' || length > (INT64_MAX - 9) / 10) break;
      length = length * 10 + (c - '0');
    }
    d.contentLength = length;
    if (!d.preallocate || d.contentLength <= 0) return;
    const char zero = 0;
    if (kf_seek_to(d.file, d.contentLength - 1) != 0 || kf_write(d.file, &zero, 1) != 1)
      logwarn("Failed to preallocate %lld bytes for '%s'", (long long)d.contentLength, d.targetPath.c_str());
    kf_seek_to(d.file, 0);
  }

  bool onResponseData(kor::Span<const char> chunk) override
  {
    DownloadRequestData &d = *data;
    if (d.writeFailed) return true;
    if (kf_write(d.file, chunk.data(), int(chunk.size())) != int(chunk.size()))
    {
      logerr("Writing to the file failed, aborting download");
      d.writeFailed = true;
      httprequests::abort_request(d.requestId);
      return true;
    }
    d.downloaded += int64_t(chunk.size());
    if (!d.progressEventId.empty())
    {
      int32_t now = get_time_msec();
      if (int64_t(now) - d.lastProgressMs >= d.updatePeriodMs)
      {
        d.lastProgressMs = now;
        add_delayed_action(new ProgressAction(d.progressEventId, d.id, d.downloaded));
      }
    }
    return true;
  }

  void release() override
  {
    data.reset();
    delete this;
  }

private:
  std::unique_ptr<DownloadRequestData> data;
};

SQInteger http_download(HSQUIRRELVM vm)
{
  if (sq_gettype(vm, 2) != OT_TABLE) return sq_throwerror(vm, "First (and only) argument must be a table");
  Sqrat::Object args = Sqrat::Var<Sqrat::Object>(vm, 2).value;
  Sqrat::Object url = args.RawGetSlot("url");
  if (url.GetType() != OT_STRING) return sq_throwerror(vm, "Url is required and must be a string");
  const char *urlText = url.GetVar<const char *>().value;
  SQRESULT allowed = is_url_allowed(vm, urlText);
  if (SQ_FAILED(allowed)) return allowed;
  Sqrat::Object path = args.RawGetSlot("filepath");
  if (path.GetType() != OT_STRING) return sq_throwerror(vm, "Filepath is required and must be a string");
  const char *pathText = path.GetVar<const char *>().value;
  std::vector<char> location(strlen(pathText) + 2);
  kd_get_fname_location(location.data(), pathText);
  // A name without a folder part lives in the working folder, which exists.
  if (location[0] && !kd_dir_exist(location.data()))
    return sqstd_throwerrorf(vm, "Directory %s does not exist", location.data());
  Sqrat::Object done = args.RawGetSlot("doneEventId");
  if (done.GetType() != OT_STRING) return sq_throwerror(vm, "doneEventId is required and must be a string");
  Sqrat::Object progress = args.RawGetSlot("progressEventId");
  if (!is_null(progress) && progress.GetType() != OT_STRING)
    return sq_throwerror(vm, "progressEventId must be a string");
  Sqrat::Object id = args.RawGetSlot("id");
  if (id.GetType() != OT_STRING) return sq_throwerror(vm, "id is required must be a string");
  Sqrat::Object period = args.RawGetSlot("updatePeriodMs");
  if (!is_null(period) && period.GetType() != OT_INTEGER) return sq_throwerror(vm, "updatePeriodMs must be an integer");
  Sqrat::Object preallocate = args.RawGetSlot("preallocateFile");
  if (!is_null(preallocate) && preallocate.GetType() != OT_BOOL)
    return sq_throwerror(vm, "preallocateFile must be a bool");

  auto d = std::make_unique<DownloadRequestData>();
  d->filepath = pathText;
  // The real folder of the target (named mounts and base paths resolved); the target itself stays untouched.
  const char *realFolder = location[0] ? kf_get_real_folder_name(location.data()) : "";
  std::string folder = realFolder ? realFolder : location.data();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const char *slash = strrchr(pathText, '/');
  d->targetPath = folder + (slash ? slash + 1 : pathText);
  // The target must be writable as the open that truncates it would need; it is only probed, not changed.
  int probe = open(d->targetPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe >= 0)
    close(probe);
  else if (errno != ENOENT)
    return sqstd_throwerrorf(vm, "Failed to open file %s", pathText);
  std::string tmpl = folder + "." + (slash ? slash + 1 : pathText) + ".XXXXXX";
  d->file = kf_mkstemp(tmpl.data());
  if (!d->file) return sqstd_throwerrorf(vm, "Failed to open file %s", pathText);
  d->tempPath = tmpl;
  // The data goes straight from the client's buffer to the file, and a refused write shows at once.
  setvbuf(static_cast<FILE *>(d->file), nullptr, _IONBF, 0);
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fileno(static_cast<FILE *>(d->file)), 0666 & ~mask);

  d->id = id.GetVar<const char *>().value;
  d->doneEventId = done.GetVar<const char *>().value;
  if (progress.GetType() == OT_STRING) d->progressEventId = progress.GetVar<const char *>().value;
  if (period.GetType() == OT_INTEGER) d->updatePeriodMs = int32_t(period.GetVar<SQInteger>().value);
  if (preallocate.GetType() == OT_BOOL) d->preallocate = preallocate.GetVar<bool>().value;

  DownloadRequestData *record = d.get();
  httprequests::AsyncRequestParams params;
  params.url = urlText;
  params.reqType = httprequests::RequestType::GET;
  params.verifyCert = params.verifyHost = true;
  params.allowCompression = true;
  params.needResponseHeaders = true;
  params.headers.emplace_back("Content-Type", "application/octet-stream");
  params.sendResponseInMainThread = true;
  params.callback = new DownloadCallback(std::move(d));
  record->requestId = httprequests::async_request(params);
  sq_pushinteger(vm, SQInteger(record->requestId));
  return 1;
}
} // namespace

namespace bindtarsel
{
void bind_http_client(SqModules *modules)
{
  KOR_ASSERT(modules);
  if (!modules) return;
  Sqrat::Table exports(modules->sqvm);
  exports.SquirrelFunc("httpRequest", http_request, 2, ".t")
      .SquirrelFunc("httpAbort", http_abort, 2, ".i")
      .SquirrelFunc("httpDownload", http_download, 2, ".t")
      .Func("poll", &poll_client);
  exports.SetValue("HTTP_SUCCESS", SQInteger(RequestStatus::SUCCESS))
      .SetValue("HTTP_FAILED", SQInteger(RequestStatus::FAILED))
      .SetValue("HTTP_ABORTED", SQInteger(RequestStatus::ABORTED))
      .SetValue("HTTP_SHUTDOWN", SQInteger(RequestStatus::SHUTDOWN));
  modules->addNativeModule("korvo.http", exports, nullptr);
}

void http_client_on_vm_shutdown(HSQUIRRELVM vm)
{
  for (const auto &req : active_requests)
  {
    if (req->callback.GetVM() == vm) req->callback.Release();
    if (req->context.GetVM() == vm) req->context = Sqrat::Object();
  }
  auto it = find_whitelist(vm);
  if (it != whitelists.end() && it->first == vm) whitelists.erase(it);
}

void http_client_wait_active_requests(int timeout_ms)
{
  if (!polling) wait_for_waitable(timeout_ms);
}

void http_set_blocking_wait_mode(bool on)
{
  blocking_wait_mode = on;
}

void http_set_domains_whitelist(HSQUIRRELVM vm, const std::vector<std::string> &hosts)
{
  auto it = find_whitelist(vm);
  if (it == whitelists.end() || it->first != vm) it = whitelists.insert(it, {vm, HostSet()});
  it->second.clear();
  it->second.insert(hosts.begin(), hosts.end());
}

SQRESULT is_url_allowed(HSQUIRRELVM vm, const char *url)
{
  auto entry = find_whitelist(vm);
  if (entry == whitelists.end() || entry->first != vm) return 0;
  const HostSet &allowed = entry->second;
  size_t schemeLen = strncasecmp(url, "http:", 5) == 0 ? 5 : strncasecmp(url, "https:", 6) == 0 ? 6 : 0;
  if (!schemeLen) return sq_throwerror(vm, "Unknown scheme (only http and https are supported)");
  const char *rest = url + schemeLen;
  if (strncmp(rest, "//", 2) != 0) return sq_throwerror(vm, "Host name / address required");
  rest += 2;
  std::string host(rest, strcspn(rest, "/:"));
  auto forbid = [vm](const std::string &h)
  { return sqstd_throwerrorf(vm, "Request to host '%s' is forbidden", h.c_str()); };
  // User information before the host would make the text before '@' look like the host.
  std::string authority(rest, strcspn(rest, "/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string::npos)
  {
    std::string real = authority.substr(at + 1);
    return forbid(real.substr(0, real.find(':')));
  }
  if (!allowed.count(host)) return forbid(host);
  // The host the connection really goes to must be allowed as well; without libcurl nothing is allowed.
  const httprequests::CurlApi *curl = httprequests::curl_api();
  if (!curl) return forbid(host);
  CURLU *parsed = curl->url();
  char *curlHost = nullptr;
  bool parsedOk = curl->url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
                  curl->url_get(parsed, CURLUPART_HOST, &curlHost, 0) == CURLUE_OK && curlHost;
  std::string connected = parsedOk ? curlHost : host;
  curl->free(curlHost);
  curl->url_cleanup(parsed);
  if (!parsedOk || !allowed.count(connected)) return forbid(connected);
  return 0;
}
} // namespace bindtarsel
