// The manifest model, its index of paths and its client snapshot.
#include <zeload/zedUtils.h>
#include <zeload/zedZep.h>

#include <zenmo2/zeSessionStrings.h>

// Looks files up by path, keeps content hashes as packed bytes where their text allows it, and
// flattens a manifest into a status list. The index stores positions in the file list as it stood
// at construction, so changing that list calls for a new index. A file's tags, zip paths and
// unpackable hash text sit in an Extra that is allocated on first write; readers get empty values
// until then. ZedZepStatus::init copies the files first, then appends an entry per zip path that
// points back to its archive by index.
ZedPathIndex::ZedPathIndex(const ZedZep &zep) : files(zep.files)
{
  first.reserve(files.size());
  for (uint32_t i = 0; i < files.size(); i++)
    if (!first.emplace(files[i].path.str(), i).second) twice = true;
}

// Lookups in manifest order cost one comparison each. With paths a, b, a the shortcut would answer
// 2 for an "a" asked after "b", where the map holds 0, so a repeat turns it off. A miss returns
// SIZE_MAX and leaves `next` in place.
size_t ZedPathIndex::find(std::string_view path)
{
  // Without repeated paths the file after the last one found, when it has the path, is the first with it.
  if (!twice && next < files.size() && files[next].path.str() == path) return next++;
  auto it = first.find(path);
  if (it == first.end()) return SIZE_MAX;
  next = size_t(it->second) + 1;
  return it->second;
}

void ZedZep::reset()
{
  project.clear();
  version.clear();
  name.clear();
  packs.clear();
  pieceLength = 0;
  files.clear();
  tagFiles.clear();
  info.clear();
  pieces.clear();
  sections.clear();
  folder = ZePath();
}

ZedZep::File::File(const File &other)
    : path(other.path), size(other.size), mtime(other.mtime), unpackedSize(other.unpackedSize),
      unpackType(other.unpackType), status(other.status), presenceState(other.presenceState),
      extraDownload(other.extraDownload), unpackable(other.unpackable), inPack(other.inPack),
      ignorable(other.ignorable), hexHash(other.hexHash), digest(other.digest),
      more(other.more ? std::make_unique<Extra>(*other.more) : nullptr)
{
}

ZedZep::File &ZedZep::File::operator=(const File &other)
{
  // The temporary selects the move assignment; without one this would call itself endlessly.
  // Copying first also leaves this file intact if an allocation throws.
  if (this != &other) *this = File(other);
  return *this;
}

ZedZep::File::Extra &ZedZep::File::extra()
{
  if (!more) more = std::make_unique<Extra>();
  return *more;
}

std::string ZedZep::File::hash() const
{
  if (!hexHash) return more ? more->hashText : std::string();
  return ZeStr::hexString(reinterpret_cast<const char *>(digest.data()), digest.size());
}

void ZedZep::File::setHash(std::string_view text)
{
  // Upper-case digits are rejected, so such a hash stays text and keeps its case.
  auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  bool hex = text.size() == digest.size() * 2;
  for (size_t i = 0; hex && i < digest.size(); i++)
  {
    const int high = nibble(text[2 * i]), low = nibble(text[2 * i + 1]);
    hex = high >= 0 && low >= 0;
    // "a7" gives 10 << 4 | 7 = 167.
    if (hex) digest[i] = uint8_t(high << 4 | low);
  }
  hexHash = hex;
  if (hex)
  {
    if (more) more->hashText.clear();
    return;
  }
  // A failed parse may have overwritten the leading bytes already.
  digest = {};
  // An existing Extra is written even for empty text, or hash() would return the old one.
  if (!text.empty() || more) extra().hashText = std::string(text);
}

void ZedZep::File::setDigest(std::string_view bytes)
{
  if (bytes.size() != digest.size())
  {
    setHash(ZeStr::hexString(bytes.data(), bytes.size()));
    return;
  }
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  hexHash = true;
  if (more) more->hashText.clear();
}

bool ZedZep::File::sameHash(const File &other) const
{
  if (hexHash && other.hexHash) return digest == other.digest;
  // Two files with empty hash text compare equal.
  return hash() == other.hash();
}

const ZeStr::StringISet &ZedZep::File::tags() const
{
  static const ZeStr::StringISet none;
  return more ? more->tags : none;
}

bool ZedZep::File::addTag(const std::string &tag)
{
  return extra().tags.insert(tag).second;
}

const std::vector<std::string> &ZedZep::File::zipPaths() const
{
  static const std::vector<std::string> none;
  return more ? more->zipPaths : none;
}

void ZedZep::File::addZipPath(std::string zipPath)
{
  extra().zipPaths.push_back(std::move(zipPath));
}

bool ZedZep::File::inPackTags(const ZeStr::StringISet &tagSet) const
{
  const ZeStr::StringISet &own = tags();
  // Walks the smaller set and looks up in the larger; an untagged file matches nothing.
  const ZeStr::StringISet &small = tagSet.size() < own.size() ? tagSet : own;
  const ZeStr::StringISet &large = &small == &own ? tagSet : own;
  for (const std::string &tag : small)
    if (large.count(tag)) return true;
  return false;
}

void ZedZepStatus::File::init(const ZedZep::File &file)
{
  path = file.path;
  hash = file.hash();
  size = file.size;
  unpackedSize = file.unpackable ? file.unpackedSize : file.size;
  unpackable = file.unpackable;
  unpackType = file.unpackType;
  status = file.status;
  tags = file.tags();
  tagNames.clear();
  tagNames.reserve(tags.size());
  for (const std::string &tag : tags) tagNames.push_back(tag.c_str());
}

void ZedZepStatus::File::init(const ZePath &unpackedPath, unsigned long zipIndex, IZenmo2ZepFile::Status archiveStatus)
{
  path = unpackedPath;
  status = archiveStatus;
  zipIdx = int32_t(zipIndex);
}

bool ZedZepStatus::File::isInPack(const char *pack) const
{
  if (!pack || !*pack) return false;
  return tags.count(get_pack_tag(pack)) != 0;
}

IZenmo2Strings *ZedZepStatus::File::getPacks() const
{
  std::set<std::string> names;
  for (const std::string &tag : tags)
  {
    const char *name = get_pack_name(tag.c_str());
    if (!name) continue;
    std::string lower(name);
    for (char &c : lower)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    names.insert(std::move(lower));
  }
  // Null, not an empty list, means no tag yielded a pack name.
  if (names.empty()) return nullptr;
  return new ZeSessionStrings(std::vector<std::string>(names.begin(), names.end()));
}

void ZedZepStatus::init(const ZedZep &zep)
{
  project = zep.project;
  version = zep.version;
  pieceSize = zep.pieceLength;

  size_t unpacked = 0;
  for (const ZedZep::File &file : zep.files)
    if (file.unpackable) unpacked += file.zipPaths().size();

  // Clearing first makes every entry new: the zip path init sets only three fields and would
  // otherwise leave old hashes or tags behind.
  files.clear();
  files.resize(zep.files.size() + unpacked);
  for (size_t i = 0; i < zep.files.size(); i++) files[i].init(zep.files[i]);

  // With three files, the second unpackable with two zip paths, entries 3 and 4 get zipIdx 1. This
  // loop must skip the same files as the count above, or it writes past the end.
  size_t next = zep.files.size();
  for (size_t i = 0; i < zep.files.size(); i++)
  {
    const ZedZep::File &file = zep.files[i];
    if (!file.unpackable) continue;
    for (const std::string &zipPath : file.zipPaths()) files[next++].init(ZePath(zipPath), i, file.status);
  }
}
