// The script module "korvo.shell": shell_execute over the engine's shell call, its parameters read from a table.
#include <bindTarselEx/sqKorvoShell.h>

#include <debug/kor_assert.h>
#include <osApiWrappers/kor_shellExecute.h>
#include <osApiWrappers/kor_unicode.h>
#include <sqmodules.h>
#include <sqrat.h>

namespace
{
// The table's own slot key (at stack index 2) pushed on success; false, with nothing pushed, when it is absent.
bool raw_get(HSQUIRRELVM vm, const char *key)
{
  sq_pushstring(vm, key, -1);
  return SQ_SUCCEEDED(sq_rawget(vm, 2));
}

// A present slot read with the machine's truth test, or the default.
bool read_truth(HSQUIRRELVM vm, const char *key, bool def)
{
  if (!raw_get(vm, key)) return def;
  SQBool value = SQFalse;
  sq_tobool(vm, -1, &value);
  sq_poptop(vm);
  return value;
}

// A string slot, or the default when it is absent or not a string.
std::string read_string(HSQUIRRELVM vm, const char *key, const char *def)
{
  if (!raw_get(vm, key)) return def;
  const SQChar *text = nullptr;
  SQInteger len = 0;
  std::string value = def;
  if (sq_gettype(vm, -1) == OT_STRING && SQ_SUCCEEDED(sq_getstringandsize(vm, -1, &text, &len)))
    value.assign(text, size_t(len));
  sq_poptop(vm);
  return value;
}

SQInteger shell_execute(HSQUIRRELVM vm)
{
  const bool force_sync = read_truth(vm, "force_sync", true);
  const bool hidden = read_truth(vm, "hidden", false);
  const bool wide = read_truth(vm, "convert_to_wide_string", false);
  const std::string cmd = read_string(vm, "cmd", "open");
  const std::string file = read_string(vm, "file", "");
  const std::string params = read_string(vm, "params", "");
  const std::string dir = read_string(vm, "dir", "");
  if (cmd.empty()) return sq_throwerror(vm, "cmd should be set!");
  if (file.empty() && dir.empty()) return sq_throwerror(vm, "file or/and dir should be set!");
  const OpenConsoleMode mode = hidden ? OpenConsoleMode::Hide : OpenConsoleMode::Show;
  if (!wide)
  {
    os_shell_execute(cmd.c_str(), file.c_str(), params.c_str(), dir.c_str(), force_sync, mode);
    return 0;
  }
  const std::wstring wcmd = bindtarsel::utf8_to_wstring(cmd), wfile = bindtarsel::utf8_to_wstring(file);
  const std::wstring wparams = bindtarsel::utf8_to_wstring(params), wdir = bindtarsel::utf8_to_wstring(dir);
  os_shell_execute_w(wcmd.c_str(), wfile.c_str(), wparams.c_str(), wdir.c_str(), force_sync, mode);
  return 0;
}
} // namespace

namespace bindtarsel
{
std::wstring utf8_to_wstring(const std::string &text)
{
  if (text.empty()) return std::wstring();
  // One wide character per byte, and room for the converter's terminator.
  std::wstring wide(text.size() + 1, L'\0');
  const int used = utf8_to_wcs_ex(text.data(), int(text.size()), wide.data(), int(wide.size()));
  KOR_ASSERT(used <= int(text.size()));
  wide.resize(size_t(used));
  return wide;
}

void register_korvo_shell(SqModules *modules)
{
  KOR_ASSERT(modules);
  if (!modules) return;
  Sqrat::Table exports(modules->sqvm);
  exports.SquirrelFunc("shell_execute", &shell_execute, 2, ".t");
  modules->addNativeModule("korvo.shell", exports, nullptr);
}
} // namespace bindtarsel
