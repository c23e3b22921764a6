// Scopes of the checker's walk: chain copies, the joins of two paths and the unused-name check.
#include "var_scope.h"
#include "checker_visitor.h"

#include <debug/kor_assert.h>

#include <string.h>

namespace SQCompilation
{

size_t StringHasher::operator()(const SQChar *s) const
{
  // Unsigned arithmetic gives the bits of the signed h * 31 + c without its overflow.
  uint32_t h = 0;
  for (; *s; s++) h = h * 31u + uint32_t(int32_t((signed char)*s));
  return h;
}

bool StringEqualer::operator()(const SQChar *a, const SQChar *b) const
{
  return a == b || strcmp(a, b) == 0;
}

VarScope::VarScope(const FunctionDecl *owner_, VarScope *parent_)
    : evalId(parent_ ? parent_->evalId + 1 : 0), depth(parent_ ? parent_->depth + 1 : 0), owner(owner_), parent(parent_)
{
}

VarScope::~VarScope()
{
  if (!parent) return;
  VarScope *p = parent;
  parent = nullptr;
  p->~VarScope();
}

// True when the two levels may be joined; a mismatch is a broken invariant of the walk.
static bool sameLevel(const VarScope *l, const VarScope *r, bool sameDepth)
{
  bool ok = r && l->owner == r->owner && (!sameDepth || l->depth == r->depth);
  KOR_ASSERTF(ok, "Scope corruption");
  return ok;
}

VarScope *VarScope::copy(Arena *arena, bool forClosure) const
{
  VarScope *parentCopy = parent ? parent->copy(arena, forClosure) : nullptr;
  VarScope *c = new (arena) VarScope(owner, parentCopy);
  // The table is copied whole, keeping its buckets and cached hashes; then each entry gets its own record.
  c->symbols = symbols;
  for (auto &entry : c->symbols)
  {
    const ValueRef *v = entry.second;
    ValueRef *n = new (arena) ValueRef(v->info, v->evalIndex);
    if (forClosure && v->info->kind == SK_VAR)
    {
      n->state = VS_UNKNOWN;
      n->assigned = v->assigned;
      n->lastAssigneeScope = v->lastAssigneeScope;
      n->lastAssigneeDepth = v->lastAssigneeDepth;
    }
    else
    {
      n->state = v->state;
      n->expression = v->expression;
      n->flagsPositive = v->flagsPositive;
      n->flagsNegative = v->flagsNegative;
    }
    entry.second = n;
  }
  return c;
}

void VarScope::copyFrom(const VarScope *other)
{
  for (VarScope *l = this; l; l = l->parent, other = other->parent)
  {
    if (!sameLevel(l, other, false)) return;
    for (const auto &entry : other->symbols) l->symbols[entry.first] = entry.second;
  }
}

void VarScope::merge(const VarScope *other)
{
  const VarScope *top = other;
  for (VarScope *l = this; l; l = l->parent, other = other->parent)
  {
    if (!sameLevel(l, other, true)) return;
    for (const auto &entry : other->symbols)
    {
      ValueRef *theirs = entry.second;
      auto it = l->symbols.find(entry.first);
      if (it != l->symbols.end())
      {
        if (it->second->info == theirs->info) it->second->merge(theirs);
        continue;
      }
      // Set on the other path only.
      if (theirs->info->kind == SK_VAR)
      {
        theirs->state = VS_MAYBE_UNSET;
        theirs->expression = nullptr;
      }
      theirs->flagsPositive = theirs->flagsNegative = 0;
      l->symbols[entry.first] = theirs;
    }
  }
  evalId = (evalId > top->evalId ? evalId : top->evalId) + 1;
}

void VarScope::mergeUnbalanced(const VarScope *other)
{
  VarScope *l = this;
  while (l && other && l->depth > other->depth) l = l->parent;
  while (l && other && other->depth > l->depth) other = other->parent;
  if (!l || !other)
  {
    KOR_ASSERTF(false, "Scope corruption");
    return;
  }
  l->merge(other);
}

void VarScope::intersectScopes(const VarScope *other)
{
  const VarScope *top = other;
  for (VarScope *l = this; l; l = l->parent, other = other->parent)
  {
    if (!sameLevel(l, other, false)) return;
    for (const auto &entry : other->symbols)
    {
      auto it = l->symbols.find(entry.first);
      if (it != l->symbols.end() && it->second->info == entry.second->info) it->second->intersectValue(entry.second);
    }
  }
  evalId = (evalId > top->evalId ? evalId : top->evalId) + 1;
}

VarScope *VarScope::findScope(const FunctionDecl *o)
{
  VarScope *s = this;
  while (s && s->owner != o) s = s->parent;
  return s;
}

void VarScope::checkUnusedSymbols(CheckerVisitor *checker)
{
  for (const auto &entry : symbols)
  {
    const SQChar *name = entry.first;
    const SymbolInfo *info = entry.second->info;
    if (strcmp(name, "this") == 0 || info->kind == SK_ENUM_CONST) continue;
    if (info->used)
    {
      if (name[0] != '_' || (info->kind != SK_PARAM && info->kind != SK_FOREACH)) continue;
      if (const Node *n = info->extractPointedNode())
        checker->report(n, DI_INVALID_UNDERSCORE, symbolContextName(info->kind), name);
      continue;
    }
    if (name[0] == '_') continue;
    if (info->kind == SK_IMPORT)
    {
      if (const ImportSlot *slot = info->declarator.importSlot)
        checker->reportImportSlot(slot->line, slot->column, slot->name);
      continue;
    }
    if (const Node *n = info->extractPointedNode())
      checker->report(n, DI_DECLARED_NEVER_USED, symbolContextName(info->kind), name);
  }
}

} // namespace SQCompilation
