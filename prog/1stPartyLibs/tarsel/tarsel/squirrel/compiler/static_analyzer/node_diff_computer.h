// Weighted difference of two syntax subtrees, exact up to a limit chosen by the caller.
#pragma once

#include <ast.h>

namespace SQCompilation
{

class NodeDiffComputer
{
public:
  explicit NodeDiffComputer(int32_t limit_) : limit(limit_) {}

  // The weighted difference (>= 0): exact when it does not exceed the limit, otherwise some value above it.
  int32_t diffNodes(const Node *a, const Node *b);
  // 0 for equal literals, literalDiff for different kinds or values.
  int32_t diffLiterals(const LiteralExpr *a, const LiteralExpr *b);
  // The function's name, or "" for the surrogate name of an anonymous function (one beginning with "(").
  const SQChar *realFunctionName(const FunctionDecl *f) const;

  const int32_t nodeKindDiff = 40;
  const int32_t sizeDiffBase = 30;
  const int32_t sizeDiffPerItem = 11;
  const int32_t nullDiff = 30;
  const int32_t incFormDiff = 2;
  const int32_t incStepDiff = 1;
  const int32_t nameDiff = 1;
  const int32_t literalDiff = 1;
  const int32_t assignableDiff = 1;
  const int32_t memberFlagsDiff = 2;
  const int32_t nullSafeDiff = 3;
  int32_t limit;

private:
  // Adds a part to sum; true when the node ends: the part alone exceeds the limit (and replaces sum) or the sum does.
  bool addPart(int32_t part, int32_t &sum) const;
  // 30 + 11 x |na - nb|, saturated.
  int32_t lengthCost(uint32_t na, uint32_t nb) const;
  int32_t nameCost(const char *a, const char *b) const;
  // The parts of two variable declarations, summed without the early test.
  int32_t varDeclParts(const Decl *a, const Decl *b);
  // The declaration sum of a group: the length cost on a length mismatch.
  int32_t diffDecls(const DeclGroup *a, const DeclGroup *b);
  // The member sum of a table or class: the length cost on a count mismatch.
  int32_t diffMembers(const TableDecl *a, const TableDecl *b);
  int32_t diffImports(const ImportStmt *a, const ImportStmt *b) const;
  template <typename T> int32_t diffList(const ArenaVector<T *> &a, const ArenaVector<T *> &b);
};

} // namespace SQCompilation
