// Locale codes of the language names.
#include <localization/kor_languages.h>

#include <osApiWrappers/kor_direct.h>

// Scans a fixed table for the language name, ignoring case, and returns the matching locale code;
// a null, empty or unlisted name gives "en-US", so the result is a string literal that is never
// null and never needs freeing.
const char *language_to_locale_code(const char *lang)
{
  static const char *const language_to_locale_code_map[][2] = {
      {"Spanish", "es-ES"},    {"English", "en-US"},    {"German", "de-DE"},     {"French", "fr-FR"},
      {"Dutch", "nl-NL"},      {"Portuguese", "pt-PT"}, {"Chinese", "zh-CN"},    {"TChinese", "zh-SG"},
      {"Danish", "da-DK"},     {"Finnish", "fi-FI"},    {"Italian", "it-IT"},    {"Japanese", "ja-JP"},
      {"Norwegian", "no-NO"},  {"Polish", "pl-PL"},     {"Russian", "ru-RU"},    {"Korean", "ko-KR"},
      {"Swedish", "sv-SE"},    {"Turkish", "tr-TR"},    {"HChinese", "zh-CN"},   {"Czech", "cs-CZ"},
      {"Ukrainian", "uk-UA"},  {"Serbian", "sr-RS"},    {"Hungarian", "hu-HU"},  {"Belarusian", "be-BY"},
      {"Romanian", "ro-RO"},   {"Hebrew", "he-IL"},     {"Vietnamese", "vi-VN"}, {"Greek", "el-GR"},
      {"Indonesian", "id-ID"}, {"Thai", "th-TH"},       {"Arabic", "ar-SA"},
  };
  if (!lang) return "en-US";
  // The first match ends the scan. Chinese and HChinese share "zh-CN", so a code cannot be turned
  // back into a single name.
  for (const auto &entry : language_to_locale_code_map)
    if (kd_stricmp(lang, entry[0]) == 0) return entry[1];
  return "en-US";
}
