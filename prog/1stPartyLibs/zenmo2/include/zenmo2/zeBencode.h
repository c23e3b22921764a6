// ZeBencode reads bencoded data (torrent metainfo) into a ZeParserVal tree, with the info-hash of its "info"
// entry; ZeBencoder writes a tree out as bencode.
#pragma once

#include <zenmo2/zeParserVal.h>

#include <string>
#include <vector>

class ZeBencode : public ZeParser
{
public:
  // One item, chosen by its first byte; bytes after it are not looked at.
  bool doDecode(const char *&cursor, unsigned &remaining, ZeParserVal &out) override;
  // A signed 64-bit integer; one that does not fit fails.
  bool decodeInt(const char *&cursor, unsigned &remaining, ZeParserVal &out);
  bool decodeString(const char *&cursor, unsigned &remaining, ZeParserVal &out);
  // The string's bytes in place: `data` points into the input.
  bool decodeString(const char *&cursor, unsigned &remaining, const char *&data, unsigned &size);
  bool decodeList(const char *&cursor, unsigned &remaining, ZeParserVal &out);
  // With `infoHash`, the SHA-1 digest of the raw bytes of the "info" entry's value goes there on success.
  bool decodeDict(const char *&cursor, unsigned &remaining, ZeParserVal &out, std::vector<char> *infoHash);
  bool doDecodeTorrent(const char *&cursor, unsigned &remaining, ZeParserVal &out, std::vector<char> &infoHash);
  // Decodes `data` into `root`; `infoHash` is untouched unless a top-level dictionary with "info" is read.
  bool decodeTorrent(const std::vector<char> &data, std::vector<char> &infoHash);
};

// Writes bools (as 0 and 1), integers, strings, arrays and dictionaries; any other value fails with a
// logged message.
class ZeBencoder : public ZeBencode
{
public:
  // Append to `out`, which keeps what was appended before a failure.
  bool save(std::string &out) const { return saveVal(out, root); }
  // Writes nothing unless the whole tree could be encoded.
  bool save(const ZePath &path) const;
  static bool bencode(const ZeParserVal &v, std::string &out) { return saveVal(out, v); }
  static bool saveVal(std::string &out, const ZeParserVal &v);
};
