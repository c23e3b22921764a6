// libFuzzer target: the first line as a URL, the next ones as the parts its setters and joiners take.
#include "fuzzUtil.h"

#include <zenmo2/zeUrl.h>

#include <algorithm>
#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::vector<std::string> lines = input_lines(data, size);
  lines.resize(std::max<size_t>(lines.size(), 3));
  const ZeUrl url(lines[0]);
  size_t start, end;
  url.getHostPos(start, end);
  if (start != std::string::npos && (start > end || end > url.str().size())) abort();
  url.getPortPos(start, end);
  if (start != std::string::npos && (start > end || end > url.str().size())) abort();
  std::string parts = url.proto() + url.host() + url.site() + url.noProto() + url.uri();
  url.port(0);

  ZeUrl changed = url;
  changed.setProto(lines[1]).setHost(lines[2]).setPort(unsigned(size)).append(lines[1]).appendUri(lines[2]);
  changed.host();
  changed.uri();
  ZeUrl(lines[0]).setSite(lines[1]).setUri(lines[2]).site();
  ZeUrl::combine(url, lines[1]).str();
  ZeUrl::urlencode(lines[0]);
  return 0;
}
