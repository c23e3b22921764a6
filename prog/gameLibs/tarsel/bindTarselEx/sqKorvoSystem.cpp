// The script module "korvo.system": command-line lookups, the log folder, message boxes, exit and the window title.
#include <bindTarselEx/sqKorvoSystem.h>

#include <bindTarselEx/sqratDataBlock.h>
#include <debug/kor_kernelHooks.h>

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_messageBox.h>
#include <osApiWrappers/kor_platform.h>
#include <sqmodules.h>
#include <sqrat.h>
#include <startup/kor_argv.h>

#include <atomic>

namespace
{
// Gives scripts access to process-level state: arguments, settings, log folder, message boxes and
// exit. Registration builds a frozen copy of the arguments, stores the settings accessor and
// exports the functions and constants as one table. The exit hook is shared by the whole process
// and installed separately through set_sq_exit_function_ptr, before or after registration. Until a
// hook is set, a script's exit call only logs an error and returns.
std::atomic<void (*)(int)> sq_exit_function_ptr{nullptr};
// The settings accessor in force when the module was registered.
DataBlock *(*settings_getter)() = nullptr;

// The settings block as a DataBlock instance that refers to it without owning it; null without a block.
SQInteger script_kgs_get_settings(HSQUIRRELVM vm)
{
  bindtarsel::push_datablock_ref(vm, settings_getter ? settings_getter() : nullptr);
  return 1;
}

void script_exit(int code)
{
  // The pointer is loaded once, so the null test and the call below use the same hook even if
  // another thread replaces it in between.
  void (*hook)(int) = sq_exit_function_ptr.load();
  if (!hook)
  {
    logerr("korvo.system.exit(%d) called but sq_exit_function_ptr not set", code);
    return;
  }
  hook(code);
}

// The value of the first option called name, or null when it is not given; checked as a typed function is.
SQInteger get_arg_value_by_name(HSQUIRRELVM vm)
{
  if (!Sqrat::vargs::check_var_types<const char *>(vm, 2)) return SQ_ERROR;
  const SQChar *name = nullptr;
  sq_getstring(vm, 2, &name);
  int it = 1;
  const char *value = kgs_get_argv(name, it);
  if (value)
    sq_pushstring(vm, value, -1);
  else
    sq_pushnull(vm);
  return 1;
}

// Collects the value of each occurrence of the option, in the order the lookup yields them; an
// option that is not given produces an empty array, not null.
SQInteger get_all_arg_values_by_name(HSQUIRRELVM vm)
{
  const SQChar *name = nullptr;
  sq_getstring(vm, 2, &name);
  sq_newarray(vm, 0);
  // The lookup advances this position itself, as the loop never changes it; the position must
  // therefore live outside the loop, or the same occurrence would be found again forever.
  int it = 1;
  while (const char *value = kgs_get_argv(name, it))
  {
    sq_pushstring(vm, value, -1);
    sq_arrayappend(vm, -2);
  }
  return 1;
}

const char *script_get_log_directory()
{
  return get_log_directory();
}

// Kept in the export table so that a script finds the name, but a call raises a script error. It
// is registered with a parameter count of 0, which turns off the argument count check.
SQInteger get_primary_screen_info(HSQUIRRELVM vm)
{
  return sq_throwerror(vm, "Not implemented on this platform");
}

SQInteger message_box(HSQUIRRELVM vm)
{
  const SQChar *text = nullptr, *caption = nullptr;
  SQInteger flags = 0;
  sq_getstring(vm, 2, &text);
  sq_getstring(vm, 3, &caption);
  // The third argument is optional. Without it flags stays 0, which equals MB_OK with
  // MB_DEF_BUTTON_1.
  if (sq_gettop(vm) >= 4) sq_getinteger(vm, 4, &flags);
  sq_pushinteger(vm, os_message_box(text, caption, int(flags)));
  return 1;
}

struct Constant
{
  const char *name;
  SQInteger value;
};
// Flag values combine across groups: MB_YES_NO with MB_ICON_WARNING is 2 + 512 = 514. Within a
// group they are alternatives, not independent bits: MB_ICON_ERROR | MB_ICON_WARNING is 768, the
// value of MB_ICON_QUESTION. Several names share 0, so a zero cannot be tested as a bit.
const Constant messageBoxConstants[] = {{"MB_OK", 0},
                                        {"MB_OK_CANCEL", 1},
                                        {"MB_YES_NO", 2},
                                        {"MB_RETRY_CANCEL", 3},
                                        {"MB_ABORT_RETRY_IGNORE", 4},
                                        {"MB_YES_NO_CANCEL", 5},
                                        {"MB_CANCEL_TRY_CONTINUE", 6},
                                        {"MB_DEF_BUTTON_1", 0},
                                        {"MB_DEF_BUTTON_2", 16},
                                        {"MB_DEF_BUTTON_3", 32},
                                        {"MB_ICON_ERROR", 256},
                                        {"MB_ICON_WARNING", 512},
                                        {"MB_ICON_QUESTION", 768},
                                        {"MB_ICON_INFORMATION", 1024},
                                        {"MB_TOPMOST", 4096},
                                        {"MB_FOREGROUND", 8192},
                                        {"MB_NATIVE_DLG", 16384},
                                        {"MB_FAIL", -1},
                                        {"MB_CLOSE", 0},
                                        {"MB_BUTTON_1", 1},
                                        {"MB_BUTTON_2", 2},
                                        {"MB_BUTTON_3", 3}};
} // namespace

namespace bindtarsel
{
// Replaces the hook for later exit calls; null brings back the log-and-return behaviour.
void set_sq_exit_function_ptr(void (*hook)(int code))
{
  sq_exit_function_ptr.store(hook);
}

void set_app_window_title(const char *title)
{
  win32_set_window_title(title);
}

void register_korvo_system(SqModules *modules)
{
  KOR_ASSERT(modules);
  if (!modules) return;
  HSQUIRRELVM vm = modules->sqvm;

  // The arguments as they are now, frozen so that scripts can read but not change them.
  sq_newarray(vm, 0);
  for (int i = 0; i < kgs_argc; i++)
  {
    sq_pushstring(vm, kgs_argv[i], -1);
    sq_arrayappend(vm, -2);
  }
  sq_freeze_inplace(vm, -1);
  HSQOBJECT argvArray;
  sq_getstackobj(vm, -1, &argvArray);
  // The object takes its own reference before the pop below; without it the array would lose its
  // last reference when it leaves the stack.
  Sqrat::Object argvObject(argvArray, vm);
  sq_poptop(vm);

  Sqrat::Table exports(vm);
  // Binds a typed C++ function through a generated thunk. The count includes the script's "this",
  // so a function with one argument passes 2.
  auto bind = [&exports](const char *name, auto fn, SQInteger count)
  { exports.BindFunc(name, fn, &Sqrat::SqThunkGen<decltype(fn), false>::Func, count); };
  // Only the accessor is stored, not the block, so each script call asks for the settings block
  // again.
  settings_getter = kgs_get_settings;
  exports.SquirrelFunc("kgs_get_settings", &script_kgs_get_settings, 1);
  bind("exit", &script_exit, 2);
  exports.SquirrelFunc("get_arg_value_by_name", &get_arg_value_by_name, 2);
  bind("get_log_directory", &script_get_log_directory, 1);
  exports.SquirrelFunc("get_all_arg_values_by_name", &get_all_arg_values_by_name, 2, ".s");
  exports.SquirrelFunc("get_primary_screen_info", &get_primary_screen_info, 0, nullptr);
  // A negative count is a minimum: "this", text and caption are required, and flags may follow.
  exports.SquirrelFunc("message_box", &message_box, -3, ".ssi");
  bind("set_app_window_title", &bindtarsel::set_app_window_title, 2);
  exports.SetValue("argv", argvObject);
  exports.SetValue("DBGLEVEL", SQInteger(1));
  exports.SetValue("SANITIZER", Sqrat::Object());
  exports.SetValue("ARCH_BITS", SQInteger(64));
  for (const Constant &c : messageBoxConstants) exports.SetValue(c.name, c.value);
  modules->addNativeModule("korvo.system", exports, nullptr);
}
} // namespace bindtarsel
