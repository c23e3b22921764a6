// Weighted difference of two syntax subtrees with the early exit above the limit; single-child tails loop. The
// flat form compares many pairs of the same trees without walking them again.
#include "node_diff_computer.h"
#include "node_equal_checker.h"

#include <debug/kor_assert.h>

#include <string.h>

namespace SQCompilation
{

static int32_t saturate(int64_t v)
{
  return v > INT32_MAX ? INT32_MAX : int32_t(v);
}

bool NodeDiffComputer::addPart(int32_t part, int32_t &sum) const
{
  if (part > limit)
  {
    sum = part;
    return true;
  }
  // A sum above the limit ends the node too: above the limit only "some value above it" is promised.
  sum = saturate(int64_t(sum) + part);
  return sum > limit;
}

int32_t NodeDiffComputer::lengthCost(uint32_t na, uint32_t nb) const
{
  uint32_t d = na > nb ? na - nb : nb - na;
  return saturate(int64_t(sizeDiffBase) + int64_t(sizeDiffPerItem) * d);
}

int32_t NodeDiffComputer::nameCost(const char *a, const char *b) const
{
  return namesEqual(a, b) ? 0 : nameDiff;
}

const SQChar *NodeDiffComputer::realFunctionName(const FunctionDecl *f) const
{
  return f->_name[0] == '(' ? "" : f->_name;
}

int32_t NodeDiffComputer::diffLiterals(const LiteralExpr *a, const LiteralExpr *b)
{
  return literalsEqual(a, b) ? 0 : literalDiff;
}

int32_t NodeDiffComputer::varDeclParts(const Decl *a, const Decl *b)
{
  if (a->op() != TO_VAR || b->op() != TO_VAR) return diffNodes(a, b);
  const VarDecl *x = static_cast<const VarDecl *>(a), *y = static_cast<const VarDecl *>(b);
  int64_t sum = nameCost(x->_name, y->_name) + int64_t(diffNodes(x->_expr, y->_expr));
  if (x->_isAssignable != y->_isAssignable) sum += assignableDiff;
  return saturate(sum);
}

int32_t NodeDiffComputer::diffDecls(const DeclGroup *a, const DeclGroup *b)
{
  if (a->_decls.size() != b->_decls.size()) return lengthCost(a->_decls.size(), b->_decls.size());
  int32_t sum = 0;
  for (uint32_t i = 0; i < a->_decls.size(); i++)
    if (addPart(varDeclParts(a->_decls[i], b->_decls[i]), sum)) return sum;
  return sum;
}

int32_t NodeDiffComputer::diffMembers(const TableDecl *a, const TableDecl *b)
{
  if (a->_members.size() != b->_members.size()) return lengthCost(a->_members.size(), b->_members.size());
  int32_t sum = 0;
  for (uint32_t i = 0; i < a->_members.size(); i++)
  {
    const TableField &ma = a->_members[i], &mb = b->_members[i];
    if (addPart(diffNodes(ma.key, mb.key), sum) || addPart(diffNodes(ma.value, mb.value), sum)) return sum;
    if ((ma.flags & TMF_STATIC) != (mb.flags & TMF_STATIC)) sum = saturate(int64_t(sum) + memberFlagsDiff);
  }
  return sum;
}

int32_t NodeDiffComputer::diffImports(const ImportStmt *a, const ImportStmt *b) const
{
  if (a->_names.size() != b->_names.size()) return lengthCost(a->_names.size(), b->_names.size());
  int64_t sum = nameCost(a->_moduleName, b->_moduleName) + nameCost(a->_alias, b->_alias);
  for (uint32_t i = 0; i < a->_names.size(); i++)
    sum += nameCost(a->_names[i].name, b->_names[i].name) + nameCost(a->_names[i].alias, b->_names[i].alias);
  return saturate(sum);
}

template <typename T> int32_t NodeDiffComputer::diffList(const ArenaVector<T *> &a, const ArenaVector<T *> &b)
{
  if (a.size() != b.size()) return lengthCost(a.size(), b.size());
  int32_t sum = 0;
  for (uint32_t i = 0; i < a.size(); i++)
    if (addPart(diffNodes(a[i], b[i]), sum)) return sum;
  return sum;
}

// Above the limit the exact value is free, so a tail's result is simply added to the parts of the nodes above it.
int32_t NodeDiffComputer::diffNodes(const Node *a, const Node *b)
{
  int32_t outer = 0; // the parts of the enclosing nodes whose last part is being compared
  for (;;)
  {
    if (a == b) return outer;
    if (!a || !b) return saturate(int64_t(outer) + nullDiff);
    if (a->op() != b->op()) return saturate(int64_t(outer) + nodeKindDiff);

    int32_t sum = 0;
    const Node *tailA = nullptr, *tailB = nullptr;
    switch (a->op())
    {
    case TO_BLOCK:
      sum = diffList(static_cast<const Block *>(a)->_statements, static_cast<const Block *>(b)->_statements);
      break;
    case TO_COMMA:
      sum = diffList(static_cast<const CommaExpr *>(a)->_expressions, static_cast<const CommaExpr *>(b)->_expressions);
      break;
    case TO_ARRAYEXPR:
      sum = diffList(static_cast<const ArrayExpr *>(a)->_elements, static_cast<const ArrayExpr *>(b)->_elements);
      break;
    case TO_IF:
    {
      const IfStatement *x = static_cast<const IfStatement *>(a), *y = static_cast<const IfStatement *>(b);
      if (addPart(diffNodes(x->_condition, y->_condition), sum) ||
          addPart(diffNodes(x->_thenBranch, y->_thenBranch), sum))
        break;
      tailA = x->_elseBranch, tailB = y->_elseBranch;
      break;
    }
    case TO_TERNARY:
    {
      const TerExpr *x = static_cast<const TerExpr *>(a), *y = static_cast<const TerExpr *>(b);
      if (addPart(diffNodes(x->_condition, y->_condition), sum) ||
          addPart(diffNodes(x->_trueBranch, y->_trueBranch), sum))
        break;
      tailA = x->_falseBranch, tailB = y->_falseBranch;
      break;
    }
    case TO_WHILE:
    {
      const WhileStatement *x = static_cast<const WhileStatement *>(a), *y = static_cast<const WhileStatement *>(b);
      if (addPart(diffNodes(x->_condition, y->_condition), sum)) break;
      tailA = x->_body, tailB = y->_body;
      break;
    }
    case TO_DOWHILE:
    {
      const DoWhileStatement *x = static_cast<const DoWhileStatement *>(a);
      const DoWhileStatement *y = static_cast<const DoWhileStatement *>(b);
      if (addPart(diffNodes(x->_body, y->_body), sum)) break;
      tailA = x->_condition, tailB = y->_condition;
      break;
    }
    case TO_FOR:
    {
      const ForStatement *x = static_cast<const ForStatement *>(a), *y = static_cast<const ForStatement *>(b);
      if (addPart(diffNodes(x->_initializer, y->_initializer), sum) ||
          addPart(diffNodes(x->_condition, y->_condition), sum) || addPart(diffNodes(x->_modifier, y->_modifier), sum))
        break;
      tailA = x->_body, tailB = y->_body;
      break;
    }
    case TO_FOREACH:
    {
      const ForeachStatement *x = static_cast<const ForeachStatement *>(a);
      const ForeachStatement *y = static_cast<const ForeachStatement *>(b);
      if (addPart(diffNodes(x->_idx, y->_idx), sum) || addPart(diffNodes(x->_val, y->_val), sum) ||
          addPart(diffNodes(x->_container, y->_container), sum))
        break;
      tailA = x->_body, tailB = y->_body;
      break;
    }
    case TO_SWITCH:
    {
      const SwitchStatement *x = static_cast<const SwitchStatement *>(a);
      const SwitchStatement *y = static_cast<const SwitchStatement *>(b);
      if (addPart(diffNodes(x->_expr, y->_expr), sum)) break;
      if (x->_cases.size() != y->_cases.size())
      {
        sum = lengthCost(x->_cases.size(), y->_cases.size());
        break;
      }
      if (!x->_defaultCase.stmt != !y->_defaultCase.stmt)
      {
        sum = nullDiff;
        break;
      }
      bool over = false;
      for (uint32_t i = 0; i < x->_cases.size() && !over; i++)
        over = addPart(diffNodes(x->_cases[i].value, y->_cases[i].value), sum) ||
               addPart(diffNodes(x->_cases[i].stmt, y->_cases[i].stmt), sum);
      if (over) break;
      tailA = x->_defaultCase.stmt, tailB = y->_defaultCase.stmt;
      break;
    }
    case TO_RETURN:
    case TO_YIELD:
    case TO_THROW:
      tailA = static_cast<const TerminateStatement *>(a)->_argument;
      tailB = static_cast<const TerminateStatement *>(b)->_argument;
      break;
    case TO_EXPR_STMT:
      tailA = static_cast<const ExprStatement *>(a)->_expr, tailB = static_cast<const ExprStatement *>(b)->_expr;
      break;
    case TO_DECL_EXPR:
      tailA = static_cast<const DeclExpr *>(a)->_decl, tailB = static_cast<const DeclExpr *>(b)->_decl;
      break;
    case TO_CODE_BLOCK_EXPR:
      tailA = static_cast<const CodeBlockExpr *>(a)->_block, tailB = static_cast<const CodeBlockExpr *>(b)->_block;
      break;
    case TO_TRY:
    {
      const TryStatement *x = static_cast<const TryStatement *>(a), *y = static_cast<const TryStatement *>(b);
      if (addPart(diffNodes(x->_tryBody, y->_tryBody), sum)) break;
      sum = saturate(int64_t(sum) + diffNodes(x->_exceptionId, y->_exceptionId)); // no early test
      tailA = x->_catchBody, tailB = y->_catchBody;
      break;
    }
    case TO_BREAK:
    case TO_CONTINUE:
    case TO_EMPTY:
    case TO_BASE:
    case TO_ROOT_TABLE_ACCESS:
      break;
    case TO_DIRECTIVE:
    {
      const DirectiveStmt *x = static_cast<const DirectiveStmt *>(a), *y = static_cast<const DirectiveStmt *>(b);
      if (x->_setMask != y->_setMask || x->_clearMask != y->_clearMask || x->_changesDefault != y->_changesDefault)
        sum = nodeKindDiff;
      break;
    }
    case TO_IMPORT:
      sum = diffImports(static_cast<const ImportStmt *>(a), static_cast<const ImportStmt *>(b));
      break;
    case TO_ID:
      sum = nameCost(static_cast<const Id *>(a)->_name, static_cast<const Id *>(b)->_name);
      break;
    case TO_NOT:
    case TO_BNOT:
    case TO_NEG:
    case TO_TYPEOF:
    case TO_STATIC_MEMO:
    case TO_INLINE_CONST:
    case TO_RESUME:
    case TO_CLONE:
    case TO_PAREN:
    case TO_DELETE:
      tailA = static_cast<const UnExpr *>(a)->_operand, tailB = static_cast<const UnExpr *>(b)->_operand;
      break;
    case TO_LITERAL:
      sum = diffLiterals(static_cast<const LiteralExpr *>(a), static_cast<const LiteralExpr *>(b));
      break;
    case TO_INC:
    {
      const IncExpr *x = static_cast<const IncExpr *>(a), *y = static_cast<const IncExpr *>(b);
      if (x->_form != y->_form) sum += incFormDiff;
      if (x->_diff != y->_diff) sum += incStepDiff;
      tailA = x->_argument, tailB = y->_argument;
      break;
    }
    case TO_GETFIELD:
    case TO_SETFIELD:
    {
      // A field write compares like the read, then its stored value.
      const FieldAccessExpr *x = static_cast<const FieldAccessExpr *>(a);
      const FieldAccessExpr *y = static_cast<const FieldAccessExpr *>(b);
      sum = nameCost(x->_fieldName, y->_fieldName) + (x->_nullable != y->_nullable ? nullSafeDiff : 0);
      if (a->op() == TO_GETFIELD)
      {
        tailA = x->_receiver, tailB = y->_receiver;
        break;
      }
      if (addPart(diffNodes(x->_receiver, y->_receiver), sum)) break;
      tailA = static_cast<const SetFieldExpr *>(a)->_value, tailB = static_cast<const SetFieldExpr *>(b)->_value;
      break;
    }
    case TO_GETSLOT:
    case TO_SETSLOT:
    {
      const SlotAccessExpr *x = static_cast<const SlotAccessExpr *>(a), *y = static_cast<const SlotAccessExpr *>(b);
      sum = x->_nullable != y->_nullable ? nullSafeDiff : 0;
      if (addPart(diffNodes(x->_key, y->_key), sum)) break;
      if (a->op() == TO_GETSLOT)
      {
        tailA = x->_receiver, tailB = y->_receiver;
        break;
      }
      if (addPart(diffNodes(x->_receiver, y->_receiver), sum)) break;
      tailA = static_cast<const SetSlotExpr *>(a)->_value, tailB = static_cast<const SetSlotExpr *>(b)->_value;
      break;
    }
    case TO_CALL:
    {
      const CallExpr *x = static_cast<const CallExpr *>(a), *y = static_cast<const CallExpr *>(b);
      if (x->_arguments.size() != y->_arguments.size())
      {
        sum = lengthCost(x->_arguments.size(), y->_arguments.size());
        break;
      }
      if (addPart(diffNodes(x->_callee, y->_callee), sum)) break;
      bool over = false;
      for (uint32_t i = 0; i < x->_arguments.size() && !over; i++)
        over = addPart(diffNodes(x->_arguments[i], y->_arguments[i]), sum);
      if (!over && x->_nullable != y->_nullable) sum += nullSafeDiff;
      break;
    }
    case TO_EXTERNAL_VALUE:
      sum = literalDiff; // two distinct run-time values, like two different literals
      break;
    case TO_VAR:
    {
      const VarDecl *x = static_cast<const VarDecl *>(a), *y = static_cast<const VarDecl *>(b);
      sum = nameCost(x->_name, y->_name) + (x->_isAssignable != y->_isAssignable ? assignableDiff : 0);
      tailA = x->_expr, tailB = y->_expr; // summed without the early test, as a tail is
      break;
    }
    case TO_PARAM:
    {
      const ParamDecl *x = static_cast<const ParamDecl *>(a), *y = static_cast<const ParamDecl *>(b);
      sum = nameCost(x->_name, y->_name);
      tailA = x->_expr, tailB = y->_expr;
      break;
    }
    case TO_CONST:
    {
      const ConstDecl *x = static_cast<const ConstDecl *>(a), *y = static_cast<const ConstDecl *>(b);
      sum = nameCost(x->_name, y->_name);
      tailA = x->_value, tailB = y->_value;
      break;
    }
    case TO_DECL_GROUP:
      sum = diffDecls(static_cast<const DeclGroup *>(a), static_cast<const DeclGroup *>(b));
      break;
    case TO_DESTRUCTURE:
    {
      const DestructuringDecl *x = static_cast<const DestructuringDecl *>(a);
      const DestructuringDecl *y = static_cast<const DestructuringDecl *>(b);
      if (addPart(diffNodes(x->_expr, y->_expr), sum)) break;
      addPart(diffDecls(x, y), sum);
      break;
    }
    case TO_FUNCTION:
    case TO_CONSTRUCTOR:
    {
      const FunctionDecl *x = static_cast<const FunctionDecl *>(a), *y = static_cast<const FunctionDecl *>(b);
      if (x->_parameters.size() != y->_parameters.size())
      {
        sum = lengthCost(x->_parameters.size(), y->_parameters.size());
        break;
      }
      sum = nameCost(realFunctionName(x), realFunctionName(y));
      bool over = false;
      for (uint32_t i = 0; i < x->_parameters.size() && !over; i++)
      {
        const ParamDecl *px = x->_parameters[i], *py = y->_parameters[i];
        over = addPart(saturate(int64_t(nameCost(px->_name, py->_name)) + diffNodes(px->_expr, py->_expr)), sum);
      }
      if (over) break;
      tailA = x->_body, tailB = y->_body;
      break;
    }
    case TO_CLASS:
    {
      const ClassDecl *x = static_cast<const ClassDecl *>(a), *y = static_cast<const ClassDecl *>(b);
      if (addPart(diffNodes(x->_keyExpr, y->_keyExpr), sum) || addPart(diffNodes(x->_baseExpr, y->_baseExpr), sum))
        break;
      addPart(diffMembers(x, y), sum);
      break;
    }
    case TO_TABLE:
      sum = diffMembers(static_cast<const TableDecl *>(a), static_cast<const TableDecl *>(b));
      break;
    case TO_ENUM:
    {
      const EnumDecl *x = static_cast<const EnumDecl *>(a), *y = static_cast<const EnumDecl *>(b);
      if (x->_members.size() != y->_members.size())
      {
        sum = lengthCost(x->_members.size(), y->_members.size());
        break;
      }
      int64_t s = nameCost(x->_name, y->_name);
      for (uint32_t i = 0; i < x->_members.size(); i++) // summed without the early test
        s += nameCost(x->_members[i].name, y->_members[i].name) +
             diffLiterals(x->_members[i].value, y->_members[i].value);
      sum = saturate(s);
      break;
    }
    default:
      if (a->op() >= TO_NULLC && a->op() <= TO_MODEQ)
      {
        const BinExpr *x = static_cast<const BinExpr *>(a), *y = static_cast<const BinExpr *>(b);
        if (addPart(diffNodes(x->_left, y->_left), sum)) break;
        tailA = x->_right, tailB = y->_right;
        break;
      }
      sum = nodeKindDiff; // marks and unknown operations: distinct nodes differ as other kinds do
      break;
    }

    outer = saturate(int64_t(outer) + sum);
    if (!tailA && !tailB) return outer;
    a = tailA, b = tailB;
  }
}

namespace
{
enum : uint32_t
{
  SHAPE_ABSENT = ~0u, // a missing child; every other shape entry is an operation or a length
  LEAF_NAME = 0,
  LEAF_FLAG,
  LEAF_IDENTITY,
  LEAF_LITERAL, // plus the literal's kind
};
} // namespace

static_assert(uint32_t(LEAF_LITERAL) + uint32_t(LK_NULL) < 16, "A leaf kind in the low four bits of its key");

int32_t NodeDiffComputer::diffFlat(const FlatTree &a, const FlatTree &b) const
{
  KOR_ASSERTF(limit < sizeDiffBase && limit < nullDiff && limit < nodeKindDiff, "A limit reaching a shape cost");
  KOR_ASSERTF(a.shapeId && b.shapeId, "A tree compared before it was flattened");
  if (a.shapeId != b.shapeId) return limit + 1;
  int32_t sum = 0;
  const uint64_t *x = a.keys.data(), *y = b.keys.data();
  const int32_t *w = a.weights.data();
  if (a.fromReference && b.fromReference)
  {
    // Both equal the shape's reference outside their difference lists: only those positions are compared, in order.
    // A position in one list only differs (one tree has the reference's key there, the other not); one in both
    // differs when their keys do.
    const FlatTree::Difference *p = a.differences.data(), *pEnd = p + a.differences.size();
    const FlatTree::Difference *q = b.differences.data(), *qEnd = q + b.differences.size();
    while (p < pEnd || q < qEnd)
    {
      int32_t weight;
      if (q == qEnd || (p < pEnd && p->position < q->position))
        weight = (p++)->weight;
      else if (p == pEnd || q->position < p->position)
        weight = w[(q++)->position];
      else
      {
        const bool same = p->key == q->key;
        weight = p->weight;
        p++, q++;
        if (same) continue;
      }
      sum += weight;
      if (sum > limit) return sum;
    }
    return sum;
  }
  // Most leaves match: runs of equal keys are skipped a block at a time, and only a block that differs is
  // compared key by key.
  const size_t n = a.keys.size(), block = 16;
  for (size_t start = 0; start < n; start += block)
  {
    const size_t end = start + block < n ? start + block : n;
    if (memcmp(x + start, y + start, (end - start) * sizeof(uint64_t)) == 0) continue;
    for (size_t i = start; i < end; i++)
    {
      if (x[i] == y[i]) continue;
      sum += w[i];
      if (sum > limit) return sum;
    }
  }
  return sum;
}

void NodeFlattener::leaf(uint32_t kind, uint64_t value, int32_t weight)
{
  // The kind in the low four bits over the value, or over the id of a wide value with the top bit set.
  const uint64_t wide = uint64_t(1) << 59;
  if (value >= wide) value = wide | wideValues.try_emplace(value, wideValues.size()).first->second;
  tree->keys.push_back(value << 4 | kind);
  tree->weights.push_back(weight);
}

void NodeFlattener::identifyShape(FlatTree &t)
{
  std::string_view bytes((const char *)t.shape.data(), t.shape.size() * sizeof(uint32_t));
  t.differences.clear();
  t.fromReference = false;
  auto found = shapes.find(bytes);
  if (found == shapes.end())
  {
    if (shapeCount == seenShapes.size()) seenShapes.emplace_back();
    SeenShape &seen = seenShapes[shapeCount++];
    seen.shape.assign(t.shape.begin(), t.shape.end());
    seen.keys.assign(t.keys.begin(), t.keys.end());
    t.shapeId = uint32_t(shapeCount);
    shapes.emplace(std::string_view((const char *)seen.shape.data(), seen.shape.size() * sizeof(uint32_t)),
                   t.shapeId);
    t.fromReference = true;
    return;
  }
  t.shapeId = found->second;
  const auto &reference = seenShapes[t.shapeId - 1].keys;
  if (reference.size() != t.keys.size()) return;
  for (uint32_t i = 0; i < uint32_t(t.keys.size()); i++)
    if (t.keys[i] != reference[i]) t.differences.push_back({i, t.weights[i], t.keys[i]});
  t.fromReference = true;
}

uint64_t NodeFlattener::textId(std::string_view text)
{
  uint32_t hash = 2166136261u; // FNV-1a
  for (char c : text) hash = (hash ^ uint8_t(c)) * 16777619u;
  if ((textCount + 1) * 2 > textSlots.size())
  {
    // Doubles the table and places every id again by its hash.
    std::vector<TextSlot, KorMemAllocator<TextSlot>> old(textSlots.empty() ? 64 : textSlots.size() * 2,
                                                         TextSlot{nullptr, 0, 0, 0});
    old.swap(textSlots);
    const size_t mask = textSlots.size() - 1;
    for (const TextSlot &t : old)
    {
      if (!t.id) continue;
      size_t i = t.hash & mask;
      while (textSlots[i].id) i = (i + 1) & mask;
      textSlots[i] = t;
    }
  }
  const size_t mask = textSlots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask)
  {
    TextSlot &slot = textSlots[i];
    if (!slot.id)
    {
      slot = TextSlot{text.data(), text.size(), hash, ++textCount};
      return slot.id;
    }
    if (slot.hash == hash && slot.length == text.size() &&
        (text.empty() || memcmp(slot.data, text.data(), text.size()) == 0))
      return slot.id;
  }
}

void NodeFlattener::nameLeaf(const char *name)
{
  if (!name) return leaf(LEAF_NAME, 0, costs.nameDiff);
  const uintptr_t a = uintptr_t(name);
  NameSlot &slot = nameIds[((a >> 3) ^ (a >> 11)) & 255];
  if (slot.name != name) slot = {name, textId(name)};
  leaf(LEAF_NAME, slot.id, costs.nameDiff);
}

void NodeFlattener::identityLeaf(const Node *n, int32_t weight)
{
  leaf(LEAF_IDENTITY, uint64_t(uintptr_t(n)), weight);
}

void NodeFlattener::literalLeaf(const LiteralExpr *l)
{
  uint64_t value = 0;
  switch (l->kind())
  {
  case LK_STRING:
    value = textId(std::string_view(l->s(), l->strLen()));
    break;
  case LK_INT:
    value = uint64_t(l->i());
    break;
  case LK_FLOAT:
  {
    SQFloat f = l->f();
    if (f != f) return identityLeaf(l, costs.literalDiff); // NaN equals no literal, itself aside
    if (f == 0) f = 0;                                     // -0 equals 0
    memcpy(&value, &f, sizeof(f));
    break;
  }
  case LK_BOOL:
    value = l->b() ? 1 : 0;
    break;
  case LK_NULL:
    break;
  }
  leaf(LEAF_LITERAL + uint32_t(l->kind()), value, costs.literalDiff);
}

void NodeFlattener::flatten(const Node *n, FlatTree &out)
{
  tree = &out;
  out.shape.clear();
  out.keys.clear();
  out.weights.clear();
  // Trees flattened together tend to have like sizes: the last one's spares the growth steps.
  out.shape.reserve(lastShape);
  out.keys.reserve(lastLeaves);
  out.weights.reserve(lastLeaves);
  walk(n);
  lastShape = out.shape.size(), lastLeaves = out.keys.size();
  identifyShape(out);
  tree = nullptr;
}

thread_local NodeFlattener::Spare NodeFlattener::spare;

NodeFlattener::NodeFlattener()
{
  trees.swap(spare.trees);
  seenShapes.swap(spare.seenShapes);
}

NodeFlattener::~NodeFlattener()
{
  trees.swap(spare.trees);
  seenShapes.swap(spare.seenShapes);
}

const FlatTree &NodeFlattener::flattenBody(const FunctionDecl *f)
{
  FlatTree *&kept = bodies[f];
  if (kept) return *kept;
  if (usedTrees == trees.size()) trees.emplace_back();
  kept = &trees[usedTrees++];
  flatten(f->_body, *kept);
  return *kept;
}

// Mirrors diffNodes: every part it compares is a shape entry when a mismatch there costs a structural cost, else
// a leaf with its cost.
void NodeFlattener::walk(const Node *n)
{
  if (!n)
  {
    shape(SHAPE_ABSENT);
    return;
  }
  shape(uint32_t(n->op()));
  switch (n->op())
  {
  case TO_BLOCK:
    shape(static_cast<const Block *>(n)->_statements.size());
    for (const Statement *s : static_cast<const Block *>(n)->_statements) walk(s);
    break;
  case TO_COMMA:
    shape(static_cast<const CommaExpr *>(n)->_expressions.size());
    for (const Expr *e : static_cast<const CommaExpr *>(n)->_expressions) walk(e);
    break;
  case TO_ARRAYEXPR:
    shape(static_cast<const ArrayExpr *>(n)->_elements.size());
    for (const Expr *e : static_cast<const ArrayExpr *>(n)->_elements) walk(e);
    break;
  case TO_IF:
  {
    const IfStatement *x = static_cast<const IfStatement *>(n);
    walk(x->_condition), walk(x->_thenBranch), walk(x->_elseBranch);
    break;
  }
  case TO_TERNARY:
  {
    const TerExpr *x = static_cast<const TerExpr *>(n);
    walk(x->_condition), walk(x->_trueBranch), walk(x->_falseBranch);
    break;
  }
  case TO_WHILE:
    walk(static_cast<const WhileStatement *>(n)->_condition), walk(static_cast<const WhileStatement *>(n)->_body);
    break;
  case TO_DOWHILE:
    walk(static_cast<const DoWhileStatement *>(n)->_body), walk(static_cast<const DoWhileStatement *>(n)->_condition);
    break;
  case TO_FOR:
  {
    const ForStatement *x = static_cast<const ForStatement *>(n);
    walk(x->_initializer), walk(x->_condition), walk(x->_modifier), walk(x->_body);
    break;
  }
  case TO_FOREACH:
  {
    const ForeachStatement *x = static_cast<const ForeachStatement *>(n);
    walk(x->_idx), walk(x->_val), walk(x->_container), walk(x->_body);
    break;
  }
  case TO_SWITCH:
  {
    const SwitchStatement *x = static_cast<const SwitchStatement *>(n);
    walk(x->_expr);
    shape(x->_cases.size());
    shape(x->_defaultCase.stmt ? 1 : 0);
    for (const SwitchCase &c : x->_cases) walk(c.value), walk(c.stmt);
    if (x->_defaultCase.stmt) walk(x->_defaultCase.stmt);
    break;
  }
  case TO_RETURN:
  case TO_YIELD:
  case TO_THROW:
    walk(static_cast<const TerminateStatement *>(n)->_argument);
    break;
  case TO_EXPR_STMT:
    walk(static_cast<const ExprStatement *>(n)->_expr);
    break;
  case TO_DECL_EXPR:
    walk(static_cast<const DeclExpr *>(n)->_decl);
    break;
  case TO_CODE_BLOCK_EXPR:
    walk(static_cast<const CodeBlockExpr *>(n)->_block);
    break;
  case TO_TRY:
  {
    const TryStatement *x = static_cast<const TryStatement *>(n);
    walk(x->_tryBody), walk(x->_exceptionId), walk(x->_catchBody);
    break;
  }
  case TO_BREAK:
  case TO_CONTINUE:
  case TO_EMPTY:
  case TO_BASE:
  case TO_ROOT_TABLE_ACCESS:
    break;
  case TO_DIRECTIVE:
  {
    const DirectiveStmt *x = static_cast<const DirectiveStmt *>(n);
    leaf(LEAF_FLAG, x->_setMask, costs.nodeKindDiff);
    leaf(LEAF_FLAG, x->_clearMask, costs.nodeKindDiff);
    leaf(LEAF_FLAG, x->_changesDefault ? 1 : 0, costs.nodeKindDiff);
    break;
  }
  case TO_IMPORT:
  {
    const ImportStmt *x = static_cast<const ImportStmt *>(n);
    shape(x->_names.size());
    nameLeaf(x->_moduleName), nameLeaf(x->_alias);
    for (const ImportedName &i : x->_names) nameLeaf(i.name), nameLeaf(i.alias);
    break;
  }
  case TO_ID:
    nameLeaf(static_cast<const Id *>(n)->_name);
    break;
  case TO_NOT:
  case TO_BNOT:
  case TO_NEG:
  case TO_TYPEOF:
  case TO_STATIC_MEMO:
  case TO_INLINE_CONST:
  case TO_RESUME:
  case TO_CLONE:
  case TO_PAREN:
  case TO_DELETE:
    walk(static_cast<const UnExpr *>(n)->_operand);
    break;
  case TO_LITERAL:
    literalLeaf(static_cast<const LiteralExpr *>(n));
    break;
  case TO_INC:
  {
    const IncExpr *x = static_cast<const IncExpr *>(n);
    leaf(LEAF_FLAG, uint64_t(x->_form), costs.incFormDiff);
    leaf(LEAF_FLAG, uint64_t(int64_t(x->_diff)), costs.incStepDiff);
    walk(x->_argument);
    break;
  }
  case TO_GETFIELD:
  case TO_SETFIELD:
  {
    const FieldAccessExpr *x = static_cast<const FieldAccessExpr *>(n);
    nameLeaf(x->_fieldName);
    leaf(LEAF_FLAG, x->_nullable ? 1 : 0, costs.nullSafeDiff);
    walk(x->_receiver);
    if (n->op() == TO_SETFIELD) walk(static_cast<const SetFieldExpr *>(n)->_value);
    break;
  }
  case TO_GETSLOT:
  case TO_SETSLOT:
  {
    const SlotAccessExpr *x = static_cast<const SlotAccessExpr *>(n);
    leaf(LEAF_FLAG, x->_nullable ? 1 : 0, costs.nullSafeDiff);
    walk(x->_key), walk(x->_receiver);
    if (n->op() == TO_SETSLOT) walk(static_cast<const SetSlotExpr *>(n)->_value);
    break;
  }
  case TO_CALL:
  {
    const CallExpr *x = static_cast<const CallExpr *>(n);
    shape(x->_arguments.size());
    walk(x->_callee);
    for (const Expr *e : x->_arguments) walk(e);
    leaf(LEAF_FLAG, x->_nullable ? 1 : 0, costs.nullSafeDiff);
    break;
  }
  case TO_EXTERNAL_VALUE:
    identityLeaf(n, costs.literalDiff);
    break;
  case TO_VAR:
  {
    const VarDecl *x = static_cast<const VarDecl *>(n);
    nameLeaf(x->_name);
    leaf(LEAF_FLAG, x->_isAssignable ? 1 : 0, costs.assignableDiff);
    walk(x->_expr);
    break;
  }
  case TO_PARAM:
    nameLeaf(static_cast<const ParamDecl *>(n)->_name);
    walk(static_cast<const ParamDecl *>(n)->_expr);
    break;
  case TO_CONST:
    nameLeaf(static_cast<const ConstDecl *>(n)->_name);
    walk(static_cast<const ConstDecl *>(n)->_value);
    break;
  case TO_DECL_GROUP:
  case TO_DESTRUCTURE:
  {
    const DeclGroup *x = static_cast<const DeclGroup *>(n);
    if (n->op() == TO_DESTRUCTURE) walk(static_cast<const DestructuringDecl *>(n)->_expr);
    shape(x->_decls.size());
    for (const Decl *d : x->_decls) walk(d);
    break;
  }
  case TO_FUNCTION:
  case TO_CONSTRUCTOR:
  {
    const FunctionDecl *x = static_cast<const FunctionDecl *>(n);
    shape(x->_parameters.size());
    nameLeaf(costs.realFunctionName(x));
    for (const ParamDecl *p : x->_parameters) nameLeaf(p->_name), walk(p->_expr);
    // A body flattened before reads the same: its entries are appended as they are.
    FlatTree *const *kept = bodies.find(x);
    if (!kept)
      walk(x->_body);
    else
    {
      const FlatTree &body = **kept;
      tree->shape.insert(tree->shape.end(), body.shape.begin(), body.shape.end());
      tree->keys.insert(tree->keys.end(), body.keys.begin(), body.keys.end());
      tree->weights.insert(tree->weights.end(), body.weights.begin(), body.weights.end());
    }
    break;
  }
  case TO_CLASS:
  case TO_TABLE:
  {
    const TableDecl *x = static_cast<const TableDecl *>(n);
    if (n->op() == TO_CLASS)
      walk(static_cast<const ClassDecl *>(n)->_keyExpr), walk(static_cast<const ClassDecl *>(n)->_baseExpr);
    shape(x->_members.size());
    for (const TableField &m : x->_members)
    {
      walk(m.key), walk(m.value);
      leaf(LEAF_FLAG, m.flags & TMF_STATIC, costs.memberFlagsDiff);
    }
    break;
  }
  case TO_ENUM:
  {
    const EnumDecl *x = static_cast<const EnumDecl *>(n);
    shape(x->_members.size());
    nameLeaf(x->_name);
    for (const EnumMember &m : x->_members) nameLeaf(m.name), literalLeaf(m.value);
    break;
  }
  default:
    if (n->op() >= TO_NULLC && n->op() <= TO_MODEQ)
    {
      walk(static_cast<const BinExpr *>(n)->_left), walk(static_cast<const BinExpr *>(n)->_right);
      break;
    }
    identityLeaf(n, costs.nodeKindDiff);
    break;
  }
}

} // namespace SQCompilation
