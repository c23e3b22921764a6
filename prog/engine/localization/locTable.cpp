// The process-wide localization table: its lock, its parse receiver, the loaders and the packing of texts.
#include "locInternal.h"

#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_critsec.h>
#include <osApiWrappers/kor_files.h>

LocalizationTable *locTable = nullptr;
static WinCritSec *locCs = nullptr;

LocLock::LocLock()
{
  if (!locCs) locCs = new WinCritSec;
  locCs->lock();
}

LocLock::~LocLock()
{
  if (locCs) locCs->unlock();
}

void destroy_loc_lock()
{
  WinCritSec *cs = locCs;
  locCs = nullptr;
  cs->unlock();
  delete cs;
}

char *read_whole_file(const char *name, IMemAlloc *mem, int extra, int &len)
{
  file_ptr_t fp = name && *name ? kf_open(name, KF_READ) : nullptr;
  if (!fp) return nullptr;
  int64_t size = kf_length(fp);
  char *text = size >= 0 && size <= INT32_MAX - extra ? (char *)mem->tryAlloc(size_t(size) + size_t(extra)) : nullptr;
  if (text && kf_read(fp, text, int(size)) != int(size))
  {
    mem->free(text);
    text = nullptr;
  }
  kf_close(fp);
  len = text ? int(size) : 0;
  return text;
}

LocalizationTable::LocalizationTable()
    : table(kor::MemPtrAllocator(inimem)), mapCItoCS(kor::MemPtrAllocator(midmem)),
      tableFull(kor::MemPtrAllocator(inimem)), fullLangPluralForms(kor::MemPtrAllocator(midmem))
{
}
