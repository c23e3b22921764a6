// What the localization sources share: the lock, whole-file reads and the process-wide table.
#pragma once

#include <localization/kor_locTable.h>

class IMemAlloc;

// Holds the localization lock locCs (recursive, created on first use) for the scope.
class LocLock
{
public:
  LocLock();
  ~LocLock();
  LocLock(const LocLock &) = delete;
  LocLock &operator=(const LocLock &) = delete;
};
// Frees the lock; the caller holds it once and nothing else may.
void destroy_loc_lock();

// The file's bytes in a block of `mem` with `extra` bytes of room behind them; null when the file can't be opened
// or read whole.
char *read_whole_file(const char *name, IMemAlloc *mem, int extra, int &len);

// The process-wide table; null until first use and after shutdown_localization.
extern LocalizationTable *locTable;
