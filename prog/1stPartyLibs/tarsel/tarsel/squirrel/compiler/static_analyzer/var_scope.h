// Scopes of the checker's walk: symbol tables of value records, chain copies and the joins of two paths.
#pragma once

#include "value_ref.h"

#include <compilationcontext.h>

#include <unordered_map>
#include <utility>

namespace SQCompilation
{

class CheckerVisitor;

// h = h * 31 + c over the characters taken as signed chars, in 32-bit wrapping arithmetic.
struct StringHasher
{
  size_t operator()(const SQChar *s) const;
};

// Byte equality up to the terminating NUL.
struct StringEqualer
{
  bool operator()(const SQChar *a, const SQChar *b) const;
};

class VarScope : public ArenaObj
{
public:
  typedef std::unordered_map<const SQChar *, ValueRef *, StringHasher, StringEqualer,
                             KorMemAllocator<std::pair<const SQChar *const, ValueRef *>>>
      SymbolTable;

  // evalId and depth one above the parent's (0 and 0 without one), an empty table.
  VarScope(const FunctionDecl *owner_, VarScope *parent_);
  // Destroys the parent chain too: a scope whose parent belongs to someone else is detached first.
  ~VarScope() override;
  VarScope(const VarScope &) = delete;
  VarScope &operator=(const VarScope &) = delete;

  // A deep copy of the chain from the arena; for a closure every variable becomes VS_UNKNOWN.
  VarScope *copy(Arena *arena, bool forClosure) const;
  // Each level binds every record of the same level of other (records shared, not copied).
  void copyFrom(const VarScope *other);
  // Joins other, a chain of the same shape, into this one.
  void merge(const VarScope *other);
  // Aligns the deeper chain to the other's depth, then merges.
  void mergeUnbalanced(const VarScope *other);
  // Intersects the records of the same symbols of other into this chain.
  void intersectScopes(const VarScope *other);
  // This scope or the nearest ancestor owned by owner; null when none is.
  VarScope *findScope(const FunctionDecl *owner);
  // Reports the unused names (228, imports through the checker) and used '_' parameters (291) of this scope.
  void checkUnusedSymbols(CheckerVisitor *checker);

  int32_t evalId;
  int32_t depth;
  const FunctionDecl *owner;
  VarScope *parent;
  SymbolTable symbols;
};

} // namespace SQCompilation
