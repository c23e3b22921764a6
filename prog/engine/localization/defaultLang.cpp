// The default language: the program-wide override, its alias in the engine settings, and the language settings.
#include "locInternal.h"

#include <debug/kor_kernelHooks.h>
#include <debug/kor_log.h>
#include <ioSys/kor_dataBlock.h>
#include <localization/kor_languages.h>
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_platform.h>

#include <string.h>

// Null means no override. An empty text is never stored, because the setter turns it into null, so
// a non-null pointer is all the other functions need to test.
static OwnedText defLangOverride;

void set_default_lang_override(const char *lang)
{
  if (lang && lang == defLangOverride.get()) return;
  defLangOverride.set(lang && *lang ? lang : nullptr);
}

bool is_default_lang_override_set()
{
  return defLangOverride.get() != nullptr;
}

// The override through the engine settings' langAlias block; a lower-case override without an alias gets an
// upper-case first letter. The text stays valid until the next resolution.
static const char *resolve_override()
{
  static OwnedText lang;
  const char *over = defLangOverride.get();
  const DataBlock *settings = kgs_get_settings();
  // The override is its own fallback: without settings, or without an alias for it, the lookup
  // gives the override back unchanged.
  const char *resolved = settings ? loc_sub_block(*settings, "langAlias").getStr(over, over) : over;
  lang.set(resolved);
  char *text = lang.get();
  if (!*text) return "";
  // Text still equal to the override had no differing alias, so "german" becomes "German". The
  // copy is edited and the stored override keeps its spelling.
  if (strcmp(text, over) == 0) text[0] = char(kd_charupr((unsigned char)text[0]));
  return text;
}

const char *get_default_lang()
{
  return is_default_lang_override_set() ? resolve_override() : "English";
}

// Accepts the default language only if a "lang" entry lists it, ignoring case, and returns it in
// its own spelling, not the listed one. Otherwise the block's default_lang decides.
const char *get_default_lang(const DataBlock &loc_settings)
{
  const char *lang = get_default_lang();
  const DataBlock &translation = loc_sub_block(loc_settings, "full_translation");
  const DataBlock &platform = loc_sub_block(translation, get_platform_string_id());
  // A platform's own list replaces the general one; the two are not merged.
  const DataBlock &listed = &platform == &DataBlock::emptyBlock ? translation : platform;
  int langId = listed.getNameId("lang");
  for (uint32_t i = 0; langId >= 0 && i < listed.paramCount(); i++)
    if (listed.getParamNameId(i) == langId && listed.getParamType(i) == DataBlock::TYPE_STRING &&
        kd_stricmp(listed.getStr(int(i)), lang) == 0)
      return lang;
  return loc_settings.getStr("default_lang", "English");
}

const char *get_current_language()
{
  if (is_default_lang_override_set()) return resolve_override();
  const DataBlock *settings = kgs_get_settings();
  return settings ? settings->getStr("language", "English") : "English";
}

const char *get_force_language()
{
  return is_default_lang_override_set() ? resolve_override() : "";
}

// Changes the settings block only; while an override is set, get_current_language keeps returning
// the override.
void set_language_to_settings(const char *lang)
{
  logdbg("settings language by override: %s", lang);
  if (DataBlock *settings = kgs_get_settings()) settings->setStr("language", lang);
}
