// The analyzer's main pass over a syntax tree: scopes, value tracking, external values and the one reporting path.
#pragma once

#include "global_names.h"
#include "node_equal_checker.h"
#include "var_scope.h"

#include <compilationcontext.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace SQCompilation
{

class BreakableScope;

// One function met by the checker: the variables of outer functions it changes, its parameters.
struct FunctionInfo : public ArenaObj
{
  struct Modifiable
  {
    const FunctionDecl *owner;
    const SQChar *name;
  };
  template <typename T> using List = std::vector<T, KorMemAllocator<T>>;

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
  template <typename K, typename V>
  using PtrMap = std::unordered_map<K, V, std::hash<K>, std::equal_to<K>, KorMemAllocator<std::pair<const K, V>>>;
  typedef std::unordered_set<const SQChar *, StringHasher, StringEqualer, KorMemAllocator<const SQChar *>> NameSet;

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
  void visitBinExpr(BinExpr *e) override;
  void visitCallExpr(CallExpr *e) override;
  void visitId(Id *id) override;
  void visitGetFieldExpr(GetFieldExpr *e) override;
  void visitBlock(Block *b) override;
  void visitVarDecl(VarDecl *d) override;
  void visitParamDecl(ParamDecl *d) override;
  void visitTableDecl(TableDecl *d) override;
  void visitClassDecl(ClassDecl *d) override;
  void visitFunctionDecl(FunctionDecl *d) override;
  void visitConstDecl(ConstDecl *d) override;
  void visitEnumDecl(EnumDecl *d) override;

  // The value bound to name in the current scope or its nearest ancestor binding it; null otherwise.
  ValueRef *findValueInScopes(const SQChar *name);
  // The value of an expression: its node's value, else the value of its dotted name.
  ValueRef *findValueForExpr(const Expr *e);
  // The length of the dotted name of e ("a.b.c", "this.x", "::.g"), -1 when it has none.
  int32_t computeNameLength(const Expr *e);
  // Writes the dotted name into buffer, or into the arena when it does not fit; null without a name.
  const SQChar *computeNameRef(const Expr *e, SQChar *buffer, size_t bufferSize);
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
  List<ExternalValueExpr *> externalValues;
  Arena *arena;
  FunctionInfo *currentInfo = nullptr;
  LiteralExpr nullValue;
  bool effectsOnly = false;

private:
  // The usage marking and the uninitialized-read reports of one identifier read.
  void checkIdUsed(const Id *id, const Node *parent, ValueRef *value);
  // The value an expression holds, following names whose values are known (stops at a cycle).
  const Expr *followValue(const Expr *e, bool followExternals);
  // Whether the value of e may be null: only a null literal is known to be so far.
  bool isPotentiallyNullable(const Expr *e);
  // Makes a value unknown: a variable loses state and expression, every record its flags.
  static void makeUnknown(ValueRef *v);
  // A new symbol and value bound in the current scope.
  ValueRef *declare(const SQChar *name, SymbolKind kind, const Node *declarator, ValueState state,
                    const Expr *expression, bool used);
  void pushNode(const Node *n) { nodeStack.push_back(StackSlot{SST_NODE, {n}}); }
};

} // namespace SQCompilation
