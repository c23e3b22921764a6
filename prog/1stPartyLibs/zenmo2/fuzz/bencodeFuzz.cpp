// libFuzzer target: any bytes as bencode and as a torrent; what reads writes back to bytes that read to the same
// bytes again, and a torrent's info-hash is a SHA-1 digest.
#include "fuzzUtil.h"

#include <zenmo2/zeBencode.h>

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  QuietSdkLog quiet;
  std::vector<char> bytes(data, data + size);
  ZeBencoder torrent;
  std::vector<char> infoHash;
  if (torrent.decodeTorrent(bytes, infoHash) && !infoHash.empty() && infoHash.size() != 20) abort();

  ZeBencoder reader;
  if (!reader.decode(bytes)) return 0;
  reader.dumpDebug();
  std::string first;
  if (!ZeBencoder::bencode(reader.root, first)) return 0;
  ZeBencoder again;
  std::string second;
  if (!again.decode(first) || !ZeBencoder::bencode(again.root, second) || second != first) abort();
  return 0;
}
