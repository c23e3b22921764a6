// The code generator: walks a syntax tree and emits the bytecode of its functions through function states.
#pragma once

#include "sqfuncstate.h"

namespace SQCompilation
{

class CodeGenVisitor : public Visitor
{
public:
  // bindings: null, a null value or a table of compile-time names.
  CodeGenVisitor(Arena *arena, const SQObject *bindings, SQVM *vm, const char *sourceName, SQCompilationContext &ctx);
  ~CodeGenVisitor() override;

  // Compiles the whole tree into the main function's prototype; false after an error diagnostic.
  bool generate(RootBlock *root, SQObjectPtr &out);

  // Constant lookups by name: scoped constants (innermost first, then the bindings), then the global table.
  bool IsConstant(const SQObject &name, SQObject &e);
  bool IsLocalConstant(const SQObject &name, SQObject &e);
  bool IsGlobalConstant(const SQObject &name, SQObject &e);
  // Compiles a function literal as a constant closure: no outer variables, defaults evaluated as constants.
  SQObjectPtr compileConstFunc(FunctionDecl *func);

  void visitUnExpr(UnExpr *expr) override;
  void visitCodeBlockExpr(CodeBlockExpr *expr) override;
  void visitBinExpr(BinExpr *expr) override;
  void visitTerExpr(TerExpr *expr) override;
  void visitCallExpr(CallExpr *expr) override;
  void visitId(Id *id) override;
  void visitGetFieldExpr(GetFieldExpr *expr) override;
  void visitGetSlotExpr(GetSlotExpr *expr) override;
  void visitBaseExpr(BaseExpr *expr) override;
  void visitRootTableAccessExpr(RootTableAccessExpr *expr) override;
  void visitLiteralExpr(LiteralExpr *lit) override;
  void visitIncExpr(IncExpr *expr) override;
  void visitArrayExpr(ArrayExpr *expr) override;
  void visitCommaExpr(CommaExpr *expr) override;
  void visitDeclExpr(DeclExpr *expr) override;
  void visitBlock(Block *block) override;
  void visitIfStatement(IfStatement *ifStmt) override;
  void visitWhileStatement(WhileStatement *whileLoop) override;
  void visitDoWhileStatement(DoWhileStatement *doWhileLoop) override;
  void visitForStatement(ForStatement *forLoop) override;
  void visitForeachStatement(ForeachStatement *foreachLoop) override;
  void visitSwitchStatement(SwitchStatement *swtch) override;
  void visitTryStatement(TryStatement *tryStmt) override;
  void visitTerminateStatement(TerminateStatement *s) override;
  void visitReturnStatement(ReturnStatement *retStmt) override;
  void visitYieldStatement(YieldStatement *yieldStmt) override;
  void visitThrowStatement(ThrowStatement *throwStmt) override;
  void visitBreakStatement(BreakStatement *breakStmt) override;
  void visitContinueStatement(ContinueStatement *continueStmt) override;
  void visitExprStatement(ExprStatement *stmt) override;
  void visitEmptyStatement(EmptyStatement *) override {}
  void visitImportStatement(ImportStmt *) override {}
  void visitExternalValueExpr(ExternalValueExpr *expr) override;
  void visitVarDecl(VarDecl *var) override;
  void visitParamDecl(ParamDecl *param) override;
  void visitTableDecl(TableDecl *tableDecl) override;
  void visitClassDecl(ClassDecl *klass) override;
  void visitFunctionDecl(FunctionDecl *func) override;
  void visitConstDecl(ConstDecl *decl) override;
  void visitEnumDecl(EnumDecl *enums) override;
  void visitDeclGroup(DeclGroup *group) override;
  void visitDestructuringDecl(DestructuringDecl *destruct) override;
  void visitDirectiveStatement(DirectiveStmt *dir) override;

private:
  struct Scope
  {
    SQInteger outers;
    SQInteger stacksize;
  };

  [[noreturn]] void reportError(Node *n, DiagnosticsId id, ...);
  void addLineNumber(Node *n, bool statement = true);
  void addExprLine(Node *n);

  void BeginScope();
  void EndScope(bool close = true);
  void BeginBreakableBlock(bool withContinue = true);
  void EndBreakableBlock(SQInteger continueTarget);
  void ResolveBreaks(SQInteger ntoresolve);
  void ResolveContinues(SQInteger ntoresolve, SQInteger target);

  void visitForValue(Node *n);
  void visitForTarget(Node *n);
  // The static-memo gate: generates n, memoized or frozen as its constant score asks; whether n is constant.
  // memoized, when given, tells whether n's value was cached.
  bool visitMaybeStaticMemo(Node *n, bool *memoized = nullptr);
  // Whether the value of e can never change: scalars and strings made of such values, constants, variables bound
  // to such values, function literals, and frozen containers of such values. frozen: e's value is frozen where it
  // is used (by freeze() or by the frozen container holding it); gated: e is generated through the gate, which
  // freezes a container literal under auto-freeze.
  bool isFixedValue(Expr *e, bool frozen, bool gated);
  int32_t getSubtreeConstScore(Expr *e, bool containers);
  int32_t getSubtreeConstScoreImpl(Node *n);
  // The scores of array and table literals (when containers are scored), of an indexing and of a call, steps of
  // getSubtreeConstScoreImpl.
  int32_t getArrayConstScore(ArrayExpr *array);
  int32_t getTableConstScore(TableDecl *table);
  int32_t getSlotConstScore(GetSlotExpr *slot);
  int32_t getCallConstScore(CallExpr *call);
  // Whether field, the callee of call, is a pure method of its constant receiver's known type; when not, the node
  // that makes the call non-constant is recorded.
  bool pureTypeMethodCallee(GetFieldExpr *field, CallExpr *call);
  // Records n as the node that is not constant; false.
  bool rejectCallee(Node *n);
  // Records n as the node that is not constant; 0.
  int32_t recordNonConst(Node *n);
  bool IsGuaranteedPureFunction(Node *n);
  bool isPureFunctionCall(Expr *e);
  bool IsSimpleConstant(const char *name);
  bool DoesObjectContainOnlySimpleObjects(const SQObject &o, int depth);
  SQObjectPtr GetTypeMethod(SQObjectType type, const char *name);
  // A local (outer false) or an outer variable of _fs by name; registers a found outer as resolution does.
  bool lookupVariable(const char *name, SQCompiletimeVarInfo &info, bool &outer);
  void emitStaticMemo(Expr *expr);

  SQObjectPtr compileFunc(FunctionDecl *func, bool isConst, sqvector<SQObjectPtr> *defparams);
  SQObjectPtr evalConstant(Expr *e);
  SQTable *GetScopedConstsTable();
  void CheckDuplicateLocalIdentifier(Node *n, const SQObject &name, const char *kind, bool scopedOnly);
  void SaveDocstringToVM(void *key, const DocObject &doc);
  void addPatchDocObjectInstruction(const DocObject &doc);
  SQObjectPtr convertLiteral(LiteralExpr *lit);
  void generateTableDecl(TableDecl *decl);

  void EmitLoadConstInt(SQInteger value, SQInteger target);
  void EmitLoadConstFloat(SQFloat value, SQInteger target);
  void selectConstant(SQInteger target, const SQObject &value);
  void emitSimpleBinaryOp(SQOpcode op, Expr *lhs, Expr *rhs, SQInteger op3 = 0);
  // l + r, with _OP_ADDI when r is an integer literal that fits 32 bits.
  void emitAdd(Expr *l, Expr *r);
  void emitShortCircuitLogicalOp(SQOpcode op, Expr *lhs, Expr *rhs);
  void emitUnaryOp(SQOpcode op, UnExpr *arg);
  void emitAssign(BinExpr *expr);
  void emitFieldAssign(SQInteger literalKey, Node *n);
  void emitNewSlot(BinExpr *expr);
  void emitCompoundArith(SQOpcode op, SQInteger opcode, BinExpr *expr);
  void emitDelete(UnExpr *expr);
  void emitInlineConst(UnExpr *expr);

  bool CanBeTypeMethod(const char *name);
  bool CanBeTableTypeMethod(const char *name);
  bool canBeLiteral(AccessExpr *target);
  // Checks a result register that must not be 255, which these opcodes read as "no result".
  void checkResultRegister(Node *n, SQInteger reg);
  SQObject stringValue(const char *s) { return _fs->CreateString(s); }

  SQFuncState *_fs = nullptr;
  SQFuncState *_childFs = nullptr;
  SQVM *_vm;
  Scope _scope = {0, 0};
  sqvector<SQObjectPtr> _scopedconsts;
  int _donot_get = 0;
  bool _insideStaticMemo = false;
  bool _scoreContainers = false;
  Node *_lastNonConstNode = nullptr;
  int32_t _codeDepth = 0;
  const char *_sourcename;
  Arena *_arena;
  SQInteger _last_declared_var_pos = -1;
  SQCompilationContext &_cctx;
  // The outer index that the last identifier read under _donot_get resolved to, else -1.
  SQInteger _lastOuterIdx = -1;
  // Per open breakable block: whether it is a code-block expression (which refuses 'continue').
  sqvector<bool> _blockIsCodeExpr;
  // Per open code-block expression: the trap count when it began.
  sqvector<SQInteger> _blockTraps;
};

} // namespace SQCompilation
