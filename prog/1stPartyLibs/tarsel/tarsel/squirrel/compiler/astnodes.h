// The node kinds of the syntax tree, each described once: every walk of the tree is derived from this table.
#pragma once

// AST_NODE_KINDS lists AST_KIND(Name, Class, Cases, Fields) for every node kind, in tree-operation order:
//   Name    the suffix of the visitor and transformer operations the kind selects (visitIfStatement);
//   Class   the node class;
//   Cases   the case labels of the kind's tree operations;
//   Fields  what the walks read of a node, in order. The children come in the order of a visit:
//     AST_CHILD(field, Place, label)     a child; Place is what a rewrite must return in its place (AstPlace);
//     AST_OPTIONAL(field, Place, label)  a child that may be null;
//     AST_LIST(field, Place, label)      an ArenaVector of children;
//     AST_CASES(field)                   switch cases: each value (an expression), then its statement;
//     AST_MEMBERS(field)                 table members: each key, then its value (expressions), and its flags;
//   and the values that structural equality and the weighted difference compare, which are not walked:
//     AST_NAME(field)                    a name, compared by its text;
//     AST_FLAG(field, weight)            a value compared with ==; the difference charges its weight;
//     AST_EQUAL_FLAG(field)              a value compared with == by equality only, not by the difference;
//     AST_LITERAL()                      a literal's kind and value;
//     AST_IDENTITY()                     a run-time value: distinct nodes are never equal;
//     AST_IMPORTED_NAMES(field)          the names and aliases of an import statement;
//     AST_ENUM_CONSTANTS(field)          the names and literal values of an enum;
//     AST_FUNCTION_NAME()                a function's name: as written for equality, a surrogate name (one
//                                        beginning with "(") counting as "" for the difference.
// A label is the text dump's line above the child (for a list a format with the element's number from 1), or
// nullptr for a child dumped without one.
//
// The walks take these fields in this order unless a walk overrides a kind, which it does visibly, with a reason.
// clang-format off
#define AST_BIN_EXPR_CASES                                                                                             \
  case TO_NULLC: case TO_ASSIGN: case TO_OROR: case TO_ANDAND: case TO_OR: case TO_XOR: case TO_AND: case TO_NE:       \
  case TO_EQ: case TO_3CMP: case TO_GE: case TO_GT: case TO_LE: case TO_LT: case TO_IN: case TO_INSTANCEOF:            \
  case TO_USHR: case TO_SHR: case TO_SHL: case TO_MUL: case TO_DIV: case TO_MOD: case TO_ADD: case TO_SUB:             \
  case TO_NEWSLOT: case TO_PLUSEQ: case TO_MINUSEQ: case TO_MULEQ: case TO_DIVEQ: case TO_MODEQ
#define AST_UN_EXPR_CASES                                                                                              \
  case TO_NOT: case TO_BNOT: case TO_NEG: case TO_TYPEOF: case TO_STATIC_MEMO: case TO_INLINE_CONST: case TO_RESUME:   \
  case TO_CLONE: case TO_PAREN: case TO_DELETE

#define AST_NODE_KINDS                                                                                                 \
  AST_KIND(Block, Block, case TO_BLOCK,                                                                                \
           AST_EQUAL_FLAG(_isRoot) AST_EQUAL_FLAG(_isBody) AST_LIST(_statements, Stmt, nullptr))                      \
  AST_KIND(IfStatement, IfStatement, case TO_IF,                                                                       \
           AST_CHILD(_condition, Expr, "Condition") AST_CHILD(_thenBranch, Stmt, "ThenBranch")                       \
           AST_OPTIONAL(_elseBranch, Stmt, "ElseBranch"))                                                             \
  AST_KIND(WhileStatement, WhileStatement, case TO_WHILE,                                                              \
           AST_CHILD(_condition, Expr, "Condition") AST_CHILD(_body, Stmt, "Body"))                                   \
  AST_KIND(DoWhileStatement, DoWhileStatement, case TO_DOWHILE,                                                        \
           AST_CHILD(_body, Stmt, "Body") AST_CHILD(_condition, Expr, "Condition"))                                   \
  AST_KIND(ForStatement, ForStatement, case TO_FOR,                                                                    \
           AST_OPTIONAL(_initializer, Node, "Initializer") AST_OPTIONAL(_condition, Expr, "Condition")               \
           AST_OPTIONAL(_modifier, Expr, "Modifier") AST_CHILD(_body, Stmt, "Body"))                                  \
  AST_KIND(ForeachStatement, ForeachStatement, case TO_FOREACH,                                                        \
           AST_OPTIONAL(_idx, VarDecl, "IndexVariable") AST_CHILD(_val, VarDecl, "ValueVariable")                    \
           AST_CHILD(_container, Expr, "Container") AST_CHILD(_body, Stmt, "Body"))                                   \
  AST_KIND(SwitchStatement, SwitchStatement, case TO_SWITCH,                                                           \
           AST_CHILD(_expr, Expr, nullptr) AST_CASES(_cases) AST_OPTIONAL(_defaultCase.stmt, Stmt, nullptr))          \
  AST_KIND(ReturnStatement, ReturnStatement, case TO_RETURN,                                                           \
           AST_EQUAL_FLAG(_isLambdaReturn) AST_OPTIONAL(_argument, Expr, nullptr))                                    \
  AST_KIND(YieldStatement, YieldStatement, case TO_YIELD, AST_OPTIONAL(_argument, Expr, nullptr))                    \
  AST_KIND(ThrowStatement, ThrowStatement, case TO_THROW, AST_OPTIONAL(_argument, Expr, nullptr))                    \
  AST_KIND(TryStatement, TryStatement, case TO_TRY,                                                                    \
           AST_CHILD(_tryBody, Stmt, "TryBlock") AST_CHILD(_exceptionId, Id, nullptr)                                 \
           AST_CHILD(_catchBody, Stmt, nullptr))                                                                      \
  AST_KIND(BreakStatement, BreakStatement, case TO_BREAK, )                                                            \
  AST_KIND(ContinueStatement, ContinueStatement, case TO_CONTINUE, )                                                   \
  AST_KIND(ExprStatement, ExprStatement, case TO_EXPR_STMT, AST_CHILD(_expr, Expr, nullptr))                         \
  AST_KIND(EmptyStatement, EmptyStatement, case TO_EMPTY, )                                                            \
  AST_KIND(DirectiveStatement, DirectiveStmt, case TO_DIRECTIVE,                                                       \
           AST_FLAG(_setMask, nodeKindDiff) AST_FLAG(_clearMask, nodeKindDiff)                                       \
           AST_FLAG(_changesDefault, nodeKindDiff))                                                                   \
  AST_KIND(ImportStatement, ImportStmt, case TO_IMPORT,                                                                \
           AST_NAME(_moduleName) AST_NAME(_alias) AST_IMPORTED_NAMES(_names))                                         \
  AST_KIND(Id, Id, case TO_ID, AST_NAME(_name))                                                                        \
  AST_KIND(CommaExpr, CommaExpr, case TO_COMMA, AST_LIST(_expressions, Expr, "Expression #%d"))                      \
  AST_KIND(BinExpr, BinExpr, AST_BIN_EXPR_CASES, AST_CHILD(_left, Expr, "Left") AST_CHILD(_right, Expr, "Right"))    \
  AST_KIND(UnExpr, UnExpr, AST_UN_EXPR_CASES, AST_CHILD(_operand, Expr, nullptr))                                    \
  AST_KIND(CodeBlockExpr, CodeBlockExpr, case TO_CODE_BLOCK_EXPR, AST_CHILD(_block, CodeBlock, nullptr))             \
  AST_KIND(LiteralExpr, LiteralExpr, case TO_LITERAL, AST_LITERAL())                                                  \
  AST_KIND(BaseExpr, BaseExpr, case TO_BASE, )                                                                         \
  AST_KIND(RootTableAccessExpr, RootTableAccessExpr, case TO_ROOT_TABLE_ACCESS, )                                      \
  AST_KIND(IncExpr, IncExpr, case TO_INC,                                                                              \
           AST_FLAG(_form, incFormDiff) AST_FLAG(_diff, incStepDiff) AST_CHILD(_argument, Expr, nullptr))            \
  AST_KIND(DeclExpr, DeclExpr, case TO_DECL_EXPR, AST_CHILD(_decl, Decl, nullptr))                                   \
  AST_KIND(ArrayExpr, ArrayExpr, case TO_ARRAYEXPR, AST_LIST(_elements, Expr, "Element #%d"))                        \
  AST_KIND(GetFieldExpr, GetFieldExpr, case TO_GETFIELD,                                                               \
           AST_NAME(_fieldName) AST_FLAG(_nullable, nullSafeDiff) AST_CHILD(_receiver, Expr, "Receiver"))            \
  AST_KIND(SetFieldExpr, SetFieldExpr, case TO_SETFIELD,                                                               \
           AST_NAME(_fieldName) AST_FLAG(_nullable, nullSafeDiff) AST_CHILD(_receiver, Expr, "Receiver")             \
           AST_CHILD(_value, Expr, "Value"))                                                                          \
  AST_KIND(GetSlotExpr, GetSlotExpr, case TO_GETSLOT,                                                                  \
           AST_FLAG(_nullable, nullSafeDiff) AST_CHILD(_receiver, Expr, "Receiver") AST_CHILD(_key, Expr, "Key"))    \
  AST_KIND(SetSlotExpr, SetSlotExpr, case TO_SETSLOT,                                                                  \
           AST_FLAG(_nullable, nullSafeDiff) AST_CHILD(_receiver, Expr, "Receiver") AST_CHILD(_key, Expr, "Key")     \
           AST_CHILD(_value, Expr, "Value"))                                                                          \
  AST_KIND(CallExpr, CallExpr, case TO_CALL,                                                                           \
           AST_CHILD(_callee, Expr, "Callee") AST_LIST(_arguments, Expr, "Argument #%d")                             \
           AST_FLAG(_nullable, nullSafeDiff))                                                                         \
  AST_KIND(TerExpr, TerExpr, case TO_TERNARY,                                                                          \
           AST_CHILD(_condition, Expr, "Condition") AST_CHILD(_trueBranch, Expr, "TrueBranch")                       \
           AST_CHILD(_falseBranch, Expr, "FalseBranch"))                                                              \
  AST_KIND(ExternalValueExpr, ExternalValueExpr, case TO_EXTERNAL_VALUE, AST_IDENTITY())                              \
  AST_KIND(VarDecl, VarDecl, case TO_VAR,                                                                              \
           AST_NAME(_name) AST_FLAG(_isAssignable, assignableDiff) AST_OPTIONAL(_expr, Expr, "Initializer"))         \
  AST_KIND(ParamDecl, ParamDecl, case TO_PARAM, AST_NAME(_name) AST_OPTIONAL(_expr, Expr, "DefaultValue"))           \
  AST_KIND(ConstDecl, ConstDecl, case TO_CONST,                                                                        \
           AST_NAME(_name) AST_EQUAL_FLAG(_isGlobal) AST_CHILD(_value, Expr, nullptr))                                \
  AST_KIND(DeclGroup, DeclGroup, case TO_DECL_GROUP, AST_LIST(_decls, VarDecl, nullptr))                              \
  AST_KIND(DestructuringDecl, DestructuringDecl, case TO_DESTRUCTURE,                                                  \
           AST_LIST(_decls, VarDecl, nullptr) AST_CHILD(_expr, Expr, "Initializer") AST_EQUAL_FLAG(_pattern))        \
  AST_KIND(FunctionDecl, FunctionDecl, case TO_FUNCTION, AST_FUNCTION_FIELDS)                                          \
  AST_KIND(ConstructorDecl, ConstructorDecl, case TO_CONSTRUCTOR, AST_FUNCTION_FIELDS)                                 \
  AST_KIND(ClassDecl, ClassDecl, case TO_CLASS,                                                                        \
           AST_OPTIONAL(_keyExpr, Expr, "Key") AST_OPTIONAL(_baseExpr, Expr, "Base") AST_MEMBERS(_members))          \
  AST_KIND(EnumDecl, EnumDecl, case TO_ENUM,                                                                           \
           AST_NAME(_name) AST_EQUAL_FLAG(_isGlobal) AST_ENUM_CONSTANTS(_members))                                    \
  AST_KIND(TableDecl, TableDecl, case TO_TABLE, AST_MEMBERS(_members))

#define AST_FUNCTION_FIELDS                                                                                            \
  AST_FUNCTION_NAME() AST_EQUAL_FLAG(_vararg) AST_EQUAL_FLAG(_lambda) AST_LIST(_parameters, ParamDecl, nullptr)       \
  AST_CHILD(_body, Body, "Body")
// clang-format on
