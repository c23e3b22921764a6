// What the localization sources share: the lock, owned texts, whole-file reads and the process-wide table.
#pragma once

#include <localization/kor_locTable.h>

class IMemAlloc;
class DataBlock;

// Holds the localization lock locCs (recursive, created on first use) for the scope.
class LocLock
{
public:
  LocLock();
  ~LocLock();
  LocLock(const LocLock &) = delete;
  LocLock &operator=(const LocLock &) = delete;
};

// A copy of a text in strmem, or null; freed at the end.
class OwnedText
{
public:
  OwnedText() = default;
  ~OwnedText();
  OwnedText(const OwnedText &) = delete;
  OwnedText &operator=(const OwnedText &) = delete;

  // Null stays null.
  void set(const char *text);
  char *get() const { return text; }

private:
  char *text = nullptr;
};

// The file's bytes in a block of `mem` with `extra` bytes of room behind them; null when the file can't be opened
// or read whole.
char *read_whole_file(const char *name, IMemAlloc *mem, int extra, int &len);

// A localization file as its loaders read it: its bytes, a line feed (counted in len) and a NUL, in tmpmem. Sets
// the last file name on success.
char *read_loc_file(const char *name, int &len);

// The process-wide table; null until first use and after shutdown_localization.
extern LocalizationTable *locTable;
LocalizationTable &loc_table();

// Sets LocalizationTable::lastFileNameForDebug to a copy of the name (null for an empty one).
void set_last_loc_file_name(const char *name);
// Loads the best column for `lang` of a whole file held in `text` (header included) into the main table.
bool load_loc_column(char *text, int len, const char *lang);
// Packs every text of the table into one block.
void rebuild_str_table();
// Sets the languages of the full table; texts already loaded move to their language's new index.
void set_full_table_languages(kor::Span<const char *const> langs);

// Forgets the keys whose display text was asked for.
void reset_fake_loc_keys();

// False when the engine settings turn the missing-key report of get_localized_text_id off.
bool loc_missing_key_report_enabled();

// The named child block, or the shared empty block.
const DataBlock &loc_sub_block(const DataBlock &blk, const char *name);
