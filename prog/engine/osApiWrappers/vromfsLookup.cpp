// Image lookups of the file layer, answered by the image mount table.
#include "vromfsLookup.h"

#include <osApiWrappers/kor_vromfs.h>

#include <cstring>

bool vromfs_find_file(const char *name, VromfsLookup how, VromfsHit &hit)
{
  VirtualRomFsData *fs = nullptr;
  kor::Span<const char> found =
      how == VromfsLookup::BASE_PATHS ? vromfs_get_file_data(name, &fs) : vromfs_get_file_data_one(name, nullptr);
  if (!found.data()) return false;

  hit = VromfsHit();
  hit.vrom = fs;
  hit.size = int(found.size());
  if (fs)
  {
    hit.firstPriority = fs->firstPriority != 0;
    hit.mtime = fs->mtime;
    auto *pack = static_cast<VirtualRomFsPack *>(fs);
    if (pack->isValid())
    {
      hit.packPath = pack->getFilePath();
      hit.packOffset = int64_t(intptr_t(found.data()));
      hit.backed = pack->backedMark != 0;
      return true;
    }
  }
  hit.data = found.data();
  return true;
}

void vromfs_release_hit()
{
  VromReadHandle::lock.unlockRead();
}
