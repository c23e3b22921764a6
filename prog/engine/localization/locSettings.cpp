// Start-up of the localization tables from the localization settings block, and the settings the lookups read.
#include "locInternal.h"

#include <debug/kor_kernelHooks.h>
#include <debug/kor_log.h>
#include <ioSys/kor_dataBlock.h>
#include <localization/kor_localization.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_platform.h>

const DataBlock &loc_sub_block(const DataBlock &blk, const char *name)
{
  int id = blk.getNameId(name);
  const DataBlock *child = id >= 0 ? blk.getBlockByName(id) : nullptr;
  // Returning the shared empty block lets callers chain lookups without null checks, and lets them
  // detect a missing block by comparing addresses.
  return child ? *child : DataBlock::emptyBlock;
}

bool loc_missing_key_report_enabled()
{
  const DataBlock *settings = kgs_get_settings();
  // The report is on by default; only an L10nMsg set to false in the debug block turns it off.
  return !settings || loc_sub_block(*settings, "debug").getBool("L10nMsg", true);
}

// Calls `load` with every "file" string of the block, from last to first when `reverse`.
template <typename F> static void for_each_file(const DataBlock &files, bool reverse, F load)
{
  int fileId = files.getNameId("file");
  int count = int(files.paramCount());
  for (int k = 0; k < count; k++)
  {
    // With 3 parameters the reverse order visits 2, 1, 0. Order matters because a text loaded
    // later replaces an earlier one for the same key and language.
    int i = reverse ? count - 1 - k : k;
    if (fileId >= 0 && files.getParamNameId(i) == fileId && files.getParamType(i) == DataBlock::TYPE_STRING)
      load(files.getStr(i));
  }
}

static bool load_full_table_file(const char *file_name)
{
  LocalizationTable &t = loc_table();
  int len = 0;
  char *text = read_whole_file(file_name, tmpmem, 1, len);
  if (!text) return false;
  set_last_loc_file_name(file_name);

  kor::Vector<int> cols{kor::MemPtrAllocator(tmpmem)};
  for (int l = 0; l < t.fullLangs.nameCount(); l++)
  {
    const char *lang = t.fullLangs.getName(l);
    // Entry l must be the column of language l. A language not found still takes its place with a
    // negative column, so the others keep their indices and the file is loaded all the same.
    cols.push_back(t.getColForLang(text, len, lang));
    if (cols.back() < 0) logerr("Language '%s' not found.", lang);
  }
  bool ok = t.loadCsvV2Full(text, len, cols);
  tmpmem->free(text);
  return ok;
}

// Loads the main table in one language, then the full table if it has files, and packs both at the
// end. The lock is held throughout; it is recursive, so the loaders can take it again.
bool startup_localization_V2(const DataBlock &settings, const char *lang)
{
  LocLock lock;
  LocalizationTable &t = loc_table();
  // A copy: the default language's text lives only until the next resolution.
  OwnedText language;
  language.set(lang ? lang : get_default_lang(settings));

  bool ok = true;
  bool reverse = settings.getBool("reverseLoad", false);
  for_each_file(loc_sub_block(settings, "locTable"), reverse,
                [&](const char *file_name)
                {
                  int len = 0;
                  char *text = read_loc_file(file_name, len);
                  bool loaded = text && load_loc_column(text, len, language.get());
                  tmpmem->free(text);
                  if (!loaded) logerr("can't load localization table from %s", file_name);
                  // One bad file makes the result false but does not stop the files after it.
                  ok = ok && loaded;
                });
  t.pluralForm = get_plural_form_function_for_lang(language.get());

  const DataBlock &fullFiles = loc_sub_block(settings, "locTableFull");
  if (fullFiles.paramCount() > 0)
  {
    const DataBlock &translation = loc_sub_block(settings, "text_translation");
    const DataBlock &platform = loc_sub_block(translation, get_platform_string_id());
    const DataBlock &langs = &platform == &DataBlock::emptyBlock ? translation : platform;
    kor::Vector<const char *> names{kor::MemPtrAllocator(tmpmem)};
    // Every string in the block names a language, whatever its parameter is called. The names
    // point into the settings, and the full table makes its own copies.
    for (uint32_t i = 0; i < langs.paramCount(); i++)
      if (langs.getParamType(i) == DataBlock::TYPE_STRING) names.push_back(langs.getStr(int(i)));
    // Must come before the files: the language list sets both the columns looked up in each header
    // and the width of a row in tableFull.
    set_full_table_languages(names);

    for_each_file(fullFiles, reverse,
                  [&](const char *file_name)
                  {
                    bool loaded = load_full_table_file(file_name);
                    if (!loaded) logerr("can't load full localization table from %s", file_name);
                    ok = ok && loaded;
                  });
  }
  // Packs once after all files, not once per file, and also when some failed, since the others'
  // texts are loaded.
  rebuild_str_table();
  return ok;
}

// Uses the same column for every file and loads them in listed order, ignoring reverseLoad. It
// neither sets the plural rule nor packs the texts.
bool startup_localization(const DataBlock &settings, int col)
{
  LocLock lock;
  LocalizationTable &t = loc_table();
  bool ok = true;
  for_each_file(loc_sub_block(settings, "locTable"), false,
                [&](const char *file_name)
                {
                  int len = 0;
                  char *text = read_loc_file(file_name, len);
                  bool loaded = text && t.loadCsv(text, len, col);
                  tmpmem->free(text);
                  if (!loaded) logerr("can't load localization table from %s", file_name);
                  ok = ok && loaded;
                });
  int fullId = settings.getNameId("locTableFull");
  // A full-table block is only logged; it does not change the result.
  if (fullId >= 0 && settings.getBlockByName(fullId))
    logerr("%s block not supported for %s", "locTableFull", "startup_localization");
  return ok;
}

// Each string parameter is one entry: its name is the key and its value the text.
void add_rta_localized_key_text(const DataBlock &texts)
{
  for (uint32_t i = 0; i < texts.paramCount(); i++)
    if (texts.getParamType(i) == DataBlock::TYPE_STRING)
      add_rta_localized_key_text(texts.getParamName(i), texts.getStr(int(i)));
}
