// The call checks: argument counts and positions, format strings, required modules, results that must be used,
// forbidden and modifying calls, boolean lambdas and persist ids.
#include "analyzer_config.h"
#include "checker_visitor.h"
#include "function_ret_type_eval.h"
#include "naming.h"

#include <sqclosure.h>
#include <sqfuncproto.h>
#include <sqobject.h>
#include <sqstring.h>
#include <squirrel.h>

#include <ctype.h>
#include <stdint.h>
#include <string.h>
#include <string>

namespace SQCompilation
{

namespace
{
// The cast only satisfies deparenStatic's parameter type; the result goes back out as const.
const Expr *strip(const Expr *e)
{
  return deparenStatic(const_cast<Expr *>(e));
}

// Parentheses are not looked through here, so callers strip or evaluate the expression first.
bool isStringLiteral(const Expr *e)
{
  return e->op() == TO_LITERAL && static_cast<const LiteralExpr *>(e)->kind() == LK_STRING;
}

// A null name matches nothing, so the result of extractFunctionName can be passed in unchecked.
bool isNamed(const SQChar *name, const char *expected)
{
  return name && strcmp(name, expected) == 0;
}

// A function, class or table literal, or an array literal.
bool isLiteralContainer(const Expr *e)
{
  return e->op() == TO_ARRAYEXPR || e->op() == TO_DECL_EXPR;
}
} // namespace

// The name as the callee evaluates now.
static const SQChar *calleeFunctionName(const Expr *callee)
{
  if (callee->op() == TO_ID) return static_cast<const Id *>(callee)->_name;
  // The receiver is dropped: both a.format() and a.b.format() give "format", so the name checks
  // treat a method like a free function of the same name.
  if (callee->op() == TO_GETFIELD) return static_cast<const GetFieldExpr *>(callee)->_fieldName;
  if (callee->op() == TO_DECL_EXPR)
  {
    const Decl *d = static_cast<const DeclExpr *>(callee)->_decl;
    if (d->op() == TO_FUNCTION) return static_cast<const FunctionDecl *>(d)->_name;
  }
  return nullptr;
}

// During the checks of visitCallExpr the name is computed once and cached. The separate flag
// checkedCallNamed is needed because null is a valid cached answer; any other call is evaluated
// afresh.
const SQChar *CheckerVisitor::extractFunctionName(const CallExpr *call)
{
  if (call == checkedCall && checkedCallNamed) return checkedCallName;
  const SQChar *name = calleeFunctionName(maybeEval(call->_callee, false));
  if (call == checkedCall) checkedCallName = name, checkedCallNamed = true;
  return name;
}

// Tries two routes: the callee itself evaluates to a declaration, or its name is bound to a value
// that does. isConstructorCall is set but not cleared here, so the caller must start it at false.
// A class without a constructor gives null with the flag set, and checkUnutilizedResult relies on
// that pair.
FunctionInfo *CheckerVisitor::findFunctionInfo(const Expr *callee, bool &isConstructorCall)
{
  const Expr *e = maybeEval(callee, false);
  if (e->op() == TO_DECL_EXPR)
  {
    const Decl *d = static_cast<const DeclExpr *>(e)->_decl;
    if (d->op() != TO_FUNCTION && d->op() != TO_CONSTRUCTOR) return nullptr;
    FunctionInfo *const *info = functionInfos.find(static_cast<const FunctionDecl *>(d));
    return info ? *info : nullptr;
  }
  SQChar buffer[128];
  const ValueRef *v = readValueInScopes(plainOrDottedName(e, buffer, sizeof(buffer)));
  // A variable passed through makeUnknown has neither of these states, so a function it held
  // before an unknown call is not taken as its value.
  if (!v || (v->state != VS_ASSIGNED && v->state != VS_INIT) || !v->expression) return nullptr;
  const Expr *x = maybeEval(v->expression, false);
  if (x->op() != TO_DECL_EXPR) return nullptr;
  const Decl *d = static_cast<const DeclExpr *>(x)->_decl;
  if (d->op() == TO_CLASS)
  {
    isConstructorCall = true;
    d = nullptr;
    for (const TableField &m : static_cast<const ClassDecl *>(static_cast<const DeclExpr *>(x)->_decl)->_members)
      if (m.value->op() == TO_DECL_EXPR && static_cast<const DeclExpr *>(m.value)->_decl->op() == TO_CONSTRUCTOR)
      {
        d = static_cast<const DeclExpr *>(m.value)->_decl;
        break;
      }
    if (!d) return nullptr;
  }
  if (d->op() != TO_FUNCTION && d->op() != TO_CONSTRUCTOR) return nullptr;
  // A plain find adds no entry to the map; a function for which pushFunctionScope has not run yet
  // gives null.
  FunctionInfo *const *info = functionInfos.find(static_cast<const FunctionDecl *>(d));
  return info ? *info : nullptr;
}

// The name-based checks run first, on the scopes as they stand before the call. Then the call's
// effects are applied, the children are visited, and the argument check comes last.
void CheckerVisitor::visitCallExpr(CallExpr *e)
{
  // The checks read the scopes only: the callee's name is evaluated once for all of them.
  checkedCall = e;
  checkedCallNamed = false;
  checkExtendToAppend(e);
  checkAlreadyRequired(e);
  checkCallNullable(e);
  checkPersistCall(e);
  checkForbiddenCall(e);
  checkCallFromRoot(e);
  checkForbiddenParentDir(e);
  checkFormatArguments(e);
  checkContainerModification(e);
  checkUnwantedModification(e);
  checkCannotBeNull(e);
  checkBooleanLambda(e);
  // The cached name holds while the scopes stay unchanged. applyCallToScope may make the callee's
  // value unknown, so the cache must end before it.
  checkedCall = nullptr;

  applyCallToScope(e);
  checkAssertCall(e);
  visitNode(e);
  checkArguments(e);
}

// Matches an array literal written directly as the first argument, as in a.extend([x]); an array
// held in a variable is not matched.
void CheckerVisitor::checkExtendToAppend(const CallExpr *call)
{
  if (effectsOnly || call->_callee->op() != TO_GETFIELD || call->_arguments.empty()) return;
  if (isNamed(static_cast<const GetFieldExpr *>(call->_callee)->_fieldName, "extend") &&
      call->_arguments[0]->op() == TO_ARRAYEXPR)
    report(call, DI_EXTENT_TO_APPEND);
}

// Runs the host's loader and stores the module's value under the call node, where findValueForExpr
// later finds it. The loader is the one bound to require_optional even when the script wrote
// require.
void CheckerVisitor::evaluateModule(const CallExpr *call, const SQChar *module)
{
  const ValueRef *loader = readValueInScopes("require_optional");
  // The loader must be a value bound from the host; a script function of that name is not
  // executed.
  if (!loader || !loader->expression || loader->expression->op() != TO_EXTERNAL_VALUE) return;
  HSQUIRRELVM vm = ctx.getVm();
  const SQInteger top = sq_gettop(vm);
  // The stack receives the closure, a null environment and the module name. sq_call counts the
  // environment as a parameter, hence 2 for a single argument.
  sq_pushobj(vm, static_cast<const ExternalValueExpr *>(loader->expression)->value());
  sq_pushnull(vm);
  sq_pushstring(vm, module, -1);
  // Host code runs here: its errors stay out of the error handler, and the stack top is always restored.
  SQObjectPtr none;
  // Starts as null, and holds no reference of its own later: the value is wrapped by
  // addExternalValue while the stack still keeps it alive, before sq_settop drops it.
  HSQOBJECT result = none;
  if (SQ_SUCCEEDED(sq_call(vm, 2, SQTrue, SQFalse)) && SQ_SUCCEEDED(sq_getstackobj(vm, -1, &result)) &&
      sq_type(result) != OT_NULL)
    astValues[call] = addExternalValue(result, call);
  else if (do_report_missing_modules)
  {
    report(call, DI_MISSING_MODULE, module);
    // A null external value is recorded too, so later reads of this call see a nullable result
    // instead of no value.
    astValues[call] = addExternalValue(none, call);
  }
  sq_settop(vm, top);
}

// Does two jobs: it evaluates the required module, which the silent pass needs as well, and then
// reports a repeated require, which the silent pass skips.
void CheckerVisitor::checkAlreadyRequired(const CallExpr *call)
{
  if (call->_arguments.size() != 1) return;
  const Expr *arg = maybeEval(call->_arguments[0], false);
  if (!isStringLiteral(arg)) return;
  bool isConstructor = false;
  const FunctionInfo *info = findFunctionInfo(call->_callee, isConstructor);
  if (isConstructor) return;
  // A known script function counts under its declared name, not the variable it is called through.
  // Otherwise a plain identifier or a field of the root table is accepted, so obj.require("x")
  // does not count.
  const SQChar *name = nullptr;
  if (info)
    name = info->declaration->_name;
  else if (call->_callee->op() == TO_ID)
    name = static_cast<const Id *>(call->_callee)->_name;
  else if (call->_callee->op() == TO_GETFIELD &&
           static_cast<const GetFieldExpr *>(call->_callee)->_receiver->op() == TO_ROOT_TABLE_ACCESS)
    name = static_cast<const GetFieldExpr *>(call->_callee)->_fieldName;
  if (!isNamed(name, "require") && !isNamed(name, "require_optional")) return;
  const SQChar *module = static_cast<const LiteralExpr *>(arg)->s();
  if (!ctx.isRequireDisabled(call->lineStart, call->columnStart)) evaluateModule(call, module);
  if (effectsOnly) return;
  // Only calls directly in a top-level statement: the root block, the statement, the call.
  if (nodeStack.size() > 2) return;
  // insert reports false in second for a name already in the set, so the first require passes and
  // each later one is reported.
  if (!requiredModules.insert(module).second) report(call, DI_ALREADY_REQUIRED, module);
}

// Two call shapes carry an id: persist(id, ...) and mkWatched(persist, id, ...). The second is
// recognized by its first argument evaluating to the identifier persist.
void CheckerVisitor::checkPersistCall(const CallExpr *call)
{
  if (effectsOnly || call->_arguments.size() < 2) return;
  const SQChar *name = extractFunctionName(call);
  const Expr *id;
  if (isNamed(name, "persist"))
    id = call->_arguments[0];
  else if (isNamed(name, "mkWatched"))
  {
    const Expr *first = maybeEval(call->_arguments[0], false);
    if (first->op() != TO_ID || !isNamed(static_cast<const Id *>(first)->_name, "persist")) return;
    id = call->_arguments[1];
  }
  else
    return;
  // The id is evaluated, so a constant string reached through a variable collides with the same
  // literal; the report still points at the argument as written.
  const Expr *value = maybeEval(id, false);
  if (!isStringLiteral(value)) return;
  const SQChar *s = static_cast<const LiteralExpr *>(value)->s();
  if (!persistIds.insert(s).second) report(id, DI_DUPLICATE_PERSIST_ID, s);
}

void CheckerVisitor::checkForbiddenCall(const CallExpr *call)
{
  if (effectsOnly) return;
  const SQChar *name = extractFunctionName(call);
  if (isListed(function_forbidden, name)) report(call, DI_FORBIDDEN_FUNCTION, name);
}

// Looks through the whole stack of enclosing nodes, so a function or class at any depth triggers
// the report, while surrounding loops and conditions do not.
void CheckerVisitor::checkCallFromRoot(const CallExpr *call)
{
  if (effectsOnly) return;
  const SQChar *name = extractFunctionName(call);
  if (!isListed(function_must_be_called_from_root, name)) return;
  for (const StackSlot &s : nodeStack)
  {
    // n is read just for node slots, so the slot kind must be tested first.
    if (s.sst != SST_NODE) continue;
    TreeOp op = s.n->op();
    if (op == TO_FUNCTION || op == TO_CONSTRUCTOR || op == TO_CLASS)
    {
      report(call, DI_CALL_FROM_ROOT, name);
      return;
    }
  }
}

void CheckerVisitor::checkForbiddenParentDir(const CallExpr *call)
{
  if (effectsOnly || call->_arguments.empty()) return;
  if (!isListed(function_forbidden_parent_dir, extractFunctionName(call))) return;
  const Expr *arg = maybeEval(call->_arguments[0], false);
  if (!isStringLiteral(arg)) return;
  const char *dots = strstr(static_cast<const LiteralExpr *>(arg)->s(), "..");
  // dots[2] is at worst the terminating zero, so the read stays inside the string. "../a" has '/'
  // there and is reported; "a..b" has 'b' and is not.
  if (dots && (dots[2] == '/' || dots[2] == '\\')) report(call, DI_FORBIDDEN_PARENT_DIR);
}

// The first string literal among the arguments is taken as the format, so leading arguments that
// are not string literals are skipped.
void CheckerVisitor::checkFormatArguments(const CallExpr *call)
{
  if (effectsOnly) return;
  size_t formatIndex = 0;
  while (formatIndex < call->_arguments.size() && !isStringLiteral(strip(call->_arguments[formatIndex]))) formatIndex++;
  if (formatIndex == call->_arguments.size()) return;
  const Expr *format = call->_arguments[formatIndex];
  const LiteralExpr *text = static_cast<const LiteralExpr *>(strip(format));
  // "%%" is consumed as a pair and counts nothing. For "%d of %s, 100%%" the loop counts 2, so
  // exactly two arguments must follow the format.
  size_t placeholders = 0;
  const SQChar *s = text->s();
  for (size_t i = 0, len = text->_strLen; i < len; i++)
  {
    if (s[i] != '%') continue;
    if (i + 1 < len && s[i + 1] == '%')
      i++;
    else
      placeholders++;
  }
  // A text without placeholders is not treated as a format, however many arguments follow. The
  // name lookup below is reached only on a mismatch.
  if (placeholders == 0 || call->_arguments.size() - formatIndex - 1 == placeholders) return;
  const SQChar *name = extractFunctionName(call);
  if (!name) return;
  // The name is lowered and the list entries are not, so an entry containing ASCII capitals cannot
  // match. Entries match anywhere in the name, not just as whole names.
  std::string lower(name);
  for (char &c : lower) c = char(tolower((unsigned char)c));
  for (const std::string &fragment : format_function_name)
    if (lower.find(fragment) != std::string::npos)
    {
      report(format, DI_FORMAT_ARGUMENTS_COUNT);
      return;
    }
}

void CheckerVisitor::checkContainerModification(const CallExpr *call)
{
  if (effectsOnly || !call->_callee->isAccessExpr()) return;
  if (isListed(function_modifies_object, extractFunctionName(call)))
    reportModifyIfContainer(static_cast<const AccessExpr *>(call->_callee)->_receiver, call);
}

void CheckerVisitor::checkUnwantedModification(const CallExpr *call)
{
  if (effectsOnly || !call->_callee->isAccessExpr()) return;
  const SQChar *name = extractFunctionName(call);
  if (!isListed(function_modifies_object, name)) return;
  // The call itself is not on the stack yet, so the top slot is its parent. Directly under a
  // new-slot expression the result is kept, and nothing is reported.
  if (!nodeStack.empty() && nodeStack.back().sst == SST_NODE && nodeStack.back().n->op() == TO_NEWSLOT) return;
  const Expr *r = strip(static_cast<const AccessExpr *>(call->_callee)->_receiver);
  const Expr *left, *right;
  if (r->op() == TO_NULLC)
  {
    left = strip(static_cast<const BinExpr *>(r)->_left);
    right = static_cast<const BinExpr *>(r)->_right;
  }
  else if (r->op() == TO_TERNARY)
  {
    left = strip(static_cast<const TerExpr *>(r)->_trueBranch);
    right = static_cast<const TerExpr *>(r)->_falseBranch;
  }
  else
    return;
  right = strip(right);
  if (isLiteralContainer(left) != isLiteralContainer(right)) report(call, DI_UNWANTED_MODIFICATION, name);
}

void CheckerVisitor::checkBooleanLambda(const CallExpr *call)
{
  if (effectsOnly || call->_arguments.empty()) return;
  const SQChar *name = extractFunctionName(call);
  if (!isListed(function_takes_boolean_lambda, name)) return;
  const Expr *arg = strip(call->_arguments[0]);
  if (arg->op() != TO_DECL_EXPR || static_cast<const DeclExpr *>(arg)->_decl->op() != TO_FUNCTION) return;
  const FunctionDecl *f = static_cast<const FunctionDecl *>(static_cast<const DeclExpr *>(arg)->_decl);
  FunctionReturnTypeEvaluator evaluator(this);
  ReturnEval r = evaluator.evalStmt(f->_body);
  // Calls and unknown values are let through because their type cannot be told here. Any other bit
  // in the mask, or a path that ends without a return, is reported.
  const unsigned allowed = RET_NULL | RET_BOOL | RET_NUMBER | RET_CALL | RET_UNKNOWN;
  if (!r.allPathsReturn || (r.mask & ~allowed)) report(call->_arguments[0], DI_BOOL_LAMBDA_REQUIRED, name);
}

// Has no effectsOnly guard because it changes the scope: code after an assert runs only if the
// condition held, so what the condition implies is applied to the current scope.
void CheckerVisitor::checkAssertCall(const CallExpr *call)
{
  size_t count = call->_arguments.size();
  if (count < 1 || count > 2) return;
  const Expr *callee = maybeEval(call->_callee, false);
  if (callee->op() != TO_ID || !isNamed(static_cast<const Id *>(callee)->_name, "assert")) return;
  speculateIfConditionHeuristics(call->_arguments[0], currentScope, nullptr, false);
}

// Takes the limits from the script declaration when one is known, else from the host's closure. n
// counts the parameters without the implicit this, and d those with a default value.
void CheckerVisitor::checkArguments(const CallExpr *call)
{
  if (effectsOnly) return;
  bool isConstructor = false;
  const FunctionInfo *info = findFunctionInfo(call->_callee, isConstructor);
  const SQChar *name;
  int64_t n, d;
  bool vararg;
  const SQFunctionProto *proto = nullptr;
  if (info)
  {
    const FunctionDecl *f = info->declaration;
    name = f->_name;
    n = int64_t(info->parameters.size());
    vararg = f->_vararg;
    d = 0;
    for (const ParamDecl *p : f->_parameters) d += p->_expr != nullptr;
  }
  else
  {
    const ExternalValueExpr *ext = findExternalValue(call->_callee);
    if (!ext) return;
    const SQObjectPtr &o = ext->value();
    if (sq_type(o) == OT_CLOSURE)
    {
      proto = _closure(o)->_function;
      name = sq_type(proto->_name) == OT_STRING ? _stringval(proto->_name) : "unknown";
      vararg = proto->_varparams != 0;
      d = proto->_ndefaultparams;
      // A compiled function counts this among its parameters, hence the minus one.
      n = int64_t(proto->_nparameters) - 1;
    }
    else if (sq_type(o) == OT_NATIVECLOSURE)
    {
      const SQNativeClosure *c = _nativeclosure(o);
      // Zero means the native function declares no count check, so there is nothing to compare
      // with. A negative count means "at least that many", and both signs include this.
      if (c->_nparamscheck == 0) return;
      name = sq_type(c->_name) == OT_STRING ? _stringval(c->_name) : "unknown native";
      vararg = c->_nparamscheck < 0;
      d = 0;
      n = (c->_nparamscheck < 0 ? -int64_t(c->_nparamscheck) : int64_t(c->_nparamscheck)) - 1;
    }
    else
      return;
  }
  // Bounds in signed 64-bit with the lower one clamped at 0: m - 1 - d below zero would refuse every count.
  const int64_t m = n > 0 ? n : 0;
  // With m = 3 and d = 1, a function of fixed arity gets lo = 2 and hi = 3. A variadic one gets lo
  // = 3 - 1 - 1 = 1, because its vargv slot is not a required argument.
  int64_t lo = vararg ? (m > 0 ? m - 1 - d : -d) : m - d;
  const int64_t hi = vararg ? 2147483647 : m;
  if (lo < 0) lo = 0;
  const int64_t count = int64_t(call->_arguments.size());
  if (count < lo || count > hi)
  {
    report(call, DI_PARAM_COUNT, name, int(lo), int(hi), int(count));
    // The second report is placed on what the callee evaluates to, leading the reader from the
    // call to the function.
    report(maybeEval(call->_callee, true), DI_SEE_OTHER, "the function");
  }
  // A native closure gives no parameter names, so the position check below has nothing to work
  // with.
  if (!info && !proto) return;
  // Each named argument is normalized once per call, the first ones into buffers on the stack.
  const SQChar *normalized[16] = {};
  SQChar buffers[16][32];
  auto normalizedArgument = [&](int64_t j, const SQChar *name) -> const SQChar *
  {
    // Arguments from the seventeenth on have no cache slot and are normalized again for each
    // parameter.
    if (j >= 16) return normalizeParamName(name, nullptr);
    if (!normalized[j])
      normalized[j] = normalizeParamName(name, normalizeParamNameLength(name) < 32 ? buffers[j] : nullptr);
    return normalized[j];
  };
  // Compares each parameter with the arguments at other positions. For f(width, height) called as
  // f(height, width), the parameter at 0 equals the argument at 1 and the parameter at 1 equals
  // the argument at 0, giving two reports.
  for (int64_t i = 0; i < m; i++)
  {
    const SQChar *param;
    if (info)
      param = i < int64_t(info->parameters.size()) ? info->parameters[size_t(i)] : nullptr;
    else
      param = i + 1 < proto->_nparameters && sq_type(proto->_parameters[i + 1]) == OT_STRING
                  ? _stringval(proto->_parameters[i + 1])
                  : nullptr;
    if (!param) continue;
    for (int64_t j = 0; j < count; j++)
    {
      const Expr *arg = call->_arguments[size_t(j)];
      const SQChar *argName = arg->op() == TO_ID         ? static_cast<const Id *>(arg)->_name
                              : arg->op() == TO_GETFIELD ? static_cast<const GetFieldExpr *>(arg)->_fieldName
                                                         : nullptr;
      if (!argName || i == j) continue;
      if (strcmp(param, "vargv") == 0 && j == m) continue;
      if (strcmp(param, normalizedArgument(j, argName)) == 0) report(arg, DI_PARAM_POS, param);
    }
  }
}

// A name with a listed boolean prefix is taken as a query unless its single argument looks
// boolean, which suggests a setter. If "is" is a listed prefix, isOpen() must be used but
// isOpen(true) need not be.
bool CheckerVisitor::isCallResultShouldBeUtilized(const SQChar *name, const CallExpr *call)
{
  if (!name) return false;
  if (isListed(function_result_must_be_utilized, name)) return true;
  if (!hasAnyPrefix(name, function_should_return_bool_prefix)) return false;
  if (call->_arguments.size() != 1) return true;
  const Expr *a = call->_arguments[0];
  if (looksLikeBooleanExpr(a)) return false;
  if (a->op() == TO_ID && hasAnyPrefix(static_cast<const Id *>(a)->_name, function_should_return_bool_prefix))
    return false;
  if (a->op() == TO_CALL)
  {
    const CallExpr *inner = static_cast<const CallExpr *>(a);
    const Expr *c = inner->_callee;
    const SQChar *innerName = c->op() == TO_ID         ? static_cast<const Id *>(c)->_name
                              : c->op() == TO_GETFIELD ? static_cast<const GetFieldExpr *>(c)->_fieldName
                                                       : nullptr;
    // The answer is inverted: an inner call whose own result must be used counts as a boolean
    // argument. With the same prefix, isOpen(isReady()) has an inner answer of true, so the outer
    // call is let go.
    return !isCallResultShouldBeUtilized(innerName, inner);
  }
  return !looksLikeBooleanExpr(maybeEval(a, false));
}

// The check runs before the visit, because visiting the call applies its effects and may make the
// callee's value unknown.
void CheckerVisitor::visitExprStatement(ExprStatement *s)
{
  checkUnutilizedResult(s);
  visitNode(s);
}

void CheckerVisitor::checkUnutilizedResult(const ExprStatement *s)
{
  if (effectsOnly) return;
  const Expr *e = s->_expr;
  if (e->op() == TO_CALL)
  {
    const CallExpr *call = static_cast<const CallExpr *>(e);
    bool isConstructor = false;
    // With no info and the flag still false, the callee is unknown or comes from the host, and the
    // call is not reported.
    const FunctionInfo *info = findFunctionInfo(call->_callee, isConstructor);
    if (info && info->declaration->op() == TO_CONSTRUCTOR)
      report(call, DI_NAMED_LIKE_SHOULD_RETURN, "<constructor>");
    else if (info && isCallResultShouldBeUtilized(info->declaration->_name, call))
      report(call, DI_NAMED_LIKE_SHOULD_RETURN, info->declaration->_name);
    else if (!info && isConstructor)
      report(call, DI_NAMED_LIKE_SHOULD_RETURN, "<constructor>");
    return;
  }
  // These operations act through their effect, so a bare statement is fine. Anything else, such as
  // a + b; on its own line, computes a value that is dropped.
  switch (e->op())
  {
  case TO_ASSIGN:
  case TO_NEWSLOT:
  case TO_PLUSEQ:
  case TO_MINUSEQ:
  case TO_MULEQ:
  case TO_DIVEQ:
  case TO_MODEQ:
  case TO_SETFIELD:
  case TO_SETSLOT:
  case TO_DELETE:
  case TO_INC:
    return;
  default:
    report(s, DI_RESULT_NOT_UTILIZED);
  }
}

void CheckerVisitor::declareImport(int32_t line, int32_t column, const SQChar *name)
{
  ValueRef *v = declare(name, SK_IMPORT, nullptr, VS_DEFINED, nullptr, false);
  // The slot replaces the null declarator passed above and keeps the line, column and name of the
  // import.
  v->info->declarator.importSlot = new (arena) ImportSlot(line, column, name);
}

void CheckerVisitor::visitImportStatement(ImportStmt *s)
{
  // Without a name list the import binds one name: the alias, or the module name if there is none.
  // In the loop below "*" is skipped because it gives no name to declare.
  if (s->_names.empty()) declareImport(s->lineStart, s->_aliasColumn, s->_alias ? s->_alias : s->_moduleName);
  for (const ImportedName &n : s->_names)
    if (strcmp(n.name, "*") != 0) declareImport(n.line, n.column, n.alias ? n.alias : n.name);
  visitNode(s);
}

} // namespace SQCompilation
