// Structural equality of syntax subtrees, derived from the node table; the last child pair of a node is followed
// in a loop, not by recursion.
#include "node_equal_checker.h"

#include <string.h>

namespace SQCompilation
{

bool namesEqual(const char *a, const char *b)
{
  if (a == b) return true;
  if (!a || !b) return false;
  return strcmp(a, b) == 0;
}

bool literalsEqual(const LiteralExpr *a, const LiteralExpr *b)
{
  if (a->kind() != b->kind()) return false;
  switch (a->kind())
  {
  case LK_STRING:
    return a->strLen() == b->strLen() && memcmp(a->s(), b->s(), a->strLen()) == 0;
  case LK_INT:
    return a->i() == b->i();
  case LK_FLOAT:
    return a->f() == b->f();
  case LK_BOOL:
    return a->b() == b->b();
  case LK_NULL:
    return true;
  }
  return false;
}

// FNV-1a of len bytes.
static uint64_t bytesHash(const char *s, size_t len)
{
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < len; i++) h = (h ^ (unsigned char)s[i]) * 0x100000001b3ull;
  return h;
}

uint64_t equalityKey(const Node *n)
{
  if (!n) return 0;
  const uint64_t mix = 0x9e3779b97f4a7c15ull;
  uint64_t key = uint64_t(n->op()) + 1;
  if (n->op() == TO_ID)
  {
    const char *name = static_cast<const Id *>(n)->_name;
    return name ? key * mix ^ bytesHash(name, strlen(name)) : key;
  }
  if (n->op() != TO_LITERAL) return key;
  const LiteralExpr *l = static_cast<const LiteralExpr *>(n);
  uint64_t value = 0;
  switch (l->kind())
  {
  case LK_STRING:
    value = bytesHash(l->s(), l->strLen());
    break;
  case LK_INT:
    value = uint64_t(l->i());
    break;
  case LK_FLOAT:
  {
    SQFloat f = l->f();
    if (f != 0) memcpy(&value, &f, sizeof(f)); // 0.0 and -0.0 are equal, so they share the key 0
    break;
  }
  case LK_BOOL:
    value = l->b();
    break;
  case LK_NULL:
    break;
  }
  return (key * mix ^ (uint64_t(l->kind()) + 1)) * mix ^ value;
}

bool NodeEqualChecker::cmpNodeVector(const ArenaVector<Expr *> &a, const ArenaVector<Expr *> &b) const
{
  for (uint32_t i = 0; i < a.size(); i++)
    if (!check(a[i], b[i])) return false;
  return true;
}

// Member-wise equality of two member lists of the same length: keys, values and flags.
static bool sameMembers(const NodeEqualChecker &c, const ArenaVector<TableField> &a, const ArenaVector<TableField> &b)
{
  for (uint32_t i = 0; i < a.size(); i++)
  {
    const TableField &ma = a[i], &mb = b[i];
    if (!c.check(ma.key, mb.key) || !c.check(ma.value, mb.value) || ma.flags != mb.flags) return false;
  }
  return true;
}

bool NodeEqualChecker::cmpTable(const TableDecl *a, const TableDecl *b) const
{
  return sameMembers(*this, a->_members, b->_members);
}

namespace
{
// Compares the fields of two nodes of one kind in table order and answers false at the first difference. The last
// child pair is left to check()'s loop as the tail instead of a recursion: each child waits until the next field.
class EqualFields
{
public:
  explicit EqualFields(const NodeEqualChecker &c) : checker(c) {}

  template <class K> AST_INLINE bool kind(const K *x, const K *y) { return forEachFieldPair(x, y, *this); }
  // The left operand of a left-grouped chain is the deep side: it is the tail, the right one recurses.
  AST_INLINE bool kind(const BinExpr *x, const BinExpr *y)
  {
    return checker.check(x->_right, y->_right) && child(x->_left, y->_left);
  }
  // The receiver of an access chain is the deep side: the key is compared first, the receiver is the tail.
  AST_INLINE bool kind(const GetSlotExpr *x, const GetSlotExpr *y)
  {
    return x->_nullable == y->_nullable && checker.check(x->_key, y->_key) && child(x->_receiver, y->_receiver);
  }
  AST_INLINE bool kind(const SetSlotExpr *x, const SetSlotExpr *y)
  {
    return x->_nullable == y->_nullable && checker.check(x->_key, y->_key) &&
           checker.check(x->_receiver, y->_receiver) && child(x->_value, y->_value);
  }
  // Marks and unknown operations: only the same node is equal.
  AST_INLINE bool kind(const Node *, const Node *) { return false; }

  AST_INLINE bool child(const Node *x, const Node *y)
  {
    if (!compareWaiting()) return false;
    tailA = x, tailB = y, hasTail = true;
    return true;
  }
  template <class T> AST_INLINE bool list(const ArenaVector<T *> &x, const ArenaVector<T *> &y)
  {
    if (!compareWaiting() || x.size() != y.size()) return false;
    for (uint32_t i = 0; i < x.size(); i++)
      if (!checker.check(x[i], y[i])) return false;
    return true;
  }
  AST_INLINE bool cases(const ArenaVector<SwitchCase> &x, const ArenaVector<SwitchCase> &y)
  {
    if (!compareWaiting() || x.size() != y.size()) return false;
    for (uint32_t i = 0; i < x.size(); i++)
      if (!checker.check(x[i].value, y[i].value) || !checker.check(x[i].stmt, y[i].stmt)) return false;
    return true;
  }
  AST_INLINE bool members(const ArenaVector<TableField> &x, const ArenaVector<TableField> &y)
  {
    return compareWaiting() && x.size() == y.size() && sameMembers(checker, x, y);
  }
  AST_INLINE bool name(const char *a, const char *b) { return namesEqual(a, b); }
  template <class T, class W> AST_INLINE bool flag(T a, T b, W) { return a == b; }
  template <class T> AST_INLINE bool equalFlag(T a, T b) { return a == b; }
  AST_INLINE bool literal(const LiteralExpr *x, const LiteralExpr *y) { return literalsEqual(x, y); }
  // Distinct external values are never equal; the same node was.
  AST_INLINE bool identity(const Node *, const Node *) { return false; }
  AST_INLINE bool importedNames(const ArenaVector<ImportedName> &x, const ArenaVector<ImportedName> &y)
  {
    if (x.size() != y.size()) return false;
    for (uint32_t i = 0; i < x.size(); i++)
      if (!namesEqual(x[i].name, y[i].name) || !namesEqual(x[i].alias, y[i].alias)) return false;
    return true;
  }
  AST_INLINE bool enumConstants(const ArenaVector<EnumMember> &x, const ArenaVector<EnumMember> &y)
  {
    if (x.size() != y.size()) return false;
    for (uint32_t i = 0; i < x.size(); i++)
      if (!namesEqual(x[i].name, y[i].name) || !literalsEqual(x[i].value, y[i].value)) return false;
    return true;
  }
  AST_INLINE bool functionName(const FunctionDecl *x, const FunctionDecl *y) { return namesEqual(x->_name, y->_name); }

  const Node *tailA = nullptr, *tailB = nullptr;
  bool hasTail = false;

private:
  // Compares the child waiting for the next field, which is then no tail.
  AST_INLINE bool compareWaiting()
  {
    if (!hasTail) return true;
    hasTail = false;
    return checker.check(tailA, tailB);
  }

  const NodeEqualChecker &checker;
};
} // namespace

bool NodeEqualChecker::check(const Node *a, const Node *b) const
{
  for (;;)
  {
    if (a == b) return true;
    if (!a || !b || a->op() != b->op()) return false;
    EqualFields fields(*this);
    if (!dispatchKindPair(a, b, fields)) return false;
    if (!fields.hasTail) return true;
    a = fields.tailA, b = fields.tailB;
  }
}

} // namespace SQCompilation
