// The declaring visits: functions, parameters, variables, constants, enumerations, destructuring, tables and
// classes enter their names with what is known of their values; the return paths of functions against their names,
// duplicate and similar functions, and the values destructuring takes from known run-time values.
#include "analyzer_config.h"
#include "checker_visitor.h"
#include "function_ret_type_eval.h"
#include "naming.h"
#include "node_diff_computer.h"
#include "tree_queries.h"

#include <debug/kor_assert.h>
#include <sqarray.h>
#include <sqclass.h>
#include <sqobject.h>
#include <sqstate.h>
#include <sqstring.h>
#include <sqtable.h>
#include <sqvm.h>

#include <ctype.h>
#include <string.h>

namespace SQCompilation
{

namespace
{
// The function a statement or member value holds: itself, a variable's initializer's, a declaration's; else null.
const FunctionDecl *heldFunction(const Node *n)
{
  // The two unwrappings chain, so `let f = function() {}` passes through the variable, then
  // through the declaration expression. A variable without an initializer becomes null here, which
  // both later tests allow for.
  if (n && n->op() == TO_VAR) n = static_cast<const VarDecl *>(n)->_expr;
  if (n && n->op() == TO_DECL_EXPR) n = static_cast<const DeclExpr *>(n)->_decl;
  if (!n || (n->op() != TO_FUNCTION && n->op() != TO_CONSTRUCTOR)) return nullptr;
  return static_cast<const FunctionDecl *>(n);
}

bool isStringLiteral(const Expr *e)
{
  return e->op() == TO_LITERAL && static_cast<const LiteralExpr *>(e)->kind() == LK_STRING;
}

// A member of a class, or of an instance's class: a field's value (the instance's own) or the method; raw reads only.
bool getMember(const SQObjectPtr &o, const SQObjectPtr &key, SQObjectPtr &out)
{
  // The object must be a class or an instance; anything else would be read as an instance. The
  // caller has tested the type.
  SQClass *c = sq_type(o) == OT_CLASS ? _class(o) : _instance(o)->_class;
  SQObjectPtr slot;
  if (!c->_members->Get(key, slot)) return false;
  // The slot found in the member table is not the value but an index with a flag, which selects
  // the method list or the field values.
  uint32_t idx = _member_idx(slot);
  if (!_isfield(slot))
    out = c->_methods[idx].val;
  else if (sq_type(o) == OT_INSTANCE)
    out = _realval(_instance(o)->_values[idx]);
  else
    out = _realval(c->_defaultvalues[idx].val);
  return true;
}
} // namespace

// The initializer is visited before the name is declared, so a use of the same name inside it
// refers to an outer variable.
void CheckerVisitor::visitVarDecl(VarDecl *d)
{
  visitNode(d);
  const Expr *x = d->_expr ? maybeEval(d->_expr, true) : nullptr;
  ValueRef *v;
  SymbolKind kind = d->_isAssignable ? SK_VAR : SK_BINDING;
  // The value of a destructured name is not known yet. visitDestructuringDecl fills it in later
  // through astValues, when it can read the source.
  if (d->_isDestructured)
    v = declare(d->_name, kind, d, VS_UNKNOWN, nullptr, false);
  else
  {
    // A variable without an initializer holds null, so it gets the shared null expression and the
    // flag that it may be null.
    v = declare(d->_name, kind, d, VS_INIT, x ? x : &nullValue, false);
    if (!x) v->flagsPositive |= RT_NULL;
  }
  if (x)
  {
    if (x->op() == TO_LITERAL && static_cast<const LiteralExpr *>(x)->kind() == LK_NULL) v->flagsPositive |= RT_NULL;
    if (x->op() == TO_ID)
      if (const ValueRef *src = findValueForExpr(x))
      {
        // A name initialized from another name takes over what is known of it, for example that an
        // earlier test ruled out null.
        v->flagsPositive = src->flagsPositive;
        v->flagsNegative = src->flagsNegative;
      }
  }
  astValues[d] = v;
  v->held = true;
}

// The argument's value is unknown, but a default of null shows that the parameter may be null.
void CheckerVisitor::visitParamDecl(ParamDecl *d)
{
  visitNode(d);
  ValueRef *v = declare(d->_name, SK_PARAM, d, VS_UNKNOWN, nullptr, d->_isVararg);
  const Expr *def = d->_expr;
  if (def && def->op() == TO_LITERAL && static_cast<const LiteralExpr *>(def)->kind() == LK_NULL)
    v->flagsPositive |= RT_NULL;
  KOR_ASSERTF(currentInfo, "A parameter outside a function");
  // Parameters are collected in the reporting pass alone. A function inside a loop body is visited
  // more than once, and its names would otherwise be appended repeatedly.
  if (effectsOnly || !currentInfo) return;
  currentInfo->parameters.push_back(normalizeParamName(d->_name, nullptr));
}

void CheckerVisitor::visitTableDecl(TableDecl *d)
{
  checkFunctionSimilarity(d);
  for (const TableField &m : d->_members)
  {
    checkKeyNameMismatch(m.key, m.value);
    // While the key and value are visited, this slot lets findSlotNameInStack give an anonymous
    // function the name of the member that holds it.
    StackSlot slot{SST_TABLE_MEMBER, {nullptr}};
    slot.member = &m;
    nodeStack.push_back(slot);
    m.key->visit(this);
    m.value->visit(this);
    nodeStack.pop_back();
  }
}

// The class node stays on the stack while its members go through the table visit; the key and base
// expressions are visited outside any member slot.
void CheckerVisitor::visitClassDecl(ClassDecl *d)
{
  pushNode(d);
  if (d->_keyExpr) d->_keyExpr->visit(this);
  if (d->_baseExpr) d->_baseExpr->visit(this);
  visitTableDecl(d);
  nodeStack.pop_back();
}

// The body runs in a new scope above a copy of the enclosing chain, so its assignments do not
// change the entry as if the function were called at its declaration. The function's own name is
// entered in the enclosing scope.
void CheckerVisitor::visitFunctionDecl(FunctionDecl *f)
{
  VarScope *entry = currentScope;
  // The closure sees the chain as it was before the function's own name: a copy that hides the name where the
  // level allows one, so that the bind does not build the copy's whole level.
  ValueRef *self = newValue(SK_FUNCTION, f, VS_DEFINED, nullptr, true);
  VarScope *closure = nullptr;
  if (entry->canBindAndCopyBefore(f->_name))
  {
    noteBoundName(f->_name);
    closure = entry->bindAndCopyBefore(f->_name, self, arena, true);
  }
  else
  {
    // The copy comes before the declaration, because afterwards it would contain the function's
    // own name.
    closure = entry->copy(arena, true);
    declareSymbol(f->_name, self);
  }
  VarScope *fnScope = new (arena) VarScope(f, closure);
  pushFunctionScope(fnScope, f);
  FunctionInfo *saved = currentInfo;
  currentInfo = functionInfos[f];
  if (!effectsOnly) checkFunctionReturns(f);
  visitNode(f);
  // What the inner function may modify, the enclosing one may modify too, by calling it.
  if (saved) saved->joinModifiable(currentInfo);
  // Cuts the link so that the unused check and the destruction concern the function's own level;
  // the closure copy is destroyed on its own below.
  fnScope->parent = nullptr;
  fnScope->checkUnusedSymbols(this);
  currentInfo = saved;
  currentScope = entry;
  fnScope->~VarScope();
  closure->~VarScope();
}

void CheckerVisitor::visitConstDecl(ConstDecl *d)
{
  if (d->_isGlobal) storeGlobalDeclaration(d->_name, d);
  declare(d->_name, SK_CONST, d, VS_INIT, d->_value, d->_isGlobal);
  visitNode(d);
}

// Besides the enumeration itself, each member is entered under a dotted name made of both names,
// so that `Color.Red` can be looked up as one symbol.
void CheckerVisitor::visitEnumDecl(EnumDecl *d)
{
  if (d->_isGlobal) storeGlobalDeclaration(d->_name, d);
  declare(d->_name, SK_ENUM, d, VS_DEFINED, nullptr, d->_isGlobal);
  for (EnumMember &m : d->_members)
  {
    const SQChar *dotted = dottedName(arena, d->_name, m.name);
    ValueRef *v = declare(dotted, SK_ENUM_CONST, nullptr, VS_INIT, m.value, d->_isGlobal);
    // declare was given no declaration, so the member is attached to the symbol here.
    v->info->declarator.enumConst = &m;
    m.value->visit(this);
  }
}

// Judges the mask of returned kinds against the function's name and against itself. A path that
// runs off the end counts as returning nothing, so RET_NONE is added when not all paths return.
void CheckerVisitor::checkFunctionReturns(FunctionDecl *f)
{
  const SQChar *name = f->_name;
  // A missing name, or one starting with a parenthesis, is replaced by the key of the slot the
  // function is stored in: a function under the key `isReady` is judged by that name.
  if (!name || name[0] == '(') name = findSlotNameInStack(f);
  FunctionReturnTypeEvaluator evaluator(this);
  ReturnEval r = evaluator.evalStmt(f->_body);
  unsigned mask = r.mask | (r.allPathsReturn ? 0u : unsigned(RET_NONE));
  bool boolReported = false;
  // Results that a boolean name tolerates: null, and calls or unknown expressions, whose kind
  // cannot be told.
  const unsigned boolLike = RET_NULL | RET_BOOL | RET_CALL | RET_UNKNOWN;
  if (name && (!r.allPathsReturn || (mask & ~boolLike)) && hasAnyPrefix(name, function_should_return_bool_prefix))
  {
    report(f, DI_NAMED_LIKE_RETURN_BOOL, name);
    boolReported = true;
  }
  if (mask & RET_NONE)
  {
    const unsigned values =
        RET_NUMBER | RET_STRING | RET_TABLE | RET_ARRAY | RET_FUNCTION | RET_UNKNOWN | RET_CLASS | RET_THROW;
    if (mask & values)
    {
      // Some paths give a value and some do not. When a path throws, nothing is reported, and the
      // name checks below are skipped either way.
      if (!(mask & RET_THROW)) report(f, DI_ALL_PATHS_RETURN_VALUE);
      return;
    }
    if (boolReported || !name) return;
    // Names such as `buttonCtor` promise a result, but with a leading "set", as in
    // `setButtonCtor`, they do not.
    bool ctorLike = (strstr(name, "_ctor") || strstr(name, "Ctor")) && strncmp(name, "set", 3) != 0;
    if (hasAnyPrefix(name, function_should_return_something_prefix) || ctorLike)
      report(f, DI_NAMED_LIKE_MUST_RETURN_RESULT, name);
    return;
  }
  unsigned kinds = mask & (RET_BOOL | RET_NUMBER | RET_STRING | RET_TABLE | RET_ARRAY | RET_FUNCTION | RET_CLASS);
  // Clearing the lowest set bit leaves something when two or more kinds are present: 6 & 5 is 4,
  // but 4 & 3 is 0. Null, calls and unknown results were masked out, so a number or null is
  // accepted.
  if (kinds & (kinds - 1)) report(f, DI_RETURN_DIFFERENT_TYPES);
}

// Walks from the innermost slot outwards to the first one whose value is a declaration. If that is
// another declaration, d is nested deeper inside it and has no slot name. A computed key gives
// null as well.
const SQChar *CheckerVisitor::findSlotNameInStack(const Decl *d)
{
  for (size_t i = nodeStack.size(); i-- > 0;)
  {
    const StackSlot &slot = nodeStack[i];
    const Expr *key, *value;
    if (slot.sst == SST_NODE)
    {
      if (slot.n->op() != TO_NEWSLOT) continue;
      key = static_cast<const BinExpr *>(slot.n)->_left;
      value = static_cast<const BinExpr *>(slot.n)->_right;
    }
    else
    {
      KOR_ASSERTF(slot.sst == SST_TABLE_MEMBER, "Unknown stack slot type");
      key = slot.member->key;
      value = slot.member->value;
    }
    if (value->op() != TO_DECL_EXPR) continue;
    if (static_cast<const DeclExpr *>(value)->_decl != d || !isStringLiteral(key)) return nullptr;
    return static_cast<const LiteralExpr *>(key)->s();
  }
  return nullptr;
}

int32_t CheckerVisitor::normalizeParamNameLength(const SQChar *name)
{
  int32_t len = 0;
  for (const SQChar *p = name; *p; p++) len += *p != '_';
  return len;
}

// Drops underscores and lowers the letters, so `_my_Param` becomes `myparam`: 7 characters, 8 with
// the terminator. A buffer passed in must have that room; with null the arena provides it.
SQChar *CheckerVisitor::normalizeParamName(const SQChar *name, SQChar *buffer)
{
  if (!buffer) buffer = (SQChar *)arena->allocate(size_t(normalizeParamNameLength(name)) + 1);
  SQChar *out = buffer;
  // The cast to unsigned char is required because tolower is undefined for negative values other
  // than EOF.
  for (const SQChar *p = name; *p; p++)
    if (*p != '_') *out++ = SQChar(tolower((unsigned char)*p));
  *out = 0;
  return buffer;
}

// visitNode declares the names first, and the rest then gives them values where the source is a
// known run-time value. Any other source leaves them unknown.
void CheckerVisitor::visitDestructuringDecl(DestructuringDecl *d)
{
  checkAccessNullable(d);
  visitNode(d);
  const ValueRef *v = findValueForExpr(d->_expr);
  if (!v || (v->state != VS_ASSIGNED && v->state != VS_INIT) || !v->expression ||
      v->expression->op() != TO_EXTERNAL_VALUE)
    return;
  // Raw reads of the run-time value's own member tables: no metamethod or other script code runs.
  const SQObjectPtr &o = static_cast<const ExternalValueExpr *>(v->expression)->value();
  const SQObjectType type = sq_type(o);
  const bool table = d->_pattern == DT_TABLE;
  // Null skips the shape check. No member is then found, so each name falls back to its default or
  // is reported as missing.
  if (type != OT_NULL)
  {
    const bool shapeFits = table ? type == OT_TABLE || type == OT_CLASS || type == OT_INSTANCE : type == OT_ARRAY;
    // A container of the other shape and any other value are both named by their type: "table", "integer", ...
    if (!shapeFits)
    {
      report(d, DI_DESTRUCTURED_TYPE, GetTypeName(o));
      return;
    }
  }
  HSQUIRRELVM vm = ctx.getVm();
  // Array elements are matched by position, so the index advances with each name; tables, classes
  // and instances are searched by the variable's name.
  SQInteger index = 0;
  for (Decl *decl : d->_decls)
  {
    VarDecl *var = static_cast<VarDecl *>(decl);
    SQObjectPtr found;
    bool present = false;
    if (type == OT_ARRAY)
      present = _array(o)->Get(index++, found);
    else if (type != OT_NULL)
    {
      SQObjectPtr key(SQString::Create(_ss(vm), var->_name, -1));
      present = type == OT_TABLE ? _table(o)->Get(key, found) : getMember(o, key, found);
    }
    if (!present)
    {
      checkDestructuredVarDefault(var);
      continue;
    }
    ValueRef *const *v = astValues.find(var);
    KOR_ASSERTF(v, "A destructured name without its value");
    if (!v) continue;
    (*v)->state = VS_INIT;
    (*v)->expression = addExternalValue(found, var)->expression;
  }
}

// Called when the run-time value lacks the member. With a default, the name takes the evaluated
// default as its value; without one, it is reported.
void CheckerVisitor::checkDestructuredVarDefault(VarDecl *v)
{
  if (!v->_expr)
  {
    report(v, DI_MISSING_DESTRUCTURED_VALUE, v->_name);
    return;
  }
  const Expr *x = maybeEval(v->_expr, true);
  ValueRef *const *value = astValues.find(v);
  KOR_ASSERTF(value, "A destructured name without its value");
  if (!value) return;
  (*value)->state = VS_INIT;
  (*value)->expression = x;
}

void CheckerVisitor::checkFunctionSimilarity(const Block *b)
{
  if (effectsOnly) return;
  List<const FunctionDecl *> functions;
  for (const Statement *s : b->_statements)
    if (const FunctionDecl *f = heldFunction(s)) functions.push_back(f);
  checkFunctionSimilarity(functions);
}

void CheckerVisitor::checkFunctionSimilarity(const TableDecl *t)
{
  if (effectsOnly) return;
  List<const FunctionDecl *> functions;
  for (const TableField &m : t->_members)
    if (const FunctionDecl *f = heldFunction(m.value)) functions.push_back(f);
  checkFunctionSimilarity(functions);
}

// Compares each pair once: for three functions (0, 1), (0, 2) and (1, 2).
void CheckerVisitor::checkFunctionSimilarity(const List<const FunctionDecl *> &functions)
{
  if (functions.size() < 2) return;
  // Each body is flattened once, when a pair first needs it, and kept by the flattener.
  List<const FlatTree *> flat(functions.size());
  auto flatBody = [&](size_t i) -> const FlatTree &
  {
    if (!flat[i]) flat[i] = &flattener.flattenBody(functions[i]);
    return *flat[i];
  };
  NodeDiffComputer diff(4);
  for (size_t i = 0; i + 1 < functions.size(); i++)
  {
    // A body flattened as an earlier one's partner has a shape, which fixes its complexity.
    const Node *body = functions[i]->_body;
    // Both branches give the same measure. The first can reuse a result stored for the shape,
    // while the second avoids flattening a body that may turn out too simple to compare.
    const int32_t complexity = flat[i] ? complexityLevel(functionGates, *flat[i], body, functionComplexityThreshold, 1)
                                       : nodeComplexity(body, functionComplexityThreshold);
    if (complexity < functionComplexityThreshold) continue;
    // Marks the level as not yet computed. The pair check fills it in when first needed and reuses
    // it for the other partners of functions[i].
    int32_t similarity = -1;
    for (size_t j = i + 1; j < functions.size(); j++)
      checkFunctionPairSimilarity(functions[i], functions[j], diff.diffFlat(flatBody(i), flatBody(j)), similarity);
  }
}

// A distance of 0 is a duplicate and one above 3 is ignored. In between, the larger the first
// body, the more differences still count as similar.
void CheckerVisitor::checkFunctionPairSimilarity(const FunctionDecl *a, const FunctionDecl *b, int32_t d,
                                                 int32_t &similarity)
{
  if (d > 3) return;
  if (d == 0)
  {
    report(b, DI_DUPLICATE_FUNCTION, a->_name, b->_name);
    return;
  }
  // Gives the number of whole thresholds in the body's complexity, counted up to three. A body at
  // two and a half times the threshold gives 2, so distances 1 and 2 are reported and 3 is not.
  if (similarity < 0)
    similarity = complexityLevel(functionLevels, flattener.flattenBody(a), a->_body, 3 * functionComplexityThreshold,
                                 functionComplexityThreshold);
  if (similarity >= d) report(b, DI_SIMILAR_FUNCTION, a->_name, b->_name);
}

// Caches complexity by shape. Shape ids start at 1, so id 5 uses index 4, and INT32_MIN marks an
// entry not yet computed. One list must always be used with the same limit and divisor, since the
// stored result depends on both.
int32_t CheckerVisitor::complexityLevel(List<int32_t> &levels, const FlatTree &t, const Node *n, int32_t limit,
                                        int32_t divisor)
{
  if (levels.size() < t.shapeId) levels.resize(t.shapeId, INT32_MIN);
  int32_t &level = levels[t.shapeId - 1];
  if (level == INT32_MIN) level = nodeComplexity(n, limit) / divisor;
  return level;
}

} // namespace SQCompilation
