// The closure-hoisting pass over a parsed tree, run before code generation when its compile option is set.
#pragma once

#include "../ast.h"

#include <sqstate.h>

#include <cstring>
#include <map>
#include <set>

namespace SQCompilation
{

struct cmp_str
{
  bool operator()(const char *a, const char *b) const { return strcmp(a, b) < 0; }
};

class ClosureHoistingOpt
{
public:
  template <typename K, typename V, typename C = std::less<K>>
  using ArenaMap = std::map<K, V, C, StdArenaAllocator<std::pair<const K, V>>>;
  template <typename K, typename C = std::less<K>> using ArenaSet = std::set<K, C, StdArenaAllocator<K>>;

  struct VarScope : public ArenaObj
  {
    VarScope(Arena *arena, VarScope *parent, int32_t kind)
        : declarations(cmp_str(), StdArenaAllocator<std::pair<const char *const, Node *>>(arena)),
          candidates(std::less<FunctionDecl *>(), StdArenaAllocator<std::pair<FunctionDecl *const, int32_t>>(arena)),
          parent(parent), kind(kind)
    {
    }
    // The declaring node of name here or in the nearest enclosing scope that declares it; null when none does.
    Node *findDeclaration(const char *name) const;
    bool declares(const char *name) const { return declarations.count(name) != 0; }

    ArenaMap<const char *, Node *, cmp_str> declarations;
    ArenaMap<FunctionDecl *, int32_t> candidates;
    VarScope *parent;
    int32_t kind; // 0 root, 1 function, 2 class, 3 method
  };

  using ScopeMap = ArenaMap<Node *, VarScope *>;

  ClosureHoistingOpt(SQSharedState *ss, Arena *astArena);
  // Moves function literals outward while every name they use stays visible; nothing unless option 0x2 is set.
  void run(RootBlock *root, const char *sourceName);

  // Rebuilds the scopes; the largest declaration count of a function scope or the root scope.
  int32_t computeScopes(RootBlock *root);
  // Records the candidates of the current scopes with their targets; their count.
  int32_t findCandidates(RootBlock *root);
  void hoistClosures(RootBlock *root);
  void remapUsages(RootBlock *root);

private:
  SQSharedState *_sharedState;
  Arena *_astArena;
  Arena _arena;
  ScopeMap _scopes;
  ArenaMap<FunctionDecl *, const char *> _relocated;
  ArenaSet<DeclExpr *> _stubs;
  int32_t _nameCounter = 0;
};

} // namespace SQCompilation
