// The parsed `.zep` manifest (ZedZep), its read-only client snapshot (ZedZepStatus) and the manifest reader.
#pragma once

#include <zeload/zenmo2Downloader.h>
#include <zenmo2/zeParserVal.h>
#include <zenmo2/zePath.h>
#include <zenmo2/zeStr.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class ZedZep
{
public:
  // One manifest file, compact: the fields most files need inline, a 40-digit lowercase hex hash as its 20 bytes,
  // and the tags, the archive targets and any other hash text in a side record made only for a file with one.
  class File
  {
  public:
    File() = default;
    File(const File &other);
    File &operator=(const File &other);
    File(File &&) noexcept = default;
    File &operator=(File &&) noexcept = default;

    // 40 lowercase hex digits (version 2) or the manifest's text (version 1); empty until set.
    std::string hash() const;
    void setHash(std::string_view text);
    // Sets the hash from its 20 bytes.
    void setDigest(std::string_view bytes);
    bool sameHash(const File &other) const;
    // The tags, compared without case.
    const ZeStr::StringISet &tags() const;
    // Adds `tag`; false when the file has it already.
    bool addTag(const std::string &tag);
    // Archives only: where their contents go, normalised.
    const std::vector<std::string> &zipPaths() const;
    void addZipPath(std::string path);
    // Whether the file carries at least one of `tagSet` (compared without case).
    bool inPackTags(const ZeStr::StringISet &tagSet) const;

    // The extra-download state of a file requested by path besides the selection.
    static constexpr int32_t EXTRA_REQUESTED = 2;

    ZePath path;      // relative to the game folder
    int64_t size = 0; // at least 1
    int64_t mtime = 0;
    int64_t unpackedSize = 0; // archives only
    IZenmo2DownloaderProjectCB::UnpackType unpackType : 4 = IZenmo2DownloaderProjectCB::UNPACK_NONE;
    IZenmo2ZepFile::Status status : 4 = IZenmo2ZepFile::STATUS_UNKNOWN;
    int32_t presenceState : 3 = 0; // pack selection cache: 0 unchecked, 1 absent, 2 present
    int32_t extraDownload : 3 = 0; // EXTRA_REQUESTED, or 0
    bool unpackable : 1 = false;   // an archive unpacked after download
    bool inPack : 1 = false;       // one of the tags is a pack tag
    bool ignorable : 1 = false;    // a failed unpacking is no damage

  private:
    struct Extra
    {
      ZeStr::StringISet tags;
      std::vector<std::string> zipPaths;
      std::string hashText; // a hash that is not 40 lowercase hex digits
    };
    Extra &extra();

    bool hexHash : 1 = false; // the hash is `digest`
    std::array<uint8_t, 20> digest{};
    std::unique_ptr<Extra> more;
  };

  std::string project;
  std::string version;
  std::string name;
  ZeStr::StringISet packs; // names after "pack_"
  int32_t pieceLength = 0;
  std::vector<File> files;                                           // a file's position is its file index
  std::map<std::string, std::vector<uint32_t>, ZeStrILess> tagFiles; // tag -> indices of its files, in order
  std::vector<char> info;                                            // the exact "info" value, unless ZED_ZEP_NO_INFO
  std::vector<char> pieces;                                          // "info" "pieces" with ZED_ZEP_PIECES
  std::map<std::string, std::vector<char>> sections;                 // named top-level values with ZED_ZEP_SECTIONS
  ZePath folder;

  // Empties every field.
  void reset();
};

// A snapshot of a model, sharing nothing with it.
class ZedZepStatus final : public IZenmo2Zep
{
public:
  class File final : public IZenmo2ZepFile
  {
  public:
    File() = default;
    // tagNames point into tags, which a copy would not carry along.
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    File(File &&) noexcept = default;
    File &operator=(File &&) noexcept = default;

    // Fills the entry from a model file.
    void init(const ZedZep::File &file);
    // Makes an unpacked-file entry of the archive with file index `zipIndex`.
    void init(const ZePath &unpackedPath, unsigned long zipIndex, IZenmo2ZepFile::Status archiveStatus);

    const char *getPath() const override { return path.str().c_str(); }
    const char *getHash() const override { return hash.c_str(); }
    int64_t getSize() const override { return size; }
    int64_t getUnpackedSize() const override { return unpackedSize; }
    unsigned getTagsCount() const override { return unsigned(tagNames.size()); }
    const char *getTag(unsigned index) const override { return index < tagNames.size() ? tagNames[index] : nullptr; }
    bool isUnpackable() const override { return unpackable; }
    IZenmo2DownloaderProjectCB::UnpackType getUnpackType() const override { return unpackType; }
    bool isInPack(const char *pack) const override;
    IZenmo2Strings *getPacks() const override;
    IZenmo2ZepFile::Status getStatus() const override { return status; }
    int getZipIdx() const override { return zipIdx; }

    ZePath path;
    std::string hash;
    int64_t size = 0;
    int64_t unpackedSize = 0;
    std::vector<const char *> tagNames; // the texts of tags, in its order
    ZeStr::StringISet tags;
    bool unpackable = false;
    IZenmo2DownloaderProjectCB::UnpackType unpackType = IZenmo2DownloaderProjectCB::UNPACK_NONE;
    IZenmo2ZepFile::Status status = IZenmo2ZepFile::STATUS_UNKNOWN;
    int32_t zipIdx = -1;
  };

  ZedZepStatus() = default;

  // Copies the model: its files, then the unpacked-file entries of its archives in model order.
  void init(const ZedZep &zep);

  const char *getProject() const override { return project.c_str(); }
  const char *getVersion() const override { return version.c_str(); }
  int getPieceSize() const override { return pieceSize; }
  unsigned getFileCount() const override { return unsigned(files.size()); }
  const IZenmo2ZepFile *getFile(unsigned index) const override
  {
    return index < files.size() ? &files[index] : nullptr;
  }
  void free() override { delete this; }

  std::string project;
  std::string version;
  int32_t pieceSize = 0;
  std::vector<File> files;

private:
  ~ZedZepStatus() = default;
};

// Each path's first file in a model, over views of its paths (the model must outlive the index).
class ZedPathIndex
{
public:
  // Indexes every file of `zep`.
  explicit ZedPathIndex(const ZedZep &zep);
  // The index of the first file with `path`, or SIZE_MAX. The file after the last one found is tried first:
  // manifests that share most of their files list them in the same order.
  size_t find(std::string_view path);
  // Whether some path is listed more than once.
  bool repeated() const { return twice; }

private:
  const std::vector<ZedZep::File> &files;
  std::unordered_map<std::string_view, uint32_t> first;
  bool twice = false;
  size_t next = 0;
};

// Reader flags.
enum : unsigned
{
  ZED_ZEP_PIECES = 1,   // copy "info" "pieces"
  ZED_ZEP_SECTIONS = 2, // keep the named top-level sections
  ZED_ZEP_NO_INFO = 4,  // leave `info` empty: its bytes are not copied
};

// Platforms whose "exe" and "bin" lists are read too; filled by the projects before manifests are read.
extern std::set<std::string> additional_unpack_platforms;

// Loads and parses a manifest file; false (model untouched) when it can't be loaded.
bool zed_parse_zep(const ZePath &path, ZedZep &zep, unsigned flags);
// Parses a manifest held in memory. A failure leaves what was read before it in `zep`.
bool zed_parse_zep_from_buf(const std::vector<char> &bytes, ZedZep &zep, unsigned flags);
// The version 2 pass over a decoded tree: tags from `zepDict` "tags", files from `info` "files".
bool parseZepFiles2(const ZeParserVal &info, const ZeParserVal &zepDict, ZedZep &zep);
