// The in-memory reader pool: claiming and releasing entries, inline "b64://" content and readers on image entries.
#include "romFileReader.h"

#include "vromfsLookup.h"

#include <osApiWrappers/kor_critsec.h>
#include <util/kor_base64.h>

#include <cstdlib>
#include <cstring>

RomFileReader RomFileReader::rdPool[RomFileReader::POOL_SIZE];

WinCritSec &RomFileReader::critSec()
{
  static WinCritSec cs;
  return cs;
}

RomFileReader *RomFileReader::claim()
{
  WinAutoLock lock(critSec());
  for (RomFileReader &r : rdPool)
    if (r.size < 0)
    {
      r.size = 0;
      return &r;
    }
  return nullptr;
}

void RomFileReader::unclaim()
{
  WinAutoLock lock(critSec());
  *this = RomFileReader();
}

void RomFileReader::close()
{
  WinAutoLock lock(critSec());
  if (!inPool() || size < 0) return;
  if (ownsData()) free(const_cast<char *>(data));
  FILE *pack = fp;
  *this = RomFileReader();
  if (pack) kf_close(pack);
}

// Decodes the Base64 text of "b64://TEXT[.ext]" into a malloc block (null when empty); false for a text outside the
// alphabet.
static bool decode_inline(const char *name, char **out, int *size)
{
  const char *text = name + 6;
  const char *dot = strchr(text, '.');
  size_t len = dot ? size_t(dot - text) : strlen(text);

  Base64 codec;
  if (dot)
  {
    char *cut = (char *)malloc(len + 1);
    if (!cut) return false;
    memcpy(cut, text, len);
    cut[len] = 0;
    codec = cut;
    free(cut);
  }
  else
    codec = text;

  *out = nullptr;
  *size = 0;
  int room = codec.decodeLength();
  if (room <= 0) return true;
  unsigned char *bytes = (unsigned char *)malloc(size_t(room));
  if (!bytes) return true;
  int n = codec.decode(bytes);
  if (n < 0)
  {
    free(bytes);
    return false;
  }
  *out = (char *)bytes;
  *size = n;
  return true;
}

int inline_content_length(const char *name)
{
  char *bytes;
  int size;
  if (!decode_inline(name, &bytes, &size)) return -1;
  free(bytes);
  return size;
}

file_ptr_t open_inline_reader(const char *name)
{
  RomFileReader *r = RomFileReader::claim();
  if (!r) return nullptr;
  char *bytes;
  int size;
  if (!decode_inline(name, &bytes, &size))
  {
    r->unclaim();
    return nullptr;
  }
  WinAutoLock lock(RomFileReader::critSec()); // claim() reads every entry's size
  r->data = bytes;
  r->size = size;
  r->pos = 0;
  r->fp = nullptr;
  r->base = RomFileReader::INLINE_MARK;
  r->vrom = nullptr;
  return r->handle();
}

// The pack file is opened while the lookup's hold keeps the image (and its path) in place; the hold is released
// before the pool lock is taken and before the open hook runs, so that no thread waits for a lock, or runs outside
// code, while it keeps a shared hold that a waiting writer must see released.
file_ptr_t open_image_reader(const VromfsHit &hit)
{
  FILE *fp = nullptr;
  int64_t offset = 0;
  if (hit.packPath)
  {
    fp = hit.backed ? nullptr : fopen(hit.packPath, "rb");
    if (!fp)
    {
      vromfs_release_hit();
      return nullptr;
    }
    offset = hit.packOffset < 0 ? 0 : hit.packOffset;
    fseeko(fp, offset, SEEK_SET);
  }
  vromfs_release_hit();

  RomFileReader *r = RomFileReader::claim();
  if (!r)
  {
    if (fp) fclose(fp);
    return nullptr;
  }
  {
    WinAutoLock lock(RomFileReader::critSec()); // claim() reads every entry's size
    r->data = fp ? nullptr : hit.data;
    r->size = hit.size;
    r->fp = fp;
    r->base = uint32_t(offset);
    r->pos = 0;
    r->vrom = hit.vrom;
  }
  if (fp && kor_on_file_open) kor_on_file_open(hit.packPath, fp, 1);
  return r->handle();
}
