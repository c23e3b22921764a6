// The module system: require and require_optional, loading, compiling, running and caching script modules, the
// per-module bindings with persist and keepref, and the native-module registry.
#include "sqmodules.h"

#include <sqbaselib.h>
#include <sqstdaux.h>
#include <squtils.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace sqm
{
namespace
{
// Formats in two passes: the first vsnprintf only measures, the second writes into the grown
// string. With text "ab", format "%d" and 42, n is 2 and at is 2, so the string grows to 5 bytes,
// "42" and its NUL land at offset 2, and the last resize drops the NUL to leave "ab42".
void append_formatv(std::string &text, const char *format, va_list args)
{
  // A va_list cannot be read twice, so the measuring pass uses up a copy and args stays fresh for
  // the writing pass.
  va_list measure;
  va_copy(measure, args);
  int n = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A negative count means a formatting error; returning before the resize leaves text as it was.
  if (n < 0) return;
  size_t at = text.size();
  text.resize(at + size_t(n) + 1);
  vsnprintf(&text[at], size_t(n) + 1, format, args);
  text.resize(at + size_t(n));
}
} // namespace

std::string format_string(const char *format, ...)
{
  std::string text;
  va_list args;
  va_start(args, format);
  append_formatv(text, format, args);
  va_end(args);
  return text;
}

void append_format(std::string &text, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  append_formatv(text, format, args);
  va_end(args);
}
} // namespace sqm

const char *SqModules::__main__ = "__main__";
const char *SqModules::__analysis__ = "__analysis__";
// The null value is what requireModule tests for: it then uses the resolved file name as the
// module name.
const char *SqModules::__fn__ = nullptr;

namespace
{
// Byte-wise registry order: the first differing unsigned byte decides, a prefix comes first.
bool name_before(const std::pair<std::string, Sqrat::Object> &entry, const char *name)
{
  // Lookup and insertion both pass this to lower_bound, so nativeModules must stay sorted by this
  // same order or the binary searches miss entries.
  return strcmp(entry.first.c_str(), name) < 0;
}

// The SqModules pointer of a closure's user-pointer free variable, the last value of the frame.
SqModules *modules_of(HSQUIRRELVM v)
{
  SQUserPointer p = nullptr;
  if (sq_gettype(v, -1) != OT_USERPOINTER || SQ_FAILED(sq_getuserpointer(v, -1, &p))) return nullptr;
  return static_cast<SqModules *>(p);
}

// Returns the value stored under the key, or runs the initializer once and stores its result. The
// storage table is handed on by setupStateStorage, so a reloaded module finds its old value here
// and its initializer is not called.
SQInteger persist_state(HSQUIRRELVM v)
{
  // this, key, initializer, then the state storage as free variable
  const SQChar *key;
  sq_getstring(v, 2, &key);
  // The parameter check fixes the call at three arguments, which puts the free variable at index
  // 4.
  if (sq_gettype(v, 4) != OT_TABLE) return sq_throwerror(v, "Persist storage is not a table");
  sq_push(v, 2);
  // A successful rawget leaves the stored value on top, where return 1 picks it up. A miss only
  // consumes the key, so the stack is back to four values for the code below.
  if (SQ_SUCCEEDED(sq_rawget(v, 4))) return 1;

  Sqrat::Object result;
  // The initializer runs with the caller's own "this" as its environment.
  Sqrat::Function init(v, Sqrat::Var<Sqrat::Object>(v, 1).value.GetObject(),
                       Sqrat::Var<Sqrat::Object>(v, 3).value.GetObject());
  if (!init.Evaluate(result)) return sq_throwerror(v, "Failed to call initializer");
  // Only values held by reference can persist: a script changes them in place and the storage sees
  // it. An initializer returning 0 is refused because the script would get a copy of the number,
  // while one returning { n = 0 } is accepted. The check comes before the store, so a refused
  // value leaves the key unset.
  switch (result.GetType())
  {
  case OT_TABLE:
  case OT_ARRAY:
  case OT_USERDATA:
  case OT_CLASS:
  case OT_INSTANCE:
    break;
  default:
    return sqstd_throwerrorf(v, "Persist '%s' is not mutable, probably an error", key);
  }
  sq_push(v, 2);
  sq_pushobj(v, result.GetObject());
  // Consumes the key and the value, which is why the result is pushed once more as the return
  // value.
  sq_newslot(v, 4, SQFalse);
  sq_pushobj(v, result.GetObject());
  return 1;
}

// Appends the value to the module's ref-holder array, which keeps it alive as long as that array,
// and hands the same value back so the call can wrap an expression.
SQInteger keepref(HSQUIRRELVM v)
{
  // this, value, then the ref-holder array as free variable
  // Exactly one value: no parameter check is set, so the count is checked here.
  SQInteger holder = sq_gettop(v);
  // The free variable sits above the arguments, so its index tells their count: this, one value
  // and the array make 3, while two values would make 4.
  if (holder != 3 || sq_gettype(v, holder) != OT_ARRAY) return sq_throwerror(v, "keepref takes one value");
  sq_push(v, 2);
  sq_arrayappend(v, holder);
  // The append popped the first copy, so a second one is pushed to be returned.
  sq_push(v, 2);
  return 1;
}

// Stores a native closure of f with the value free as its one free variable under name, with a raw set.
void bind_closure(HSQUIRRELVM v, const char *name, SQFUNCTION f, const HSQOBJECT &free, SQInteger nparams,
                  const char *mask)
{
  // The target table must be on the top of the stack. The name and the closure go above it, which
  // puts the table at -3, and the raw set pops both, leaving the table on top for the next
  // binding.
  sq_pushstring(v, name, -1);
  sq_pushobj(v, free);
  sq_newclosure(v, f, 1);
  sq_setnativeclosurename(v, -1, name);
  // A count of zero leaves the closure without a check, so the function must count its own
  // arguments, as keepref does.
  if (nparams) sq_setparamscheck(v, nparams, mask);
  sq_rawset(v, -3);
}

// Expects the target table on the top of the stack and leaves it there.
void bind_string(HSQUIRRELVM v, const char *name, const char *value)
{
  sq_pushstring(v, name, -1);
  sq_pushstring(v, value, -1);
  sq_rawset(v, -3);
}

SQInteger get_native_module_names(HSQUIRRELVM v)
{
  SqModules *m = modules_of(v);
  if (!m) return sq_throwerror(v, "No module manager");
  sq_pushobj(v, m->getNativeModuleNames().GetObject());
  return 1;
}

SQInteger reset_static_memos(HSQUIRRELVM v)
{
  SqModules *m = modules_of(v);
  if (!m) return sq_throwerror(v, "No module manager");
  m->resetStaticMemos();
  return 0;
}

// Adds a native closure of f carrying m as its free variable to the table on the top.
void add_module_function(HSQUIRRELVM v, SqModules *m, const char *name, SQFUNCTION f, SQInteger nparams,
                         const char *mask, const char *doc)
{
  sq_pushstring(v, name, -1);
  // The closure carries a bare address that holds no reference, so the SqModules must outlive
  // every call of it.
  sq_pushuserpointer(v, m);
  sq_newclosure(v, f, 1);
  sq_setnativeclosurename(v, -1, name);
  sq_setparamscheck(v, nparams, mask);
  sq_setnativeclosuredocstring(v, -1, doc);
  sq_newslot(v, -3, SQFalse);
}
} // namespace

SqModules::SqModules(SQVM *vm, ISqModulesFileAccess *fileAccess) : sqvm(vm), fileAccess(fileAccess)
{
  // sqvm is already set by the initializer list, which the two registrations below rely on.
  sq_enablesyntaxwarnings(false);
  registerTypesLib();
  registerModulesLib();
}

SqModules::~SqModules()
{
  // Moving the list aside keeps the module objects alive while the unload handlers run, yet
  // findModule no longer finds them. They are released only after the handlers are done.
  prevModules = std::move(modules);
  modules.clear();
  callAndClearUnloadHandlers(true);
  prevModules.clear();
  fileAccess->destroy();
  unloadHandlers.clear();
  runningScripts.clear();
  nativeModules.clear();
  runningClosures.clear();
}

// Looks for the name in a fixed order: the built-in list of native names, the filter, the native
// registry, then script files. A native module therefore wins over a script of the same name
// unless getSearchTargets turns the native search off.
template <bool mustExist> SQInteger SqModules::sqRequire(HSQUIRRELVM v)
{
  // Must come before anything is pushed, because modules_of reads the free variable from the top
  // of the stack.
  SqModules *self = modules_of(v);
  if (!self) return sq_throwerror(v, "No module manager");
  SQ_ASSERT(self->sqvm == v);
  const SQChar *name;
  sq_getstring(v, 2, &name);

  // Answered ahead of the filter and the search targets, so neither can refuse or redirect this
  // name.
  if (strcmp(name, "tarsel.native_modules") == 0)
  {
    sq_pushobj(v, self->getNativeModuleNames().GetObject());
    return 1;
  }
  // Names come from scripts: they are passed to the format as data, never as the format itself.
  if (self->requireFilter && !self->requireFilter(self, name))
    return sqstd_throwerrorf(v, "Module '%s' is forbidden", name);

  bool searchNative = true, searchScript = true;
  self->fileAccess->getSearchTargets(name, searchNative, searchScript);
  if (searchNative)
  {
    auto it = std::lower_bound(self->nativeModules.begin(), self->nativeModules.end(), name, name_before);
    // lower_bound gives the first entry not below the name, which may be a different one:
    // searching "math" among "modules" and "types" stops at "modules". Hence the equality test.
    if (it != self->nativeModules.end() && it->first == name)
    {
      sq_pushobj(v, it->second.GetObject());
      return 1;
    }
  }
  if (!searchScript)
  {
    // Returning 0 gives the script null, the result of require_optional for a missing module.
    if (!mustExist) return 0;
    return sqstd_throwerrorf(v, "Script module '%s' not found", name);
  }

  Sqrat::Object exports;
  std::string err;
  // mustExist excuses only a file that cannot be read, in which case exports stays null and null
  // is pushed. A compile or run failure throws for require_optional as well.
  if (!self->requireModule(name, mustExist, __fn__, exports, err)) return sq_throwerror(v, err.c_str());
  sq_pushobj(v, exports.GetObject());
  return 1;
}

// The template body is visible only here, so both variants are instantiated explicitly for other
// source files to link against.
template SQInteger SqModules::sqRequire<true>(HSQUIRRELVM v);
template SQInteger SqModules::sqRequire<false>(HSQUIRRELVM v);

bool SqModules::checkCircularReferences(const std::string &resolvedFileName, const char *requestedFileName,
                                        std::string &outErrorMessage)
{
  // runningScripts is the stack of scripts now executing, outermost first. If a requires b and b
  // requires a, it holds a and b when a is asked for again, and the message lists them in that
  // order.
  if (std::find(runningScripts.begin(), runningScripts.end(), resolvedFileName) == runningScripts.end()) return true;
  outErrorMessage = sqm::format_string(
      "Required script %s (%s) is currently being executed, possible circular require() call.\nrequire() stack:",
      requestedFileName, resolvedFileName.c_str());
  for (const std::string &s : runningScripts) sqm::append_format(outErrorMessage, "\n * %s", s.c_str());
  return false;
}

Sqrat::Table SqModules::setupStateStorage(const char *resolvedFileName)
{
  for (const Module &m : prevModules)
    if (m.path == resolvedFileName && m.stateStorage.GetType() == OT_TABLE)
    {
      Sqrat::Table t;
      // Assigns only the Object part, so t refers to the same VM table as the old module. Values
      // persisted before a reload are shared with the new generation, not copied.
      static_cast<Sqrat::Object &>(t) = m.stateStorage;
      return t;
    }
  return Sqrat::Table(sqvm);
}

void SqModules::bindBaseLib(HSQOBJECT bindings)
{
  sq_pushobj(sqvm, bindings);
  sq_registerbaselib(sqvm);
  sq_poptop(sqvm);
}

void SqModules::bindModuleApi(HSQOBJECT bindings, Sqrat::Table &stateStorage, Sqrat::Array &refHolder,
                              const char *moduleName, const char *fileName)
{
  HSQUIRRELVM v = sqvm;
  [[maybe_unused]] SQInteger top = sq_gettop(v); // for the assertion, which NDEBUG compiles out
  sq_pushobj(v, bindings);
  // The storage may come from an earlier load of the module, whereas the ref holder bound next is
  // a new array for each load.
  bind_closure(v, "persist", persist_state, stateStorage.GetObject(), 3, ".sc");
  bind_closure(v, "keepref", keepref, refHolder.GetObject(), 0, nullptr);
  bind_string(v, "__name__", moduleName);
  bind_string(v, "__filename__", fileName);
  sq_pushstring(v, "__static_analysis__", -1);
  sq_pushbool(v, doStaticAnalysis);
  sq_rawset(v, -3);
  sq_poptop(v);
  SQ_ASSERT(sq_gettop(v) == top);
}

void SqModules::bindRequireApi(HSQOBJECT bindings)
{
  HSQUIRRELVM v = sqvm;
  sq_pushobj(v, bindings);
  HSQOBJECT self;
  // The pointer goes through the stack only to be wrapped as an HSQOBJECT. User pointers are not
  // reference counted, so the object stays valid after the pop.
  sq_pushuserpointer(v, this);
  sq_getstackobj(v, -1, &self);
  sq_poptop(v);
  bind_closure(v, "require", sqRequire<true>, self, 2, ".s");
  bind_closure(v, "require_optional", sqRequire<false>, self, 2, ".s");
  sq_poptop(v);
}

// The result points into the modules vector, so it must not be kept across a require, which may
// append and move the elements.
SqModules::Module *SqModules::findModule(const char *resolvedFileName)
{
  for (Module &m : modules)
    if (m.path == resolvedFileName) return &m;
  return nullptr;
}

void SqModules::getLoadedModules(std::vector<std::string> &out) const
{
  out.clear();
  // Modules are appended when their script has finished, so a module required by another while it
  // loads is listed before it.
  for (const Module &m : modules) out.push_back(m.path);
}

// Parses, binds imports, then generates bytecode. The syntax tree has one owner at each exit: a
// caller that passed returnAst gets it on success, and otherwise it is released here. On failure
// *returnAst is null, so the caller cannot release it twice.
bool SqModules::compileScriptImpl(sqm::span<char> source, const char *sourceName, Sqrat::Table &bindings,
                                  std::string &outErrorMessage, SQCompilation::SqASTData **returnAst)
{
  HSQUIRRELVM v = sqvm;
  outErrorMessage.clear();
  if (onCompileFileHook) onCompileFileHook(v, sourceName);
  SqASTData *ast = sq_parsetoast(v, source.data(), SQInteger(source.size()), sourceName, doStaticAnalysis, raiseError);
  if (returnAst) *returnAst = ast;
  if (!ast) return false;
  if (onAstHook) onAstHook(v, ast, hookUserPointer);

  SQInteger nimports = 0;
  tagSQModuleImport *imports = nullptr;
  SQRESULT got = sq_getimports(v, ast, &nimports, &imports);
  SQ_ASSERT(SQ_SUCCEEDED(got));
  // Imports have to be in the bindings before code generation, which receives that table to
  // resolve names against.
  bool imported = importModules(sourceName, bindings, imports, int(nimports), outErrorMessage);
  // Freed before the result is examined, so the success and failure paths share one release.
  if (SQ_SUCCEEDED(got)) sq_freeimports(v, nimports, imports);
  if (!imported)
  {
    sq_releaseASTData(v, ast);
    if (returnAst) *returnAst = nullptr;
    return false;
  }

  HSQOBJECT frozen = bindings.GetObject();
  // The flag is set on a local copy of the handle. The compiler sees the bindings as immutable,
  // while the caller's own handle is unchanged.
  frozen._flags |= SQOBJ_FLAG_IMMUTABLE;
  if (SQ_FAILED(sq_translateasttobytecode(v, ast, &frozen, source.data(), SQInteger(source.size()), raiseError)))
  {
    sq_releaseASTData(v, ast);
    if (returnAst) *returnAst = nullptr;
    return false;
  }
  // When the tree goes back to the caller, analysis is left to it; requireModule does this after
  // the module has run.
  if (doStaticAnalysis && !returnAst)
    sq_analyzeast(v, ast, &bindings.GetObject(), source.data(), SQInteger(source.size()));
  if (onBytecodeHook)
  {
    HSQOBJECT closure;
    // Only peeks at the closure, which has to stay on top for compileScript to collect.
    sq_getstackobj(v, -1, &closure);
    onBytecodeHook(v, closure, hookUserPointer);
  }
  if (!returnAst) sq_releaseASTData(v, ast);
  return true;
}

bool SqModules::compileScript(sqm::span<char> source, const std::string &resolvedFileName,
                              const char *requestedFileName, Sqrat::Table &bindings, Sqrat::Object &outClosure,
                              std::string &outErrorMessage, SQCompilation::SqASTData **returnAst)
{
  outClosure.Release();
  std::string compileError;
  if (!compileScriptImpl(source, resolvedFileName.c_str(), bindings, compileError, returnAst))
  {
    outErrorMessage = sqm::format_string("Failed to compile file %s (%s)", requestedFileName, resolvedFileName.c_str());
    if (!compileError.empty()) sqm::append_format(outErrorMessage, ": %s", compileError.c_str());
    return false;
  }
  // The reference is taken before the pop, since the stack may hold the only other one.
  outClosure = Sqrat::Var<Sqrat::Object>(sqvm, -1).value;
  sq_poptop(sqvm);
  return true;
}

// Resolves the name, refuses circular and filtered requests, and answers from the cache if it can.
// Otherwise it reads, compiles and runs the script, then caches the returned value as its exports.
bool SqModules::requireModule(const char *requestedFileName, bool mustExist, const char *moduleName,
                              Sqrat::Object &exports, std::string &outErrorMessage)
{
  HSQUIRRELVM v = sqvm;
  outErrorMessage.clear();
  exports.Release();

  std::string resolved;
  // The innermost running script is passed along, so the host can resolve a name relative to the
  // script that asks for it.
  fileAccess->resolveFileName(requestedFileName, runningScripts.empty() ? nullptr : runningScripts.back().c_str(),
                              resolved);
  // Has to precede the cache lookup's miss path: a running script is not in modules yet, so
  // without this check a circular require would load it again without end.
  if (!checkCircularReferences(resolved, requestedFileName, outErrorMessage)) return false;
  // Repeated here because host code can call this method directly, without passing through
  // sqRequire.
  if (requireFilter && !requireFilter(this, requestedFileName))
  {
    outErrorMessage = sqm::format_string("Module '%s' is forbidden", requestedFileName);
    return false;
  }
  if (Module *m = findModule(resolved.c_str()))
  {
    // A cached module is not run again, and the moduleName of this request has no effect on it.
    exports = m->exports;
    return true;
  }

  std::vector<char> bytes;
  // With mustExist false an unreadable file counts as success, and exports is still null from the
  // release above.
  if (!fileAccess->readFile(resolved, requestedFileName, bytes, outErrorMessage)) return !mustExist;

  SQInteger top = sq_gettop(v);
  std::string name = moduleName ? moduleName : resolved;
  Sqrat::Table stateStorage = setupStateStorage(resolved.c_str());
  Sqrat::Array refHolder(v, 0);
  Sqrat::Table bindings(v);
  bindBaseLib(bindings.GetObject());
  bindModuleApi(bindings.GetObject(), stateStorage, refHolder, name.c_str(), resolved.c_str());
  bindRequireApi(bindings.GetObject());

  sqm::span<char> source{bytes.data(), bytes.size()};
  // Skips a UTF-8 byte order mark, so a 10-byte file that has one is compiled as the 7 bytes from
  // offset 3. The casts matter where char is signed, as 0xEF would then read as -17 and not match.
  // The span does not own the text, so bytes must live until the last use of source.
  if (source.len > 2 && (unsigned char)source.ptr[0] == 0xEF && (unsigned char)source.ptr[1] == 0xBB &&
      (unsigned char)source.ptr[2] == 0xBF)
    source = {source.ptr + 3, source.len - 3};
  if (doStaticAnalysis) sq_checktrailingspaces(v, resolved.c_str(), source.data(), SQInteger(source.size()));

  SqASTData *ast = nullptr;
  Sqrat::Object closure;
  if (!compileScript(source, resolved, requestedFileName, bindings, closure, outErrorMessage,
                     doStaticAnalysis ? &ast : nullptr))
  {
    if (ast) sq_releaseASTData(v, ast);
    return false;
  }

  [[maybe_unused]] size_t running = runningScripts.size(); // for the assertions, which NDEBUG compiles out
  // Pushed before the call, so that nested requires resolve against this script and a circular one
  // is caught. Each exit below has to pop it.
  runningScripts.push_back(resolved);
  sq_pushobj(v, closure.GetObject());
  sq_pushnull(v);
  runningClosures.push_back(closure);
  // Runs with null as "this", the one argument. The closure and the result remain on the stack
  // until sq_settop restores the saved height.
  SQRESULT r = sq_call(v, 1, SQTrue, SQTrue);
  runningClosures.pop_back();
  if (SQ_FAILED(r))
  {
    SQ_ASSERT(runningScripts.size() == running + 1);
    runningScripts.pop_back();
    outErrorMessage = sqm::format_string("Failed to run script %s (%s)", requestedFileName, resolved.c_str());
    sq_settop(v, top);
    if (ast) sq_releaseASTData(v, ast);
    return false;
  }
  // Taken before sq_settop drops the result from the stack.
  exports = Sqrat::Var<Sqrat::Object>(v, -1).value;
  sq_settop(v, top);
  // Only a script that ran to its end is cached; one that failed is compiled and run again at the
  // next require.
  modules.push_back(Module{resolved, exports, stateStorage, refHolder, closure, name});
  if (doStaticAnalysis && ast) sq_analyzeast(v, ast, &bindings.GetObject(), source.data(), SQInteger(source.size()));
  SQ_ASSERT(runningScripts.size() == running + 1);
  runningScripts.pop_back();
  if (ast) sq_releaseASTData(v, ast);
  SQ_ASSERT(sq_gettop(v) == top);
  return true;
}

bool SqModules::addNativeModule(const char *name, const Sqrat::Object &exports, const char *doc)
{
  if (!name || !*name)
  {
    SQ_ASSERT_TEXT("!\"Module name is empty\"");
    return false;
  }
  // One search serves two purposes: it finds a duplicate, or else the place that keeps the order.
  // Adding "string" to "modules" and "types" gives index 1.
  auto it = std::lower_bound(nativeModules.begin(), nativeModules.end(), name, name_before);
  if (it != nativeModules.end() && it->first == name)
  {
    SQ_ASSERT_TEXT("!\"Module registered twice\"");
    // The assertion can be compiled out, so the refusal is also reported through the result, and
    // the first registration stays in place.
    return false;
  }
  nativeModules.insert(it, {std::string(name), exports});
  if (doc) sq_setobjectdocstring(sqvm, &exports.GetObject(), doc);
  return true;
}

void SqModules::registerStdLibNativeModule(const char *name, SQInteger (*registerFunction)(HSQUIRRELVM))
{
  sq_newtable(sqvm);
  // registerFunction finds the new table on the top of the stack and must leave it there, because
  // the next line takes the top value as the exports.
  registerFunction(sqvm);
  bool added = addNativeModule(name, Sqrat::Var<Sqrat::Object>(sqvm, -1).value, nullptr);
  SQ_ASSERT(added);
  (void)added;
  sq_poptop(sqvm);
}

void SqModules::registerTypesLib()
{
  registerStdLibNativeModule("types", sq_registertypeslib);
}

void SqModules::registerModulesLib()
{
  HSQUIRRELVM v = sqvm;
  // Each add_module_function call leaves this table on top, so it is still at -1 when it is
  // registered below.
  sq_newtable(v);
  add_module_function(v, this, "get_native_module_names", get_native_module_names, 1, nullptr,
                      "Returns an array with a list of names of native modules.");
  add_module_function(v, this, "reset_static_memos", reset_static_memos, 1, nullptr,
                      "Reset static memo expressions cache.");
  add_module_function(v, this, "on_module_unload", register_on_module_unload, 2, ".c",
                      "Register module unload callback. Example: on_module_unload( function(is_app_closing) "
                      "{println(is_app_closing ? \"Closing\" : \"Soft reloading\")} )");
  addNativeModule("modules", Sqrat::Var<Sqrat::Object>(v, -1).value,
                  "Contains functions to work with modules, like on_module_unload(), get_native_module_names()");
  sq_poptop(v);
}

Sqrat::Array SqModules::getNativeModuleNames()
{
  Sqrat::Array names(sqvm, 0);
  for (const auto &m : nativeModules) names.Append(m.first);
  return names;
}
