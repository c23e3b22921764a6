// ZepmasterGetFile: asks the manifest index for a file's MD5 and URL, downloads it and checks it, asking again
// (naming the URLs that failed) up to a number of times.
#pragma once

#include <zenmo2/zeFallbackRequest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// The index answers "NOITEM..." when it has no such file, else the lower-case hex MD5 on the first line and the
// URL on the second. The receiver sees onHttpStart before every transfer, progress of downloads only, and either
// onHttpHeaders and onHttpResponse with the verified file (its URL as `url`) or one onHttpError: 78 no such file,
// 101 no index host answered usably, 102 every download failed or mismatched, the last index host's code when
// none could be reached, 42 or 23 when stopped. Then one onHttpEnd, after which the object has deleted itself.
class ZepmasterGetFile : public ZeFallbackRequest
{
public:
  // Index hosts as ZeFallbackRequest takes them; `maxRetries` (above 0) failed downloads lead to a new question.
  explicit ZepmasterGetFile(int maxRetries);
  ZepmasterGetFile(int maxRetries, const std::string &host);
  ZepmasterGetFile(int maxRetries, const std::vector<std::string> &hosts, const std::string &extraHost);

  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  // The checked file is handed on in place, for the receiver to take.
  void onHttpBody(const std::string &url, std::vector<char> &body) override;
  void onHttpError(const std::string &url, int code) override;
  void onHttpProgress(const std::string &url, int percent) override;
  bool onHttpHeaders(const std::string &url, const std::map<std::string, std::string> &headers) override;
  ZeHttp::HttpReqAsync *retryRequest() override;
  ZeHttp::HttpReqAsync *sendRequest() override;
  void stopFallback() override;

  // An index answer: "NOITEM", a usable digest and URL (the download starts), or anything else.
  virtual void onFileUrlAnswer(const std::string &url, const std::vector<char> &body);
  // Starts the download of fileUrl; null after stop().
  ZeHttp::HttpReqAsync *runFileGet();

  // Total time limit of downloads in seconds (0: none), read each time the index is asked.
  static std::atomic<int32_t> defaultTimeoutSec;

  uint32_t fileTimeout = 0;
  int32_t maxRetries;
  int32_t attempts = 0; // failed downloads
  std::atomic<bool> fileStage{false};
  std::atomic<bool> finished{false};
  std::map<std::string, std::string> fileHeaders;
  std::string fileUrl;
  std::string expectedMd5;
  std::set<std::string> triedUrls;
  // Only https:// file URLs are taken, for callers that fetch code or updates; the others are unexpected answers.
  bool httpsOnly = false;
};
