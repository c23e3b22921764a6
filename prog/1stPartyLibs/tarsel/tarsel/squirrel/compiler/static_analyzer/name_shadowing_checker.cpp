// The second analyzer pass: reports a declaration whose name hides one already visible (227).
#include "name_shadowing_checker.h"
#include "global_names.h"
#include "naming.h"

#include <sqobject.h>
#include <sqstring.h>
#include <sqtable.h>

#include <stdarg.h>
#include <string.h>

namespace SQCompilation
{

// Makes itself the current scope on construction and hands the place back to its parent on
// destruction, so scopes must live as nested locals that end in reverse order.
NameShadowingChecker::Scope::Scope(NameShadowingChecker *checker_, const Decl *owner_)
    : checker(checker_), parent(checker_->currentScope), owner(owner_)
{
  checker->currentScope = this;
}

NameShadowingChecker::Scope::~Scope()
{
  checker->currentScope = parent;
}

// Walks from this scope outwards and returns the nearest declaration, or null when no scope has
// the name. The starting scope is included, so a repeat within one scope is found too.
NameShadowingChecker::SymbolInfo *NameShadowingChecker::Scope::findSymbol(const SQChar *name) const
{
  // Hashed once for the whole walk.
  const HashedName hashed(name);
  for (const Scope *s = this; s; s = s->parent)
  {
    if (s->symbols.empty()) continue;
    auto it = s->symbols.find(hashed);
    if (it != s->symbols.end()) return it->second;
  }
  return nullptr;
}

// The root scope's constructor takes currentScope as its parent, so that must already be null
// here: findSymbol stops only at a null parent.
NameShadowingChecker::NameShadowingChecker(const SQCompilationContext &ctx_)
    : ctx(ctx_), rootScope(this, nullptr), rootPlaceholder("<root>")
{
}

// Must run before check, since a declaration is compared only with names already present. These
// symbols have neither node nor scope, which is why extractPointedNode substitutes the root
// placeholder for them.
void NameShadowingChecker::loadBindings(const HSQOBJECT *bindings)
{
  forEachStringKey(bindings,
                   [&](SQString *key, const SQObjectPtr &) {
                     declareSymbol(key->_val, new (ctx.arena())
                                                  SymbolInfo(nullptr, nullptr, SK_EXTERNAL_BINDING, nullptr, nullptr));
                   });
}

// Takes currentScope as the symbol's scope, so a construct that opens a scope must do so before
// calling this.
NameShadowingChecker::SymbolInfo *NameShadowingChecker::newSymbol(const Node *node, SymbolKind kind, const SQChar *name)
{
  return new (ctx.arena()) SymbolInfo(node, nullptr, kind, currentScope, name);
}

const Node *NameShadowingChecker::extractPointedNode(const SymbolInfo *info) const
{
  // The node of an enum constant is the whole enum, so the member's value gives the narrower
  // position.
  if (info->kind == SK_ENUM_CONST) return info->member->value;
  if (info->kind == SK_EXTERNAL_BINDING) return &rootPlaceholder;
  return info->node;
}

void NameShadowingChecker::report(const Node *node, int id, ...)
{
  va_list vargs;
  va_start(vargs, id);
  ctx.vreportDiagnostic(DiagnosticsId(id), node->lineStart, node->columnStart, node->columnEnd - node->columnStart,
                        vargs);
  va_end(vargs);
}

static bool isExempt(const SQChar *name)
{
  return strcmp(name, "this") == 0 || name[0] == '_';
}

// The declaration expression initializing a variable declarator, or null.
static const Decl *initializerDecl(const Node *n)
{
  if (!n || n->op() != TO_VAR) return nullptr;
  const Expr *init = static_cast<const VarDecl *>(n)->_expr;
  return init && init->op() == TO_DECL_EXPR ? static_cast<const DeclExpr *>(init)->_decl : nullptr;
}

// Looks the name up before storing it, so a symbol is never compared with itself. For a parameter
// a and a variable a in the function's body block, the lookup climbs from the block to the
// function's scope, finds the parameter and reports the variable.
void NameShadowingChecker::declareSymbol(const SQChar *name, SymbolInfo *info)
{
  const SymbolInfo *existing = currentScope->findSymbol(name);
  bool reported = false;
  if (!existing)
    reported = false;
  else if (existing->scope == info->scope && (info->kind == SK_VAR || info->kind == SK_BINDING) &&
           existing->kind == SK_FUNCTION && initializerDecl(info->node) == existing->node)
    reported = false;
  else if (existing->kind == SK_FUNCTION)
  {
    const FunctionDecl *f = static_cast<const FunctionDecl *>(existing->node);
    // This reads the functions' own names, not the declared one, so two bindings of the same name
    // that hold functions named with a leading '(' also pass.
    bool bothAnonymous = info->kind == SK_FUNCTION && f && f->_name[0] == '(' &&
                         static_cast<const FunctionDecl *>(info->node)->_name[0] == '(';
    reported = !bothAnonymous && !isExempt(name);
  }
  else if (existing->kind == SK_PARAM && info->kind == SK_PARAM)
    reported = !isExempt(name) && !(static_cast<const ParamDecl *>(existing->node)->_isVararg &&
                                    static_cast<const ParamDecl *>(info->node)->_isVararg);
  else
    reported = !isExempt(name);
  if (reported)
    report(extractPointedNode(info), DI_IDENT_HIDES_IDENT, symbolContextName(info->kind), name,
           symbolContextName(existing->kind));
  // Stored even after a report, replacing an entry of the same scope, so later declarations are
  // compared with the latest one. The receiving scope can differ from info->scope, as it does for
  // function names.
  currentScope->symbols[name] = info;
}

void NameShadowingChecker::declareVar(SymbolKind kind, const VarDecl *var)
{
  declareSymbol(var->_name, newSymbol(var, kind, var->_name));
}

void NameShadowingChecker::check(Node *n)
{
  walk(n);
}

void NameShadowingChecker::walk(Node *n)
{
  switch (n->op())
  {
  case TO_BLOCK:
    walkBlock(static_cast<Block *>(n));
    return;
  case TO_FOR:
    walkForStatement(static_cast<ForStatement *>(n));
    return;
  case TO_FOREACH:
    walkForeachStatement(static_cast<ForeachStatement *>(n));
    return;
  case TO_TRY:
    walkTryStatement(static_cast<TryStatement *>(n));
    return;
  case TO_VAR:
    walkVarDecl(static_cast<VarDecl *>(n));
    return;
  case TO_PARAM:
    walkParamDecl(static_cast<ParamDecl *>(n));
    return;
  case TO_TABLE:
  case TO_CLASS:
    walkScopeOwner(static_cast<TableDecl *>(n));
    return;
  case TO_FUNCTION:
  case TO_CONSTRUCTOR:
    walkFunctionDecl(static_cast<FunctionDecl *>(n));
    return;
  case TO_CONST:
    walkConstDecl(static_cast<ConstDecl *>(n));
    return;
  case TO_ENUM:
    walkEnumDecl(static_cast<EnumDecl *>(n));
    return;
  default:
    walkChildren(n);
    return;
  }
}

void NameShadowingChecker::walkChildren(Node *n)
{
  // An expression without declarations declares nothing and opens no scope.
  n->forEachChild(
      [this](Node *child)
      {
        if (!child->declarationFree) walk(child);
      });
}

void NameShadowingChecker::walkBlock(Block *b)
{
  // Passes the owner on, so a function declared in a nested block still sees the function, class
  // or table around it.
  Scope scope(this, currentScope->owner);
  walkChildren(b);
}

void NameShadowingChecker::walkForStatement(ForStatement *s)
{
  Scope scope(this, currentScope->owner);
  walkChildren(s);
}

void NameShadowingChecker::walkForeachStatement(ForeachStatement *s)
{
  Scope scope(this, currentScope->owner);
  // The loop variables are declared directly rather than through walk, which would record them as
  // ordinary variables. They precede the container, so a declaration inside the container
  // expression can be reported as hiding them.
  if (s->_idx) declareVar(SK_FOREACH, s->_idx);
  declareVar(SK_FOREACH, s->_val);
  walk(s->_container);
  walk(s->_body);
}

void NameShadowingChecker::walkTryStatement(TryStatement *s)
{
  // Walked before the catch scope opens, so names declared in the try body are not compared with
  // the exception's name.
  walk(s->_tryBody);
  Scope scope(this, currentScope->owner);
  declareSymbol(s->_exceptionId->_name, newSymbol(s->_exceptionId, SK_EXCEPTION, s->_exceptionId->_name));
  walk(s->_catchBody);
}

void NameShadowingChecker::walkFunctionDecl(FunctionDecl *f)
{
  // Saved before the new scope replaces it, because both the owner test and the recorded scope of
  // the function's name need the outer one.
  Scope *enclosing = currentScope;
  Scope scope(this, f);
  const Decl *owner = enclosing->owner;
  // The name goes into the function's own scope: a parameter f of function f is reported, while
  // two sibling functions f do not meet. Functions owned directly by a class or table add no name,
  // so a method f may have a parameter f.
  if (!owner || (owner->op() != TO_CLASS && owner->op() != TO_TABLE))
    declareSymbol(f->_name, new (ctx.arena()) SymbolInfo(f, nullptr, SK_FUNCTION, enclosing, f->_name));
  walkChildren(f);
}

void NameShadowingChecker::walkParamDecl(ParamDecl *p)
{
  walkChildren(p);
  declareSymbol(p->_name, newSymbol(p, SK_PARAM, p->_name));
}

void NameShadowingChecker::walkVarDecl(VarDecl *v)
{
  // The initializer comes first, while the variable's name is still unknown. Declared earlier, a
  // binding f holding a function f would be reported as hidden by its own function.
  walkChildren(v);
  if (v->_isAssignable)
  {
    declareVar(SK_VAR, v);
    return;
  }
  const Decl *init = initializerDecl(v);
  if (init && init->op() == TO_FUNCTION)
  {
    // A binding holding a function is recorded as that function, in the enclosing scope.
    declareSymbol(v->_name, newSymbol(init, SK_FUNCTION, v->_name));
    return;
  }
  declareVar(SK_BINDING, v);
}

void NameShadowingChecker::walkConstDecl(ConstDecl *c)
{
  declareSymbol(c->_name, newSymbol(c, SK_CONST, c->_name));
  walkChildren(c);
}

void NameShadowingChecker::walkEnumDecl(EnumDecl *e)
{
  declareSymbol(e->_name, newSymbol(e, SK_ENUM, e->_name));
  for (const EnumMember &m : e->_members)
  {
    // Members are declared beside the enum under dotted names, so member A of enum E does not
    // clash with a plain A. The symbol keeps a pointer to the member, so the member list must stay
    // unchanged while symbols are in use.
    const SQChar *dotted = dottedName(ctx.arena(), e->_name, m.name);
    SymbolInfo *info = new (ctx.arena()) SymbolInfo(e, &m, SK_ENUM_CONST, currentScope, dotted);
    declareSymbol(dotted, info);
  }
}

void NameShadowingChecker::walkScopeOwner(TableDecl *t)
{
  // Fields are not declared as symbols; this scope's owner is what tells walkFunctionDecl to leave
  // out the names of functions directly inside.
  Scope scope(this, t);
  walkChildren(t);
}

} // namespace SQCompilation
