// The compilation driver: the one-step compile, the split path over a kept syntax tree, and the tree bundle.
#include "codegen.h"
#include "optimizations/closureHoisting.h"
#include "parser.h"

#include <sqcompiler.h>
#include <sqvm.h>

#include <string.h>

namespace SQCompilation
{

namespace
{
// One chunk size serves the tree arena and the short-lived parser and codegen arenas alike.
const size_t kChunk = 16384;

Arena *treeArena(SqASTData *ast)
{
  return static_cast<Arena *>(ast->astArena);
}
} // namespace

// The tree outlives this call while parseArena does not, so whatever the returned root refers to
// has to come from astArena. A null comments pointer is accepted, and Compile passes one.
RootBlock *parseASTImpl(Arena *astArena, SQVM *vm, const char *sourceText, size_t sourceSize,
                        const SQChar *sourcename, Comments *comments, bool raiseerror)
{
  Arena parseArena(vm->_sharedstate->_allocctx, "Parser", kChunk);
  SQCompilationContext ctx(vm, &parseArena, sourcename, sourceText, sourceSize, comments, raiseerror);
  SQParser parser(vm, sourceText, sourceSize, sourcename, astArena, ctx, comments);
  RootBlock *root = parser.parse();
  // Hoisting sits in the one function that both compile paths share, so code generation gets a
  // tree that has been through the same step either way. A failed parse skips it and returns null.
  if (root)
  {
    ClosureHoistingOpt hoisting(vm->_sharedstate, astArena);
    hoisting.run(root, sourcename);
  }
  return root;
}

// The tree exists only for this call. astArena is declared before cgArena and is therefore
// destroyed after it, which keeps root valid for the whole of generate. A failed parse returns
// false before out is touched.
bool Compile(SQVM *vm, const SQChar *s, size_t size, const SQObject *bindings, const SQChar *sourcename,
             SQObjectPtr &out, bool raiseerror)
{
  Arena astArena(vm->_sharedstate->_allocctx, "AST", kChunk);
  RootBlock *root = parseASTImpl(&astArena, vm, s, size, sourcename, nullptr, raiseerror);
  if (!root) return false;
  Arena cgArena(vm->_sharedstate->_allocctx, "Codegen", kChunk);
  SQCompilationContext ctx(vm, &cgArena, sourcename, s, size, nullptr, raiseerror);
  CodeGenVisitor codegen(&cgArena, bindings, vm, sourcename, ctx);
  return codegen.generate(root, out);
}

// Makes three separate blocks: the bundle, its arena and its comment store. The last two are built
// by placement new, so a plain free is not enough; ReleaseASTData runs their destructors and frees
// each with the same size.
SqASTData *AllocateASTData(SQVM *vm)
{
  SQAllocContext actx = vm->_sharedstate->_allocctx;
  void *p = sq_vm_malloc(actx, sizeof(SqASTData));
  SqASTData *ast = new (p) SqASTData{nullptr, nullptr, {0}, nullptr};
  ast->astArena = new (sq_vm_malloc(actx, sizeof(Arena))) Arena(actx, "AST", kChunk);
  ast->comments = new (sq_vm_malloc(actx, sizeof(Comments))) Comments(actx);
  return ast;
}

// Accepts null. The root is not released on its own because its nodes go with the arena, so
// neither the root nor pointers into the tree may be used afterwards.
void ReleaseASTData(SQVM *vm, SqASTData *ast)
{
  if (!ast) return;
  SQAllocContext actx = vm->_sharedstate->_allocctx;
  if (Comments *c = static_cast<Comments *>(ast->comments))
  {
    c->~Comments();
    sq_vm_free(actx, c, sizeof(Comments));
  }
  if (Arena *a = treeArena(ast))
  {
    a->~Arena();
    sq_vm_free(actx, a, sizeof(Arena));
  }
  // The bundle goes last, since the pointers to the other two blocks are read from it.
  sq_vm_free(actx, ast, sizeof(SqASTData));
}

SqASTData *ParseToAST(SQVM *vm, const SQChar *s, size_t size, const SQChar *sourcename, bool preservecomments,
                      bool raiseerror)
{
  SqASTData *ast = AllocateASTData(vm);
  // strncpy writes no terminator when the name fills the buffer, so the last byte is set by hand
  // and a longer name is cut. With a null name the buffer keeps its zeroed start.
  if (sourcename)
  {
    strncpy(ast->sourceName, sourcename, sizeof(ast->sourceName) - 1);
    ast->sourceName[sizeof(ast->sourceName) - 1] = 0;
  }
  // The bundle has a comment store even when comments are not kept. It then stays empty, and line
  // lookups in it return the empty list.
  Comments *comments = preservecomments ? static_cast<Comments *>(ast->comments) : nullptr;
  // The parser gets the bundle's copy of the name, which lives as long as the tree, and not the
  // caller's pointer.
  ast->root = parseASTImpl(treeArena(ast), vm, s, size, ast->sourceName, comments, raiseerror);
  if (!ast->root)
  {
    ReleaseASTData(vm, ast);
    return nullptr;
  }
  return ast;
}

// The bundle does not hold the source text, so s and size must be the text the tree was parsed
// from for diagnostics to quote the right lines. The tree stays owned by the caller, on success
// and on failure.
bool TranslateASTToBytecode(SQVM *vm, SqASTData *ast, const SQObject *bindings, const SQChar *s, size_t size,
                            SQObjectPtr &out, bool raiseerror)
{
  if (!ast || !ast->root) return false;
  Arena cgArena(vm->_sharedstate->_allocctx, "Codegen", kChunk);
  SQCompilationContext ctx(vm, &cgArena, ast->sourceName, s, size, static_cast<Comments *>(ast->comments),
                           raiseerror);
  CodeGenVisitor codegen(&cgArena, bindings, vm, ast->sourceName, ctx);
  return codegen.generate(static_cast<RootBlock *>(ast->root), out);
}

// Collects only the imports at the head of the source: directives are skipped and the first other
// statement ends the scan. For directive, import, import, local, import the count is 2.
bool AstGetImports(SQVM *vm, SqASTData *ast, SQInteger *num, tagSQModuleImport **imports)
{
  if (!ast || !ast->root || !num || !imports) return false;
  RootBlock *root = static_cast<RootBlock *>(ast->root);
  SQInteger count = 0;
  for (Statement *st : root->_statements)
  {
    if (st->op() == TO_DIRECTIVE) continue;
    if (st->op() != TO_IMPORT) break;
    count++;
  }
  if (count == 0)
  {
    *num = 0;
    *imports = nullptr;
    return true;
  }
  size_t bytes = size_t(count) * sizeof(tagSQModuleImport);
  tagSQModuleImport *res = static_cast<tagSQModuleImport *>(sq_vm_malloc(vm->_sharedstate->_allocctx, bytes));
  memset(res, 0, bytes);
  SQInteger i = 0;
  // This pass must skip and stop exactly as the counting pass did, because res has room for count
  // entries only.
  for (Statement *st : root->_statements)
  {
    if (st->op() == TO_DIRECTIVE) continue;
    if (st->op() != TO_IMPORT) break;
    ImportStmt *imp = static_cast<ImportStmt *>(st);
    tagSQModuleImport &r = res[i++];
    r.name = imp->_moduleName;
    r.alias = imp->_alias;
    r.numSlots = imp->_names.size();
    static_assert(sizeof(ImportedName) == sizeof(SQModuleImportSlot), "import slots share one layout");
    // The slots point straight into the tree's name list, so the array must not be used once the
    // tree is released. AstFreeImports frees just the outer array.
    r.slots = r.numSlots ? reinterpret_cast<SQModuleImportSlot *>(imp->_names.begin()) : nullptr;
    r.line = imp->lineStart;
    r.column = imp->_nameColumn;
    r.aliasColumn = imp->_aliasColumn;
  }
  *num = count;
  *imports = res;
  return true;
}

// num must be the count AstGetImports returned, as the block size is computed from it again. A
// count of zero came with a null array, so there is nothing to free.
void AstFreeImports(SQVM *vm, SQInteger num, tagSQModuleImport *imports)
{
  if (!imports || num <= 0) return;
  sq_vm_free(vm->_sharedstate->_allocctx, imports, size_t(num) * sizeof(tagSQModuleImport));
}

bool EnableWarning(const char *textid, bool state)
{
  return SQCompilationContext::enableWarning(textid, state);
}

bool EnableWarning(int id, bool state)
{
  return SQCompilationContext::enableWarning(id, state);
}

void PrintAllWarnings(FILE *out)
{
  SQCompilationContext::printAllWarnings(out);
}

void SwitchSyntaxWarningsState(bool state)
{
  SQCompilationContext::switchSyntaxWarningsState(state);
}

} // namespace SQCompilation
