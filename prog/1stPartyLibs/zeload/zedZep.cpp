// The manifest model and its client snapshot.
#include <zeload/zedUtils.h>
#include <zeload/zedZep.h>

#include <zenmo2/zeSessionStrings.h>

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

bool ZedZep::File::inPackTags(const ZeStr::StringISet &tagSet) const
{
  const ZeStr::StringISet &small = tagSet.size() < tags.size() ? tagSet : tags;
  const ZeStr::StringISet &large = &small == &tags ? tagSet : tags;
  for (const std::string &tag : small)
    if (large.count(tag)) return true;
  return false;
}

void ZedZepStatus::File::init(const ZedZep::File &file)
{
  path = file.path;
  hash = file.hash;
  size = file.size;
  unpackedSize = file.unpackable ? file.unpackedSize : file.size;
  unpackable = file.unpackable;
  unpackType = file.unpackType;
  status = file.status;
  tags = file.tags;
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
    if (file.unpackable) unpacked += file.zipPaths.size();

  files.clear();
  files.resize(zep.files.size() + unpacked);
  for (size_t i = 0; i < zep.files.size(); i++) files[i].init(zep.files[i]);

  size_t next = zep.files.size();
  for (size_t i = 0; i < zep.files.size(); i++)
  {
    const ZedZep::File &file = zep.files[i];
    if (!file.unpackable) continue;
    for (const std::string &zipPath : file.zipPaths) files[next++].init(ZePath(zipPath), i, file.status);
  }
}
