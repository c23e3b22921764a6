// The script module "korvo.localize": localized texts with named values and plural forms, languages, loading of
// tables, and the line-break marking of Chinese and Japanese text.
#pragma once

#include <eastl/string.h>

class SqModules;

namespace bindtarsel
{
// Registers "korvo.localize" in the VM of modules (which must not be null); the module keeps no state of its own.
void register_korvo_localization_module(SqModules *modules);

// The text with `separator` written wherever a line of Chinese text may break. A run of TAB and ZERO WIDTH SPACE
// marks keeps its first mark. A sequence cut short or missing its continuation bytes is copied with the rest of the
// text as it stands, and the marking ends there. A null or empty text gives the empty text.
eastl::string process_chinese_string(const char *text, char32_t separator);
// The same with the rules of Japanese text.
eastl::string process_japanese_string(const char *text, char32_t separator);
} // namespace bindtarsel
