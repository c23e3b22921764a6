// Stands in for the compiler front end and the static analyzer until they are built: every compilation fails
// with "compiler not available" through the diagnostic path, and the analyzer has nothing to report.
#include "sqcompiler.h"
#include "sqvm.h"

namespace SQCompilation
{
namespace
{
const SQChar kNoCompiler[] = "compiler not available";

// Reports the refusal as a compile error: the diagnostic handler, the error handler when raiseerror is set,
// then the message as the VM's last error.
void report_no_compiler(SQVM *vm, const SQChar *sourcename, bool raiseerror)
{
  SQSharedState *ss = vm->_sharedstate;
  const SQChar *src = sourcename ? sourcename : "";
  if (ss->_compilerdiaghandler)
  {
    SQDiagnosticRecord rec{-1, "compiler-not-available", 0, 0, 0, kNoCompiler, src, true};
    ss->_compilerdiaghandler(vm, &rec);
  }
  if (raiseerror && ss->_compilererrorhandler)
    ss->_compilererrorhandler(vm, SEV_ERROR, kNoCompiler, src, 0, 0, "compiler not available\n");
  vm->_lasterror = SQString::Create(ss, kNoCompiler);
}
} // namespace

bool Compile(SQVM *vm, const SQChar *, size_t, const SQObject *, const SQChar *sourcename, SQObjectPtr &,
             bool raiseerror)
{
  report_no_compiler(vm, sourcename, raiseerror);
  return false;
}

SqASTData *ParseToAST(SQVM *vm, const SQChar *, size_t, const SQChar *sourcename, bool, bool raiseerror)
{
  report_no_compiler(vm, sourcename, raiseerror);
  return nullptr;
}

bool TranslateASTToBytecode(SQVM *vm, SqASTData *ast, const SQObject *, const SQChar *, size_t, SQObjectPtr &,
                            bool raiseerror)
{
  report_no_compiler(vm, ast ? ast->sourceName : nullptr, raiseerror);
  return false;
}

void AnalyzeCode(SQVM *, SqASTData *, const SQObject *, const SQChar *, size_t) {}

bool AstGetImports(SQVM *, SqASTData *, SQInteger *, tagSQModuleImport **)
{
  // Nothing is ever parsed here, so no block has a tree to read.
  return false;
}

void AstFreeImports(SQVM *, SQInteger, tagSQModuleImport *) {}

SqASTData *AllocateASTData(SQVM *vm)
{
  void *p = sq_vm_malloc(vm->_sharedstate->_allocctx, sizeof(SqASTData));
  return new (p) SqASTData{nullptr, nullptr, {0}, nullptr};
}

void ReleaseASTData(SQVM *vm, SqASTData *ast)
{
  if (!ast) return;
  sq_vm_free(vm->_sharedstate->_allocctx, ast, sizeof(SqASTData));
}

bool EnableWarning(const char *, bool)
{
  return false;
}

bool EnableWarning(int, bool)
{
  return false;
}

void PrintAllWarnings(FILE *) {}

void SwitchSyntaxWarningsState(bool) {}

void StaticAnalyzer::checkTrailingWhitespaces(SQVM *, const SQChar *, const SQChar *, size_t) {}

void StaticAnalyzer::reportGlobalNamesWarnings(SQVM *) {}

void StaticAnalyzer::mergeKnownBindings(const SQObject *) {}

void resetAnalyzerConfig() {}

bool loadAnalyzerConfigFile(const char *)
{
  return false;
}

bool loadAnalyzerConfigFile(const KeyValueFile &)
{
  return false;
}
} // namespace SQCompilation
