// Adding single files to the localization table, in the current and the first-generation form.
#include "locInternal.h"

#include <ioSys/kor_memIo.h>
#include <localization/kor_localization.h>
#include <memory/kor_memBase.h>

// A language given by the caller wins over the override, and "English" comes last.
static const char *default_load_lang(const char *lang)
{
  if (lang) return lang;
  return is_default_lang_override_set() ? get_default_lang() : "English";
}

bool load_localization_table_from_csv_V2(const char *file_name, const char *lang)
{
  LocLock lock;
  // Creates the table before the file is read, so it exists even when the load fails, and later
  // lookups can count keys as missing.
  loc_table();
  int len = 0;
  char *text = read_loc_file(file_name, len);
  if (!text) return false;
  bool ok = load_loc_column(text, len, default_load_lang(lang));
  tmpmem->free(text);
  if (ok) rebuild_str_table();
  return ok;
}

// Takes the column as given and reads the first line as data, since loadCsv skips no header. The
// texts stay in their own blocks until something calls rebuild_str_table.
bool load_localization_table_from_csv(const char *file_name, int col)
{
  LocLock lock;
  LocalizationTable &t = loc_table();
  int len = 0;
  char *text = read_loc_file(file_name, len);
  if (!text) return false;
  bool ok = t.loadCsv(text, len, col);
  tmpmem->free(text);
  return ok;
}

// The stream forms read the stream's bytes in place, as they are.
bool load_localization_table_from_csv_V2(MemGeneralLoadCB *stream, const char *lang)
{
  if (!stream) return false;
  LocLock lock;
  loc_table();
  bool ok = load_loc_column(const_cast<char *>(stream->data()), stream->size(), default_load_lang(lang));
  // Packing follows a successful load only; it gives every text in both tables a new address.
  if (ok) rebuild_str_table();
  return ok;
}

bool load_localization_table_from_csv(MemGeneralLoadCB *stream, int col)
{
  if (!stream) return false;
  LocLock lock;
  return loc_table().loadCsv(const_cast<char *>(stream->data()), stream->size(), col);
}
