// Search of one real folder named exactly as given, for callers that already hold a real path.
#pragma once

#include <osApiWrappers/kor_findFiles.h>

enum class FolderSearch
{
  // The first entry is in the record.
  FOUND,
  // The folder was read and holds no matching entry.
  EMPTY,
  // The folder could not be opened, its path does not fit, or every reader is in use.
  FAILED,
};

enum : uint32_t
{
  // A search record's filter bit, above the attribute bits a caller can pass: see kd_find_first_names_only.
  KD_FIND_NAMES_ONLY = 0x100,
};

// kd_find_first for listings that read only the names and the folder bit: an entry is examined only when the folder
// doesn't tell its type, so the sizes and times of the others read as unknown.
bool kd_find_first_names_only(const char *mask, char attr_filter, alefind_t *find);

// Starts a search of `folder` (never normalised, never tried through the base paths) for the entries whose names
// fit `name_mask`; after FOUND, kd_find_next and kd_find_close go on with it as with any single search.
FolderSearch kd_find_first_in_real_folder(const char *folder, const char *name_mask, char attr_filter, alefind_t *find);
