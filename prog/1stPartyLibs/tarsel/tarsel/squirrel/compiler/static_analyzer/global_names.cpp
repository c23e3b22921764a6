// Cross-file global names: the process-wide tables, the checker's recorders and the report over all files.
#include "checker_visitor.h"

#include <sqcompiler.h>
#include <sqobject.h>
#include <sqstate.h>
#include <sqstring.h>
#include <sqtable.h>
#include <sqvm.h>

#include <algorithm>
#include <string.h>

namespace SQCompilation
{

NameTable knownBindings;
NameTable fileNames;
GlobalNameMap declaredGlobals;
GlobalNameMap usedGlobals;

void CheckerVisitor::putIntoGlobalNamesMap(GlobalNameMap &map, DiagnosticsId id, const SQChar *name, const Node *node)
{
  const SQChar *file = fileNames.insert(DiagString(ctx.sourceName() ? ctx.sourceName() : "")).first->c_str();
  LocationList &list = map[DiagString(name)];
  // A place recorded again (a reloaded module, a second pass over a loop) is one place, not a redefinition.
  for (const IdLocation &l : list)
    if (l.fileName == file && l.line == node->lineStart && l.column == node->columnStart) return;
  list.push_back({file, node->lineStart, node->columnStart, ctx.isDisabled(id, node->lineStart, node->columnStart)});
}

void CheckerVisitor::storeGlobalDeclaration(const SQChar *name, const Node *node)
{
  if (effectsOnly) return; // the silent pass of a loop records nothing
  putIntoGlobalNamesMap(declaredGlobals, DI_GLOBAL_ID_REDEF, name, node);
}

void CheckerVisitor::storeGlobalUsage(const SQChar *name, const Node *node)
{
  if (effectsOnly) return;
  putIntoGlobalNamesMap(usedGlobals, DI_UNDEFINED_GLOBAL, name, node);
}

void CheckerVisitor::checkNewGlobalSlot(const BinExpr *bin)
{
  if (effectsOnly || bin->op() != TO_NEWSLOT || bin->_left->op() != TO_GETFIELD) return;
  const GetFieldExpr *target = static_cast<const GetFieldExpr *>(bin->_left);
  if (target->_receiver->op() != TO_ROOT_TABLE_ACCESS) return;
  storeGlobalDeclaration(target->_fieldName, bin);
}

void CheckerVisitor::checkGlobalAccess(const GetFieldExpr *acc)
{
  if (acc->_receiver->op() != TO_ROOT_TABLE_ACCESS) return;
  for (auto it = nodeStack.rbegin(); it != nodeStack.rend(); ++it)
  {
    if (it->sst != SST_NODE || it->n->op() != TO_NEWSLOT) continue;
    const Expr *target = static_cast<const BinExpr *>(it->n)->_left;
    while (target->op() == TO_PAREN) target = static_cast<const UnExpr *>(target)->_operand;
    if (target == acc) return;
    break;
  }
  storeGlobalUsage(acc->_fieldName, acc);
}

void StaticAnalyzer::mergeKnownBindings(const SQObject *bindings)
{
  forEachStringKey(bindings, [](SQString *key, const SQObjectPtr &)
                   { knownBindings.insert(DiagString(key->_val, size_t(key->_len))); });
}

// The names of a table in byte order, so that reports do not depend on the hash table.
static std::vector<const DiagString *> sortedNames(const GlobalNameMap &map)
{
  std::vector<const DiagString *> names;
  for (const auto &entry : map) names.push_back(&entry.first);
  std::sort(names.begin(), names.end(), [](const DiagString *a, const DiagString *b) { return *a < *b; });
  return names;
}

static void reportLocations(SQVM *vm, SQCOMPILERERROR handler, DiagnosticsId id, const DiagString &name,
                            const LocationList &list)
{
  for (const IdLocation &l : list)
  {
    if (l.diagSilenced) continue;
    DiagString message;
    SQCompilationContext::renderDiagnosticHeader(id, &message, name.c_str());
    handler(vm, SQMessageSeverity(1), message.c_str(), l.fileName, l.line, l.column, "\n");
  }
}

void StaticAnalyzer::reportGlobalNamesWarnings(SQVM *vm)
{
  SQCOMPILERERROR handler = _ss(vm)->_compilererrorhandler;
  if (!handler) return;
  for (const DiagString *name : sortedNames(declaredGlobals))
  {
    const LocationList &list = declaredGlobals.at(*name);
    if (list.size() >= 2) reportLocations(vm, handler, DI_GLOBAL_ID_REDEF, *name, list);
  }
  for (const DiagString *name : sortedNames(usedGlobals))
  {
    if (knownBindings.count(*name) || declaredGlobals.count(*name)) continue;
    reportLocations(vm, handler, DI_UNDEFINED_GLOBAL, *name, usedGlobals.at(*name));
  }
}

void StaticAnalyzer::checkTrailingWhitespaces(SQVM *vm, const SQChar *sourceName, const SQChar *code, size_t size)
{
  Arena arena(_ss(vm)->_allocctx, "tmp");
  SQCompilationContext ctx(vm, &arena, sourceName, code, size, nullptr, true);
  // A blank before a line feed, carriage return or NUL (the last byte is never the blank's follower); lines are
  // found by memchr, and only a line holding a carriage return or NUL is walked byte by byte.
  auto blank = [](SQChar c) { return c == ' ' || c == '\t'; };
  const SQChar *end = code + size;
  int32_t line = 1;
  for (const SQChar *p = code; p < end; line++)
  {
    const SQChar *nl = (const SQChar *)memchr(p, '\n', size_t(end - p));
    const SQChar *lineEnd = nl ? nl : end;
    if (memchr(p, '\r', size_t(lineEnd - p)) || memchr(p, 0, size_t(lineEnd - p)))
      for (const SQChar *q = p + 1; q < lineEnd; q++)
        if ((*q == '\r' || *q == 0) && blank(q[-1])) ctx.reportDiagnostic(DI_SPACE_AT_EOL, line, int32_t(q - 1 - p), 1);
    if (nl && nl > p && blank(nl[-1])) ctx.reportDiagnostic(DI_SPACE_AT_EOL, line, int32_t(nl - 1 - p), 1);
    if (!nl) break;
    p = nl + 1;
  }
}

} // namespace SQCompilation
