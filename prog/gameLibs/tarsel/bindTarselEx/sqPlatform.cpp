// The script module "platform": fixed facts of this platform, and the default language of the settings.
#include <bindTarselEx/sqPlatform.h>

#include <debug/kor_assert.h>
#include <localization/kor_languages.h>
#include <osApiWrappers/kor_platform.h>
#include <osApiWrappers/kor_unicode.h>
#include <sqmodules.h>
#include <sqrat.h>

#include <wchar.h>

namespace
{
// The locale attribute getters of this platform: fixed texts.
void get_locale_lang(wchar_t *buf, int size)
{
  wcsncpy(buf, L"en", size_t(size));
  // wcsncpy writes no terminator when the text fills the buffer, so the last element is zeroed
  // here; size must be at least 1.
  buf[size - 1] = 0;
}

void get_locale_country(wchar_t *buf, int size)
{
  wcsncpy(buf, L"__", size_t(size));
  buf[size - 1] = 0;
}

// The getter is a template argument, so each instantiation is a plain function with the signature
// Squirrel expects of a native closure.
template <void (*getter)(wchar_t *, int)> SQInteger sq_marshal_locale_attr(HSQUIRRELVM vm)
{
  wchar_t wide[18];
  getter(wide, 18);
  char utf8[18];
  // With length -1 Squirrel measures the zero-terminated text, and it keeps its own copy, so the
  // local buffers may go out of scope. "en" needs 3 of the 18 bytes.
  sq_pushstring(vm, wcs_to_utf8(wide, utf8, sizeof(utf8)), -1);
  return 1;
}

int script_get_console_model()
{
  return int(get_console_model());
}

const char *script_get_console_model_revision(int model)
{
  return get_console_model_revision(ConsoleModel(model));
}

const char *script_get_default_lang()
{
  return get_default_lang();
}

bool is_gdk_used()
{
  return false;
}

// A name's index becomes its script constant at registration: UNKNOWN is 0, PS4 is 1,
// NINTENDO_SWITCH is 10. Inserting a name before others renumbers those after it.
const char *const consoleModels[] = {"UNKNOWN",   "PS4",       "PS4_PRO",        "XBOXONE",
                                     "XBOXONE_S", "XBOXONE_X", "XBOX_LOCKHART",  "XBOX_ANACONDA",
                                     "PS5",       "PS5_PRO",   "NINTENDO_SWITCH"};
} // namespace

namespace bindtarsel
{
void register_platform_module(SqModules *modules)
{
  KOR_ASSERT(modules);
  // Where the assert lets execution continue, a null manager registers nothing.
  if (!modules) return;
  Sqrat::Table exports(modules->sqvm);
  // The count includes the implicit this, so a function without arguments passes 1 and
  // get_console_model_revision, with its one argument, passes 2.
  auto bind = [&exports](const char *name, auto fn, SQInteger count)
  { exports.BindFunc(name, fn, &Sqrat::SqThunkGen<decltype(fn), false>::Func, count); };
  exports.SquirrelFunc("get_locale_lang", &sq_marshal_locale_attr<get_locale_lang>, 1, ".");
  exports.SquirrelFunc("get_locale_country", &sq_marshal_locale_attr<get_locale_country>, 1, ".");
  bind("get_platform_string_id", &get_platform_string_id, 1);
  bind("get_host_platform", &get_host_platform_string, 1);
  bind("get_host_arch", &get_host_arch_string, 1);
  bind("get_console_model", &script_get_console_model, 1);
  bind("get_console_model_revision", &script_get_console_model_revision, 2);
  bind("get_default_lang", &script_get_default_lang, 1);
  bind("is_gdk_used", &is_gdk_used, 1);
  for (SQInteger i = 0; i < SQInteger(sizeof(consoleModels) / sizeof(consoleModels[0])); i++)
    exports.SetValue(consoleModels[i], i);
  modules->addNativeModule("platform", exports, nullptr);
}
} // namespace bindtarsel
