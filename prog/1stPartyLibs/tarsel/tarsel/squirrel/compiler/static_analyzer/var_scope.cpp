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
thread_local FreeBlocks freeBlocks[3];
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
  // The identifiers' own hash, which the parser gives each identifier.
  return Id::hashName(s);
}

HashedName::HashedName(const SQChar *name_) : name(name_), hash(StringHasher()(name_)), mask(maskBits(hash)) {}

bool StringEqualer::operator()(const SQChar *a, const SQChar *b) const
{
  return a == b || strcmp(a, b) == 0;
}

namespace
{
// A lazy copy holding this many records of its own is made own before it is copied.
const uint32_t mostOverlaysCopied = 16;
// A level read by more lazy copies than this (the cases of a big switch) makes them own before a record changes,
// rather than giving each of them the record at every change.
const uint32_t mostCopiesGivenRecords = 8;

// What the records of an own table may carry that a copy of them drops or replaces.
enum : unsigned
{
  MARK_ASSIGNED = 1,
  MARK_ASSIGNEE = 2,
  MARK_HELD = 4,
};

unsigned marksOf(const ValueRef *v)
{
  return (v->assigned ? MARK_ASSIGNED : 0u) | (v->lastAssigneeScope ? MARK_ASSIGNEE : 0u) | (v->held ? MARK_HELD : 0u);
}
} // namespace

namespace
{
thread_local ScopeCopyCache *currentCopyCache = nullptr;
} // namespace

ScopeCopyCache::ScopeCopyCache(Arena *arena_) : arena(arena_), previous(currentCopyCache)
{
  currentCopyCache = this;
}

ScopeCopyCache::~ScopeCopyCache()
{
  currentCopyCache = previous;
}

inline void *ScopeCopyCache::take(Arena *arena, size_t length, size_t size)
{
  ScopeCopyCache *c = currentCopyCache;
  if (!c || c->arena != arena || length >= mostLevels || !c->kept[length]) return arena->allocate(size);
  void *piece = c->kept[length];
  c->kept[length] = *(void **)piece;
  return piece;
}

inline void ScopeCopyCache::give(Arena *arena, void *piece, size_t length)
{
  ScopeCopyCache *c = currentCopyCache;
  if (!c || c->arena != arena || length >= mostLevels) return;
  *(void **)piece = c->kept[length];
  c->kept[length] = piece;
}

VarScope::VarScope(const FunctionDecl *owner_, VarScope *parent_)
    : evalId(parent_ ? parent_->evalId + 1 : 0), depth(parent_ ? parent_->depth + 1 : 0), owner(owner_), parent(parent_)
{
}

void VarScope::makeTable(const SymbolTable *from)
{
  OwnTable *t = (OwnTable *)SmallBlockPool::get(SmallBlockPool::tableClass);
  memset(t->recent, 0, sizeof(t->recent));
  symbols = from ? new (&t->table) SymbolTable(*from) : new (&t->table) SymbolTable();
  recent = t->recent;
}

inline VarScope::VarScope(const FunctionDecl *owner_, VarScope *parent_, int32_t level, Arena *arena)
    : evalId(level), depth(level), owner(owner_), parent(parent_), copyArena(arena)
{
}

inline void VarScope::release()
{
  if (source)
    unlink();
  else
  {
    detachCopies();
    if (!symbols) return;
    symbols->~SymbolTable();
    // The block starts with recent.
    SmallBlockPool::put(SmallBlockPool::tableClass, recent);
    symbols = nullptr;
    recent = nullptr;
  }
}

VarScope::~VarScope()
{
  release();
  // The parent chain goes with it, level by level; a chain holds at most one chain copy, whose piece is given back
  // once all of its levels are released.
  VarScope *top = copyLength ? this : nullptr;
  for (VarScope *p = parent; p;)
  {
    VarScope *next = p->parent;
    p->parent = nullptr;
    p->release();
    if (p->copyLength) top = p;
    p = next;
  }
  parent = nullptr;
  if (top) ScopeCopyCache::give(top->copyArena, top - (top->copyLength - 1), top->copyLength);
}

size_t VarScope::nameCount() const
{
  const SymbolTable *t = own()->symbols;
  if (!t) return 0;
  return t->size() - (hidden && t->count(hidden) ? 1 : 0);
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

// Whether copyRecord through mode would make the record differ from itself.
static bool copyModeChanges(const ValueRef *v, unsigned mode)
{
  const bool variable = v->info->kind == SK_VAR;
  if (variable && (mode & COPY_UNKNOWN_VARS) &&
      (v->state != VS_UNKNOWN || v->expression || v->flagsPositive || v->flagsNegative))
    return true;
  if (v->assigned && !(variable && (mode & COPY_KEEP_ASSIGNED))) return true;
  return v->lastAssigneeScope && !(variable && (mode & COPY_KEEP_LAST_ASSIGNEE));
}

// The record itself, or a copy of it that no other level holds when it is shared.
static ValueRef *unsharedRecord(Arena *arena, ValueRef *v)
{
  if (!v->shared) return v;
  ValueRef *n = new (arena) ValueRef(*v);
  n->shared = false;
  return n;
}

// The record as copyRecord would make it, in place; false when that changes nothing.
static bool applyCopyMode(ValueRef *v, unsigned mode)
{
  const bool variable = v->info->kind == SK_VAR;
  bool changed = false;
  if (variable && (mode & COPY_UNKNOWN_VARS) &&
      (v->state != VS_UNKNOWN || v->expression || v->flagsPositive || v->flagsNegative))
  {
    v->state = VS_UNKNOWN;
    v->expression = nullptr;
    v->flagsPositive = v->flagsNegative = 0;
    changed = true;
  }
  if (v->assigned && !(variable && (mode & COPY_KEEP_ASSIGNED)))
  {
    v->assigned = false;
    changed = true;
  }
  if (v->lastAssigneeScope && !(variable && (mode & COPY_KEEP_LAST_ASSIGNEE)))
  {
    v->lastAssigneeScope = nullptr;
    v->lastAssigneeDepth = -1;
    changed = true;
  }
  return changed;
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

inline void VarScope::linkTo(VarScope *s, unsigned mode)
{
  source = s;
  copyMode = mode;
  nextCopy = s->firstCopy;
  if (nextCopy) nextCopy->prevCopy = this;
  s->firstCopy = this;
  s->copyCount++;
}

inline void VarScope::unlink()
{
  if (prevCopy)
    prevCopy->nextCopy = nextCopy;
  else
    source->firstCopy = nextCopy;
  if (nextCopy) nextCopy->prevCopy = prevCopy;
  source->copyCount--;
  source = nullptr;
  prevCopy = nextCopy = nullptr;
}

VarScope::Entry *VarScope::entryOf(const HashedName &name)
{
  VarScope *o = source ? source : this;
  if (!(o->nameMask & name.mask) || isHidden(name.name)) return nullptr;
  // A name with the very text pointer of a key in the table is that key: the keys live as long as the table.
  Entry *&recent = o->recent[name.hash & 15];
  if (recent && recent->first == name.name) return recent;
  auto it = o->symbols->find(name);
  if (it == o->symbols->end()) return nullptr;
  return recent = &*it;
}

ValueRef *VarScope::overlayOf(const Entry *e) const
{
  for (uint32_t i = 0; i < overlayCount; i++)
    if (overlay[i].entry == e) return overlay[i].record;
  return nullptr;
}

void VarScope::addOverlay(Entry *e, ValueRef *record)
{
  if (overlayCount == overlayCapacity)
  {
    // Outgrown storage is left to the arena.
    uint32_t capacity = overlayCapacity ? overlayCapacity * 2 : 4;
    Overlay *grown = (Overlay *)copyArena->allocate(sizeof(Overlay) * capacity);
    for (uint32_t i = 0; i < overlayCount; i++) grown[i] = overlay[i];
    overlay = grown;
    overlayCapacity = capacity;
  }
  overlay[overlayCount++] = {e, record};
}

ValueRef *VarScope::ownOverlayOf(const Entry *e)
{
  for (uint32_t i = 0; i < overlayCount; i++)
    if (overlay[i].entry == e) return overlay[i].record = unsharedRecord(copyArena, overlay[i].record);
  return nullptr;
}

ValueRef *VarScope::ownRecord(Entry *e)
{
  if (!source) return e->second;
  if (ValueRef *o = ownOverlayOf(e)) return o;
  ValueRef *n = copyRecord(copyArena, e->second, copyMode);
  addOverlay(e, n);
  return n;
}

void VarScope::prepareChange(Entry *e, const VarScope *except)
{
  if (copyCount > mostCopiesGivenRecords)
  {
    detachCopies(except);
    return;
  }
  for (VarScope *c = firstCopy; c; c = c->nextCopy)
    if (c != except && !c->isHidden(e->first) && !c->overlayOf(e))
      c->addOverlay(e, copyRecord(c->copyArena, e->second, c->copyMode));
}

void VarScope::noteEntry(const ValueRef *v, int delta)
{
  if (v->info->kind == SK_VAR) variables += delta;
  if (delta > 0) noteMarks(v);
}

void VarScope::noteMarks(const ValueRef *v)
{
  marks |= marksOf(v);
}

void VarScope::put(const SQChar *name, ValueRef *v)
{
  if (!symbols) makeTable(nullptr);
  const HashedName h(name);
  auto it = symbols->find(h);
  if (it == symbols->end())
  {
    // A new name: the lazy copies read the table as it was, each from a table of its own.
    detachCopies();
    symbols->emplace(name, v);
    nameMask |= h.mask;
  }
  else
  {
    prepareChange(&*it);
    noteEntry(it->second, -1);
    it->second = v;
  }
  noteEntry(v, 1);
}

void VarScope::materialize()
{
  if (!source)
  {
    detachCopies();
    return;
  }
  VarScope *s = source;
  unlink();
  // The table is copied whole, keeping its buckets, order and cached hashes; then each entry gets its own record.
  makeTable(s->symbols);
  nameMask = s->nameMask;
  if (hidden) symbols->erase(hidden);
  hidden = nullptr;
  for (auto &entry : *symbols)
  {
    // The overlay's entries are the source's: the copied table holds the same keys.
    ValueRef *o = nullptr;
    for (uint32_t i = 0; i < overlayCount && !o; i++)
      if (overlay[i].entry->first == entry.first) o = overlay[i].record;
    entry.second = o ? unsharedRecord(copyArena, o) : copyRecord(copyArena, entry.second, copyMode);
    noteEntry(entry.second, 1);
  }
  overlayCount = 0;
}

void VarScope::detachCopies(const VarScope *except)
{
  for (VarScope *c = firstCopy; c;)
  {
    VarScope *next = c->nextCopy;
    if (c != except) c->materialize();
    c = next;
  }
}

void VarScope::copyOf(VarScope *s, unsigned mode)
{
  if (s->source && s->overlayCount > mostOverlaysCopied) s->materialize();
  if (!s->source)
  {
    if (s->symbols) linkTo(s, mode);
    return;
  }
  // A copy of a lazy copy reads the same own level, with its own copies of the records that one holds.
  linkTo(s->source, composeModes(s->copyMode, mode));
  hidden = s->hidden;
  if (!s->overlayCount) return;
  overlay = (Overlay *)copyArena->allocate(sizeof(Overlay) * s->overlayCount);
  overlayCount = overlayCapacity = s->overlayCount;
  // A record the mode leaves as it is is shared until one of the two levels changes it.
  for (uint32_t i = 0; i < overlayCount; i++)
  {
    ValueRef *r = s->overlay[i].record;
    if (copyModeChanges(r, mode))
      r = copyRecord(copyArena, r, mode);
    else
      r->shared = true;
    overlay[i] = {s->overlay[i].entry, r};
  }
}

VarScope *VarScope::copy(Arena *arena, bool forClosure)
{
  const unsigned mode = forClosure ? COPY_CLOSURE : COPY_PLAIN;
  size_t n = 0;
  for (const VarScope *s = this; s; s = s->parent) n++;
  // The whole chain in one piece of the arena, the root first; a copy's evalId is its depth.
  VarScope *levels = (VarScope *)ScopeCopyCache::take(arena, n, sizeof(VarScope) * n);
  VarScope *s = this;
  for (size_t i = n; i-- > 0; s = s->parent)
  {
    VarScope *c = ::new (levels + i) VarScope(s->owner, i ? levels + i - 1 : nullptr, int32_t(i), arena);
    // The common cases of copyOf inline: an own level, and a lazy copy holding no records of its own.
    // A level that never had a table reads nothing: its copy is another such level, linked to nothing.
    if (!s->source)
    {
      if (s->symbols) c->linkTo(s, mode);
    }
    else if (!s->overlayCount)
    {
      c->linkTo(s->source, composeModes(s->copyMode, mode));
      c->hidden = s->hidden;
    }
    else
      c->copyOf(s, mode);
  }
  levels[n - 1].copyLength = uint32_t(n);
  return levels + n - 1;
}

ValueRef *VarScope::lookupHere(const HashedName &name)
{
  Entry *e = entryOf(name);
  if (!e) return nullptr;
  if (source) return ownRecord(e);
  prepareChange(e);
  // The caller may set the marks.
  marks |= MARK_ASSIGNED | MARK_ASSIGNEE;
  return e->second;
}

const ValueRef *VarScope::findHere(const HashedName &name)
{
  Entry *e = entryOf(name);
  if (!e) return nullptr;
  if (!source) return e->second;
  if (ValueRef *o = overlayOf(e)) return o;
  // Only the assignment marks differ, which readers never look at, unless variables read as unknown here.
  if (!(copyMode & COPY_UNKNOWN_VARS) || e->second->info->kind != SK_VAR) return e->second;
  return ownRecord(e);
}

const ValueRef *VarScope::findHere(const HashedName &name, bool &assigned)
{
  Entry *e = entryOf(name);
  if (!e) return nullptr;
  const ValueRef *v = source ? overlayOf(e) : e->second;
  if (!v)
  {
    v = e->second;
    const bool variable = v->info->kind == SK_VAR;
    if (!variable || !(copyMode & COPY_UNKNOWN_VARS))
    {
      // The record as this lazy copy reads it: a variable's mark only through a mode that keeps it.
      assigned = v->assigned && variable && (copyMode & COPY_KEEP_ASSIGNED);
      return v;
    }
    v = ownRecord(e);
  }
  assigned = v->assigned;
  return v;
}

void VarScope::bind(const SQChar *name, ValueRef *v)
{
  if (source) materialize();
  put(name, v);
}

bool VarScope::canBindAndCopyBefore(const SQChar *name) const
{
  if (source || !symbols || symbols->empty() || symbols->count(name)) return false;
  // One entry of margin: the table grows past floor(buckets x max load) only.
  return double(symbols->size() + 2) <= double(symbols->bucket_count()) * double(symbols->max_load_factor());
}

VarScope *VarScope::bindAndCopyBefore(const SQChar *name, ValueRef *v, Arena *arena, bool forClosure)
{
  KOR_ASSERTF(canBindAndCopyBefore(name), "A bind before a copy that the copy cannot hide");
  const size_t buckets = symbols->bucket_count();
  bind(name, v);
  KOR_ASSERTF(symbols->bucket_count() == buckets, "A bind before a copy that rehashed");
  VarScope *c = copy(arena, forClosure);
  c->hidden = name;
  return c;
}

void VarScope::copyFromOwnCopy(VarScope *other)
{
  // The entries other changed take its records; each other one the record the copy would make of it, changed in
  // place where nothing else holds it.
  for (uint32_t i = 0; i < other->overlayCount; i++)
  {
    const Overlay &o = other->overlay[i];
    prepareChange(o.entry, other);
    noteEntry(o.entry->second, -1);
    ValueRef *r = unsharedRecord(other->copyArena, o.record);
    o.entry->second = r;
    r->held = true;
    noteEntry(r, 1);
  }
  const unsigned mode = other->copyMode;
  if (!marks && !(variables && (mode & COPY_UNKNOWN_VARS))) return;
  marks = 0;
  for (auto &entry : *symbols)
  {
    ValueRef *v = entry.second;
    if (!other->overlayCount || !other->overlayOf(&entry))
    {
      ValueRef seen = *v;
      if (v->held)
      {
        prepareChange(&entry, other);
        noteEntry(v, -1);
        entry.second = v = copyRecord(other->copyArena, v, mode);
        noteEntry(v, 1);
      }
      else if (applyCopyMode(&seen, mode))
      {
        prepareChange(&entry, other);
        applyCopyMode(v, mode);
      }
    }
    noteMarks(v);
  }
}

void VarScope::copyLevelFrom(VarScope *other)
{
  if (other == this) return;
  if (source && other->source == source && sameHidden(other))
  {
    // Both read the same table: this level reads it as other does, with other's records.
    overlayCount = 0;
    for (uint32_t i = 0; i < other->overlayCount; i++)
    {
      other->overlay[i].record->held = true;
      addOverlay(other->overlay[i].entry, other->overlay[i].record);
    }
    copyMode = other->copyMode;
    return;
  }
  if (!source && other->source == this && !other->hidden)
  {
    copyFromOwnCopy(other);
    return;
  }
  materialize();
  other->materialize();
  if (!other->symbols) return;
  for (const auto &entry : *other->symbols)
  {
    entry.second->held = true;
    put(entry.first, entry.second);
  }
}

void VarScope::copyFrom(VarScope *other)
{
  for (VarScope *l = this; l; l = l->parent, other = other->parent)
  {
    if (!sameLevel(l, other, false)) return;
    l->copyLevelFrom(other);
  }
}

template <typename J> void VarScope::joinOwnCopy(VarScope *other, J join)
{
  // Records other changed join this level's; each other one joins the copy other reads of it, which differs from it
  // only by a variable's state in a copy that forgot them and by assignment marks.
  for (uint32_t i = 0; i < other->overlayCount; i++)
  {
    const Overlay &o = other->overlay[i];
    // A name bound again to another symbol since the copy keeps its record.
    if (o.entry->second->info != o.record->info) continue;
    prepareChange(o.entry, other);
    join(o.entry->second, o.record);
    noteMarks(o.entry->second);
  }
  const unsigned mode = other->copyMode;
  if (!(marks & MARK_ASSIGNED) && !(variables && (mode & COPY_UNKNOWN_VARS))) return;
  marks &= ~MARK_ASSIGNED;
  for (auto &entry : *symbols)
  {
    ValueRef *v = entry.second;
    if (!other->overlayCount || !other->overlayOf(&entry))
    {
      ValueRef seen = *v;
      if (applyCopyMode(&seen, mode))
      {
        prepareChange(&entry, other);
        join(v, &seen);
      }
    }
    noteMarks(v);
  }
}

template <typename J> void VarScope::joinSibling(VarScope *other, J join)
{
  // Where both read the same record through modes with the same variable states, the join only combines the
  // modes; records either changed, and with different variable states every variable, join record by record.
  const bool sameStates = (copyMode & COPY_UNKNOWN_VARS) == (other->copyMode & COPY_UNKNOWN_VARS);
  const uint32_t mine = overlayCount;
  // theirs: other's own record of e, or null when other reads it from the source.
  auto joinEntry = [&](Entry *e, const ValueRef *theirs)
  {
    // One record on both sides: its join with itself changes nothing.
    if (theirs && theirs == overlayOf(e)) return;
    ValueRef *v = ownRecord(e);
    if (theirs)
    {
      if (v->info == theirs->info) join(v, theirs);
      return;
    }
    ValueRef seen = *e->second;
    applyCopyMode(&seen, other->copyMode);
    if (v->info == seen.info) join(v, &seen);
  };
  for (uint32_t i = 0; i < other->overlayCount; i++) joinEntry(other->overlay[i].entry, other->overlay[i].record);
  for (uint32_t i = 0; i < mine; i++)
    if (!other->overlayOf(overlay[i].entry)) joinEntry(overlay[i].entry, nullptr);
  // Every entry other holds is now one of this level's.
  if (!sameStates && source->variables)
    for (auto &entry : *source->symbols)
      if (entry.second->info->kind == SK_VAR && !isHidden(entry.first) && !overlayOf(&entry))
        joinEntry(&entry, nullptr);
  copyMode = joinModes(copyMode, other->copyMode);
}

void VarScope::mergeLevel(VarScope *other)
{
  auto merge = [](ValueRef *v, const ValueRef *o) { v->merge(o); };
  if (other == this) return;
  if (source && other->source == source && sameHidden(other))
  {
    joinSibling(other, merge);
    return;
  }
  if (!source && other->source == this && !other->hidden)
  {
    joinOwnCopy(other, merge);
    return;
  }
  materialize();
  other->materialize();
  if (!other->symbols) return;
  if (!symbols) makeTable(nullptr);
  for (const auto &entry : *other->symbols)
  {
    ValueRef *theirs = entry.second;
    auto it = symbols->find(entry.first);
    if (it != symbols->end())
    {
      if (it->second->info == theirs->info)
      {
        it->second->merge(theirs);
        noteMarks(it->second);
      }
      continue;
    }
    // Set on the other path only.
    if (theirs->info->kind == SK_VAR)
    {
      theirs->state = VS_MAYBE_UNSET;
      theirs->expression = nullptr;
    }
    theirs->flagsPositive = theirs->flagsNegative = 0;
    theirs->held = true;
    put(entry.first, theirs);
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
  auto intersect = [](ValueRef *v, const ValueRef *o) { v->intersectValue(o); };
  if (other == this) return;
  if (source && other->source == source && sameHidden(other))
  {
    joinSibling(other, intersect);
    return;
  }
  if (!source && other->source == this && !other->hidden)
  {
    joinOwnCopy(other, intersect);
    return;
  }
  materialize();
  other->materialize();
  if (!symbols || !other->symbols) return;
  for (const auto &entry : *other->symbols)
  {
    auto it = symbols->find(entry.first);
    if (it != symbols->end() && it->second->info == entry.second->info)
    {
      it->second->intersectValue(entry.second);
      noteMarks(it->second);
    }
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
  if (!own()->symbols) return;
  for (const auto &entry : *own()->symbols)
  {
    const SQChar *name = entry.first;
    const SymbolInfo *info = entry.second->info;
    if (isHidden(name) || strcmp(name, "this") == 0 || info->kind == SK_ENUM_CONST) continue;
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
