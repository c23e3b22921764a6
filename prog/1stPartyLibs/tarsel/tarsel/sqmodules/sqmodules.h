// The module system of one script VM: require and require_optional, script modules compiled against per-module
// bindings and cached by resolved name, the native-module registry, and the host's file access.
#pragma once

#include <sqrat.h>

#include <squirrel.h>

#include <string>
#include <utility>
#include <vector>

namespace sqm
{
// A pointer and a byte count.
template <class T> struct span
{
  T *ptr;
  size_t len;
  T *data() const { return ptr; }
  size_t size() const { return len; }
};

// printf-style formatting into a new string; empty when the format cannot be measured.
std::string format_string(const char *format, ...) __attribute__((format(printf, 1, 2)));
// printf-style formatting appended to text; text is unchanged when the format cannot be measured.
void append_format(std::string &text, const char *format, ...) __attribute__((format(printf, 2, 3)));
} // namespace sqm

// How the module system finds and reads script files; the host implements it.
class ISqModulesFileAccess
{
public:
  virtual ~ISqModulesFileAccess() = default;
  // Called once by the SqModules destructor: an implementation that owns itself frees itself here.
  virtual void destroy() = 0;
  // The identity of the module requested by the running script (null when none runs) into resolvedFileName.
  virtual void resolveFileName(const char *requestedFileName, const char *runningScriptFileName,
                               std::string &resolvedFileName) = 0;
  // The whole file into bytes and true, or false with an error text.
  virtual bool readFile(const std::string &resolvedFileName, const char *requestedFileName, std::vector<char> &bytes,
                        std::string &errorMessage) = 0;
  // Where require looks for name: native modules, script files.
  virtual void getSearchTargets(const char *name, bool &searchNative, bool &searchScript)
  {
    (void)name;
    searchNative = true;
    searchScript = true;
  }
};

namespace SQCompilation
{
struct SqASTData;
}
struct tagSQModuleImport;

class SqModules
{
public:
  // One loaded script module.
  struct Module
  {
    std::string path;
    Sqrat::Object exports;
    Sqrat::Object stateStorage;
    Sqrat::Object refHolder;
    Sqrat::Object mainClosure;
    std::string name;
  };

  static const char *__main__;
  static const char *__analysis__;
  // Passed as a module name: the module is named after its resolved file name.
  static const char *__fn__;

  // Switches the compiler's syntax warnings off for the whole process and registers "types" and "modules".
  SqModules(SQVM *vm, ISqModulesFileAccess *fileAccess);
  // Drops every module after running the unload handlers, then calls fileAccess->destroy().
  ~SqModules();
  SqModules(const SqModules &) = delete;
  SqModules &operator=(const SqModules &) = delete;

  // Loads a script module, or finds it loaded, into exports. With mustExist false an unreadable file is a success
  // with null exports. False with the error text on failure.
  bool requireModule(const char *requestedFileName, bool mustExist, const char *moduleName, Sqrat::Object &exports,
                     std::string &outErrorMessage);
  // Compiles one module into its main closure; returnAst (when not null) receives the kept syntax-tree bundle.
  bool compileScript(sqm::span<char> source, const std::string &resolvedFileName, const char *requestedFileName,
                     Sqrat::Table &bindings, Sqrat::Object &outClosure, std::string &outErrorMessage,
                     SQCompilation::SqASTData **returnAst);
  // The compile steps; on success the main closure is left on the VM stack.
  bool compileScriptImpl(sqm::span<char> source, const char *sourceName, Sqrat::Table &bindings,
                         std::string &outErrorMessage, SQCompilation::SqASTData **returnAst);
  // False with the circular-require text when the module is running.
  bool checkCircularReferences(const std::string &resolvedFileName, const char *requestedFileName,
                               std::string &outErrorMessage);
  // The state storage of the module's previous generation, or a new table.
  Sqrat::Table setupStateStorage(const char *resolvedFileName);
  void bindBaseLib(HSQOBJECT bindings);
  void bindModuleApi(HSQOBJECT bindings, Sqrat::Table &stateStorage, Sqrat::Array &refHolder, const char *moduleName,
                     const char *fileName);
  void bindRequireApi(HSQOBJECT bindings);
  // The loaded module with that path, or null.
  Module *findModule(const char *resolvedFileName);
  void getLoadedModules(std::vector<std::string> &out) const;

  // Registers a native module under a unique non-empty name; false when refused.
  bool addNativeModule(const char *name, const Sqrat::Object &exports, const char *doc);
  // Registers a native module whose new table registerFunction fills.
  void registerStdLibNativeModule(const char *name, SQInteger (*registerFunction)(HSQUIRRELVM));
  void registerTypesLib();
  void registerModulesLib();
  void registerMathLib();
  void registerStringLib();
  void registerSystemLib();
  void registerDateTimeLib();
  void registerDebugLib();
  // "stream" and "blob" with the blob functions.
  void registerIoStreamLib();
  // "file" and the standard streams; registers "iostream" first when it is missing.
  void registerIoLib();
  // A new array of the native module names in registry order.
  Sqrat::Array getNativeModuleNames();
  // Binds a module's leading import statements into its bindings.
  bool importModules(const char *sourceName, Sqrat::Table &bindings, const tagSQModuleImport *imports, int count,
                     std::string &outErrorMessage);
  // Adds key = value to bindings; true when the key is new or already bound to an equal value.
  bool mergeBindings(Sqrat::Table &bindings, Sqrat::Object &key, Sqrat::Object &value, std::string &outErrorMessage);
  // Merges every slot of a table or class; stops at the first failure.
  bool mergeBindings(Sqrat::Table &bindings, Sqrat::Table &source, std::string &outErrorMessage);
  // Drops every loaded module (keeping their persist storage) and requires one module anew.
  bool reloadModule(const char *requestedFileName, bool mustExist, const char *moduleName, Sqrat::Object &exports,
                    std::string &outErrorMessage);
  // Drops every loaded module and loads all of them anew; false with one "path: error" line per failure.
  bool reloadAll(std::string &outErrorMessage);
  // Runs and forgets the unload handlers.
  void callAndClearUnloadHandlers(bool isAppClosing);
  // Clears the static-memo caches of every module's code.
  void resetStaticMemos();

  template <bool mustExist> static SQInteger sqRequire(HSQUIRRELVM v);
  static SQInteger register_on_module_unload(HSQUIRRELVM v);

  bool (*requireFilter)(SqModules *, const char *requestedName) = nullptr;
  bool raiseError = true;
  bool doStaticAnalysis = false;
  void *hookUserPointer = nullptr;
  void (*onAstHook)(HSQUIRRELVM, SQCompilation::SqASTData *, void *) = nullptr;
  void (*onBytecodeHook)(HSQUIRRELVM, HSQOBJECT, void *) = nullptr;
  void (*onCompileFileHook)(HSQUIRRELVM, const char *) = nullptr;
  std::vector<Module> modules;
  std::vector<Module> prevModules;
  std::vector<Sqrat::Object> runningClosures;
  std::vector<std::pair<std::string, Sqrat::Object>> nativeModules;
  std::vector<std::string> runningScripts;
  std::vector<Sqrat::Object> unloadHandlers;
  SQVM *sqvm;
  ISqModulesFileAccess *fileAccess;
};

// File access over a list of folders: a module name resolves against the folder of the requiring script (or the
// roots when none runs), and absolute names and names that climb out of the roots with ".." are refused.
class SqModulesFolderAccess : public ISqModulesFileAccess
{
public:
  explicit SqModulesFolderAccess(std::vector<std::string> roots);
  void destroy() override {}
  void resolveFileName(const char *requestedFileName, const char *runningScriptFileName,
                       std::string &resolvedFileName) override;
  bool readFile(const std::string &resolvedFileName, const char *requestedFileName, std::vector<char> &bytes,
                std::string &errorMessage) override;

private:
  std::vector<std::string> roots;
};
