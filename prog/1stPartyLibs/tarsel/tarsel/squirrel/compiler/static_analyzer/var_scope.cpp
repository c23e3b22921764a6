// Scopes of the checker's walk: chain copies, the joins of two paths and the unused-name check.
#include "var_scope.h"
#include "checker_visitor.h"

#include <debug/kor_assert.h>

#include <string.h>

namespace SQCompilation
{

namespace
{
// The free blocks of a thread, linked through their first bytes; given back to the engine when the thread ends.
struct FreeBlocks
{
  void *head = nullptr;
  size_t count = 0;
  ~FreeBlocks()
  {
    while (head)
    {
      void *next = *(void **)head;
      memfree_anywhere(head);
      head = next;
    }
    // A table dropped later in the thread's exit gives its blocks straight back.
    count = SmallBlockPool::mostKept;
  }
};
thread_local FreeBlocks freeBlocks[2];
} // namespace

void *SmallBlockPool::get(int sizeClass)
{
  FreeBlocks &f = freeBlocks[sizeClass];
  if (!f.head) return memalloc(sizes[sizeClass]);
  void *p = f.head;
  f.head = *(void **)p;
  f.count--;
  return p;
}

void SmallBlockPool::put(int sizeClass, void *p)
{
  FreeBlocks &f = freeBlocks[sizeClass];
  if (f.count >= mostKept) return memfree_anywhere(p);
  *(void **)p = f.head;
  f.head = p;
  f.count++;
}

size_t StringHasher::operator()(const SQChar *s) const
{
  // Unsigned arithmetic gives the bits of the signed h * 31 + c without its overflow.
  uint32_t h = 0;
  for (; *s; s++) h = h * 31u + uint32_t(int32_t((signed char)*s));
  return h;
}

HashedName::HashedName(const SQChar *name_) : name(name_), hash(StringHasher()(name_)) {}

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
  unlink();
  flushCopies(nullptr);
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

// A copy of one record as a level copied through mode holds it.
static ValueRef *copyRecord(Arena *arena, const ValueRef *v, unsigned mode)
{
  ValueRef *n = new (arena) ValueRef(v->info, v->evalIndex);
  bool variable = v->info->kind == SK_VAR;
  if (variable && (mode & COPY_UNKNOWN_VARS))
    n->state = VS_UNKNOWN;
  else
  {
    n->state = v->state;
    n->expression = v->expression;
    n->flagsPositive = v->flagsPositive;
    n->flagsNegative = v->flagsNegative;
  }
  if (variable && (mode & COPY_KEEP_ASSIGNED)) n->assigned = v->assigned;
  if (variable && (mode & COPY_KEEP_LAST_ASSIGNEE))
  {
    n->lastAssigneeScope = v->lastAssigneeScope;
    n->lastAssigneeDepth = v->lastAssigneeDepth;
  }
  return n;
}

// A copy through a then b: variables unknown after either, a mark kept only through both.
static unsigned composeModes(unsigned a, unsigned b)
{
  return ((a | b) & COPY_UNKNOWN_VARS) | (a & b & (COPY_KEEP_ASSIGNED | COPY_KEEP_LAST_ASSIGNEE));
}

// The join of two lazy copies of one source with the same variable states: the marks of joinAssignee.
static unsigned joinModes(unsigned a, unsigned b)
{
  return (a & (COPY_UNKNOWN_VARS | (COPY_KEEP_ASSIGNED & b))) | ((a | b) & COPY_KEEP_LAST_ASSIGNEE);
}

void VarScope::linkTo(VarScope *s, unsigned mode, Arena *arena)
{
  source = s;
  copyMode = mode;
  copyArena = arena;
  nextCopy = s->firstCopy;
  if (nextCopy) nextCopy->prevCopy = this;
  s->firstCopy = this;
}

void VarScope::unlink()
{
  if (!source) return;
  if (prevCopy)
    prevCopy->nextCopy = nextCopy;
  else
    source->firstCopy = nextCopy;
  if (nextCopy) nextCopy->prevCopy = prevCopy;
  source = nullptr;
  prevCopy = nextCopy = nullptr;
}

void VarScope::materialize()
{
  if (!source) return;
  VarScope *s = source;
  unlink();
  // The table is copied whole, keeping its buckets, order and cached hashes; then each entry gets its own record.
  symbols = s->symbols;
  if (hidden) symbols.erase(hidden);
  hidden = nullptr;
  for (auto &entry : symbols) entry.second = copyRecord(copyArena, entry.second, copyMode);
}

void VarScope::flushCopies(const VarScope *keep, bool onlyKeeping)
{
  const unsigned keeping = COPY_KEEP_ASSIGNED | COPY_KEEP_LAST_ASSIGNEE;
  VarScope *c = firstCopy;
  while (c)
  {
    VarScope *next = c->nextCopy;
    if (c != keep && (!onlyKeeping || (c->copyMode & keeping))) c->materialize();
    c = next;
  }
}

VarScope *VarScope::copy(Arena *arena, bool forClosure)
{
  VarScope *parentCopy = parent ? parent->copy(arena, forClosure) : nullptr;
  VarScope *c = new (arena) VarScope(owner, parentCopy);
  unsigned mode = forClosure ? COPY_CLOSURE : COPY_PLAIN;
  // A copy of a lazy copy reads the same source: that source has not changed since.
  if (source)
  {
    c->linkTo(source, composeModes(copyMode, mode), arena);
    c->hidden = hidden;
  }
  else
    c->linkTo(this, mode, arena);
  return c;
}

// The entry of name in t; an empty table (most block levels) answers without hashing to a bucket.
static VarScope::SymbolTable::const_iterator findEntry(const VarScope::SymbolTable &t, const HashedName &name)
{
  return t.empty() ? t.end() : t.find(name);
}

ValueRef *VarScope::lookup(const HashedName &name)
{
  if (source)
  {
    if (isHidden(name.name) || findEntry(source->symbols, name) == source->symbols.end()) return nullptr;
    materialize();
  }
  auto it = findEntry(symbols, name);
  if (it == symbols.end()) return nullptr;
  flushCopies(nullptr);
  return it->second;
}

const ValueRef *VarScope::find(const HashedName &name)
{
  if (!source)
  {
    auto it = findEntry(symbols, name);
    return it == symbols.end() ? nullptr : it->second;
  }
  if (isHidden(name.name)) return nullptr;
  auto it = findEntry(source->symbols, name);
  if (it == source->symbols.end()) return nullptr;
  // Only the assignment marks differ, which readers never look at, unless variables read as unknown here.
  if (!(copyMode & COPY_UNKNOWN_VARS) || it->second->info->kind != SK_VAR) return it->second;
  materialize();
  return symbols.find(name)->second;
}

const ValueRef *VarScope::find(const HashedName &name, bool &assigned)
{
  const ValueRef *v = find(name);
  if (!v) return nullptr;
  assigned = v->assigned && (!source || (v->info->kind == SK_VAR && (copyMode & COPY_KEEP_ASSIGNED)));
  return v;
}

void VarScope::bind(const SQChar *name, ValueRef *v)
{
  materialize();
  flushCopies(nullptr);
  symbols[name] = v;
}

bool VarScope::canBindAndCopyBefore(const SQChar *name) const
{
  if (source || symbols.empty() || symbols.count(name)) return false;
  // One entry of margin: the table grows past floor(buckets x max load) only.
  return double(symbols.size() + 2) <= double(symbols.bucket_count()) * double(symbols.max_load_factor());
}

VarScope *VarScope::bindAndCopyBefore(const SQChar *name, ValueRef *v, Arena *arena, bool forClosure)
{
  KOR_ASSERTF(canBindAndCopyBefore(name), "A bind before a copy that the copy cannot hide");
  const size_t buckets = symbols.bucket_count();
  bind(name, v);
  KOR_ASSERTF(symbols.bucket_count() == buckets, "A bind before a copy that rehashed");
  VarScope *c = copy(arena, forClosure);
  c->hidden = name;
  return c;
}

void VarScope::copyLevelFrom(VarScope *other)
{
  if (other == this) return;
  if (source && other->source == source && sameHidden(other))
  {
    copyMode = other->copyMode;
    return;
  }
  if (other->source == this && !other->hidden)
  {
    // Each record is replaced by the copy the untouched level would have made of it.
    flushCopies(other, other->copyMode == COPY_PLAIN);
    for (auto &entry : symbols) entry.second = copyRecord(other->copyArena, entry.second, other->copyMode);
    return;
  }
  materialize();
  other->materialize();
  flushCopies(nullptr);
  for (const auto &entry : other->symbols) symbols[entry.first] = entry.second;
}

void VarScope::copyFrom(VarScope *other)
{
  for (VarScope *l = this; l; l = l->parent, other = other->parent)
  {
    if (!sameLevel(l, other, false)) return;
    l->copyLevelFrom(other);
  }
}

bool VarScope::joinWithoutRecords(VarScope *other)
{
  if (other == this) return true;
  if (source && other->source == source && sameHidden(other) &&
      (copyMode & COPY_UNKNOWN_VARS) == (other->copyMode & COPY_UNKNOWN_VARS))
  {
    copyMode = joinModes(copyMode, other->copyMode);
    return true;
  }
  if (other->source != this || other->copyMode != COPY_PLAIN || other->hidden) return false;
  // An untouched plain copy of this level differs from it by the assigned marks only.
  bool flushed = false;
  for (auto &entry : symbols)
  {
    if (!entry.second->assigned) continue;
    if (!flushed) flushCopies(other, true), flushed = true;
    entry.second->assigned = false;
  }
  return true;
}

void VarScope::mergeLevel(VarScope *other)
{
  if (joinWithoutRecords(other)) return;
  materialize();
  other->materialize();
  flushCopies(nullptr);
  other->flushCopies(nullptr);
  for (const auto &entry : other->symbols)
  {
    ValueRef *theirs = entry.second;
    auto it = symbols.find(entry.first);
    if (it != symbols.end())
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
    symbols[entry.first] = theirs;
  }
}

void VarScope::merge(VarScope *other)
{
  const VarScope *top = other;
  for (VarScope *l = this; l; l = l->parent, other = other->parent)
  {
    if (!sameLevel(l, other, true)) return;
    l->mergeLevel(other);
  }
  evalId = (evalId > top->evalId ? evalId : top->evalId) + 1;
}

void VarScope::mergeUnbalanced(VarScope *other)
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

void VarScope::intersectLevel(VarScope *other)
{
  if (joinWithoutRecords(other)) return;
  materialize();
  other->materialize();
  flushCopies(nullptr);
  for (const auto &entry : other->symbols)
  {
    auto it = symbols.find(entry.first);
    if (it != symbols.end() && it->second->info == entry.second->info) it->second->intersectValue(entry.second);
  }
}

void VarScope::intersectScopes(VarScope *other)
{
  const VarScope *top = other;
  for (VarScope *l = this; l; l = l->parent, other = other->parent)
  {
    if (!sameLevel(l, other, false)) return;
    l->intersectLevel(other);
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
  if (hidden) materialize();
  for (const auto &entry : table())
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
