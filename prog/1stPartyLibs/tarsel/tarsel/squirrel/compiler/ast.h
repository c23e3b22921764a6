// The syntax tree: tree operations, node classes in an arena, the visitor and transformer interfaces.
#pragma once

#include "arena.h"

#include <sqobject.h>

namespace SQCompilation
{

#define TREE_OPS                                                                                                       \
  DEF_TREE_OP(BLOCK), DEF_TREE_OP(IF), DEF_TREE_OP(WHILE), DEF_TREE_OP(DOWHILE), DEF_TREE_OP(FOR),                     \
      DEF_TREE_OP(FOREACH), DEF_TREE_OP(SWITCH), DEF_TREE_OP(RETURN), DEF_TREE_OP(YIELD), DEF_TREE_OP(THROW),          \
      DEF_TREE_OP(TRY), DEF_TREE_OP(BREAK), DEF_TREE_OP(CONTINUE), DEF_TREE_OP(EXPR_STMT), DEF_TREE_OP(EMPTY),         \
      DEF_TREE_OP(DIRECTIVE), DEF_TREE_OP(IMPORT), DEF_TREE_OP(STATEMENT_MARK), DEF_TREE_OP(ID), DEF_TREE_OP(COMMA),   \
      DEF_TREE_OP(NULLC), DEF_TREE_OP(ASSIGN), DEF_TREE_OP(OROR), DEF_TREE_OP(ANDAND), DEF_TREE_OP(OR),                \
      DEF_TREE_OP(XOR), DEF_TREE_OP(AND), DEF_TREE_OP(NE), DEF_TREE_OP(EQ), DEF_TREE_OP(3CMP), DEF_TREE_OP(GE),        \
      DEF_TREE_OP(GT), DEF_TREE_OP(LE), DEF_TREE_OP(LT), DEF_TREE_OP(IN), DEF_TREE_OP(INSTANCEOF), DEF_TREE_OP(USHR),  \
      DEF_TREE_OP(SHR), DEF_TREE_OP(SHL), DEF_TREE_OP(MUL), DEF_TREE_OP(DIV), DEF_TREE_OP(MOD), DEF_TREE_OP(ADD),      \
      DEF_TREE_OP(SUB), DEF_TREE_OP(NEWSLOT), DEF_TREE_OP(PLUSEQ), DEF_TREE_OP(MINUSEQ), DEF_TREE_OP(MULEQ),           \
      DEF_TREE_OP(DIVEQ), DEF_TREE_OP(MODEQ), DEF_TREE_OP(NOT), DEF_TREE_OP(BNOT), DEF_TREE_OP(NEG),                   \
      DEF_TREE_OP(TYPEOF), DEF_TREE_OP(STATIC_MEMO), DEF_TREE_OP(INLINE_CONST), DEF_TREE_OP(RESUME),                   \
      DEF_TREE_OP(CLONE), DEF_TREE_OP(PAREN), DEF_TREE_OP(CODE_BLOCK_EXPR), DEF_TREE_OP(DELETE), DEF_TREE_OP(LITERAL), \
      DEF_TREE_OP(BASE), DEF_TREE_OP(ROOT_TABLE_ACCESS), DEF_TREE_OP(INC), DEF_TREE_OP(DECL_EXPR),                     \
      DEF_TREE_OP(ARRAYEXPR), DEF_TREE_OP(GETFIELD), DEF_TREE_OP(SETFIELD), DEF_TREE_OP(GETSLOT),                      \
      DEF_TREE_OP(SETSLOT), DEF_TREE_OP(CALL), DEF_TREE_OP(TERNARY), DEF_TREE_OP(EXTERNAL_VALUE),                      \
      DEF_TREE_OP(EXPR_MARK), DEF_TREE_OP(VAR), DEF_TREE_OP(PARAM), DEF_TREE_OP(CONST), DEF_TREE_OP(DECL_GROUP),       \
      DEF_TREE_OP(DESTRUCTURE), DEF_TREE_OP(FUNCTION), DEF_TREE_OP(CONSTRUCTOR), DEF_TREE_OP(CLASS),                   \
      DEF_TREE_OP(ENUM), DEF_TREE_OP(TABLE), DEF_TREE_OP(DECLARATION_MARK)

enum TreeOp
{
#define DEF_TREE_OP(id) TO_##id
  TREE_OPS
#undef DEF_TREE_OP
};

// The printable names, indexed by tree operation.
extern const char *const sq_tree_op_names[];
// The source spelling of an operator (TO_NULLC to TO_NEG), else null.
const char *treeopStr(TreeOp op);

// Ends the program after a broken tree invariant, naming the check.
[[noreturn]] void sq_ast_check_failed(const char *cond);
#define AST_CHECK(cond, text)                                                                                          \
  do                                                                                                                   \
  {                                                                                                                    \
    if (__builtin_expect(!(cond), 0)) sq_ast_check_failed(text);                                                       \
  } while (0)

class Visitor;
class Transformer;

class Expr;
class Statement;
class Decl;
class Id;
class Block;
class VarDecl;
class ParamDecl;
class BinExpr;
class CallExpr;
class GetSlotExpr;
class AccessExpr;
class FieldAccessExpr;
class LiteralExpr;
class ExternalValueExpr;

class Node : public ArenaObj
{
protected:
  explicit Node(TreeOp op) : _op(op) {}

public:
  TreeOp op() const { return _op; }

  bool isExpression() const { return TO_ID <= _op && _op < TO_EXPR_MARK; }
  bool isStatement() const { return _op < TO_STATEMENT_MARK; }
  bool isDeclaration() const { return TO_EXPR_MARK < _op && _op < TO_DECLARATION_MARK; }
  bool isAccessExpr() const { return TO_GETFIELD <= _op && _op <= TO_SETSLOT; }
  bool isFieldAccessExpr() const { return _op == TO_GETFIELD || _op == TO_SETFIELD; }

  Expr *asExpression();
  Statement *asStatement();
  Decl *asDeclaration();
  Id *asId();
  Block *asBlock();
  VarDecl *asVarDecl();
  ParamDecl *asParam();
  BinExpr *asBinExpr();
  CallExpr *asCallExpr();
  GetSlotExpr *asGetSlot();
  AccessExpr *asAccessExpr();
  FieldAccessExpr *asFieldAccessExpr();
  LiteralExpr *asLiteral();
  ExternalValueExpr *asExternal();

  // Calls the visitor operation of the node's own class.
  template <typename V> void visit(V *visitor);
  // Calls f on each child in the fixed order of a visit, with one switch on the node's kind.
  template <typename F> void forEachChild(F &&f);
  // Visits the children in their fixed order.
  void visitChildren(Visitor *visitor);
  // Calls the transformer operation of the node's class; returns the node that takes this node's place.
  template <typename T> Node *transform(T *transformer);
  // Replaces each child by its transform, checking the kind its place requires.
  void transformChildren(Transformer *transformer);

  void setStart(int line, int column)
  {
    lineStart = line;
    columnStart = column;
  }
  void setEnd(int line, int column)
  {
    lineEnd = line;
    columnEnd = column;
  }
  void copyStart(const Node *n) { setStart(n->lineStart, n->columnStart); }
  void copyEnd(const Node *n) { setEnd(n->lineEnd, n->columnEnd); }

  int32_t lineStart = -1;
  int32_t columnStart = -1;
  int32_t lineEnd = -1;
  int32_t columnEnd = -1;

protected:
  TreeOp _op;

public:
  // Set by the parser on an expression or statement whose subtree holds no declaration, function, class, table or
  // code block.
  bool declarationFree = false;
};

class Expr : public Node
{
protected:
  explicit Expr(TreeOp op) : Node(op) {}
};

class Statement : public Node
{
protected:
  explicit Statement(TreeOp op) : Node(op) {}
};

class Decl : public Statement
{
protected:
  explicit Decl(TreeOp op) : Statement(op) {}

public:
  uint32_t _typeMask = ~0u;
};

// --- expressions ---

class Id : public Expr
{
public:
  explicit Id(const char *name) : Expr(TO_ID), _name(name), _nameHash(hashName(name)) {}
  // A name whose hashName the caller already knows.
  Id(const char *name, uint32_t nameHash) : Expr(TO_ID), _name(name), _nameHash(nameHash) {}
  const char *name() const { return _name; }
  // h = h * 31 + c over the name's characters taken as signed chars, in 32-bit wrapping arithmetic (the hash the
  // static analyzer's symbol tables use); 0 for no name.
  static uint32_t hashName(const char *name)
  {
    uint32_t h = 0;
    for (; name && *name; name++) h = h * 31u + uint32_t(int32_t((signed char)*name));
    return h;
  }
  const char *_name;
  uint32_t _nameHash; // hashName(_name)
};

class UnExpr : public Expr
{
public:
  UnExpr(TreeOp op, Expr *operand) : Expr(op), _operand(operand) { copyEnd(operand); }
  Expr *argument() const { return _operand; }
  Expr *_operand;
};

class BinExpr : public Expr
{
public:
  BinExpr(TreeOp op, Expr *lhs, Expr *rhs) : Expr(op), _left(lhs), _right(rhs)
  {
    copyStart(lhs);
    copyEnd(rhs);
  }
  Expr *lhs() const { return _left; }
  Expr *rhs() const { return _right; }
  Expr *_left;
  Expr *_right;
};

class TerExpr : public Expr
{
public:
  TerExpr(Expr *c, Expr *t, Expr *f) : Expr(TO_TERNARY), _condition(c), _trueBranch(t), _falseBranch(f) {}
  Expr *_condition;
  Expr *_trueBranch;
  Expr *_falseBranch;
};

class CallExpr : public Expr
{
public:
  CallExpr(Arena *arena, Expr *callee, bool nullable)
      : Expr(TO_CALL), _callee(callee), _arguments(arena), _nullable(nullable)
  {
  }
  void addArgument(Expr *arg) { _arguments.push_back(arg); }
  Expr *callee() const { return _callee; }
  bool isNullable() const { return _nullable; }
  Expr *_callee;
  ArenaVector<Expr *> _arguments;
  bool _nullable;
};

class AccessExpr : public Expr
{
protected:
  AccessExpr(TreeOp op, Expr *receiver, bool nullable) : Expr(op), _receiver(receiver), _nullable(nullable) {}

public:
  Expr *receiver() const { return _receiver; }
  bool isNullable() const { return _nullable; }
  Expr *_receiver;
  bool _nullable;
};

class FieldAccessExpr : public AccessExpr
{
protected:
  FieldAccessExpr(TreeOp op, Expr *receiver, const char *field, bool nullable)
      : AccessExpr(op, receiver, nullable), _fieldName(field)
  {
  }

public:
  const char *fieldName() const { return _fieldName; }
  const char *_fieldName;
};

class GetFieldExpr : public FieldAccessExpr
{
public:
  GetFieldExpr(Expr *receiver, const char *field, bool nullable, bool typeMethodOnly)
      : FieldAccessExpr(TO_GETFIELD, receiver, field, nullable), _typeMethodOnly(typeMethodOnly)
  {
  }
  bool _typeMethodOnly;
};

class SetFieldExpr : public FieldAccessExpr
{
public:
  SetFieldExpr(Expr *receiver, const char *field, Expr *value, bool nullable)
      : FieldAccessExpr(TO_SETFIELD, receiver, field, nullable), _value(value)
  {
  }
  Expr *_value;
};

class SlotAccessExpr : public AccessExpr
{
protected:
  SlotAccessExpr(TreeOp op, Expr *receiver, Expr *key, bool nullable) : AccessExpr(op, receiver, nullable), _key(key) {}

public:
  Expr *key() const { return _key; }
  Expr *_key;
};

class GetSlotExpr : public SlotAccessExpr
{
public:
  GetSlotExpr(Expr *receiver, Expr *key, bool nullable) : SlotAccessExpr(TO_GETSLOT, receiver, key, nullable) {}
};

class SetSlotExpr : public SlotAccessExpr
{
public:
  SetSlotExpr(Expr *receiver, Expr *key, Expr *value, bool nullable)
      : SlotAccessExpr(TO_SETSLOT, receiver, key, nullable), _value(value)
  {
  }
  Expr *_value;
};

class BaseExpr : public Expr
{
public:
  BaseExpr() : Expr(TO_BASE) {}
};

class RootTableAccessExpr : public Expr
{
public:
  RootTableAccessExpr() : Expr(TO_ROOT_TABLE_ACCESS) {}
};

enum LiteralKind
{
  LK_STRING = 0,
  LK_INT = 1,
  LK_FLOAT = 2,
  LK_BOOL = 3,
  LK_NULL = 4,
};

class LiteralExpr : public Expr
{
public:
  LiteralExpr() : Expr(TO_LITERAL), _kind(LK_NULL) { _v.raw = 0; }
  // A string of len bytes; an escaped zero byte inside stays part of it.
  LiteralExpr(const char *s, size_t len) : Expr(TO_LITERAL), _kind(LK_STRING), _strLen(len) { _v.s = s; }
  explicit LiteralExpr(SQInteger i) : Expr(TO_LITERAL), _kind(LK_INT) { _v.i = i; }
  explicit LiteralExpr(SQFloat f) : Expr(TO_LITERAL), _kind(LK_FLOAT)
  {
    _v.raw = 0;
    _v.f = f;
  }
  explicit LiteralExpr(bool b) : Expr(TO_LITERAL), _kind(LK_BOOL)
  {
    _v.raw = 0;
    _v.b = b;
  }

  LiteralKind kind() const { return _kind; }
  const char *s() const
  {
    AST_CHECK(_kind == LK_STRING, "_kind == LK_STRING");
    return _v.s;
  }
  size_t strLen() const
  {
    AST_CHECK(_kind == LK_STRING, "_kind == LK_STRING");
    return _strLen;
  }
  SQInteger i() const
  {
    AST_CHECK(_kind == LK_INT, "_kind == LK_INT");
    return _v.i;
  }
  SQFloat f() const
  {
    AST_CHECK(_kind == LK_FLOAT, "_kind == LK_FLOAT");
    return _v.f;
  }
  bool b() const
  {
    AST_CHECK(_kind == LK_BOOL, "_kind == LK_BOOL");
    return _v.b;
  }
  bool null() const { return _kind == LK_NULL; }

  LiteralKind _kind;
  union
  {
    const char *s;
    SQInteger i;
    SQFloat f;
    bool b;
    uint64_t raw;
  } _v;
  size_t _strLen = 0;
};

enum IncForm
{
  IF_PREFIX = 0,
  IF_POSTFIX = 1,
};

class IncExpr : public Expr
{
public:
  IncExpr(Expr *arg, int32_t diff, IncForm form) : Expr(TO_INC), _form(form), _diff(diff), _argument(arg) {}
  Expr *argument() const { return _argument; }
  IncForm _form;
  int32_t _diff;
  Expr *_argument;
};

class DeclExpr : public Expr
{
public:
  explicit DeclExpr(Decl *decl) : Expr(TO_DECL_EXPR), _decl(decl) {}
  Decl *declaration() const { return _decl; }
  Decl *_decl;
};

class ArrayExpr : public Expr
{
public:
  explicit ArrayExpr(Arena *arena) : Expr(TO_ARRAYEXPR), _elements(arena) {}
  void addValue(Expr *v) { _elements.push_back(v); }
  ArenaVector<Expr *> _elements;
};

class CommaExpr : public Expr
{
public:
  explicit CommaExpr(Arena *arena) : Expr(TO_COMMA), _expressions(arena) {}
  void addExpression(Expr *e) { _expressions.push_back(e); }
  ArenaVector<Expr *> _expressions;
};

class CodeBlockExpr : public Expr
{
public:
  explicit CodeBlockExpr(Block *block) : Expr(TO_CODE_BLOCK_EXPR), _block(block) {}
  Block *block() const { return _block; }
  Block *_block;
};

class ExternalValueExpr : public Expr
{
public:
  explicit ExternalValueExpr(const SQObject &value) : Expr(TO_EXTERNAL_VALUE), _value(value) {}
  const SQObjectPtr &value() const { return _value; }
  SQObjectPtr _value;
};

// --- statements ---

class Block : public Statement
{
public:
  explicit Block(Arena *arena, bool isRoot = false) : Statement(TO_BLOCK), _statements(arena), _isRoot(isRoot) {}
  void addStatement(Statement *stmt)
  {
    AST_CHECK(stmt, "stmt");
    _statements.push_back(stmt);
  }
  bool isRoot() const { return _isRoot; }
  bool isBody() const { return _isBody; }
  void setIsBody() { _isBody = true; }
  bool isExprBlock() const { return _isExprBlock; }
  void setIsExprBlock() { _isExprBlock = true; }
  ArenaVector<Statement *> _statements;
  bool _isRoot;
  bool _isBody = false;
  bool _isExprBlock = false;
};

class RootBlock : public Block
{
public:
  explicit RootBlock(Arena *arena) : Block(arena, true) {}
};

class IfStatement : public Statement
{
public:
  IfStatement(Expr *cond, Statement *thenB, Statement *elseB)
      : Statement(TO_IF), _condition(cond), _thenBranch(thenB), _elseBranch(elseB)
  {
  }
  Expr *_condition;
  Statement *_thenBranch;
  Statement *_elseBranch;
};

class LoopStatement : public Statement
{
protected:
  LoopStatement(TreeOp op, Statement *body) : Statement(op), _body(body) {}

public:
  Statement *body() const { return _body; }
  Statement *_body;
};

class WhileStatement : public LoopStatement
{
public:
  WhileStatement(Expr *cond, Statement *body) : LoopStatement(TO_WHILE, body), _condition(cond) {}
  Expr *_condition;
};

class DoWhileStatement : public LoopStatement
{
public:
  DoWhileStatement(Statement *body, Expr *cond) : LoopStatement(TO_DOWHILE, body), _condition(cond) {}
  Expr *_condition;
};

class ForStatement : public LoopStatement
{
public:
  ForStatement(Node *init, Expr *cond, Expr *mod, Statement *body)
      : LoopStatement(TO_FOR, body), _initializer(init), _condition(cond), _modifier(mod)
  {
  }
  Node *_initializer;
  Expr *_condition;
  Expr *_modifier;
};

class ForeachStatement : public LoopStatement
{
public:
  ForeachStatement(VarDecl *idx, VarDecl *val, Expr *container, Statement *body)
      : LoopStatement(TO_FOREACH, body), _idx(idx), _val(val), _container(container)
  {
  }
  VarDecl *idx() const { return _idx; }
  VarDecl *val() const { return _val; }
  VarDecl *_idx;
  VarDecl *_val;
  Expr *_container;
};

struct SwitchCase
{
  Expr *value;
  Statement *stmt;
};

class SwitchStatement : public Statement
{
public:
  SwitchStatement(Arena *arena, Expr *expr) : Statement(TO_SWITCH), _expr(expr), _cases(arena) {}
  void addCases(Expr *val, Statement *stmt) { _cases.push_back({val, stmt}); }
  void addDefault(Statement *stmt)
  {
    AST_CHECK(_defaultCase.stmt == nullptr, "_defaultCase.stmt == nullptr");
    _defaultCase.stmt = stmt;
  }
  Expr *_expr;
  ArenaVector<SwitchCase> _cases;
  SwitchCase _defaultCase = {nullptr, nullptr};
};

class TryStatement : public Statement
{
public:
  TryStatement(Statement *t, Id *exc, Statement *c) : Statement(TO_TRY), _tryBody(t), _exceptionId(exc), _catchBody(c)
  {
  }
  Statement *_tryBody;
  Id *_exceptionId;
  Statement *_catchBody;
};

class TerminateStatement : public Statement
{
protected:
  TerminateStatement(TreeOp op, Expr *arg) : Statement(op), _argument(arg) {}

public:
  Expr *argument() const { return _argument; }
  Expr *_argument;
};

class ReturnStatement : public TerminateStatement
{
public:
  explicit ReturnStatement(Expr *arg) : TerminateStatement(TO_RETURN, arg) {}
  bool _isLambdaReturn = false;
};

class YieldStatement : public TerminateStatement
{
public:
  explicit YieldStatement(Expr *arg) : TerminateStatement(TO_YIELD, arg) {}
};

class ThrowStatement : public TerminateStatement
{
public:
  explicit ThrowStatement(Expr *arg) : TerminateStatement(TO_THROW, arg) {}
};

class JumpStatement : public Statement
{
protected:
  explicit JumpStatement(TreeOp op) : Statement(op) {}
};

class BreakStatement : public JumpStatement
{
public:
  BreakStatement() : JumpStatement(TO_BREAK) {}
};

class ContinueStatement : public JumpStatement
{
public:
  ContinueStatement() : JumpStatement(TO_CONTINUE) {}
};

class ExprStatement : public Statement
{
public:
  explicit ExprStatement(Expr *expr) : Statement(TO_EXPR_STMT), _expr(expr) {}
  Expr *expression() const { return _expr; }
  Expr *_expr;
};

class EmptyStatement : public Statement
{
public:
  EmptyStatement() : Statement(TO_EMPTY) {}
};

class DirectiveStmt : public Statement
{
public:
  DirectiveStmt(uint32_t setMask, uint32_t clearMask, bool changesDefault)
      : Statement(TO_DIRECTIVE), _setMask(setMask), _clearMask(clearMask), _changesDefault(changesDefault)
  {
  }
  uint32_t _setMask;
  uint32_t _clearMask;
  bool _changesDefault;
};

struct ImportedName
{
  const char *name;
  const char *alias;
  int32_t line;
  int32_t column;
};

class ImportStmt : public Statement
{
public:
  ImportStmt(Arena *arena, const char *moduleName, const char *alias)
      : Statement(TO_IMPORT), _arena(arena), _moduleName(moduleName), _alias(alias), _names(arena)
  {
  }
  Arena *_arena;
  const char *_moduleName;
  const char *_alias;
  int32_t _nameColumn = -1;
  int32_t _aliasColumn = -1;
  ArenaVector<ImportedName> _names;
};

// --- declarations ---

struct DocObject
{
  const char *_text = nullptr;
  const char *getDocString() const { return _text; }
  void setDocString(const char *text) { _text = text; }
};

class ValueDecl : public Decl
{
protected:
  ValueDecl(TreeOp op, const char *name, Expr *expr) : Decl(op), _name(name), _expr(expr) {}

public:
  const char *name() const { return _name; }
  Expr *expression() const { return _expr; }
  const char *_name;
  Expr *_expr;
};

class VarDecl : public ValueDecl
{
public:
  VarDecl(const char *name, Expr *init, bool assignable, bool destructured = false)
      : ValueDecl(TO_VAR, name, init), _isAssignable(assignable), _isDestructured(destructured)
  {
  }
  Expr *initializer() const { return _expr; }
  bool _isAssignable;
  bool _isDestructured;
};

class ParamDecl : public ValueDecl
{
public:
  ParamDecl(const char *name, Expr *defaultValue) : ValueDecl(TO_PARAM, name, defaultValue) {}
  bool hasDefaultValue() const { return _expr != nullptr; }
  bool _isVararg = false;
};

struct TableField
{
  Expr *key;
  Expr *value;
  uint32_t flags;
};

// Member flags of tables and classes.
#define TMF_STATIC 0x1
#define TMF_DYNAMIC_KEY 0x2
#define TMF_JSON_STYLE 0x4

class TableDecl : public Decl
{
protected:
  TableDecl(TreeOp op, Arena *arena) : Decl(op), _members(arena) {}

public:
  explicit TableDecl(Arena *arena) : Decl(TO_TABLE), _members(arena) {}
  void addMember(Expr *key, Expr *value, uint32_t flags) { _members.push_back({key, value, flags}); }
  DocObject _docObject;
  ArenaVector<TableField> _members;
};

class ClassDecl : public TableDecl
{
public:
  ClassDecl(Arena *arena, Expr *key, Expr *base) : TableDecl(TO_CLASS, arena), _keyExpr(key), _baseExpr(base) {}
  Expr *_keyExpr;
  Expr *_baseExpr;
};

class FunctionDecl : public Decl
{
protected:
  FunctionDecl(TreeOp op, Arena *arena, const char *name) : Decl(op), _arena(arena), _name(name), _parameters(arena) {}

public:
  FunctionDecl(Arena *arena, const char *name) : FunctionDecl(TO_FUNCTION, arena, name) {}
  void addParameter(ParamDecl *p) { _parameters.push_back(p); }
  void setBody(Block *body)
  {
    _body = body;
    body->setIsBody();
  }
  const char *name() const { return _name; }
  Block *body() const { return _body; }
  DocObject _docObject;
  Arena *_arena;
  const char *_name;
  ArenaVector<ParamDecl *> _parameters;
  Block *_body = nullptr;
  uint32_t _resultTypeMask = ~0u;
  bool _vararg = false;
  bool _lambda = false;
  bool _pure = false;
  bool _nodiscard = false;
  const char *_sourcename = nullptr;
  int32_t _hoistDepth = 0;
};

class ConstructorDecl : public FunctionDecl
{
public:
  ConstructorDecl(Arena *arena, const char *name) : FunctionDecl(TO_CONSTRUCTOR, arena, name) {}
};

class ConstDecl : public Decl
{
public:
  ConstDecl(const char *name, Expr *value, bool global) : Decl(TO_CONST), _name(name), _value(value), _isGlobal(global)
  {
  }
  const char *_name;
  Expr *_value;
  bool _isGlobal;
};

struct EnumMember
{
  const char *name;
  LiteralExpr *value;
};

class EnumDecl : public Decl
{
public:
  EnumDecl(Arena *arena, const char *name, bool global) : Decl(TO_ENUM), _members(arena), _name(name), _isGlobal(global)
  {
  }
  void addConst(const char *name, LiteralExpr *value) { _members.push_back({name, value}); }
  ArenaVector<EnumMember> _members;
  const char *_name;
  bool _isGlobal;
};

class DeclGroup : public Decl
{
protected:
  DeclGroup(TreeOp op, Arena *arena) : Decl(op), _decls(arena) {}

public:
  explicit DeclGroup(Arena *arena) : Decl(TO_DECL_GROUP), _decls(arena) {}
  void addDeclaration(VarDecl *d) { _decls.push_back((Decl *)d); }
  ArenaVector<Decl *> _decls;
};

enum DestructuringType
{
  DT_TABLE = 0,
  DT_ARRAY = 1,
};

class DestructuringDecl : public DeclGroup
{
public:
  DestructuringDecl(Arena *arena, DestructuringType pattern) : DeclGroup(TO_DESTRUCTURE, arena), _pattern(pattern) {}
  Expr *_expr = nullptr;
  DestructuringType _pattern;
};

// --- passes ---

class Visitor
{
public:
  virtual ~Visitor() = default;

  virtual void visitNode(Node *node) { node->visitChildren(this); }
  virtual void visitExpr(Expr *e) { visitNode(e); }
  virtual void visitUnExpr(UnExpr *e) { visitExpr(e); }
  virtual void visitCodeBlockExpr(CodeBlockExpr *e) { visitExpr(e); }
  virtual void visitBinExpr(BinExpr *e) { visitExpr(e); }
  virtual void visitTerExpr(TerExpr *e) { visitExpr(e); }
  virtual void visitCallExpr(CallExpr *e) { visitExpr(e); }
  virtual void visitId(Id *e) { visitExpr(e); }
  virtual void visitAccessExpr(AccessExpr *e) { visitExpr(e); }
  virtual void visitGetFieldExpr(GetFieldExpr *e) { visitAccessExpr(e); }
  virtual void visitSetFieldExpr(SetFieldExpr *e) { visitAccessExpr(e); }
  virtual void visitGetSlotExpr(GetSlotExpr *e) { visitAccessExpr(e); }
  virtual void visitSetSlotExpr(SetSlotExpr *e) { visitAccessExpr(e); }
  virtual void visitBaseExpr(BaseExpr *e) { visitExpr(e); }
  virtual void visitRootTableAccessExpr(RootTableAccessExpr *e) { visitExpr(e); }
  virtual void visitLiteralExpr(LiteralExpr *e) { visitExpr(e); }
  virtual void visitIncExpr(IncExpr *e) { visitExpr(e); }
  virtual void visitDeclExpr(DeclExpr *e) { visitExpr(e); }
  virtual void visitArrayExpr(ArrayExpr *e) { visitExpr(e); }
  virtual void visitCommaExpr(CommaExpr *e) { visitExpr(e); }
  virtual void visitExternalValueExpr(ExternalValueExpr *e) { visitExpr(e); }
  virtual void visitStmt(Statement *s) { visitNode(s); }
  virtual void visitBlock(Block *s) { visitStmt(s); }
  virtual void visitIfStatement(IfStatement *s) { visitStmt(s); }
  virtual void visitLoopStatement(LoopStatement *s) { visitStmt(s); }
  virtual void visitWhileStatement(WhileStatement *s) { visitLoopStatement(s); }
  virtual void visitDoWhileStatement(DoWhileStatement *s) { visitLoopStatement(s); }
  virtual void visitForStatement(ForStatement *s) { visitLoopStatement(s); }
  virtual void visitForeachStatement(ForeachStatement *s) { visitLoopStatement(s); }
  virtual void visitSwitchStatement(SwitchStatement *s) { visitStmt(s); }
  virtual void visitTryStatement(TryStatement *s) { visitStmt(s); }
  virtual void visitTerminateStatement(TerminateStatement *s) { visitStmt(s); }
  virtual void visitReturnStatement(ReturnStatement *s) { visitTerminateStatement(s); }
  virtual void visitYieldStatement(YieldStatement *s) { visitTerminateStatement(s); }
  virtual void visitThrowStatement(ThrowStatement *s) { visitTerminateStatement(s); }
  virtual void visitJumpStatement(JumpStatement *s) { visitStmt(s); }
  virtual void visitBreakStatement(BreakStatement *s) { visitJumpStatement(s); }
  virtual void visitContinueStatement(ContinueStatement *s) { visitJumpStatement(s); }
  virtual void visitExprStatement(ExprStatement *s) { visitStmt(s); }
  virtual void visitEmptyStatement(EmptyStatement *s) { visitStmt(s); }
  virtual void visitDecl(Decl *d) { visitStmt(d); }
  virtual void visitValueDecl(ValueDecl *d) { visitDecl(d); }
  virtual void visitVarDecl(VarDecl *d) { visitValueDecl(d); }
  virtual void visitParamDecl(ParamDecl *d) { visitValueDecl(d); }
  virtual void visitTableDecl(TableDecl *d) { visitDecl(d); }
  virtual void visitClassDecl(ClassDecl *d) { visitTableDecl(d); }
  virtual void visitFunctionDecl(FunctionDecl *d) { visitDecl(d); }
  virtual void visitConstructorDecl(ConstructorDecl *d) { visitFunctionDecl(d); }
  virtual void visitConstDecl(ConstDecl *d) { visitDecl(d); }
  virtual void visitEnumDecl(EnumDecl *d) { visitDecl(d); }
  virtual void visitDeclGroup(DeclGroup *d) { visitDecl(d); }
  virtual void visitDestructuringDecl(DestructuringDecl *d) { visitDecl(d); }
  virtual void visitDirectiveStatement(DirectiveStmt *s) { visitStmt(s); }
  virtual void visitImportStatement(ImportStmt *s) { visitStmt(s); }
};

class Transformer
{
public:
  virtual ~Transformer() = default;

  virtual Node *transformNode(Node *n)
  {
    n->transformChildren(this);
    return n;
  }
  virtual Expr *transformExpr(Expr *e) { return (Expr *)transformNode(e); }
  virtual Expr *transformUnExpr(UnExpr *e) { return transformExpr(e); }
  virtual Expr *transformCodeBlockExpr(CodeBlockExpr *e) { return transformExpr(e); }
  virtual Expr *transformBinExpr(BinExpr *e) { return transformExpr(e); }
  virtual Expr *transformTerExpr(TerExpr *e) { return transformExpr(e); }
  virtual Expr *transformCallExpr(CallExpr *e) { return transformExpr(e); }
  virtual Expr *transformId(Id *e) { return transformExpr(e); }
  virtual Expr *transformGetFieldExpr(GetFieldExpr *e) { return transformExpr(e); }
  virtual Expr *transformSetFieldExpr(SetFieldExpr *e) { return transformExpr(e); }
  virtual Expr *transformGetSlotExpr(GetSlotExpr *e) { return transformExpr(e); }
  virtual Expr *transformSetSlotExpr(SetSlotExpr *e) { return transformExpr(e); }
  virtual Expr *transformBaseExpr(BaseExpr *e) { return transformExpr(e); }
  virtual Expr *transformRootTableAccessExpr(RootTableAccessExpr *e) { return transformExpr(e); }
  virtual Expr *transformLiteralExpr(LiteralExpr *e) { return transformExpr(e); }
  virtual Expr *transformIncExpr(IncExpr *e) { return transformExpr(e); }
  virtual Expr *transformDeclExpr(DeclExpr *e) { return transformExpr(e); }
  virtual Expr *transformArrayExpr(ArrayExpr *e) { return transformExpr(e); }
  virtual Expr *transformCommaExpr(CommaExpr *e) { return transformExpr(e); }
  virtual Expr *transformExternalValueExpr(ExternalValueExpr *e) { return transformExpr(e); }
  virtual Statement *transformStmt(Statement *s) { return (Statement *)transformNode(s); }
  virtual Statement *transformBlock(Block *s) { return transformStmt(s); }
  virtual Statement *transformIfStatement(IfStatement *s) { return transformStmt(s); }
  virtual Statement *transformLoopStatement(LoopStatement *s) { return transformStmt(s); }
  virtual Statement *transformWhileStatement(WhileStatement *s) { return transformLoopStatement(s); }
  virtual Statement *transformDoWhileStatement(DoWhileStatement *s) { return transformLoopStatement(s); }
  virtual Statement *transformForStatement(ForStatement *s) { return transformLoopStatement(s); }
  virtual Statement *transformForeachStatement(ForeachStatement *s) { return transformLoopStatement(s); }
  virtual Statement *transformSwitchStatement(SwitchStatement *s) { return transformStmt(s); }
  virtual Statement *transformTryStatement(TryStatement *s) { return transformStmt(s); }
  virtual Statement *transformTerminateStatement(TerminateStatement *s) { return transformStmt(s); }
  virtual Statement *transformReturnStatement(ReturnStatement *s) { return transformTerminateStatement(s); }
  virtual Statement *transformYieldStatement(YieldStatement *s) { return transformTerminateStatement(s); }
  virtual Statement *transformThrowStatement(ThrowStatement *s) { return transformTerminateStatement(s); }
  virtual Statement *transformJumpStatement(JumpStatement *s) { return transformStmt(s); }
  virtual Statement *transformBreakStatement(BreakStatement *s) { return transformJumpStatement(s); }
  virtual Statement *transformContinueStatement(ContinueStatement *s) { return transformJumpStatement(s); }
  virtual Statement *transformExprStatement(ExprStatement *s) { return transformStmt(s); }
  virtual Statement *transformEmptyStatement(EmptyStatement *s) { return transformStmt(s); }
  virtual Decl *transformDecl(Decl *d) { return (Decl *)transformStmt(d); }
  virtual Decl *transformValueDecl(ValueDecl *d) { return transformDecl(d); }
  virtual Decl *transformVarDecl(VarDecl *d) { return transformValueDecl(d); }
  virtual Decl *transformParamDecl(ParamDecl *d) { return transformValueDecl(d); }
  virtual Decl *transformTableDecl(TableDecl *d) { return transformDecl(d); }
  virtual Decl *transformClassDecl(ClassDecl *d) { return transformTableDecl(d); }
  virtual Decl *transformFunctionDecl(FunctionDecl *d) { return transformDecl(d); }
  virtual Decl *transformConstructorDecl(ConstructorDecl *d) { return transformFunctionDecl(d); }
  virtual Decl *transformConstDecl(ConstDecl *d) { return transformDecl(d); }
  virtual Decl *transformEnumDecl(EnumDecl *d) { return transformDecl(d); }
  virtual Decl *transformDeclGroup(DeclGroup *d) { return transformDecl(d); }
  virtual Decl *transformDestructuringDecl(DestructuringDecl *d) { return transformDecl(d); }
};

template <typename F> void Node::forEachChild(F &&f)
{
  switch (_op)
  {
  case TO_BLOCK:
    for (Statement *s : static_cast<Block *>(this)->_statements) f(s);
    return;
  case TO_IF:
  {
    IfStatement *s = static_cast<IfStatement *>(this);
    f(s->_condition);
    f(s->_thenBranch);
    if (s->_elseBranch) f(s->_elseBranch);
    return;
  }
  case TO_WHILE:
  {
    WhileStatement *s = static_cast<WhileStatement *>(this);
    f(s->_condition);
    f(s->_body);
    return;
  }
  case TO_DOWHILE:
  {
    DoWhileStatement *s = static_cast<DoWhileStatement *>(this);
    f(s->_body);
    f(s->_condition);
    return;
  }
  case TO_FOR:
  {
    ForStatement *s = static_cast<ForStatement *>(this);
    if (s->_initializer) f(s->_initializer);
    if (s->_condition) f(s->_condition);
    if (s->_modifier) f(s->_modifier);
    f(s->_body);
    return;
  }
  case TO_FOREACH:
  {
    ForeachStatement *s = static_cast<ForeachStatement *>(this);
    if (s->_idx) f(s->_idx);
    f(s->_val);
    f(s->_container);
    f(s->_body);
    return;
  }
  case TO_SWITCH:
  {
    SwitchStatement *s = static_cast<SwitchStatement *>(this);
    f(s->_expr);
    for (SwitchCase &c : s->_cases)
    {
      f(c.value);
      f(c.stmt);
    }
    if (s->_defaultCase.stmt) f(s->_defaultCase.stmt);
    return;
  }
  case TO_RETURN:
  case TO_YIELD:
  case TO_THROW:
    if (Expr *arg = static_cast<TerminateStatement *>(this)->_argument) f(arg);
    return;
  case TO_TRY:
  {
    TryStatement *s = static_cast<TryStatement *>(this);
    f(s->_tryBody);
    f(s->_exceptionId);
    f(s->_catchBody);
    return;
  }
  case TO_EXPR_STMT:
    f(static_cast<ExprStatement *>(this)->_expr);
    return;
  case TO_COMMA:
    for (Expr *e : static_cast<CommaExpr *>(this)->_expressions) f(e);
    return;
  case TO_ARRAYEXPR:
    for (Expr *e : static_cast<ArrayExpr *>(this)->_elements) f(e);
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
    f(static_cast<UnExpr *>(this)->_operand);
    return;
  case TO_CODE_BLOCK_EXPR:
    f(static_cast<CodeBlockExpr *>(this)->_block);
    return;
  case TO_INC:
    f(static_cast<IncExpr *>(this)->_argument);
    return;
  case TO_DECL_EXPR:
    f(static_cast<DeclExpr *>(this)->_decl);
    return;
  case TO_GETFIELD:
    f(static_cast<GetFieldExpr *>(this)->_receiver);
    return;
  case TO_SETFIELD:
  {
    SetFieldExpr *e = static_cast<SetFieldExpr *>(this);
    f(e->_receiver);
    f(e->_value);
    return;
  }
  case TO_GETSLOT:
  {
    GetSlotExpr *e = static_cast<GetSlotExpr *>(this);
    f(e->_receiver);
    f(e->_key);
    return;
  }
  case TO_SETSLOT:
  {
    SetSlotExpr *e = static_cast<SetSlotExpr *>(this);
    f(e->_receiver);
    f(e->_key);
    f(e->_value);
    return;
  }
  case TO_CALL:
  {
    CallExpr *e = static_cast<CallExpr *>(this);
    f(e->_callee);
    for (Expr *a : e->_arguments) f(a);
    return;
  }
  case TO_TERNARY:
  {
    TerExpr *e = static_cast<TerExpr *>(this);
    f(e->_condition);
    f(e->_trueBranch);
    f(e->_falseBranch);
    return;
  }
  case TO_VAR:
  case TO_PARAM:
    if (Expr *e = static_cast<ValueDecl *>(this)->_expr) f(e);
    return;
  case TO_CONST:
    f(static_cast<ConstDecl *>(this)->_value);
    return;
  case TO_DECL_GROUP:
    for (Decl *d : static_cast<DeclGroup *>(this)->_decls) f(d);
    return;
  case TO_DESTRUCTURE:
  {
    DestructuringDecl *d = static_cast<DestructuringDecl *>(this);
    for (Decl *v : d->_decls) f(v);
    f(d->_expr);
    return;
  }
  case TO_FUNCTION:
  case TO_CONSTRUCTOR:
  {
    FunctionDecl *fd = static_cast<FunctionDecl *>(this);
    for (ParamDecl *p : fd->_parameters) f(p);
    f(fd->_body);
    return;
  }
  case TO_CLASS:
  {
    ClassDecl *c = static_cast<ClassDecl *>(this);
    if (c->_keyExpr) f(c->_keyExpr);
    if (c->_baseExpr) f(c->_baseExpr);
    for (TableField &m : c->_members)
    {
      f(m.key);
      f(m.value);
    }
    return;
  }
  case TO_TABLE:
    for (TableField &m : static_cast<TableDecl *>(this)->_members)
    {
      f(m.key);
      f(m.value);
    }
    return;
  default:
    if (_op >= TO_NULLC && _op <= TO_MODEQ)
    {
      BinExpr *e = static_cast<BinExpr *>(this);
      f(e->_left);
      f(e->_right);
    }
    return;
  }
}

template <typename V> void Node::visit(V *visitor)
{
  switch (_op)
  {
  case TO_BLOCK:
    visitor->visitBlock(static_cast<Block *>(this));
    return;
  case TO_IF:
    visitor->visitIfStatement(static_cast<IfStatement *>(this));
    return;
  case TO_WHILE:
    visitor->visitWhileStatement(static_cast<WhileStatement *>(this));
    return;
  case TO_DOWHILE:
    visitor->visitDoWhileStatement(static_cast<DoWhileStatement *>(this));
    return;
  case TO_FOR:
    visitor->visitForStatement(static_cast<ForStatement *>(this));
    return;
  case TO_FOREACH:
    visitor->visitForeachStatement(static_cast<ForeachStatement *>(this));
    return;
  case TO_SWITCH:
    visitor->visitSwitchStatement(static_cast<SwitchStatement *>(this));
    return;
  case TO_RETURN:
    visitor->visitReturnStatement(static_cast<ReturnStatement *>(this));
    return;
  case TO_YIELD:
    visitor->visitYieldStatement(static_cast<YieldStatement *>(this));
    return;
  case TO_THROW:
    visitor->visitThrowStatement(static_cast<ThrowStatement *>(this));
    return;
  case TO_TRY:
    visitor->visitTryStatement(static_cast<TryStatement *>(this));
    return;
  case TO_BREAK:
    visitor->visitBreakStatement(static_cast<BreakStatement *>(this));
    return;
  case TO_CONTINUE:
    visitor->visitContinueStatement(static_cast<ContinueStatement *>(this));
    return;
  case TO_EXPR_STMT:
    visitor->visitExprStatement(static_cast<ExprStatement *>(this));
    return;
  case TO_EMPTY:
    visitor->visitEmptyStatement(static_cast<EmptyStatement *>(this));
    return;
  case TO_DIRECTIVE:
    visitor->visitDirectiveStatement(static_cast<DirectiveStmt *>(this));
    return;
  case TO_IMPORT:
    visitor->visitImportStatement(static_cast<ImportStmt *>(this));
    return;
  case TO_ID:
    visitor->visitId(static_cast<Id *>(this));
    return;
  case TO_COMMA:
    visitor->visitCommaExpr(static_cast<CommaExpr *>(this));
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
    visitor->visitUnExpr(static_cast<UnExpr *>(this));
    return;
  case TO_CODE_BLOCK_EXPR:
    visitor->visitCodeBlockExpr(static_cast<CodeBlockExpr *>(this));
    return;
  case TO_LITERAL:
    visitor->visitLiteralExpr(static_cast<LiteralExpr *>(this));
    return;
  case TO_BASE:
    visitor->visitBaseExpr(static_cast<BaseExpr *>(this));
    return;
  case TO_ROOT_TABLE_ACCESS:
    visitor->visitRootTableAccessExpr(static_cast<RootTableAccessExpr *>(this));
    return;
  case TO_INC:
    visitor->visitIncExpr(static_cast<IncExpr *>(this));
    return;
  case TO_DECL_EXPR:
    visitor->visitDeclExpr(static_cast<DeclExpr *>(this));
    return;
  case TO_ARRAYEXPR:
    visitor->visitArrayExpr(static_cast<ArrayExpr *>(this));
    return;
  case TO_GETFIELD:
    visitor->visitGetFieldExpr(static_cast<GetFieldExpr *>(this));
    return;
  case TO_SETFIELD:
    visitor->visitSetFieldExpr(static_cast<SetFieldExpr *>(this));
    return;
  case TO_GETSLOT:
    visitor->visitGetSlotExpr(static_cast<GetSlotExpr *>(this));
    return;
  case TO_SETSLOT:
    visitor->visitSetSlotExpr(static_cast<SetSlotExpr *>(this));
    return;
  case TO_CALL:
    visitor->visitCallExpr(static_cast<CallExpr *>(this));
    return;
  case TO_TERNARY:
    visitor->visitTerExpr(static_cast<TerExpr *>(this));
    return;
  case TO_EXTERNAL_VALUE:
    visitor->visitExternalValueExpr(static_cast<ExternalValueExpr *>(this));
    return;
  case TO_VAR:
    visitor->visitVarDecl(static_cast<VarDecl *>(this));
    return;
  case TO_PARAM:
    visitor->visitParamDecl(static_cast<ParamDecl *>(this));
    return;
  case TO_CONST:
    visitor->visitConstDecl(static_cast<ConstDecl *>(this));
    return;
  case TO_DECL_GROUP:
    visitor->visitDeclGroup(static_cast<DeclGroup *>(this));
    return;
  case TO_DESTRUCTURE:
    visitor->visitDestructuringDecl(static_cast<DestructuringDecl *>(this));
    return;
  case TO_FUNCTION:
    visitor->visitFunctionDecl(static_cast<FunctionDecl *>(this));
    return;
  case TO_CONSTRUCTOR:
    visitor->visitConstructorDecl(static_cast<ConstructorDecl *>(this));
    return;
  case TO_CLASS:
    visitor->visitClassDecl(static_cast<ClassDecl *>(this));
    return;
  case TO_ENUM:
    visitor->visitEnumDecl(static_cast<EnumDecl *>(this));
    return;
  case TO_TABLE:
    visitor->visitTableDecl(static_cast<TableDecl *>(this));
    return;
  default:
    if (_op >= TO_NULLC && _op <= TO_MODEQ) visitor->visitBinExpr(static_cast<BinExpr *>(this));
    return;
  }
}

template <typename T> Node *Node::transform(T *transformer)
{
  switch (_op)
  {
  case TO_BLOCK:
    return transformer->transformBlock(static_cast<Block *>(this));
  case TO_IF:
    return transformer->transformIfStatement(static_cast<IfStatement *>(this));
  case TO_WHILE:
    return transformer->transformWhileStatement(static_cast<WhileStatement *>(this));
  case TO_DOWHILE:
    return transformer->transformDoWhileStatement(static_cast<DoWhileStatement *>(this));
  case TO_FOR:
    return transformer->transformForStatement(static_cast<ForStatement *>(this));
  case TO_FOREACH:
    return transformer->transformForeachStatement(static_cast<ForeachStatement *>(this));
  case TO_SWITCH:
    return transformer->transformSwitchStatement(static_cast<SwitchStatement *>(this));
  case TO_RETURN:
    return transformer->transformReturnStatement(static_cast<ReturnStatement *>(this));
  case TO_YIELD:
    return transformer->transformYieldStatement(static_cast<YieldStatement *>(this));
  case TO_THROW:
    return transformer->transformThrowStatement(static_cast<ThrowStatement *>(this));
  case TO_TRY:
    return transformer->transformTryStatement(static_cast<TryStatement *>(this));
  case TO_BREAK:
    return transformer->transformBreakStatement(static_cast<BreakStatement *>(this));
  case TO_CONTINUE:
    return transformer->transformContinueStatement(static_cast<ContinueStatement *>(this));
  case TO_EXPR_STMT:
    return transformer->transformExprStatement(static_cast<ExprStatement *>(this));
  case TO_EMPTY:
    return transformer->transformEmptyStatement(static_cast<EmptyStatement *>(this));
  case TO_DIRECTIVE:
  case TO_IMPORT:
    return this;
  case TO_ID:
    return transformer->transformId(static_cast<Id *>(this));
  case TO_COMMA:
    return transformer->transformCommaExpr(static_cast<CommaExpr *>(this));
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
    return transformer->transformUnExpr(static_cast<UnExpr *>(this));
  case TO_CODE_BLOCK_EXPR:
    return transformer->transformCodeBlockExpr(static_cast<CodeBlockExpr *>(this));
  case TO_LITERAL:
    return transformer->transformLiteralExpr(static_cast<LiteralExpr *>(this));
  case TO_BASE:
    return transformer->transformBaseExpr(static_cast<BaseExpr *>(this));
  case TO_ROOT_TABLE_ACCESS:
    return transformer->transformRootTableAccessExpr(static_cast<RootTableAccessExpr *>(this));
  case TO_INC:
    return transformer->transformIncExpr(static_cast<IncExpr *>(this));
  case TO_DECL_EXPR:
    return transformer->transformDeclExpr(static_cast<DeclExpr *>(this));
  case TO_ARRAYEXPR:
    return transformer->transformArrayExpr(static_cast<ArrayExpr *>(this));
  case TO_GETFIELD:
    return transformer->transformGetFieldExpr(static_cast<GetFieldExpr *>(this));
  case TO_SETFIELD:
    return transformer->transformSetFieldExpr(static_cast<SetFieldExpr *>(this));
  case TO_GETSLOT:
    return transformer->transformGetSlotExpr(static_cast<GetSlotExpr *>(this));
  case TO_SETSLOT:
    return transformer->transformSetSlotExpr(static_cast<SetSlotExpr *>(this));
  case TO_CALL:
    return transformer->transformCallExpr(static_cast<CallExpr *>(this));
  case TO_TERNARY:
    return transformer->transformTerExpr(static_cast<TerExpr *>(this));
  case TO_EXTERNAL_VALUE:
    return transformer->transformExternalValueExpr(static_cast<ExternalValueExpr *>(this));
  case TO_VAR:
    return transformer->transformVarDecl(static_cast<VarDecl *>(this));
  case TO_PARAM:
    return transformer->transformParamDecl(static_cast<ParamDecl *>(this));
  case TO_CONST:
    return transformer->transformConstDecl(static_cast<ConstDecl *>(this));
  case TO_DECL_GROUP:
    return transformer->transformDeclGroup(static_cast<DeclGroup *>(this));
  case TO_DESTRUCTURE:
    return transformer->transformDestructuringDecl(static_cast<DestructuringDecl *>(this));
  case TO_FUNCTION:
    return transformer->transformFunctionDecl(static_cast<FunctionDecl *>(this));
  case TO_CONSTRUCTOR:
    return transformer->transformConstructorDecl(static_cast<ConstructorDecl *>(this));
  case TO_CLASS:
    return transformer->transformClassDecl(static_cast<ClassDecl *>(this));
  case TO_ENUM:
    return transformer->transformEnumDecl(static_cast<EnumDecl *>(this));
  case TO_TABLE:
    return transformer->transformTableDecl(static_cast<TableDecl *>(this));
  default:
    if (_op >= TO_NULLC && _op <= TO_MODEQ) return transformer->transformBinExpr(static_cast<BinExpr *>(this));
    sq_ast_check_failed("0 && \"Unknown tree type\"");
  }
}

} // namespace SQCompilation
