// Game resource packs (GRP) and texture packs (DxP): their headers read into descriptions, the resource-pack list
// and its loader, and the progress interface that the loader and the patcher report to.
#pragma once

#include <generic/kor_span.h>
#include <generic/kor_vector.h>
#include <util/kor_string.h>

#include <cstdint>

class IGenLoad;

// Watches and steers the loader and the patcher; every call is skipped when no object is given.
class IGameResPatchProgressBar
{
public:
  virtual void setStage(int stage) = 0;
  virtual void setPromilleDone(int promille) = 0;
  virtual bool isCancelled() = 0;
  // True skips the pack at `path`.
  virtual bool ignoreResFile(const char *path)
  {
    (void)path;
    return false;
  }
};

// A resource entry of the GRP header data (12 bytes).
struct GrpResEntry
{
  uint32_t word0;
  uint32_t offset; // file offset of the resource's data
  int16_t nameIndex;
  uint16_t word1;
};

// A resource data entry in the 16-byte form (digit-2 entries are converted to it).
struct GrpDataEntry
{
  uint32_t word0;
  int16_t nameIndex;
  uint16_t refCount;
  uint32_t refOffset;
  uint32_t word1;
};

// A loaded game resource pack.
struct GrpBinData
{
  String name;                       // the pack's path, simplified, without a trailing "cache.bin"
  kor::Vector<uint8_t> headerCopy;   // 16 + H bytes padded to a multiple of 16
  uint32_t headerSize = 0;           // H
  kor::Vector<uint32_t> nameOffsets; // file offsets of the resource names
  kor::Vector<GrpResEntry> entries;  // in file order
  kor::Vector<GrpDataEntry> dataEntries;
  kor::Vector<uint32_t> sizes; // one per entry (0 for a corrupted one)
  int64_t totalSize = 0;       // 16 + rest size
  // Name -> entry index, sorted by name (byte order); built on first use.
  kor::Vector<int> resMap;

  // The H bytes of header data after the file header, inside the header copy.
  const uint8_t *headerData() const { return headerCopy.data() + 16; }
  int resCount() const { return int(entries.size()); }
  // The entry's name, or null when it has none.
  const char *resName(int i) const;
  // Fills resMap: the first entry of each name wins; entries without a name are left out.
  void buildResMap();
  // The entry index of `name` through resMap, or -1.
  int findInMap(const char *name) const;

  // Looks `name` up in the preferred pack (-1: none), then in the others in order; sets where it was found
  // (outIndex -1 when nowhere). True when the found resource has the same size and can be reused.
  static bool findRes(kor::Span<GrpBinData> packs, int preferred, const char *name, uint32_t size, int &outPack,
                      int &outIndex);
};

// A texture record in the 12-byte form (version 2 records are converted to it).
struct DxpRecord
{
  uint32_t word0;
  uint32_t offset; // file offset of the texture data
  uint32_t size;
};

// A loaded texture pack.
struct DxpBinData
{
  static constexpr int TEX_HEADER_SIZE = 32;

  String name;
  kor::Vector<uint8_t> headerCopy;   // 16 + H bytes
  uint32_t headerSize = 0;           // H
  kor::Vector<uint32_t> nameOffsets; // from the start of the header data; names are sorted
  uint32_t texHeadersOffset = 0;     // of the 32-byte texture headers, from the start of the header data
  kor::Vector<DxpRecord> records;
  int64_t totalSize = 0; // the file length; for a header copy the end of its last texture
  int version = 0;

  // The H bytes of header data after the file header, inside the header copy.
  const uint8_t *headerData() const { return headerCopy.data() + 16; }
  int texCount() const { return int(nameOffsets.size()); }
  const char *texName(int i) const { return (const char *)headerData() + nameOffsets[i]; }
  const uint8_t *texHeader(int i) const { return headerData() + texHeadersOffset + TEX_HEADER_SIZE * i; }
  // The texture whose name begins with `baseName`, by binary search over the sorted names; -1 when none.
  int findTexIndex(const char *baseName) const;

  // Looks the base name up in the preferred pack, then in the others; true when the found texture's header has
  // the same format word (offset 4) and dimensions (offset 12) as `header`.
  static bool findTex(kor::Span<const DxpBinData> packs, int preferred, const char *baseName, const uint8_t *header,
                      uint32_t size, int &outPack, int &outIndex);
};

// Reads a texture pack from `stream` (its name is the stream's target name); `fileLength` below 1 means a header copy
// of unknown length. False when it is no texture pack or its header is corrupt (logged).
bool load_dxp(DxpBinData &pack, IGenLoad &stream, int64_t fileLength);
// Reads a game resource pack the same way.
bool load_grp(GrpBinData &pack, IGenLoad &stream, int64_t fileLength);

// Logs "file is corrupted: <name> (<code>)", frees the parsed header data and returns false.
bool corrupted(GrpBinData &pack, int code);
bool corrupted(DxpBinData &pack, int code);

// Loads the list at `listPath` and every pack it names, texture packs first: from `baseFolder` (null: the list's
// folder), or their "cache.bin" header copies with `headersOnly`. With both destination vectors given, each loaded
// pack's destFolder + "/" + name (simplified) is appended to them. A pack name that is absolute, holds a ".."
// component or a backslash, lies outside its folder once simplified as the file layer opens it, reaches through a
// link out of its folder, or makes a path of 516 bytes or more is refused (logged) and dropped. False when the list cannot be loaded or `progress` cancels; packs that fail are only left out.
bool load_packs(const char *listPath, const char *baseFolder, const char *destFolder, kor::Vector<GrpBinData> &grpPacks,
                kor::Vector<DxpBinData> &dxpPacks, kor::Vector<String> *grpDest, kor::Vector<String> *dxpDest,
                bool headersOnly, IGameResPatchProgressBar *progress, bool isOld);

// Pack paths are built in buffers of this size.
constexpr int RES_PACK_PATH_BUF = 516;
// Whether `name` from a pack list may be joined to `folder`: relative, no ".." component, no backslash, the
// result shorter than RES_PACK_PATH_BUF (with `suffix`) and, once simplified as the file layer opens it, below the
// folder and, where it exists on disk, inside it. `out` receives that simplified path.
bool safe_pack_path(const char *folder, const char *name, const char *suffix, char (&out)[RES_PACK_PATH_BUF]);
