// The module system's standard native modules, the binding of import statements, reloads with persistent state
// and the unload handlers.
#include "sqmodules.h"

#include <sqcompiler.h>
#include <sqstdblob.h>
#include <sqstddatetime.h>
#include <sqstddebug.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdstream.h>
#include <sqstdstring.h>
#include <sqstdsystem.h>
#include <squtils.h>

#include <string.h>

#include <algorithm>

namespace
{
// The SqModules pointer of a closure's user-pointer free variable, the last value of the frame.
SqModules *manager_of(HSQUIRRELVM v)
{
  SQUserPointer p = nullptr;
  // Reads the top of the stack, where a native closure's free variables lie on entry, so a caller
  // must use it before pushing anything. Another type there gives null, which the caller has to
  // check.
  if (sq_gettype(v, -1) != OT_USERPOINTER || SQ_FAILED(sq_getuserpointer(v, -1, &p))) return nullptr;
  return static_cast<SqModules *>(p);
}

// The VM's string form of value, or "n/a".
std::string text_of(HSQUIRRELVM v, const HSQOBJECT &value)
{
  SQInteger top = sq_gettop(v);
  sq_pushobj(v, value);
  std::string text = "n/a";
  const SQChar *s = nullptr;
  // The characters belong to the string sq_tostring has pushed, so they are copied into text
  // before sq_settop drops that string.
  if (SQ_SUCCEEDED(sq_tostring(v, -1)) && SQ_SUCCEEDED(sq_getstring(v, -1, &s))) text = s;
  sq_settop(v, top);
  return text;
}

// The name of the closure for error reports, or "unknown".
std::string closure_name(HSQUIRRELVM v, const HSQOBJECT &closure)
{
  SQInteger top = sq_gettop(v);
  sq_pushobj(v, closure);
  std::string name = "unknown";
  const SQChar *s = nullptr;
  if (SQ_SUCCEEDED(sq_getclosurename(v, -1)) && SQ_SUCCEEDED(sq_getstring(v, -1, &s))) name = s;
  sq_settop(v, top);
  return name;
}

// The two types whose slots an import can take by name or through "*". An import statement that
// names slots is refused for an export of another type, such as a module returning 5.
bool is_table_or_class(const Sqrat::Object &o)
{
  return o.GetType() == OT_TABLE || o.GetType() == OT_CLASS;
}

// Merges every slot of the table or class source into bindings.
bool merge_all(SqModules &m, Sqrat::Table &bindings, const Sqrat::Object &source, std::string &outErrorMessage)
{
  HSQUIRRELVM v = m.sqvm;
  SQInteger top = sq_gettop(v);
  sq_pushobj(v, source.GetObject());
  // This null is the iterator: sq_next starts from it, updates it in place and pushes a key and a
  // value above it.
  sq_pushnull(v);
  while (SQ_SUCCEEDED(sq_next(v, -2)))
  {
    Sqrat::Object key = Sqrat::Var<Sqrat::Object>(v, -2).value, value = Sqrat::Var<Sqrat::Object>(v, -1).value;
    // Leaves the container and the iterator on top, where the next sq_next(v, -2) expects them.
    // The two handles keep the key and value alive.
    sq_pop(v, 2);
    // A conflict ends the walk, and slots merged before it stay in bindings.
    if (!m.mergeBindings(bindings, key, value, outErrorMessage))
    {
      sq_settop(v, top);
      return false;
    }
  }
  sq_settop(v, top);
  return true;
}
} // namespace

void SqModules::registerMathLib()
{
  registerStdLibNativeModule("math", sqstd_register_mathlib);
}

void SqModules::registerStringLib()
{
  registerStdLibNativeModule("string", sqstd_register_stringlib);
}

void SqModules::registerSystemLib()
{
  registerStdLibNativeModule("system", sqstd_register_systemlib);
}

void SqModules::registerDateTimeLib()
{
  registerStdLibNativeModule("datetime", sqstd_register_datetimelib);
}

void SqModules::registerDebugLib()
{
  registerStdLibNativeModule("debug", sqstd_register_debuglib);
}

void SqModules::registerIoStreamLib()
{
  // Both registrations below fill this one table, which must be on top of the stack when they run,
  // so the stream and blob classes end up in a single module.
  sq_newtable(sqvm);
  SQRESULT streams = sqstd_init_streamclass(sqvm);
  SQ_ASSERT(SQ_SUCCEEDED(streams));
  SQRESULT blobs = sqstd_register_bloblib(sqvm);
  SQ_ASSERT(SQ_SUCCEEDED(blobs));
  (void)streams;
  (void)blobs;
  if (!addNativeModule("iostream", Sqrat::Var<Sqrat::Object>(sqvm, -1).value, nullptr))
    SQ_ASSERT_TEXT("!\"Failed to init 'iostream' library with module manager\"");
  sq_poptop(sqvm);
}

// The io library needs "iostream", so that module is added first unless it is already there;
// addNativeModule refuses a name registered twice. The binary search relies on nativeModules being
// sorted by name.
void SqModules::registerIoLib()
{
  auto it = std::lower_bound(nativeModules.begin(), nativeModules.end(), "iostream",
                             [](const std::pair<std::string, Sqrat::Object> &e, const char *n) { return e.first < n; });
  if (it == nativeModules.end() || it->first != "iostream") registerIoStreamLib();
  registerStdLibNativeModule("io", sqstd_register_iolib);
}

// Adds a missing key and accepts a present one only when the value is equal. With a = 1 bound,
// importing another a = 1 changes nothing, while a = 2 fails and names the field.
bool SqModules::mergeBindings(Sqrat::Table &bindings, Sqrat::Object &key, Sqrat::Object &value,
                              std::string &outErrorMessage)
{
  HSQUIRRELVM v = sqvm;
  HSQOBJECT bound;
  if (SQ_FAILED(sq_direct_get(v, &bindings.GetObject(), &key.GetObject(), &bound, true)))
  {
    sq_pushobj(v, bindings.GetObject());
    sq_pushobj(v, key.GetObject());
    sq_pushobj(v, value.GetObject());
    sq_newslot(v, -3, SQFalse);
    sq_poptop(v);
    return true;
  }
  // Null is compared separately because a default-made Object has no VM and would fail the GetVM()
  // test below.
  bool bothNull = bound._type == OT_NULL && value.IsNull();
  if (bothNull || (value.GetVM() == v && sq_direct_is_equal(v, &bound, &value.GetObject()))) return true;
  outErrorMessage =
      sqm::format_string("Duplicate field '%s' in imported bindings", text_of(v, key.GetObject()).c_str());
  return false;
}

bool SqModules::mergeBindings(Sqrat::Table &bindings, Sqrat::Table &source, std::string &outErrorMessage)
{
  return merge_all(*this, bindings, source, outErrorMessage);
}

// Handles the statements in source order and stops at the first failure, leaving its position and
// reason in outErrorMessage. Bindings made by earlier statements are not taken back.
bool SqModules::importModules(const char *sourceName, Sqrat::Table &bindings, const tagSQModuleImport *imports,
                              int count, std::string &outErrorMessage)
{
  if (count == 0) return true;
  HSQUIRRELVM v = sqvm;
  size_t running = runningScripts.size();
  // The importing script counts as running while its imports load, so a nested requireModule sees
  // it on the stack of running scripts.
  runningScripts.push_back(sourceName);
  // Failures clear ok and leave the loop instead of returning, so that the pop of runningScripts
  // at the end is reached.
  bool ok = true;
  for (int i = 0; i < count && ok; i++)
  {
    const tagSQModuleImport &imp = imports[i];
    // The filter gets the name as written and comes before the native lookup, so it can forbid
    // native modules as well as script files.
    if (requireFilter && !requireFilter(this, imp.name))
    {
      outErrorMessage =
          sqm::format_string("%s:%d:%d: Module '%s' is forbidden", sourceName, imp.line, imp.column, imp.name);
      ok = false;
      break;
    }
    Sqrat::Object exports;
    // Native modules win over script files of the same name. strcmp gives the same byte order as
    // the sorted list.
    auto it = std::lower_bound(nativeModules.begin(), nativeModules.end(), imp.name,
                               [](const std::pair<std::string, Sqrat::Object> &e, const char *n)
                               { return strcmp(e.first.c_str(), n) < 0; });
    if (it != nativeModules.end() && it->first == imp.name)
      exports = it->second;
    else
    {
      std::string err;
      // The imported script is loaded under __fn__, not as the main module, and has to exist.
      if (!requireModule(imp.name, true, __fn__, exports, err))
      {
        outErrorMessage =
            sqm::format_string("Import error at %s:%d:%d: %s", sourceName, imp.line, imp.column, err.c_str());
        ok = false;
        break;
      }
    }

    std::string err;
    // Without slots the export is bound whole, under the alias or else the module name: import
    // "math" binds math. The export may be of any type here.
    if (imp.numSlots == 0)
    {
      sq_pushstring(v, imp.alias ? imp.alias : imp.name, -1);
      Sqrat::Object key = Sqrat::Var<Sqrat::Object>(v, -1).value;
      sq_poptop(v);
      if (!mergeBindings(bindings, key, exports, err))
      {
        outErrorMessage = sqm::format_string("%s:%d:%d: %s", sourceName, imp.line, imp.column, err.c_str());
        ok = false;
      }
      continue;
    }
    if (!is_table_or_class(exports))
    {
      outErrorMessage = sqm::format_string("%s:%d:%d: module '%s' export is not a table or class", sourceName, imp.line,
                                           imp.column, imp.name);
      ok = false;
      break;
    }
    for (uint32_t s = 0; s < imp.numSlots && ok; s++)
    {
      const SQModuleImportSlot &slot = imp.slots[s];
      // A "*" conflict can come from any slot of the export, so its message carries the
      // statement's line without a column.
      if (strcmp(slot.name, "*") == 0)
      {
        if (!merge_all(*this, bindings, exports, err))
        {
          outErrorMessage = sqm::format_string("%s:%d: %s", sourceName, imp.line, err.c_str());
          ok = false;
        }
        continue;
      }
      sq_pushstring(v, slot.name, -1);
      Sqrat::Object name = Sqrat::Var<Sqrat::Object>(v, -1).value;
      sq_poptop(v);
      HSQOBJECT found;
      if (SQ_FAILED(sq_direct_get(v, &exports.GetObject(), &name.GetObject(), &found, true)))
      {
        outErrorMessage = sqm::format_string("%s:%d:%d no field '%s' in module '%s' exports", sourceName, slot.line,
                                             slot.column, slot.name, imp.name);
        ok = false;
        break;
      }
      // The handle takes its own reference to the value that sq_direct_get wrote into the plain
      // HSQOBJECT.
      Sqrat::Object value(found, v);
      // The lookup above used the export's name and the binding uses the alias: "b as c" reads b
      // and binds c.
      sq_pushstring(v, slot.alias ? slot.alias : slot.name, -1);
      Sqrat::Object key = Sqrat::Var<Sqrat::Object>(v, -1).value;
      sq_poptop(v);
      if (!mergeBindings(bindings, key, value, err))
      {
        outErrorMessage = sqm::format_string("%s:%d:%d: %s", sourceName, slot.line, slot.column, err.c_str());
        ok = false;
      }
    }
  }
  // Each nested load must have removed its own entry, or the pop below would take off the wrong
  // script.
  SQ_ASSERT(runningScripts.size() == running + 1);
  (void)running;
  runningScripts.pop_back();
  return ok;
}

// Called from scripts with the handler as argument 2, after this; it returns no value.
SQInteger SqModules::register_on_module_unload(HSQUIRRELVM v)
{
  SqModules *self = manager_of(v);
  if (!self) return sq_throwerror(v, "No module manager");
  SQInteger nparams = 0, nfree = 0;
  if (SQ_FAILED(sq_getclosureinfo(v, 2, &nparams, &nfree))) return SQ_ERROR;
  // The count includes the implicit this: function() has 1, function(closing) has 2, and
  // function(a, b) has 3 and is refused.
  if (nparams != 1 && nparams != 2)
    return sq_throwerror(
        v, sqm::format_string("Function accepts 'this' + optional argument, but provided function requires %d args",
                              int(nparams))
               .c_str());
  Sqrat::Object handler = Sqrat::Var<Sqrat::Object>(v, 2).value;
  // Handlers are compared by object identity, so registering the same closure twice still makes it
  // run once.
  for (const Sqrat::Object &h : self->unloadHandlers)
    if (h.GetObject()._unVal.raw == handler.GetObject()._unVal.raw) return 0;
  self->unloadHandlers.push_back(handler);
  return 0;
}

// Runs the handlers in the order of registration. One that throws is reported through the error
// function and the others still run; afterwards the list is empty, so a reloaded script has to
// register again.
void SqModules::callAndClearUnloadHandlers(bool isAppClosing)
{
  resetStaticMemos();
  HSQUIRRELVM v = sqvm;
  for (const Sqrat::Object &h : unloadHandlers)
  {
    SQInteger top = sq_gettop(v);
    SQInteger nparams = 0, nfree = 0;
    sq_pushobj(v, h.GetObject());
    sq_getclosureinfo(v, -1, &nparams, &nfree);
    if (nparams != 1 && nparams != 2)
    {
      SQ_ASSERT_TEXT("!\"unload handler with a wrong parameter count\"");
      sq_settop(v, top);
      continue;
    }
    // The null stands for this. Together with the optional flag it makes exactly the nparams
    // values that sq_call takes.
    sq_pushnull(v);
    if (nparams == 2) sq_pushbool(v, isAppClosing);
    if (SQ_FAILED(sq_call(v, nparams, SQFalse, SQTrue)))
      if (SQPRINTFUNCTION ef = sq_geterrorfunc(v))
        ef(v, "Failed to call squirrel function %s\n", closure_name(v, h.GetObject()).c_str());
    // sq_call leaves the closure on the stack, so the height is restored after success and failure
    // alike.
    sq_settop(v, top);
  }
  unloadHandlers.clear();
}

// Covers both module lists because a reload has already moved the records to prevModules when the
// unload handlers are called; runningClosures adds the scripts still being executed.
void SqModules::resetStaticMemos()
{
  for (const Module &m : modules) sq_reset_static_memos(sqvm, m.mainClosure.GetObject());
  for (const Module &m : prevModules) sq_reset_static_memos(sqvm, m.mainClosure.GetObject());
  for (const Sqrat::Object &c : runningClosures) sq_reset_static_memos(sqvm, c.GetObject());
}

// Moves the records to prevModules and requires the module against an empty list, so it and
// whatever it requires run again. Persistent state is carried over from the old records, and
// modules not required this time vanish with them.
bool SqModules::reloadModule(const char *requestedFileName, bool mustExist, const char *moduleName,
                             Sqrat::Object &exports, std::string &outErrorMessage)
{
  // The swap needs an empty prevModules; records left there would land in modules and be cleared.
  SQ_ASSERT(prevModules.empty());
  prevModules.swap(modules);
  modules.clear();
  // Must come before requireModule, or handlers registered by the new run would be called and
  // dropped too.
  callAndClearUnloadHandlers(false);
  bool ok = requireModule(requestedFileName, mustExist, moduleName, exports, outErrorMessage);
  prevModules.clear();
  return ok;
}

// Requires every previously loaded module again, in load order. A failure adds a "path: error"
// line and the loop goes on, so the result is false if at least one module failed.
bool SqModules::reloadAll(std::string &outErrorMessage)
{
  SQ_ASSERT(prevModules.empty());
  outErrorMessage.clear();
  prevModules.swap(modules);
  modules.clear();
  callAndClearUnloadHandlers(false);
  bool ok = true;
  for (size_t i = 0; i < prevModules.size(); i++)
  {
    // Copies, so the arguments do not depend on the old record while scripts run.
    std::string path = prevModules[i].path, name = prevModules[i].name, err;
    Sqrat::Object exports;
    if (!requireModule(path.c_str(), true, name.c_str(), exports, err))
    {
      sqm::append_format(outErrorMessage, "%s: %s\n", path.c_str(), err.c_str());
      ok = false;
    }
  }
  // Kept until the loop is done, since later modules still take their persistent state from these
  // records.
  prevModules.clear();
  return ok;
}
