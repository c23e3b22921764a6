// The call and module checks.
#include "checker_visitor.h"

namespace SQCompilation
{

const SQChar *CheckerVisitor::extractFunctionName(const CallExpr *call)
{
  const Expr *callee = maybeEval(call->_callee, false);
  if (callee->op() == TO_ID) return static_cast<const Id *>(callee)->_name;
  if (callee->op() == TO_GETFIELD) return static_cast<const GetFieldExpr *>(callee)->_fieldName;
  if (callee->op() == TO_DECL_EXPR)
  {
    const Decl *d = static_cast<const DeclExpr *>(callee)->_decl;
    if (d->op() == TO_FUNCTION) return static_cast<const FunctionDecl *>(d)->_name;
  }
  return nullptr;
}

} // namespace SQCompilation
