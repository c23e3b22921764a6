// Looking keys up: the main and case-insensitive maps, run-time keys, the full table, missing keys and plural forms.
#include "locInternal.h"

#include <debug/kor_log.h>
#include <localization/kor_localization.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_direct.h>
#include <util/kor_fastStrMap.h>

#include <algorithm>
#include <stdint.h>
#include <string.h>

namespace
{
// Run-time key -> text; the map holds copies of both, each an allocator block, so a text's two low bits are clear.
FastStrStrMap &rt_loc()
{
  static FastStrStrMap addRtLoc(strmem, false);
  return addRtLoc;
}

// Hashes of the keys already reported missing, sorted.
kor::Vector<uint32_t> &missing_loc_keys()
{
  static kor::Vector<uint32_t> keys{kor::MemPtrAllocator(midmem)};
  return keys;
}

LocNameMap &fake_loc_keys()
{
  static LocNameMap fakeLocKeys;
  return fakeLocKeys;
}

constexpr uintptr_t RT_TEXT_BITS = 3;

// The case-insensitive way goes through two steps: the lower-cased key gives an id in mapCI, and
// mapCItoCS turns that into the main id. If "Menu" has id 5 and "MENU" id 9, both are found as 5,
// the first one added.
int main_key_id(const LocalizationTable &t, const char *key, bool ci)
{
  if (!ci) return t.map.getNameId(key);
  size_t len = strlen(key);
  char small[256];
  // Keys of up to 255 characters fit the stack buffer with their NUL; longer ones use a temporary
  // block, freed below.
  char *lower = len < sizeof small ? small : (char *)tmpmem->alloc(len + 1);
  memcpy(lower, key, len + 1);
  kd_strlwr(lower);
  int ciId = t.mapCI.getNameId(lower, len);
  if (lower != small) tmpmem->free(lower);
  return ciId < 0 ? -1 : t.mapCItoCS[ciId];
}

// The main table comes first, so a run-time text shows only for keys the main table lacks.
// Run-time keys are matched as given, even when `ci` is set.
LocalizedTextEntry *find_entry(const char *key, bool ci)
{
  if (!key || !*key || !locTable) return nullptr;
  int id = main_key_id(*locTable, key, ci);
  // The handle is the address of the table slot, not of the text, so it still finds the text after
  // rebuild_str_table has moved it.
  if (id >= 0) return (LocalizedTextEntry *)&locTable->table[id];
  // Both low bits mark a run-time text: one at 0x1000 gives the handle 0x1003, and
  // get_localized_text masks the bits off again.
  if (const char *text = rt_loc().getStrId(key)) return (LocalizedTextEntry *)(uintptr_t(text) | RT_TEXT_BITS);
  return nullptr;
}

// FNV-1 of the key's bytes.
uint32_t key_hash(const char *key)
{
  uint32_t h = 2166136261u;
  for (const unsigned char *p = (const unsigned char *)key; *p; p++) h = (h * 16777619u) ^ *p;
  return h;
}

// True the first time a key (by its hash) is asked for.
bool should_report_missing_key(const char *key)
{
  LocLock lock;
  kor::Vector<uint32_t> &keys = missing_loc_keys();
  uint32_t h = key_hash(key);
  // Inserting at the lower bound keeps the list sorted for the next search. Only hashes are kept,
  // so a key whose hash equals an earlier one's counts as reported.
  uint32_t *at = std::lower_bound(keys.begin(), keys.end(), h);
  if (at != keys.end() && *at == h) return false;
  keys.insert(at, h);
  return true;
}

bool is_missing(const LocalizedTextEntry *entry, const char *key)
{
  // Nothing counts as missing while there is no table, so early lookups neither log nor fill the
  // list of reported keys.
  return !entry && key && *key && locTable;
}
} // namespace

void reset_fake_loc_keys()
{
  fake_loc_keys().reset(false);
}

LocalizedTextEntry *get_localized_text_id(const char *key, bool ci)
{
  LocalizedTextEntry *entry = find_entry(key, ci);
  if (!is_missing(entry, key) || !loc_missing_key_report_enabled()) return entry;
  // The reported list is shared with get_optional_localized_text_id: a key first missed there has
  // had its debug line and raises no error here.
  if (should_report_missing_key(key)) logerr("[LANG] error: no key '%s' in localization table", key);
  return nullptr;
}

LocalizedTextEntry *get_optional_localized_text_id(const char *key, bool ci)
{
  LocalizedTextEntry *entry = find_entry(key, ci);
  if (is_missing(entry, key) && should_report_missing_key(key)) logdbg("[LANG] no key '%s' in localization table", key);
  return entry;
}

LocalizedTextEntry *get_localized_text_id_silent(const char *key, bool ci)
{
  return find_entry(key, ci);
}

const char *get_localized_text(LocalizedTextEntry *entry)
{
  if (!entry || !locTable) return "";
  uintptr_t bits = uintptr_t(entry);
  // A table slot holds a pointer and is aligned, so its address has these bits clear and can't be
  // taken for a run-time text.
  if (bits & RT_TEXT_BITS) return (const char *)(bits & ~RT_TEXT_BITS);
  const char *text = *(char **)entry;
  return text ? text : "";
}

// Looks at the main table only: a run-time key does not count, while a key whose text is null
// does.
bool does_localized_text_exist(const char *key, bool ci)
{
  return key && *key && locTable && main_key_id(*locTable, key, ci) >= 0;
}

const char *get_localized_text_for_lang_id(const char *key, int lang_id)
{
  if (!key || !*key || !locTable) return nullptr;
  const LocalizationTable &t = *locTable;
  int langs = t.fullLangs.nameCount();
  int id = t.mapFull.getNameId(key);
  if (id < 0 || lang_id < 0 || lang_id >= langs) return nullptr;
  // Each key has one row with a slot per language: with 3 languages, key 4 and language 1 are at 4
  // * 3 + 1 = 13. The result is null if no text was loaded there.
  return t.tableFull[size_t(id) * langs + lang_id];
}

const char *get_localized_text_for_lang(const char *key, const char *lang)
{
  int langId = getLangId(lang);
  return langId < 0 ? nullptr : get_localized_text_for_lang_id(key, langId);
}

const char *get_fake_loc_for_missing_key(const char *key)
{
  if (!key) return nullptr;
  LocLock lock;
  LocNameMap &keys = fake_loc_keys();
  // The returned text is the map's own copy of the key, so it does not depend on the caller's
  // buffer; reset_fake_loc_keys clears it.
  return keys.getName(keys.addNameId(key));
}

// Both lists run in key id order, so entry i of one belongs to entry i of the other. The pointers
// belong to the table.
void get_all_localization(kor::Vector<const char *> &loc_keys, kor::Vector<const char *> &loc_texts)
{
  loc_keys.clear();
  loc_texts.clear();
  if (!locTable) return;
  const LocalizationTable &t = *locTable;
  for (int id = 0; id < t.map.nameCount(); id++)
  {
    loc_keys.push_back(t.map.getName(id));
    loc_texts.push_back(t.table[id] ? t.table[id] : "");
  }
}

int get_plural_form_id(int n)
{
  return locTable && locTable->pluralForm ? locTable->pluralForm(n) : -1;
}

int get_plural_form_id_for_lang(const char *lang, int n)
{
  int langId = getLangId(lang);
  // A valid id implies that the table exists, since getLangId gives -1 without one.
  if (langId < 0 || size_t(langId) >= locTable->fullLangPluralForms.size()) return -1;
  return locTable->fullLangPluralForms[langId](n);
}

int getLangId(const char *lang)
{
  if (!lang || !*lang || !locTable) return -1;
  return locTable->fullLangs.getNameId(lang);
}

const char *getLangById(int id)
{
  if (!locTable || id < 0 || id >= locTable->fullLangs.nameCount()) return nullptr;
  return locTable->fullLangs.getName(id);
}

void add_rta_localized_key_text(const char *key, const char *text)
{
  if (!key) return;
  // A key the main table already has is ignored, as find_entry would never reach its run-time
  // text.
  if (loc_table().map.getNameId(key) >= 0) return;
  rt_loc().addStrId(key, const_cast<char *>(text));
}

void clear_rta_localization()
{
  rt_loc().reset(false);
}
