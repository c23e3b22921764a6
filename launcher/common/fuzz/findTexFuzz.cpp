// libFuzzer target: the texture lookup over any sorted name table. The binary search finds a name that begins
// with the base name exactly when a linear scan does.
#include <gameResPacks.h>

#include <algorithm>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

// Lines of the input: the first is the base name, the others the pack's texture names (sorted and deduplicated
// here, as the packs keep them).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string text((const char *)data, size);
  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();)
  {
    size_t nl = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  for (std::string &l : lines) l = l.substr(0, strnlen(l.c_str(), l.size()));
  const std::string base = lines[0];
  std::vector<std::string> names(lines.begin() + 1, lines.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  DxpBinData pack;
  pack.texHeadersOffset = 0;
  // A 16-byte file header, the texture headers, then the names.
  pack.headerCopy.resize(16 + uint32_t(DxpBinData::TEX_HEADER_SIZE * names.size()));
  for (const std::string &n : names)
  {
    pack.nameOffsets.push_back(pack.headerCopy.size() - 16);
    pack.headerCopy.append((const uint8_t *)n.c_str(), n.size() + 1);
    pack.records.push_back({0, 0, 0});
  }
  pack.headerSize = pack.headerCopy.size() - 16;
  const int found = pack.findTexIndex(base.c_str());
  bool any = false;
  for (const std::string &n : names) any = any || n.compare(0, base.size(), base) == 0;
  if (any != (found >= 0)) abort();
  if (found >= 0 && std::string(pack.texName(found)).compare(0, base.size(), base) != 0) abort();

  uint8_t header[DxpBinData::TEX_HEADER_SIZE] = {};
  int outPack = -1, outIndex = -1;
  const bool same = DxpBinData::findTex({&pack, 1}, 0, base.c_str(), header, 0, outPack, outIndex);
  if (outIndex != found || same != (found >= 0)) abort();
  return 0;
}
