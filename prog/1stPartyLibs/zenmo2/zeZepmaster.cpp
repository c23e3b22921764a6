// ZepmasterGetFile: the index question, the download, its MD5 check and the repeated questions.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeStr.h>
#include <zenmo2/zeZepmaster.h>

#include <debug/kor_assert.h>

#include <curl/curl.h>
#include <openssl/evp.h>

// Fetches a file in two stages: a question to an index host, which answers with an MD5 and a URL,
// then the download of that URL. The same HTTP callbacks serve both stages, and fileStage tells
// them apart. A download that fails or doesn't match the MD5 leads back to a new question that
// names the URLs already tried. The caller's callback gets headers and body only once the MD5
// matches, so a discarded download never shows them.
std::atomic<int32_t> ZepmasterGetFile::defaultTimeoutSec{0};

namespace
{
const int NO_SUCH_FILE = 78;
const int NO_USABLE_INDEX = 101;
const int RETRIES_USED_UP = 102;

// 32 lower-case hex digits, or empty when the digest can't be computed.
std::string md5Hex(const std::vector<char> &body)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  // An empty result can't equal the 32-character expectedMd5, so a failed digest counts as a
  // mismatch and leads to a retry.
  if (EVP_Digest(body.data(), body.size(), digest, &size, EVP_md5(), nullptr) != 1) return std::string();
  return ZeStr::hexString(reinterpret_cast<const char *>(digest), size);
}
} // namespace

ZepmasterGetFile::ZepmasterGetFile(int retries) : ZeFallbackRequest(std::string(), true), maxRetries(retries)
{
  KOR_ASSERT(maxRetries > 0);
}

ZepmasterGetFile::ZepmasterGetFile(int retries, const std::string &host)
    : ZeFallbackRequest(host, true), maxRetries(retries)
{
  KOR_ASSERT(maxRetries > 0);
}

ZepmasterGetFile::ZepmasterGetFile(int retries, const std::vector<std::string> &list, const std::string &extraHost)
    : ZeFallbackRequest(list, extraHost, true), maxRetries(retries)
{
  KOR_ASSERT(maxRetries > 0);
}

ZeHttp::HttpReqAsync *ZepmasterGetFile::sendRequest()
{
  // The time-out is sampled with each index question, so a changed default reaches the next
  // download, not the one running. A negative default becomes 0.
  fileTimeout = uint32_t(defaultTimeoutSec.load() > 0 ? defaultTimeoutSec.load() : 0);
  return ZeFallbackRequest::sendRequest();
}

ZeHttp::HttpReqAsync *ZepmasterGetFile::runFileGet()
{
  fileStage = true;
  finished = false;
  return launch([this] { return ZeHttp::self()->getTimeout(fileUrl, fileTimeout, this); });
}

void ZepmasterGetFile::stopFallback()
{
  fileStage = true;
  finished = true;
}

void ZepmasterGetFile::onHttpProgress(const std::string &u, int percent)
{
  // Progress is passed on before the MD5 is known, so the percentage can fall back when a retry
  // starts another download.
  if (fileStage) callback->onHttpProgress(u, percent);
}

bool ZepmasterGetFile::onHttpHeaders(const std::string &, const std::map<std::string, std::string> &headers)
{
  // Held back until the body passes the MD5 check in onHttpBody.
  if (fileStage) fileHeaders = headers;
  return true;
}

void ZepmasterGetFile::onHttpResponse(const std::string &u, const std::vector<char> &body)
{
  std::vector<char> copy(body);
  onHttpBody(u, copy);
}

void ZepmasterGetFile::onHttpBody(const std::string &u, std::vector<char> &body)
{
  if (!fileStage) return onFileUrlAnswer(u, body);
  std::string md5 = md5Hex(body);
  if (md5 != expectedMd5)
  {
    ZeDebug::out("%s hash %s doesn't match with %s", u.c_str(), md5.c_str(), expectedMd5.c_str());
    retryRequest();
    return;
  }
  // A callback that returns false for the headers gets no body.
  if (claimOutcome() && callback->onHttpHeaders(u, fileHeaders)) callback->onHttpBody(u, body);
  stopFallback();
}

void ZepmasterGetFile::onHttpError(const std::string &u, int code)
{
  if (!fileStage || wasStopped(code)) return ZeFallbackRequest::onHttpError(u, code);
  ZeDebug::out("An error %d occured (%s), retrying", code, curl_easy_strerror(CURLcode(code)));
  retryRequest();
}

void ZepmasterGetFile::onFileUrlAnswer(const std::string &u, const std::vector<char> &body)
{
  // A definite no from the index ends the request at once, without asking again.
  if (ZeStr::begins(body, "NOITEM")) return fail(u, NO_SUCH_FILE);
  ZeStr::Strings lines = ZeStr::explode(std::string_view(body.data(), body.size()), '\n');
  if (lines.size() >= 2)
  {
    expectedMd5 = lines[0];
    fileUrl = lines[1];
  }
  // Code and updates come only over TLS when the caller asks so; their signatures are checked by the caller.
  bool usableScheme = httpsOnly ? fileUrl.rfind("https://", 0) == 0 : fileUrl.rfind("http", 0) == 0;
  if (lines.size() >= 2 && expectedMd5.size() == 32 && fileUrl.size() > 4 && usableScheme)
  {
    pending++;
    if (runFileGet()) return;
    pending--;
    return fail(u, 42); // stopped before the download
  }
  ZeDebug::out("Unexpected answer from %s", u.c_str());
  if (!retryRequest()) fail(u, NO_USABLE_INDEX);
}

ZeHttp::HttpReqAsync *ZepmasterGetFile::retryRequest()
{
  if (!fileStage) return ZeFallbackRequest::retryRequest();
  // With maxRetries 2, the first and second failed downloads ask the index again and the third
  // ends with RETRIES_USED_UP.
  if (++attempts > maxRetries)
  {
    fail(fileUrl, RETRIES_USED_UP);
    return nullptr;
  }
  if (!fileUrl.empty()) triedUrls.insert(fileUrl);
  unsigned index = 0;
  // The whole list is written again for each question, numbered from 0: after two different failed
  // URLs it is ignore[0] and ignore[1].
  for (const std::string &tried : triedUrls) params["ignore[" + std::to_string(index++) + "]"] = tried;
  // Back to the index stage before sending; otherwise the index's answer would be hashed as if it
  // were the file.
  fileStage = false;
  finished = false;
  // The same index host again, the one that gave the URL that failed.
  pending++;
  ZeHttp::HttpReqAsync *handle = sendRequest();
  if (handle) return handle;
  pending--;
  fail(url, 42); // stopped between the download and the new question
  return nullptr;
}
