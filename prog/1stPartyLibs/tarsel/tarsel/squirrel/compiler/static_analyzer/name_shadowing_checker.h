// The second analyzer pass: reports a declaration whose name hides one already visible (227).
#pragma once

#include "symbol_info.h"
#include "var_scope.h"

#include <compilationcontext.h>

#include <unordered_map>

namespace SQCompilation
{

class NameShadowingChecker final : public Visitor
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

  void visitNode(Node *n) override;
  void visitBlock(Block *b) override;
  void visitForStatement(ForStatement *s) override;
  void visitForeachStatement(ForeachStatement *s) override;
  void visitTryStatement(TryStatement *s) override;
  void visitVarDecl(VarDecl *d) override;
  void visitParamDecl(ParamDecl *d) override;
  void visitTableDecl(TableDecl *d) override;
  void visitClassDecl(ClassDecl *d) override;
  void visitFunctionDecl(FunctionDecl *d) override;
  void visitConstDecl(ConstDecl *d) override;
  void visitEnumDecl(EnumDecl *d) override;

  // Applies the shadowing rule to info, then enters it into the current scope.
  void declareSymbol(const SQChar *name, SymbolInfo *info);
  // The record of a variable of the given kind, declared.
  void declareVar(SymbolKind kind, const VarDecl *var);
  // The node a report points at: an enum constant's value, "<root>" for a binding, else the declarator.
  const Node *extractPointedNode(const SymbolInfo *info) const;
  // Reports at node's start with the width end column minus start column.
  void report(const Node *node, int id, ...);

private:
  SymbolInfo *newSymbol(const Node *node, SymbolKind kind, const SQChar *name);

  SQCompilationContext ctx;
  Scope *currentScope = nullptr;
  Scope rootScope;
  Id rootPlaceholder;
};

} // namespace SQCompilation
