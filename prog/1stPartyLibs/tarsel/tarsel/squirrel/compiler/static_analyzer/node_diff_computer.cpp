// Weighted difference of two syntax subtrees, derived from the node table, with the early exit above the limit;
// the last child pair of a node loops. The flat form compares many pairs of the same trees without walking them
// again.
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

// The list lengths of two nodes of one kind: the first pair that differs makes cost the node's whole difference.
struct ListLengths : AstValuesIgnored
{
  const NodeDiffComputer &costs;
  int32_t cost = 0;

  template <class... A> AST_INLINE bool child(const A &...) { return true; }
  template <class T> AST_INLINE bool list(const ArenaVector<T> &x, const ArenaVector<T> &y) { return same(x, y); }
  template <class T> AST_INLINE bool cases(const ArenaVector<T> &x, const ArenaVector<T> &y) { return same(x, y); }
  template <class T> AST_INLINE bool members(const ArenaVector<T> &x, const ArenaVector<T> &y) { return same(x, y); }
  template <class T> AST_INLINE bool importedNames(const ArenaVector<T> &x, const ArenaVector<T> &y)
  {
    return same(x, y);
  }
  template <class T> AST_INLINE bool enumConstants(const ArenaVector<T> &x, const ArenaVector<T> &y)
  {
    return same(x, y);
  }
  template <class T> AST_INLINE bool same(const ArenaVector<T> &x, const ArenaVector<T> &y)
  {
    if (x.size() == y.size()) return true;
    cost = costs.lengthCost(x.size(), y.size());
    return false;
  }
};

// The parts of two nodes of one kind, summed by the rules of diffNodes. The lists come first: lengths that differ
// are the node's whole result (their length cost), its other parts not compared. Then the fields in table order:
// a part computed by a recursion is tested against the limit as soon as it is known (addTo), a compared value is
// added untested, and the last child pair is left to diffNodes' loop as the tail: each child waits until the next
// field, which makes it a part.
class DiffParts
{
public:
  explicit DiffParts(NodeDiffComputer &c) : costs(c) {}

  template <class K> AST_INLINE void kind(const K *x, const K *y)
  {
    ListLengths lengths{{}, costs};
    if (!forEachFieldPair(x, y, lengths))
      sum = lengths.cost;
    else if (!forEachFieldPair(x, y, *this))
      hasTail = false;
  }
  // A switch compares its subject before its case count; a default branch on one side only is then its whole
  // difference (nullDiff), its cases not compared.
  AST_INLINE void kind(const SwitchStatement *x, const SwitchStatement *y)
  {
    if (!part(x->_expr, y->_expr)) return;
    if (x->_cases.size() != y->_cases.size())
    {
      sum = costs.lengthCost(x->_cases.size(), y->_cases.size());
      return;
    }
    if (!x->_defaultCase.stmt != !y->_defaultCase.stmt)
    {
      sum = costs.nullDiff;
      return;
    }
    for (uint32_t i = 0; i < x->_cases.size(); i++)
      if (!part(x->_cases[i].value, y->_cases[i].value) || !part(x->_cases[i].stmt, y->_cases[i].stmt)) return;
    wait(x->_defaultCase.stmt, y->_defaultCase.stmt);
  }
  // The exception identifiers are summed without the early test.
  AST_INLINE void kind(const TryStatement *x, const TryStatement *y)
  {
    if (!part(x->_tryBody, y->_tryBody)) return;
    add(costs.diffNodes(x->_exceptionId, y->_exceptionId));
    wait(x->_catchBody, y->_catchBody);
  }
  // A directive differs as a whole: nodeKindDiff once, whichever of its flags differ.
  AST_INLINE void kind(const DirectiveStmt *x, const DirectiveStmt *y)
  {
    if (x->_setMask != y->_setMask || x->_clearMask != y->_clearMask || x->_changesDefault != y->_changesDefault)
      sum = costs.nodeKindDiff;
  }
  // The key before the receiver, which is the deep side of an access chain and so the tail.
  AST_INLINE void kind(const GetSlotExpr *x, const GetSlotExpr *y)
  {
    if (x->_nullable != y->_nullable) add(costs.nullSafeDiff);
    if (part(x->_key, y->_key)) wait(x->_receiver, y->_receiver);
  }
  AST_INLINE void kind(const SetSlotExpr *x, const SetSlotExpr *y)
  {
    if (x->_nullable != y->_nullable) add(costs.nullSafeDiff);
    if (part(x->_key, y->_key) && part(x->_receiver, y->_receiver)) wait(x->_value, y->_value);
  }
  // A destructuring compares its value first; its declaration sum, or their length cost, is one part added to it.
  AST_INLINE void kind(const DestructuringDecl *x, const DestructuringDecl *y)
  {
    if (!part(x->_expr, y->_expr)) return;
    int32_t decls = 0;
    listParts(x->_decls, y->_decls, decls);
    part(decls);
  }
  // The member sum of a class, or their length cost, is one part added to its key and base parts.
  AST_INLINE void kind(const ClassDecl *x, const ClassDecl *y)
  {
    if (!part(x->_keyExpr, y->_keyExpr) || !part(x->_baseExpr, y->_baseExpr)) return;
    int32_t members = 0;
    memberParts(x->_members, y->_members, members);
    part(members);
  }
  // Marks and unknown operations differ as nodes of other kinds do.
  AST_INLINE void kind(const Node *, const Node *) { sum = costs.nodeKindDiff; }

  AST_INLINE bool child(const Node *x, const Node *y)
  {
    if (!partOfWaiting()) return false;
    wait(x, y);
    return true;
  }
  template <class T> AST_INLINE bool list(const ArenaVector<T *> &x, const ArenaVector<T *> &y)
  {
    return partOfWaiting() && listParts(x, y, sum);
  }
  AST_INLINE bool members(const ArenaVector<TableField> &x, const ArenaVector<TableField> &y)
  {
    return partOfWaiting() && memberParts(x, y, sum);
  }
  AST_INLINE bool name(const char *a, const char *b)
  {
    add(costs.nameCost(a, b));
    return true;
  }
  template <class T, class W> AST_INLINE bool flag(T a, T b, W weight)
  {
    if (a != b) add(weight(costs));
    return true;
  }
  template <class T> AST_INLINE bool equalFlag(T, T) { return true; }
  AST_INLINE bool literal(const LiteralExpr *x, const LiteralExpr *y)
  {
    add(costs.diffLiterals(x, y));
    return true;
  }
  // Two distinct run-time values differ like two different literals.
  AST_INLINE bool identity(const Node *, const Node *)
  {
    add(costs.literalDiff);
    return true;
  }
  AST_INLINE bool importedNames(const ArenaVector<ImportedName> &x, const ArenaVector<ImportedName> &y)
  {
    for (uint32_t i = 0; i < x.size(); i++)
      add(costs.nameCost(x[i].name, y[i].name) + costs.nameCost(x[i].alias, y[i].alias));
    return true;
  }
  AST_INLINE bool enumConstants(const ArenaVector<EnumMember> &x,
                                const ArenaVector<EnumMember> &y) // without the early test
  {
    for (uint32_t i = 0; i < x.size(); i++)
      add(costs.nameCost(x[i].name, y[i].name) + costs.diffLiterals(x[i].value, y[i].value));
    return true;
  }
  AST_INLINE bool functionName(const FunctionDecl *x, const FunctionDecl *y)
  {
    return name(costs.realFunctionName(x), costs.realFunctionName(y));
  }

  int32_t sum = 0;
  const Node *tailA = nullptr, *tailB = nullptr;
  bool hasTail = false;

private:
  AST_INLINE void add(int32_t v) { sum = saturate(int64_t(sum) + v); }
  AST_INLINE void wait(const Node *x, const Node *y) { tailA = x, tailB = y, hasTail = true; }
  // Adds a part to into; false when the node ends there: the part alone exceeds the limit (and replaces into), or
  // the sum does, since above the limit only "some value above it" is promised.
  AST_INLINE bool addTo(int32_t &into, int32_t v) const
  {
    if (v > costs.limit)
    {
      into = v;
      return false;
    }
    into = saturate(int64_t(into) + v);
    return into <= costs.limit;
  }
  AST_INLINE bool part(int32_t v) { return addTo(sum, v); }
  AST_INLINE bool part(const Node *x, const Node *y) { return part(costs.diffNodes(x, y)); }
  // The waiting child, followed by another field, is a part.
  AST_INLINE bool partOfWaiting()
  {
    if (!hasTail) return true;
    hasTail = false;
    return part(tailA, tailB);
  }
  // The element pairs of two lists as parts of into; false when the node ends: at lengths that differ, which make
  // into their length cost alone, or at a part above the limit.
  template <class T> AST_INLINE bool listParts(const ArenaVector<T *> &x, const ArenaVector<T *> &y, int32_t &into)
  {
    if (x.size() != y.size())
    {
      into = costs.lengthCost(x.size(), y.size());
      return false;
    }
    for (uint32_t i = 0; i < x.size(); i++)
      if (!addTo(into, costs.diffNodes(x[i], y[i]))) return false;
    return true;
  }
  // The same over members: the keys and the values as parts, a different static flag added untested.
  AST_INLINE bool memberParts(const ArenaVector<TableField> &x, const ArenaVector<TableField> &y, int32_t &into)
  {
    if (x.size() != y.size())
    {
      into = costs.lengthCost(x.size(), y.size());
      return false;
    }
    for (uint32_t i = 0; i < x.size(); i++)
    {
      const TableField &mx = x[i], &my = y[i];
      if (!addTo(into, costs.diffNodes(mx.key, my.key)) || !addTo(into, costs.diffNodes(mx.value, my.value)))
        return false;
      if ((mx.flags & TMF_STATIC) != (my.flags & TMF_STATIC)) into = saturate(int64_t(into) + costs.memberFlagsDiff);
    }
    return true;
  }

  NodeDiffComputer &costs;
};

// Above the limit the exact value is free, so a tail's result is simply added to the parts of the nodes above it.
int32_t NodeDiffComputer::diffNodes(const Node *a, const Node *b)
{
  int32_t outer = 0; // the parts of the enclosing nodes whose last part is being compared
  for (;;)
  {
    if (a == b) return outer;
    if (!a || !b) return saturate(int64_t(outer) + nullDiff);
    if (a->op() != b->op()) return saturate(int64_t(outer) + nodeKindDiff);
    DiffParts parts(*this);
    dispatchKindPair(a, b, parts);
    outer = saturate(int64_t(outer) + parts.sum);
    if (!parts.hasTail) return outer;
    a = parts.tailA, b = parts.tailB;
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

// Flattens the fields of a node in table order, with the parts diffNodes compares: a child's operation, a list's
// length and an absent child are shape entries, where a mismatch costs diffNodes a structural cost; the compared
// values are leaves with the weight diffNodes charges for them.
struct FlatFields
{
  NodeFlattener &flat;

  template <class K> AST_INLINE void kind(const K *n) { forEachField(n, *this); }
  // The parameters by their names and default values, as diffNodes compares them; a body flattened before (a
  // function met again inside another's body) is copied as it is.
  AST_INLINE void kind(const FunctionDecl *n)
  {
    flat.shape(n->_parameters.size());
    flat.nameLeaf(flat.costs.realFunctionName(n));
    for (const ParamDecl *p : n->_parameters) flat.nameLeaf(p->_name), flat.walk(p->_expr);
    FlatTree *const *kept = flat.bodies.find(n);
    if (!kept) return flat.walk(n->_body);
    const FlatTree &body = **kept;
    FlatTree &tree = *flat.tree;
    tree.shape.insert(tree.shape.end(), body.shape.begin(), body.shape.end());
    tree.keys.insert(tree.keys.end(), body.keys.begin(), body.keys.end());
    tree.weights.insert(tree.weights.end(), body.weights.begin(), body.weights.end());
  }
  AST_INLINE void kind(const ConstructorDecl *n) { kind(static_cast<const FunctionDecl *>(n)); }
  // Marks and unknown operations differ from every other node.
  AST_INLINE void kind(const Node *n) { flat.identityLeaf(n, flat.costs.nodeKindDiff); }

  template <class T, class P> AST_INLINE bool child(const T *c, P, const char *)
  {
    flat.walk(c);
    return true;
  }
  template <class T, class P> AST_INLINE bool optional(const T *c, P, const char *)
  {
    flat.walk(c);
    return true;
  }
  template <class T, class P> AST_INLINE bool list(const ArenaVector<T *> &v, P, const char *)
  {
    flat.shape(v.size());
    for (const T *c : v) flat.walk(c);
    return true;
  }
  AST_INLINE bool cases(const ArenaVector<SwitchCase> &v)
  {
    flat.shape(v.size());
    for (const SwitchCase &c : v) flat.walk(c.value), flat.walk(c.stmt);
    return true;
  }
  AST_INLINE bool members(const ArenaVector<TableField> &v)
  {
    flat.shape(v.size());
    for (const TableField &m : v)
    {
      flat.walk(m.key), flat.walk(m.value);
      flat.leaf(LEAF_FLAG, m.flags & TMF_STATIC, flat.costs.memberFlagsDiff);
    }
    return true;
  }
  AST_INLINE bool name(const char *s)
  {
    flat.nameLeaf(s);
    return true;
  }
  template <class T, class W> AST_INLINE bool flag(T v, W weight)
  {
    flat.leaf(LEAF_FLAG, uint64_t(int64_t(v)), weight(flat.costs));
    return true;
  }
  template <class T> AST_INLINE bool equalFlag(T) { return true; }
  AST_INLINE bool literal(const LiteralExpr *l)
  {
    flat.literalLeaf(l);
    return true;
  }
  AST_INLINE bool identity(const Node *n)
  {
    flat.identityLeaf(n, flat.costs.literalDiff);
    return true;
  }
  AST_INLINE bool importedNames(const ArenaVector<ImportedName> &v)
  {
    flat.shape(v.size());
    for (const ImportedName &i : v) flat.nameLeaf(i.name), flat.nameLeaf(i.alias);
    return true;
  }
  AST_INLINE bool enumConstants(const ArenaVector<EnumMember> &v)
  {
    flat.shape(v.size());
    for (const EnumMember &m : v) flat.nameLeaf(m.name), flat.literalLeaf(m.value);
    return true;
  }
  AST_INLINE bool functionName(const FunctionDecl *f) { return name(flat.costs.realFunctionName(f)); }
};

void NodeFlattener::walk(const Node *n)
{
  if (!n)
  {
    shape(SHAPE_ABSENT);
    return;
  }
  shape(uint32_t(n->op()));
  FlatFields fields{*this};
  dispatchKind(n, fields);
}

} // namespace SQCompilation
