// Tree operation names, operator texts, checked downcasts and the generic children walk and rewrite.
#include "ast.h"

#include <debug/kor_assert.h>

#include <stdio.h>
#include <stdlib.h>

namespace SQCompilation
{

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
    return nullptr;
  }
}

void sq_ast_check_failed(const char *cond)
{
  fprintf(stderr, "syntax tree check failed: %s\n", cond);
  kor_assert_failed(true, __FILE__, __LINE__, __FUNCTION__, cond, nullptr);
  abort();
}

Expr *Node::asExpression()
{
  AST_CHECK(isExpression(), "isExpression()");
  return static_cast<Expr *>(this);
}
Statement *Node::asStatement()
{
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
  forEachChild([visitor](Node *child) { child->visit(visitor); });
}

static Expr *toExpr(Node *n, Transformer *t)
{
  return n->transform(t)->asExpression();
}
static Statement *toStmt(Node *n, Transformer *t)
{
  return n->transform(t)->asStatement();
}
static VarDecl *toVar(Node *n, Transformer *t)
{
  return n->transform(t)->asVarDecl();
}

void Node::transformChildren(Transformer *t)
{
  switch (_op)
  {
  case TO_BLOCK:
    for (Statement *&s : static_cast<Block *>(this)->_statements) s = toStmt(s, t);
    return;
  case TO_IF:
  {
    IfStatement *s = static_cast<IfStatement *>(this);
    s->_condition = toExpr(s->_condition, t);
    s->_thenBranch = toStmt(s->_thenBranch, t);
    if (s->_elseBranch) s->_elseBranch = toStmt(s->_elseBranch, t);
    return;
  }
  case TO_WHILE:
  {
    WhileStatement *s = static_cast<WhileStatement *>(this);
    s->_condition = toExpr(s->_condition, t);
    s->_body = toStmt(s->_body, t);
    return;
  }
  case TO_DOWHILE:
  {
    DoWhileStatement *s = static_cast<DoWhileStatement *>(this);
    s->_body = toStmt(s->_body, t);
    s->_condition = toExpr(s->_condition, t);
    return;
  }
  case TO_FOR:
  {
    ForStatement *s = static_cast<ForStatement *>(this);
    if (s->_initializer) s->_initializer = s->_initializer->transform(t);
    if (s->_condition) s->_condition = toExpr(s->_condition, t);
    if (s->_modifier) s->_modifier = toExpr(s->_modifier, t);
    s->_body = toStmt(s->_body, t);
    return;
  }
  case TO_FOREACH:
  {
    ForeachStatement *s = static_cast<ForeachStatement *>(this);
    if (s->_idx) s->_idx = toVar(s->_idx, t);
    s->_val = toVar(s->_val, t);
    s->_container = toExpr(s->_container, t);
    s->_body = toStmt(s->_body, t);
    return;
  }
  case TO_SWITCH:
  {
    SwitchStatement *s = static_cast<SwitchStatement *>(this);
    s->_expr = toExpr(s->_expr, t);
    for (SwitchCase &c : s->_cases)
    {
      c.value = toExpr(c.value, t);
      c.stmt = toStmt(c.stmt, t);
    }
    if (s->_defaultCase.stmt) s->_defaultCase.stmt = toStmt(s->_defaultCase.stmt, t);
    return;
  }
  case TO_RETURN:
  case TO_YIELD:
  case TO_THROW:
  {
    TerminateStatement *s = static_cast<TerminateStatement *>(this);
    if (s->_argument) s->_argument = toExpr(s->_argument, t);
    return;
  }
  case TO_TRY:
  {
    TryStatement *s = static_cast<TryStatement *>(this);
    s->_tryBody = toStmt(s->_tryBody, t);
    s->_exceptionId = s->_exceptionId->transform(t)->asId();
    s->_catchBody = toStmt(s->_catchBody, t);
    return;
  }
  case TO_EXPR_STMT:
  {
    ExprStatement *s = static_cast<ExprStatement *>(this);
    s->_expr = toExpr(s->_expr, t);
    return;
  }
  case TO_COMMA:
    for (Expr *&e : static_cast<CommaExpr *>(this)->_expressions) e = toExpr(e, t);
    return;
  case TO_ARRAYEXPR:
    for (Expr *&e : static_cast<ArrayExpr *>(this)->_elements) e = toExpr(e, t);
    return;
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
  {
    UnExpr *e = static_cast<UnExpr *>(this);
    e->_operand = toExpr(e->_operand, t);
    return;
  }
  case TO_CODE_BLOCK_EXPR:
  {
    CodeBlockExpr *e = static_cast<CodeBlockExpr *>(this);
    Node *b = e->_block->transform(t);
    AST_CHECK(b->op() == TO_BLOCK, "_block->op() == TO_BLOCK");
    e->_block = static_cast<Block *>(b);
    return;
  }
  case TO_INC:
  {
    IncExpr *e = static_cast<IncExpr *>(this);
    e->_argument = toExpr(e->_argument, t);
    return;
  }
  case TO_DECL_EXPR:
  {
    DeclExpr *e = static_cast<DeclExpr *>(this);
    e->_decl = e->_decl->transform(t)->asDeclaration();
    return;
  }
  case TO_GETFIELD:
  {
    GetFieldExpr *e = static_cast<GetFieldExpr *>(this);
    e->_receiver = toExpr(e->_receiver, t);
    return;
  }
  case TO_SETFIELD:
  {
    SetFieldExpr *e = static_cast<SetFieldExpr *>(this);
    e->_receiver = toExpr(e->_receiver, t);
    e->_value = toExpr(e->_value, t);
    return;
  }
  case TO_GETSLOT:
  {
    GetSlotExpr *e = static_cast<GetSlotExpr *>(this);
    e->_receiver = toExpr(e->_receiver, t);
    e->_key = toExpr(e->_key, t);
    return;
  }
  case TO_SETSLOT:
  {
    SetSlotExpr *e = static_cast<SetSlotExpr *>(this);
    e->_receiver = toExpr(e->_receiver, t);
    e->_key = toExpr(e->_key, t);
    e->_value = toExpr(e->_value, t);
    return;
  }
  case TO_CALL:
  {
    CallExpr *e = static_cast<CallExpr *>(this);
    e->_callee = toExpr(e->_callee, t);
    for (Expr *&a : e->_arguments) a = toExpr(a, t);
    return;
  }
  case TO_TERNARY:
  {
    TerExpr *e = static_cast<TerExpr *>(this);
    e->_condition = toExpr(e->_condition, t);
    e->_trueBranch = toExpr(e->_trueBranch, t);
    e->_falseBranch = toExpr(e->_falseBranch, t);
    return;
  }
  case TO_VAR:
  case TO_PARAM:
  {
    ValueDecl *d = static_cast<ValueDecl *>(this);
    if (d->_expr) d->_expr = toExpr(d->_expr, t);
    return;
  }
  case TO_CONST:
  {
    ConstDecl *d = static_cast<ConstDecl *>(this);
    d->_value = toExpr(d->_value, t);
    return;
  }
  case TO_DECL_GROUP:
    for (Decl *&d : static_cast<DeclGroup *>(this)->_decls) d = toVar(d, t);
    return;
  case TO_DESTRUCTURE:
  {
    DestructuringDecl *d = static_cast<DestructuringDecl *>(this);
    for (Decl *&v : d->_decls) v = toVar(v, t);
    d->_expr = toExpr(d->_expr, t);
    return;
  }
  case TO_FUNCTION:
  case TO_CONSTRUCTOR:
  {
    FunctionDecl *f = static_cast<FunctionDecl *>(this);
    for (ParamDecl *&p : f->_parameters) p = p->transform(t)->asParam();
    f->setBody(f->_body->transform(t)->asBlock());
    return;
  }
  case TO_CLASS:
  case TO_TABLE:
  {
    if (_op == TO_CLASS)
    {
      ClassDecl *c = static_cast<ClassDecl *>(this);
      if (c->_keyExpr) c->_keyExpr = toExpr(c->_keyExpr, t);
      if (c->_baseExpr) c->_baseExpr = toExpr(c->_baseExpr, t);
    }
    for (TableField &m : static_cast<TableDecl *>(this)->_members)
    {
      m.key = toExpr(m.key, t);
      m.value = toExpr(m.value, t);
    }
    return;
  }
  default:
    if (_op >= TO_NULLC && _op <= TO_MODEQ)
    {
      BinExpr *e = static_cast<BinExpr *>(this);
      e->_left = toExpr(e->_left, t);
      e->_right = toExpr(e->_right, t);
    }
    return;
  }
}

} // namespace SQCompilation
