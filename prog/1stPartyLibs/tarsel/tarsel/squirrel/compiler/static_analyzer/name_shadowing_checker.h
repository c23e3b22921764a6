// The second analyzer pass: reports a declaration whose name hides one already visible (227).
#pragma once

#include "symbol_info.h"
#include "var_scope.h"

#include <compilationcontext.h>

#include <unordered_map>

namespace SQCompilation
{

class NameShadowingChecker final
{
public:
  struct Scope;

  // One declared name; lives in the context's arena.
  struct SymbolInfo : public ArenaObj
  {
    SymbolInfo(const Node *node_, const EnumMember *member_, SymbolKind kind_, const Scope *scope_, const SQChar *name_)
        : node(node_), member(member_), kind(kind_), scope(scope_), name(name_)
    {
    }
    const Node *node;         // the declaring node; null for an external binding and an enum constant
    const EnumMember *member; // an enum constant's entry
    SymbolKind kind;
    const Scope *scope;
    const SQChar *name;
  };

  struct Scope
  {
    typedef std::unordered_map<const SQChar *, SymbolInfo *, StringHasher, StringEqualer,
                               SymbolTableAllocator<std::pair<const SQChar *const, SymbolInfo *>>>
        Table;

    // Opens a scope under the checker's current one and makes it current.
    Scope(NameShadowingChecker *checker_, const Decl *owner_);
    // Makes the enclosing scope current again.
    ~Scope();
    // The record of name in this scope or the nearest enclosing one; null when none has it.
    SymbolInfo *findSymbol(const SQChar *name) const;

    NameShadowingChecker *checker;
    Scope *parent;
    Table symbols;
    const Decl *owner;
  };

  // Works on its own copy of the context; the root scope is current.
  explicit NameShadowingChecker(const SQCompilationContext &ctx_);
  NameShadowingChecker(const NameShadowingChecker &) = delete;
  NameShadowingChecker &operator=(const NameShadowingChecker &) = delete;

  // Declares each string key of a bindings table as an external binding; anything else declares nothing.
  void loadBindings(const HSQOBJECT *bindings);

  // Checks every declaration under n, in the order of a visit.
  void check(Node *n);

  // Applies the shadowing rule to info, then enters it into the current scope.
  void declareSymbol(const SQChar *name, SymbolInfo *info);
  // The record of a variable of the given kind, declared.
  void declareVar(SymbolKind kind, const VarDecl *var);
  // The node a report points at: an enum constant's value, "<root>" for a binding, else the declarator.
  const Node *extractPointedNode(const SymbolInfo *info) const;
  // Reports at node's start with the width end column minus start column.
  void report(const Node *node, int id, ...);

private:
  // Sends n by its kind to its step: a node that declares or opens a scope to its own, any other to its children.
  void walk(Node *n);
  // Walks n's children in their fixed order.
  void walkChildren(Node *n);
  // The steps of walk: each declares what its node declares, in the scope the node opens if any, and walks on.
  void walkBlock(Block *b);
  void walkForStatement(ForStatement *s);
  void walkForeachStatement(ForeachStatement *s);
  void walkTryStatement(TryStatement *s);
  void walkVarDecl(VarDecl *d);
  void walkParamDecl(ParamDecl *d);
  void walkScopeOwner(TableDecl *d);
  void walkFunctionDecl(FunctionDecl *d);
  void walkConstDecl(ConstDecl *d);
  void walkEnumDecl(EnumDecl *d);

  SymbolInfo *newSymbol(const Node *node, SymbolKind kind, const SQChar *name);

  SQCompilationContext ctx;
  Scope *currentScope = nullptr;
  Scope rootScope;
  Id rootPlaceholder;
};

} // namespace SQCompilation
