// Structural equality of syntax subtrees: operations and fields, never source positions.
#pragma once

#include <ast.h>

namespace SQCompilation
{

class NodeEqualChecker
{
public:
  // True when the two subtrees are structurally equal; two absent nodes are equal, one absent never is.
  bool check(const Node *a, const Node *b) const;
  // Element-wise equality of two lists of the same length (true for empty lists).
  bool cmpNodeVector(const ArenaVector<Expr *> &a, const ArenaVector<Expr *> &b) const;
  // Member-wise equality of two tables with the same member count: keys, values and flags.
  bool cmpTable(const TableDecl *a, const TableDecl *b) const;
};

// A cheap key of a node that two nodes check() finds equal always share (the operation, and a literal's value or
// an identifier's name): unequal keys prove two nodes unequal, equal keys prove nothing.
uint64_t equalityKey(const Node *n);

// Equality of two names; null only equals null.
bool namesEqual(const char *a, const char *b);
// Equality of two literals of the same kind by value (LK_NULL always equal); false for different kinds.
bool literalsEqual(const LiteralExpr *a, const LiteralExpr *b);

} // namespace SQCompilation
