// The BLK entry points: loading a file, text in memory or a stream, whose first bytes tell its form.
#include "blkLoad.h"

#include "blkBinFormat.h"
#include "blkPacked.h"
#include "blkParser.h"
#include "blkShared.h"

#include <debug/kor_log.h>
#include <ioSys/kor_fileIo.h>
#include <ioSys/kor_memIo.h>
#include <ioSys/kor_zlibIo.h>
#include <memory/kor_framemem.h>
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_files.h>

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{
constexpr int HEADER_SIZE = 12;
constexpr int TEXT_PIECE = 16384;
constexpr size_t TEXT_RESERVE_MAX = 1 << 20; // a larger text grows as it is read, not by the size it claims
constexpr size_t STREAM_TEXT_NAME = 512;     // bytes of an unnamed stream's text that name the tree
constexpr size_t MEM_TEXT_NAME = 508;        // the same for text from memory, followed by "..." when cut
constexpr uint64_t ZLIB_MAX_RATIO = 1032;
constexpr int MAX_WRAPPER_DEPTH = 8; // zlib wrappers inside zlib wrappers

thread_local int wrapperDepth = 0;

uint32_t le32(const char *p)
{
  const uint8_t *b = (const uint8_t *)p;
  return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
}

bool has_bom(const char *p, size_t n)
{
  return n >= 3 && uint8_t(p[0]) == 0xEF && uint8_t(p[1]) == 0xBB && uint8_t(p[2]) == 0xBF;
}

// Counts the bytes a reader takes from the stream beneath it.
class CountingLoad : public IForwardLoadCB
{
public:
  explicit CountingLoad(IGenLoad &src) : src(src) {}

  void read(void *ptr, int size) override
  {
    src.read(ptr, size);
    count += uint32_t(size);
  }
  int tryRead(void *ptr, int size) override
  {
    int n = src.tryRead(ptr, size);
    if (n > 0) count += uint32_t(n);
    return n;
  }
  const char *getTargetName() override { return src.getTargetName(); }

  uint64_t count = 0;

private:
  IGenLoad &src;
};

// Why a file that did not open cannot be read: empty when it is simply missing.
std::string open_failure(const char *name)
{
  int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd >= 0)
  {
    ::close(fd);
    return {};
  }
  if (errno == ENOENT || errno == ENOTDIR) return {};
  return std::string("BLK cannot be read (") + strerror(errno) + ")";
}

struct WrapperDepth
{
  WrapperDepth() { wrapperDepth++; }
  ~WrapperDepth() { wrapperDepth--; }
};

// Sets or clears the tree's `valid` mark as `ok` says; returns `ok`.
bool set_valid(DataBlock &blk, bool ok)
{
  DataBlockShared *s = DataBlockInternals::storage(blk);
  if (ok)
    s->blkFlags |= DataBlockShared::VALID;
  else
    s->blkFlags &= ~DataBlockShared::VALID;
  return ok;
}

// A binary form's end: the loaded tree is named, marked valid and shrunk; a failure is reported under the file name
// (the tree's own name without one). A tree that lives in its fresh image has nothing to compact but its name map.
bool finish_binary_load(DataBlock &blk, bool ok, const char *fileName, bool inImage)
{
  if (!ok)
  {
    set_valid(blk, false);
    blk.issue_error_load_failed(fileName ? fileName : blk.resolveFilename(), nullptr);
    return false;
  }
  DataBlockShared *s = DataBlockInternals::storage(blk);
  if (fileName) s->setSrcFilename(fileName);
  set_valid(blk, true);
  if (inImage)
    s->nameMap.shrink_to_fit();
  else
    blk.shrink();
  return true;
}

// The unpacked bytes of a zlib-wrapped form after its 12-byte header `head`. False when the sizes are more than the
// input can give (zlib expands at most ZLIB_MAX_RATIO times), the wrappers nest too deep, or the body does not
// inflate to exactly the unpacked size.
bool inflate_bbz(IGenLoad &crd, const char *head, kor::Vector<char> &plain)
{
  const uint32_t unpacked = le32(head + 4), packed = le32(head + 8);
  const int64_t rest = blkbin::stream_rest(crd);
  if (packed == 0 || packed >= uint32_t(ZlibLoadCB::UNKNOWN_SIZE_MIN) || (rest >= 0 && packed > rest) ||
      unpacked > packed * ZLIB_MAX_RATIO || unpacked > uint32_t(INT32_MAX) || wrapperDepth >= MAX_WRAPPER_DEPTH)
    return false;
  ZlibLoadCB zcrd(crd, int(packed));
  char extra;
  return blkbin::read_growing(zcrd, plain, unpacked) && zcrd.tryRead(&extra, 1) == 0;
}

// The text of a stream whose first HEADER_SIZE bytes are `head`, into `text`. The text ends at its first NUL:
// reading stops at the piece that holds one, and the claimed size only sizes the first reservation, so a huge file
// of zeros costs one piece, not its size.
void read_text(IGenLoad &crd, const char *head, unsigned sizeHint, kor::Vector<char> &text)
{
  uint64_t hint = sizeHint;
  if (int64_t rest = blkbin::stream_rest(crd); rest >= 0) hint = std::min<uint64_t>(hint, uint64_t(rest));
  text.reserve(std::min<size_t>(size_t(hint), TEXT_RESERVE_MAX) + HEADER_SIZE);
  text.assign(head, head + HEADER_SIZE);
  if (memchr(head, 0, HEADER_SIZE)) return;
  for (;;)
  {
    size_t at = text.size();
    text.resize_noinit(at + TEXT_PIECE);
    int n = crd.tryRead(text.data() + at, TEXT_PIECE);
    text.resize_noinit(at + size_t(std::max(n, 0)));
    if (n < TEXT_PIECE || memchr(text.data() + at, 0, size_t(n))) return;
  }
}
} // namespace

bool parse_from_text(DataBlock &blk, kor::Vector<char> &text, const char *fileName, bool robust,
                     DataBlock::IFileNotify *notify)
{
  if (const char *nul = text.empty() ? nullptr : (const char *)memchr(text.data(), 0, text.size()))
    text.resize(size_t(nul - text.data()));
  text.push_back('\n');
  text.push_back('\0');
  text.push_back('\0');
  if (has_bom(text.data(), text.size())) memset(text.data(), ' ', 3);
  DataBlockParser parser(text, fileName, robust, notify);
  return parser.parse(blk, true);
}

DataBlock::DataBlock(const char *filename, IMemAlloc *allocator) : DataBlock(allocator)
{
  load(filename);
}

bool DataBlock::load(const char *fileName, IFileNotify *notify)
{
  reset();
  if (!fileName || !*fileName)
  {
    shared->blkFlags &= ~DataBlockShared::VALID;
    issue_error_missing_file(fileName ? fileName : "", "invalid BLK filename");
    return false;
  }

  if (kd_dir_exist(fileName))
  {
    // A folder opens as a file of no bytes, which would load as an empty, valid tree.
    shared->blkFlags &= ~DataBlockShared::VALID;
    issue_error_missing_file(fileName, "BLK is a folder, not a file");
    return false;
  }
  FullFileLoadCB crd(nullptr);
  std::string withExt;
  const char *opened = fileName;
  if (!crd.open(fileName, KF_READ | KF_QUIET_MISSING) && !kd_get_fname_ext(fileName))
  {
    withExt = std::string(fileName) + ".blk";
    if (crd.open(withExt.c_str(), KF_READ | KF_QUIET_MISSING)) opened = withExt.c_str();
  }
  if (!crd.fileHandle)
  {
    // A folder, a denied permission or a link loop is told as such: "not found" would send one looking elsewhere.
    const std::string why = open_failure(fileName);
    if (!(flags() & DataBlockShared::ROBUST_LOAD))
    {
      logwarn("BLK: failed to open file \"%s\" (%s)", fileName, withExt.c_str());
      if (why.empty() && fatalOnMissingFile && kor_on_file_not_found) kor_on_file_not_found(fileName);
    }
    shared->blkFlags &= ~DataBlockShared::VALID;
    issue_error_missing_file(fileName, why.empty() ? "BLK not found" : why.c_str());
    return false;
  }

  if (topMost()) shared->setSrcFilename(opened);
  int64_t length = crd.getTargetDataSize();
  if (length < 0) length = kf_length(crd.fileHandle);
  if (length < 0)
  {
    shared->blkFlags &= ~DataBlockShared::VALID;
    issue_error_load_failed(opened, nullptr);
    return false;
  }
  if (notify) notify->onFileLoaded(opened);
  if (length == 0)
  {
    shared->blkFlags |= DataBlockShared::VALID;
    return true;
  }
  return loadFromStream(crd, opened, notify, unsigned(length));
}

bool DataBlock::loadText(const char *text, int length, const char *fileName, IFileNotify *notify)
{
  if (flags() & DataBlockShared::BINARY_ONLY)
  {
    shared->blkFlags &= ~DataBlockShared::VALID;
    return false;
  }
  if (length >= 3 && has_bom(text, size_t(length)))
  {
    text += 3;
    length -= 3;
  }
  const bool patch = fileName && strcmp(fileName, ".patch") == 0;
  if (length <= 0)
  {
    if (!patch) reset();
    shared->blkFlags |= DataBlockShared::VALID;
    return true;
  }

  kor::Vector<char> buf(framemem_ptr());
  buf.reserve(size_t(length) + 3);
  buf.assign(text, text + length);
  if (!patch)
  {
    reset();
    if (fileName)
      shared->setSrcFilename(fileName);
    else
    {
      std::string name = "BLK\n";
      name.append(text, std::min(size_t(length), MEM_TEXT_NAME));
      if (size_t(length) >= MEM_TEXT_NAME) name += "...";
      shared->setSrcFilename(name.c_str());
    }
  }
  return set_valid(*this, parse_from_text(*this, buf, fileName, flags() & DataBlockShared::ROBUST_LOAD, notify));
}

bool DataBlock::loadFromStream(IGenLoad &crd, const char *fileName, IFileNotify *notify, unsigned sizeHint)
{
  reset();
  if (fileName && (!shared->srcFilename || strcmp(fileName, shared->srcFilename) != 0))
    shared->setSrcFilename(fileName);

  auto shownName = [&] { return fileName ? fileName : resolveFilename(); };
  auto binaryDone = [&](bool ok, bool inImage = true) { return finish_binary_load(*this, ok, fileName, inImage); };
  const bool binaryOnly = flags() & DataBlockShared::BINARY_ONLY;

  try
  {
    char head[HEADER_SIZE];
    if (crd.tryRead(head, 1) != 1) return set_valid(*this, !binaryOnly);
    const uint8_t form = uint8_t(head[0]);
    if (form == 1) return binaryDone(loadFromBinDump(crd, nullptr));
    if (form == 2) return binaryDone(blk_load_packed_form(*this, crd));
    if (form >= 3 && form <= 5)
    {
      std::string err;
      bool ok = blk_load_vromfs_form(*this, crd, form, err);
      if (ok || err.empty()) return binaryDone(ok);
      set_valid(*this, false);
      issue_error_load_failed(shownName(), err.c_str());
      return false;
    }

    int got = 1;
    for (int n; got < HEADER_SIZE && (n = crd.tryRead(head + got, HEADER_SIZE - got)) > 0;) got += n;
    if (got < HEADER_SIZE)
    {
      if (binaryOnly) return set_valid(*this, false);
      return loadText(head, got, fileName, notify);
    }

    if (memcmp(head, "\0BBF", 4) == 0)
    {
      unsigned version = uint8_t(head[4]) | uint8_t(head[5]) << 8;
      if (version != 3)
      {
        set_valid(*this, false);
        issue_error_load_failed_ver(shownName(), 3, version);
        return false;
      }
      CountingLoad counted(crd);
      bool ok = doLoadFromStreamBBF3(counted);
      return binaryDone(ok && counted.count == le32(head + 8), false);
    }

    if (memcmp(head, "\0BBz", 4) == 0)
    {
      kor::Vector<char> plain(tmpmem);
      if (!inflate_bbz(crd, head, plain)) return binaryDone(false);
      WrapperDepth depth;
      InPlaceMemLoadCB inner(plain.data(), int(plain.size()));
      return loadFromStream(inner, fileName, notify, unsigned(plain.size()));
    }

    if (memcmp(head,
               "blk \0"
               "1.1",
               8) == 0 ||
        (memcmp(head, "\0\0SB", 4) == 0 && memcmp(head + 8, "\0blk", 4) == 0))
    {
      set_valid(*this, false);
      issue_error_load_failed(shownName(),
                              head[0] == 'b' ? "obsolete binary BLK: format 1.1" : "obsolete text BLK in stream");
      return false;
    }

    if (binaryOnly) return set_valid(*this, false);
    kor::Vector<char> text(framemem_ptr());
    read_text(crd, head, sizeHint, text);
    if (!fileName)
    {
      std::string name = "BLK\n";
      name.append(text.data(), strnlen(text.data(), std::min<size_t>(text.size(), STREAM_TEXT_NAME)));
      shared->setSrcFilename(name.c_str());
    }
    return set_valid(*this, parse_from_text(*this, text, fileName, flags() & DataBlockShared::ROBUST_LOAD, notify));
  }
  catch (const IGenLoad::LoadException &)
  {
    reset();
    return binaryDone(false);
  }
}
