// Structural equality of syntax subtrees; single-child tails are followed in a loop, not by recursion.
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

bool NodeEqualChecker::cmpTable(const TableDecl *a, const TableDecl *b) const
{
  for (uint32_t i = 0; i < a->_members.size(); i++)
  {
    const TableField &ma = a->_members[i], &mb = b->_members[i];
    if (!check(ma.key, mb.key) || !check(ma.value, mb.value) || ma.flags != mb.flags) return false;
  }
  return true;
}

// Equality of two lists of statements or declarations of any length.
template <typename T>
static bool sameList(const NodeEqualChecker &c, const ArenaVector<T *> &a, const ArenaVector<T *> &b)
{
  if (a.size() != b.size()) return false;
  for (uint32_t i = 0; i < a.size(); i++)
    if (!c.check(a[i], b[i])) return false;
  return true;
}

static bool sameVarDecl(const NodeEqualChecker &c, const VarDecl *a, const VarDecl *b)
{
  return a->_isAssignable == b->_isAssignable && c.check(a->_expr, b->_expr) && namesEqual(a->_name, b->_name);
}

static bool sameImport(const ImportStmt *a, const ImportStmt *b)
{
  if (!namesEqual(a->_moduleName, b->_moduleName) || !namesEqual(a->_alias, b->_alias)) return false;
  if (a->_names.size() != b->_names.size()) return false;
  for (uint32_t i = 0; i < a->_names.size(); i++)
    if (!namesEqual(a->_names[i].name, b->_names[i].name) || !namesEqual(a->_names[i].alias, b->_names[i].alias))
      return false;
  return true;
}

bool NodeEqualChecker::check(const Node *a, const Node *b) const
{
  for (;;)
  {
    if (a == b) return true;
    if (!a || !b || a->op() != b->op()) return false;

    // Each case either answers or moves a and b to the last pair of children still to compare.
    switch (a->op())
    {
    case TO_BLOCK:
    {
      const Block *x = static_cast<const Block *>(a), *y = static_cast<const Block *>(b);
      if (x->isRoot() != y->isRoot() || x->isBody() != y->isBody()) return false;
      return sameList(*this, x->_statements, y->_statements);
    }
    case TO_IF:
    {
      const IfStatement *x = static_cast<const IfStatement *>(a), *y = static_cast<const IfStatement *>(b);
      if (!check(x->_condition, y->_condition) || !check(x->_thenBranch, y->_thenBranch)) return false;
      a = x->_elseBranch, b = y->_elseBranch;
      continue;
    }
    case TO_WHILE:
    {
      const WhileStatement *x = static_cast<const WhileStatement *>(a), *y = static_cast<const WhileStatement *>(b);
      if (!check(x->_condition, y->_condition)) return false;
      a = x->_body, b = y->_body;
      continue;
    }
    case TO_DOWHILE:
    {
      const DoWhileStatement *x = static_cast<const DoWhileStatement *>(a);
      const DoWhileStatement *y = static_cast<const DoWhileStatement *>(b);
      if (!check(x->_body, y->_body)) return false;
      a = x->_condition, b = y->_condition;
      continue;
    }
    case TO_FOR:
    {
      const ForStatement *x = static_cast<const ForStatement *>(a), *y = static_cast<const ForStatement *>(b);
      if (!check(x->_initializer, y->_initializer) || !check(x->_condition, y->_condition) ||
          !check(x->_modifier, y->_modifier))
        return false;
      a = x->_body, b = y->_body;
      continue;
    }
    case TO_FOREACH:
    {
      const ForeachStatement *x = static_cast<const ForeachStatement *>(a);
      const ForeachStatement *y = static_cast<const ForeachStatement *>(b);
      if (!check(x->_idx, y->_idx) || !check(x->_val, y->_val) || !check(x->_container, y->_container)) return false;
      a = x->_body, b = y->_body;
      continue;
    }
    case TO_SWITCH:
    {
      const SwitchStatement *x = static_cast<const SwitchStatement *>(a);
      const SwitchStatement *y = static_cast<const SwitchStatement *>(b);
      if (!check(x->_expr, y->_expr) || x->_cases.size() != y->_cases.size()) return false;
      for (uint32_t i = 0; i < x->_cases.size(); i++)
        if (!check(x->_cases[i].value, y->_cases[i].value) || !check(x->_cases[i].stmt, y->_cases[i].stmt))
          return false;
      a = x->_defaultCase.stmt, b = y->_defaultCase.stmt;
      continue;
    }
    case TO_RETURN:
      if (static_cast<const ReturnStatement *>(a)->_isLambdaReturn !=
          static_cast<const ReturnStatement *>(b)->_isLambdaReturn)
        return false;
      [[fallthrough]];
    case TO_YIELD:
    case TO_THROW:
      a = static_cast<const TerminateStatement *>(a)->_argument;
      b = static_cast<const TerminateStatement *>(b)->_argument;
      continue;
    case TO_TRY:
    {
      const TryStatement *x = static_cast<const TryStatement *>(a), *y = static_cast<const TryStatement *>(b);
      if (!check(x->_tryBody, y->_tryBody) || !check(x->_exceptionId, y->_exceptionId)) return false;
      a = x->_catchBody, b = y->_catchBody;
      continue;
    }
    case TO_BREAK:
    case TO_CONTINUE:
    case TO_EMPTY:
    case TO_BASE:
    case TO_ROOT_TABLE_ACCESS:
      return true;
    case TO_EXPR_STMT:
      a = static_cast<const ExprStatement *>(a)->_expr, b = static_cast<const ExprStatement *>(b)->_expr;
      continue;
    case TO_DECL_EXPR:
      a = static_cast<const DeclExpr *>(a)->_decl, b = static_cast<const DeclExpr *>(b)->_decl;
      continue;
    case TO_CODE_BLOCK_EXPR:
      a = static_cast<const CodeBlockExpr *>(a)->_block, b = static_cast<const CodeBlockExpr *>(b)->_block;
      continue;
    case TO_DIRECTIVE:
    {
      const DirectiveStmt *x = static_cast<const DirectiveStmt *>(a), *y = static_cast<const DirectiveStmt *>(b);
      return x->_setMask == y->_setMask && x->_clearMask == y->_clearMask && x->_changesDefault == y->_changesDefault;
    }
    case TO_IMPORT:
      return sameImport(static_cast<const ImportStmt *>(a), static_cast<const ImportStmt *>(b));
    case TO_ID:
      return namesEqual(static_cast<const Id *>(a)->_name, static_cast<const Id *>(b)->_name);
    case TO_COMMA:
      return sameList(*this, static_cast<const CommaExpr *>(a)->_expressions,
                      static_cast<const CommaExpr *>(b)->_expressions);
    case TO_ARRAYEXPR:
      return sameList(*this, static_cast<const ArrayExpr *>(a)->_elements,
                      static_cast<const ArrayExpr *>(b)->_elements);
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
      a = static_cast<const UnExpr *>(a)->_operand, b = static_cast<const UnExpr *>(b)->_operand;
      continue;
    case TO_LITERAL:
      return literalsEqual(static_cast<const LiteralExpr *>(a), static_cast<const LiteralExpr *>(b));
    case TO_INC:
    {
      const IncExpr *x = static_cast<const IncExpr *>(a), *y = static_cast<const IncExpr *>(b);
      if (x->_form != y->_form || x->_diff != y->_diff) return false;
      a = x->_argument, b = y->_argument;
      continue;
    }
    case TO_GETFIELD:
    {
      const GetFieldExpr *x = static_cast<const GetFieldExpr *>(a), *y = static_cast<const GetFieldExpr *>(b);
      if (x->_nullable != y->_nullable || !namesEqual(x->_fieldName, y->_fieldName)) return false;
      a = x->_receiver, b = y->_receiver;
      continue;
    }
    case TO_SETFIELD:
    {
      // Like the read form, then the stored value.
      const SetFieldExpr *x = static_cast<const SetFieldExpr *>(a), *y = static_cast<const SetFieldExpr *>(b);
      if (x->_nullable != y->_nullable || !namesEqual(x->_fieldName, y->_fieldName)) return false;
      if (!check(x->_receiver, y->_receiver)) return false;
      a = x->_value, b = y->_value;
      continue;
    }
    case TO_GETSLOT:
    {
      const GetSlotExpr *x = static_cast<const GetSlotExpr *>(a), *y = static_cast<const GetSlotExpr *>(b);
      if (x->_nullable != y->_nullable || !check(x->_key, y->_key)) return false;
      a = x->_receiver, b = y->_receiver;
      continue;
    }
    case TO_SETSLOT:
    {
      const SetSlotExpr *x = static_cast<const SetSlotExpr *>(a), *y = static_cast<const SetSlotExpr *>(b);
      if (x->_nullable != y->_nullable || !check(x->_key, y->_key) || !check(x->_receiver, y->_receiver)) return false;
      a = x->_value, b = y->_value;
      continue;
    }
    case TO_CALL:
    {
      const CallExpr *x = static_cast<const CallExpr *>(a), *y = static_cast<const CallExpr *>(b);
      if (x->_nullable != y->_nullable || !check(x->_callee, y->_callee)) return false;
      if (x->_arguments.size() != y->_arguments.size()) return false;
      return cmpNodeVector(x->_arguments, y->_arguments);
    }
    case TO_TERNARY:
    {
      const TerExpr *x = static_cast<const TerExpr *>(a), *y = static_cast<const TerExpr *>(b);
      if (!check(x->_condition, y->_condition) || !check(x->_trueBranch, y->_trueBranch)) return false;
      a = x->_falseBranch, b = y->_falseBranch;
      continue;
    }
    case TO_EXTERNAL_VALUE:
      return false; // distinct external value nodes: only the same node is equal, handled above
    case TO_VAR:
      return sameVarDecl(*this, static_cast<const VarDecl *>(a), static_cast<const VarDecl *>(b));
    case TO_PARAM:
    {
      const ParamDecl *x = static_cast<const ParamDecl *>(a), *y = static_cast<const ParamDecl *>(b);
      if (!check(x->_expr, y->_expr)) return false;
      return namesEqual(x->_name, y->_name);
    }
    case TO_CONST:
    {
      const ConstDecl *x = static_cast<const ConstDecl *>(a), *y = static_cast<const ConstDecl *>(b);
      if (x->_isGlobal != y->_isGlobal || !namesEqual(x->_name, y->_name)) return false;
      a = x->_value, b = y->_value;
      continue;
    }
    case TO_DECL_GROUP:
      return sameList(*this, static_cast<const DeclGroup *>(a)->_decls, static_cast<const DeclGroup *>(b)->_decls);
    case TO_DESTRUCTURE:
    {
      const DestructuringDecl *x = static_cast<const DestructuringDecl *>(a);
      const DestructuringDecl *y = static_cast<const DestructuringDecl *>(b);
      if (x->_pattern != y->_pattern || !check(x->_expr, y->_expr)) return false;
      return sameList(*this, x->_decls, y->_decls);
    }
    case TO_FUNCTION:
    case TO_CONSTRUCTOR:
    {
      const FunctionDecl *x = static_cast<const FunctionDecl *>(a), *y = static_cast<const FunctionDecl *>(b);
      if (x->_vararg != y->_vararg || x->_lambda != y->_lambda || !namesEqual(x->_name, y->_name)) return false;
      if (!sameList(*this, x->_parameters, y->_parameters)) return false;
      a = x->_body, b = y->_body;
      continue;
    }
    case TO_CLASS:
    {
      const ClassDecl *x = static_cast<const ClassDecl *>(a), *y = static_cast<const ClassDecl *>(b);
      if (!check(x->_baseExpr, y->_baseExpr) || !check(x->_keyExpr, y->_keyExpr)) return false;
      return x->_members.size() == y->_members.size() && cmpTable(x, y);
    }
    case TO_TABLE:
    {
      const TableDecl *x = static_cast<const TableDecl *>(a), *y = static_cast<const TableDecl *>(b);
      return x->_members.size() == y->_members.size() && cmpTable(x, y);
    }
    case TO_ENUM:
    {
      const EnumDecl *x = static_cast<const EnumDecl *>(a), *y = static_cast<const EnumDecl *>(b);
      if (x->_isGlobal != y->_isGlobal || !namesEqual(x->_name, y->_name)) return false;
      if (x->_members.size() != y->_members.size()) return false;
      for (uint32_t i = 0; i < x->_members.size(); i++)
        if (!namesEqual(x->_members[i].name, y->_members[i].name) ||
            !literalsEqual(x->_members[i].value, y->_members[i].value))
          return false;
      return true;
    }
    default:
      if (a->op() >= TO_NULLC && a->op() <= TO_MODEQ)
      {
        const BinExpr *x = static_cast<const BinExpr *>(a), *y = static_cast<const BinExpr *>(b);
        // The answer does not depend on the order: the right side recurses, the (usually deeper) left one loops.
        if (!check(x->_right, y->_right)) return false;
        a = x->_left, b = y->_left;
        continue;
      }
      return false; // marks and unknown operations: only the same node is equal
    }
  }
}

} // namespace SQCompilation
