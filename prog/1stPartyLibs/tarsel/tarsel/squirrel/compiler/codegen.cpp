// The code generator: functions, scopes, declarations, expressions, statements and their jump patching.
#include "codegen.h"

#include "constgen.h"
#include "optimizer.h"

#include <sqarray.h>
#include <sqclass.h>
#include <sqclosure.h>
#include <sqtable.h>
#include <sqvm.h>

#include <string.h>

namespace SQCompilation
{

namespace
{
// The implicit 'this' of a function literal: null, table, userdata, class or instance.
const uint32_t kThisMask = 0xC0A1;
// Offset carried by a jump whose target is not known yet: break, continue, and return inside a
// code-block expression emit it. ResolveBreaks and ResolveContinues overwrite it, so each such
// jump must also be pushed on one of the two unresolved lists; a forgotten one would jump by this
// offset at run time.
const SQInteger kPlaceholderJump = -1234;

// Peels any depth of parentheses, so (((x))) gives x. Null goes in and comes out as null. Other
// wrappers such as a static memo are left in place; skipConstFreezePure removes those.
Expr *skipParens(Expr *e)
{
  while (e && e->op() == TO_PAREN) e = static_cast<UnExpr *>(e)->argument();
  return e;
}

// Matches by spelling and argument count: freeze([1]) and (freeze)([1]) match, freeze(a, b) and
// x.freeze(1) do not. A null expression gives false.
bool isFreezeCall(Expr *e)
{
  e = skipParens(e);
  if (!e || e->op() != TO_CALL) return false;
  CallExpr *c = static_cast<CallExpr *>(e);
  Expr *callee = skipParens(c->callee());
  // The op test must come first, since the cast to Id is valid only for an identifier node.
  return callee->op() == TO_ID && strcmp(static_cast<Id *>(callee)->name(), "freeze") == 0 &&
         c->_arguments.size() == 1;
}

// The bits of a float as the 32-bit operand.
SQInt32 floatBits(SQFloat f)
{
  // Copying the bytes avoids reading a float through an integer pointer, which the aliasing rules
  // forbid. Four bytes are taken, so SQFloat has to be a 32-bit float: 1.0 becomes 0x3F800000.
  SQInt32 bits;
  memcpy(&bits, &f, sizeof(bits));
  return bits;
}
} // namespace

// The bindings are optional: both a null pointer and a null object mean there are none. A bindings
// table becomes the lowest entry of the constant scopes, so IsLocalConstant reaches it after the
// scopes opened later but before the global constants.
CodeGenVisitor::CodeGenVisitor(Arena *arena, const SQObject *bindings, SQVM *vm, const char *sourceName,
                               SQCompilationContext &ctx)
    : _vm(vm), _scopedconsts(vm->_sharedstate->_allocctx), _sourcename(sourceName), _arena(arena), _cctx(ctx),
      _blockIsCodeExpr(vm->_sharedstate->_allocctx), _blockTraps(vm->_sharedstate->_allocctx)
{
  if (bindings)
  {
    SQ_ASSERT(sq_type(*bindings) == OT_TABLE || sq_type(*bindings) == OT_NULL);
    // BeginScope and EndScope push and pop in pairs above this entry, so it stays in place for the
    // whole compilation.
    if (sq_type(*bindings) == OT_TABLE) _scopedconsts.push_back(SQObjectPtr(*bindings));
  }
}

CodeGenVisitor::~CodeGenVisitor() = default;

// Does not return: it throws CompilerError, which generate catches. Callers depend on that and
// carry on after the call as if the bad case were gone. A null node is reported at line and column
// -1 with width 0.
void CodeGenVisitor::reportError(Node *n, DiagnosticsId id, ...)
{
  va_list vargs;
  va_start(vargs, id);
  int32_t line = n ? n->lineStart : -1, col = n ? n->columnStart : -1;
  int32_t width = n ? n->columnEnd - n->columnStart : 0;
  _cctx.vreportDiagnostic(id, line, col, width, vargs);
  // Has to run before the throw, because nothing after the throw is executed.
  va_end(vargs);
  throw CompilerError();
}

// A node whose line is -1 has no source position and adds no entry, so its code stays under the
// line recorded before it.
void CodeGenVisitor::addLineNumber(Node *n, bool statement)
{
  if (n->lineStart != -1) _fs->AddLineInfos(n->lineStart, statement, false);
}

// Lines inside expressions are recorded only when the shared state asks for them; otherwise the
// entries made by statements and declarations have to do.
void CodeGenVisitor::addExprLine(Node *n)
{
  if (_vm->_sharedstate->_lineinfoinexpr) addLineNumber(n, true);
}

// Called with the register just pushed and before the instruction that writes to it is emitted.
// 254 is the highest register accepted; from 255 on the compilation ends here, since reportError
// throws.
void CodeGenVisitor::checkResultRegister(Node *n, SQInteger reg)
{
  // 255 reads as "no result needed" in these instructions, so the value would be lost.
  if (reg >= 255) reportError(n, DI_TOO_MANY_SYMBOLS, "locals");
}

// Compiles the root block as a function named __main__ and returns whether that worked. out is
// assigned only after the whole body has been compiled, so a failed compilation leaves it as it
// was. Only CompilerError is caught; other exceptions pass through to the caller.
bool CodeGenVisitor::generate(RootBlock *root, SQObjectPtr &out)
{
  SQFuncState funcstate(_vm->_sharedstate, nullptr, _cctx);
  try
  {
    // funcstate lives on this stack frame, so _fs must be cleared on both ways out or it would
    // point to a dead object.
    _fs = &funcstate;
    _childFs = nullptr;
    _fs->_name = SQString::Create(_vm->_sharedstate, "__main__");
    _fs->AddParameter(stringValue("this"), 0x1);
    _fs->AddParameter(stringValue("vargv"), 0x40);
    _fs->_varparams = true;
    _fs->_sourcename = SQString::Create(_vm->_sharedstate, _sourcename ? _sourcename : "");
    // Taken after the two parameters were added, so going back to this size after the body keeps
    // them and drops what came later.
    SQInteger stacksize = _fs->GetStackSize();
    root->visit(this);
    _fs->SetStackSize(stacksize);
    // The closing line is recorded before the implicit return, so that the return belongs to the
    // end of the script. In the return itself, 0xFF says that there is no value; a bare return
    // statement is encoded the same way.
    _fs->AddLineInfos(root->lineEnd, true, true);
    _fs->AddInstruction(_OP_RETURN, 0xFF, 0);
    // The flag is read after the body was visited, so a directive in the script has already taken
    // effect. The optimizer rewrites the instructions before BuildProto turns them into the
    // prototype. Turning it off also skips the purity check.
    if (!(_fs->_features & LF_DISABLE_OPTIMIZER))
    {
      SQOptimizer opt(*_fs);
      opt.optimize();
      _fs->CheckForPurity();
    }
    _fs->SetStackSize(0);
    out = _fs->BuildProto();
    _fs = nullptr;
    return true;
  }
  catch (CompilerError &)
  {
    // The exception may have left compileFunc halfway, before it could put its own pointers back,
    // so both are reset here.
    _fs = nullptr;
    _childFs = nullptr;
    return false;
  }
}

// --- scopes and blocks ---

void CodeGenVisitor::BeginScope()
{
  // Fills _scope in place, so the caller must copy the old value first and write it back after
  // EndScope. The constant scope starts as a null object; GetScopedConstsTable turns it into a
  // table when the first constant is declared.
  _scope.outers = _fs->_outers;
  _scope.stacksize = _fs->GetStackSize();
  _scopedconsts.push_back(SQObjectPtr());
}

// Returns to the register level stored by the matching BeginScope. It reads _scope, so it must run
// before the caller restores the outer scope.
void CodeGenVisitor::EndScope(bool close)
{
  SQInteger oldouters = _fs->_outers;
  if (_fs->GetStackSize() != _scope.stacksize)
  {
    _fs->SetStackSize(_scope.stacksize);
    // _outers changes when the dropped registers included captured variables, and these must be
    // closed while their values still exist. With a scope that began at 3, captured variables from
    // register 3 up are closed. Without captures no instruction is spent.
    if (close && oldouters != _fs->_outers) _fs->AddInstruction(_OP_CLOSE, 0, _scope.stacksize);
  }
  // Popped even when the scope declared no registers, because BeginScope pushed an entry
  // regardless.
  _scopedconsts.pop_back();
}

// The pushed zeros are counters, not positions: visitTryStatement raises them for each trap opened
// inside the block, and break and continue read them to know how many traps to pop. The stack size
// comes from _scope, so BeginScope has to run first.
void CodeGenVisitor::BeginBreakableBlock(bool withContinue)
{
  _fs->_breaktargets.push_back(0);
  if (withContinue) _fs->_continuetargets.push_back(0);
  _fs->_blockstacksizes.push_back(_scope.stacksize);
}

// Patches the newest ntoresolve break jumps to land on the next instruction to be emitted. Callers
// pass the growth of the list since their block began, so jumps that belong to an enclosing block
// stay untouched.
void CodeGenVisitor::ResolveBreaks(SQInteger ntoresolve)
{
  while (ntoresolve > 0)
  {
    SQInteger pos = _fs->_unresolvedbreaks.top();
    _fs->_unresolvedbreaks.pop_back();
    // Jump offsets count from the instruction after the jump. With the jump at 10 and the last
    // instruction at 14, the offset is 4 and execution goes on at 10 + 1 + 4 = 15.
    _fs->SetInstructionParams(pos, 0, _fs->GetCurrentPos() - pos, 0);
    ntoresolve--;
  }
}

// Unlike breaks, continues go to a known instruction index, which may lie before or after the
// jump. With target 5 and the jump at 12 the offset is 5 - 12 - 1 = -8, and 12 + 1 - 8 = 5.
void CodeGenVisitor::ResolveContinues(SQInteger ntoresolve, SQInteger target)
{
  while (ntoresolve > 0)
  {
    SQInteger pos = _fs->_unresolvedcontinues.top();
    _fs->_unresolvedcontinues.pop_back();
    _fs->SetInstructionParams(pos, 0, target - pos - 1, 0);
    ntoresolve--;
  }
}

void CodeGenVisitor::visitBlock(Block *block)
{
  // Each block is a scope of its own: its variables and constants end with it. The old _scope is
  // kept in a local, since BeginScope overwrites the member.
  addLineNumber(block);
  Scope saved = _scope;
  BeginScope();
  for (Statement *s : block->_statements)
  {
    s->visit(this);
    // Stops the next instruction from being merged into the last one of this statement, which a
    // jump may have as its boundary.
    _fs->_optimization = false;
  }
  // The root and a function body skip the closing instruction, since a return that ends the frame
  // follows them directly.
  EndScope(!block->isRoot() && !block->isBody());
  _scope = saved;
}

// --- visiting helpers ---

void CodeGenVisitor::visitForValue(Node *n)
{
  // Forces a real read even while a target is being compiled. In a.b.c = 1 the receiver a.b goes
  // through here and is loaded, while the last step .c is left unread for the store. The old mode
  // is put back for the caller.
  int saved = _donot_get;
  _donot_get = 0;
  n->visit(this);
  _donot_get = saved;
}

void CodeGenVisitor::visitForTarget(Node *n)
{
  // Compiles n as something to be stored to, called or deleted. A field or slot leaves two
  // targets, receiver and key; a local leaves its own register; an outer variable pushes nothing
  // and leaves its index in _lastOuterIdx. A member of 'base' is the exception: it is read and
  // leaves one target.
  int saved = _donot_get;
  _donot_get = 1;
  n->visit(this);
  _donot_get = saved;
}

// Compiles n for its value and caches the result at run time when the expression is constant and
// costly enough. The result tells whether n was judged constant, even if it was too cheap to
// cache; memoized tells whether a cache was used. Inside a static memo nothing is scored and the
// result is false.
bool CodeGenVisitor::visitMaybeStaticMemo(Node *n, bool *memoized)
{
  SQUnsignedInteger features = _fs->_features;
  bool constant = false;
  if (memoized) *memoized = false;
  if (n->isExpression() && !_insideStaticMemo)
  {
    Expr *e = n->asExpression();
    // Array and table literals count as constant only with automatic freezing on, since a cached
    // container is shared by later evaluations.
    int32_t score = getSubtreeConstScore(e, (features & LF_ALLOW_AUTO_FREEZE) != 0);
    constant = score > 0;
    // The limit separates cheap constants from costly ones: 1 + 2 scores 1 + 1 + 1 = 3 and is
    // computed in place, while [1, 2] scores 50 + 2 + 2 = 54 and is cached.
    if (score > 10)
    {
      // An explicit static memo emits its own cache in visitUnExpr, so wrapping it here would nest
      // two of them.
      if (e->op() == TO_STATIC_MEMO)
      {
        visitForValue(n);
        if (memoized) *memoized = true;
        return true;
      }
      // _codeDepth is above 0 inside functions and loops, where the same code can run more than
      // once. Top-level code runs through once, so a cache would not pay off there.
      if (!(features & LF_DISABLE_OPTIMIZER) && _codeDepth > 0)
      {
        emitStaticMemo(e);
        if (memoized) *memoized = true;
        return true;
      }
    }
  }
  visitForValue(n);
  // Reached only when the value was not cached. With automatic freezing a container literal is
  // frozen right after it was built, constant or not, so [x] is frozen too. isFixedValue counts on
  // this for the expressions that are compiled through this method.
  if ((features & LF_ALLOW_AUTO_FREEZE) &&
      (n->op() == TO_ARRAYEXPR ||
       (n->op() == TO_DECL_EXPR && static_cast<DeclExpr *>(n)->declaration()->op() == TO_TABLE)))
  {
    SQInteger c = _fs->PopTarget();
    _fs->AddInstruction(_OP_FREEZE, _fs->PushTarget(), c);
  }
  return constant;
}

// --- constant scores and purity ---

namespace
{
// Walks a function literal; the flag falls when it yields, throws or names a variable of the code around it.
class GuaranteedPurityCheckVisitor : public Visitor
{
public:
  // fs is the function that contains the literal, not the literal itself. Names are therefore
  // looked up in the surrounding code.
  explicit GuaranteedPurityCheckVisitor(SQFuncState *fs) : _fs(fs) {}
  void visitNode(Node *n) override
  {
    // Once the flag has fallen the rest of the tree cannot raise it again, so the walk ends early.
    if (!_pure) return;
    switch (n->op())
    {
    case TO_YIELD:
    case TO_THROW:
      _pure = false;
      return;
    case TO_ID:
    {
      // The literal's own parameters and locals are not declared in the surrounding function, so
      // they are not found here unless a variable there has the same name. A name that is neither
      // local nor outer there leaves the flag up.
      SQObject name = _fs->CreateString(static_cast<Id *>(n)->name());
      SQCompiletimeVarInfo info;
      if (_fs->GetLocalVariable(name, info) != -1 || _fs->GetOuterVariable(name, info) != -1) _pure = false;
      return;
    }
    default:
      n->visitChildren(this);
    }
  }
  // Starts true, so a literal with nothing to object to counts as pure.
  bool _pure = true;

private:
  SQFuncState *_fs;
};

// One flag out of the set is enough. A variable that can be assigned, or that gets its value by
// destructuring, is turned down, because its initializer says nothing certain about its present
// value.
bool hasFlags(const SQCompiletimeVarInfo &info, uint8_t any)
{
  return (info.var_flags & any) && !(info.var_flags & (VAR_ASSIGNABLE | VAR_DESTRUCTURED));
}

// Removes static memos, parentheses and freeze() in any nesting, so static(freeze(([1]))) gives
// the array literal. The scoring methods use it to see what kind of value a binding was made from.
Expr *skipConstFreezePure(Expr *e)
{
  for (;;)
  {
    if (!e) return e;
    if (e->op() == TO_STATIC_MEMO || e->op() == TO_PAREN) e = static_cast<UnExpr *>(e)->argument();
    else if (isFreezeCall(e)) e = static_cast<CallExpr *>(skipParens(e))->_arguments[0];
    else return e;
  }
}
} // namespace

// Looks in the current function first, then in the enclosing ones. outer tells which of the two
// matched and means nothing when the result is false.
bool CodeGenVisitor::lookupVariable(const char *name, SQCompiletimeVarInfo &info, bool &outer)
{
  SQObject n = stringValue(name);
  outer = false;
  if (_fs->GetLocalVariable(n, info) != -1) return true;
  outer = true;
  return _fs->GetOuterVariable(n, info) != -1;
}

// The walk uses the current function as the surroundings, so the answer holds for the place where
// the literal stands. Each call starts a new visitor with the flag up.
bool CodeGenVisitor::IsGuaranteedPureFunction(Node *n)
{
  GuaranteedPurityCheckVisitor check(_fs);
  n->visitChildren(&check);
  return check._pure;
}

// True for a call by name to a function declared pure. Calls through a field, such as o.f(), give
// false here; getCallConstScore handles those through pureTypeMethodCallee.
bool CodeGenVisitor::isPureFunctionCall(Expr *e)
{
  e = skipParens(e);
  if (!e || e->op() != TO_CALL) return false;
  Expr *callee = skipParens(static_cast<CallExpr *>(e)->callee());
  if (callee->op() != TO_ID) return false;
  const char *name = static_cast<Id *>(callee)->name();
  SQCompiletimeVarInfo info;
  bool outer;
  // A variable hides a constant of the same name, so once one is found the answer comes from its
  // initializer alone and the constants are not asked.
  if (lookupVariable(name, info, outer))
  {
    Expr *init = info.initializer;
    if (!init || init->op() != TO_DECL_EXPR) return false;
    Decl *d = static_cast<DeclExpr *>(init)->declaration();
    return (d->op() == TO_FUNCTION || d->op() == TO_CONSTRUCTOR) && static_cast<FunctionDecl *>(d)->_pure;
  }
  SQObject val;
  return IsConstant(stringValue(name), val) && sq_is_pure_function(&val);
}

// Accepts scalars, strings, pure functions and containers made up of nothing else, keys included.
// Other kinds of object give false.
bool CodeGenVisitor::DoesObjectContainOnlySimpleObjects(const SQObject &o, int depth)
{
  switch (sq_type(o))
  {
  case OT_NULL:
  case OT_BOOL:
  case OT_INTEGER:
  case OT_FLOAT:
  case OT_STRING:
    return true;
  default:
    break;
  }
  // Tested before the depth limit, like the scalars above, so the limit stops only the descent
  // into further containers.
  if (sq_is_pure_function(&o)) return true;
  // Ends the recursion for containers that hold themselves. Containers at depths 0 to 80 are
  // walked; one at depth 81 makes the whole object not simple.
  if (depth > 80) return false;
  SQObjectPtr ref, key, val;
  switch (sq_type(o))
  {
  case OT_TABLE:
  {
    SQInteger it = 0;
    // The loop feeds the returned position back in as the next iterator, and -1 marks the end, so
    // an empty table passes.
    while ((it = _table(o)->Next(false, SQObjectPtr(it), key, val)) != -1)
      if (!DoesObjectContainOnlySimpleObjects(key, depth + 1) || !DoesObjectContainOnlySimpleObjects(val, depth + 1))
        return false;
    return true;
  }
  case OT_CLASS:
  {
    SQInteger it = 0;
    while ((it = _class(o)->Next(SQObjectPtr(it), key, val)) != -1)
      if (!DoesObjectContainOnlySimpleObjects(key, depth + 1) || !DoesObjectContainOnlySimpleObjects(val, depth + 1))
        return false;
    return true;
  }
  case OT_ARRAY:
    for (SQInteger i = 0; i < _array(o)->Size(); i++)
    {
      _array(o)->Get(i, val);
      if (!DoesObjectContainOnlySimpleObjects(val, depth + 1)) return false;
    }
    return true;
  default:
    return false;
  }
}

// Used for the receiver of an indexing: t[k] is constant only if nothing reachable from t is of a
// kind that could change behind it.
bool CodeGenVisitor::IsSimpleConstant(const char *name)
{
  SQObject val;
  return IsConstant(stringValue(name), val) && DoesObjectContainOnlySimpleObjects(val, 0);
}

// Native and script closures share one class of methods, hence the switch of type. A type without
// a class, or a class without the name, gives a null object.
SQObjectPtr CodeGenVisitor::GetTypeMethod(SQObjectType type, const char *name)
{
  if (type == OT_NATIVECLOSURE) type = OT_CLOSURE;
  SQClass *c = _vm->GetBuiltInClassForType(type);
  SQObjectPtr val;
  if (!c || !c->Get(SQObjectPtr(stringValue(name)), val)) return SQObjectPtr();
  return val;
}

// Entry point of the scoring. It resets the state that the recursion shares, so the recursive
// steps must call getSubtreeConstScoreImpl instead. 0 means not constant; higher numbers mean more
// work saved by caching. After a 0, _lastNonConstNode holds the node to blame.
int32_t CodeGenVisitor::getSubtreeConstScore(Expr *e, bool containers)
{
  _lastNonConstNode = nullptr;
  _scoreContainers = containers;
  return getSubtreeConstScoreImpl(e);
}

// Returns 0 so that a caller can record and reject in one statement. A later call replaces the
// node, so the last one recorded is what visitUnExpr reports.
int32_t CodeGenVisitor::recordNonConst(Node *n)
{
  _lastNonConstNode = n;
  return 0;
}

// A leaf scores 1 and each operator adds 1 to the sum of its operands, so -(A + 1) with a constant
// A gives 3 for the sum, 4 with the parentheses and 5 in all. A single operand that is not
// constant makes the whole expression 0.
int32_t CodeGenVisitor::getSubtreeConstScoreImpl(Node *n)
{
  switch (n->op())
  {
  case TO_ID:
  {
    const char *name = static_cast<Id *>(n)->name();
    SQObject val;
    // Constants are asked before variables here. A constant is known at compile time, so it gets
    // the lowest score.
    if (IsConstant(stringValue(name), val)) return 1;
    SQCompiletimeVarInfo info;
    bool outer;
    // Reading a variable of an enclosing function takes an instruction of its own, so it scores 2
    // against 1 for a local.
    if (!lookupVariable(name, info, outer)) return recordNonConst(n);
    // A binding that cannot be reassigned is constant only when what it is bound to cannot change either.
    if (hasFlags(info, VAR_CONST_INIT | VAR_FREEZE_INIT) && info.value_fixed) return outer ? 2 : 1;
    return recordNonConst(n);
  }
  case TO_LITERAL:
  case TO_INLINE_CONST:
    return 1;
  case TO_STATIC_MEMO:
    // High enough to pass the limits in visitMaybeStaticMemo and visitUnExpr whatever stands
    // around it.
    return 9999;
  case TO_NOT:
  case TO_BNOT:
  case TO_NEG:
  case TO_TYPEOF:
  case TO_PAREN:
  {
    // A 0 must stay 0; adding 1 to it would turn a non-constant operand into a constant
    // expression.
    int32_t s = getSubtreeConstScoreImpl(static_cast<UnExpr *>(n)->argument());
    return s > 0 ? s + 1 : 0;
  }
  case TO_TERNARY:
  {
    TerExpr *t = static_cast<TerExpr *>(n);
    // All three parts must be constant although one branch runs. true ? 2 : 3 scores 1 + 1 + 1 + 1
    // = 4.
    int32_t c = getSubtreeConstScoreImpl(t->_condition);
    if (!c) return 0;
    int32_t a = getSubtreeConstScoreImpl(t->_trueBranch);
    if (!a) return 0;
    int32_t b = getSubtreeConstScoreImpl(t->_falseBranch);
    return b ? c + a + b + 1 : 0;
  }
  case TO_DECL_EXPR:
    return getSubtreeConstScoreImpl(static_cast<DeclExpr *>(n)->declaration());
  case TO_ARRAYEXPR:
    // With containers switched off such a literal is not constant, because each evaluation creates
    // a new object.
    return _scoreContainers ? getArrayConstScore(static_cast<ArrayExpr *>(n)) : recordNonConst(n);
  case TO_TABLE:
    return _scoreContainers ? getTableConstScore(static_cast<TableDecl *>(n)) : recordNonConst(n);
  case TO_FUNCTION:
    // Exactly 10, which does not exceed the limit of visitMaybeStaticMemo, so a bare function
    // literal is not cached by itself. It still counts inside a larger expression, and an explicit
    // static accepts it.
    return IsGuaranteedPureFunction(n) ? 10 : recordNonConst(n);
  case TO_GETFIELD:
  {
    // The receiver has to be a named constant or a chain of fields that starts at one. For a
    // constant A the scores are 1 for A, 3 for A.b and 5 for A.b.c. A binding with a fixed value
    // scores as a name but is turned down as a receiver here.
    Expr *receiver = static_cast<GetFieldExpr *>(n)->receiver();
    int32_t s = getSubtreeConstScoreImpl(receiver);
    if (!s) return recordNonConst(receiver);
    Expr *r = skipParens(receiver);
    SQObject val;
    if (r->op() == TO_ID)
      return IsConstant(stringValue(static_cast<Id *>(r)->name()), val) ? s + 2 : recordNonConst(receiver);
    if (r->op() == TO_GETFIELD) return s + 2;
    return recordNonConst(receiver);
  }
  case TO_GETSLOT:
    return getSlotConstScore(static_cast<GetSlotExpr *>(n));
  case TO_CALL:
    return getCallConstScore(static_cast<CallExpr *>(n));
  default:
    break;
  }
  // Relies on the order of the TreeOp values: the operators between TO_NULLC and TO_SUB are taken
  // for BinExpr nodes. isFixedValue uses the same range, so a change to the enumeration affects
  // both.
  if (n->op() >= TO_NULLC && n->op() <= TO_SUB && n->op() != TO_ASSIGN)
  {
    BinExpr *b = static_cast<BinExpr *>(n);
    int32_t l = getSubtreeConstScoreImpl(b->lhs());
    if (!l) return 0;
    int32_t r = getSubtreeConstScoreImpl(b->rhs());
    return r ? l + r + 1 : 0;
  }
  return recordNonConst(n);
}

// An array literal is constant when every element is constant or names a constant.
int32_t CodeGenVisitor::getArrayConstScore(ArrayExpr *array)
{
  // The base alone is above the caching limit, so even an empty array literal qualifies. [1, 2]
  // gives 50 + 2 + 2 = 54.
  int32_t score = 50;
  SQObject val;
  for (Expr *el : array->_elements)
  {
    int32_t s = getSubtreeConstScoreImpl(el);
    if (s > 0)
      score += s + 1;
    else if (el->op() == TO_ID && IsConstant(stringValue(static_cast<Id *>(el)->name()), val))
      score += 2;
    else
      return 0;
  }
  return score;
}

// A table literal is constant when every key is constant and every value is constant or names a constant.
int32_t CodeGenVisitor::getTableConstScore(TableDecl *table)
{
  // Same base as for arrays. A table with the single member a = 1 gives 50 + 1 + 1 + 1 = 53: key,
  // value and one for the member.
  int32_t score = 50;
  SQObject val;
  for (const TableField &m : table->_members)
  {
    // Keys are expressions too, and a computed key that is not constant makes the table differ
    // from one evaluation to the next.
    int32_t k = getSubtreeConstScoreImpl(m.key);
    if (!k) return 0;
    int32_t v = getSubtreeConstScoreImpl(m.value);
    if (!v && m.value->op() == TO_ID && IsConstant(stringValue(static_cast<Id *>(m.value)->name()), val)) v = 1;
    if (!v) return 0;
    score += k + v + 1;
  }
  return score;
}

// An indexing is constant when its receiver is, names a string, a table, an array or a simple constant (directly or
// through a binding fixed at its initializer), and its key is constant.
int32_t CodeGenVisitor::getSlotConstScore(GetSlotExpr *slot)
{
  Expr *receiver = slot->receiver();
  int32_t s = getSubtreeConstScoreImpl(receiver);
  if (!s) return recordNonConst(receiver);
  Expr *r = receiver;
  SQCompiletimeVarInfo info;
  bool outer;
  // Replaces a binding by the expression it was made from, without freeze, static or parentheses,
  // to learn what kind of value is indexed. With let t = freeze({a = 1}) the receiver t is judged
  // as a table literal. That t itself cannot change was already settled by its score above.
  if (r->op() == TO_ID && lookupVariable(static_cast<Id *>(r)->name(), info, outer) &&
      hasFlags(info, VAR_CONST_INIT | VAR_FREEZE_INIT | VAR_PURE_CALL_INIT) && info.initializer)
    r = skipConstFreezePure(info.initializer);
  bool ok = (r->op() == TO_LITERAL && static_cast<LiteralExpr *>(r)->kind() == LK_STRING) ||
            (r->op() == TO_DECL_EXPR && static_cast<DeclExpr *>(r)->declaration()->op() == TO_TABLE) ||
            r->op() == TO_ARRAYEXPR || (r->op() == TO_ID && IsSimpleConstant(static_cast<Id *>(r)->name()));
  if (!ok) return recordNonConst(receiver);
  // For a local t as above, t["a"] scores 1 for t, 1 for the key and 1 for the indexing, 3 in all.
  int32_t k = getSubtreeConstScoreImpl(slot->key());
  if (!k) return recordNonConst(slot->key());
  return s + k + 1;
}

// A call is constant when its callee is a pure type method of a constant receiver or a pure function, and every
// argument is constant.
int32_t CodeGenVisitor::getCallConstScore(CallExpr *call)
{
  // Parentheses around the callee do not matter, so (f)(1) is treated as f(1). A callee that is
  // neither a field nor a name is never constant.
  Expr *callee = skipParens(call->callee());
  if (callee->op() == TO_GETFIELD)
  {
    // No node is recorded here because pureTypeMethodCallee has already recorded the one to blame.
    if (!pureTypeMethodCallee(static_cast<GetFieldExpr *>(callee), call)) return 0;
  }
  else if (callee->op() == TO_ID)
  {
    const char *name = static_cast<Id *>(callee)->name();
    SQCompiletimeVarInfo info;
    bool outer;
    SQObject val;
    bool accepted = isPureFunctionCall(call) ||
                    (lookupVariable(name, info, outer) && hasFlags(info, VAR_PURE_CALL_INIT)) ||
                    (IsConstant(stringValue(name), val) && sq_is_pure_function(&val));
    if (!accepted) return recordNonConst(call);
  }
  else
    return recordNonConst(call);
  // The base puts each accepted call above the caching limit of 10: f() gives 20 and f(1, 2) gives
  // 20 + 2 + 2 = 24.
  int32_t score = 20;
  for (Expr *a : call->_arguments)
  {
    int32_t s = getSubtreeConstScoreImpl(a);
    if (!s) return 0;
    score += s + 1;
  }
  return score;
}

// Whether field, the callee of call, is a pure method of its receiver's type with the receiver constant and its
// type known; when not, the node that makes the call non-constant is recorded.
bool CodeGenVisitor::rejectCallee(Node *n)
{
  // Lets pureTypeMethodCallee blame a node and fail in a single return.
  recordNonConst(n);
  return false;
}

// Works in two steps: find the receiver's type at compile time, then look the field up among the
// methods of that type and ask whether it is pure. type stays -1 while the type is unknown.
bool CodeGenVisitor::pureTypeMethodCallee(GetFieldExpr *field, CallExpr *call)
{
  Expr *r = skipParens(field->receiver());
  int32_t s = getSubtreeConstScoreImpl(r);
  if (!s) return rejectCallee(field->receiver());
  int type = -1;
  SQObject val;
  SQCompiletimeVarInfo info;
  bool outer;
  if (r->op() == TO_ID)
  {
    const char *name = static_cast<Id *>(r)->name();
    if (IsConstant(stringValue(name), val))
    {
      SQObjectType t = sq_type(val);
      bool container = t == OT_TABLE || t == OT_CLASS || t == OT_ARRAY;
      // A constant container counts only when it is immutable, otherwise the same method call
      // could give different results over time. Scalars and strings cannot change, so their type
      // is enough.
      if (!container || (val._flags & SQOBJ_FLAG_IMMUTABLE)) type = t;
    }
    else if (lookupVariable(name, info, outer) &&
             hasFlags(info, VAR_CONST_INIT | VAR_FREEZE_INIT | VAR_PURE_CALL_INIT) && info.initializer)
      r = skipConstFreezePure(info.initializer);
  }
  if (r->op() == TO_LITERAL)
  {
    // Indexed by the literal's kind, so the order must follow the LK_ enumeration.
    static const SQObjectType kinds[] = {OT_STRING, OT_INTEGER, OT_FLOAT, OT_BOOL, OT_NULL};
    type = kinds[static_cast<LiteralExpr *>(r)->kind()];
  }
  else if (r->op() == TO_DECL_EXPR)
  {
    // Tables and classes are the two declarations whose methods are looked up. For others, such as
    // a function literal, the receiver is recorded as the reason.
    TreeOp d = static_cast<DeclExpr *>(r)->declaration()->op();
    if (d == TO_TABLE)
      type = OT_TABLE;
    else if (d == TO_CLASS)
      type = OT_CLASS;
    else
      return rejectCallee(field->receiver());
  }
  else if (r->op() == TO_ARRAYEXPR)
    type = OT_ARRAY;
  if (type == -1) return rejectCallee(call);
  // For "abc".len() this looks up len in the class of strings. A name the class lacks comes back
  // as a null object.
  SQObjectPtr method = GetTypeMethod(SQObjectType(type), field->fieldName());
  if (!sq_is_pure_function(&method)) return rejectCallee(call);
  return true;
}

// Tells whether the value of e stays the same once bound. frozen means that e sits inside a frozen
// container. gated means that e is compiled through visitMaybeStaticMemo, which freezes container
// literals when automatic freezing is on. The flags passed down must therefore match how the visit
// methods compile each operand.
bool CodeGenVisitor::isFixedValue(Expr *e, bool frozen, bool gated)
{
  switch (e->op())
  {
  case TO_LITERAL:
  case TO_INLINE_CONST:
  case TO_STATIC_MEMO:
    return true;
  case TO_ID:
  {
    const char *name = static_cast<Id *>(e)->name();
    SQObject val;
    if (IsConstant(stringValue(name), val)) return true;
    SQCompiletimeVarInfo info;
    bool outer;
    // value_fixed was worked out when that variable was declared, so a chain such as let a = 1,
    // let b = a needs no second look at the first initializer.
    return lookupVariable(name, info, outer) && !(info.var_flags & (VAR_ASSIGNABLE | VAR_DESTRUCTURED)) &&
           info.value_fixed;
  }
  case TO_PAREN:
    // visitUnExpr visits the inside of parentheses directly, so nothing freezes a literal there
    // and gated is dropped. frozen is passed on, since parentheses do not change the value.
    return isFixedValue(static_cast<UnExpr *>(e)->argument(), frozen, false);
  case TO_NOT:
  case TO_BNOT:
  case TO_NEG:
  case TO_TYPEOF:
    // These operands are compiled by emitUnaryOp, which goes through visitMaybeStaticMemo, hence
    // gated is true. The result is a new value and not the operand, so an outer freeze does not
    // reach the operand.
    return isFixedValue(static_cast<UnExpr *>(e)->argument(), false, true);
  case TO_TERNARY:
  {
    TerExpr *t = static_cast<TerExpr *>(e);
    // Follows visitTerExpr: the condition is visited for its value, the branches through
    // visitMaybeStaticMemo. A branch is the result, so it keeps frozen; the condition does not.
    return isFixedValue(t->_condition, false, false) && isFixedValue(t->_trueBranch, frozen, true) &&
           isFixedValue(t->_falseBranch, frozen, true);
  }
  case TO_ARRAYEXPR:
    // What a frozen container holds is read through it frozen, so its own container literals need no freezing.
    if (!frozen && !(gated && (_fs->_features & LF_ALLOW_AUTO_FREEZE))) return false;
    // Without freezing, let a = [1] is not fixed, because a later append would change it. Once
    // frozen, the array is fixed if each element is, and an empty one is fixed at once.
    for (Expr *el : static_cast<ArrayExpr *>(e)->_elements)
      if (!isFixedValue(el, true, true)) return false;
    return true;
  case TO_DECL_EXPR:
  {
    Decl *d = static_cast<DeclExpr *>(e)->declaration();
    // A function literal counts as fixed whatever it contains; its calls are judged elsewhere.
    if (d->op() == TO_FUNCTION || d->op() == TO_CONSTRUCTOR) return true;
    if (d->op() != TO_TABLE || (!frozen && !(gated && (_fs->_features & LF_ALLOW_AUTO_FREEZE)))) return false;
    for (const TableField &m : static_cast<TableDecl *>(d)->_members)
      if (!isFixedValue(m.key, true, true) || !isFixedValue(m.value, true, true)) return false;
    return true;
  }
  case TO_GETFIELD:
    return isFixedValue(static_cast<GetFieldExpr *>(e)->receiver(), false, false);
  case TO_GETSLOT:
  {
    GetSlotExpr *slot = static_cast<GetSlotExpr *>(e);
    // visitGetSlotExpr compiles the receiver plainly and the key through visitMaybeStaticMemo,
    // which is why just the key is gated.
    return isFixedValue(slot->receiver(), false, false) && isFixedValue(slot->key(), false, true);
  }
  case TO_CALL:
    // A call may return a new container each time; freeze(x) returns x frozen.
    return isFreezeCall(e) && isFixedValue(static_cast<CallExpr *>(skipParens(e))->_arguments[0], true, true);
  default:
    break;
  }
  if (e->op() >= TO_NULLC && e->op() <= TO_SUB && e->op() != TO_ASSIGN)
  {
    // "??", "||" and "&&" give one of their operands.
    BinExpr *b = static_cast<BinExpr *>(e);
    return isFixedValue(b->lhs(), frozen, false) && isFixedValue(b->rhs(), frozen, false);
  }
  return false;
}

void CodeGenVisitor::emitStaticMemo(Expr *expr)
{
  while (expr->op() == TO_STATIC_MEMO) expr = static_cast<UnExpr *>(expr)->argument();
  // While the flag is set, visitMaybeStaticMemo compiles parts of the expression plainly, so one
  // cache covers the whole instead of many covering its pieces.
  bool saved = _insideStaticMemo;
  _insideStaticMemo = true;
  // Each memo of a function gets its own numbered slot; the counter belongs to the function being
  // compiled.
  SQInteger slot = _fs->_nstaticmemos++;
  // Reserves the instruction in front of the expression. Its operands depend on the length of the
  // code that follows, so they are filled in afterwards.
  _fs->AddInstruction(_OP_DATA_NOP);
  SQInteger p = _fs->GetCurrentPos();
  visitForValue(expr);
  if (_fs->TargetStackEmpty()) reportError(expr, DI_CANNOT_EVAL_UNARY);
  // A pop followed by a push usually gives the same register. They differ when the expression is a
  // local, whose own register must not be overwritten with the cached result.
  SQInteger v = _fs->PopTarget();
  SQInteger r = _fs->PushTarget();
  // The distance from the reserved instruction to the saving one. With p = 10 and the expression
  // in 11 to 13, the size is 14 and d is 4, so the saving instruction lands at 10 + 4 = 14.
  SQInteger d = SQInteger(_fs->_instructions.size()) - p;
  // Both d and d + 1 are split over two 8-bit operands, so the larger one may be at most 0xFFFF. A
  // distance of 300 is stored as 1 and 44, since 1 * 256 + 44 = 300.
  if (d > 0xFFFE) reportError(expr, DI_TOO_BIG_STATIC_EXPR);
  _fs->SetInstructionParams(p, r, slot, d >> 8, d & 0xFF);
  _fs->AddInstruction(_OP_SAVE_STATIC_MEMO, v, slot, (d + 1) >> 8, (d + 1) & 0xFF);
  // Keeps the next instruction from being merged into the saving one, whose position the stored
  // distances depend on.
  _fs->_optimization = false;
  _insideStaticMemo = saved;
}

// --- type methods ---

bool CodeGenVisitor::CanBeTypeMethod(const char *name)
{
  // The receiver's type is unknown while compiling, so a name is taken as a possible method if any
  // of the built-in classes has it. Such a field is read with the general instruction instead of
  // the literal one. When implicit methods are forbidden, no name qualifies.
  if (_fs->_features & LF_FORBID_IMPLICIT_DEF_DELEGATE) return false;
  SQSharedState *ss = _vm->_sharedstate;
  // Each built-in type with methods needs its class in this list; names of a class left out would
  // be compiled as plain fields.
  const SQObjectPtr *classes[] = {
      &ss->_null_default_delegate,     &ss->_integer_default_delegate, &ss->_float_default_delegate,
      &ss->_bool_default_delegate,     &ss->_string_default_delegate,  &ss->_array_default_delegate,
      &ss->_table_default_delegate,    &ss->_closure_default_delegate, &ss->_generator_default_delegate,
      &ss->_thread_default_delegate,   &ss->_class_default_delegate,   &ss->_instance_default_delegate,
      &ss->_weakref_default_delegate,  &ss->_userdata_default_delegate};
  SQInteger len = SQInteger(strlen(name));
  SQObjectPtr val;
  for (const SQObjectPtr *c : classes)
    if (sq_type(*c) == OT_CLASS && _class(*c)->_members->GetStr(name, len, val)) return true;
  return false;
}

bool CodeGenVisitor::CanBeTableTypeMethod(const char *name)
{
  // Narrower than CanBeTypeMethod: it serves constant tables, where the receiver is known to be a
  // table. A missing field that is also a table method is then looked up at run time instead of
  // being reported.
  if (_fs->_features & LF_FORBID_IMPLICIT_DEF_DELEGATE) return false;
  const SQObjectPtr &c = _vm->_sharedstate->_table_default_delegate;
  SQObjectPtr val;
  return sq_type(c) == OT_CLASS && _class(c)->_members->GetStr(name, SQInteger(strlen(name)), val);
}

bool CodeGenVisitor::canBeLiteral(AccessExpr *target)
{
  // Decides whether a store may carry the field name inside the instruction. Excluded are members
  // of 'base', nullable access and names that could be a type method, which need the general
  // lookup.
  if (!target->isFieldAccessExpr()) return false;
  FieldAccessExpr *f = static_cast<FieldAccessExpr *>(target);
  return f->receiver()->op() != TO_BASE && !f->isNullable() && !CanBeTypeMethod(f->fieldName());
}

// --- constants ---

SQTable *CodeGenVisitor::GetScopedConstsTable()
{
  // Creates the table on first use, so scopes without constants cost just a null entry. The
  // innermost scope owns the table, and the pointer is good until EndScope pops that entry.
  SQ_ASSERT(!_scopedconsts.empty());
  SQObjectPtr &top = _scopedconsts.top();
  if (sq_type(top) == OT_NULL) top = SQTable::Create(_vm->_sharedstate, 0);
  return _table(top);
}

bool CodeGenVisitor::IsLocalConstant(const SQObject &name, SQObject &e)
{
  // Goes from the innermost scope outwards and stops at the first hit, so an inner constant hides
  // an outer one. e is left alone when the name is not found.
  for (SQInteger i = SQInteger(_scopedconsts.size()) - 1; i >= 0; i--)
  {
    const SQObjectPtr &tbl = _scopedconsts[uint32_t(i)];
    // A scope in which no constant was declared still holds its null object.
    if (sq_type(tbl) != OT_TABLE) continue;
    SQObjectPtr val;
    if (_table(tbl)->Get(name, val))
    {
      e = val;
      // A value taken from a frozen table is marked immutable as well. pureTypeMethodCallee needs
      // that mark before it accepts a container as the receiver.
      if (sq_isfrozen(tbl)) e._flags |= SQOBJ_FLAG_IMMUTABLE;
      return true;
    }
  }
  return false;
}

// These constants live in the shared state, so they outlast this compilation. e is written only on
// success.
bool CodeGenVisitor::IsGlobalConstant(const SQObject &name, SQObject &e)
{
  SQObjectPtr val;
  if (!_table(_vm->_sharedstate->_consts)->Get(name, val)) return false;
  e = val;
  return true;
}

// Scoped constants and the bindings table win over global constants of the same name.
bool CodeGenVisitor::IsConstant(const SQObject &name, SQObject &e)
{
  return IsLocalConstant(name, e) || IsGlobalConstant(name, e);
}

// Makes the object for a literal without emitting code. Strings are created with their stored
// length, so a zero byte inside does not cut them short. The remaining kind, null, gives an empty
// object.
SQObjectPtr CodeGenVisitor::convertLiteral(LiteralExpr *lit)
{
  switch (lit->kind())
  {
  case LK_STRING:
    return SQObjectPtr(_fs->CreateString(lit->s(), SQInteger(lit->strLen())));
  case LK_INT:
    return SQObjectPtr(lit->i());
  case LK_FLOAT:
    return SQObjectPtr(lit->f());
  case LK_BOOL:
    return SQObjectPtr(lit->b());
  default:
    return SQObjectPtr();
  }
}

// Computes the expression while compiling, with the constants and the function visible at this
// point. The result goes into a constant table, the constant pool or a default parameter, and no
// instruction is emitted here.
SQObjectPtr CodeGenVisitor::evalConstant(Expr *e)
{
  ConstGenVisitor eval(_cctx, _vm, _fs, this);
  SQObjectPtr value;
  eval.process(e, value);
  return value;
}

// Builds a finished closure at compile time. Default values cannot come from registers, since no
// code runs, so they are evaluated as constants and copied into the closure.
SQObjectPtr CodeGenVisitor::compileConstFunc(FunctionDecl *func)
{
  sqvector<SQObjectPtr> defparams(_vm->_sharedstate->_allocctx);
  SQObjectPtr proto = compileFunc(func, true, &defparams);
  SQFunctionProto *f = _funcproto(proto);
  // Outer variables live in the frame of a running function, and none exists when the closure is
  // made here.
  if (f->_noutervalues > 0) reportError(func, DI_ERROR_TEXT, "const function cannot have outer variables");
  SQClosure *c = SQClosure::Create(_vm->_sharedstate, f);
  SQ_ASSERT(SQInteger(defparams.size()) == f->_ndefaultparams);
  for (uint32_t i = 0; i < defparams.size() && SQInt32(i) < f->_ndefaultparams; i++) c->_defaultparams[i] = defparams[i];
  return SQObjectPtr(c);
}

// Refuses a name that already means something in this place: a local, the function itself, or a
// constant. The first conflict ends the compilation. With scopedOnly the global constants are not
// asked, which lets a global constant be declared again.
void CodeGenVisitor::CheckDuplicateLocalIdentifier(Node *n, const SQObject &name, const char *kind, bool scopedOnly)
{
  SQCompiletimeVarInfo info;
  if (_fs->GetLocalVariable(name, info) >= 0)
    reportError(n, DI_CONFLICTS_WITH, kind, _stringval(name), "existing local variable");
  // visitId reads the function's own name as the running function, so a variable of that name
  // would be ambiguous.
  if (sq_type(_fs->_name) == OT_STRING && _string(_fs->_name) == _string(name))
    reportError(n, DI_CONFLICTS_WITH, kind, _stringval(name), "function name");
  SQObject c;
  if (scopedOnly ? IsLocalConstant(name, c) : IsConstant(name, c))
    reportError(n, DI_CONFLICTS_WITH, kind, _stringval(name), "existing constant/enum/import");
}

// Stores the text under an address-like key: a function prototype's address or a counter value.
// Nothing is stored when there is no docstring. A user pointer is compared by its value and does
// not keep the object it points to alive.
void CodeGenVisitor::SaveDocstringToVM(void *key, const DocObject &doc)
{
  const char *text = doc.getDocString();
  if (!text) return;
  SQSharedState *ss = _vm->_sharedstate;
  SQObjectPtr k;
  k = SQUserPointer(key);
  _table(ss->_docstrings)->NewSlot(k, SQObjectPtr(SQString::Create(ss, text)));
}

// Expects the new table or class in the top target. The counter value is both the key of the
// stored text and the operand of the instruction, which links the object to its text at run time.
void CodeGenVisitor::addPatchDocObjectInstruction(const DocObject &doc)
{
  SQSharedState *ss = _vm->_sharedstate;
  ss->_doccounter += 2;
  SaveDocstringToVM((void *)(uintptr_t)ss->_doccounter, doc);
  _fs->AddInstruction(_OP_PATCH_DOCOBJ, _fs->TopTarget(), ss->_doccounter);
}

// --- functions ---

SQObjectPtr CodeGenVisitor::compileFunc(FunctionDecl *funcDecl, bool isConst, sqvector<SQObjectPtr> *defparams)
{
  // Compiles a function literal into a prototype. The parameters are handled while _fs is still
  // the enclosing function, then _fs is switched to the child for the body and back again. The
  // caller decides what to do with the prototype. isConst and defparams go together: constant
  // functions collect default values there.
  SQ_ASSERT(isConst == (defparams != nullptr));
  // Code inside a function may run many times, so caching is allowed from here on.
  _codeDepth++;
  addLineNumber(funcDecl);
  // Function literals can be nested in default values or in the body, and each one replaces
  // _childFs. The old pointer is put back at the end.
  SQFuncState *savedChild = _childFs;
  _childFs = _fs->PushChildState(_vm->_sharedstate);
  _childFs->_name = SQObjectPtr(stringValue(funcDecl->name()));
  if (funcDecl->_sourcename) _fs->_sourcename = SQString::Create(_vm->_sharedstate, funcDecl->_sourcename);
  _childFs->_sourcename = _fs->_sourcename;
  _childFs->_varparams = funcDecl->_vararg;
  _childFs->_pure = funcDecl->_pure;
  _childFs->_nodiscard = funcDecl->_nodiscard;
  _childFs->_resultTypeMask = funcDecl->_resultTypeMask;
  _childFs->AddParameter(stringValue("this"), kThisMask);

  SQInteger ndefaults = 0;
  for (ParamDecl *param : funcDecl->_parameters)
  {
    _childFs->AddParameter(stringValue(param->name()), param->_typeMask);
    if (!param->hasDefaultValue()) continue;
    if (!isConst)
    {
      // The default value is compiled into the enclosing function, because it is evaluated when
      // the closure is created. The child records the register that holds it.
      param->visit(this);
      _childFs->_defaultparams.push_back(_fs->TopTarget());
      ndefaults++;
    }
    else
    {
      defparams->push_back(evalConstant(param->expression()));
      // A constant function has no such register; the entry keeps the number of default parameters
      // right, and the value itself goes through defparams.
      _childFs->_defaultparams.push_back(-1);
    }
  }
  // Releases the registers of the default values. They keep their contents, because the body goes
  // into the child and the enclosing function emits nothing more before the closure instruction.
  for (SQInteger i = 0; i < ndefaults; i++) _fs->PopTarget();

  SQFuncState *child = _childFs;
  child->AddLineInfos(funcDecl->body()->lineStart, true, false);
  SQ_ASSERT(child->_parent == _fs);
  _fs = child;
  _childFs = nullptr;
  Scope savedScope = _scope;
  // Stack sizes and outer counts belong to one function, so the body starts from zero. The
  // enclosing scope is put back after the visit.
  _scope = {0, 0};
  funcDecl->body()->visit(this);
  _scope = savedScope;
  _fs = child->_parent;
  _childFs = child;

  child->AddLineInfos(funcDecl->body()->lineEnd, true, true);
  // Added even if the body ends with a return statement, so that falling off the end has a defined
  // result: a return without a value.
  child->AddInstruction(_OP_RETURN, 0xFF, 0);
  // Reads the child's features after its body, so a directive inside the function decides about
  // its own optimization.
  if (!(child->_features & LF_DISABLE_OPTIMIZER))
  {
    SQOptimizer opt(*child);
    opt.optimize();
    child->CheckForPurity();
  }
  child->SetStackSize(0);
  child->_hoistDepth = funcDecl->_hoistDepth;
  // Has to come before PopChildState, which gives up the child that the prototype is built from.
  SQObjectPtr proto(child->BuildProto());
  _fs->PopChildState();
  _childFs = savedChild;
  SaveDocstringToVM(_funcproto(proto), funcDecl->_docObject);
  _codeDepth--;
  return proto;
}

void CodeGenVisitor::visitFunctionDecl(FunctionDecl *func)
{
  // A function body runs on its own schedule, so it may hold caches of its own even when the
  // literal stands inside a static memo. The old state returns once the closure instruction is
  // emitted.
  bool saved = _insideStaticMemo;
  _insideStaticMemo = false;
  SQObjectPtr proto = compileFunc(func, false, nullptr);
  _fs->_functions.push_back(proto);
  // The operand is the index of the prototype just pushed. The instruction must follow compileFunc
  // directly, since the registers of the default values were already released.
  _fs->AddInstruction(_OP_CLOSURE, _fs->PushTarget(), _fs->_functions.size() - 1, func->_lambda ? 1 : 0, 0);
  _insideStaticMemo = saved;
}

void CodeGenVisitor::visitParamDecl(ParamDecl *param)
{
  // Pushes a target only when there is a default value; compileFunc checks the same condition
  // before it reads the top target.
  if (param->hasDefaultValue()) visitMaybeStaticMemo(param->expression());
}

// --- declarations ---

void CodeGenVisitor::visitVarDecl(VarDecl *var)
{
  // Declares one variable. The name is registered as the last step, so the initializer cannot see
  // the variable it belongs to and reads an outer one of that name instead, if the duplicate check
  // lets it exist.
  addLineNumber(var);
  SQCompiletimeVarInfo info;
  info.var_flags = (var->_isAssignable ? VAR_ASSIGNABLE : 0) | (var->_isDestructured ? VAR_DESTRUCTURED : 0) |
                   (_codeDepth == 0 ? VAR_TOP_LEVEL : 0);
  info.type_mask = var->_typeMask;
  info.initializer = var->initializer();
  const char *kind = var->_isAssignable ? "Local variable" : "Named binding";
  Expr *init = var->initializer();
  if (init && init->op() == TO_DECL_EXPR)
  {
    TreeOp d = static_cast<DeclExpr *>(init)->declaration()->op();
    kind = d == TO_CLASS ? "Class" : d == TO_TABLE ? "Named binding" : "Function";
  }
  SQObject name = stringValue(var->name());
  CheckDuplicateLocalIdentifier(var, name, kind, false);

  if (init)
  {
    bool memoized;
    // At most one of the three flags is set, in the order constant, frozen, result of a pure call.
    // Later scoring reads them to decide what may be assumed about the variable.
    if (visitMaybeStaticMemo(init, &memoized))
      info.var_flags |= VAR_CONST_INIT;
    else if (isFreezeCall(init))
      info.var_flags |= VAR_FREEZE_INIT;
    else if (isPureFunctionCall(init))
      info.var_flags |= VAR_PURE_CALL_INIT;
    // A cached value is frozen and computed once; anything else is judged by what the initializer is made of.
    if (info.var_flags & (VAR_CONST_INIT | VAR_FREEZE_INIT))
      info.value_fixed = memoized || isFixedValue(init, false, true);
    SQInteger src = _fs->PopTarget();
    // An initializer that is a plain local leaves that local's register as its target. For let b =
    // a with a in register 2 and 3 free, src is 2 and dest is 3, so a copy is made and the two
    // variables stay separate.
    SQInteger dest = _fs->PushTarget();
    if (src != dest)
    {
      // Merging the copy into the instruction before it could redirect a write that was meant for
      // the other local.
      if (_fs->IsLocal(src)) _fs->_optimization = false;
      _fs->AddInstruction(_OP_MOVE, dest, src);
    }
    // A full mask accepts any type, so the check would do nothing and is left out.
    if (var->_typeMask != SQ_ALL_TYPES_MASK && dest <= 255)
      _fs->AddInstruction(_OP_CHECK_TYPE, dest, SQInt32(var->_typeMask));
  }
  else
  {
    // A variable without an initializer starts as null, so a type mask without the null bit is an
    // error at once. Destructured variables are exempt, because their value arrives later in
    // visitDestructuringDecl.
    _fs->AddInstruction(_OP_LOADNULLS, _fs->PushTarget(), 1);
    if (!(var->_typeMask & 0x1) && !var->_isDestructured) reportError(var, DI_TYPE_DIFFERS, "Assigned null");
  }
  // Remembers the register for visitDestructuringDecl. Popping the target frees it, and the local
  // registered on the next line takes its place.
  _last_declared_var_pos = _fs->PopTarget();
  _fs->PushLocalVariable(name, info);
}

void CodeGenVisitor::visitDeclGroup(DeclGroup *group)
{
  // The declarations are compiled in order, so a later initializer can use an earlier name.
  addLineNumber(group);
  for (Decl *d : group->_decls) d->visit(this);
}

void CodeGenVisitor::visitDestructuringDecl(DestructuringDecl *destruct)
{
  // First declares each variable with null or its default, then evaluates the source once, then
  // fills the registers one by one. The variables therefore lie below the source on the stack and
  // survive when it is dropped.
  addLineNumber(destruct);
  ArenaVector<SQInteger> positions(_arena);
  for (Decl *d : destruct->_decls)
  {
    d->visit(this);
    // Each declaration must have left its register behind; the reset to -1 afterwards lets this
    // check catch one that did not.
    SQ_ASSERT(_last_declared_var_pos != -1);
    positions.push_back(_last_declared_var_pos);
    _last_declared_var_pos = -1;
  }
  visitMaybeStaticMemo(destruct->_expr);
  SQInteger src = _fs->TopTarget();
  _fs->PushTarget();
  for (uint32_t i = 0; i < destruct->_decls.size(); i++)
  {
    VarDecl *d = static_cast<VarDecl *>(destruct->_decls[i]);
    // An array pattern reads by position, 0 for the first variable, and a table pattern by the
    // variable's name.
    SQInteger key = destruct->_pattern == DT_ARRAY ? _fs->GetNumericConstant(SQInteger(i))
                                                   : _fs->GetConstant(stringValue(d->name()));
    // With an initializer the register already holds the default value, and the instruction gets
    // other flags than for a variable that has none.
    _fs->AddInstruction(_OP_GETK, positions[i], key, src, d->initializer() ? 6 : 0);
    // The type is checked after the read, since visitVarDecl let the variable start as null
    // whatever its type.
    if (d->_typeMask != SQ_ALL_TYPES_MASK && positions[i] <= 255)
      _fs->AddInstruction(_OP_CHECK_TYPE, positions[i], SQInt32(d->_typeMask));
  }
  _fs->PopTarget();
  _fs->PopTarget();
}

void CodeGenVisitor::visitConstDecl(ConstDecl *decl)
{
  addLineNumber(decl);
  SQObject name = stringValue(decl->_name);
  // A global constant may replace an earlier global one unless the language flags forbid it;
  // conflicts with locals and scoped constants are still reported.
  bool scopedOnly = decl->_isGlobal && !(_vm->_sharedstate->_langfeatures & LF_FORBID_GLOBAL_CONST_REWRITE);
  CheckDuplicateLocalIdentifier(decl, name, "Constant", scopedOnly);
  // Evaluated before the name is stored, so a constant cannot refer to itself.
  SQObjectPtr value = evalConstant(decl->_value);
  // Global constants go to the shared state and outlive the script; others disappear when EndScope
  // pops the current constant scope.
  if (decl->_isGlobal) _table(_vm->_sharedstate->_consts)->NewSlot(name, value);
  else GetScopedConstsTable()->NewSlot(name, value);
}

void CodeGenVisitor::visitEnumDecl(EnumDecl *enums)
{
  addLineNumber(enums);
  SQObjectPtr table(SQTable::Create(_vm->_sharedstate, 0));
  // The mark sits on this reference, and this reference is what gets stored as the constant.
  // visitGetFieldExpr needs it to replace E.A by its value at compile time. The slots can still be
  // filled below, because the table is written to directly.
  table._flags |= SQOBJ_FLAG_IMMUTABLE;
  SQObject name = stringValue(enums->_name);
  bool scopedOnly = enums->_isGlobal && !(_vm->_sharedstate->_langfeatures & LF_FORBID_GLOBAL_CONST_REWRITE);
  CheckDuplicateLocalIdentifier(enums, name, "Enum", scopedOnly);
  // Member values are literals, so they are converted without the constant evaluator.
  for (const EnumMember &m : enums->_members)
    _table(table)->NewSlot(SQObjectPtr(stringValue(m.name)), convertLiteral(m.value));
  if (enums->_isGlobal) _table(_vm->_sharedstate->_consts)->NewSlot(name, table);
  else GetScopedConstsTable()->NewSlot(name, table);
}

void CodeGenVisitor::visitTableDecl(TableDecl *tableDecl)
{
  addLineNumber(tableDecl);
  // The last operand selects what is created: 0 for a table, 1 for an array and 2 for a class. The
  // second one gives the number of members here.
  _fs->AddInstruction(_OP_NEWOBJ, _fs->PushTarget(), tableDecl->_members.size(), 0, 0);
  // Has to come while the new object is the top target, before its members are compiled.
  if (tableDecl->_docObject.getDocString()) addPatchDocObjectInstruction(tableDecl->_docObject);
  generateTableDecl(tableDecl);
}

void CodeGenVisitor::visitClassDecl(ClassDecl *klass)
{
  addLineNumber(klass);
  SQInteger base = -1;
  if (klass->_baseExpr)
  {
    // The base class is evaluated and popped first, so the new class may take over its register.
    // -1 stands for no base class.
    visitForValue(klass->_baseExpr);
    base = _fs->PopTarget();
  }
  _fs->AddInstruction(_OP_NEWOBJ, _fs->PushTarget(), base, 0, 2);
  if (klass->_docObject.getDocString()) addPatchDocObjectInstruction(klass->_docObject);
  generateTableDecl(klass);
}

void CodeGenVisitor::generateTableDecl(TableDecl *decl)
{
  // Shared by tables and classes. It expects the new object in the top target and leaves it there
  // as the value of the expression; each member pushes and pops its own registers above it.
  bool isClass = decl->op() == TO_CLASS;
  struct SeenKey
  {
    LiteralExpr *lit;
    bool json;
  };
  ArenaVector<SeenKey> seen(_arena);
  uint32_t count = 0;
  for (const TableField &m : decl->_members)
  {
    // Line entries are made for the first 100 members only, which keeps the line table of large
    // data literals short.
    if (count++ < 100 && m.key->lineStart != -1) _fs->AddLineInfos(m.key->lineStart, false, false);
    // Computed keys are not known here, so the duplicate check covers literal keys alone.
    if (m.key->op() == TO_LITERAL && !(m.flags & TMF_DYNAMIC_KEY))
    {
      LiteralExpr *k = static_cast<LiteralExpr *>(m.key);
      bool json = (m.flags & TMF_JSON_STYLE) != 0;
      for (const SeenKey &s : seen)
      {
        LiteralExpr *o = s.lit;
        // Keys of different kinds never clash, so 1 and "1" may stand side by side. Plain and
        // JSON-style keys are each compared among themselves.
        if (o->kind() != k->kind() || s.json != json) continue;
        if (k->kind() == LK_STRING)
        {
          // The lengths are compared first, so memcmp does not read past the shorter string.
          if (o->strLen() == k->strLen() && memcmp(o->s(), k->s(), k->strLen()) == 0)
            reportError(m.key, DI_DUPLICATE_KEY, k->s());
        }
        else if (o->_v.raw == k->_v.raw)
        {
          char buf[32];
          snprintf(buf, sizeof(buf), "%lu", (unsigned long)k->_v.raw);
          reportError(m.key, DI_DUPLICATE_KEY, buf);
        }
      }
      seen.push_back({k, json});
    }

    // A literal key of a table goes into the constant pool and needs no register, and the 0xFF
    // says that no result is wanted. Classes always take the longer way below, because their
    // instruction also carries the static flag.
    if (!isClass && m.key->op() == TO_LITERAL)
    {
      LiteralExpr *k = static_cast<LiteralExpr *>(m.key);
      SQInteger keyIdx = k->kind() == LK_INT     ? _fs->GetNumericConstant(k->i())
                         : k->kind() == LK_FLOAT ? _fs->GetNumericConstant(k->f())
                                                 : _fs->GetConstant(convertLiteral(k));
      visitMaybeStaticMemo(m.value);
      SQInteger val = _fs->PopTarget();
      SQInteger table = _fs->TopTarget();
      // The table's register is an 8-bit operand here, so it has to be below 256.
      SQ_ASSERT(table < 256);
      _fs->AddInstruction(_OP_NEWSLOTK, 0xFF, keyIdx, table, val);
      continue;
    }
    visitMaybeStaticMemo(m.key);
    visitMaybeStaticMemo(m.value);
    // The value was pushed last, so it is popped first; what remains on top is the object.
    SQInteger val = _fs->PopTarget();
    SQInteger key = _fs->PopTarget();
    SQInteger table = _fs->TopTarget();
    SQ_ASSERT(table < 256);
    if (isClass) _fs->AddInstruction(_OP_NEWSLOTA, (m.flags & TMF_STATIC) ? 2 : 0, table, key, val);
    else _fs->AddInstruction(_OP_NEWSLOT, 0xFF, key, table, val);
  }
}

void CodeGenVisitor::visitDirectiveStatement(DirectiveStmt *dir)
{
  // Bits are set first and cleared second, so a bit in both masks ends up off. The change applies
  // to the function being compiled from this point on.
  _fs->_features = (_fs->_features | dir->_setMask) & ~SQUnsignedInteger(dir->_clearMask);
  if (dir->_changesDefault)
  {
    // Also changes the shared flags, which other code reads directly, such as the check for
    // redeclared global constants.
    SQSharedState *ss = _vm->_sharedstate;
    ss->_langfeatures = (ss->_langfeatures | dir->_setMask) & ~SQUnsignedInteger(dir->_clearMask);
  }
}

// --- expressions ---

void CodeGenVisitor::EmitLoadConstInt(SQInteger value, SQInteger target)
{
  // A negative target asks for a new register; visitLiteralExpr uses that, while selectConstant
  // passes one it already has.
  if (target < 0) target = _fs->PushTarget();
  // Values from -2147483647 to 2147483647 fit into the instruction; 2147483648 has to be loaded
  // from the constant pool.
  if (value >= -2147483647 && value <= 2147483647) _fs->AddInstruction(_OP_LOADINT, target, value);
  else _fs->AddInstruction(_OP_LOAD, target, _fs->GetNumericConstant(value));
}

void CodeGenVisitor::EmitLoadConstFloat(SQFloat value, SQInteger target)
{
  if (target < 0) target = _fs->PushTarget();
  // The 32 bits of the float fit into the operand as they are, so floats need no entry in the
  // pool.
  _fs->AddInstruction(_OP_LOADFLOAT, target, floatBits(value));
}

void CodeGenVisitor::selectConstant(SQInteger target, const SQObject &value)
{
  // Loads a value known at compile time into a given register with the shortest instruction for
  // its type. Strings, containers and functions go through the constant pool.
  switch (sq_type(value))
  {
  case OT_NULL:
    _fs->AddInstruction(_OP_LOADNULLS, target, 1);
    break;
  case OT_BOOL:
    _fs->AddInstruction(_OP_LOADBOOL, target, _integer(value) ? 1 : 0);
    break;
  case OT_INTEGER:
    EmitLoadConstInt(_integer(value), target);
    break;
  case OT_FLOAT:
    EmitLoadConstFloat(_float(value), target);
    break;
  default:
    _fs->AddInstruction(_OP_LOAD, target, _fs->GetConstant(value));
    break;
  }
}

void CodeGenVisitor::visitLiteralExpr(LiteralExpr *lit)
{
  // Each kind pushes exactly one target. The -1 given to the number helpers makes them do the
  // push.
  addExprLine(lit);
  switch (lit->kind())
  {
  case LK_STRING:
    _fs->AddInstruction(_OP_LOAD, _fs->PushTarget(),
                        _fs->GetConstant(_fs->CreateString(lit->s(), SQInteger(lit->strLen()))));
    break;
  case LK_INT:
    EmitLoadConstInt(lit->i(), -1);
    break;
  case LK_FLOAT:
    EmitLoadConstFloat(lit->f(), -1);
    break;
  case LK_BOOL:
    _fs->AddInstruction(_OP_LOADBOOL, _fs->PushTarget(), lit->b() ? 1 : 0);
    break;
  case LK_NULL:
    _fs->AddInstruction(_OP_LOADNULLS, _fs->PushTarget(), 1);
    break;
  }
}

void CodeGenVisitor::visitExternalValueExpr(ExternalValueExpr *) {}

void CodeGenVisitor::visitBaseExpr(BaseExpr *expr)
{
  addExprLine(expr);
  _fs->AddInstruction(_OP_GETBASE, _fs->PushTarget());
}

void CodeGenVisitor::visitRootTableAccessExpr(RootTableAccessExpr *expr)
{
  addExprLine(expr);
  _fs->AddInstruction(_OP_LOADROOT, _fs->PushTarget());
}

void CodeGenVisitor::visitDeclExpr(DeclExpr *expr)
{
  // The declaration leaves the new object as the top target, which becomes the value of the
  // expression.
  expr->declaration()->visit(this);
}

void CodeGenVisitor::emitInlineConst(UnExpr *expr)
{
  // The argument is evaluated during compilation, so a single load from the constant pool is all
  // that runs.
  SQObjectPtr value = evalConstant(expr->argument());
  _fs->AddInstruction(_OP_LOAD, _fs->PushTarget(), _fs->GetConstant(value));
}

void CodeGenVisitor::emitUnaryOp(SQOpcode op, UnExpr *arg)
{
  // The operand may be cached on its own even if the whole expression is not constant.
  visitMaybeStaticMemo(arg->argument());
  if (_fs->TargetStackEmpty()) reportError(arg, DI_CANNOT_EVAL_UNARY);
  // Popping before pushing lets the result reuse the operand's register, except when the operand
  // is a local, which must keep its value.
  SQInteger src = _fs->PopTarget();
  _fs->AddInstruction(op, _fs->PushTarget(), src);
}

void CodeGenVisitor::visitUnExpr(UnExpr *expr)
{
  addExprLine(expr);
  switch (expr->op())
  {
  case TO_NOT:
    emitUnaryOp(_OP_NOT, expr);
    break;
  case TO_BNOT:
    emitUnaryOp(_OP_BWNOT, expr);
    break;
  case TO_NEG:
    emitUnaryOp(_OP_NEG, expr);
    break;
  case TO_TYPEOF:
    emitUnaryOp(_OP_TYPEOF, expr);
    break;
  case TO_RESUME:
    emitUnaryOp(_OP_RESUME, expr);
    break;
  case TO_CLONE:
    emitUnaryOp(_OP_CLONE, expr);
    break;
  case TO_PAREN:
    // Visited directly rather than for its value, so parentheses keep the current mode and (a.b)
    // can still be compiled as a target.
    expr->argument()->visit(this);
    break;
  case TO_STATIC_MEMO:
  {
    // Containers always count here, unlike in visitMaybeStaticMemo, because the script asks for
    // the cache explicitly.
    int32_t score = getSubtreeConstScore(expr->argument(), true);
    // A score of 0 is reported as not constant, 1 or 2 as too simple to be worth a cache. static 5
    // scores 1 and is reported; static (1 + 2) scores 4 and is not.
    if (score <= 2)
    {
      // Points at the node that broke the constant expression; an expression that is merely too
      // simple has none, so the static itself is named.
      Node *at = _lastNonConstNode ? _lastNonConstNode : expr;
      _cctx.reportDiagnostic(score == 0 ? DI_NOT_A_CONST : DI_STATIC_TOO_SIMPLE, at->lineStart, at->columnStart,
                             at->columnEnd - at->columnStart);
    }
    emitStaticMemo(expr->argument());
    break;
  }
  case TO_INLINE_CONST:
    emitInlineConst(expr);
    break;
  case TO_DELETE:
    emitDelete(expr);
    break;
  default:
    SQ_ASSERT(!"unknown unary operator");
    break;
  }
}

// The left operand is evaluated first, which scripts can observe through side effects. op3 picks
// the variant where one opcode serves several operators, such as the comparisons and bit
// operations.
void CodeGenVisitor::emitSimpleBinaryOp(SQOpcode op, Expr *lhs, Expr *rhs, SQInteger op3)
{
  visitForValue(lhs);
  visitForValue(rhs);
  // Targets come off in reverse, so op1 is the right operand and op2 the left. For a - b with a in
  // register 3 and b in 4, the instruction gets 4 and then 3.
  SQInteger op1 = _fs->PopTarget();
  SQInteger op2 = _fs->PopTarget();
  _fs->AddInstruction(op, _fs->PushTarget(), op1, op2, op3);
}

void CodeGenVisitor::emitShortCircuitLogicalOp(SQOpcode op, Expr *lhs, Expr *rhs)
{
  // The instruction tests the left value and may jump over the code of the right one. Both ways
  // must leave their value in trg, which is why copies are added where a side ended in another
  // register.
  visitForValue(lhs);
  SQInteger first = _fs->PopTarget();
  SQInteger trg = _fs->PushTarget();
  _fs->AddInstruction(op, trg, 0, first, 0);
  SQInteger jpos = _fs->GetCurrentPos();
  if (trg != first) _fs->AddInstruction(_OP_MOVE, trg, first);
  visitForValue(rhs);
  // The copy must stay an instruction of its own, and so must what follows the join point:
  // execution arrives there both by the jump and by falling through.
  _fs->_optimization = false;
  SQInteger second = _fs->PopTarget();
  if (trg != second) _fs->AddInstruction(_OP_MOVE, trg, second);
  _fs->_optimization = false;
  // Jumps behind the code of the right side. With the test at 10 and the last instruction at 13
  // the offset is 3, so execution goes on at 14.
  _fs->SetInstructionParam(jpos, 1, _fs->GetCurrentPos() - jpos);
}

// The VM adds the immediate as the right operand, so only x + literal may use it: literal + x keeps the operand
// order that string concatenation and _add rely on.
void CodeGenVisitor::emitAdd(Expr *l, Expr *r)
{
  if (r->op() == TO_LITERAL && static_cast<LiteralExpr *>(r)->kind() == LK_INT)
  {
    SQInteger v = static_cast<LiteralExpr *>(r)->i();
    // The immediate operand has 32 bits. A larger literal, or a float, falls through to the
    // ordinary addition, and the left side has not been compiled yet at that point.
    if (v >= -2147483647 - 1 && v <= 2147483647)
    {
      visitForValue(l);
      SQInteger src = _fs->PopTarget();
      _fs->AddInstruction(_OP_ADDI, _fs->PushTarget(), v, src);
      return;
    }
  }
  emitSimpleBinaryOp(_OP_ADD, l, r);
}

void CodeGenVisitor::visitBinExpr(BinExpr *expr)
{
  // Picks the code for each operator. Short-circuit operators and assignments have methods of
  // their own because they must not evaluate both sides as plain values.
  addExprLine(expr);
  Expr *l = expr->lhs(), *r = expr->rhs();
  switch (expr->op())
  {
  case TO_NEWSLOT:
    emitNewSlot(expr);
    break;
  case TO_NULLC:
    emitShortCircuitLogicalOp(_OP_NULLCOALESCE, l, r);
    break;
  case TO_OROR:
    emitShortCircuitLogicalOp(_OP_OR, l, r);
    break;
  case TO_ANDAND:
    emitShortCircuitLogicalOp(_OP_AND, l, r);
    break;
  case TO_ASSIGN:
    emitAssign(expr);
    break;
  case TO_PLUSEQ:
    // The opcode is used when the target is a variable; the character goes into the field and slot
    // instructions, which do the read, the arithmetic and the store in one.
    emitCompoundArith(_OP_ADD, '+', expr);
    break;
  case TO_MINUSEQ:
    emitCompoundArith(_OP_SUB, '-', expr);
    break;
  case TO_MULEQ:
    emitCompoundArith(_OP_MUL, '*', expr);
    break;
  case TO_DIVEQ:
    emitCompoundArith(_OP_DIV, '/', expr);
    break;
  case TO_MODEQ:
    emitCompoundArith(_OP_MOD, '%', expr);
    break;
  case TO_OR:
    emitSimpleBinaryOp(_OP_BITW, l, r, BW_OR);
    break;
  case TO_XOR:
    emitSimpleBinaryOp(_OP_BITW, l, r, BW_XOR);
    break;
  case TO_AND:
    emitSimpleBinaryOp(_OP_BITW, l, r, BW_AND);
    break;
  case TO_SHL:
    emitSimpleBinaryOp(_OP_BITW, l, r, BW_SHIFTL);
    break;
  case TO_SHR:
    emitSimpleBinaryOp(_OP_BITW, l, r, BW_SHIFTR);
    break;
  case TO_USHR:
    emitSimpleBinaryOp(_OP_BITW, l, r, BW_USHIFTR);
    break;
  case TO_EQ:
    emitSimpleBinaryOp(_OP_EQ, l, r);
    break;
  case TO_NE:
    emitSimpleBinaryOp(_OP_NE, l, r);
    break;
  case TO_GT:
    emitSimpleBinaryOp(_OP_CMP, l, r, CMP_G);
    break;
  case TO_GE:
    emitSimpleBinaryOp(_OP_CMP, l, r, CMP_GE);
    break;
  case TO_LT:
    emitSimpleBinaryOp(_OP_CMP, l, r, CMP_L);
    break;
  case TO_LE:
    emitSimpleBinaryOp(_OP_CMP, l, r, CMP_LE);
    break;
  case TO_3CMP:
    emitSimpleBinaryOp(_OP_CMP, l, r, CMP_3W);
    break;
  case TO_IN:
    emitSimpleBinaryOp(_OP_EXISTS, l, r);
    break;
  case TO_INSTANCEOF:
    emitSimpleBinaryOp(_OP_INSTANCEOF, l, r);
    break;
  case TO_MUL:
    emitSimpleBinaryOp(_OP_MUL, l, r);
    break;
  case TO_DIV:
    emitSimpleBinaryOp(_OP_DIV, l, r);
    break;
  case TO_MOD:
    emitSimpleBinaryOp(_OP_MOD, l, r);
    break;
  case TO_ADD:
    emitAdd(l, r);
    break;
  case TO_SUB:
    // x - literal stays a subtraction so that _sub and the operand order are kept.
    emitSimpleBinaryOp(_OP_SUB, l, r);
    break;
  default:
    SQ_ASSERT(!"unknown binary operator");
    break;
  }
}

void CodeGenVisitor::visitTerExpr(TerExpr *expr)
{
  addExprLine(expr);
  // Layout: jump if false, true branch, jump to the end, false branch. trg is reserved before the
  // branches, so both deliver into the same register, and it stays pushed as the result.
  visitForValue(expr->_condition);
  _fs->AddInstruction(_OP_JZ, _fs->PopTarget(), 0);
  SQInteger jzpos = _fs->GetCurrentPos();
  SQInteger trg = _fs->PushTarget();
  visitMaybeStaticMemo(expr->_trueBranch);
  SQInteger first = _fs->PopTarget();
  if (trg != first) _fs->AddInstruction(_OP_MOVE, trg, first);
  SQInteger endfirst = _fs->GetCurrentPos();
  _fs->AddInstruction(_OP_JMP, 0, 0);
  SQInteger jmppos = _fs->GetCurrentPos();
  visitMaybeStaticMemo(expr->_falseBranch);
  SQInteger second = _fs->PopTarget();
  if (trg != second) _fs->AddInstruction(_OP_MOVE, trg, second);
  // Sends the end of the true branch behind the false branch.
  _fs->SetInstructionParam(jmppos, 1, _fs->GetCurrentPos() - jmppos);
  // The extra 1 steps over the jump that ends the true branch. With the test at 10 and the branch
  // ending at 13, the offset is 4 and execution goes on at 15, just after the jump at 14.
  _fs->SetInstructionParam(jzpos, 1, endfirst - jzpos + 1);
  // Two paths meet here, so the next instruction must not be merged into the last one of the false
  // branch.
  _fs->_optimization = false;
}

void CodeGenVisitor::visitId(Id *id)
{
  addExprLine(id);
  // Resolves a name in this order: the function's own name, locals, variables of enclosing
  // functions, constants. The index is cleared first so that callers do not pick up one from an
  // earlier name.
  _lastOuterIdx = -1;
  SQObject name = stringValue(id->name());
  SQCompiletimeVarInfo info;
  if (sq_type(_fs->_name) == OT_STRING && _string(_fs->_name) == _string(name))
  {
    // The function's own name loads the running function. A local of that name would make it
    // ambiguous and is reported.
    if (_fs->GetLocalVariable(name, info) == -1)
    {
      _fs->AddInstruction(_OP_LOADCALLEE, _fs->PushTarget());
      return;
    }
    reportError(id, DI_CONFLICTS_WITH, "variable", id->name(), "function name");
  }
  SQInteger pos = _fs->GetLocalVariable(name, info);
  if (pos != -1)
  {
    // A local needs no instruction: its own register becomes the target. This is why callers that
    // need a private copy test IsLocal or compare registers.
    _fs->PushTarget(pos);
    return;
  }
  pos = _fs->GetOuterVariable(name, info);
  if (pos != -1)
  {
    // For a store or a call nothing is read or pushed; the caller takes the index and emits the
    // access itself.
    if (_donot_get) _lastOuterIdx = pos;
    else _fs->AddInstruction(_OP_GETOUTER, _fs->PushTarget(), pos);
    return;
  }
  SQObject constant;
  if (IsConstant(name, constant))
  {
    selectConstant(_fs->PushTarget(), constant);
    return;
  }
  reportError(id, DI_UNKNOWN_SYMBOL, id->name());
}

void CodeGenVisitor::visitGetFieldExpr(GetFieldExpr *expr)
{
  addExprLine(expr);
  Expr *receiver = expr->receiver();
  // A field of a frozen constant table, such as an enum, is replaced by its value at compile time.
  // With enum E { A = 5 } the expression E.A becomes a plain load of 5, and a misspelled member is
  // an error now instead of at run time.
  if (!_donot_get && !expr->isNullable() && receiver->op() == TO_ID)
  {
    SQObject constant;
    if (IsConstant(stringValue(static_cast<Id *>(receiver)->name()), constant) && sq_type(constant) == OT_TABLE &&
        sq_isfrozen(constant))
    {
      SQObjectPtr val;
      if (_table(constant)->Get(stringValue(expr->fieldName()), val))
      {
        SQObjectType t = sq_type(val);
        // Functions, classes, instances and generators are not inserted as constants; they take
        // the ordinary read below.
        if (t != OT_CLOSURE && t != OT_NATIVECLOSURE && t != OT_GENERATOR && t != OT_CLASS && t != OT_INSTANCE)
        {
          selectConstant(_fs->PushTarget(), val);
          return;
        }
      }
      else if (!CanBeTableTypeMethod(expr->fieldName()))
        reportError(expr, DI_INVALID_ENUM, expr->fieldName(), "enum");
    }
  }

  visitForValue(receiver);
  SQInteger key = _fs->GetConstant(stringValue(expr->fieldName()));
  bool typeMethod = CanBeTypeMethod(expr->fieldName());
  // 0x2 stands for nullable access, 0x1 allows type methods and 0x8 restricts the lookup to them.
  // visitCallExpr builds the same flags for its reads.
  SQInteger flags = (expr->isNullable() ? 0x2 : 0) | (typeMethod ? 0x1 : 0) | (expr->_typeMethodOnly ? 0x8 : 0);
  // Members of 'base' are read even when a target is wanted, so they leave one register and not
  // two. The store, delete and increment methods refuse them for that reason.
  if (receiver->op() == TO_BASE)
  {
    SQInteger src = _fs->PopTarget();
    _fs->AddInstruction(_OP_GETK, _fs->PushTarget(), key, src, flags);
    return;
  }
  if (_donot_get)
  {
    // For a target the key goes into a register above the receiver. Code that finishes the access
    // pops the key first and the receiver second.
    _fs->AddInstruction(_OP_LOAD, _fs->PushTarget(), key);
    return;
  }
  SQInteger src = _fs->PopTarget();
  SQInteger dst = _fs->PushTarget();
  if (expr->isNullable() || typeMethod) _fs->AddInstruction(_OP_GETK, dst, key, src, flags);
  else
  {
    // The short form keeps the extra instruction directly behind it, as the literal store in
    // emitFieldAssign does; the two belong together.
    _fs->AddInstruction(_OP_GET_LITERAL, dst, key, src, flags);
    _fs->AddInstruction(_OP_DATA_NOP);
  }
}

void CodeGenVisitor::visitGetSlotExpr(GetSlotExpr *expr)
{
  addExprLine(expr);
  visitForValue(expr->receiver());
  visitMaybeStaticMemo(expr->key());
  // A target leaves receiver and key on the target stack for the caller. Members of 'base' are
  // read at once, as in visitGetFieldExpr.
  if (expr->receiver()->op() != TO_BASE && _donot_get) return;
  SQInteger key = _fs->PopTarget();
  SQInteger src = _fs->PopTarget();
  _fs->AddInstruction(_OP_GET, _fs->PushTarget(), key, src, expr->isNullable() ? 0x2 : 0);
}

void CodeGenVisitor::emitFieldAssign(SQInteger literalKey, Node *n)
{
  // Finishes a store whose parts are already on the target stack: receiver, then key unless it is
  // a literal, then value on top. A negative literalKey says that the key is in a register. The
  // result register holds the value of the assignment expression.
  SQInteger val = _fs->PopTarget();
  if (literalKey < 0)
  {
    SQInteger key = _fs->PopTarget();
    SQInteger src = _fs->PopTarget();
    SQInteger dst = _fs->PushTarget();
    checkResultRegister(n, dst);
    _fs->AddInstruction(_OP_SET, dst, key, src, val);
    return;
  }
  SQInteger src = _fs->PopTarget();
  // The receiver's register is an 8-bit operand in this instruction.
  SQ_ASSERT(src < 256);
  SQInteger dst = _fs->PushTarget();
  checkResultRegister(n, dst);
  _fs->AddInstruction(_OP_SET_LITERAL, dst, literalKey, src, val);
  _fs->AddInstruction(_OP_DATA_NOP);
}

void CodeGenVisitor::emitAssign(BinExpr *expr)
{
  Expr *target = expr->lhs(), *value = expr->rhs();
  // The short form for plain fields: the name goes into the instruction. The receiver is still
  // evaluated before the value.
  if (target->isFieldAccessExpr() && canBeLiteral(static_cast<AccessExpr *>(target)))
  {
    FieldAccessExpr *f = static_cast<FieldAccessExpr *>(target);
    SQInteger key = _fs->GetConstant(stringValue(f->fieldName()));
    visitForValue(f->receiver());
    visitMaybeStaticMemo(value);
    emitFieldAssign(key, expr);
    return;
  }
  visitForTarget(target);
  // Copied now because compiling the value may visit other names, and visitId resets the member
  // each time. In x = y the index of x would be lost.
  SQInteger outerIdx = _lastOuterIdx;
  visitMaybeStaticMemo(value);

  if (target->op() == TO_ID)
  {
    Id *id = static_cast<Id *>(target);
    SQObject name = stringValue(id->name());
    SQCompiletimeVarInfo info;
    if (_fs->GetLocalVariable(name, info) != -1)
    {
      if (!(info.var_flags & VAR_ASSIGNABLE)) reportError(target, DI_ASSIGN_TO_BINDING, id->name());
      // The value was pushed last, so popping it uncovers the local's own register, which stays as
      // the target and so is the value of the assignment.
      SQInteger src = _fs->PopTarget();
      SQInteger dst = _fs->TopTarget();
      // The type is checked before the store, so a caught type error leaves the old value in place.
      if (info.type_mask != SQ_ALL_TYPES_MASK) _fs->AddInstruction(_OP_CHECK_TYPE, src, SQInt32(info.type_mask));
      _fs->AddInstruction(_OP_MOVE, dst, src);
      return;
    }
    // The index comes from the visit above, and comparing it confirms that the name still refers
    // to the same outer variable. That visit pushed nothing, so the value is the only target to
    // pop.
    if (outerIdx != -1 && _fs->GetOuterVariable(name, info) == outerIdx)
    {
      if (!(info.var_flags & VAR_ASSIGNABLE)) reportError(target, DI_ASSIGN_TO_BINDING, id->name());
      SQInteger src = _fs->PopTarget();
      if (info.type_mask != SQ_ALL_TYPES_MASK) _fs->AddInstruction(_OP_CHECK_TYPE, src, SQInt32(info.type_mask));
      SQInteger dst = _fs->PushTarget();
      checkResultRegister(expr, dst);
      _fs->AddInstruction(_OP_SETOUTER, dst, outerIdx, src);
      return;
    }
    // What is left is a name that is neither a local nor an outer variable, for example a
    // constant.
    reportError(target, DI_ASSIGN_TO_EXPR);
  }
  if (target->isAccessExpr() && static_cast<AccessExpr *>(target)->receiver()->op() != TO_BASE)
  {
    // Receiver, key and value lie on the target stack in that order, which is what emitFieldAssign
    // expects.
    emitFieldAssign(-1, expr);
    return;
  }
  reportError(target, DI_ASSIGN_TO_EXPR);
}

void CodeGenVisitor::emitNewSlot(BinExpr *expr)
{
  Expr *target = expr->lhs(), *value = expr->rhs();
  // Creates a slot. The short form works as in emitAssign, except that the result goes through one
  // instruction without a companion.
  if (target->isFieldAccessExpr() && canBeLiteral(static_cast<AccessExpr *>(target)))
  {
    FieldAccessExpr *f = static_cast<FieldAccessExpr *>(target);
    SQInteger key = _fs->GetConstant(stringValue(f->fieldName()));
    visitForValue(f->receiver());
    visitMaybeStaticMemo(value);
    SQInteger val = _fs->PopTarget();
    SQInteger src = _fs->PopTarget();
    SQInteger dst = _fs->PushTarget();
    checkResultRegister(expr, dst);
    _fs->AddInstruction(_OP_NEWSLOTK, dst, key, src, val);
    return;
  }
  // x <- 1 has no object to create the slot in, so it is refused for plain names and other
  // expressions.
  if (!target->isAccessExpr()) reportError(target, DI_LOCAL_SLOT_CREATE);
  // A member of 'base' leaves one target where a slot needs two, so it cannot be encoded.
  if (static_cast<AccessExpr *>(target)->receiver()->op() == TO_BASE) reportError(target, DI_ASSIGN_TO_EXPR);
  visitForTarget(target);
  visitMaybeStaticMemo(value);
  // Popped in reverse of the order in which the receiver, the key and the value were compiled.
  SQInteger val = _fs->PopTarget();
  SQInteger key = _fs->PopTarget();
  SQInteger src = _fs->PopTarget();
  SQInteger dst = _fs->PushTarget();
  checkResultRegister(expr, dst);
  _fs->AddInstruction(_OP_NEWSLOT, dst, key, src, val);
}

void CodeGenVisitor::emitCompoundArith(SQOpcode op, SQInteger opcode, BinExpr *expr)
{
  Expr *target = expr->lhs(), *value = expr->rhs();
  // Three forms: a field with a literal key, any other field or slot, and a variable. The first
  // two hand the whole read, compute and store to one instruction.
  if (target->isFieldAccessExpr() && static_cast<AccessExpr *>(target)->receiver()->op() != TO_BASE)
  {
    FieldAccessExpr *f = static_cast<FieldAccessExpr *>(target);
    SQInteger key = _fs->GetConstant(stringValue(f->fieldName()));
    // The key's index in the constant pool has to fit into 8 bits. From 256 on the slot form below
    // is used, which loads the key into a register.
    if (key < 256)
    {
      visitForValue(f->receiver());
      // Holds one register between receiver and value; it is released unused after the value and
      // must be popped between the two.
      _fs->PushTarget();
      visitMaybeStaticMemo(value);
      SQInteger val = _fs->PopTarget();
      _fs->PopTarget();
      SQInteger obj = _fs->PopTarget();
      // Two registers share one 32-bit operand, the object in the upper 16 bits and the value in
      // the lower. Object 3 and value 5 give 3 * 65536 + 5 = 196613.
      _fs->AddInstruction(_OP_COMPARITH_K, _fs->PushTarget(), (obj << 16) | val, key, opcode);
      return;
    }
  }
  if (target->isAccessExpr())
  {
    // A member of 'base' leaves one target where the slot form needs two, so it cannot be encoded.
    if (static_cast<AccessExpr *>(target)->receiver()->op() == TO_BASE) reportError(target, DI_ASSIGN_TO_EXPR);
    visitForTarget(target);
    visitMaybeStaticMemo(value);
    SQInteger val = _fs->PopTarget();
    SQInteger key = _fs->PopTarget();
    SQInteger src = _fs->PopTarget();
    _fs->AddInstruction(_OP_COMPARITH, _fs->PushTarget(), (src << 16) | val, key, opcode);
    return;
  }
  if (target->op() != TO_ID) reportError(target, DI_ASSIGN_TO_EXPR);
  visitForTarget(target);
  // Saved before the value is compiled, for the same reason as in emitAssign.
  SQInteger outerIdx = _lastOuterIdx;
  visitMaybeStaticMemo(value);
  Id *id = static_cast<Id *>(target);
  SQObject name = stringValue(id->name());
  SQCompiletimeVarInfo info;
  if (_fs->GetLocalVariable(name, info) != -1)
  {
    if (!(info.var_flags & VAR_ASSIGNABLE)) reportError(target, DI_ASSIGN_TO_BINDING, id->name());
    SQInteger val = _fs->PopTarget();
    // Popped and pushed back so that the local's own register remains as the result. As in
    // emitSimpleBinaryOp, the right operand comes first: the old value is the left one.
    SQInteger dst = _fs->PopTarget();
    _fs->PushTarget(dst);
    if (info.type_mask != SQ_ALL_TYPES_MASK)
    {
      // Computed aside and checked before the store, so a caught type error leaves the old value in place.
      SQInteger tmp = _fs->PushTarget();
      _fs->AddInstruction(op, tmp, val, dst);
      _fs->AddInstruction(_OP_CHECK_TYPE, tmp, SQInt32(info.type_mask));
      // The copy must not be merged into the check before it, or the order of check and store
      // would be lost.
      _fs->_optimization = false;
      _fs->AddInstruction(_OP_MOVE, dst, tmp);
      _fs->PopTarget();
    }
    else _fs->AddInstruction(op, dst, val, dst);
    _fs->_optimization = false;
    return;
  }
  if (outerIdx != -1 && _fs->GetOuterVariable(name, info) == outerIdx)
  {
    if (!(info.var_flags & VAR_ASSIGNABLE)) reportError(target, DI_ASSIGN_TO_BINDING, id->name());
    // The value stays pushed while tmp holds the variable, so the two do not share a register.
    SQInteger val = _fs->TopTarget();
    SQInteger tmp = _fs->PushTarget();
    _fs->AddInstruction(_OP_GETOUTER, tmp, outerIdx);
    _fs->AddInstruction(op, tmp, val, tmp);
    if (info.type_mask != SQ_ALL_TYPES_MASK) _fs->AddInstruction(_OP_CHECK_TYPE, tmp, SQInt32(info.type_mask));
    // Releases tmp and the value, then takes a register for the result. tmp can still be read by
    // the next instruction, since nothing is written in between.
    _fs->PopTarget();
    _fs->PopTarget();
    SQInteger dst = _fs->PushTarget();
    checkResultRegister(expr, dst);
    _fs->AddInstruction(_OP_SETOUTER, dst, outerIdx, tmp);
    return;
  }
  reportError(target, DI_ASSIGN_TO_EXPR);
}

void CodeGenVisitor::visitIncExpr(IncExpr *expr)
{
  addExprLine(expr);
  Expr *arg = expr->argument();
  // Such a member leaves one target, while the code below pops a receiver and a key.
  if (arg->isAccessExpr() && static_cast<AccessExpr *>(arg)->receiver()->op() == TO_BASE)
    reportError(arg, DI_ARG_NOT_ASSIGNABLE);
  visitForTarget(arg);
  SQInteger outerIdx = _lastOuterIdx;
  // The step travels as one byte: 1 stays 1 and -1 becomes 255, which is -1 again when read as a
  // signed byte.
  uint8_t step = uint8_t(int8_t(expr->_diff));
  if (arg->op() == TO_ID)
  {
    SQObject name = stringValue(static_cast<Id *>(arg)->name());
    SQCompiletimeVarInfo info;
    if (_fs->GetLocalVariable(name, info) != -1)
    {
      if (!(info.var_flags & VAR_ASSIGNABLE)) reportError(arg, DI_ARG_NOT_ASSIGNABLE);
      // Postfix needs the old value as its result, so it gets a register of its own. Prefix
      // changes the local in place and leaves the local's register as the result.
      if (expr->_form == IF_POSTFIX)
      {
        SQInteger src = _fs->PopTarget();
        _fs->AddInstruction(_OP_PINCL, _fs->PushTarget(), src, 0, step);
      }
      else
      {
        SQInteger src = _fs->TopTarget();
        _fs->AddInstruction(_OP_INCL, src, src, 0, step);
      }
      return;
    }
    if (outerIdx != -1 && _fs->GetOuterVariable(name, info) == outerIdx)
    {
      if (!(info.var_flags & VAR_ASSIGNABLE)) reportError(arg, DI_ARG_NOT_ASSIGNABLE);
      SQInteger result = _fs->PushTarget();
      // For postfix the old value stays in result while work carries the new one back to the
      // variable. For prefix both are the same register.
      SQInteger work = expr->_form == IF_POSTFIX ? _fs->PushTarget() : result;
      _fs->AddInstruction(_OP_GETOUTER, work, outerIdx);
      _fs->AddInstruction(_OP_PINCL, result, work, 0, step);
      _fs->AddInstruction(_OP_SETOUTER, work, outerIdx, work);
      if (expr->_form == IF_POSTFIX) _fs->PopTarget();
      return;
    }
    reportError(arg, DI_ARG_NOT_ASSIGNABLE);
  }
  if (arg->isAccessExpr())
  {
    SQInteger key = _fs->PopTarget();
    SQInteger src = _fs->PopTarget();
    // The receiver comes before the key here, as in deletion, while reads and stores take the key
    // first.
    _fs->AddInstruction(expr->_form == IF_POSTFIX ? _OP_PINC : _OP_INC, _fs->PushTarget(), src, key, step);
    return;
  }
  reportError(arg, DI_ARG_NOT_ASSIGNABLE);
}

void CodeGenVisitor::emitDelete(UnExpr *expr)
{
  // Reports a specific reason for each kind of operand that cannot be deleted. Only a field or
  // slot gets through, and its removed value can be used as the result.
  Expr *arg = expr->argument();
  if (arg->op() == TO_BASE) reportError(arg, DI_CANNOT_DELETE, "'base'");
  if (arg->op() == TO_ID) reportError(arg, DI_CANNOT_DELETE, "an (outer) local");
  if (arg->op() != TO_GETFIELD && arg->op() != TO_GETSLOT) reportError(arg, DI_CANNOT_DELETE, "an expression");
  // A member of 'base' leaves one target where deletion needs two, so it cannot be encoded.
  if (static_cast<AccessExpr *>(arg)->receiver()->op() == TO_BASE) reportError(arg, DI_CANNOT_DELETE, "'base'");
  visitForTarget(arg);
  SQInteger key = _fs->PopTarget();
  SQInteger src = _fs->PopTarget();
  _fs->AddInstruction(_OP_DELETE, _fs->PushTarget(), src, key);
}

void CodeGenVisitor::visitCallExpr(CallExpr *call)
{
  addExprLine(call);
  // The callee is compiled as a target, so the object it is read from stays available as 'this'.
  // Each path below must end with two new registers: the function and, directly above it, 'this'.
  // The arguments follow in consecutive registers.
  Expr *callee = skipParens(call->callee());
  bool nullable = call->isNullable();
  bool typeMethodCall = callee->op() == TO_GETFIELD && static_cast<GetFieldExpr *>(callee)->_typeMethodOnly;
  bool implicitDelegates = !(_fs->_features & LF_FORBID_IMPLICIT_DEF_DELEGATE);
  visitForTarget(callee);
  SQInteger outerIdx = callee->op() == TO_ID ? _lastOuterIdx : -1;

  if (outerIdx != -1)
  {
    _fs->AddInstruction(_OP_GETOUTER, _fs->PushTarget(), outerIdx);
    // A function that was not read from an object is called with the caller's own 'this', which is
    // in register 0.
    _fs->AddInstruction(_OP_MOVE, _fs->PushTarget(), 0);
  }
  else if (callee->isAccessExpr() && static_cast<AccessExpr *>(callee)->receiver()->op() != TO_BASE)
  {
    // The common method call: one instruction fetches the function and places the receiver as
    // 'this'.
    if (!typeMethodCall && !nullable && implicitDelegates)
    {
      SQInteger key = _fs->PopTarget();
      SQInteger table = _fs->PopTarget();
      SQInteger closure = _fs->PushTarget();
      SQInteger ttarget = _fs->PushTarget();
      _fs->AddInstruction(_OP_PREPCALL, closure, key, table, ttarget);
    }
    else
    {
      // The read may overwrite the receiver's register, so the receiver is copied aside first.
      // With the receiver in 3 and the key in 4, the copy goes to 5; then the function takes 3 and
      // 'this' takes 4, filled from 5.
      SQInteger self = _fs->GetUpTarget(1);
      SQInteger storedSelf = _fs->PushTarget();
      _fs->_optimization = false;
      _fs->AddInstruction(_OP_MOVE, storedSelf, self);
      // Released at once so that the key and receiver can be popped, but the copy is still read
      // below. Nothing may write to that register in between.
      _fs->PopTarget();
      // The flags match those of visitGetFieldExpr; type methods alone take precedence over the
      // general permission.
      SQInteger flags = (typeMethodCall ? 0x8 : implicitDelegates ? 0x1 : 0) | (nullable ? 0x2 : 0);
      SQInteger key = _fs->PopTarget();
      SQInteger table = _fs->PopTarget();
      SQInteger closure = _fs->PushTarget();
      _fs->AddInstruction(_OP_GET, closure, key, table, flags);
      SQInteger ttarget = _fs->PushTarget();
      _fs->_optimization = false;
      _fs->AddInstruction(_OP_MOVE, ttarget, storedSelf);
    }
  }
  else _fs->AddInstruction(_OP_MOVE, _fs->PushTarget(), 0);

  // The call finds its arguments by position, so each one needs the next free register.
  for (Expr *arg : call->_arguments)
  {
    visitMaybeStaticMemo(arg);
    SQInteger a = _fs->TopTarget();
    // A local gave its own register instead, so its value is copied into place.
    if (_fs->IsLocal(a))
    {
      _fs->PopTarget();
      _fs->AddInstruction(_OP_MOVE, _fs->PushTarget(), a);
    }
  }
  // After the arguments are popped, the next two targets are 'this', where the argument block
  // starts, and the function. The result may reuse the function's register.
  for (uint32_t i = 0; i < call->_arguments.size(); i++) _fs->PopTarget();
  SQInteger stackbase = _fs->PopTarget();
  SQInteger closure = _fs->PopTarget();
  SQInteger target = _fs->PushTarget();
  // 255 would read as "no result"; such a call cannot be encoded.
  checkResultRegister(call, target);
  // The count includes 'this', so f(a, b) passes 3.
  _fs->AddInstruction(nullable ? _OP_NULLCALL : _OP_CALL, target, closure, stackbase, call->_arguments.size() + 1);
}

void CodeGenVisitor::visitArrayExpr(ArrayExpr *expr)
{
  addExprLine(expr);
  // The register is taken before the elements are compiled, so they lie above it and the array is
  // the result.
  SQInteger array = _fs->PushTarget();
  _fs->AddInstruction(_OP_NEWOBJ, array, expr->_elements.size(), 0, 1);
  uint32_t count = 0;
  for (Expr *e : expr->_elements)
  {
    // As with table members, line entries stop after the first 100 elements.
    if (count++ < 100 && e->lineStart != -1) _fs->AddLineInfos(e->lineStart, false, false);
    visitMaybeStaticMemo(e);
    // Each element is appended and its register released before the next one, so long arrays do
    // not use up registers.
    SQInteger val = _fs->PopTarget();
    _fs->AddInstruction(_OP_APPENDARRAY, _fs->TopTarget(), val, 0, 0);
  }
}

void CodeGenVisitor::visitCommaExpr(CommaExpr *expr)
{
  uint32_t n = expr->_expressions.size();
  for (uint32_t i = 0; i < n; i++)
  {
    visitForValue(expr->_expressions[i]);
    // Each value but the last is dropped, so the last one is the result of the whole expression.
    if (i + 1 < n) _fs->PopTarget();
  }
}

void CodeGenVisitor::visitCodeBlockExpr(CodeBlockExpr *expr)
{
  addExprLine(expr);
  // Pushed before BeginScope, so that closing the scope leaves it in place as the value of the
  // expression.
  SQInteger result = _fs->PushTarget();
  // The result starts as null, so a block that ends without 'return' never leaves a stale register.
  _fs->AddInstruction(_OP_LOADNULLS, result, 1);
  Scope saved = _scope;
  BeginScope();
  SQInteger breaks = _fs->_unresolvedbreaks.size();
  // The block is treated like a loop so that 'return' can leave it: visitReturnStatement stores
  // into the result register and queues its jump among the breaks.
  BeginBreakableBlock(true);
  _blockIsCodeExpr.push_back(true);
  // Remembers how many traps are open on entry, so a return inside pops only those opened since.
  _blockTraps.push_back(_fs->_traps);
  _fs->_blockresults.push_back(result);
  expr->block()->visit(this);
  // Sends the queued jumps to the instruction after the block. Jumps queued before the block began
  // are left to the enclosing loop.
  ResolveBreaks(_fs->_unresolvedbreaks.size() - breaks);
  _fs->_blockresults.pop_back();
  _blockTraps.pop_back();
  _blockIsCodeExpr.pop_back();
  _fs->_breaktargets.pop_back();
  _fs->_continuetargets.pop_back();
  _fs->_blockstacksizes.pop_back();
  EndScope();
  _scope = saved;
  // The next instruction is a jump target and must remain separate.
  _fs->_optimization = false;
}

// --- statements ---

void CodeGenVisitor::visitExprStatement(ExprStatement *stmt)
{
  addLineNumber(stmt);
  // The expression leaves one target, which the next line gives up because a statement has no use
  // for it.
  visitForValue(stmt->expression());
  _fs->DiscardTarget();
}

void CodeGenVisitor::visitIfStatement(IfStatement *ifStmt)
{
  addLineNumber(ifStmt);
  Scope saved = _scope;
  // Gives the condition and both branches a common scope, closed behind the point where the paths
  // meet.
  BeginScope();
  visitMaybeStaticMemo(ifStmt->_condition);
  _fs->AddInstruction(_OP_JZ, _fs->PopTarget(), 0);
  SQInteger jnepos = _fs->GetCurrentPos();
  ifStmt->_thenBranch->visit(this);
  // Marks the end of the first branch before the jump over the else part is added.
  SQInteger endifblock = _fs->GetCurrentPos();
  if (ifStmt->_elseBranch)
  {
    _fs->AddInstruction(_OP_JMP);
    SQInteger jmppos = _fs->GetCurrentPos();
    ifStmt->_elseBranch->visit(this);
    _fs->SetInstructionParam(jmppos, 1, _fs->GetCurrentPos() - jmppos);
  }
  // Without else the test at 10 and a branch ending at 14 give offset 4, so execution goes on at
  // 15. With else the jump sits at 15, and offset 5 leads to 16, the first instruction of the else
  // part.
  _fs->SetInstructionParam(jnepos, 1, endifblock - jnepos + (ifStmt->_elseBranch ? 1 : 0));
  EndScope();
  _scope = saved;
}

void CodeGenVisitor::EndBreakableBlock(SQInteger continueTarget)
{
  // Undoes what BEGIN_LOOP_BLOCK pushed. The four stacks have to move together, since break and
  // continue read their tops as one description of the innermost block.
  _fs->_breaktargets.pop_back();
  _fs->_continuetargets.pop_back();
  _fs->_blockstacksizes.pop_back();
  _blockIsCodeExpr.pop_back();
  (void)continueTarget;
}

// Declares local variables that END_LOOP_BLOCK uses, so both must stand in the same C++ scope,
// once each. The stack size is taken from the current scope, so BeginScope has to come first. The
// false marks a loop, in which continue is allowed.
#define BEGIN_LOOP_BLOCK()                                                                                             \
  SQInteger savedBreaks = _fs->_unresolvedbreaks.size();                                                               \
  SQInteger savedContinues = _fs->_unresolvedcontinues.size();                                                         \
  BeginBreakableBlock(true);                                                                                           \
  _blockIsCodeExpr.push_back(false)

// Must be used right after the loop's last instruction, because breaks are patched to whatever
// comes next. Only jumps queued since BEGIN_LOOP_BLOCK are resolved.
#define END_LOOP_BLOCK(continueTarget)                                                                                 \
  ResolveContinues(_fs->_unresolvedcontinues.size() - savedContinues, continueTarget);                                 \
  ResolveBreaks(_fs->_unresolvedbreaks.size() - savedBreaks);                                                          \
  EndBreakableBlock(continueTarget)

void CodeGenVisitor::visitWhileStatement(WhileStatement *whileLoop)
{
  addLineNumber(whileLoop);
  // Code in a loop may run repeatedly, so constant expressions inside become worth caching even at
  // top level.
  _codeDepth++;
  Scope saved = _scope;
  BeginScope();
  // Index of the first instruction of the condition, where both the end of the body and continue
  // return to.
  SQInteger jmppos = _fs->GetCurrentPos() + 1;
  visitForValue(whileLoop->_condition);
  BEGIN_LOOP_BLOCK();
  _fs->AddInstruction(_OP_JZ, _fs->PopTarget(), 0);
  SQInteger jzpos = _fs->GetCurrentPos();
  {
    // The body has a scope of its own, so captured variables are closed in each round and the next
    // round gets new ones.
    Scope inner = _scope;
    BeginScope();
    whileLoop->body()->visit(this);
    EndScope();
    _scope = inner;
  }
  // The jump will sit one past the current position, and offsets count from the instruction after
  // it, hence the 2. With the condition at 5 and the last instruction at 11, the jump is at 12 and
  // the offset is -8: 13 - 8 = 5.
  _fs->AddInstruction(_OP_JMP, 0, jmppos - _fs->GetCurrentPos() - 2);
  // Patched after the backward jump was added, so a false condition leaves the loop behind it.
  _fs->SetInstructionParam(jzpos, 1, _fs->GetCurrentPos() - jzpos);
  END_LOOP_BLOCK(jmppos);
  EndScope();
  _scope = saved;
  _codeDepth--;
}

void CodeGenVisitor::visitDoWhileStatement(DoWhileStatement *doWhileLoop)
{
  addLineNumber(doWhileLoop);
  _codeDepth++;
  Scope saved = _scope;
  BeginScope();
  SQInteger jmptrg = _fs->GetCurrentPos() + 1;
  BEGIN_LOOP_BLOCK();
  {
    Scope inner = _scope;
    BeginScope();
    doWhileLoop->body()->visit(this);
    EndScope();
    _scope = inner;
  }
  // continue goes to the condition and not to the start of the body, so the test is still made.
  SQInteger continuetrg = _fs->GetCurrentPos() + 1;
  visitForValue(doWhileLoop->_condition);
  // A false condition skips the one backward jump that follows.
  _fs->AddInstruction(_OP_JZ, _fs->PopTarget(), 1);
  _fs->AddInstruction(_OP_JMP, 0, jmptrg - _fs->GetCurrentPos() - 2);
  END_LOOP_BLOCK(continuetrg);
  EndScope();
  _scope = saved;
  _codeDepth--;
}

void CodeGenVisitor::visitForStatement(ForStatement *forLoop)
{
  addLineNumber(forLoop);
  _codeDepth++;
  Scope saved = _scope;
  BeginScope();
  if (Node *init = forLoop->_initializer)
  {
    visitForValue(init);
    // An expression leaves a target that is not needed. A declaration leaves locals, which must
    // stay for the whole loop.
    if (init->isExpression()) _fs->PopTarget();
  }
  _fs->_optimization = false;

  SQInteger jzpos = -1;
  if (forLoop->_condition)
  {
    // Tests before the first round. The condition is compiled a second time at the bottom, so each
    // later round runs a single jump.
    visitForValue(forLoop->_condition);
    _fs->AddInstruction(_OP_JZ, _fs->PopTarget(), 0);
    jzpos = _fs->GetCurrentPos();
  }
  SQInteger bodyStart = _fs->GetCurrentPos(); // the body starts at bodyStart + 1

  sqvector<SQInstruction> modifier(_vm->_sharedstate->_allocctx);
  if (forLoop->_modifier)
  {
    _fs->_optimization = false;
    visitForValue(forLoop->_modifier);
    _fs->PopTarget();
    // The modifier is compiled here but has to run after the body, so its code is copied out and
    // cut off. With bodyStart at 9 and the code in 10 to 12, three instructions are saved and the
    // list shrinks back to 10 entries. Offsets inside it are relative, so they survive the move.
    SQInteger from = bodyStart + 1, to = _fs->GetCurrentPos();
    for (SQInteger i = from; i <= to; i++) modifier.push_back(_fs->GetInstruction(i));
    _fs->_instructions.resize(uint32_t(from));
    // Line entries of the cut code would point into the body and break the entries' order.
    while (!_fs->_lineinfos.empty() && SQInteger(_fs->_lineinfos.top()._op) >= from) _fs->_lineinfos.pop_back();
  }
  _fs->_optimization = false;
  BEGIN_LOOP_BLOCK();
  forLoop->body()->visit(this);
  // continue goes to the modifier, or to the repeated condition if there is none, so the loop
  // variable still advances.
  SQInteger continuetrg = _fs->GetCurrentPos() + 1;
  for (uint32_t i = 0; i < modifier.size(); i++) _fs->AddInstruction(modifier[i]);

  if (forLoop->_condition)
  {
    _fs->_optimization = false;
    visitForValue(forLoop->_condition);
    // The position the jump will have if it stays an instruction of its own.
    SQInteger q = _fs->_instructions.size();
    // The offset assumes that the jump is merged into the instruction before it, at q - 1. With
    // bodyStart 9 and q 20 it is -10, and 19 + 1 - 10 = 10, the start of the body. The last
    // operand reverses the test, so the loop goes on while the condition holds.
    _fs->AddInstruction(_OP_JZ, _fs->PopTarget(), bodyStart - q + 1, 1);
    // The jump was not merged and sits at q, so its offset is one less: 20 + 1 - 11 = 10.
    if (SQInteger(_fs->_instructions.size()) == q + 1) _fs->SetInstructionParam(q, 1, bodyStart - q);
    // The first test, made before the body, leaves the loop behind the last instruction.
    _fs->SetInstructionParam(jzpos, 1, _fs->GetCurrentPos() - jzpos);
  }
  else _fs->AddInstruction(_OP_JMP, 0, bodyStart - _fs->GetCurrentPos() - 1);
  _fs->_optimization = true;
  END_LOOP_BLOCK(continuetrg);
  EndScope();
  _scope = saved;
  _codeDepth--;
}

void CodeGenVisitor::visitForeachStatement(ForeachStatement *foreachLoop)
{
  addLineNumber(foreachLoop);
  _codeDepth++;
  Scope saved = _scope;
  BeginScope();
  visitForValue(foreachLoop->_container);
  // The container stays pushed during the loop, below the three locals.
  SQInteger container = _fs->TopTarget();
  SQCompiletimeVarInfo info;
  SQ_ASSERT(!foreachLoop->idx() || !foreachLoop->idx()->initializer());
  SQ_ASSERT(foreachLoop->val() && !foreachLoop->val()->initializer());
  // Index, value and iterator must be declared in this order without gaps, because the
  // instructions are given just the first register. The names with @ cannot be written in a
  // script, so they clash with nothing; the index gets one when the loop does not name it.
  SQInteger indexpos =
      _fs->PushLocalVariable(stringValue(foreachLoop->idx() ? foreachLoop->idx()->name() : "@INDEX@"), info);
  _fs->PushLocalVariable(stringValue(foreachLoop->val()->name()), info);
  _fs->PushLocalVariable(stringValue("@ITERATOR@"), info);

  // Runs once before the loop, and its jump is patched below to skip the loop altogether.
  _fs->AddInstruction(_OP_PREFOREACH, container, 0, indexpos);
  SQInteger preforeachpos = _fs->GetCurrentPos();
  _fs->AddInstruction(_OP_POSTFOREACH, container, 0, indexpos);
  SQInteger bodyStart = _fs->GetCurrentPos() + 1;
  BEGIN_LOOP_BLOCK();
  foreachLoop->body()->visit(this);
  // Position of the stepping instruction, which is also where continue goes.
  SQInteger foreachpos = _fs->GetCurrentPos() + 1;
  // Jumps back to the body. With the body at 12 and this instruction at 20 the offset is -9, and
  // 21 - 9 = 12.
  _fs->AddInstruction(_OP_FOREACH, container, bodyStart - foreachpos - 1, indexpos);
  // Both opening instructions get offsets that lead behind the loop. With them at 10 and 11 and
  // the step at 20, the offsets are 10 and 9, and both arrive at 21.
  _fs->SetInstructionParam(preforeachpos, 1, foreachpos - preforeachpos);
  _fs->SetInstructionParam(bodyStart - 1, 1, _fs->GetCurrentPos() + 1 - bodyStart);
  END_LOOP_BLOCK(foreachpos);
  // The container's slot lies below the three loop locals: popping it here would drop the iterator's record.
  _fs->ForgetTarget();
  EndScope();
  _scope = saved;
  _codeDepth--;
}

void CodeGenVisitor::visitSwitchStatement(SwitchStatement *swtch)
{
  addLineNumber(swtch);
  Scope saved = _scope;
  BeginScope();
  visitForValue(swtch->_expr);
  // The tested value is evaluated once and stays pushed while each case is compared with it.
  SQInteger expr = _fs->TopTarget();
  SQInteger savedBreaks = _fs->_unresolvedbreaks.size();
  // Pushes no entry for continue, so a continue inside a switch belongs to the loop around it.
  _fs->_breaktargets.push_back(0);
  _fs->_blockstacksizes.push_back(_scope.stacksize);

  // Two jumps link the cases: one goes from a failed test to the next test, the other from the end
  // of a body over the next test into the next body.
  SQInteger tonextcondjmp = -1, skipcondjmp = -1;
  uint32_t n = swtch->_cases.size();
  for (uint32_t i = 0; i < n; i++)
  {
    const SwitchCase &c = swtch->_cases[i];
    visitMaybeStaticMemo(c.value);
    SQInteger trg = _fs->PopTarget();
    // When the case value is a local, the result of the comparison must not be written to its
    // register, so a separate one is taken.
    bool temp = _fs->IsLocal(trg);
    SQInteger eqtarget = temp ? _fs->PushTarget() : trg;
    _fs->AddInstruction(_OP_EQ, eqtarget, trg, expr);
    _fs->AddInstruction(_OP_JZ, eqtarget, 0);
    if (temp) _fs->PopTarget();
    tonextcondjmp = _fs->GetCurrentPos();
    // A body that ends without break falls through to the next body. The offset leads past the
    // test just emitted, so the case value is not compared.
    if (skipcondjmp != -1) _fs->SetInstructionParam(skipcondjmp, 1, _fs->GetCurrentPos() - skipcondjmp);
    {
      Scope inner = _scope;
      BeginScope();
      c.stmt->visit(this);
      EndScope();
      _scope = inner;
    }
    // The last case needs no jump: after it comes the default part or the end, where falling
    // through leads anyway.
    if (i + 1 < n)
    {
      _fs->AddInstruction(_OP_JMP, 0, 0);
      skipcondjmp = _fs->GetCurrentPos();
    }
    // Patched after the jump above, so a failed test arrives at the next test, or at the default
    // part after the last case.
    _fs->SetInstructionParam(tonextcondjmp, 1, _fs->GetCurrentPos() - tonextcondjmp);
  }
  if (swtch->_defaultCase.stmt)
  {
    Scope inner = _scope;
    BeginScope();
    swtch->_defaultCase.stmt->visit(this);
    EndScope();
    _scope = inner;
  }
  // Releases the tested value, which the comparisons no longer need.
  _fs->PopTarget();
  ResolveBreaks(_fs->_unresolvedbreaks.size() - savedBreaks);
  _fs->_breaktargets.pop_back();
  _fs->_blockstacksizes.pop_back();
  EndScope();
  _scope = saved;
}

void CodeGenVisitor::visitTryStatement(TryStatement *tryStmt)
{
  addLineNumber(tryStmt);
  // Both operands are filled in later: the register for the exception and the distance to the
  // catch code.
  _fs->AddInstruction(_OP_PUSHTRAP, 0, 0);
  // Two kinds of count are kept. _traps covers the whole function and is used by return; the
  // counters on top of the target stacks cover the innermost loop or block, for break and
  // continue.
  _fs->_traps++;
  if (!_fs->_breaktargets.empty()) _fs->_breaktargets.top()++;
  if (!_fs->_continuetargets.empty()) _fs->_continuetargets.top()++;
  SQInteger trappos = _fs->GetCurrentPos();
  {
    Scope saved = _scope;
    BeginScope();
    tryStmt->_tryBody->visit(this);
    EndScope();
    _scope = saved;
  }
  // The counts fall before the catch body is compiled, since this trap is no longer open there.
  _fs->_traps--;
  _fs->AddInstruction(_OP_POPTRAP, 1, 0);
  if (!_fs->_breaktargets.empty()) _fs->_breaktargets.top()--;
  if (!_fs->_continuetargets.empty()) _fs->_continuetargets.top()--;
  _fs->AddInstruction(_OP_JMP, 0, 0);
  SQInteger jmppos = _fs->GetCurrentPos();
  // An exception goes to the instruction after the jump that ends the try body. With the trap at
  // 10 and that jump at 20 the offset is 10, which leads to 21.
  _fs->SetInstructionParam(trappos, 1, _fs->GetCurrentPos() - trappos);
  {
    Scope saved = _scope;
    BeginScope();
    SQCompiletimeVarInfo info;
    // The exception gets a local of its own in the catch scope, and its register is written into
    // the trap instruction, which is how the value gets there.
    SQInteger ex = _fs->PushLocalVariable(stringValue(tryStmt->_exceptionId->name()), info);
    _fs->SetInstructionParam(trappos, 0, ex);
    tryStmt->_catchBody->visit(this);
    // Without an exception, execution skips the catch body.
    _fs->SetInstructionParams(jmppos, 0, _fs->GetCurrentPos() - jmppos, 0);
    EndScope();
    _scope = saved;
  }
}

void CodeGenVisitor::visitTerminateStatement(TerminateStatement *s)
{
  // Shared by return, yield and throw. It pushes a target only when there is an argument, so the
  // callers test for one before popping, except throw, which counts on having it.
  addLineNumber(s);
  if (s->argument()) visitMaybeStaticMemo(s->argument());
}

void CodeGenVisitor::visitReturnStatement(ReturnStatement *retStmt)
{
  // Index of the first instruction of the statement, taken before the value is compiled; it
  // becomes _returnMark when there is a value.
  SQInteger start = _fs->_instructions.size();
  visitTerminateStatement(retStmt);
  Expr *arg = retStmt->argument();
  // The list belongs to the function being compiled, so a return in a function nested in such a
  // block is an ordinary return.
  if (!_fs->_blockresults.empty())
  {
    // Leaving a code-block expression pops only the traps opened inside it.
    SQInteger traps = _fs->_traps - _blockTraps.top();
    if (traps > 0) _fs->AddInstruction(_OP_POPTRAP, traps, 0);
    SQInteger result = _fs->_blockresults.top();
    // The result register was set up by visitCodeBlockExpr; a bare return stores null in it.
    if (arg) _fs->AddInstruction(_OP_MOVE, result, _fs->PopTarget());
    else _fs->AddInstruction(_OP_LOADNULLS, result, 1);
    _fs->AddInstruction(_OP_JMP, 0, kPlaceholderJump);
    // Queued with the breaks, since visitCodeBlockExpr resolves both kinds of jump to the end of
    // the block.
    _fs->_unresolvedbreaks.push_back(_fs->GetCurrentPos());
    return;
  }
  // A real return leaves each open try of the function, so all their traps are removed first. This
  // comes after the value was computed, so an error in it is still caught.
  if (_fs->_traps > 0) _fs->AddInstruction(_OP_POPTRAP, _fs->_traps, 0);
  if (arg)
  {
    _fs->_returnMark = start;
    SQInteger val = _fs->PopTarget();
    // In a generator the declared type describes what it yields, so the check is made there and
    // not on return.
    if (!_fs->_generator && _fs->_resultTypeMask != SQ_ALL_TYPES_MASK && val <= 255)
      _fs->AddInstruction(_OP_CHECK_TYPE, val, SQInt32(_fs->_resultTypeMask));
    _fs->AddInstruction(_OP_RETURN, 1, val);
    return;
  }
  // A return without a value gives null, so the declared type has to allow it.
  if (!(_fs->_resultTypeMask & 0x1) && !_fs->_generator) reportError(retStmt, DI_TYPE_DIFFERS, "Return");
  _fs->_returnMark = -1;
  _fs->AddInstruction(_OP_RETURN, 0xFF, 0);
}

void CodeGenVisitor::visitYieldStatement(YieldStatement *yieldStmt)
{
  // Marks the whole function as a generator, which changes how its returns are checked from here
  // on.
  _fs->_generator = true;
  SQInteger start = _fs->_instructions.size();
  visitTerminateStatement(yieldStmt);
  if (yieldStmt->argument())
  {
    _fs->_returnMark = start;
    SQInteger val = _fs->PopTarget();
    if (_fs->_resultTypeMask != SQ_ALL_TYPES_MASK && val <= 255)
      _fs->AddInstruction(_OP_CHECK_TYPE, val, SQInt32(_fs->_resultTypeMask));
    // The stack size tells how many registers are in use at this point, which have to survive
    // until the generator is resumed.
    _fs->AddInstruction(_OP_YIELD, 1, val, _fs->GetStackSize());
    return;
  }
  if (!(_fs->_resultTypeMask & 0x1)) reportError(yieldStmt, DI_TYPE_DIFFERS, "Yield");
  _fs->_returnMark = -1;
  _fs->AddInstruction(_OP_YIELD, 0xFF, 0, _fs->GetStackSize());
}

void CodeGenVisitor::visitThrowStatement(ThrowStatement *throwStmt)
{
  visitTerminateStatement(throwStmt);
  // No traps are popped here, unlike for return: the innermost open trap is what catches the
  // exception.
  _fs->AddInstruction(_OP_THROW, _fs->PopTarget());
}

void CodeGenVisitor::visitBreakStatement(BreakStatement *breakStmt)
{
  addLineNumber(breakStmt);
  if (_fs->_breaktargets.empty()) reportError(breakStmt, DI_LOOP_CONTROLLER_NOT_IN_LOOP, "break");
  // Removes the traps opened since the loop, switch or block began, and leaves those around it in
  // place.
  if (_fs->_breaktargets.top() > 0) _fs->AddInstruction(_OP_POPTRAP, _fs->_breaktargets.top(), 0);
  SQInteger b = _fs->_blockstacksizes.top();
  // The jump passes over the closing instruction that EndScope emits for inner scopes, so captured
  // variables declared inside the block are closed here.
  if (_fs->GetStackSize() != b && _fs->CountOuters(b) > 0) _fs->AddInstruction(_OP_CLOSE, 0, b);
  _fs->AddInstruction(_OP_JMP, 0, kPlaceholderJump);
  // Recorded so that the enclosing block can patch the jump once its end is known.
  _fs->_unresolvedbreaks.push_back(_fs->GetCurrentPos());
}

void CodeGenVisitor::visitContinueStatement(ContinueStatement *continueStmt)
{
  addLineNumber(continueStmt);
  // Inside a code-block expression no loop patches the jump, so 'continue' there is refused.
  if (_fs->_continuetargets.empty() || (!_blockIsCodeExpr.empty() && _blockIsCodeExpr.top()))
    reportError(continueStmt, DI_LOOP_CONTROLLER_NOT_IN_LOOP, "continue");
  // Uses the counter for continue, which can differ from that for break: inside a switch the two
  // belong to different blocks.
  if (_fs->_continuetargets.top() > 0) _fs->AddInstruction(_OP_POPTRAP, _fs->_continuetargets.top(), 0);
  SQInteger b = _fs->_blockstacksizes.top();
  // As for break, the jump skips the end of the scopes in between, so captured variables must be
  // closed first; the next round then starts with new ones.
  if (_fs->GetStackSize() != b && _fs->CountOuters(b) > 0) _fs->AddInstruction(_OP_CLOSE, 0, b);
  _fs->AddInstruction(_OP_JMP, 0, kPlaceholderJump);
  // Resolved by END_LOOP_BLOCK, which knows where the next round starts: the condition, the
  // modifier or the step of a foreach.
  _fs->_unresolvedcontinues.push_back(_fs->GetCurrentPos());
}

} // namespace SQCompilation
