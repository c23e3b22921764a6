// The analyzer's main pass over a syntax tree: scopes, value tracking and the one reporting path.
#include "checker_visitor.h"

#include <stdarg.h>
#include <string.h>

namespace SQCompilation
{

void CheckerVisitor::report(const Node *n, int32_t id, ...)
{
  if (effectsOnly) return;
  va_list vargs;
  va_start(vargs, id);
  ctx.vreportDiagnostic(DiagnosticsId(id), n->lineStart, n->columnStart, n->columnEnd - n->columnStart, vargs);
  va_end(vargs);
}

void CheckerVisitor::reportImportSlot(int line, int column, const SQChar *name)
{
  if (effectsOnly) return;
  ctx.reportDiagnostic(DI_IMPORTED_NEVER_USED, line, column, int32_t(strlen(name)), name);
}

} // namespace SQCompilation
