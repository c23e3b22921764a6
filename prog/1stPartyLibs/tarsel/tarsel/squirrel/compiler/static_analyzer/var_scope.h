// Scopes of the checker's walk: symbol tables of value records, chain copies and the joins of two paths.
#pragma once

#include "value_ref.h"

#include <compilationcontext.h>

#include <unordered_map>
#include <utility>

namespace SQCompilation
{

class CheckerVisitor;

// How a lazy copy reads its source's records: variables unknown, and which assignment marks of variables stay.
enum : unsigned
{
  COPY_UNKNOWN_VARS = 1,
  COPY_KEEP_ASSIGNED = 2,
  COPY_KEEP_LAST_ASSIGNEE = 4,
  COPY_PLAIN = 0,
  COPY_CLOSURE = COPY_UNKNOWN_VARS | COPY_KEEP_ASSIGNED | COPY_KEEP_LAST_ASSIGNEE,
};

// A name with its StringHasher hash, to look it up at every level of a chain with one hashing.
struct HashedName
{
  explicit HashedName(const SQChar *name_);
  // An identifier's name with the hash the parser gave it.
  explicit HashedName(const Id *id) : name(id->_name), hash(id->_nameHash), mask(maskBits(id->_nameHash)) {}
  // The two bits of a hash in a level's name mask.
  static uint64_t maskBits(size_t hash) { return (uint64_t(1) << (hash & 63)) | (uint64_t(1) << ((hash >> 6) & 63)); }
  const SQChar *name;
  size_t hash;
  uint64_t mask; // maskBits(hash)
};

// h = h * 31 + c over the characters taken as signed chars, in 32-bit wrapping arithmetic.
struct StringHasher
{
  using is_transparent = void;
  size_t operator()(const SQChar *s) const;
  size_t operator()(const HashedName &n) const { return n.hash; }
};

// Byte equality up to the terminating NUL.
struct StringEqualer
{
  using is_transparent = void;
  bool operator()(const SQChar *a, const SQChar *b) const;
  bool operator()(const HashedName &a, const SQChar *b) const { return (*this)(a.name, b); }
  bool operator()(const SQChar *a, const HashedName &b) const { return (*this)(a, b.name); }
};

// The small blocks of symbol tables (their nodes, and the bucket lists of small tables), in two sizes, and the
// blocks of the tables themselves: kept on bounded free lists of the thread for the next table, since scope copies
// make and drop many small tables.
struct SmallBlockPool
{
  static constexpr size_t sizes[3] = {32, 128, 192};
  // The class of a scope level's own table, taken by that name only.
  static constexpr int tableClass = 2;
  static constexpr size_t mostKept = 4096;
  // The size class of a block of size bytes, or -1 for one the engine's allocator serves.
  static int sizeClass(size_t size) { return size <= sizes[0] ? 0 : size <= sizes[1] ? 1 : -1; }
  static void *get(int sizeClass);
  static void put(int sizeClass, void *p);
};

// Engine memory for a symbol table, its small blocks through the pool.
template <typename T> struct SymbolTableAllocator
{
  typedef T value_type;
  SymbolTableAllocator() = default;
  template <typename U> SymbolTableAllocator(const SymbolTableAllocator<U> &) {}
  T *allocate(size_t n)
  {
    const int c = SmallBlockPool::sizeClass(n * sizeof(T));
    return c >= 0 ? (T *)SmallBlockPool::get(c) : (T *)memalloc(n * sizeof(T));
  }
  void deallocate(T *p, size_t n)
  {
    const int c = SmallBlockPool::sizeClass(n * sizeof(T));
    if (c >= 0)
      SmallBlockPool::put(c, p);
    else
      memfree_anywhere(p);
  }
  template <typename U> bool operator==(const SymbolTableAllocator<U> &) const { return true; }
  template <typename U> bool operator!=(const SymbolTableAllocator<U> &) const { return false; }
};

// Keeps the memory of dropped chain copies of one arena for the next copies of the same length, while it is the
// thread's current cache: copies are made and dropped in nested order, so a few pieces serve a whole pass.
class ScopeCopyCache
{
public:
  // Becomes the thread's current cache for the copies from arena.
  explicit ScopeCopyCache(Arena *arena);
  // The previous cache is current again; the kept pieces stay with the arena.
  ~ScopeCopyCache();
  ScopeCopyCache(const ScopeCopyCache &) = delete;
  ScopeCopyCache &operator=(const ScopeCopyCache &) = delete;

  // A piece for a copy of length levels from arena: a kept one when the current cache has one, else a new one.
  static void *take(Arena *arena, size_t length, size_t size);
  // Keeps a dropped copy's piece when the current cache serves its arena.
  static void give(Arena *arena, void *piece, size_t length);

private:
  static constexpr size_t mostLevels = 32;
  Arena *arena;
  ScopeCopyCache *previous;
  void *kept[mostLevels] = {}; // by length, linked through their first bytes
};

// A level of the scope chain. A level made by copy() is a lazy copy: it reads the table of an own level (one with a
// table of its own) through its copy mode and holds records of its own only for the names it has changed, an
// overlay keyed by the own table's entries. An own level gives each lazy copy the old state of a record before that
// record changes, and makes its lazy copies own before its set of names changes. An own level takes its table with
// its first name; a copy of one without a table is another such level.
class VarScope : public ArenaObj
{
public:
  typedef std::unordered_map<const SQChar *, ValueRef *, StringHasher, StringEqualer,
                             SymbolTableAllocator<std::pair<const SQChar *const, ValueRef *>>>
      SymbolTable;

  // evalId and depth one above the parent's (0 and 0 without one), an empty table.
  VarScope(const FunctionDecl *owner_, VarScope *parent_);
  // Destroys the parent chain too: a scope whose parent belongs to someone else is detached first.
  ~VarScope() override;
  VarScope(const VarScope &) = delete;
  VarScope &operator=(const VarScope &) = delete;

  // A copy of the chain from the arena; for a closure every variable becomes VS_UNKNOWN. Each level reads its
  // source as it was at the copy.
  VarScope *copy(Arena *arena, bool forClosure);
  // Each level binds every record of the same level of other (records shared, not copied).
  void copyFrom(VarScope *other);
  // Joins other, a chain of the same shape, into this one.
  void merge(VarScope *other);
  // Aligns the deeper chain to the other's depth, then merges.
  void mergeUnbalanced(VarScope *other);
  // Intersects the records of the same symbols of other into this chain.
  void intersectScopes(VarScope *other);
  // This scope or the nearest ancestor owned by owner; null when none is.
  VarScope *findScope(const FunctionDecl *owner);
  // The record bound to name at this level only, which the caller may change; null when none is.
  ValueRef *lookup(const HashedName &name) { return mayBind(name) ? lookupHere(name) : nullptr; }
  ValueRef *lookup(const SQChar *name) { return lookup(HashedName(name)); }
  // The same for reading only: a lazy copy answers from its source when the record reads the same there.
  const ValueRef *find(const HashedName &name) { return mayBind(name) ? findHere(name) : nullptr; }
  const ValueRef *find(const SQChar *name) { return find(HashedName(name)); }
  // find, and the assignment mark the record has at this level (a lazy copy keeps a variable's through its mode).
  const ValueRef *find(const HashedName &name, bool &assigned)
  {
    return mayBind(name) ? findHere(name, assigned) : nullptr;
  }
  // Binds name to v at this level.
  void bind(const SQChar *name, ValueRef *v);
  // Binds a name not yet bound at this level, of a level that is not a lazy copy, and returns a copy of the chain
  // as it was before the bind (copy(arena, forClosure)): its first level stays a lazy copy that hides the name.
  VarScope *bindAndCopyBefore(const SQChar *name, ValueRef *v, Arena *arena, bool forClosure);
  // Whether bindAndCopyBefore may bind name here: this level is no lazy copy, lacks the name, and its table grows
  // without a rehash (which would reorder the entries a lazy copy's table is copied with).
  bool canBindAndCopyBefore(const SQChar *name) const;
  // Makes every variable of this level unknown, calling note(name, info) for each in table order.
  template <typename F> void forgetVariables(F note);
  // Reports the unused names (228, imports through the checker) and used '_' parameters (291) of this scope.
  void checkUnusedSymbols(CheckerVisitor *checker);
  // Whether this level has a table of its own (it is no lazy copy), and the number of names it holds.
  bool ownsTable() const { return !source; }
  size_t nameCount() const;

  int32_t evalId;
  int32_t depth;
  const FunctionDecl *owner;
  VarScope *parent;

private:
  typedef SymbolTable::value_type Entry;
  // A record a lazy copy holds of its own, for an entry of the own table it reads.
  struct Overlay
  {
    Entry *entry;
    ValueRef *record;
  };
  // A level of a chain copy, level levels below the root, before it is linked to what it copies.
  VarScope(const FunctionDecl *owner_, VarScope *parent_, int32_t level, Arena *arena);
  // Makes this new level a lazy copy of s through mode.
  void copyOf(VarScope *s, unsigned mode);
  // Leaves the source (a lazy copy), or hands the lazy copies tables of their own and drops the table (own).
  void release();

  // The own level whose table this level reads.
  const VarScope *own() const { return source ? source : this; }
  // False when the table this level reads holds no name of name's mask bits.
  bool mayBind(const HashedName &name) const { return own()->nameMask & name.mask; }
  // lookup and the finds past the mask's test.
  ValueRef *lookupHere(const HashedName &name);
  const ValueRef *findHere(const HashedName &name);
  const ValueRef *findHere(const HashedName &name, bool &assigned);
  bool isHidden(const SQChar *name) const { return hidden && StringEqualer()(hidden, name); }
  bool sameHidden(const VarScope *o) const
  {
    return hidden == o->hidden || (hidden && o->hidden && StringEqualer()(hidden, o->hidden));
  }
  // The own table's entry of name as this level sees it (none for a hidden name), or null.
  Entry *entryOf(const HashedName &name);
  ValueRef *overlayOf(const Entry *e) const;
  // The overlay record of e, made this level's own first when another lazy copy holds it too; null when none is.
  ValueRef *ownOverlayOf(const Entry *e);
  void addOverlay(Entry *e, ValueRef *record);
  // The record of the own table's entry e this level may change: an own level's, else its overlay's.
  ValueRef *ownRecord(Entry *e);
  // Before the record of the own entry e changes, each lazy copy but except that reads it takes its old state.
  void prepareChange(Entry *e, const VarScope *except = nullptr);
  // Counts an entry's record in or out of the table's variables; notes the marks a record in the table carries.
  void noteEntry(const ValueRef *v, int delta);
  void noteMarks(const ValueRef *v);
  // Inserts or rebinds name in an own table.
  void put(const SQChar *name, ValueRef *v);
  // Turns a lazy copy into a level with its own table, or every lazy copy of an own level (but except) into one.
  void materialize();
  void detachCopies(const VarScope *except = nullptr);
  // Registers this level as a lazy copy of the own level s through mode.
  void linkTo(VarScope *s, unsigned mode);
  void unlink();
  void copyLevelFrom(VarScope *other);
  void mergeLevel(VarScope *other);
  void intersectLevel(VarScope *other);
  // The joins of a lazy copy of this own level, and of two lazy copies of one own level with the same hidden name.
  void copyFromOwnCopy(VarScope *other);
  template <typename J> void joinOwnCopy(VarScope *other, J join);
  template <typename J> void joinSibling(VarScope *other, J join);

  // An own level's table and its entries found lately, by four bits of their name's hash (the table's nodes stay
  // where they are until it goes), in one pooled block; a lazy copy has none, which keeps its record small.
  struct OwnTable
  {
    Entry *recent[16];
    SymbolTable table;
  };
  static_assert(sizeof(OwnTable) <= SmallBlockPool::sizes[SmallBlockPool::tableClass]);
  // Gives this level an empty own table, or a copy of from's.
  void makeTable(const SymbolTable *from);
  SymbolTable *symbols = nullptr; // an own level's table, in its OwnTable; null until its first name
  Entry **recent = nullptr;       // its OwnTable's recent entries
  uint64_t nameMask = 0;          // own: for each name of the table two bits of its hash; others may be set
  uint32_t variables = 0;         // own: the entries whose symbol is a variable
  unsigned marks = 0;             // own: MARK_ bits that some entry's record may carry
  VarScope *source = nullptr;     // set while this level is a lazy copy: an own level
  const SQChar *hidden = nullptr; // a name of source that this lazy copy does not hold (bound after the copy)
  Arena *copyArena = nullptr;
  Overlay *overlay = nullptr;
  uint32_t overlayCount = 0, overlayCapacity = 0;
  unsigned copyMode = 0;
  uint32_t copyLength = 0;       // the top level of a chain copy: the number of levels of its piece of memory
  VarScope *firstCopy = nullptr; // own: the lazy copies reading this level
  uint32_t copyCount = 0;        // own: their number
  VarScope *nextCopy = nullptr, *prevCopy = nullptr;
};

template <typename F> void VarScope::forgetVariables(F note)
{
  const VarScope *o = own();
  if (o->variables)
    for (auto &entry : *o->symbols)
    {
      const SQChar *key = entry.first;
      if (entry.second->info->kind != SK_VAR || isHidden(key)) continue;
      note(key, entry.second->info);
      ValueRef *v = source ? ownOverlayOf(&entry) : entry.second;
      if (!v || (v->state == VS_UNKNOWN && !v->expression && !v->flagsPositive && !v->flagsNegative)) continue;
      if (!source) prepareChange(&entry);
      v->state = VS_UNKNOWN;
      v->expression = nullptr;
      v->flagsPositive = v->flagsNegative = 0;
    }
  // A lazy copy's variables all read as unknown from now on.
  if (source) copyMode |= COPY_UNKNOWN_VARS;
}

} // namespace SQCompilation
