// The closure-hoisting pass: moves function literals that capture nothing of the functions around them outward.
//
// A moved literal is created once where it now stands, so one closure serves every evaluation of the place it
// came from; that sharing is the intent of the pass.
#include "closureHoisting.h"

#include <squtils.h>

#include <cstdio>

namespace SQCompilation
{

namespace
{
using VarScope = ClosureHoistingOpt::VarScope;
using ScopeMap = ClosureHoistingOpt::ScopeMap;

// Distance of a name from scope s: 0 declared in s, 1 in its parent, then counted in function levels; -1 nowhere.
int32_t getSymbolKind(const VarScope *s, const char *name)
{
  if (s->declares(name)) return 0;
  if (!s->parent) return -1;
  if (s->parent->declares(name)) return 1;
  int32_t count = 1;
  for (const VarScope *sc = s->parent->parent; sc; sc = sc->parent)
  {
    // Class scopes, kind 2, add no level here. Seen from a function inside a method, the method is
    // 1, its class is still 1 and the function around the class is 2.
    if (sc->kind != 2) count++;
    if (sc->declares(name)) return count;
  }
  return -1;
}

VarScope *scopeOf(ScopeMap &scopes, Node *n)
{
  auto it = scopes.find(n);
  SQ_ASSERT(it != scopes.end());
  return it == scopes.end() ? nullptr : it->second;
}

void copyPositions(Node *to, const Node *from)
{
  to->lineStart = from->lineStart;
  to->columnStart = from->columnStart;
  to->lineEnd = from->lineEnd;
  to->columnEnd = from->columnEnd;
}

// Whether a default value is computed once at compile time rather than at each creation of the closure.
bool isConstantDefault(Expr *e)
{
  while (e && (e->op() == TO_PAREN || e->op() == TO_NEG)) e = static_cast<UnExpr *>(e)->argument();
  return e && (e->op() == TO_LITERAL || e->op() == TO_INLINE_CONST);
}

// Gives every function and class a VarScope and enters the declared names in it. Blocks get no
// scope of their own, so names from inner blocks count for the whole function, and a repeated name
// keeps its last node.
class ScopeComputeVisitor : public Visitor
{
public:
  ScopeComputeVisitor(ScopeMap &scopes, VarScope *root, Arena *arena) : _scopes(scopes), _current(root), _arena(arena) {}

  void declare(const char *name, Node *n)
  {
    if (name) _current->declarations[name] = n;
  }
  void visitTryStatement(TryStatement *s) override
  {
    s->_tryBody->visit(this);
    // The null node marks a known name that is no function. findDeclaration stops at it, so a
    // function of the same name further out is not mistaken for it.
    if (s->_exceptionId) declare(s->_exceptionId->name(), nullptr);
    s->_catchBody->visit(this);
  }
  void visitValueDecl(ValueDecl *d) override
  {
    declare(d->_name, d);
    if (d->_expr) d->_expr->visit(this);
  }
  void visitConstDecl(ConstDecl *d) override
  {
    declare(d->_name, d);
    d->visitChildren(this);
  }
  void visitEnumDecl(EnumDecl *d) override
  {
    declare(d->_name, d);
    d->visitChildren(this);
  }
  void visitFunctionDecl(FunctionDecl *f) override
  {
    declare(f->name(), f);
    VarScope *enclosing = _current;
    // Kind 0 is the root, 1 a function, 2 a class and 3 a function directly in a class, which the
    // candidate search leaves in place.
    VarScope *s = new (_arena) VarScope(_arena, enclosing, enclosing->kind == 2 ? 3 : 1);
    _scopes[f] = s;
    _current = s;
    f->visitChildren(this);
    if (int32_t(s->declarations.size()) > _maxDecls) _maxDecls = int32_t(s->declarations.size());
    _current = enclosing;
  }
  void visitClassDecl(ClassDecl *c) override
  {
    if (c->_keyExpr && c->_keyExpr->op() == TO_ID) declare(static_cast<Id *>(c->_keyExpr)->name(), c);
    else if (c->_keyExpr) c->_keyExpr->visit(this);
    // The base expression is visited before the class scope opens, because its names belong to the
    // surrounding scope.
    if (c->_baseExpr) c->_baseExpr->visit(this);
    VarScope *enclosing = _current;
    VarScope *s = new (_arena) VarScope(_arena, enclosing, 2);
    _scopes[c] = s;
    _current = s;
    for (const TableField &m : c->_members)
    {
      m.key->visit(this);
      m.value->visit(this);
    }
    _current = enclosing;
  }

  ScopeMap &_scopes;
  VarScope *_current;
  Arena *_arena;
  int32_t _maxDecls = 0;
};

// One exists for each function being visited, linked to that of the function around it. It
// collects the names the function takes from scopes outside its own.
struct CounterState
{
  CounterState(Arena *arena, CounterState *parent)
      : parent(parent), names(cmp_str(), StdArenaAllocator<const char *>(arena))
  {
  }
  CounterState *parent;
  ClosureHoistingOpt::ArenaSet<const char *, cmp_str> names;
};

// Decides, once a function's body has been visited, whether the function can move and how far. The
// answer goes into the candidates of the enclosing scope, where HoistingVisitor looks it up.
class CandidateCounterVisitor : public Visitor
{
public:
  CandidateCounterVisitor(ScopeMap &scopes, VarScope *root, Arena *arena) : _scopes(scopes), _current(root), _root(root), _arena(arena) {}

  void visitId(Id *id) override
  {
    int32_t k = getSymbolKind(_current, id->name());
    if (k != 0 && k != -1 && _state) _state->names.insert(id->name());
  }
  void visitUnExpr(UnExpr *e) override
  {
    // Functions inside a compile-time constant are compiled as constants and must stay where they are.
    if (e->op() != TO_INLINE_CONST) return Visitor::visitUnExpr(e);
    // This is a counter and not a flag, because constants and parameter lists can lie inside one
    // another.
    _pinned++;
    e->visitChildren(this);
    _pinned--;
  }
  void visitConstDecl(ConstDecl *d) override
  {
    _pinned++;
    d->visitChildren(this);
    _pinned--;
  }
  void visitFunctionDecl(FunctionDecl *f) override
  {
    CounterState state(_arena, _state);
    _state = &state;
    VarScope *enclosing = _current;
    _current = scopeOf(_scopes, f);
    bool defaultsConstant = true;
    // A literal in a default value would be counted at this function's depth but moved from outside it: it stays.
    _pinned++;
    for (ParamDecl *p : f->_parameters)
    {
      p->visit(this);
      if (p->hasDefaultValue() && !isConstantDefault(p->expression())) defaultsConstant = false;
    }
    _pinned--;
    _depth++;
    f->body()->visit(this);
    // Starts with the farthest move, all the way to the root: 2 for a function inside a top-level
    // function. The loop below lowers it to the nearest scope that a captured name comes from.
    int32_t target = _depth;
    _depth--;

    // Non-constant defaults are evaluated at each creation of the closure, so such a function stays.
    bool candidate = enclosing != _root && _current->kind != 3 && _pinned == 0 && defaultsConstant;
    for (auto it = state.names.begin(); candidate && it != state.names.end(); ++it)
    {
      int32_t k = getSymbolKind(_current, *it);
      // A name from the scope right around the function ties it there. A named local function that
      // calls itself is such a case, as its name is declared in that scope.
      if (k == 1) candidate = false;
      else if (k != -1 && k < target) target = k;
    }
    if (candidate)
    {
      _count++;
      enclosing->candidates[f] = target;
    }
    _current = enclosing;
    _state = state.parent;
    // The enclosing function cannot move past what its inner functions use, so it inherits their
    // names, except those it declares itself.
    if (_state)
      for (const char *n : state.names)
        if (!enclosing->declares(n)) _state->names.insert(n);
  }

  ScopeMap &_scopes;
  VarScope *_current;
  VarScope *_root;
  CounterState *_state = nullptr;
  Arena *_arena;
  int32_t _depth = 0;
  int32_t _count = 0;
  int32_t _pinned = 0;
};

// One exists for each open block, linked outward, so relocate can insert into a block whose loop
// is still running. The level counts functions: 0 in the root block, 1 in the body of a top-level
// function.
struct RelocateState
{
  RelocateState *outer;
  uint32_t index;
  uint32_t count;
  ArenaVector<Statement *> *statements;
  int32_t level;
};

class HoistingVisitor : public Visitor
{
public:
  HoistingVisitor(ScopeMap &scopes, Arena *astArena, ClosureHoistingOpt::ArenaMap<FunctionDecl *, const char *> &relocated,
                  ClosureHoistingOpt::ArenaSet<DeclExpr *> &stubs, int32_t &nameCounter, VarScope *root)
      : _scopes(scopes), _astArena(astArena), _relocated(relocated), _stubs(stubs), _nameCounter(nameCounter),
        _current(root)
  {
  }

  void visitBlock(Block *b) override
  {
    RelocateState st = {_state, 0, b->_statements.size(), &b->_statements, _level};
    _state = &st;
    for (st.index = 0; st.index < st.count; st.index++)
    {
      b->_statements[st.index]->visit(this);
      st.count = b->_statements.size();
    }
    _state = st.outer;
  }
  void visitFunctionDecl(FunctionDecl *f) override
  {
    _level++;
    VarScope *enclosing = _current;
    _current = scopeOf(_scopes, f);
    // Children go first, so an inner literal is placed before the outer one. If both land in the
    // same block, the inner name is then declared ahead of the function that uses it.
    f->visitChildren(this);
    _current = enclosing;
    auto it = enclosing->candidates.find(f);
    if (it != enclosing->candidates.end()) relocate(f, it->second);
    _level--;
  }

  void relocate(FunctionDecl *f, int32_t target)
  {
    // Take g inside f inside a top-level h. If g uses a name of h, target is 2 and the block
    // around g has level 2, so want is 1, the body of h. If g captures nothing, target is 3 and
    // want is 0, the root.
    int32_t want = _state->level - target + 1;
    RelocateState *dst = _state;
    while (dst && dst->level != want) dst = dst->outer;
    SQ_ASSERT(dst);
    if (!dst) return;
    char buf[32];
    // ReadID accepts no '$', so no identifier in a script can equal this name. The counter belongs
    // to the pass object and runs on across rounds, which keeps the names distinct.
    int len = snprintf(buf, sizeof buf, "$ch%d", int(_nameCounter++));
    // The text and its zero are rounded up to a multiple of 8: $ch7 needs 5 bytes and takes 8. The
    // tree's arena is used because nodes keep pointing at the name.
    char *name = (char *)_astArena->allocate((size_t(len) + 1 + 7) & ~size_t(7));
    memcpy(name, buf, size_t(len) + 1);
    DeclExpr *holder = new (_astArena) DeclExpr(f);
    copyPositions(holder, f);
    VarDecl *stub = new (_astArena) VarDecl(name, holder, false, false);
    copyPositions(stub, f);
    // Added and not assigned, because a later round can move the same function again.
    f->_hoistDepth += target;
    dst->statements->insert(dst->index, stub);
    // The statement being visited has shifted by one place; without this step the block's loop
    // would visit it a second time.
    dst->index++;
    dst->count++;
    _stubs.insert(holder);
    _relocated[f] = name;
  }

  ScopeMap &_scopes;
  Arena *_astArena;
  ClosureHoistingOpt::ArenaMap<FunctionDecl *, const char *> &_relocated;
  ClosureHoistingOpt::ArenaSet<DeclExpr *> &_stubs;
  int32_t &_nameCounter;
  VarScope *_current;
  int32_t _level = 0;
  RelocateState *_state = nullptr;
};

// After hoisting, a moved function hangs both in its stub and at its old place. This step clears
// the old place and redirects uses to the stub's name, looking names up in the scopes computed
// before the move.
class RemapTransformer : public Transformer
{
public:
  RemapTransformer(ScopeMap &scopes, ClosureHoistingOpt::ArenaMap<FunctionDecl *, const char *> &relocated,
                   ClosureHoistingOpt::ArenaSet<DeclExpr *> &stubs, Arena *astArena, VarScope *root)
      : _scopes(scopes), _relocated(relocated), _stubs(stubs), _astArena(astArena), _current(root)
  {
  }

  void inScope(Node *owner, Node *n)
  {
    VarScope *enclosing = _current;
    _current = scopeOf(_scopes, owner);
    n->transformChildren(this);
    _current = enclosing;
  }
  Statement *transformDirectiveStatement(DirectiveStmt *s) { return s; }
  Decl *transformFunctionDecl(FunctionDecl *f) override
  {
    inScope(f, f);
    if (!_relocated.count(f)) return f;
    // A moved function statement leaves nothing behind, as transformId renames its uses. A
    // function used as a value is replaced by an Id instead.
    EmptyStatement *e = new (_astArena) EmptyStatement();
    e->lineStart = e->columnStart = e->lineEnd = e->columnEnd = -1;
    return (Decl *)(Statement *)e;
  }
  Expr *transformDeclExpr(DeclExpr *e) override
  {
    Decl *d = e->declaration();
    bool function = d->op() == TO_FUNCTION || d->op() == TO_CONSTRUCTOR;
    // Stubs must be tested first. Their function is in _relocated as well, so the lookup below
    // would replace the stub's own initializer with the name it declares.
    if (_stubs.count(e))
    {
      inScope(d, d);
      return e;
    }
    if (function)
    {
      auto it = _relocated.find(static_cast<FunctionDecl *>(d));
      if (it != _relocated.end())
      {
        Id *id = new (_astArena) Id(it->second);
        copyPositions(id, e);
        return id;
      }
      inScope(d, d);
      return e;
    }
    d->transformChildren(this);
    return e;
  }
  Expr *transformId(Id *id) override
  {
    Node *decl = _current->findDeclaration(id->name());
    // A variable keeps its name even when it holds a moved function, because its initializer is
    // what becomes the stub's name.
    if (!decl || (decl->op() != TO_FUNCTION && decl->op() != TO_CONSTRUCTOR)) return id;
    auto it = _relocated.find(static_cast<FunctionDecl *>(decl));
    if (it == _relocated.end()) return id;
    Id *r = new (_astArena) Id(it->second);
    copyPositions(r, id);
    return r;
  }

  ScopeMap &_scopes;
  ClosureHoistingOpt::ArenaMap<FunctionDecl *, const char *> &_relocated;
  ClosureHoistingOpt::ArenaSet<DeclExpr *> &_stubs;
  Arena *_astArena;
  VarScope *_current;
};
} // namespace

Node *ClosureHoistingOpt::VarScope::findDeclaration(const char *name) const
{
  for (const VarScope *s = this; s; s = s->parent)
  {
    auto it = s->declarations.find(name);
    if (it != s->declarations.end()) return it->second;
  }
  return nullptr;
}

// Working data lives in _arena, which has to be constructed before the containers that allocate
// from it. Nodes that stay in the tree come from _astArena.
ClosureHoistingOpt::ClosureHoistingOpt(SQSharedState *ss, Arena *astArena)
    : _sharedState(ss), _astArena(astArena), _arena(ss->_allocctx, "ClosureHoistingOpt Arena", 0x4000),
      _scopes(std::less<Node *>(), StdArenaAllocator<std::pair<Node *const, VarScope *>>(&_arena)),
      _relocated(std::less<FunctionDecl *>(), StdArenaAllocator<std::pair<FunctionDecl *const, const char *>>(&_arena)),
      _stubs(std::less<DeclExpr *>(), StdArenaAllocator<DeclExpr *>(&_arena))
{
}

void ClosureHoistingOpt::run(RootBlock *root, const char *)
{
  if (!(_sharedState->_compileoptions & 0x2)) return;
  // One round can enable the next: a function that calls a local function g is tied to g's scope,
  // but once g has moved out, it can follow.
  for (;;)
  {
    int32_t m = computeScopes(root);
    int32_t n = findCandidates(root);
    // Counts the worst case, in which all n stubs land in the fullest scope. With m = 250, five
    // candidates are still moved and six end the pass.
    if (n == 0 || m + n > 255) return;
    hoistClosures(root);
    remapUsages(root);
  }
}

int32_t ClosureHoistingOpt::computeScopes(RootBlock *root)
{
  // Scopes are rebuilt each round because the tree has changed. The root scope is kept under the
  // null key, where the later steps fetch it.
  _scopes.clear();
  VarScope *rootScope = new (&_arena) VarScope(&_arena, nullptr, 0);
  _scopes[nullptr] = rootScope;
  ScopeComputeVisitor v(_scopes, rootScope, &_arena);
  root->visit(&v);
  int32_t rootDecls = int32_t(rootScope->declarations.size());
  return v._maxDecls > rootDecls ? v._maxDecls : rootDecls;
}

int32_t ClosureHoistingOpt::findCandidates(RootBlock *root)
{
  CandidateCounterVisitor v(_scopes, _scopes[nullptr], &_arena);
  root->visit(&v);
  return v._count;
}

void ClosureHoistingOpt::hoistClosures(RootBlock *root)
{
  // Earlier stubs must be forgotten: if their function moves again, the old holder is an ordinary
  // place to be replaced by the new name.
  _relocated.clear();
  _stubs.clear();
  HoistingVisitor v(_scopes, _astArena, _relocated, _stubs, _nameCounter, _scopes[nullptr]);
  root->visit(&v);
}

void ClosureHoistingOpt::remapUsages(RootBlock *root)
{
  RemapTransformer t(_scopes, _relocated, _stubs, _astArena, _scopes[nullptr]);
  root->transformChildren(&t);
}

} // namespace SQCompilation
