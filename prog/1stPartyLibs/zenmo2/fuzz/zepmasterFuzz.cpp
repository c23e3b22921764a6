// libFuzzer target: any bytes as the manifest index's answer and then as the file it names, read by the index
// fetch with every transfer refused before it starts. The receiver hears exactly one outcome; a URL is taken only
// with a 32-digit digest and a scheme the caller allows; a file is handed on only when its MD5 is the one expected,
// byte for byte as it arrived.
#include "fuzzUtil.h"

#include <zenmo2/zeStr.h>
#include <zenmo2/zeZepmaster.h>

#include <openssl/evp.h>

#include <algorithm>
#include <stdlib.h>

namespace
{
// Hears the outcome of a fetch.
struct Receiver final : IHttpCallback
{
  int outcomes = 0, error = 0;
  std::vector<char> body;
  bool onHttpStart(const std::string &) override { return true; }
  void onHttpProgress(const std::string &, int) override {}
  void onHttpResponse(const std::string &, const std::vector<char> &got) override
  {
    outcomes++;
    body = got;
  }
  void onHttpError(const std::string &, int code) override
  {
    outcomes++;
    error = code;
  }
  void onHttpEnd(const std::string &) override {}
};

// A fetch whose every new question to the index is refused, as by a host that cannot be reached.
struct Offline final : ZepmasterGetFile
{
  explicit Offline(Receiver &receiver) : ZepmasterGetFile(1) { callback = &receiver; }
  ZeHttp::HttpReqAsync *sendRequest() override { return nullptr; }
};

std::string md5_hex(const std::vector<char> &bytes)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return ZeStr::hexString(reinterpret_cast<const char *>(digest), size);
}
} // namespace

// Byte 0: bit 0 asks for https file URLs only; bit 1 expects the file's own MD5 rather than the index's digest.
// Then the index answer, a zero byte, and the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1) return 0;
  QuietSdkLog quiet;
  const char *begin = (const char *)data + 1, *end = (const char *)data + size;
  const char *cut = std::find(begin, end, '\0');
  const std::vector<char> answer(begin, cut), file(cut == end ? end : cut + 1, end);
  const bool httpsOnly = data[0] & 1;

  // The index's answer: the fetch is stopped first, so a usable answer cannot start a download.
  Receiver indexReceiver;
  Offline index(indexReceiver);
  index.httpsOnly = httpsOnly;
  index.stop();
  index.onHttpResponse("https://index.invalid/", answer);
  if (indexReceiver.outcomes != 1 || !indexReceiver.body.empty()) abort();
  const bool usable = !index.fileUrl.empty() && index.expectedMd5.size() == 32 && index.fileUrl.size() > 4 &&
                      index.fileUrl.rfind(httpsOnly ? "https://" : "http", 0) == 0;
  if (!usable) return 0;
  if (ZeStr::begins(answer, "NOITEM")) abort();

  // The download of what it named.
  Receiver fileReceiver;
  Offline download(fileReceiver);
  download.fileStage = true;
  download.fileUrl = index.fileUrl;
  download.expectedMd5 = (data[0] & 2) ? md5_hex(file) : index.expectedMd5;
  download.onHttpResponse(download.fileUrl, file);
  if (fileReceiver.outcomes != 1) abort();
  const bool matches = md5_hex(file) == download.expectedMd5;
  if (matches != (fileReceiver.error == 0) || (matches && fileReceiver.body != file)) abort();
  return 0;
}
