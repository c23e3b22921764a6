// Localized texts by key: loading the tables, looking keys up, plural forms, languages and run-time keys.
#pragma once

#include <generic/kor_vector.h>

class DataBlock;
class MemGeneralLoadCB;
// The handle of a found key; read its text at once with get_localized_text.
struct LocalizedTextEntry;

// Loads the files named by the localization settings in `lang` (null: the settings' default language), and the
// full translation table when the settings list one; true when every file loaded.
bool startup_localization_V2(const DataBlock &settings, const char *lang = nullptr);
// Adds one file's column of `lang` (null: the default language) to the table.
bool load_localization_table_from_csv_V2(const char *file_name, const char *lang = nullptr);
bool load_localization_table_from_csv_V2(MemGeneralLoadCB *stream, const char *lang = nullptr);
// The first-generation forms: a fixed column, the header row loaded as a key, no packing.
bool startup_localization(const DataBlock &settings, int col);
bool load_localization_table_from_csv(const char *file_name, int col);
bool load_localization_table_from_csv(MemGeneralLoadCB *stream, int col);
// Frees the tables; missing-key records, run-time keys and the last file name stay.
void shutdown_localization();

// Lookups take no lock and belong to the main thread. A missing key gives null: the first form reports it once
// as an error (unless the engine settings' debug block has L10nMsg false), the second once at debug level.
LocalizedTextEntry *get_localized_text_id(const char *key, bool ci = false);
LocalizedTextEntry *get_optional_localized_text_id(const char *key, bool ci = false);
LocalizedTextEntry *get_localized_text_id_silent(const char *key, bool ci = false);
// The text of a handle; the empty text for null.
const char *get_localized_text(LocalizedTextEntry *entry);
// Whether the key is in the loaded table (run-time keys don't count).
bool does_localized_text_exist(const char *key, bool ci = false);
// Texts of the full translation table, or null.
const char *get_localized_text_for_lang(const char *key, const char *lang);
const char *get_localized_text_for_lang_id(const char *key, int lang_id);
// The key itself, from storage that lives until shutdown_localization; the text shown for a missing key.
const char *get_fake_loc_for_missing_key(const char *key);
// Every key of the table with its text, by key id.
void get_all_localization(kor::Vector<const char *> &loc_keys, kor::Vector<const char *> &loc_texts);

// The plural form of a count in the current language, or in a language of the full table; -1 without a rule.
int get_plural_form_id(int n);
int get_plural_form_id_for_lang(const char *lang, int n);
// Languages of the full table by index, from 0 in the settings' order.
int getLangId(const char *lang);
const char *getLangById(int id);

// Keys added at run time: a key of the loaded table keeps its text, and a run-time key keeps its first text.
void add_rta_localized_key_text(const char *key, const char *text);
// Every string parameter: the name is the key, the value the text.
void add_rta_localized_key_text(const DataBlock &texts);
void clear_rta_localization();
