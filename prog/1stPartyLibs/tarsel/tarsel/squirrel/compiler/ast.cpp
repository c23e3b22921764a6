// Tree operation names, operator texts, checked downcasts and the generic children walk and rewrite.
#include "ast.h"

#include <debug/kor_assert.h>

#include <stdio.h>
#include <stdlib.h>

namespace SQCompilation
{

// The list is expanded here with each entry turned into its text, and in ast.h into an enumerator,
// so position i holds the name of operation i, such as "ID" at 18. The marks have entries too.
const char *const sq_tree_op_names[] = {
#define DEF_TREE_OP(id) #id
    TREE_OPS
#undef DEF_TREE_OP
};
static_assert(sizeof(sq_tree_op_names) / sizeof(sq_tree_op_names[0]) == 86, "86 tree operations");

const char *treeopStr(TreeOp op)
{
  switch (op)
  {
  case TO_NULLC:
    return "??";
  case TO_ASSIGN:
    return "=";
  case TO_OROR:
    return "||";
  case TO_ANDAND:
    return "&&";
  case TO_OR:
    return "|";
  case TO_XOR:
    return "^";
  case TO_AND:
    return "&";
  case TO_NE:
    return "!=";
  case TO_EQ:
    return "==";
  case TO_3CMP:
    return "<=>";
  case TO_GE:
    return ">=";
  case TO_GT:
    return ">";
  case TO_LE:
    return "<=";
  case TO_LT:
    return "<";
  case TO_USHR:
    return ">>>";
  case TO_SHR:
    return ">>";
  case TO_SHL:
    return "<<";
  case TO_MUL:
    return "*";
  case TO_DIV:
    return "/";
  case TO_MOD:
    return "%";
  case TO_ADD:
    return "+";
  case TO_SUB:
    return "-";
  case TO_NEWSLOT:
    return "<-";
  case TO_PLUSEQ:
    return "+=";
  case TO_MINUSEQ:
    return "-=";
  case TO_MULEQ:
    return "*=";
  case TO_DIVEQ:
    return "/=";
  case TO_MODEQ:
    return "%=";
  case TO_NOT:
    return "!";
  case TO_BNOT:
    return "~";
  case TO_NEG:
    return "-";
  default:
    // TO_IN and TO_INSTANCEOF also end here although they lie between TO_NULLC and TO_NEG, so
    // callers must expect null even for a binary operation.
    return nullptr;
  }
}

void sq_ast_check_failed(const char *cond)
{
  fprintf(stderr, "syntax tree check failed: %s\n", cond);
  kor_assert_failed(true, __FILE__, __LINE__, __FUNCTION__, cond, nullptr);
  // Keeps the noreturn promise if the assertion handler comes back; callers such as
  // Node::transform have no return statement after this call.
  abort();
}

Expr *Node::asExpression()
{
  // static_cast verifies nothing at run time, so the check on the operation is what keeps a wrong
  // node from being read as another class.
  AST_CHECK(isExpression(), "isExpression()");
  return static_cast<Expr *>(this);
}
Statement *Node::asStatement()
{
  // Declarations pass as well, because Decl derives from Statement.
  AST_CHECK(isStatement() || isDeclaration(), "isStatement() || isDeclaration()");
  return static_cast<Statement *>(this);
}
Decl *Node::asDeclaration()
{
  AST_CHECK(isDeclaration(), "isDeclaration()");
  return static_cast<Decl *>(this);
}
Id *Node::asId()
{
  AST_CHECK(_op == TO_ID, "_op == TO_ID");
  return static_cast<Id *>(this);
}
Block *Node::asBlock()
{
  AST_CHECK(op() == TO_BLOCK, "op() == TO_BLOCK");
  return static_cast<Block *>(this);
}
VarDecl *Node::asVarDecl()
{
  AST_CHECK(op() == TO_VAR, "op() == TO_VAR");
  return static_cast<VarDecl *>(this);
}
ParamDecl *Node::asParam()
{
  AST_CHECK(op() == TO_PARAM, "op() == TO_PARAM");
  return static_cast<ParamDecl *>(this);
}
BinExpr *Node::asBinExpr()
{
  // The range runs from 20 to 49 and includes assignments, TO_IN and TO_INSTANCEOF. TO_COMMA (19)
  // is just below it, since CommaExpr holds a list, and TO_NOT (50) is just above it.
  AST_CHECK(TO_NULLC <= op() && op() <= TO_MODEQ, "TO_NULLC <= op() && op() <= TO_MODEQ");
  return static_cast<BinExpr *>(this);
}
CallExpr *Node::asCallExpr()
{
  AST_CHECK(op() == TO_CALL, "op() == TO_CALL");
  return static_cast<CallExpr *>(this);
}
GetSlotExpr *Node::asGetSlot()
{
  AST_CHECK(_op == TO_GETSLOT, "_op == TO_GETSLOT");
  return static_cast<GetSlotExpr *>(this);
}
AccessExpr *Node::asAccessExpr()
{
  AST_CHECK(isAccessExpr(), "isAccessExpr()");
  return static_cast<AccessExpr *>(this);
}
FieldAccessExpr *Node::asFieldAccessExpr()
{
  AST_CHECK(isFieldAccessExpr(), "isFieldAccessExpr()");
  return static_cast<FieldAccessExpr *>(this);
}
LiteralExpr *Node::asLiteral()
{
  AST_CHECK(op() == TO_LITERAL, "op() == TO_LITERAL");
  return static_cast<LiteralExpr *>(this);
}
ExternalValueExpr *Node::asExternal()
{
  AST_CHECK(op() == TO_EXTERNAL_VALUE, "op() == TO_EXTERNAL_VALUE");
  return static_cast<ExternalValueExpr *>(this);
}

void Node::visitChildren(Visitor *visitor)
{
  // Each child dispatches to the visitor operation of its own class, whose default leads back
  // here; that mutual recursion walks the whole subtree.
  forEachChild([visitor](Node *child) { child->visit(visitor); });
}

namespace
{
// A child's transform, checked against the kind its place requires.
template <AstPlace P> auto rewrite(Node *n, Transformer *t, AstPlaceTag<P>)
{
  // The result is dereferenced for every place but Node, so a transformer cannot drop a child by
  // returning null.
  Node *r = n->transform(t);
  if constexpr (P == AstPlace::Expr)
    return r->asExpression();
  else if constexpr (P == AstPlace::Stmt)
    return r->asStatement();
  else if constexpr (P == AstPlace::Decl)
    return r->asDeclaration();
  else if constexpr (P == AstPlace::Id)
    return r->asId();
  else if constexpr (P == AstPlace::VarDecl)
    return r->asVarDecl();
  else if constexpr (P == AstPlace::ParamDecl)
    return r->asParam();
  else if constexpr (P == AstPlace::CodeBlock)
  {
    AST_CHECK(r->op() == TO_BLOCK, "_block->op() == TO_BLOCK");
    return static_cast<Block *>(r);
  }
  else if constexpr (P == AstPlace::Body)
  {
    Block *body = r->asBlock();
    // A transformer may answer with a newly built block, whose body flag starts out false.
    body->setIsBody();
    return body;
  }
  else
    return r;
}

// Stores each child's transform in its place, in the order of a visit.
struct ChildRewrites : AstValuesIgnored
{
  Transformer *t;
  // Picks the field list by the static type of n; a plain Node, passed for a mark, has no fields
  // and nothing is rewritten.
  template <class K> void kind(K *n) { forEachField(n, *this); }
  template <class T, class P> bool child(T *&c, P place, const char *)
  {
    c = rewrite(c, t, place);
    return true;
  }
  template <class T, class P> bool optional(T *&c, P place, const char *)
  {
    if (c) c = rewrite(c, t, place);
    return true;
  }
  template <class T, class P> bool list(ArenaVector<T *> &v, P place, const char *)
  {
    // The loop takes begin and end once. A transform must not append to this same list: growth
    // moves the elements to new storage, and later results would be written to the old one.
    for (T *&c : v) c = rewrite(c, t, place);
    return true;
  }
  bool cases(ArenaVector<SwitchCase> &v)
  {
    for (SwitchCase &c : v)
    {
      // Value and statement are both rewritten without a null test; a switch keeps its default
      // branch outside this list, in _defaultCase.
      c.value = rewrite(c.value, t, AstPlaceTag<AstPlace::Expr>{});
      c.stmt = rewrite(c.stmt, t, AstPlaceTag<AstPlace::Stmt>{});
    }
    return true;
  }
  bool members(ArenaVector<TableField> &v)
  {
    for (TableField &m : v)
    {
      m.key = rewrite(m.key, t, AstPlaceTag<AstPlace::Expr>{});
      m.value = rewrite(m.value, t, AstPlaceTag<AstPlace::Expr>{});
    }
    return true;
  }
};
} // namespace

void Node::transformChildren(Transformer *t)
{
  // The empty braces initialize the base AstValuesIgnored, which comes before the transformer in
  // this aggregate.
  ChildRewrites rewrites{{}, t};
  dispatchKind(this, rewrites);
}

} // namespace SQCompilation
