// One request's transfer on a libcurl easy handle: options, TLS, headers and body, redirects, the answer and its
// report; the transport callbacks, the verbose output and the transport's global set-up.
#include <zenmo2/zeCares.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeHttp.h>
#include <zenmo2/zeStr.h>
#include <zenmo2/zeSystem.h>
#include <zenmo2/zeUrl.h>

#include <debug/kor_assert.h>
#include <util/kor_gccBogusRestrict.h>

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <strings.h>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>

static_assert(std::is_same_v<curl_off_t, int64_t>, "the progress callback takes curl_off_t as int64_t");

namespace
{
const long LOW_SPEED_LIMIT = 64; // bytes per second
const int MAX_REDIRECTS = 10;

const char *methodName(ZeHttp::HttpReq::Method method)
{
  switch (method)
  {
  case ZeHttp::HttpReq::POST:
    return "POST";
  case ZeHttp::HttpReq::GET:
    return "GET";
  case ZeHttp::HttpReq::HEAD:
    return "HEAD";
  }
  return "";
}

bool named(std::string_view name, const char *expected)
{
  return name.size() == strlen(expected) && strncasecmp(name.data(), expected, name.size()) == 0;
}

// Caller headers that identify the user; they never follow a redirect to another host.
bool isCredential(std::string_view name)
{
  return named(name, "Authorization") || named(name, "Cookie") || named(name, "Proxy-Authorization");
}

// Header lines whose values the verbose output never shows.
bool isSecretHeader(std::string_view name)
{
  return isCredential(name) || named(name, "Set-Cookie") || named(name, "Signature");
}

// A CR, LF or NUL would end the line and let the caller write header lines or a body of its own.
bool isSafeHeader(const std::string &name, const std::string &value)
{
  auto breaksLine = [](const std::string &s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; };
  return !name.empty() && name.find(':') == std::string::npos && !breaksLine(name) && !breaksLine(value);
}

std::string lower(std::string text)
{
  for (char &c : text) c = char(tolower((unsigned char)c));
  return text;
}

// Where a URL leads: scheme, host and port, compared to tell whether a redirect leaves the first host.
struct Endpoint
{
  std::string scheme, host;
  unsigned port;

  explicit Endpoint(const std::string &url)
  {
    ZeUrl u(url);
    scheme = lower(url.find("://") == std::string::npos ? std::string("http") : u.proto());
    host = lower(u.host());
    port = u.port(scheme == "https" ? 443 : 80);
  }
  bool sameServer(const Endpoint &other) const { return host == other.host && port == other.port; }
};

bool isRedirect(long status)
{
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The verbose output with the values of secret header lines and the query of a request line left out; other
// bytes go to outTab as they come.
std::string maskedHeaders(const char *data, size_t size)
{
  std::string out;
  std::string_view text(data, size);
  while (!text.empty())
  {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    size_t colon = line.find(':');
    size_t query = line.find('?');
    size_t version = line.rfind(" HTTP/");
    if (query < version && version != std::string_view::npos && query < colon)
      out.append(line.substr(0, query)).append(line.substr(version));
    else if (colon != std::string_view::npos && isSecretHeader(line.substr(0, colon)))
      out.append(line.substr(0, colon)).append(": [hidden]\n");
    else
      out.append(line);
  }
  return out;
}

int zeHttpCurlDebug(CURL *, curl_infotype type, char *data, size_t size, void *)
{
  if (type == CURLINFO_TEXT)
    ZeDebug::outTab(data, unsigned(std::min<size_t>(size, UINT_MAX)));
  else if (type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT)
  {
    std::string shown = maskedHeaders(data, size);
    ZeDebug::outTab(shown.data(), unsigned(std::min<size_t>(shown.size(), UINT_MAX)));
  }
  return 0;
}

// Splits raw header lines at CR LF into name and value at the first ':'; a later line replaces an earlier one.
std::map<std::string, std::string> headerMap(const ZeHttp::Bytes &raw)
{
  std::map<std::string, std::string> map;
  for (const std::string &line : ZeStr::explode(std::string_view(raw.data(), raw.size()), "\r\n"))
  {
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      map[ZeStr::trim(line)] = std::string();
    else
      map[ZeStr::trim(std::string_view(line).substr(0, colon))] = ZeStr::trim(std::string_view(line).substr(colon + 1));
  }
  return map;
}

// Asks for huge pages under the unused room of a large answer, so that filling it takes a few dozen page faults
// instead of one per 4 KiB page. Only a hint: without huge pages nothing changes.
void adviseHugePages(ZeHttp::Bytes &answer)
{
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (uintptr_t(answer.data() + answer.size()) + page - 1) & ~(page - 1);
  const uintptr_t end = uintptr_t(answer.data() + answer.capacity()) & ~(page - 1);
  if (end > start && end - start >= (uintptr_t(2) << 20))
    madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
}
} // namespace

// The working data of one transfer; everything it holds is released when it goes.
struct ZeHttpTransfer
{
  ZeHttpTransfer(ZeHttp::HttpReq &req, ZeHttp &client, CURL *curl) : req(req), client(client), curl(curl)
  {
    req.transfer = this;
  }
  ~ZeHttpTransfer()
  {
    req.transfer = nullptr;
    curl_easy_cleanup(curl);
    curl_slist_free_all(headerList);
    for (curl_slist *list : resolveLists) curl_slist_free_all(list);
  }
  ZeHttpTransfer(const ZeHttpTransfer &) = delete;
  ZeHttpTransfer &operator=(const ZeHttpTransfer &) = delete;

  void run();
  // Fills the body and its content type; false when a caller header is malformed.
  bool buildBody();
  bool setClientCertificate();
  // Sets what depends on the host of this step of a redirect chain: URL, CA bundle, resolve list, header lines.
  // The host's lookup on the client's DNS servers waits at most lookupMs (0: no bound of the request's own) and
  // ends when the request is stopped: 28 or 42 then, CURLE_OK otherwise.
  CURLcode setHopOptions(const std::string &hopUrl, uint64_t lookupMs);
  CURLcode perform();
  void report(CURLcode rc);
  void fail(int code);

  ZeHttp::HttpReq &req;
  ZeHttp &client;
  CURL *curl;
  Endpoint origin{req.url};
  curl_slist *headerList = nullptr;
  std::vector<curl_slist *> resolveLists;
  std::string userAgent, defaultCaInfo, defaultCaPath, contentTypeLine;
  ZeHttp::Bytes body;
  double seconds = 0;
  bool reserved = false; // the answer's room was reserved for the current step
};

void ZeHttpTransfer::fail(int code)
{
  if (req.callback) req.callback->onHttpError(req.url, code);
}

bool ZeHttpTransfer::buildBody()
{
  for (const auto &header : req.headers)
    if (!isSafeHeader(header.first, header.second))
    {
      ZeDebug::out("Malformed header in request to %s", ZeHttp::shownUrl(req.url).c_str());
      return false;
    }
  if (!req.formData.empty())
  {
    std::string boundary;
    req.formData.encode(body, boundary);
    contentTypeLine = "Content-Type: multipart/form-data; boundary=" + boundary;
    req.removeHeader("Content-Type");
  }
  else if (req.postData.empty() && !req.rawBody)
  {
    body = req.combineUri();
    if (req.method == ZeHttp::HttpReq::POST)
    {
      contentTypeLine = "Content-Type: application/x-www-form-urlencoded";
      req.removeHeader("Content-Type");
    }
  }
  else
  {
    body = req.postData;
    if (!req.headerPresented("Content-Type")) contentTypeLine = "Content-Type: application/octet-stream";
  }
  req.formData.clear();
  req.postData.clear();
  req.params.clear();
  return true;
}

bool ZeHttpTransfer::setClientCertificate()
{
  // The key reaches the transport from memory only; a key without its certificate is refused, not dropped.
  if (req.sslCert.empty()) return req.sslKey.empty();
  curl_blob cert = {req.sslCert.data(), req.sslCert.size(), CURL_BLOB_COPY};
  if (curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert) != CURLE_OK) return false;
  if (!req.sslCertPassword.empty() &&
      curl_easy_setopt(curl, CURLOPT_KEYPASSWD, req.sslCertPassword.c_str()) != CURLE_OK)
    return false;
  if (req.sslKey.empty()) return true;
  curl_blob key = {req.sslKey.data(), req.sslKey.size(), CURL_BLOB_COPY};
  return curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key) == CURLE_OK;
}

CURLcode ZeHttpTransfer::setHopOptions(const std::string &hopUrl, uint64_t lookupMs)
{
  Endpoint here(hopUrl);
  curl_easy_setopt(curl, CURLOPT_URL, hopUrl.c_str());

  ZePath bundle = client.caBundleFor(here.host);
  if (!bundle.str().empty())
  {
    // The registered bundle alone vouches for the host, without the system's certificate folder.
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.str().c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  else
  {
    curl_easy_setopt(curl, CURLOPT_CAINFO, defaultCaInfo.empty() ? nullptr : defaultCaInfo.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, defaultCaPath.empty() ? nullptr : defaultCaPath.c_str());
  }

  if (!client.dnsServers.empty())
  {
    // Only the request's limits bound the lookup, and a stop ends it at once: c-ares alone would wait 75 s.
    ZeDnsStop stop = ZeDnsStop::NONE;
    curl_slist *resolved = dns_resolve_cares(
        {hopUrl}, client.dnsServers, uint32_t(std::min<uint64_t>(lookupMs, UINT32_MAX)),
        [this] { return req.terminated(); }, &stop);
    if (stop == ZeDnsStop::CANCELLED) return CURLE_ABORTED_BY_CALLBACK;
    if (stop == ZeDnsStop::TIMED_OUT) return CURLE_OPERATION_TIMEDOUT;
    if (resolved)
    {
      resolveLists.push_back(resolved);
      curl_easy_setopt(curl, CURLOPT_RESOLVE, resolved);
    }
  }

  std::set<std::string> lines;
  // The system id goes only to the hosts the client names, never to whatever host a caller's URL points at.
  bool idHost = std::any_of(client.clientIdHosts.begin(), client.clientIdHosts.end(),
                            [&](const std::string &h) { return lower(h) == here.host; });
  if (idHost) lines.insert("X-Client-Id: " + ZeSystem::getSystemId());
  if (!contentTypeLine.empty()) lines.insert(contentTypeLine);
  bool sameServer = here.sameServer(origin);
  for (const auto &header : req.headers)
    // An empty value goes out as "Name;": curl would drop a "Name:" line instead of sending it empty.
    if (sameServer || !isCredential(header.first))
      lines.insert(header.first + (header.second.empty() ? ";" : ": " + header.second));

  curl_slist_free_all(headerList);
  headerList = nullptr;
  for (const std::string &line : lines)
    if (curl_slist *longer = curl_slist_append(headerList, line.c_str())) headerList = longer;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
  return CURLE_OK;
}

CURLcode ZeHttpTransfer::perform()
{
  std::string hopUrl = req.url;
  KOR_GCC12_BOGUS_RESTRICT_BEGIN
  if (req.method == ZeHttp::HttpReq::GET && !body.empty())
    // A URL that has a query already gets the parameters after '&'.
    hopUrl += (hopUrl.find('?') == std::string::npos ? "?" : "&") + std::string(body.begin(), body.end());
  KOR_GCC12_BOGUS_RESTRICT_END
  const uint32_t start = ZeSystem::tickCount();
  bool postBody = req.method == ZeHttp::HttpReq::POST;
  const uint64_t limit = uint64_t(req.timeout) * 1000, connectLimit = uint64_t(req.connectTimeout) * 1000;
  for (int redirects = 0;;)
  {
    // Every step of a redirect chain counts against the one total limit; a lookup is part of connecting.
    uint64_t used = ZeSystem::ticksElapsed(start, ZeSystem::tickCount());
    if (limit && used >= limit) return CURLE_OPERATION_TIMEDOUT;
    uint64_t lookupMs = limit ? limit - used : 0;
    if (connectLimit && (!lookupMs || connectLimit < lookupMs)) lookupMs = connectLimit;
    const uint32_t hopStart = ZeSystem::tickCount();
    if (CURLcode rc = setHopOptions(hopUrl, lookupMs); rc != CURLE_OK) return rc;
    uint64_t lookedUp = ZeSystem::ticksElapsed(hopStart, ZeSystem::tickCount());
    if (connectLimit)
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(connectLimit - std::min(lookedUp, connectLimit - 1)));
    if (limit)
    {
      used = ZeSystem::ticksElapsed(start, ZeSystem::tickCount());
      if (used >= limit) return CURLE_OPERATION_TIMEDOUT;
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(limit - used));
    }
    size_t kept = req.answer.size();
    reserved = false;
    CURLcode rc = curl_easy_perform(curl);
    double stepSeconds = 0;
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &stepSeconds);
    seconds += stepSeconds;
    if (rc != CURLE_OK) return rc;

    long status = 0;
    char *location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (!isRedirect(status) || !location) return CURLE_OK;

    req.answer.resize(kept); // a redirect's own body is not part of the answer
    std::string next = location;
    Endpoint target(next);
    if (++redirects > MAX_REDIRECTS)
    {
      ZeDebug::out("Too many redirects from %s", ZeHttp::shownUrl(req.url).c_str());
      return CURLE_TOO_MANY_REDIRECTS;
    }
    if (target.scheme != "http" && target.scheme != "https")
    {
      ZeDebug::out("Redirect from %s to another protocol refused", ZeHttp::shownUrl(req.url).c_str());
      return CURLE_UNSUPPORTED_PROTOCOL;
    }
    // What TLS protected must not continue in the clear.
    if (Endpoint(hopUrl).scheme == "https" && target.scheme == "http")
    {
      ZeDebug::out("Redirect from %s to plain http refused", ZeHttp::shownUrl(req.url).c_str());
      return CURLE_UNSUPPORTED_PROTOCOL;
    }
    if (postBody && status <= 303)
    {
      // As browsers do: 301, 302 and 303 repeat a POST as a GET without its body; 307 and 308 keep both.
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      contentTypeLine.clear();
      postBody = false;
    }
    hopUrl = next;
  }
}

void ZeHttpTransfer::report(CURLcode rc)
{
  char *ip = nullptr;
  curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip);
  if (rc != CURLE_OK)
  {
    int code = req.terminated() ? 42 : req.answerTooLong ? int(CURLE_FILESIZE_EXCEEDED) : int(rc);
    ZeDebug::out("Couldn't send request to %s (IP: %s). Error code %d (%s)", ZeHttp::shownUrl(req.url).c_str(),
                 ip && *ip ? ip : "empty string", code, curl_easy_strerror(CURLcode(code)));
    fail(code);
    return;
  }
  long status = 0;
  char *contentType = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
  ZeDebug::out(
      "%s loaded from IP %s with HTTP status code %d (%g seconds, %zu bytes %s):", ZeHttp::shownUrl(req.url).c_str(),
      ip && *ip ? ip : "(empty string)", int(status), seconds, req.answer.size(), contentType ? contentType : "");
  ZeHttp::HttpReq::debugAnswer(req.answer.data(), unsigned(std::min<size_t>(req.answer.size(), UINT_MAX)), contentType,
                               client.curlDebug);
  if (!req.callback) return;
  if (status != 200)
  {
    req.callback->onHttpError(req.url, 22);
    return;
  }
  if (req.callback->onHttpHeaders(req.url, headerMap(req.answerHeaders))) req.callback->onHttpBody(req.url, req.answer);
}

void ZeHttpTransfer::run()
{
  char *info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &info) == CURLE_OK && info) defaultCaInfo = info;
  info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &info) == CURLE_OK && info) defaultCaPath = info;

  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ZeHttp::HttpReq::onDataReceived);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &req);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ZeHttp::HttpReq::onHeaderReceived);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &req);
  // Redirects are followed step by step in perform(), which checks each target.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Callers pass URLs from scripts: file:// and the like would read or reach what HTTP never should.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(req.connectTimeout));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(req.timeout));
  // The limits and a stop end the transfer while the system's resolver still waits on a name server that does not
  // answer: its lookup thread is left to end on its own rather than joined, which would hold the request until the
  // resolver's own time-outs (seconds past any limit).
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_LIMIT);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(req.lowSpeedTime));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(std::min<uint64_t>(req.maxAnswerBytes, INT64_MAX)));
  userAgent = "zenmo2 lib";
  if (!client.userAgentSuffix.empty()) userAgent += " / " + client.userAgentSuffix;
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!setClientCertificate())
  {
    ZeDebug::out("Couldn't use the client certificate for %s", ZeHttp::shownUrl(req.url).c_str());
    fail(CURLE_SSL_CERTPROBLEM);
    return;
  }
  if (req.callback)
  {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &ZeHttp::HttpReq::onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &req);
  }
  else
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);

  if (!buildBody())
  {
    fail(CURLE_BAD_FUNCTION_ARGUMENT);
    return;
  }
  if (req.method == ZeHttp::HttpReq::POST)
  {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Never null: a null body would make the transport read one from standard input.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  }
  else if (req.method == ZeHttp::HttpReq::HEAD)
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  if (client.curlDebug)
  {
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &zeHttpCurlDebug);
  }

  if (req.terminated())
  {
    ZeDebug::out("Download of %s terminated", ZeHttp::shownUrl(req.url).c_str());
    fail(42);
    return;
  }
  report(perform());
}

void ZeHttp::HttpReq::sendRequest()
{
  if (terminated())
  {
    ZeDebug::out("Download of %s terminated", ZeHttp::shownUrl(url).c_str());
    if (callback) callback->onHttpError(url, 42);
    return;
  }
  ZeDebug::out("Sending %s request to %s", methodName(method), ZeHttp::shownUrl(url).c_str());
  CURL *curl = curl_easy_init();
  if (!curl)
  {
    ZeDebug::out("Couldn't create CURL");
    if (callback) callback->onHttpError(url, 2);
    return;
  }
  ZeHttpTransfer transfer(*this, *ZeHttp::self(), curl);
  transfer.run();
}

size_t ZeHttp::HttpReq::onDataReceived(char *data, size_t size, size_t count, void *request)
{
  HttpReq *req = static_cast<HttpReq *>(request);
  if (!req) return 0;
  if (req->terminated())
  {
    ZeDebug::out("Download of %s terminated", ZeHttp::shownUrl(req->url).c_str());
    return 0;
  }
  size_t bytes = size * count;
  // A server must not make the answer grow without bound.
  if (bytes > req->maxAnswerBytes - std::min<uint64_t>(req->answer.size(), req->maxAnswerBytes))
  {
    req->answerTooLong = true;
    return 0;
  }
  ZeHttpTransfer *transfer = static_cast<ZeHttpTransfer *>(req->transfer);
  if (transfer && !transfer->reserved)
  {
    // Room for the announced length at once, so a large answer is not copied while it grows.
    transfer->reserved = true;
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0)
    {
      req->answer.reserve(req->answer.size() + size_t(std::min<uint64_t>(uint64_t(length), req->maxAnswerBytes)));
      adviseHugePages(req->answer);
    }
  }
  size_t need = req->answer.size() + bytes;
  if (need > req->answer.capacity())
  {
    // Growth doubles but never reserves past the bound (plus one byte, to see it exceeded): an endless body would
    // otherwise reserve twice the bound before it fails.
    uint64_t room = std::max<uint64_t>(need, uint64_t(req->answer.capacity()) * 2);
    uint64_t most = req->maxAnswerBytes < UINT64_MAX ? req->maxAnswerBytes + 1 : UINT64_MAX;
    req->answer.reserve(size_t(std::min(room, most)));
  }
  req->answer.insert(req->answer.end(), data, data + bytes);
  return bytes;
}

size_t ZeHttp::HttpReq::onHeaderReceived(char *data, size_t size, size_t count, void *request)
{
  HttpReq *req = static_cast<HttpReq *>(request);
  if (!req) return 0;
  if (req->terminated())
  {
    ZeDebug::out("Download of %s terminated", ZeHttp::shownUrl(req->url).c_str());
    return 0;
  }
  size_t bytes = size * count;
  req->answerHeaders.insert(req->answerHeaders.end(), data, data + bytes);
  return bytes;
}

int ZeHttp::HttpReq::onProgress(void *request, int64_t downloadTotal, int64_t downloadNow, int64_t, int64_t)
{
  HttpReq *req = static_cast<HttpReq *>(request);
  if (req->terminated())
  {
    ZeDebug::out("Download of %s terminated", ZeHttp::shownUrl(req->url).c_str());
    return 1;
  }
  int percent = downloadTotal >= 1 ? int(downloadNow * 100 / downloadTotal) : 0;
  req->callback->onHttpProgress(req->url, percent);
  return 0;
}

void ZeHttp::init()
{
  inited = curl_global_init(CURL_GLOBAL_SSL) == CURLE_OK;
  curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
  KOR_ASSERT(info->features & (1 << 2));
  RAND_status(); // seeds OpenSSL's generator when it needs it
}

void ZeHttp::destroy()
{
  if (!inited) return;
  stopAll();
  curl_global_cleanup();
  inited = false;
}
