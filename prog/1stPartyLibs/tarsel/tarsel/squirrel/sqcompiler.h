// What the VM calls of the compiler front end and the static analyzer.
#pragma once

#include "sqfuncproto.h"

// One name of an import statement: "*" for the import-everything form.
struct SQModuleImportSlot
{
  const char *name;
  const char *alias;
  int32_t line;
  int32_t column;
};

// One leading import statement of a parsed module; the texts and slots live in the tree's arena.
struct tagSQModuleImport
{
  const char *name;
  const char *alias;
  uint32_t numSlots;
  SQModuleImportSlot *slots;
  int32_t line;
  int32_t column;
  int32_t aliasColumn;
};

namespace SQCompilation
{
// A parsed module: the arena of its nodes, the root block (null until parsed), the source name, the comments.
struct SqASTData
{
  void *astArena;
  void *root;
  SQChar sourceName[256];
  void *comments;
};

// Compiles size bytes of s into the main function's prototype in out; false on a compile error, whose message
// is the VM's last error.
bool Compile(SQVM *vm, const SQChar *s, size_t size, const SQObject *bindings, const SQChar *sourcename,
             SQObjectPtr &out, bool raiseerror);
// A new block with the parsed tree; null on a syntax error.
SqASTData *ParseToAST(SQVM *vm, const SQChar *s, size_t size, const SQChar *sourcename, bool preservecomments,
                      bool raiseerror);
bool TranslateASTToBytecode(SQVM *vm, SqASTData *ast, const SQObject *bindings, const SQChar *s, size_t size,
                            SQObjectPtr &out, bool raiseerror);
void AnalyzeCode(SQVM *vm, SqASTData *ast, const SQObject *bindings, const SQChar *s, size_t size);
// false when ast, its root or an out-pointer is missing.
bool AstGetImports(SQVM *vm, SqASTData *ast, SQInteger *num, tagSQModuleImport **imports);
void AstFreeImports(SQVM *vm, SQInteger num, tagSQModuleImport *imports);
// A new empty block and its release through the family's allocation context.
SqASTData *AllocateASTData(SQVM *vm);
void ReleaseASTData(SQVM *vm, SqASTData *ast);

// Sets every static-memo value of func and of its nested prototypes back to null, so each is evaluated again.
void ResetStaticMemos(SQFunctionProto *func, SQSharedState *ss);

// Process-wide diagnostic switches.
bool EnableWarning(const char *textid, bool state);
bool EnableWarning(int id, bool state);
void PrintAllWarnings(FILE *out);
void SwitchSyntaxWarningsState(bool state);

class SQCompilationContext;
class RootBlock;

// The static analyzer of one compilation, and its process-wide entry points.
class StaticAnalyzer
{
public:
  explicit StaticAnalyzer(SQCompilationContext &ctx) : _context(ctx) {}
  // Merges the bindings' names, runs the checker, then the name-shadowing checker over the module.
  void runAnalysis(RootBlock *root, const SQObject *bindings);

  // Reports whitespace before every line end of the text (277).
  static void checkTrailingWhitespaces(SQVM *vm, const SQChar *sourcename, const SQChar *code, size_t size);
  // Reports the global names declared twice (307), then those read but never declared nor bound (295).
  static void reportGlobalNamesWarnings(SQVM *vm);
  // Adds the string keys of a bindings table to the names known at run time.
  static void mergeKnownBindings(const SQObject *bindings);

private:
  SQCompilationContext &_context;
};
void resetAnalyzerConfig();
bool loadAnalyzerConfigFile(const char *path);
bool loadAnalyzerConfigFile(const KeyValueFile &config);
} // namespace SQCompilation
