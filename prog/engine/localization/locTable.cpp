// The process-wide localization table: its lock, its parse receiver, the file loaders, packing and shutdown.
#include "locInternal.h"

#include <debug/kor_log.h>
#include <localization/kor_localization.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_critsec.h>
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_files.h>

#include <string.h>
#include <utility>

LocalizationTable *locTable = nullptr;
// Null before the first lock and again after shutdown_localization; the next LocLock creates a new
// one.
static WinCritSec *locCs = nullptr;

namespace
{
// Every loaded text, packed one after another with its NUL.
struct StrTable
{
  char *data = nullptr;
  uint32_t size = 0;

  ~StrTable() { strmem->free(data); }
  // A table entry is either its own inimem block or a pointer into this block, and this test tells
  // which. With data at 1000 and size 20, addresses 1000 to 1019 are inside.
  bool holds(const char *p) const { return data && p >= data && p < data + size; }
};
StrTable locStrTable;
OwnedText lastFileName;

// Frees a text block unless it lies in the packed block.
void free_text(char *text)
{
  if (text && !locStrTable.holds(text)) inimem->free(text);
}

// Connects the parser to a table. Keys arrive in a temporary buffer that is registered and freed
// in onKeyProcessed; values are written straight into the block the table keeps.
class LocTableParserCB final : public ICsvParserCB
{
public:
  explicit LocTableParserCB(LocalizationTable *t) : locTbl(t) {}

  void allocateColumns(int) override {}
  int getCount(bool full) override { return (full ? locTbl->mapFull : locTbl->map).nameCount(); }
  char *addKey(int, int len) override { return (char *)tmpmem->alloc(size_t(len) + 1); }
  int getKey(const char *key, bool full) override
  {
    return key ? (full ? locTbl->mapFull : locTbl->map).getNameId(key) : -1;
  }
  void onKeyProcessed(int, char *data, bool full) override
  {
    LocalizationTable &t = *locTbl;
    if (full)
    {
      // Grows the table by whole rows: key id 4 with 3 languages needs 5 * 3 = 15 slots.
      size_t need = size_t(t.mapFull.addNameId(data) + 1) * size_t(t.fullLangs.nameCount());
      if (t.tableFull.size() < need) t.tableFull.resize(need);
    }
    else
    {
      int id = t.map.addNameId(data);
      if (t.table.size() < size_t(id) + 1) t.table.resize(size_t(id) + 1);
      // Lower-cases the buffer in place, so the main map must have taken the key before this.
      kd_strlwr(data);
      int ciCount = t.mapCI.nameCount();
      // An id equal to the old count means a new name. Only then is an entry added, which keeps
      // mapCItoCS in step with the ids of mapCI and lets the first spelling win.
      if (t.mapCI.addNameId(data) == ciCount) t.mapCItoCS.push_back(id);
    }
    tmpmem->free(data);
  }
  char *addValue(int id, int size, int lang_idx) override
  {
    LocalizationTable &t = *locTbl;
    // A negative language index means the main table.
    char *&entry = lang_idx < 0 ? t.table[id] : t.tableFull[size_t(id) * t.fullLangs.nameCount() + lang_idx];
    // A key loaded again drops its old text here; one inside the packed block stays there until
    // the next packing.
    free_text(entry);
    entry = (char *)inimem->alloc(size_t(size) + 1);
    return entry;
  }
  void onValueProcessed(int, char *) override {}
  void reserve(int rows) override
  {
    if (rows > 0) locTbl->tableFull.reserve(size_t(rows) * locTbl->fullLangs.nameCount());
  }

private:
  LocalizationTable *locTbl;
};
} // namespace

LocLock::LocLock()
{
  if (!locCs) locCs = new WinCritSec;
  locCs->lock();
}

LocLock::~LocLock()
{
  // The lock is already gone when shutdown_localization, which deletes it, leaves its own scope.
  if (locCs) locCs->unlock();
}

OwnedText::~OwnedText()
{
  strmem->free(text);
}

void OwnedText::set(const char *t)
{
  if (t == text) return;
  // Copies before freeing, so the new text may point into the old one.
  char *copy = str_dup(t, strmem);
  strmem->free(text);
  text = copy;
}

char *read_whole_file(const char *name, IMemAlloc *mem, int extra, int &len)
{
  file_ptr_t fp = name && *name ? kf_open(name, KF_READ) : nullptr;
  if (!fp) return nullptr;
  int64_t size = kf_length(fp);
  // The limit keeps size plus extra within an int: with 2 extra bytes, the largest file is
  // 2147483645 bytes.
  char *text = size >= 0 && size <= INT32_MAX - extra ? (char *)mem->tryAlloc(size_t(size) + size_t(extra)) : nullptr;
  // A short read counts as a failure, so callers never get a partly filled block.
  if (text && kf_read(fp, text, int(size)) != int(size))
  {
    mem->free(text);
    text = nullptr;
  }
  kf_close(fp);
  len = text ? int(size) : 0;
  return text;
}

char *read_loc_file(const char *name, int &len)
{
  char *text = read_whole_file(name, tmpmem, 2, len);
  if (!text) return nullptr;
  // Fills the two spare bytes: a file of 100 bytes gets the line feed at 100 and the NUL at 101,
  // and len becomes 101. The last row thus ends in a line feed even if the file has none.
  text[len++] = '\n';
  text[len] = 0;
  set_last_loc_file_name(name);
  return text;
}

LocalizationTable::LocalizationTable()
    : table(kor::MemPtrAllocator(inimem)), mapCItoCS(kor::MemPtrAllocator(midmem)),
      tableFull(kor::MemPtrAllocator(inimem)), fullLangPluralForms(kor::MemPtrAllocator(midmem))
{
}

bool LocalizationTable::loadCsvV2(char *text, int len, int col)
{
  LocLock lock;
  LocTableParserCB cb(this);
  return parseCsvV2(text, len, col, &cb, true);
}

bool LocalizationTable::loadCsvV2Full(char *text, int len, kor::Span<const int> cols)
{
  LocLock lock;
  LocTableParserCB cb(this);
  return parseCsvV2Full(text, len, cols, &cb, true);
}

bool LocalizationTable::loadCsv(char *text, int len, int col)
{
  LocLock lock;
  LocTableParserCB cb(this);
  return parseCsvV2(text, len, col, &cb, false);
}

LocalizationTable &loc_table()
{
  if (!locTable) locTable = new LocalizationTable;
  return *locTable;
}

void set_last_loc_file_name(const char *name)
{
  lastFileName.set(name && *name ? name : nullptr);
  // Borrows the copy held by lastFileName, so it has to be set again whenever that copy changes.
  LocalizationTable::lastFileNameForDebug = lastFileName.get();
}

bool load_loc_column(char *text, int len, const char *lang)
{
  LocalizationTable &t = loc_table();
  int col = t.getColForLang(text, len, lang);
  // A file without the wanted language falls back to the default language's column, then to column
  // 0: asked for French, a file with only English and Russian gives English by default.
  if (col < 0) col = t.getColForLang(text, len, get_default_lang());
  if (col < 0) col = 0;
  return t.loadCsvV2(text, len, col);
}

// Measures all texts, then copies them into one new block and points the entries there. Text
// pointers handed out earlier become invalid, while handles to table slots stay good.
void rebuild_str_table()
{
  LocalizationTable &t = loc_table();
  size_t total = 0;
  for (const char *s : t.table)
    if (s) total += strlen(s) + 1;
  for (const char *s : t.tableFull)
    if (s) total += strlen(s) + 1;

  char *block = total ? (char *)strmem->alloc(total) : nullptr;
  char *pos = block;
  auto pack = [&pos](char *&entry)
  {
    if (!entry) return;
    size_t n = strlen(entry) + 1;
    memcpy(pos, entry, n);
    // Frees only texts with a block of their own; those in the old packed block go with it below.
    free_text(entry);
    entry = pos;
    pos += n;
  };
  for (char *&s : t.table) pack(s);
  for (char *&s : t.tableFull) pack(s);
  // The old block can go only now, because entries packed last time were copied out of it.
  strmem->free(locStrTable.data);
  locStrTable.data = block;
  locStrTable.size = uint32_t(total);
}

void set_full_table_languages(kor::Span<const char *const> langs)
{
  LocalizationTable &t = loc_table();
  // A copy of the old names, needed because the reset below clears them while the texts are still
  // laid out by the old indices.
  LocNameMap old;
  for (int l = 0; l < t.fullLangs.nameCount(); l++) old.addNameId(t.fullLangs.getName(l));

  // A language listed twice keeps its first index and its one rule.
  t.fullLangs.reset(false);
  t.fullLangPluralForms.clear();
  for (const char *lang : langs)
  {
    int count = t.fullLangs.nameCount();
    // Adds a rule only for a new name, so that rule i belongs to language i.
    if (t.fullLangs.addNameId(lang) == count) t.fullLangPluralForms.push_back(get_plural_form_function_for_lang(lang));
  }

  int oldCount = old.nameCount(), newCount = t.fullLangs.nameCount();
  bool same = oldCount == newCount;
  for (int l = 0; same && l < oldCount; l++) same = strcmp(old.getName(l), t.fullLangs.getName(l)) == 0;
  // The same names in the same order leave every slot where it is.
  if (same) return;

  // Another list: each loaded text moves to its language's new index; texts of languages no longer listed go.
  size_t keys = size_t(t.mapFull.nameCount());
  kor::Vector<char *> moved{kor::MemPtrAllocator(inimem)};
  moved.resize(keys * newCount);
  for (int l = 0; l < oldCount; l++)
  {
    int to = t.fullLangs.getNameId(old.getName(l));
    for (size_t k = 0; k < keys; k++)
    {
      char *text = t.tableFull[k * oldCount + l];
      // Going from English, French to French, German, the French text of key 2 moves from slot 2 *
      // 2 + 1 = 5 to 2 * 2 + 0 = 4, and the English one is freed.
      if (to >= 0)
        moved[k * newCount + to] = text;
      else
        free_text(text);
    }
  }
  t.tableFull = std::move(moved);
}

void shutdown_localization()
{
  LocLock lock;
  if (LocalizationTable *t = locTable)
  {
    // Must run before the packed block is freed, since free_text uses its range to tell which
    // texts have their own block.
    for (char *&s : t->table) free_text(std::exchange(s, nullptr));
    for (char *&s : t->tableFull) free_text(std::exchange(s, nullptr));
    strmem->free(locStrTable.data);
    locStrTable.data = nullptr;
    locStrTable.size = 0;
    locTable = nullptr;
    delete t;
  }
  reset_fake_loc_keys();
  // Clearing locCs first makes the destructor of `lock` skip its unlock, so the section is
  // unlocked here by hand before it is deleted.
  WinCritSec *cs = std::exchange(locCs, nullptr);
  cs->unlock();
  delete cs;
}
