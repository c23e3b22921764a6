// The syntax tree: tree operations, node classes in an arena, the visitor and transformer interfaces, and the
// field walks derived from the node table (astnodes.h).
#pragma once

#include "arena.h"
#include "astnodes.h"

#include <sqobject.h>

#include <type_traits>

namespace SQCompilation
{

// The order is part of the contract: Node's range tests compare against it. Statements come first
// (0 to 16), then STATEMENT_MARK (17), expressions (18 to 73), EXPR_MARK (74), declarations (75 to
// 84) and DECLARATION_MARK (85). A new operation must go inside its group, and binary and access
// operations must stay contiguous. Each user defines DEF_TREE_OP before expanding the list.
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
// Pasting onto the prefix is what makes 3CMP usable, since an identifier cannot begin with a
// digit: it becomes TO_3CMP.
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
// Stays active in every build, as no build macro switches it off. The condition is evaluated once,
// and the text is passed separately, so it has to be kept in step with the condition by hand. The
// do/while form makes the macro a single statement after an unbraced if.
#define AST_CHECK(cond, text)                                                                                          \
  do                                                                                                                   \
  {                                                                                                                    \
    if (__builtin_expect(!(cond), 0)) sq_ast_check_failed(text);                                                       \
  } while (0)

class Visitor;
class Transformer;

// Node's checked downcasts return pointers to these classes, which are defined further down and
// themselves derive from Node.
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

// Common part of every tree node: its operation, source range and dispatch. The operation, not the
// virtual table, selects the class in visit, transform and the field walks, so a node must carry
// an operation that belongs to its real class; otherwise the static casts there read foreign
// memory.
class Node : public ArenaObj
{
protected:
  explicit Node(TreeOp op) : _op(op) {}

public:
  TreeOp op() const { return _op; }

  // Covers 18 to 73; the mark at 74 is excluded, so a mark is neither an expression, a statement
  // nor a declaration.
  bool isExpression() const { return TO_ID <= _op && _op < TO_EXPR_MARK; }
  // False for declarations even though Decl derives from Statement; asStatement therefore tests
  // both predicates.
  bool isStatement() const { return _op < TO_STATEMENT_MARK; }
  bool isDeclaration() const { return TO_EXPR_MARK < _op && _op < TO_DECLARATION_MARK; }
  // Depends on GETFIELD, SETFIELD, GETSLOT and SETSLOT staying adjacent in TREE_OPS (67 to 70).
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
  // Copies only the start pair, so a node can begin where one child begins and end where another
  // ends, as BinExpr does.
  void copyStart(const Node *n) { setStart(n->lineStart, n->columnStart); }
  void copyEnd(const Node *n) { setEnd(n->lineEnd, n->columnEnd); }

  // A value of -1 means that the position has not been set. Only the constructors of UnExpr and
  // BinExpr derive positions from their operands; for other nodes the builder has to set them.
  int32_t lineStart = -1;
  int32_t columnStart = -1;
  int32_t lineEnd = -1;
  int32_t columnEnd = -1;

protected:
  // Must keep naming the class the object was built as: changing it to an operation of another
  // class would misdirect every dispatch on this node.
  TreeOp _op;

public:
  // Set by the parser on an expression or statement whose subtree holds no declaration, function, class, table or
  // code block.
  bool declarationFree = false;
};

// Adds no data. It gives expressions a static type of their own, so that a field declared as Expr
// * accepts no statement without a cast.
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

// Deriving from Statement lets a declaration stand directly in a block's statement list. Where an
// expression is required it has to be wrapped in a DeclExpr.
class Decl : public Statement
{
protected:
  explicit Decl(TreeOp op) : Statement(op) {}

public:
  // Starts with all 32 bits set, so a mask that nobody narrows excludes no bit.
  uint32_t _typeMask = ~0u;
};

// --- expressions ---

class Id : public Expr
{
public:
  // Computes the hash from the text at construction; the pointer is stored without copying the
  // characters, so they must outlive the node.
  explicit Id(const char *name) : Expr(TO_ID), _name(name), _nameHash(hashName(name)) {}
  // A name whose hashName the caller already knows.
  Id(const char *name, uint32_t nameHash) : Expr(TO_ID), _name(name), _nameHash(nameHash) {}
  const char *name() const { return _name; }
  // h = h * 31 + c over the name's characters taken as signed chars, in 32-bit wrapping arithmetic (the hash the
  // static analyzer's symbol tables use); 0 for no name.
  static uint32_t hashName(const char *name)
  {
    uint32_t h = 0;
    // For "ab" the steps are 0 * 31 + 97 = 97, then 97 * 31 + 98 = 3105. The signed char cast
    // makes bytes from 0x80 up negative on every platform: 0xE9 adds -23, which wraps modulo 2^32.
    // Without it the result would depend on whether plain char is signed.
    for (; name && *name; name++) h = h * 31u + uint32_t(int32_t((signed char)*name));
    return h;
  }
  const char *_name;
  // Code that replaces _name must recompute this as well, since nothing links the two fields after
  // construction.
  uint32_t _nameHash; // hashName(_name)
};

class UnExpr : public Expr
{
public:
  // The operand must not be null, as its end position is read here. The start stays at -1 for the
  // builder to set, because a prefix operator begins before its operand.
  UnExpr(TreeOp op, Expr *operand) : Expr(op), _operand(operand) { copyEnd(operand); }
  Expr *argument() const { return _operand; }
  Expr *_operand;
};

class BinExpr : public Expr
{
public:
  // Both operands must be non-null. The node spans from the start of the left one to the end of
  // the right one, so operands whose positions are still -1 pass that on; set theirs first.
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
  // Copies no positions from the three parts, unlike the BinExpr constructor, so the range remains
  // -1 until it is set.
  TerExpr(Expr *c, Expr *t, Expr *f) : Expr(TO_TERNARY), _condition(c), _trueBranch(t), _falseBranch(f) {}
  Expr *_condition;
  Expr *_trueBranch;
  Expr *_falseBranch;
};

// A call with its arguments in the order they were added. The arena given to the constructor
// supplies the argument list's storage and must outlive the node, but it is not where the node
// itself is placed: that is decided by the arena passed to operator new.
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

// Shared part of the four member accesses, two by field name and two by key expression. Its
// constructor is protected, so a tree holds only the concrete read and write classes.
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

// The field is fixed text and not a child node, so walks over children meet the receiver but not
// the name. The text is referenced, not copied.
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

// A write keeps receiver, name and value in one node. asFieldAccessExpr accepts it as well as a
// read, so code using that cast must check op() where the difference matters.
class SetFieldExpr : public FieldAccessExpr
{
public:
  SetFieldExpr(Expr *receiver, const char *field, Expr *value, bool nullable)
      : FieldAccessExpr(TO_SETFIELD, receiver, field, nullable), _value(value)
  {
  }
  Expr *_value;
};

// Unlike a field access, the key is an expression of its own and can hold a whole subtree.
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

// asGetSlot rejects this class, since it tests for TO_GETSLOT alone; asAccessExpr accepts both
// slot classes.
class SetSlotExpr : public SlotAccessExpr
{
public:
  SetSlotExpr(Expr *receiver, Expr *key, Expr *value, bool nullable)
      : SlotAccessExpr(TO_SETSLOT, receiver, key, nullable), _value(value)
  {
  }
  Expr *_value;
};

// Carries no operand: the operation alone says everything, and only the source position
// distinguishes two such nodes.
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

// A constant as a tagged union: _kind tells which member of _v was written, and each reader ends
// the program when asked for another kind. Call kind() before choosing a reader.
class LiteralExpr : public Expr
{
public:
  LiteralExpr() : Expr(TO_LITERAL), _kind(LK_NULL) { _v.raw = 0; }
  // A string of len bytes; an escaped zero byte inside stays part of it.
  LiteralExpr(const char *s, size_t len) : Expr(TO_LITERAL), _kind(LK_STRING), _strLen(len) { _v.s = s; }
  explicit LiteralExpr(SQInteger i) : Expr(TO_LITERAL), _kind(LK_INT) { _v.i = i; }
  explicit LiteralExpr(SQFloat f) : Expr(TO_LITERAL), _kind(LK_FLOAT)
  {
    // Clears all 64 bits before storing the value, so that any bytes the float does not cover are
    // zero and equal floats give equal raw words. The order matters: clearing afterwards would
    // erase the value.
    _v.raw = 0;
    _v.f = f;
  }
  // A string must be given together with its length: a lone char pointer would convert to bool and
  // select this constructor.
  explicit LiteralExpr(bool b) : Expr(TO_LITERAL), _kind(LK_BOOL)
  {
    // A bool covers one byte, so without this store the other seven bytes of raw would be
    // indeterminate.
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
    // Checked like the text itself, so the length of a number cannot be mistaken for that of an
    // empty string. Use it instead of searching for the terminator, because the text may contain
    // zero bytes.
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
  // Needs no check, as the null constant has no payload to read; it may be asked of any literal.
  bool null() const { return _kind == LK_NULL; }

  LiteralKind _kind;
  union
  {
    const char *s;
    SQInteger i;
    SQFloat f;
    bool b;
    // Overlays the whole union, which allows the payload to be cleared or read as one 64-bit word
    // whatever the kind.
    uint64_t raw;
  } _v;
  size_t _strLen = 0;
};

enum IncForm
{
  IF_PREFIX = 0,
  IF_POSTFIX = 1,
};

// One class serves both the prefix and the postfix form; the form is kept as data because both
// share the operation TO_INC. The step is signed, so one node kind can count in either direction.
class IncExpr : public Expr
{
public:
  IncExpr(Expr *arg, int32_t diff, IncForm form) : Expr(TO_INC), _form(form), _diff(diff), _argument(arg) {}
  Expr *argument() const { return _argument; }
  IncForm _form;
  int32_t _diff;
  Expr *_argument;
};

// Lets a declaration appear in an expression's place. A Decl put there directly would fail
// asExpression, because its operation lies above TO_EXPR_MARK.
class DeclExpr : public Expr
{
public:
  explicit DeclExpr(Decl *decl) : Expr(TO_DECL_EXPR), _decl(decl) {}
  Decl *declaration() const { return _decl; }
  Decl *_decl;
};

// Elements keep the order in which addValue received them. The list grows in the given arena,
// which must outlive the node.
class ArrayExpr : public Expr
{
public:
  explicit ArrayExpr(Arena *arena) : Expr(TO_ARRAYEXPR), _elements(arena) {}
  void addValue(Expr *v) { _elements.push_back(v); }
  ArenaVector<Expr *> _elements;
};

// Holds any number of expressions in one flat list instead of nesting pairs, so it has no left and
// right side and must not be treated as a BinExpr.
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
  // Only stores the block. Marking it as an expression block is a separate setIsExprBlock call.
  explicit CodeBlockExpr(Block *block) : Expr(TO_CODE_BLOCK_EXPR), _block(block) {}
  Block *block() const { return _block; }
  Block *_block;
};

// Keeps its value in an SQObjectPtr, Squirrel's counted reference, so the node holds a reference
// of its own instead of borrowing the caller's. value() returns a reference to that member and is
// valid only while the node exists.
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
  // The root flag can be given only here; the body and expression-block flags start false and are
  // raised later by their setters. The setters only raise a flag, they never lower it.
  explicit Block(Arena *arena, bool isRoot = false) : Statement(TO_BLOCK), _statements(arena), _isRoot(isRoot) {}
  void addStatement(Statement *stmt)
  {
    // A null entry would crash later in a walk, far from its cause, because list walks do not test
    // their elements.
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

// Uses TO_BLOCK like any other block, so visitors receive it through visitBlock; isRoot() is the
// way to tell it apart.
class RootBlock : public Block
{
public:
  explicit RootBlock(Arena *arena) : Block(arena, true) {}
};

// The constructor stores its three parts unchecked. Whether a part may be null is settled by the
// node table: a walk tests a field listed with AST_OPTIONAL and not one listed with AST_CHILD.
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

// The four loop kinds share their body here. A visitor can handle them together in
// visitLoopStatement, which the four specific operations call by default.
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

// Takes the body before the condition, as in the source, whereas WhileStatement takes the
// condition first.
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
  // Typed as a plain Node because an initializer may be either an expression or a declaration,
  // which have no closer common base.
  Node *_initializer;
  Expr *_condition;
  Expr *_modifier;
};

// The loop variables are complete VarDecl nodes, so a visitor meets them through visitVarDecl like
// other variables.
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

// A plain pair without operation or position. It cannot be visited itself; walks take its two
// nodes through their cases operation.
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
    // A second default ends the program. The test looks at the stored statement, so the argument
    // must not be null if a later duplicate is to be noticed.
    AST_CHECK(_defaultCase.stmt == nullptr, "_defaultCase.stmt == nullptr");
    _defaultCase.stmt = stmt;
  }
  Expr *_expr;
  ArenaVector<SwitchCase> _cases;
  // Kept apart from _cases, so its position among the other cases is not recorded here. Its value
  // stays null, and a null stmt means that the switch has no default.
  SwitchCase _defaultCase = {nullptr, nullptr};
};

// The caught name is an Id node and not a VarDecl, so a visitor that collects variables in
// visitVarDecl does not see it there.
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

// Common base of return, yield and throw, which differ in operation but share the single argument.
// All three reach visitTerminateStatement by default.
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
  // Off unless the builder sets it after construction; the constructor takes only the argument.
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

// Groups break and continue, which have neither children nor data of their own.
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

// Wraps an expression so that it can stand in a statement list; asStatement on the bare expression
// would end the program.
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

// Carries two bit masks and a flag but no child nodes. The transformer interface has no operation
// for it, so a rewrite returns the same object.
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

// Not a node: the entry carries its own line and column because it has no Node positions. Its
// texts are referenced, not copied.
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
  // Both columns start at -1, meaning not set, and are filled in after construction. They are
  // separate from the node's own range.
  int32_t _nameColumn = -1;
  int32_t _aliasColumn = -1;
  // Entries are plain values held in arena storage; adding one may move the others, so do not keep
  // a pointer to an entry while the list is still growing.
  ArenaVector<ImportedName> _names;
};

// --- declarations ---

struct DocObject
{
  // Null until a text is set. The pointer is kept as given, so the text must live as long as its
  // owner.
  const char *_text = nullptr;
  const char *getDocString() const { return _text; }
  void setDocString(const char *text) { _text = text; }
};

// Name and expression shared by variables and parameters. The same _expr slot is a variable's
// initializer and a parameter's default value, so code handling both through this class must not
// assume one meaning.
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
  // Fixed by the constructor's required argument, so each place that builds a variable has to
  // decide it; only the destructured flag has a default.
  bool _isAssignable;
  bool _isDestructured;
};

class ParamDecl : public ValueDecl
{
public:
  ParamDecl(const char *name, Expr *defaultValue) : ValueDecl(TO_PARAM, name, defaultValue) {}
  // A null expression is how the lack of a default is represented; a default that is the null
  // constant is a LiteralExpr and still counts as present.
  bool hasDefaultValue() const { return _expr != nullptr; }
  // Independent of FunctionDecl::_vararg: addParameter does not carry this flag over, and setting
  // one leaves the other unchanged.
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
// The flags are separate bits and may be combined: a static member with a dynamic key has 0x1 |
// 0x2 = 0x3. Test them with a mask, not by equality.
#define TMF_DYNAMIC_KEY 0x2
#define TMF_JSON_STYLE 0x4

// Members are kept in the order added, without looking for equal keys. The protected constructor
// lets ClassDecl reuse the list under its own operation; the public one fixes TO_TABLE.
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

// A class is a table with a key and a base expression, so code written for TableDecl works on its
// members too. visitClassDecl calls visitTableDecl by default; override it when the two must be
// told apart.
class ClassDecl : public TableDecl
{
public:
  ClassDecl(Arena *arena, Expr *key, Expr *base) : TableDecl(TO_CLASS, arena), _keyExpr(key), _baseExpr(base) {}
  Expr *_keyExpr;
  Expr *_baseExpr;
};

// A function under construction is filled in steps: the constructor gives the arena and name, then
// addParameter and setBody supply the rest. The parameter list stays in call order, and the
// remaining fields keep their defaults until assigned.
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
    // The body must not be null. Marking it here means a builder using setBody need not do so;
    // assigning _body directly would skip the mark.
    body->setIsBody();
  }
  const char *name() const { return _name; }
  Block *body() const { return _body; }
  DocObject _docObject;
  Arena *_arena;
  const char *_name;
  ArenaVector<ParamDecl *> _parameters;
  // Null until setBody is called, so a function must be given its body before it is handed to code
  // that reads it.
  Block *_body = nullptr;
  // All bits set, as with Decl::_typeMask, but this mask concerns the result and is stored
  // separately from the declaration's own.
  uint32_t _resultTypeMask = ~0u;
  bool _vararg = false;
  bool _lambda = false;
  bool _pure = false;
  bool _nodiscard = false;
  const char *_sourcename = nullptr;
  int32_t _hoistDepth = 0;
};

// Differs from a function only in its operation. Visitors see it through visitConstructorDecl,
// which falls back to visitFunctionDecl.
class ConstructorDecl : public FunctionDecl
{
public:
  ConstructorDecl(Arena *arena, const char *name) : FunctionDecl(TO_CONSTRUCTOR, arena, name) {}
};

// Derives from Decl and not from ValueDecl although it too has a name and a value, so
// visitValueDecl does not receive constants.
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

// The value must be a literal node, so the type rules out an arbitrary expression. The entry
// itself is no node and has no position of its own.
struct EnumMember
{
  const char *name;
  LiteralExpr *value;
};

// Members keep their order of addition, and addConst does not check for a repeated name.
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
  // Only variables can be added, while the list is typed by the base class Decl; readers that need
  // a variable have to go through asVarDecl.
  void addDeclaration(VarDecl *d) { _decls.push_back((Decl *)d); }
  ArenaVector<Decl *> _decls;
};

enum DestructuringType
{
  DT_TABLE = 0,
  DT_ARRAY = 1,
};

// Inherits the list of variables from DeclGroup and adds the source expression and the pattern
// kind. The default visitor and transformer operations go directly to the general declaration
// ones, so an override of visitDeclGroup does not catch this class.
class DestructuringDecl : public DeclGroup
{
public:
  DestructuringDecl(Arena *arena, DestructuringType pattern) : DeclGroup(TO_DESTRUCTURE, arena), _pattern(pattern) {}
  // Not a constructor argument: it stays null until the builder assigns it.
  Expr *_expr = nullptr;
  DestructuringType _pattern;
};

// --- passes ---

class Visitor
{
public:
  virtual ~Visitor() = default;

  // End of every default chain and the only default that descends. A while loop, for instance,
  // goes from visitWhileStatement to visitLoopStatement, visitStmt and here. An override at any
  // step that does not call its base version, or visitChildren, therefore leaves the subtree below
  // unvisited.
  virtual void visitNode(Node *node) { node->visitChildren(this); }
  virtual void visitExpr(Expr *e) { visitNode(e); }
  virtual void visitUnExpr(UnExpr *e) { visitExpr(e); }
  virtual void visitCodeBlockExpr(CodeBlockExpr *e) { visitExpr(e); }
  virtual void visitBinExpr(BinExpr *e) { visitExpr(e); }
  virtual void visitTerExpr(TerExpr *e) { visitExpr(e); }
  virtual void visitCallExpr(CallExpr *e) { visitExpr(e); }
  virtual void visitId(Id *e) { visitExpr(e); }
  // The two field and two slot operations all lead here; there are no intermediate steps for
  // FieldAccessExpr or SlotAccessExpr.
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
  // Skips visitDeclGroup despite the class hierarchy, so a pass that treats both kinds alike has
  // to override both operations.
  virtual void visitDestructuringDecl(DestructuringDecl *d) { visitDecl(d); }
  virtual void visitDirectiveStatement(DirectiveStmt *s) { visitStmt(s); }
  virtual void visitImportStatement(ImportStmt *s) { visitStmt(s); }
};

// Base of rewriting passes. Each operation returns the node to store in the parent's field, either
// the one received or a replacement, and defaults run from the specific kind to the general one.
// The root has no parent field, so its result must be taken from the outer transform call.
class Transformer
{
public:
  virtual ~Transformer() = default;

  virtual Node *transformNode(Node *n)
  {
    // The children are replaced first, in place, and then the same node is returned. An override
    // that calls its base version before its own work therefore sees children that are already
    // rewritten.
    n->transformChildren(this);
    return n;
  }
  // The cast is unchecked, so an override of transformNode must return an expression for an
  // expression. When the node is a child, rewrite then tests the kind its place requires.
  virtual Expr *transformExpr(Expr *e) { return (Expr *)transformNode(e); }
  virtual Expr *transformUnExpr(UnExpr *e) { return transformExpr(e); }
  virtual Expr *transformCodeBlockExpr(CodeBlockExpr *e) { return transformExpr(e); }
  virtual Expr *transformBinExpr(BinExpr *e) { return transformExpr(e); }
  virtual Expr *transformTerExpr(TerExpr *e) { return transformExpr(e); }
  virtual Expr *transformCallExpr(CallExpr *e) { return transformExpr(e); }
  virtual Expr *transformId(Id *e) { return transformExpr(e); }
  // Goes straight to transformExpr: unlike Visitor, this interface has no shared operation for the
  // access kinds.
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
  // Passes through transformStmt, so an override of that operation also receives declarations and
  // must return a declaration for each of them.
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

// The kinds that the transformer interface has no operation for: a rewrite leaves them as they are.
template <class N> inline constexpr bool hasTransformOperation = true;
// Node::transform reads this at compile time and discards the call, which would otherwise name an
// operation that Transformer does not declare.
template <> inline constexpr bool hasTransformOperation<DirectiveStmt> = false;
template <> inline constexpr bool hasTransformOperation<ImportStmt> = false;

// What a rewrite must return in a child's place (the Place of AST_CHILD and the other child fields).
enum class AstPlace
{
  Expr,      // an expression
  Stmt,      // a statement or a declaration
  Decl,      // a declaration
  Id,        // an identifier
  VarDecl,   // a variable declaration
  ParamDecl, // a parameter
  CodeBlock, // a block (the body of a code-block expression)
  Body,      // a block, marked as a function body again
  Node,      // any node, unchecked
};
// Turns a place into a type, so that it can be passed as an ordinary argument and still be chosen
// by if constexpr; the argument carries no run-time data.
template <AstPlace P> using AstPlaceTag = std::integral_constant<AstPlace, P>;

// The derived walks fold their field operations into each kind's case, as a hand-written switch would have them:
// the dispatch, the field enumerations and the hot walks' operations are inlined always where the build
// optimizes, and stay calls in an unoptimized build.
#ifdef __OPTIMIZE__
#define AST_INLINE __attribute__((always_inline)) inline
#else
// Without forced inlining here an unoptimized build keeps separate frames for these functions.
#define AST_INLINE inline
#endif

// Calls w.kind(n) with n as a pointer to the class of its kind (to const when n is), or with n itself for a mark
// or an unknown operation; answers what w.kind answers.
template <class N, class W> AST_INLINE auto dispatchKind(N *n, W &w)
{
  // N is deduced from the argument, so passing a pointer to a derived class fails to compile;
  // convert it to Node * first.
  static_assert(std::is_same_v<std::remove_const_t<N>, Node>, "dispatch from a Node");
  switch (n->op())
  {
// Cases holds one or more case labels without the last colon, which is supplied here. Since the
// return type is deduced, w.kind must return the same type for every class, including plain Node.
#define AST_KIND(Name, Class, Cases, Fields)                                                                           \
  Cases:                                                                                                               \
  return w.kind(static_cast<std::conditional_t<std::is_const_v<N>, const Class, Class> *>(n));
    AST_NODE_KINDS
#undef AST_KIND
  default:
    return w.kind(n);
  }
}

// Calls w.kind(a, b) with both nodes as pointers to the class of a's kind; b must have a's tree operation.
template <class W> AST_INLINE auto dispatchKindPair(const Node *a, const Node *b, W &w)
{
  // Only a is examined. The operations have to be compared before the call, since b is cast to the
  // class chosen by a.
  switch (a->op())
  {
#define AST_KIND(Name, Class, Cases, Fields)                                                                           \
  Cases:                                                                                                               \
  return w.kind(static_cast<const Class *>(a), static_cast<const Class *>(b));
    AST_NODE_KINDS
#undef AST_KIND
  default:
    return w.kind(a, b);
  }
}

// forEachField(n, w) calls w's operation for each field of n's kind in table order (w.child, w.optional, w.list,
// w.cases and w.members for the children, w.name, w.flag and the others for the compared values) and stops at
// the first that answers false; it answers whether none did. forEachFieldPair(x, y, w) does the same with the
// fields of two nodes of one kind side by side. A mark has no fields.
template <class W> bool forEachField(const Node *, W &)
{
  // An overload for the exact class is a better match than this one, so it is taken only when the
  // static type is Node itself.
  return true;
}
template <class W> bool forEachField(Node *, W &)
{
  return true;
}
template <class W> bool forEachFieldPair(const Node *, const Node *, W &)
{
  return true;
}

// The weight of a flag: the difference computer's member of that name, read from the costs a walk passes.
#define AST_WEIGHT(weight) [](const auto &costs) { return costs.weight; }

// Every field macro ends in &&, and the generated function closes the chain with true. Two fields
// give "first && second && true", and a kind without fields gives just "true"; a false answer
// stops the later fields from being evaluated.
#define AST_CHILD(field, place, label) w.child(n->field, AstPlaceTag<AstPlace::place>{}, label) &&
// A separate operation from child, so that a walk can test for null here and rely on a present
// node there.
#define AST_OPTIONAL(field, place, label) w.optional(n->field, AstPlaceTag<AstPlace::place>{}, label) &&
#define AST_LIST(field, place, label) w.list(n->field, AstPlaceTag<AstPlace::place>{}, label) &&
#define AST_CASES(field) w.cases(n->field) &&
#define AST_MEMBERS(field) w.members(n->field) &&
#define AST_NAME(field) w.name(n->field) &&
// Passes the value with a function that fetches its weight, not the weight itself, so the field
// table needs no access to the costs.
#define AST_FLAG(field, weight) w.flag(n->field, AST_WEIGHT(weight)) &&
#define AST_EQUAL_FLAG(field) w.equalFlag(n->field) &&
// Hands over the node instead of one field, because the member of the union to compare depends on
// the literal's kind.
#define AST_LITERAL() w.literal(n) &&
#define AST_IDENTITY() w.identity(n) &&
#define AST_IMPORTED_NAMES(field) w.importedNames(n->field) &&
#define AST_ENUM_CONSTANTS(field) w.enumConstants(n->field) &&
#define AST_FUNCTION_NAME() w.functionName(n) &&
// Generates two overloads per class: through the first a walk receives fields it may replace, as
// ChildRewrites does, and through the second it gets read-only ones.
#define AST_KIND(Name, Class, Cases, Fields)                                                                           \
  template <class W> AST_INLINE bool forEachField([[maybe_unused]] Class *n, [[maybe_unused]] W &w)                    \
  {                                                                                                                    \
    return Fields true;                                                                                                \
  }                                                                                                                    \
  template <class W> AST_INLINE bool forEachField([[maybe_unused]] const Class *n, [[maybe_unused]] W &w)              \
  {                                                                                                                    \
    return Fields true;                                                                                                \
  }
// Must come after the class definitions, as the generated bodies name their fields directly.
AST_NODE_KINDS
#undef AST_KIND
#undef AST_CHILD
#undef AST_OPTIONAL
#undef AST_LIST
#undef AST_CASES
#undef AST_MEMBERS
#undef AST_NAME
#undef AST_FLAG
#undef AST_EQUAL_FLAG
#undef AST_LITERAL
#undef AST_IDENTITY
#undef AST_IMPORTED_NAMES
#undef AST_ENUM_CONSTANTS
#undef AST_FUNCTION_NAME

#define AST_CHILD(field, place, label) w.child(x->field, y->field) &&
#define AST_OPTIONAL(field, place, label) w.child(x->field, y->field) &&
#define AST_LIST(field, place, label) w.list(x->field, y->field) &&
#define AST_CASES(field) w.cases(x->field, y->field) &&
#define AST_MEMBERS(field) w.members(x->field, y->field) &&
#define AST_NAME(field) w.name(x->field, y->field) &&
#define AST_FLAG(field, weight) w.flag(x->field, y->field, AST_WEIGHT(weight)) &&
#define AST_EQUAL_FLAG(field) w.equalFlag(x->field, y->field) &&
#define AST_LITERAL() w.literal(x, y) &&
#define AST_IDENTITY() w.identity(x, y) &&
#define AST_IMPORTED_NAMES(field) w.importedNames(x->field, y->field) &&
#define AST_ENUM_CONSTANTS(field) w.enumConstants(x->field, y->field) &&
#define AST_FUNCTION_NAME() w.functionName(x, y) &&
#define AST_KIND(Name, Class, Cases, Fields)                                                                           \
  template <class W>                                                                                                   \
  AST_INLINE bool forEachFieldPair([[maybe_unused]] const Class *x, [[maybe_unused]] const Class *y,                   \
                                   [[maybe_unused]] W &w)                                                              \
  {                                                                                                                    \
    return Fields true;                                                                                                \
  }
AST_NODE_KINDS
#undef AST_KIND
#undef AST_CHILD
#undef AST_OPTIONAL
#undef AST_LIST
#undef AST_CASES
#undef AST_MEMBERS
#undef AST_NAME
#undef AST_FLAG
#undef AST_EQUAL_FLAG
#undef AST_LITERAL
#undef AST_IDENTITY
#undef AST_IMPORTED_NAMES
#undef AST_ENUM_CONSTANTS
#undef AST_FUNCTION_NAME
#undef AST_WEIGHT

// The name of a kind's class, as the text dump writes it.
#define AST_KIND(Name, Class, Cases, Fields)                                                                           \
  inline const char *astClassName(const Class *)                                                                       \
  {                                                                                                                    \
    return #Class;                                                                                                     \
  }
AST_NODE_KINDS
#undef AST_KIND

// The operations of a walk that reads only the children: every compared value is passed over.
struct AstValuesIgnored
{
  // Variadic so that the same operation fits both walks: one value from forEachField, or two from
  // forEachFieldPair. Returning true keeps the chain going. A derived walk has to supply the child
  // operations itself.
  template <class... A> bool name(const A &...) { return true; }
  template <class... A> bool flag(const A &...) { return true; }
  template <class... A> bool equalFlag(const A &...) { return true; }
  template <class... A> bool literal(const A &...) { return true; }
  template <class... A> bool identity(const A &...) { return true; }
  template <class... A> bool importedNames(const A &...) { return true; }
  template <class... A> bool enumConstants(const A &...) { return true; }
  template <class... A> bool functionName(const A &...) { return true; }
};

// Calls f on each child of a node in the order of a visit; absent optional children are skipped.
template <class F> struct AstChildCalls : AstValuesIgnored
{
  // Held by reference, so state kept in the callable survives from child to child; the callable
  // must outlive this object.
  F &f;
  explicit AstChildCalls(F &f_) : f(f_) {}
  template <class K> AST_INLINE void kind(K *n) { forEachField(n, *this); }
  template <class T, class P> AST_INLINE bool child(T *c, P, const char *)
  {
    // No null test: a field listed as a required child is passed on as it is. The result of f is
    // ignored, so f cannot end the walk early.
    f(c);
    return true;
  }
  template <class T, class P> AST_INLINE bool optional(T *c, P, const char *)
  {
    if (c) f(c);
    return true;
  }
  template <class T, class P> AST_INLINE bool list(ArenaVector<T *> &v, P, const char *)
  {
    // Bounds are read once, so f must not add to this list while it is being walked; new elements
    // would not be reached and growth would move the storage.
    for (T *c : v) f(c);
    return true;
  }
  AST_INLINE bool cases(ArenaVector<SwitchCase> &v)
  {
    // The value comes before its statement, case by case, not all values first. ChildRewrites uses
    // the same order.
    for (SwitchCase &c : v) f(c.value), f(c.stmt);
    return true;
  }
  AST_INLINE bool members(ArenaVector<TableField> &v)
  {
    // Key first, then value; the member's flags are not passed on, so a caller that needs them
    // must read _members itself.
    for (TableField &m : v) f(m.key), f(m.value);
    return true;
  }
};

template <typename F> void Node::forEachChild(F &&f)
{
  // Lives on the stack for this one call and descends a single level; f has to recurse itself if
  // it wants grandchildren.
  AstChildCalls<F> calls(f);
  dispatchKind(this, calls);
}

template <typename V> void Node::visit(V *visitor)
{
  switch (_op)
  {
// Name forms the operation and Class the argument type; they are separate because they can differ,
// as with visitDirectiveStatement and DirectiveStmt. V need not derive from Visitor, provided it
// has an operation for every kind.
#define AST_KIND(Name, Class, Cases, Fields)                                                                           \
  Cases:                                                                                                               \
  visitor->visit##Name(static_cast<Class *>(this));                                                                    \
  return;
    AST_NODE_KINDS
#undef AST_KIND
  default: // a mark or an unknown operation
    // Ignored here, whereas transform ends the program for the same node: a visit has nothing to
    // return, but a rewrite must produce a node.
    return;
  }
}

template <typename T> Node *Node::transform(T *transformer)
{
  switch (_op)
  {
// For a kind without an operation only "return this" remains, so the parent keeps the same node
// and its fields are not rewritten. For the others the operation's result is returned unchecked;
// testing its kind is left to the caller.
#define AST_KIND(Name, Class, Cases, Fields)                                                                           \
  Cases:                                                                                                               \
  if constexpr (hasTransformOperation<Class>) return transformer->transform##Name(static_cast<Class *>(this));         \
  return this;
    AST_NODE_KINDS
#undef AST_KIND
  default:
    sq_ast_check_failed("0 && \"Unknown tree type\"");
  }
}

} // namespace SQCompilation
