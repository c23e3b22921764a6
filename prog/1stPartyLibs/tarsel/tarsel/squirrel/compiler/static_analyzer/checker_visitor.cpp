// The analyzer's main pass over a syntax tree: traversal, reporting, lookups, value effects and external values.
#include "checker_visitor.h"
#include "naming.h"
#include "tree_queries.h"

#include <debug/kor_assert.h>
#include <sqobject.h>
#include <sqstate.h>
#include <sqstring.h>
#include <sqtable.h>
#include <sqvm.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace SQCompilation
{

static bool isAssignment(TreeOp op)
{
  // The range test relies on the compound assignments being contiguous in TreeOp, from TO_PLUSEQ
  // to TO_MODEQ; an operation inserted between them would count as one.
  return op == TO_ASSIGN || (op >= TO_PLUSEQ && op <= TO_MODEQ);
}

static bool isCompoundAssignment(TreeOp op)
{
  return op >= TO_PLUSEQ && op <= TO_MODEQ;
}

void FunctionInfo::addModifiable(const SQChar *name, const FunctionDecl *owner)
{
  // The parser gives equal names one text; the first byte turns most others away before the comparison's call.
  for (const Modifiable &m : modifiable)
    if (m.owner == owner && (m.name == name || (m.name[0] == name[0] && strcmp(m.name, name) == 0))) return;
  // The pointer is stored, not the text, so callers must pass a name that outlives this record.
  // applyAssignEqToScope copies its stack buffer into the arena for that reason.
  modifiable.push_back({owner, name});
}

// Merges another function's list into this one, leaving out entries owned by declaringFunction;
// addModifiable drops the duplicates.
void FunctionInfo::joinModifiable(const FunctionInfo *other)
{
  for (const Modifiable &m : other->modifiable)
    if (m.owner != declaringFunction) addModifiable(m.name, m.owner);
}

namespace
{
// The assigned expressions' flat trees a finished pass left, with their memory, for the thread's next pass.
thread_local CheckerVisitor::List<FlatTree> spareAssignedFlat;
} // namespace

CheckerVisitor::CheckerVisitor(SQCompilationContext &ctx_) : ctx(ctx_), arena(ctx_.arena()), copyCache(arena)
{
  // Swapping takes over the memory of an earlier pass and leaves an empty list behind, so a second
  // visitor alive on the same thread simply starts empty. Stale trees do no harm, as
  // checkAssignExpressionSimilarity resets the shape ids it uses.
  assignedFlat.swap(spareAssignedFlat);
}

// Both kinds of object were built in arena memory with placement new, so their destructors are
// called by hand here.
CheckerVisitor::~CheckerVisitor()
{
  functionInfos.forEachValue(
      [](FunctionInfo *info)
      {
        // Entries can be null: applyKnownInvocationToScope indexes the map with functions that may
        // have no record yet, and that creates one.
        if (info) info->~FunctionInfo();
      });
  for (ExternalValueExpr *e : externalValues) e->~ExternalValueExpr();
  assignedFlat.swap(spareAssignedFlat);
}

// Host bindings are declared in the root scope before the visit, so script names resolve to them.
// The scope lives on this stack frame, which is why currentScope is cleared at the end and must be
// null on entry.
void CheckerVisitor::analyze(RootBlock *root, const HSQOBJECT *bindings)
{
  KOR_ASSERTF(!currentScope, "analyze entered with a current scope");
  VarScope rootScope(nullptr, nullptr);
  currentScope = &rootScope;
  forEachStringKey(bindings, [&](SQString *key, const SQObjectPtr &value)
                   { declareSymbol(key->_val, addExternalValue(value, root)); });
  root->visit(this);
  currentScope = nullptr;
}

// The id is an int32_t because va_start needs a last parameter whose type default promotions leave
// unchanged, which an enum does not guarantee.
void CheckerVisitor::report(const Node *n, int32_t id, ...)
{
  if (effectsOnly) return;
  va_list vargs;
  va_start(vargs, id);
  ctx.vreportDiagnostic(DiagnosticsId(id), n->lineStart, n->columnStart, n->columnEnd - n->columnStart, vargs);
  va_end(vargs);
}

// An import slot has no syntax node, so position and length come from the slot and the name
// itself.
void CheckerVisitor::reportImportSlot(int line, int column, const SQChar *name)
{
  if (effectsOnly) return;
  ctx.reportDiagnostic(DI_IMPORTED_NEVER_USED, line, column, int32_t(strlen(name)), name);
}

// While the children are visited, the top of the stack is their parent; visitId and
// checkUnwantedModification depend on that.
void CheckerVisitor::visitNode(Node *n)
{
  pushNode(n);
  n->forEachChild([this](Node *child) { child->visit(this); });
  nodeStack.pop_back();
}

// The assignment whose target id is, the parent itself or through an expression statement; else null.
static const BinExpr *assignmentOfTarget(const Node *p, const Id *id)
{
  if (p && p->op() == TO_EXPR_STMT) p = static_cast<const ExprStatement *>(p)->_expr;
  if (!p || !isAssignment(p->op()) || static_cast<const BinExpr *>(p)->_left != id) return nullptr;
  return static_cast<const BinExpr *>(p);
}

void CheckerVisitor::visitId(Id *id)
{
  const Node *parent = !nodeStack.empty() && nodeStack.back().sst == SST_NODE ? nodeStack.back().n : nullptr;
  if (!id->name()) return;
  bool assigned = false;
  const ValueRef *read = nullptr;
  const HashedName name(id);
  // Stops at the innermost scope that knows the name, so an inner variable hides an outer one. A
  // name found nowhere is ignored.
  for (VarScope *s = currentScope; s && !read; s = s->parent) read = s->find(name, assigned);
  if (!read) return;
  // Only a write or a marked record changes the record; a plain read leaves a lazy copy reading its source.
  ValueRef *v = assigned || assignmentOfTarget(parent, id) ? findValueInScopes(name) : nullptr;
  if (read->info->kind == SK_FOREACH) checkForeachIteratorCapturedByClosure(id, v ? v : read);
  if (v)
  {
    checkIdUsed(id, parent, v);
    return;
  }
  // The used mark sits in the symbol information the record points to, so it can be set through a
  // read-only record.
  read->info->used = true;
  reportUnsetRead(id, read->state);
}

void CheckerVisitor::reportUnsetRead(const Id *id, ValueState state)
{
  if (state == VS_MAYBE_UNSET)
    report(id, DI_POSSIBLE_GARBAGE, id->name());
  else if (state == VS_UNSET)
    report(id, DI_UNINITIALIZED_VARIABLE);
}

// Tracks whether values given to a variable are ever read. A write sets assigned, and a later read
// turns that into assignedValueUsed. After x = 1; f(x); x = 2; the variable is used, but with the
// two writes alone it stays unused.
void CheckerVisitor::checkIdUsed(const Id *id, const Node *p, ValueRef *v)
{
  SymbolInfo *info = v->info;
  // Saved first because the write below overwrites v->assigned, and a compound assignment still
  // needs the old state.
  bool assigned = v->assigned;
  if (p && p->op() == TO_EXPR_STMT) p = static_cast<const ExprStatement *>(p)->_expr;
  if (const BinExpr *bin = assignmentOfTarget(p, id))
  {
    bool readBack = info->assignedValueUsed;
    if (!readBack)
    {
      // A right side that reads the target also counts as a use, as in x = x + 1.
      ExistsChecker exists(true, id);
      bin->_right->visit(&exists);
      readBack = exists.found;
    }
    info->used = info->used || readBack;
    v->assigned = true;
    v->lastAssigneeScope = currentScope;
    v->lastAssigneeDepth = currentScope->depth;
    info->assignedValueUsed = false;
    // A plain write ends here without the unset check, since it does not read the old value. A
    // compound one goes on: it reads the variable, so it is a use and can hit an unset value.
    if (p->op() == TO_ASSIGN) return;
    info->used = true;
    if (assigned) info->assignedValueUsed = true;
  }
  else
  {
    info->used = true;
    if (assigned)
    {
      info->assignedValueUsed = true;
      // A read directly inside a compound assignment, such as x in y += x, keeps the mark; any
      // other read clears it.
      v->assigned = p && p->isExpression() && isCompoundAssignment(p->op());
    }
  }
  reportUnsetRead(id, v->state);
}

ValueRef *CheckerVisitor::findValueInScopes(const SQChar *name)
{
  return name ? findValueInScopes(HashedName(name)) : nullptr;
}

// Gives a record that may be changed. Callers that just look should use readValueInScopes, so that
// lazy copies are left reading their source.
ValueRef *CheckerVisitor::findValueInScopes(const HashedName &name)
{
  for (VarScope *s = currentScope; s; s = s->parent)
    if (ValueRef *v = s->lookup(name)) return v;
  return nullptr;
}

const ValueRef *CheckerVisitor::readValueInScopes(const SQChar *name)
{
  return name ? readValueInScopes(HashedName(name)) : nullptr;
}

const ValueRef *CheckerVisitor::readValueInScopes(const HashedName &name)
{
  for (VarScope *s = currentScope; s; s = s->parent)
    if (const ValueRef *v = s->find(name)) return v;
  return nullptr;
}

// Values recorded for the node itself come first, such as a loaded module or a host object's
// field. After that the expression is looked up by its plain or dotted name.
const ValueRef *CheckerVisitor::findValueForExpr(const Expr *e)
{
  if (!e) return nullptr;
  if (e->op() == TO_PAREN || e->op() == TO_STATIC_MEMO)
  {
    e = static_cast<const UnExpr *>(e)->_operand;
    while (e && e->op() == TO_PAREN) e = static_cast<const UnExpr *>(e)->_operand;
    if (!e) return nullptr;
  }
  // Calls, field reads and declarations hold values of their own; identifiers and literals never do.
  if (e->op() != TO_ID && e->op() != TO_LITERAL)
  {
    if (ValueRef *const *v = astValues.find(e)) return *v;
  }
  if (e->op() == TO_ID)
  {
    const Id *id = static_cast<const Id *>(e);
    return id->_name ? readValueInScopes(HashedName(id)) : nullptr;
  }
  SQChar buffer[128];
  return readValueInScopes(plainOrDottedName(e, buffer, sizeof(buffer)));
}

// Must agree byte for byte with writeName, which fills a buffer of this size. For a.b.c the
// lengths grow 1, 3, 5. One part that cannot be named, such as a call, makes the whole result -1.
int32_t CheckerVisitor::computeNameLength(const Expr *e)
{
  switch (e->op())
  {
  case TO_BASE:
    return 4;
  case TO_ROOT_TABLE_ACCESS:
    return 2;
  case TO_ID:
    return int32_t(strlen(static_cast<const Id *>(e)->_name));
  case TO_GETFIELD:
  {
    const GetFieldExpr *f = static_cast<const GetFieldExpr *>(e);
    int32_t receiver = computeNameLength(f->_receiver);
    if (receiver < 0) return -1;
    return receiver + 1 + int32_t(strlen(f->_fieldName));
  }
  default:
    return -1;
  }
}

// Writes the dotted name of e at out and returns the number of bytes written.
static size_t writeName(const Expr *e, SQChar *out)
{
  switch (e->op())
  {
  case TO_BASE:
    memcpy(out, "base", 4);
    return 4;
  case TO_ROOT_TABLE_ACCESS:
    memcpy(out, "::", 2);
    return 2;
  case TO_ID:
  {
    size_t len = strlen(static_cast<const Id *>(e)->_name);
    memcpy(out, static_cast<const Id *>(e)->_name, len);
    return len;
  }
  // The cast is unchecked: computeNameLength must have accepted the expression first, which leaves
  // field access as the one remaining case. The dot follows the root marker too, so ::x is written
  // as "::.x", 4 bytes.
  default:
  {
    const GetFieldExpr *f = static_cast<const GetFieldExpr *>(e);
    size_t len = writeName(f->_receiver, out);
    out[len++] = '.';
    size_t field = strlen(f->_fieldName);
    memcpy(out + len, f->_fieldName, field);
    return len + field;
  }
  }
}

const SQChar *CheckerVisitor::computeNameRef(const Expr *e, SQChar *buffer, size_t bufferSize)
{
  int32_t length = computeNameLength(e);
  if (length < 0) return nullptr;
  // The extra byte is for the terminating zero. A name that does not fit goes to the arena;
  // otherwise the result lives only as long as the caller's buffer.
  if (!buffer || bufferSize < size_t(length) + 1) buffer = (SQChar *)arena->allocate(size_t(length) + 1);
  size_t written = writeName(e, buffer);
  KOR_ASSERTF(written == size_t(length), "Dotted name length mismatch");
  buffer[written] = 0;
  return buffer;
}

// Returns null early when no bound name could equal this dotted one, which saves building and
// looking up the text.
const SQChar *CheckerVisitor::boundNameRef(const Expr *e, SQChar *buffer, size_t bufferSize)
{
  if (!hasDottedName(e->op())) return nullptr;
  if (e->op() == TO_GETFIELD && !fieldNamesBound)
  {
    // The name is its root's ("base", "::" or an identifier's), a dot and more: a bound name equal to it would have
    // a dot and begin as the root's, which does not begin with '('.
    const Expr *root = e;
    while (root->op() == TO_GETFIELD) root = static_cast<const GetFieldExpr *>(root)->_receiver;
    if (root->op() == TO_BASE || root->op() == TO_ROOT_TABLE_ACCESS) return nullptr;
    if (root->op() == TO_ID)
    {
      const SQChar *name = static_cast<const Id *>(root)->_name;
      if (name && name[0] != '(') return nullptr;
    }
  }
  return computeNameRef(e, buffer, bufferSize);
}

void CheckerVisitor::noteBoundName(const SQChar *name)
{
  // The flag is set once and stays set. Names beginning with '(' are left out because boundNameRef
  // does not take its shortcut for roots that begin that way.
  if (!fieldNamesBound && name[0] != '(' && strchr(name, '.')) fieldNamesBound = true;
}

void CheckerVisitor::declareSymbol(const SQChar *name, ValueRef *v)
{
  noteBoundName(name);
  currentScope->bind(name, v);
}

void CheckerVisitor::setValueFlags(const Expr *e, unsigned positive, unsigned negative)
{
  SQChar buffer[128];
  ValueRef *v = findValueInScopes(plainOrDottedName(e, buffer, sizeof(buffer)));
  if (!v) return;
  // Keeps the two sets apart: a bit proven positive is removed from the negative set and the
  // reverse. A bit passed in both arguments ends up in neither.
  v->flagsPositive = (v->flagsPositive | positive) & ~negative;
  v->flagsNegative = (v->flagsNegative | negative) & ~positive;
}

void CheckerVisitor::pushFunctionScope(VarScope *scope, const FunctionDecl *f)
{
  FunctionInfo *&info = functionInfos[f];
  // The record is created on the first entry and kept on later ones. It takes the owner of the
  // enclosing scope, so this must happen before currentScope is switched.
  if (!info) info = new (arena) FunctionInfo(f, currentScope ? currentScope->owner : nullptr);
  currentScope = scope;
}

// Variables lose their value as well as their flags; symbols of other kinds keep state and
// expression and lose just the flags.
void CheckerVisitor::makeUnknown(ValueRef *v)
{
  if (v->info->kind == SK_VAR)
  {
    v->state = VS_UNKNOWN;
    v->expression = nullptr;
  }
  v->flagsPositive = v->flagsNegative = 0;
}

void CheckerVisitor::applyBinaryToScope(const BinExpr *bin)
{
  if (bin->op() == TO_ASSIGN)
    applyAssignmentToScope(bin);
  else if (isCompoundAssignment(bin->op()))
    applyAssignEqToScope(bin);
}

// The result of the operation is not computed, so the target becomes unknown. Unlike a plain
// assignment, a dotted target such as a.b += 1 is handled if that name is bound.
void CheckerVisitor::applyAssignEqToScope(const BinExpr *bin)
{
  KOR_ASSERTF(isCompoundAssignment(bin->op()), "Not a compound assignment");
  SQChar buffer[128];
  const SQChar *name = boundNameRef(bin->_left, buffer, sizeof(buffer));
  ValueRef *v = findValueInScopes(name);
  if (!v) return;
  if (currentInfo)
  {
    // The list outlives the buffer: the name is kept in the arena.
    size_t len = strlen(name) + 1;
    SQChar *kept = (SQChar *)arena->allocate(len);
    memcpy(kept, name, len);
    currentInfo->addModifiable(kept, v->info->ownedScopeOwner);
  }
  makeUnknown(v);
  v->evalIndex = currentScope->evalId;
}

void CheckerVisitor::applyAssignmentToScope(const BinExpr *bin)
{
  KOR_ASSERTF(bin->op() == TO_ASSIGN, "Not an assignment");
  if (bin->_left->op() != TO_ID) return;
  const Id *id = static_cast<const Id *>(bin->_left);
  const SQChar *name = id->_name;
  ValueRef *v = name ? findValueInScopes(HashedName(id)) : nullptr;
  // Assigning to a name no scope knows creates a variable in the current scope, so that later
  // reads find its value.
  if (!v)
  {
    SymbolInfo *info = new (arena) SymbolInfo(SK_VAR);
    info->ownedScope = currentScope;
    info->ownedScopeOwner = currentScope->owner;
    v = new (arena) ValueRef(info, currentScope->evalId);
    declareSymbol(name, v);
    if (currentInfo) currentInfo->addModifiable(name, currentScope->owner);
  }
  // The old flags describe the previous value and are dropped before the new one is judged
  // nullable below.
  v->flagsPositive = v->flagsNegative = 0;
  v->lastAssigneeScope = currentScope;
  v->lastAssigneeDepth = currentScope->depth;
  // The right side is stored as it stands, not evaluated; lookups evaluate it when they need the
  // value.
  v->expression = bin->_right;
  v->state = VS_ASSIGNED;
  v->assigned = true;
  v->evalIndex = currentScope->evalId;
  if (isPotentiallyNullable(bin->_right)) v->flagsPositive |= RT_NULL;
}

// An identifier bound to nothing has no effect on the scopes. An unbound field, or a callee
// without a name such as the result of another call, could change anything, so all variables are
// forgotten.
void CheckerVisitor::applyCallToScope(const CallExpr *call)
{
  const Expr *callee = deparenStatic(call->_callee);
  if (callee->op() == TO_ID)
  {
    const Id *id = static_cast<const Id *>(callee);
    if (const ValueRef *v = id->_name ? readValueInScopes(HashedName(id)) : nullptr) applyKnownInvocationToScope(v);
    return;
  }
  if (callee->op() == TO_GETFIELD)
  {
    SQChar buffer[128];
    if (const ValueRef *v = readValueInScopes(boundNameRef(callee, buffer, sizeof(buffer))))
      applyKnownInvocationToScope(v);
    else
      applyUnknownInvocationToScope();
    return;
  }
  applyUnknownInvocationToScope();
}

// A host value may do anything, so all variables are forgotten. A script function affects the
// names in its list, a class those of its constructor, and a class without one affects nothing.
void CheckerVisitor::applyKnownInvocationToScope(const ValueRef *callee)
{
  if ((callee->state != VS_ASSIGNED && callee->state != VS_INIT) || !callee->expression) return;
  const Expr *e = maybeEval(callee->expression, false);
  if (e->op() == TO_EXTERNAL_VALUE)
  {
    applyUnknownInvocationToScope();
    return;
  }
  if (e->op() != TO_DECL_EXPR) return;
  const Decl *decl = static_cast<const DeclExpr *>(e)->_decl;
  const FunctionDecl *f = nullptr;
  if (decl->op() == TO_FUNCTION || decl->op() == TO_CONSTRUCTOR)
    f = static_cast<const FunctionDecl *>(decl);
  else if (decl->op() == TO_CLASS)
  {
    for (const TableField &m : static_cast<const ClassDecl *>(decl)->_members)
      if (m.value->op() == TO_DECL_EXPR && static_cast<const DeclExpr *>(m.value)->_decl->op() == TO_CONSTRUCTOR)
      {
        f = static_cast<const FunctionDecl *>(static_cast<const DeclExpr *>(m.value)->_decl);
        break;
      }
    if (!f) return;
  }
  else
  {
    applyUnknownInvocationToScope();
    return;
  }
  // Indexing adds a null entry for a function without a record yet; such a call is taken to have
  // no effects.
  const FunctionInfo *info = functionInfos[f];
  if (!info) return;
  for (const FunctionInfo::Modifiable &m : info->modifiable)
  {
    // The name is looked up from the scope of its owner, so a variable of the same name declared
    // closer to the call is not touched.
    VarScope *scope = currentScope->findScope(m.owner);
    if (!scope) continue;
    ValueRef *v = scope->lookup(m.name);
    if (!v || v->info->kind != SK_VAR) continue;
    // Passing the change on makes effects transitive: if g calls f and f changes x, calling g
    // makes x unknown as well.
    if (currentInfo) currentInfo->addModifiable(m.name, v->info->ownedScopeOwner);
    makeUnknown(v);
  }
}

void CheckerVisitor::applyUnknownInvocationToScope()
{
  // Walks outward through all enclosing scopes, and also records each forgotten name as a change
  // made by the function being visited.
  for (VarScope *s = currentScope; s; s = s->parent)
    s->forgetVariables(
        [&](const SQChar *name, const SymbolInfo *info)
        {
          if (currentInfo) currentInfo->addModifiable(name, info->ownedScopeOwner);
        });
}

// Wraps a host value in a node without binding it to a name; the caller binds it or files it under
// a node. Taking the position of n gives reports on the value a place in the source.
ValueRef *CheckerVisitor::addExternalValue(const HSQOBJECT &value, const Node *n)
{
  SymbolInfo *info = new (arena) SymbolInfo(SK_EXTERNAL_BINDING);
  ExternalValueExpr *node = new (arena) ExternalValueExpr(value);
  if (n)
  {
    node->setStart(n->lineStart, n->columnStart);
    node->setEnd(n->lineEnd, n->columnEnd);
  }
  externalValues.push_back(node);
  info->declarator.node = node;
  ValueRef *v = new (arena) ValueRef(info, currentScope ? currentScope->evalId : 0);
  v->state = VS_INIT;
  v->expression = node;
  if (sq_type(value) == OT_NULL) v->flagsPositive |= RT_NULL;
  return v;
}

const ExternalValueExpr *CheckerVisitor::findExternalValue(const Expr *e)
{
  const Expr *r = maybeEval(e, true);
  if (r->op() == TO_EXTERNAL_VALUE) return static_cast<const ExternalValueExpr *>(r);
  // The expression may evaluate to something that only names the value, so its record is tried
  // next, provided its value is known.
  const ValueRef *v = findValueForExpr(r);
  if (!v || (v->state != VS_ASSIGNED && v->state != VS_INIT) || !v->expression) return nullptr;
  r = maybeEval(v->expression, true);
  return r->op() == TO_EXTERNAL_VALUE ? static_cast<const ExternalValueExpr *>(r) : nullptr;
}

void CheckerVisitor::checkExternalField(const GetFieldExpr *acc)
{
  if (effectsOnly) return;
  const Expr *r = maybeEval(acc->_receiver, true);
  if (r->op() != TO_EXTERNAL_VALUE) return;
  const SQObjectPtr &object = static_cast<const ExternalValueExpr *>(r)->value();
  if (sq_type(object) == OT_INSTANCE) return;
  HSQUIRRELVM vm = ctx.getVm();
  // The key holds a reference to the string, which keeps it alive during the lookup.
  SQObjectPtr key(SQString::Create(_ss(vm), acc->_fieldName, -1));
  HSQOBJECT found;
  if (SQ_SUCCEEDED(sq_direct_get(vm, &object, &key, &found, false)))
  {
    // Filing the field's value under the access node lets a further access on it be resolved in
    // turn, as for b in m.a.b.
    astValues[acc] = addExternalValue(found, acc);
    return;
  }
  // A nullable access expects that the field may be absent, and an object with dynamic content may
  // gain it later, so neither is reported.
  if (acc->_nullable || hasDynamicContent(object)) return;
  const SQChar *typeName = GetTypeName(object);
  report(acc, DI_MISSING_FIELD, acc->_fieldName, typeName);
  char source[128];
  snprintf(source, sizeof(source), "source of %s", typeName);
  report(r, DI_SEE_OTHER, source);
}

ValueRef *CheckerVisitor::declare(const SQChar *name, SymbolKind kind, const Node *declarator, ValueState state,
                                  const Expr *expression, bool used)
{
  ValueRef *v = newValue(kind, declarator, state, expression, used);
  declareSymbol(name, v);
  return v;
}

// Creates the record without binding it; declare does both. It needs a current scope, because
// ownership and the evaluation index are taken from it.
ValueRef *CheckerVisitor::newValue(SymbolKind kind, const Node *declarator, ValueState state, const Expr *expression,
                                   bool used)
{
  SymbolInfo *info = new (arena) SymbolInfo(kind);
  info->declarator.node = declarator;
  info->used = used;
  info->ownedScope = currentScope;
  info->ownedScopeOwner = currentScope->owner;
  ValueRef *v = new (arena) ValueRef(info, currentScope->evalId);
  v->state = state;
  v->expression = expression;
  return v;
}

} // namespace SQCompilation
