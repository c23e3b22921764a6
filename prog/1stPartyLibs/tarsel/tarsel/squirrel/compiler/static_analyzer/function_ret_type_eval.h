// What a piece of a function body can return and whether every path through it returns or throws.
#pragma once

#include <ast.h>

#include <stdint.h>

namespace SQCompilation
{

class CheckerVisitor;

enum ReturnTypeFlag : unsigned
{
  RET_NONE = 0x1,
  RET_NULL = 0x2,
  RET_BOOL = 0x4,
  RET_NUMBER = 0x8,
  RET_STRING = 0x10,
  RET_TABLE = 0x20,
  RET_ARRAY = 0x40,
  RET_FUNCTION = 0x80,
  RET_CALL = 0x100,
  RET_UNKNOWN = 0x200,
  RET_THROW = 0x400,
  RET_CLASS = 0x800,
};

// The kinds a statement can return or throw, and whether every path through it ends in a return or a throw.
struct ReturnEval
{
  unsigned mask;
  bool allPathsReturn;
};

// A rough, name-based evaluation over the tree alone; nested function declarations are not entered.
class FunctionReturnTypeEvaluator
{
public:
  explicit FunctionReturnTypeEvaluator(CheckerVisitor *checker_) : checker(checker_) {}

  ReturnEval evalStmt(const Statement *s);
  unsigned evalExpr(const Expr *e);

  ReturnEval evalBlock(const Block *b);
  ReturnEval evalIf(const IfStatement *s);
  ReturnEval evalSwitch(const SwitchStatement *s);
  ReturnEval evalTry(const TryStatement *s);
  ReturnEval evalReturn(const ReturnStatement *s);
  ReturnEval evalThrow(const ThrowStatement *s);
  unsigned evalLoop(const LoopStatement *s);
  unsigned evalLiteral(const LiteralExpr *l);
  unsigned evalDeclaration(const DeclExpr *d);
  unsigned evalId(const Id *id);
  unsigned evalGetField(const GetFieldExpr *acc);
  unsigned evalCall(const CallExpr *call);
  // e must be a '+'.
  unsigned evalAddExpr(const BinExpr *e);
  // e must be '||', '&&' or '??'.
  unsigned evalCompoundBin(const BinExpr *e);
  // The checker's string test.
  bool canBeString(const Expr *e);

  CheckerVisitor *checker;
};

} // namespace SQCompilation
