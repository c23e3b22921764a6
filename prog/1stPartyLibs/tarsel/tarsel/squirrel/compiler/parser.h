// The recursive-descent parser: statements, directives, imports, expressions, templates and declarations.
#pragma once

#include "ast.h"
#include "lexer.h"

namespace SQCompilation
{

// The context of the expression being parsed; the assignment error names contexts 1 to 6.
enum SQExpressionContext
{
  SQE_REGULAR = 0,
  SQE_IF = 1,
  SQE_SWITCH = 2,
  SQE_LOOP_CONDITION = 3,
  SQE_FUNCTION_ARG = 4,
  SQE_RVALUE = 5,
  SQE_ARRAY_ELEM = 6,
};

// Compile feature flags the parser reads.
#define LF_FORBID_ROOT_TABLE 0x1
#define LF_FORBID_DELETE_OP 0x4
#define LF_FORBID_CLONE_OP 0x8
#define LF_FORBID_SWITCH_STMT 0x10
#define LF_ALLOW_COMPILER_INTERNALS 0x2000

// The deepest nesting of counted parsing operations.
#define SQ_MAX_NESTING 500

class SQParser
{
public:
  SQParser(SQVM *v, const char *sourceText, size_t sourceTextSize, const SQChar *sourcename, Arena *astArena,
           SQCompilationContext &ctx, Comments *comments);
  SQParser(const SQParser &) = delete;
  SQParser &operator=(const SQParser &) = delete;

  // Parses the whole source; the root block, or null after a syntax error (already delivered).
  RootBlock *parse();

  // The compile feature flags in force at the current point.
  SQUnsignedInteger langFeatures() const { return _lang_features; }

  // Guards one counted parsing operation: each inc() adds a nesting level, all of which go when it ends.
  struct NestingChecker
  {
    explicit NestingChecker(SQParser *p) : _p(p) { inc(); }
    ~NestingChecker() { _p->_depth -= _levels; }
    void inc()
    {
      if (_p->_depth > SQ_MAX_NESTING) _p->reportDiagnostic(DI_TOO_BIG_AST);
      _p->_depth++;
      _levels++;
    }
    SQParser *_p;
    uint32_t _levels = 0;
  };

private:
  friend struct NestingChecker;

  // Token operations.
  void Lex();
  bool ProcessPosDirective();
  Node *Expect(SQInteger tok);
  void reportDiagnostic(int id, ...);
  void reportAt(int id, int line, int column, int width, ...);
  bool IsEndOfStatement() const;
  void OptionalSemicolon();
  void statementEnd();
  void checkBraceIndentationStyle();
  void checkStatementOnSameLine(const char *what);
  void checkSuspiciousFormatting(int keywordColumn, int bodyEndLine, bool isIf);

  // Positions of the current token and of the end of the last consumed one.
  int tokLine() const { return int(_lex._tokenline); }
  int tokCol() const { return int(_lex._tokencolumn); }
  template <typename N> N *atToken(N *n)
  {
    n->setStart(tokLine(), tokCol());
    return n;
  }
  template <typename N> N *ended(N *n)
  {
    n->setEnd(int(_lex._lasttokenline), int(_lex._lasttokencolumn));
    return n;
  }
  const char *copyString(const char *s, size_t len);
  const char *copyString(const char *s) { return copyString(s, strlen(s)); }
  // An identifier's text as the parse keeps it, with its Id::hashName.
  struct InternedName
  {
    const char *text;
    uint32_t hash;
  };
  // The one arena copy of an identifier's text for the whole parse, so equal names share a pointer.
  const InternedName &internName(const char *name);

  // Statements.
  Statement *parseStatement();
  // Steps of parseStatement: a { block } that restores the directives' flags after it, global const or enum, and
  // return or yield with an optional value.
  Statement *parseBlockStatement();
  Statement *parseGlobalDeclaration();
  Statement *parseReturnOrYield();
  Block *parseStatements();
  Block *IfLikeBlock(bool &wrapped);
  Statement *parseIfStatement();
  Statement *parseWhileStatement();
  Statement *parseDoWhileStatement();
  Statement *parseForStatement();
  Statement *parseForEachStatement();
  Statement *parseSwitchStatement();
  Statement *parseTryCatchStatement();
  DirectiveStmt *parseDirectiveStatement();
  ImportStmt *parseImportStatement();

  // Expressions.
  Expr *Expression(SQExpressionContext ctx);
  Expr *parseCommaExpr(SQExpressionContext ctx);
  // The binary operator levels 2 to 12, loosest first; each is one level of parseBinaryLevel.
  Expr *LogicalNullCoalesceExp();
  Expr *LogicalOrExp();
  Expr *LogicalAndExp();
  Expr *BitwiseOrExp();
  Expr *BitwiseXorExp();
  Expr *BitwiseAndExp();
  Expr *EqExp();
  Expr *CompExp();
  Expr *ShiftExp();
  Expr *PlusExp();
  Expr *MultExp();
  Expr *BIN_EXP(Expr *(SQParser::*f)(), TreeOp op, Expr *lhs);
  // A level of the table: its operators, their tree operations, its grouping and the level of its operands.
  struct BinaryLevel;
  static const BinaryLevel binaryLevels[];
  // Parses one expression of the given level of binaryLevels (0 for ??).
  template <int Level> Expr *parseBinaryLevel();
  // "not in" after the left operand lhs, with not as the current token.
  Expr *parseNotIn(Expr *lhs);
  Expr *PrefixedExpr();
  Expr *Factor();
  // The steps of Factor, each given the position of its first token. startedAt gives r that start and, when r has
  // none, the end of the last consumed token. A minus before a number literal, or a ~ before an integer literal,
  // folds into the literal; otherwise it makes TO_NEG or TO_BNOT over a postfix chain. The class and table literals
  // answer their DeclExpr without its start, which Factor sets.
  Expr *startedAt(Expr *r, int line, int col);
  Expr *parseNegation(int line, int col);
  Expr *parseBitwiseNot(int line, int col);
  Expr *parseRootTableAccess(int line, int col);
  Expr *parseClassLiteral(int line, int col);
  Expr *parseTableLiteral(int line, int col);
  Expr *UnaryOP(TreeOp op);
  Expr *PrefixIncDec(SQInteger token);
  Expr *DeleteExpr();
  Expr *parseArrayLiteral();
  Expr *parseStringTemplate();
  Expr *parseCodeBlockExpr();
  void checkSuspiciousBracket();
  void checkSuspiciousUnaryOp(SQInteger prevTok, SQInteger opTok, uint32_t opFlags, bool spaceAfter);
  Id *newId(const char *name);
  LiteralExpr *newStringLiteral(const char *s, size_t len);

  // Declarations.
  Decl *parseLocalDeclStatement();
  Decl *parseLocalFunctionDeclStmt(bool assignable);
  Decl *parseLocalClassDeclStmt(bool assignable);
  Decl *parseConstStatement(bool global);
  Decl *parseConstFunctionDeclStmt(bool global);
  Decl *parseEnumStatement(bool global);
  Expr *FunctionExp(bool lambda);
  FunctionDecl *CreateFunction(Id *name, bool lambda, bool ctor);
  uint32_t ParseFunctionAttributes();
  uint32_t parseTypeMask(bool eolBreaks);
  Id *generateSurrogateFunctionName();
  void onDocString(const char *text, size_t len);
  void ParseTableOrClass(TableDecl *decl, SQInteger separator, SQInteger terminator);
  ClassDecl *ClassExp(Expr *key);
  LiteralExpr *ExpectScalar();
  // Counts a node that declares a name or opens a scope of its own; returns it.
  template <typename T> T *declaring(T *n)
  {
    _declaringNodes++;
    return n;
  }

  Arena *_astArena;
  // The interned names: a power-of-two table of arena copies, at most half full; old tables stay in the arena.
  InternedName *_names = nullptr;
  size_t _namesMask = 0, _nameCount = 0;
  SQCompilationContext &_cctx;
  uint32_t _depth = 0;
  uint32_t _declaringNodes = 0; // the nodes counted by declaring so far
  ArenaVector<DocObject *> _docObjectStack;
  DocObject _moduleDocObject;
  SQInteger _token = 0;
  const SQChar *_sourcename;
  SQLexer _lex;
  SQExpressionContext _expression_context = SQE_REGULAR;
  SQUnsignedInteger _lang_features;
  SQVM *_vm;
  bool _importsAllowed = true;
  // The if being parsed was written directly after an else.
  bool _ifAfterElse = false;
};

} // namespace SQCompilation
