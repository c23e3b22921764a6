// Reading GRP and DxP pack headers into descriptions, every table through checked ranges, and the pack-list loader.
#include "gameResPacks.h"

#include <debug/kor_log.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_fileIo.h>
#include <ioSys/kor_genIo.h>
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_files.h>

#include <algorithm>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace
{
constexpr int FILE_HEADER = 16;
constexpr int TABLE_REFS = 48; // three references of 16 bytes
constexpr size_t MAX_NAME = 2048;
constexpr int READ_CHUNK = 1 << 16;

uint32_t u32(const uint8_t *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

int16_t i16(const uint8_t *p)
{
  int16_t v;
  memcpy(&v, p, 2);
  return v;
}

uint16_t u16(const uint8_t *p)
{
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// Whether [offset, offset + count * entry) lies inside [lo, hi), in 64-bit arithmetic that cannot overflow.
bool fits(uint64_t offset, uint64_t count, uint64_t entry, uint64_t lo, uint64_t hi)
{
  return offset >= lo && offset <= hi && count <= (hi - offset) / entry;
}

// Appends exactly `size` bytes, growing the buffer only as the data arrives, so a made-up size costs nothing.
bool read_exact(IGenLoad &stream, kor::Vector<uint8_t> &out, uint32_t size)
{
  const uint64_t end = uint64_t(out.size()) + size;
  while (out.size() < end)
  {
    uint32_t at = out.size();
    uint32_t want = uint32_t(std::min<uint64_t>(end - at, READ_CHUNK));
    out.resize_noinit(at + want);
    int got = stream.tryRead(out.data() + at, int(want));
    if (got < int(want)) return false;
  }
  return true;
}

// The header copy: the 16-byte file header, then the H bytes of header data read from the stream.
bool read_header_copy(IGenLoad &stream, kor::Vector<uint8_t> &copy, const uint8_t (&h)[FILE_HEADER], uint32_t size)
{
  copy.clear();
  copy.reserve(FILE_HEADER + std::min<uint32_t>(size, READ_CHUNK) + 16); // room for the GRP padding too
  copy.append(h, FILE_HEADER);
  return read_exact(stream, copy, size);
}

// The pack's name: the path it was opened with, without a trailing "cache.bin", simplified.
void pack_name(String &name, const char *path)
{
  char buf[PATH_MAX];
  size_t n = strnlen(path, sizeof buf - 1);
  memcpy(buf, path, n);
  buf[n] = 0;
  const size_t suffix = sizeof("cache.bin") - 1;
  if (n >= suffix && strcmp(buf + n - suffix, "cache.bin") == 0) buf[n - suffix] = 0;
  kd_simplify_fname_c(buf);
  name = buf;
}

// A NUL-terminated name starting at `start` that ends within MAX_NAME bytes and before `end`.
bool name_fits(const uint8_t *data, uint64_t start, uint64_t end)
{
  if (start >= end) return false;
  size_t room = size_t(std::min<uint64_t>(end - start, MAX_NAME));
  return memchr(data + start, 0, room) != nullptr;
}

bool read_file_header(IGenLoad &stream, uint8_t (&h)[FILE_HEADER])
{
  return stream.tryRead(h, FILE_HEADER) == FILE_HEADER;
}

// The GRP tables, checked in order; returns 0 or the code of the first failed check.
int parse_grp(GrpBinData &pack, bool digit2)
{
  const uint8_t *d = pack.headerData();
  const uint64_t hdrEnd = FILE_HEADER + uint64_t(pack.headerSize); // file offset past the header data
  auto at = [&](uint64_t fileOffset) { return d + (fileOffset - FILE_HEADER); };
  if (pack.headerSize < TABLE_REFS) return 235;
  const uint32_t namesOfs = u32(d), namesCount = u32(d + 4);
  const uint32_t entriesOfs = u32(d + 16), entriesCount = u32(d + 20);
  const uint32_t dataOfs = u32(d + 32), dataCount = u32(d + 36);

  if (!fits(namesOfs, namesCount, 4, FILE_HEADER, hdrEnd)) return 235;
  pack.nameOffsets.resize_noinit(namesCount);
  for (uint32_t i = 0; i < namesCount; i++)
  {
    uint32_t ofs = u32(at(namesOfs) + 4 * i);
    if (ofs == 0xffffffffu || ofs < FILE_HEADER || !name_fits(d, ofs - FILE_HEADER, hdrEnd - FILE_HEADER)) return 238;
    pack.nameOffsets[i] = ofs;
  }

  if (!fits(entriesOfs, entriesCount, 12, FILE_HEADER, hdrEnd)) return 241;
  pack.entries.resize_noinit(entriesCount);
  for (uint32_t i = 0; i < entriesCount; i++)
  {
    const uint8_t *e = at(entriesOfs) + 12 * i;
    GrpResEntry &r = pack.entries[i];
    r = {u32(e), u32(e + 4), i16(e + 8), u16(e + 10)};
    if (r.nameIndex < -1 || r.nameIndex >= int64_t(namesCount)) return 244;
  }

  if (!fits(dataOfs, dataCount, 16, FILE_HEADER, hdrEnd)) return 248;
  // A digit-2 table of 24-byte entries must fit as well.
  if (digit2 && !fits(dataOfs, dataCount, 24, FILE_HEADER, hdrEnd)) return 249;
  pack.dataEntries.resize_noinit(dataCount);
  for (uint32_t i = 0; i < dataCount; i++)
  {
    GrpDataEntry &e = pack.dataEntries[i];
    if (digit2)
    {
      const uint8_t *p = at(dataOfs) + 24 * i;
      e = {u32(p), int16_t(u32(p + 4) & 0xffff), uint16_t(u32(p + 12) & 0xffff), u32(p + 8), 0};
    }
    else
    {
      const uint8_t *p = at(dataOfs) + 16 * i;
      e = {u32(p), i16(p + 4), u16(p + 6), u32(p + 8), u32(p + 12)};
    }
    if (e.nameIndex < -1 || e.nameIndex >= int64_t(namesCount)) return 254;
  }
  for (const GrpDataEntry &e : pack.dataEntries)
    if (e.refCount && (e.refOffset == 0 || !fits(e.refOffset, e.refCount, 2, FILE_HEADER, hdrEnd))) return 257;
  return 0;
}

// The DxP tables, checked in order; returns 0 or the code of the first failed check.
int parse_dxp(DxpBinData &pack)
{
  const uint8_t *d = pack.headerData();
  const uint64_t size = pack.headerSize;
  if (size < TABLE_REFS) return 385;
  const uint32_t namesOfs = u32(d), namesCount = u32(d + 4);
  const uint32_t headersOfs = u32(d + 16), headersCount = u32(d + 20);
  const uint32_t recordsOfs = u32(d + 32), recordsCount = u32(d + 36);

  if (!fits(namesOfs, namesCount, 8, 0, size)) return 385;
  pack.nameOffsets.resize_noinit(namesCount);
  for (uint32_t i = 0; i < namesCount; i++)
  {
    int32_t ofs = int32_t(u32(d + namesOfs + 8 * i));
    if (ofs < 0 || !name_fits(d, uint64_t(ofs), size)) return 388;
    pack.nameOffsets[i] = uint32_t(ofs);
  }
  if (!fits(headersOfs, headersCount, DxpBinData::TEX_HEADER_SIZE, 0, size)) return 392;
  // One texture header and one record per name: shorter tables are corrupt too.
  if (headersCount < namesCount) return 393;
  if (!fits(recordsOfs, recordsCount, 12, 0, size)) return 395;
  if (recordsCount < namesCount) return 396;
  if (pack.version == 2 && !fits(recordsOfs, recordsCount, 24, 0, size)) return 398;
  pack.texHeadersOffset = headersOfs;
  pack.records.resize_noinit(namesCount);
  for (uint32_t i = 0; i < namesCount; i++)
  {
    const uint8_t *r = d + recordsOfs + (pack.version == 2 ? 24 : 12) * i;
    pack.records[i] =
        pack.version == 2 ? DxpRecord{u32(r + 8), u32(r + 12), u32(r + 16)} : DxpRecord{u32(r), u32(r + 4), u32(r + 8)};
  }
  return 0;
}

void free_parsed(GrpBinData &pack)
{
  pack.headerCopy.clear_and_shrink();
  pack.headerSize = 0;
  pack.nameOffsets.clear_and_shrink();
  pack.entries.clear_and_shrink();
  pack.dataEntries.clear_and_shrink();
  pack.sizes.clear_and_shrink();
  pack.resMap.clear_and_shrink();
}

void free_parsed(DxpBinData &pack)
{
  pack.headerCopy.clear_and_shrink();
  pack.headerSize = 0;
  pack.nameOffsets.clear_and_shrink();
  pack.records.clear_and_shrink();
}

bool is_dot_dot_component(const char *name)
{
  for (const char *p = name; *p;)
  {
    size_t n = strcspn(p, "/");
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    p += n;
    while (*p == '/') p++;
  }
  return false;
}

// Whether `path`, whose first `folderLen` bytes name its folder ("." when none), stays inside that folder on disk:
// every component below the folder that exists and is a link must resolve inside it. True when the rest does not
// exist.
bool stays_inside(const char *path, size_t folderLen)
{
  char probe[PATH_MAX];
  size_t n = strnlen(path, sizeof probe - 1);
  memcpy(probe, path, n);
  probe[n] = 0;
  char realFolder[PATH_MAX] = "";
  for (size_t at = folderLen; at <= n; at++)
  {
    if (at < n && probe[at] != '/') continue;
    if (at == 0 || probe[at - 1] == '/') continue;
    char saved = probe[at];
    probe[at] = 0;
    struct stat st;
    bool exists = lstat(probe, &st) == 0;
    bool ok = true;
    if (exists && S_ISLNK(st.st_mode))
    {
      char realPath[PATH_MAX];
      if (!*realFolder)
      {
        char folder[PATH_MAX] = ".";
        if (folderLen)
        {
          memcpy(folder, path, folderLen);
          folder[folderLen] = 0;
        }
        if (!realpath(folder, realFolder)) return false;
      }
      size_t f = strlen(realFolder);
      ok = realpath(probe, realPath) && strncmp(realPath, realFolder, f) == 0 &&
           (realPath[f] == '/' || realPath[f] == 0 || f == 1);
    }
    probe[at] = saved;
    if (!ok) return false;
    if (!exists) return true;
  }
  return true;
}

bool join(char (&out)[RES_PACK_PATH_BUF], const char *folder, const char *name, const char *suffix)
{
  size_t f = strlen(folder), n = strlen(name), s = strlen(suffix);
  bool slash = f && folder[f - 1] != '/';
  if (f + slash + n + s >= RES_PACK_PATH_BUF) return false;
  memcpy(out, folder, f);
  if (slash) out[f++] = '/';
  memcpy(out + f, name, n);
  memcpy(out + f + n, suffix, s + 1);
  return true;
}

// A pack file through the engine's file layer (mounted images included) that asks for its length only when told:
// a header copy is read without it.
class PackFileLoad final : public LFileGeneralLoadCB
{
public:
  explicit PackFileLoad(const char *path) : LFileGeneralLoadCB(kf_open(path, KF_READ)), path(path) {}
  ~PackFileLoad() override
  {
    if (fileHandle) kf_close(fileHandle);
  }
  const char *getTargetName() override { return path; }

private:
  const char *path;
};

// The length of `folder` once simplified as the file layer simplifies paths, without its trailing slash (0 for the
// current folder); the simplified text is left in `out`.
size_t simplified_folder(const char *folder, char (&out)[RES_PACK_PATH_BUF])
{
  size_t n = strnlen(folder, sizeof out - 1);
  memcpy(out, folder, n);
  out[n] = 0;
  kd_simplify_fname_c(out);
  n = strlen(out);
  while (n > 1 && out[n - 1] == '/') n--;
  return n == 1 && out[0] == '.' ? 0 : n;
}

// safe_pack_path without the look at the disk; `folderLen` receives the length of the folder's part of `out`.
bool joined_pack_path(const char *folder, const char *name, const char *suffix, char (&out)[RES_PACK_PATH_BUF],
                      size_t &folderLen)
{
  // The names come from a downloaded list: nothing may reach outside the folder.
  if (!name || !*name || name[0] == '/' || strchr(name, '\\') || is_dot_dot_component(name)) return false;
  if (!join(out, folder, name, suffix)) return false;
  // The file layer opens the simplified path (quotes, doubled slashes and "name/.." parts gone): that path is the
  // one checked, and the one handed back to be opened.
  kd_simplify_fname_c(out);
  char dir[RES_PACK_PATH_BUF];
  const size_t f = simplified_folder(folder, dir);
  const char *rest = out;
  if (f)
  {
    if (strncmp(out, dir, f) != 0) return false;
    rest = out + f;
    if (dir[f - 1] != '/' && *rest++ != '/') return false;
  }
  folderLen = f;
  return *rest && *rest != '/' && !is_dot_dot_component(rest);
}

bool joined_pack_path(const char *folder, const char *name, const char *suffix, char (&out)[RES_PACK_PATH_BUF])
{
  size_t folderLen;
  return joined_pack_path(folder, name, suffix, out, folderLen);
}

template <typename Pack> bool load_pack(Pack &pack, IGenLoad &stream, int64_t length);
template <> bool load_pack(GrpBinData &pack, IGenLoad &stream, int64_t length)
{
  return load_grp(pack, stream, length);
}
template <> bool load_pack(DxpBinData &pack, IGenLoad &stream, int64_t length)
{
  return load_dxp(pack, stream, length);
}

struct KindResult
{
  int loaded = 0;
  int skipped = 0;
  bool cancelled = false;
};

template <typename Pack>
KindResult load_kind(const DataBlock &list, const char *blockName, const char *base, const char *destFolder,
                     kor::Vector<Pack> &packs, kor::Vector<String> *dest, bool headersOnly,
                     IGameResPatchProgressBar *progress)
{
  KindResult r;
  const DataBlock *block = list.getBlockByName(list.getNameId(blockName));
  if (!block) return r;
  const int packId = block->getNameId("pack");
  for (uint32_t i = 0; i < block->paramCount(); i++)
  {
    if (block->getParamType(i) != DataBlock::TYPE_STRING || block->getParamNameId(i) != packId) continue;
    if (progress && progress->isCancelled())
    {
      r.cancelled = true;
      return r;
    }
    const char *name = block->getStr(i);
    char path[RES_PACK_PATH_BUF], destPath[RES_PACK_PATH_BUF];
    // Only the header copy is opened in headersOnly mode, and its own path is looked at below.
    if (!(headersOnly ? joined_pack_path(base, name, "", path) : safe_pack_path(base, name, "", path)) ||
        (dest && destFolder && !safe_pack_path(destFolder, name, "", destPath)))
    {
      logerr("refusing res pack name '%s' of %s", name, base);
      continue;
    }
    if (progress && progress->ignoreResFile(path))
    {
      logdbg("skipped %s", path);
      r.skipped++;
      continue;
    }
    if (headersOnly && !safe_pack_path(base, name, "cache.bin", path))
    {
      logerr("refusing res pack name '%s' of %s", name, base);
      continue;
    }
    PackFileLoad file(path);
    if (!file.fileHandle)
    {
      logerr("failed to open %s", path);
      continue;
    }
    Pack pack;
    if (!load_pack(pack, file, headersOnly ? -1 : kf_length(file.fileHandle))) continue;
    packs.push_back(std::move(pack));
    r.loaded++;
    if (dest && destFolder) dest->push_back(String(destPath));
  }
  return r;
}
} // namespace

const char *GrpBinData::resName(int i) const
{
  int idx = entries[i].nameIndex;
  return idx < 0 ? nullptr : (const char *)headerData() + (nameOffsets[idx] - FILE_HEADER);
}

void GrpBinData::buildResMap()
{
  resMap.clear();
  for (int i = 0; i < resCount(); i++)
  {
    const char *n = resName(i);
    if (!n) continue;
    int *pos = std::lower_bound(resMap.begin(), resMap.end(), n,
                                [this](int e, const char *key) { return strcmp(resName(e), key) < 0; });
    if (pos != resMap.end() && strcmp(resName(*pos), n) == 0) continue;
    resMap.insert(pos, i);
  }
}

int GrpBinData::findInMap(const char *name) const
{
  const int *pos = std::lower_bound(resMap.begin(), resMap.end(), name,
                                    [this](int e, const char *key) { return strcmp(resName(e), key) < 0; });
  return pos != resMap.end() && strcmp(resName(*pos), name) == 0 ? *pos : -1;
}

bool corrupted(GrpBinData &pack, int code)
{
  logerr("file is corrupted: %s (%d)", pack.name.str(), code);
  free_parsed(pack);
  return false;
}

bool corrupted(DxpBinData &pack, int code)
{
  logerr("file is corrupted: %s (%d)", pack.name.str(), code);
  free_parsed(pack);
  return false;
}

bool load_grp(GrpBinData &pack, IGenLoad &stream, int64_t fileLength)
{
  uint8_t h[FILE_HEADER];
  if (!read_file_header(stream, h) || memcmp(h, "GRP", 3) != 0 || (h[3] != '2' && h[3] != '3')) return false;
  const uint32_t hdrSize = u32(h + 8);
  pack.totalSize = FILE_HEADER + int64_t(u32(h + 12));
  if (fileLength > 0 && fileLength != pack.totalSize) return false;
  if (!read_header_copy(stream, pack.headerCopy, h, hdrSize)) return false;
  pack.headerSize = hdrSize;
  pack.headerCopy.resize((uint64_t(hdrSize) + 31) & ~uint64_t(15)); // zero padding
  pack_name(pack.name, stream.getTargetName());

  if (int code = parse_grp(pack, h[3] == '2')) return corrupted(pack, code);

  const int n = pack.resCount();
  pack.sizes.resize_noinit(n);
  // Entry i's size needs entry i + 1's offset, which is zeroed (when corrupt) only after it.
  for (int i = 0; i < n; i++)
  {
    const int64_t ofs = pack.entries[i].offset;
    const int64_t sz = (i + 1 < n ? int64_t(pack.entries[i + 1].offset) : pack.totalSize) - ofs;
    if (ofs < int64_t(hdrSize) || ofs > pack.totalSize || sz < 0 || ofs + sz > pack.totalSize)
    {
      const char *resName = pack.resName(i);
      logwarn("%s: corrupted res %d <%s>  ofs=%d sz=%d", pack.name.str(), i, resName ? resName : "", ofs, sz);
      pack.entries[i].offset = 0;
      pack.sizes[i] = 0;
      continue;
    }
    pack.sizes[i] = uint32_t(sz);
  }
  return true;
}

bool load_dxp(DxpBinData &pack, IGenLoad &stream, int64_t fileLength)
{
  uint8_t h[FILE_HEADER];
  if (!read_file_header(stream, h) || memcmp(h, "DxP2", 4) != 0) return false;
  pack.version = int(u32(h + 4));
  if (pack.version != 2 && pack.version != 3) return false;
  const uint32_t hdrSize = u32(h + 12);
  if (!read_header_copy(stream, pack.headerCopy, h, hdrSize)) return false;
  pack.headerSize = hdrSize;
  pack_name(pack.name, stream.getTargetName());

  if (int code = parse_dxp(pack)) return corrupted(pack, code);

  int64_t end = 0;
  for (int i = 0; i < pack.texCount(); i++)
  {
    DxpRecord &r = pack.records[i];
    const int64_t ofs = r.offset, sz = r.size;
    if (fileLength > 0 && (ofs < int64_t(hdrSize) || ofs + sz > fileLength))
    {
      logwarn("%s: corrupted tex %d <%s>  ofs=%d sz=%d", pack.name.str(), i, pack.texName(i), ofs, sz);
      r.offset = r.size = 0;
      continue;
    }
    end = std::max(end, ofs + sz);
  }
  pack.totalSize = fileLength > 0 ? fileLength : end;
  return true;
}

bool safe_pack_path(const char *folder, const char *name, const char *suffix, char (&out)[RES_PACK_PATH_BUF])
{
  size_t folderLen;
  return joined_pack_path(folder, name, suffix, out, folderLen) && stays_inside(out, folderLen);
}

bool load_packs(const char *listPath, const char *baseFolder, const char *destFolder, kor::Vector<GrpBinData> &grpPacks,
                kor::Vector<DxpBinData> &dxpPacks, kor::Vector<String> *grpDest, kor::Vector<String> *dxpDest,
                bool headersOnly, IGameResPatchProgressBar *progress, bool isOld)
{
  DataBlock list;
  if (!list.load(listPath))
  {
    logerr("cannot load res pack list: %s", listPath);
    return false;
  }
  char base[RES_PACK_PATH_BUF];
  if (baseFolder)
  {
    size_t n = strnlen(baseFolder, sizeof base - 2);
    memcpy(base, baseFolder, n);
    base[n] = 0;
  }
  else
    kd_get_fname_location(base, listPath);
  kd_simplify_fname_c(base);
  if (!*base) strcpy(base, "./");
  size_t n = strlen(base);
  if (base[n - 1] != '/' && n + 1 < sizeof base) strcpy(base + n, "/");

  const bool withDest = grpDest && dxpDest;
  KindResult dxp =
      load_kind(list, "ddsxTexPacks", base, destFolder, dxpPacks, withDest ? dxpDest : nullptr, headersOnly, progress);
  if (dxp.cancelled) return false;
  KindResult grp =
      load_kind(list, "gameResPacks", base, destFolder, grpPacks, withDest ? grpDest : nullptr, headersOnly, progress);
  if (grp.cancelled) return false;
  logdbg("%s: loaded %d grp(s) and %d dxp(s) from %s; skipped %d grp and %d dxp", isOld ? "OLD" : "NEW", grp.loaded,
         dxp.loaded, listPath, grp.skipped, dxp.skipped);
  return true;
}
