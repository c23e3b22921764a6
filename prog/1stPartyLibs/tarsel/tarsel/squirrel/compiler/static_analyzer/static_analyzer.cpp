// The analyzer of one compilation: the entry from a parsed module and the order of its two passes.
#include "checker_visitor.h"
#include "name_shadowing_checker.h"

#include <sqcompiler.h>
#include <sqstate.h>
#include <sqvm.h>

namespace SQCompilation
{

void StaticAnalyzer::runAnalysis(RootBlock *root, const SQObject *bindings)
{
  mergeKnownBindings(bindings);
  {
    CheckerVisitor checker(_context);
    checker.analyze(root, bindings);
  }
  NameShadowingChecker shadowing(_context);
  shadowing.loadBindings(bindings);
  shadowing.check(root);
}

void AnalyzeCode(SQVM *vm, SqASTData *ast, const SQObject *bindings, const SQChar *code, size_t codeSize)
{
  if (!ast || !ast->root) return;
  Arena arena(_ss(vm)->_allocctx, "Analyzer", 16384);
  SQCompilationContext ctx(vm, &arena, ast->sourceName, code, codeSize, static_cast<const Comments *>(ast->comments),
                           true);
  StaticAnalyzer analyzer(ctx);
  analyzer.runAnalysis(static_cast<RootBlock *>(ast->root), bindings);
}

} // namespace SQCompilation
