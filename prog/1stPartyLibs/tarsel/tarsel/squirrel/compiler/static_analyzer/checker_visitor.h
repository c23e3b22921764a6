// The analyzer's main pass over a syntax tree: scopes, value tracking, external values and the one reporting path.
#pragma once

#include "breakable_scope.h"
#include "global_names.h"
#include "node_diff_computer.h"
#include "node_equal_checker.h"
#include "ptr_map.h"
#include "var_scope.h"

#include <compilationcontext.h>

#include <optional>
#include <unordered_set>
#include <vector>

namespace SQCompilation
{

// One function met by the checker: the variables of outer functions it changes, its parameters.
struct FunctionInfo : public ArenaObj
{
  struct Modifiable
  {
    const FunctionDecl *owner;
    const SQChar *name;
  };
  // Short lists, made and dropped with each function: their blocks through the symbol tables' pool.
  template <typename T> using List = std::vector<T, SymbolTableAllocator<T>>;

  FunctionInfo(const FunctionDecl *declaration_, const FunctionDecl *declaringFunction_)
      : declaringFunction(declaringFunction_), declaration(declaration_)
  {
  }

  // Appends { owner, name } unless an entry with the same owner and an equal name is present.
  void addModifiable(const SQChar *name, const FunctionDecl *owner);
  // Appends other's entries, except those owned by this record's declaring function and those present.
  void joinModifiable(const FunctionInfo *other);

  const FunctionDecl *declaringFunction;
  List<Modifiable> modifiable;
  const FunctionDecl *declaration;
  List<const SQChar *> parameters;
};

class CheckerVisitor : public Visitor
{
public:
  enum StackSlotType
  {
    SST_NODE = 0,
    SST_TABLE_MEMBER = 1,
  };
  struct StackSlot
  {
    StackSlotType sst;
    union
    {
      const Node *n;
      const TableField *member;
    };
  };
  template <typename T> using List = std::vector<T, KorMemAllocator<T>>;
  typedef std::unordered_set<const SQChar *, StringHasher, StringEqualer, KorMemAllocator<const SQChar *>> NameSet;
  // The expressions one outermost evaluation has examined, by identity; short chains stay in the object itself,
  // and a set for longer ones is made only when one is that long.
  class VisitedSet
  {
  public:
    // True when e was not in the set yet (it is now).
    bool insert(const Expr *e)
    {
      for (uint32_t i = 0; i < count; i++)
        if (first[i] == e) return false;
      if (count < sizeof(first) / sizeof(first[0]))
      {
        first[count++] = e;
        return true;
      }
      if (!rest) rest.emplace();
      return rest->insert(e).second;
    }

  private:
    const Expr *first[16];
    uint32_t count = 0;
    std::optional<std::unordered_set<const Expr *, std::hash<const Expr *>, std::equal_to<const Expr *>,
                                     KorMemAllocator<const Expr *>>>
        rest;
  };

  explicit CheckerVisitor(SQCompilationContext &ctx_);
  // Frees the lists of every function record and gives back every external value's reference.
  ~CheckerVisitor() override;
  CheckerVisitor(const CheckerVisitor &) = delete;
  CheckerVisitor &operator=(const CheckerVisitor &) = delete;

  // Runs the pass over the module: a root scope holding the bindings' string keys, then the tree.
  void analyze(RootBlock *root, const HSQOBJECT *bindings);
  // Reports diagnostic id at n's start, width end column minus start column; silent while effectsOnly is set.
  void report(const Node *n, int32_t id, ...);
  // Reports an import never used (230) at its name, with the name's length as width.
  void reportImportSlot(int line, int column, const SQChar *name);

  void visitNode(Node *n) override;
  void visitUnExpr(UnExpr *e) override;
  void visitBinExpr(BinExpr *e) override;
  void visitTerExpr(TerExpr *e) override;
  void visitCallExpr(CallExpr *e) override;
  void visitExprStatement(ExprStatement *s) override;
  void visitImportStatement(ImportStmt *s) override;
  void visitId(Id *id) override;
  void visitGetFieldExpr(GetFieldExpr *e) override;
  void visitGetSlotExpr(GetSlotExpr *e) override;
  void visitLiteralExpr(LiteralExpr *e) override;
  void visitIncExpr(IncExpr *e) override;
  void visitBlock(Block *b) override;
  void visitIfStatement(IfStatement *s) override;
  void visitWhileStatement(WhileStatement *s) override;
  void visitDoWhileStatement(DoWhileStatement *s) override;
  void visitForStatement(ForStatement *s) override;
  void visitForeachStatement(ForeachStatement *s) override;
  void visitSwitchStatement(SwitchStatement *s) override;
  void visitTryStatement(TryStatement *s) override;
  void visitBreakStatement(BreakStatement *s) override;
  void visitContinueStatement(ContinueStatement *s) override;
  void visitVarDecl(VarDecl *d) override;
  void visitParamDecl(ParamDecl *d) override;
  void visitTableDecl(TableDecl *d) override;
  void visitClassDecl(ClassDecl *d) override;
  void visitFunctionDecl(FunctionDecl *d) override;
  void visitConstDecl(ConstDecl *d) override;
  void visitEnumDecl(EnumDecl *d) override;
  void visitDestructuringDecl(DestructuringDecl *d) override;

  // The value bound to name in the current scope or its nearest ancestor binding it; null otherwise.
  ValueRef *findValueInScopes(const SQChar *name);
  ValueRef *findValueInScopes(const HashedName &name);
  // The same for reading only (the record must not be changed through it).
  const ValueRef *readValueInScopes(const SQChar *name);
  const ValueRef *readValueInScopes(const HashedName &name);
  // The value of an expression: its node's value, else the value of its dotted name.
  const ValueRef *findValueForExpr(const Expr *e);
  // The length of the dotted name of e ("a.b.c", "this.x", "::.g"), -1 when it has none.
  int32_t computeNameLength(const Expr *e);
  // Writes the dotted name into buffer, or into the arena when it does not fit; null without a name.
  const SQChar *computeNameRef(const Expr *e, SQChar *buffer, size_t bufferSize);
  // The same name for a lookup: an identifier's own, else boundNameRef's.
  const SQChar *plainOrDottedName(const Expr *e, SQChar *buffer, size_t bufferSize)
  {
    if (e->op() == TO_ID) return static_cast<const Id *>(e)->_name;
    return hasDottedName(e->op()) ? boundNameRef(e, buffer, bufferSize) : nullptr;
  }
  // Whether a node of kind op may have a dotted name (computeNameLength is -1 for every other kind).
  static bool hasDottedName(TreeOp op)
  {
    return op == TO_ID || op == TO_GETFIELD || op == TO_BASE || op == TO_ROOT_TABLE_ACCESS;
  }
  // computeNameRef for a lookup: null for a field read's name while no scope has bound a name that one could spell
  // (no lookup of it could find a record).
  const SQChar *boundNameRef(const Expr *e, SQChar *buffer, size_t bufferSize);
  // Notes a name about to be bound: whether a field read's name could spell it.
  void noteBoundName(const SQChar *name);
  // Binds name to v in the current scope.
  void declareSymbol(const SQChar *name, ValueRef *v);
  // Sets and clears property bits of the value of e's dotted name, when it has one.
  void setValueFlags(const Expr *e, unsigned positive, unsigned negative);
  // Makes the function's record when it has none, then makes scope current.
  void pushFunctionScope(VarScope *scope, const FunctionDecl *f);

  void applyBinaryToScope(const BinExpr *bin);
  void applyAssignmentToScope(const BinExpr *bin);
  void applyAssignEqToScope(const BinExpr *bin);
  void applyCallToScope(const CallExpr *call);
  void applyKnownInvocationToScope(const ValueRef *callee);
  void applyUnknownInvocationToScope();

  // A new value holding a run-time value through an external value node placed at n.
  ValueRef *addExternalValue(const HSQOBJECT &value, const Node *n);
  // The external value node e evaluates to, or null.
  const ExternalValueExpr *findExternalValue(const Expr *e);
  // Reports a field that a known run-time value does not have (312 with 314 at its source).
  void checkExternalField(const GetFieldExpr *acc);

  // The expression e evaluates to through names whose values are known; evalIndex gets the last record's index.
  const Expr *maybeEval(const Expr *e, int32_t &evalIndex, VisitedSet &visited, bool allowExternal);
  const Expr *maybeEval(const Expr *e, int32_t &evalIndex, bool allowExternal);
  const Expr *maybeEval(const Expr *e, bool allowExternal);
  // maybeEval(e, false) of a stripped e whose value record (findValueForExpr) is found, without a second lookup.
  const Expr *maybeEvalFound(const Expr *e, const ValueRef *found);
  // Whether e may evaluate to null, by what the code shows (never for an unknown value).
  bool isPotentiallyNullable(const Expr *e);
  bool isPotentiallyNullable(const Expr *e, VisitedSet &visited);
  // Whether e may evaluate to a string.
  bool couldBeString(const Expr *e);
  // Narrows values in the scope where cond holds and the one where it fails (either may be null).
  void speculateIfConditionHeuristics(const Expr *cond, VarScope *trueScope, VarScope *falseScope, bool inverse);
  void speculateIfConditionHeuristics(const Expr *cond, VarScope *trueScope, VarScope *falseScope, VisitedSet &visited,
                                      int32_t evalIndex, unsigned flags, bool inverse);
  // The steps of speculateIfConditionHeuristics for a variable, an equality with a literal and a && chain.
  void speculateVariable(const Expr *cond, VarScope *h, VarScope *f, VisitedSet &visited, int32_t evalIndex,
                         unsigned flags);
  void speculateLiteralEquality(const BinExpr *cond, VarScope *h, VarScope *f, VisitedSet &visited, int32_t evalIndex,
                                unsigned flags);
  void speculateConjunction(const BinExpr *cond, VarScope *h, VarScope *f, VisitedSet &visited, int32_t evalIndex,
                            unsigned flags, bool orChain);
  // Visits both operands of a short-circuit operator, the right one in the scope the left one narrows.
  void visitBinaryBranches(Expr *lhs, Expr *rhs, bool inverse);
  // A comparison of 'x?.f ?? d' with a value: receiver gets x.
  bool detectNullCPattern(TreeOp op, const Expr *cond, const Expr *&receiver);
  // 'typeof C == "T"' or 'type(C) == "T"'.
  bool detectTypeOfPattern(const Expr *cond, const Expr *&checkee, const LiteralExpr *&typeName);
  // True when the access or one below it in its chain is null-safe.
  bool isSafeAccess(const AccessExpr *e);
  // True for a table holding the key "__dynamic_content__" itself.
  bool hasDynamicContent(const HSQOBJECT &o);
  // Reports 285 at reportAt when checkee is of a kind that is never null.
  void reportIfCannotBeNull(const Expr *checkee, const Expr *reportAt, const char *operationName);
  void checkPotentiallyNullableOperands(const BinExpr *bin);
  void checkNullableIndex(const GetSlotExpr *acc);
  void checkAccessNullable(const AccessExpr *acc);
  void checkAccessNullable(const DestructuringDecl *d);
  void checkCallNullable(const CallExpr *call);
  void checkNullableContainer(const ForeachStatement *loop);
  void checkUselessNullC(const BinExpr *bin);
  void checkCannotBeNull(const BinExpr *bin);
  void checkCannotBeNull(const CallExpr *call);

  // The operator and expression checks, in the order the visits run them; each silent while effectsOnly is set.
  void checkAndOrPriority(const BinExpr *b);
  void checkBitwiseParenBool(const BinExpr *b);
  void checkNullCoalescingPriority(const BinExpr *b);
  void checkAssignmentToItself(const BinExpr *b);
  void checkSameOperands(const BinExpr *b);
  void checkAlwaysTrueOrFalse(const BinExpr *b);
  // The condition of a conditional operator or an if statement that is a literal, a declaration or an array.
  void checkAlwaysTrueOrFalse(const Expr *cond);
  void checkDeclarationInArith(const BinExpr *b);
  void checkIntDivByZero(const BinExpr *b);
  void checkBitwiseToBool(const BinExpr *b);
  void checkCompareWithBool(const BinExpr *b);
  void checkRelativeCompareWithBool(const BinExpr *b);
  void checkCopyOfExpression(const BinExpr *b);
  void checkConstInBoolExpr(const BinExpr *b);
  void checkShiftPriority(const BinExpr *b);
  void checkCompareWithContainer(const BinExpr *b);
  void checkBoolToStrangePosition(const BinExpr *b);
  // A key naming a differently named function: '::foo <- function bar()', '{ foo = function bar() {} }'.
  void checkKeyNameMismatch(const Expr *key, const Expr *value);
  void checkPlusString(const BinExpr *b);
  void checkCanBeSimplified(const BinExpr *b);
  void checkCanBeSimplified(const TerExpr *t);
  void checkRangeCheck(const BinExpr *b);
  void checkTernaryPriority(const TerExpr *t);
  void checkSameValues(const TerExpr *t);
  // Reports 292 at reportAt when container is the one a foreach being visited walks.
  void reportModifyIfContainer(const Expr *container, const Expr *reportAt);
  void checkAccessFromStatic(const GetFieldExpr *acc);
  void checkEnumConstUsage(const GetFieldExpr *acc);
  void checkBoolIndex(const GetSlotExpr *acc);
  void checkForgotSubst(const LiteralExpr *l);
  // The call and module checks, in the order visitCallExpr runs them.
  void checkExtendToAppend(const CallExpr *call);
  void checkAlreadyRequired(const CallExpr *call);
  // Calls the bound require_optional for module and registers the result (or, when missing ones are reported,
  // null with 313) as the call's external value.
  void evaluateModule(const CallExpr *call, const SQChar *module);
  void checkPersistCall(const CallExpr *call);
  void checkForbiddenCall(const CallExpr *call);
  void checkCallFromRoot(const CallExpr *call);
  void checkForbiddenParentDir(const CallExpr *call);
  void checkFormatArguments(const CallExpr *call);
  void checkContainerModification(const CallExpr *call);
  void checkUnwantedModification(const CallExpr *call);
  void checkBooleanLambda(const CallExpr *call);
  // assert(cond) and assert(cond, message): cond holds in the current scope.
  void checkAssertCall(const CallExpr *call);
  // The argument count against the callee's bounds (288, 314), and arguments named like other parameters (289).
  void checkArguments(const CallExpr *call);
  // 238 for a call whose result its name says must be used, 221 for other expressions without effect.
  void checkUnutilizedResult(const ExprStatement *s);
  // The record of the function a callee evaluates to; a class sets isConstructorCall and gives its constructor's.
  FunctionInfo *findFunctionInfo(const Expr *callee, bool &isConstructorCall);
  // Declares an imported name as a defined value whose unused report goes to line and column.
  void declareImport(int32_t line, int32_t column, const SQChar *name);
  // Whether a call of that name, with these arguments, is one whose result must be used.
  bool isCallResultShouldBeUtilized(const SQChar *name, const CallExpr *call);
  // The call name: of the evaluated callee, an identifier's name, a held function's name or a field name; else null.
  const SQChar *extractFunctionName(const CallExpr *call);
  // The name a function is known by through callees, fields and held function declarations; "" for none.
  const SQChar *findFieldName(const Expr *e);

  // The two passes over a for or foreach body: silently in a copy of the header merged back, then reporting in the
  // header, narrowed by the condition when there is one, a break joining the outer copy.
  void visitLoopPassesInHeader(LoopStatement *s, VarScope *header, VarScope *outer, Expr *condition, Expr *modifier);
  // The control-flow checks, run by the statement visits; each silent while effectsOnly is set.
  void checkEmptyThenBody(IfStatement *s);
  void checkEmptyWhileBody(WhileStatement *s);
  // The first condition of an else-if chain repeated further down the chain (212).
  void checkDuplicateIfConditions(IfStatement *s);
  void checkDuplicateIfBranches(IfStatement *s);
  // A one-statement body on the next line, not indented past its owner (262).
  void checkSuspiciousFormatting(const Statement *body, const Statement *owner);
  void checkVariableMismatchForLoop(ForStatement *s);
  // A return, throw, break or continue that ends every pass of the loop (217).
  void checkUnterminatedLoop(LoopStatement *loop);
  void checkDuplicateSwitchCases(SwitchStatement *s);
  void checkMissedBreak(const SwitchStatement *s);
  // A foreach variable read inside a closure, unless the closure goes straight to a call that runs it in place.
  void checkForeachIteratorCapturedByClosure(const Id *id, const ValueRef *value);

  // The statement-sequence checks of a block, run before its statements; each silent while effectsOnly is set.
  void checkForgottenDo(const Block *b);
  // The first statement after a return, throw, break or continue that is followed by code (205).
  void checkUnreachableCode(const Block *b);
  // A target assigned again before anything may read it (206).
  void checkAssignedTwice(const Block *b);
  // Assigned expressions equal (257) or nearly equal (259) to an earlier complex one.
  void checkAssignExpressionSimilarity(const Block *b);
  // Two statements starting on different lines and at different columns (315).
  void checkSuspiciousFormattingOfStetementSequence(const Statement *previous, const Statement *current);

  // The return paths of f against its name: 239, then one of 225, 260 and 226.
  void checkFunctionReturns(FunctionDecl *f);
  // The string-literal key under which the anonymous function d is being stored; null for none.
  const SQChar *findSlotNameInStack(const Decl *d);
  // Functions of a block's statements or a table's members compared pairwise (255, 258).
  void checkFunctionSimilarity(const Block *b);
  void checkFunctionSimilarity(const TableDecl *t);
  // Reports the pair at body difference d (limit 4); similarity holds a's complexity ratio once computed, else -1.
  void checkFunctionPairSimilarity(const FunctionDecl *a, const FunctionDecl *b, int32_t d, int32_t &similarity);
  // nodeComplexity(n, limit) / divisor for the flat tree t made of n, kept in levels by t's shape: trees of one
  // shape differ only in leaves, which add no weight.
  int32_t complexityLevel(List<int32_t> &levels, const FlatTree &t, const Node *n, int32_t limit, int32_t divisor);
  // The name without underscores and lower-cased, into buffer (or the arena when it is null); returns the text.
  SQChar *normalizeParamName(const SQChar *name, SQChar *buffer);
  // The number of bytes of name that are not underscores.
  int32_t normalizeParamNameLength(const SQChar *name);
  // Settles a destructured name from its default, or reports that it has none (309).
  void checkDestructuredVarDefault(VarDecl *v);

  // Appends node's location under name to map, with its suppression state frozen now.
  void putIntoGlobalNamesMap(GlobalNameMap &map, DiagnosticsId id, const SQChar *name, const Node *node);
  void storeGlobalDeclaration(const SQChar *name, const Node *node);
  void storeGlobalUsage(const SQChar *name, const Node *node);
  // Records '::name <- value' as a declaration; nothing on the silent pass.
  void checkNewGlobalSlot(const BinExpr *bin);
  // Records a read of '::name' unless it is the target of '<-'.
  void checkGlobalAccess(const GetFieldExpr *acc);

  const int32_t functionComplexityThreshold = 45;
  const int32_t statementComplexityThreshold = 23;
  const int32_t statementSimilarityThreshold = 33;
  SQCompilationContext &ctx;
  NodeEqualChecker nodeEqualChecker;
  List<StackSlot> nodeStack;
  VarScope *currentScope = nullptr;
  BreakableScope *breakableScope = nullptr;
  PtrMap<const FunctionDecl *, FunctionInfo *> functionInfos;
  NameSet requiredModules;
  NameSet persistIds;
  PtrMap<const Node *, ValueRef *> astValues;
  // The similarity checks' flat trees, one set of ids for the whole pass: a function body is flattened once.
  NodeFlattener flattener;
  // The assigned expressions' flat trees of the block being checked, kept with their memory for the next block.
  List<FlatTree> assignedFlat;
  // complexityLevel's values for function bodies and assigned expressions, by shape id - 1; INT32_MIN: not yet.
  // The levels are for the similarity, the gates for the threshold test before any pair.
  List<int32_t> functionLevels, assignedLevels, functionGates, assignedGates;
  // The operands of the binary expression whose checks are running (they change no scope), and their values
  // (without external values) once evaluated.
  struct OperandValue
  {
    const Expr *operand = nullptr;
    const Expr *value = nullptr;
  };
  OperandValue checkedOperands[2];
  // The call whose checks are running (they change no scope), and its function name once extracted.
  const CallExpr *checkedCall = nullptr;
  const SQChar *checkedCallName = nullptr;
  bool checkedCallNamed = false;
  List<ExternalValueExpr *> externalValues;
  Arena *arena;
  // The pass's chain copies reuse the memory of those it dropped.
  ScopeCopyCache copyCache;
  FunctionInfo *currentInfo = nullptr;
  LiteralExpr nullValue;
  bool effectsOnly = false;
  // Some scope of the pass has bound a name that a field read could spell: one with a dot that does not begin with
  // '(' (an enum constant, a binding's key; an anonymous function's "(file.nut:3)" is none).
  bool fieldNamesBound = false;

protected:
  // Every pair whose first function reaches the complexity threshold.
  void checkFunctionSimilarity(const List<const FunctionDecl *> &functions);
  // The usage marking and the uninitialized-read reports of one identifier read.
  void checkIdUsed(const Id *id, const Node *parent, ValueRef *value);
  // 303 or 302 for a read of a value in that state.
  void reportUnsetRead(const Id *id, ValueState state);
  // Marks the value of e's dotted name null or not null in scope (nothing without a scope).
  void markNull(const Expr *e, VarScope *scope, bool isNull);
  // Makes a value unknown: a variable loses state and expression, every record its flags.
  static void makeUnknown(ValueRef *v);
  // A new symbol and value bound in the current scope.
  ValueRef *declare(const SQChar *name, SymbolKind kind, const Node *declarator, ValueState state,
                    const Expr *expression, bool used);
  // The same symbol and value, owned by the current scope but not bound.
  ValueRef *newValue(SymbolKind kind, const Node *declarator, ValueState state, const Expr *expression, bool used);
  void pushNode(const Node *n) { nodeStack.push_back(StackSlot{SST_NODE, {n}}); }
};

} // namespace SQCompilation
