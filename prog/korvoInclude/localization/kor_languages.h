// What depends on the language name alone: plural rules, locale codes and the default language.
#pragma once

class DataBlock;

// The index of the plural form for a count, from 0; -1 when the language has no rule.
typedef int (*PluralFormFunction)(int n);

int indo_europian_plural(int n);
int slavic_plural(int n);
int polish_plural(int n);
int czech_plural(int n);
int romanian_plural(int n);
int arabic_plural(int n);
int null_plural(int n);

// The rule of a language named exactly ("Russian"); null_plural for any other name.
PluralFormFunction get_plural_form_function_for_lang(const char *lang);

// "ru-RU" for "Russian" (any letter case); "en-US" for a name not in the table.
const char *language_to_locale_code(const char *lang);

// Forces the default language; null or empty clears the override.
void set_default_lang_override(const char *lang);
bool is_default_lang_override_set();
// "English", or the override resolved through the engine settings' langAlias block. The text stays valid until the
// next resolution.
const char *get_default_lang();
// The language to load when none is given: the default one when the settings' full_translation lists it, else
// their default_lang ("English").
const char *get_default_lang(const DataBlock &loc_settings);
// The resolved override, else the engine settings' language ("English").
const char *get_current_language();
// The resolved override, else the empty text.
const char *get_force_language();
// Stores the language as the engine settings' language parameter.
void set_language_to_settings(const char *lang);
