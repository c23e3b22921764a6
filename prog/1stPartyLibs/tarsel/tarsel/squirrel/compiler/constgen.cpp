// The compile-time constant evaluator: walks an expression tree and computes its value with the VM's operations.
#include "constgen.h"

#include "codegen.h"
#include "sqfuncstate.h"

#include <sqarray.h>
#include <sqclass.h>
#include <sqclosure.h>
#include <sqstate.h>
#include <sqtable.h>
#include <sqvm.h>

#include <cstdarg>

namespace SQCompilation
{

namespace
{
// Marks a copy of the value, so the flags of v itself stay as they were.
SQObjectPtr frozen(const SQObjectPtr &v)
{
  SQObjectPtr r(v);
  r._flags |= SQOBJ_FLAG_IMMUTABLE;
  return r;
}

// Restores the VM's stack top when a lookup or call scope ends, also by exception.
struct TopGuard
{
  // The height is taken at construction, so the guard has to be created before the first push it
  // should undo.
  explicit TopGuard(SQVM *vm) : vm(vm), top(sq_gettop(vm)) {}
  ~TopGuard() { sq_settop(vm, top); }
  SQVM *vm;
  SQInteger top;
};
} // namespace

// _result must still be null on entry, which is why an evaluator serves one call and evalFresh
// builds a new one for each child.
void ConstGenVisitor::process(Expr *expr, SQObjectPtr &out)
{
  SQ_ASSERT(sq_type(_result) == OT_NULL);
  expr->visit(this);
  out = _result;
}

// The marked width is the node's column span: columns 4 to 9 give a width of 5. The closing throw
// keeps the [[noreturn]] promise whatever the reporting call does.
void ConstGenVisitor::report(Node *n, DiagnosticsId id, ...)
{
  va_list vargs;
  va_start(vargs, id);
  _cctx.vreportDiagnostic(id, n->lineStart, n->columnStart, n->columnEnd - n->columnStart, vargs);
  va_end(vargs);
  throw CompilerError();
}

void ConstGenVisitor::throwUnsupported(Node *n, const char *what) { report(n, DI_NOT_ALLOWED_IN_CONST, what); }

void ConstGenVisitor::throwGeneralError(Node *n, const char *text) { report(n, DI_ERROR_TEXT, text); }

void ConstGenVisitor::throwVmError(Node *n)
{
  // The local reference keeps the error string alive after the VM's slot is cleared, since the
  // report still reads its characters. An error that is not a string falls through to the fixed
  // text.
  SQObjectPtr err = _vm->_lasterror;
  _vm->_lasterror.Null();
  if (sq_type(err) == OT_STRING) throwGeneralError(n, _stringval(err));
  throwGeneralError(n, "internal error in binary operation");
}

// The child works in its own visitor, so this one's _result and _lastReceiver are not disturbed.
// The optional receiver gets the object the child's last member access was made on, which a call
// needs as its this.
SQObjectPtr ConstGenVisitor::evalFresh(Expr *e, SQObjectPtr *receiver)
{
  ConstGenVisitor sub(_cctx, _vm, _fs, _codegen);
  SQObjectPtr v;
  sub.process(e, v);
  if (receiver) *receiver = sub._lastReceiver;
  return v;
}

SQObjectPtr ConstGenVisitor::convertLiteral(LiteralExpr *lit)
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
  // Kinds without a case of their own yield the null value.
  default:
    return SQObjectPtr();
  }
}

// --- walked through their children ---

void ConstGenVisitor::visitNode(Node *n) { n->visitChildren(this); }
void ConstGenVisitor::visitExpr(Expr *e) { e->visitChildren(this); }
// The wrapper adds no value of its own; the declaration visited below it leaves its value in
// _result.
void ConstGenVisitor::visitDeclExpr(DeclExpr *e) { e->visitChildren(this); }

// --- rejected kinds ---

void ConstGenVisitor::visitStmt(Statement *s) { throwUnsupported(s, "statement"); }
void ConstGenVisitor::visitBlock(Block *s) { throwUnsupported(s, "block statement"); }
void ConstGenVisitor::visitIfStatement(IfStatement *s) { throwUnsupported(s, "if statement"); }
void ConstGenVisitor::visitLoopStatement(LoopStatement *s) { throwUnsupported(s, "loop statement"); }
void ConstGenVisitor::visitWhileStatement(WhileStatement *s) { throwUnsupported(s, "while statement"); }
void ConstGenVisitor::visitDoWhileStatement(DoWhileStatement *s) { throwUnsupported(s, "do-while statement"); }
void ConstGenVisitor::visitForStatement(ForStatement *s) { throwUnsupported(s, "for statement"); }
void ConstGenVisitor::visitForeachStatement(ForeachStatement *s) { throwUnsupported(s, "foreach statement"); }
void ConstGenVisitor::visitSwitchStatement(SwitchStatement *s) { throwUnsupported(s, "switch statement"); }
void ConstGenVisitor::visitTryStatement(TryStatement *s) { throwUnsupported(s, "try statement"); }
void ConstGenVisitor::visitTerminateStatement(TerminateStatement *s) { throwUnsupported(s, "terminate statement"); }
void ConstGenVisitor::visitReturnStatement(ReturnStatement *s) { throwUnsupported(s, "return statement"); }
void ConstGenVisitor::visitYieldStatement(YieldStatement *s) { throwUnsupported(s, "yield statement"); }
void ConstGenVisitor::visitThrowStatement(ThrowStatement *s) { throwUnsupported(s, "throw statement"); }
void ConstGenVisitor::visitJumpStatement(JumpStatement *s) { throwUnsupported(s, "jump statement"); }
void ConstGenVisitor::visitBreakStatement(BreakStatement *s) { throwUnsupported(s, "break statement"); }
void ConstGenVisitor::visitContinueStatement(ContinueStatement *s) { throwUnsupported(s, "continue statement"); }
void ConstGenVisitor::visitExprStatement(ExprStatement *s) { throwUnsupported(s, "expression statement"); }
void ConstGenVisitor::visitEmptyStatement(EmptyStatement *s) { throwUnsupported(s, "empty statement"); }
void ConstGenVisitor::visitDirectiveStatement(DirectiveStmt *s) { throwUnsupported(s, "directive statement"); }
void ConstGenVisitor::visitCommaExpr(CommaExpr *e) { throwUnsupported(e, "comma expression"); }
void ConstGenVisitor::visitBaseExpr(BaseExpr *e) { throwUnsupported(e, "base expression"); }
void ConstGenVisitor::visitRootTableAccessExpr(RootTableAccessExpr *e)
{
  throwUnsupported(e, "root table access expression");
}
void ConstGenVisitor::visitIncExpr(IncExpr *e) { throwUnsupported(e, "increment expression"); }
// Only the field and slot reads, which have their own visitors below, are evaluated; other
// accesses end up here.
void ConstGenVisitor::visitAccessExpr(AccessExpr *e) { throwUnsupported(e, "access expression"); }
void ConstGenVisitor::visitSetFieldExpr(SetFieldExpr *e) { throwUnsupported(e, "set field expression"); }
void ConstGenVisitor::visitSetSlotExpr(SetSlotExpr *e) { throwUnsupported(e, "set slot expression"); }
void ConstGenVisitor::visitExternalValueExpr(ExternalValueExpr *e) { throwUnsupported(e, "external value expression"); }
void ConstGenVisitor::visitValueDecl(ValueDecl *d) { throwUnsupported(d, "value declaration"); }
void ConstGenVisitor::visitVarDecl(VarDecl *d) { throwUnsupported(d, "variable declaration"); }
void ConstGenVisitor::visitParamDecl(ParamDecl *d) { throwUnsupported(d, "parameter declaration"); }
void ConstGenVisitor::visitDecl(Decl *d) { throwUnsupported(d, "declaration"); }
// These four go through visitDecl and so share its one message.
void ConstGenVisitor::visitConstDecl(ConstDecl *d) { visitDecl(d); }
void ConstGenVisitor::visitEnumDecl(EnumDecl *d) { visitDecl(d); }
void ConstGenVisitor::visitDeclGroup(DeclGroup *d) { visitDecl(d); }
void ConstGenVisitor::visitDestructuringDecl(DestructuringDecl *d) { visitDecl(d); }

// --- values ---

void ConstGenVisitor::visitLiteralExpr(LiteralExpr *e)
{
  _result = convertLiteral(e);
  // A literal is not a member access, so a receiver left by an earlier node must not pass for its
  // this.
  _lastReceiver.Null();
}

void ConstGenVisitor::visitId(Id *e)
{
  SQObject val;
  // A name is accepted only if the code generator knows it as a constant, and val is then its
  // value. report does not return, so val is not read after a failed lookup.
  if (!_codegen->IsConstant(_fs->CreateString(e->name()), val)) report(e, DI_ID_IS_NOT_CONST, e->name());
  _result = SQObjectPtr(val);
  _lastReceiver.Null();
}

// Looks key up in the object held in _lastReceiver, which the caller must set just before. That
// receiver is left in place, so a call on the value found can use it as this. A null keyNode means
// access by field name.
void ConstGenVisitor::evalAccess(AccessExpr *e, Expr *keyNode, const SQObjectPtr &key)
{
  SQObjectPtr receiver = _lastReceiver;
  SQObjectPtr value;
  {
    TopGuard guard(_vm);
    _vm->Push(receiver);
    _vm->Push(key);
    // The lookup is asked not to raise an error, because a miss is handled below: null for a
    // nullable access, otherwise a diagnostic at the node.
    if (_vm->Get(receiver, key, value, SQVM::GET_FLAG_NO_ERROR))
    {
      _result = frozen(value);
      return;
    }
  }
  if (e->isNullable())
  {
    _result.Null();
    return;
  }
  // Without a key node the key is the string made by visitGetFieldExpr, so reading it as a string
  // is valid.
  if (!keyNode) report(e, DI_NO_FIELD_IN_CONST_OBJECT, _stringval(key));
  SQObjectPtr text;
  const char *keyText = "<?" "?" "?>";
  if (_vm->ToString(key, text) && sq_type(text) == OT_STRING) keyText = _stringval(text);
  else _vm->_lasterror.Null();
  report(keyNode, DI_NO_SLOT_IN_CONST_OBJECT, GetTypeName(key), keyText);
}

void ConstGenVisitor::visitGetFieldExpr(GetFieldExpr *e)
{
  e->receiver()->visit(this);
  // This must follow the visit, which sets _lastReceiver itself. In a.b.c the inner visit leaves a
  // there and a.b in _result; the outer lookup needs a.b.
  _lastReceiver = _result;
  evalAccess(e, nullptr, SQObjectPtr(_fs->CreateString(e->fieldName())));
}

void ConstGenVisitor::visitGetSlotExpr(GetSlotExpr *e)
{
  e->receiver()->visit(this);
  // Evaluating the key overwrites both _result and _lastReceiver, as in a[b.c], so the receiver
  // waits in a local and is put back just before the lookup.
  SQObjectPtr receiver = _result;
  e->key()->visit(this);
  SQObjectPtr key = _result;
  _lastReceiver = receiver;
  evalAccess(e, e->key(), key);
}

// Runs the call in the VM during compilation. For t.f(1) the callee is f and self is t, so the
// stack gets f, t, 1 and the argument count is 2, this included. A callee that is a plain name has
// a null self.
void ConstGenVisitor::visitCallExpr(CallExpr *e)
{
  if (e->isNullable()) throwGeneralError(e, "Nullable calls are not supported in constant expressions");
  SQObjectPtr self;
  SQObjectPtr callee = evalFresh(e->callee(), &self);
  if (!sq_is_pure_function(&callee)) throwGeneralError(e, "Only calls to pure functions are allowed in constant expressions");
  sqvector<SQObjectPtr> args(_vm->_sharedstate->_allocctx);
  args.reserve(e->_arguments.empty() ? 4 : e->_arguments.size());
  // Arguments are evaluated before anything is pushed, so a nested call has finished with the
  // stack when this one starts to build its frame.
  for (Expr *a : e->_arguments) args.push_back(evalFresh(a));

  SQObjectPtr ret;
  {
    TopGuard guard(_vm);
    _vm->Push(callee);
    _vm->Push(self);
    for (const SQObjectPtr &a : args) _vm->Push(a);
    if (SQ_FAILED(sq_call(_vm, SQInteger(args.size()) + 1, SQTrue, SQTrue)))
    {
      // The stack is back at its old height before the error is reported; the guard's reset during
      // unwinding then merely repeats it.
      sq_settop(_vm, guard.top);
      throwGeneralError(e, "Failed to evaluate constant initializer call");
    }
    // The result is copied out before the guard drops its stack slot.
    ret = _vm->Top();
  }
  _result = frozen(ret);
  _lastReceiver.Null();
}

// Only the chosen branch is evaluated, so an expression not allowed in constants goes unnoticed in
// the other. The branch's receiver is kept: (c ? t.f : g)() calls f with t as this when c is true.
void ConstGenVisitor::visitTerExpr(TerExpr *e)
{
  _lastReceiver.Null();
  e->_condition->visit(this);
  if (SQVM::IsFalse(_result)) e->_falseBranch->visit(this);
  else e->_trueBranch->visit(this);
}

void ConstGenVisitor::visitUnExpr(UnExpr *e)
{
  // Clears an older error so that it cannot be reported as the failure of this operation.
  _vm->_lasterror.Null();
  _lastReceiver.Null();
  switch (e->op())
  {
  case TO_NOT:
    e->argument()->visit(this);
    _result = SQObjectPtr(bool(SQVM::IsFalse(_result)));
    return;
  case TO_BNOT:
    e->argument()->visit(this);
    if (sq_type(_result) != OT_INTEGER) throwGeneralError(e->argument(), "attempt to perform a bitwise op on a non-integer");
    // Flips every bit of the integer, so ~5 gives -6.
    _result = SQObjectPtr(SQInteger(~_integer(_result)));
    return;
  case TO_NEG:
  {
    e->argument()->visit(this);
    SQObjectPtr r;
    if (!_vm->NEG_OP(r, _result)) throwVmError(e);
    _result = r;
    return;
  }
  case TO_TYPEOF:
  {
    e->argument()->visit(this);
    SQObjectPtr r;
    if (!_vm->TypeOf(_result, r))
    {
      // The diagnostic uses a fixed text here, so the VM's own error is dropped and does not
      // linger for a later operation.
      _vm->_lasterror.Null();
      throwGeneralError(e->argument(), "typeof call failed");
    }
    _result = r;
    return;
  }
  // Both forms pass the value and the receiver through unchanged, so (t.f)() still calls f with t
  // as this.
  case TO_INLINE_CONST:
  case TO_PAREN:
    e->argument()->visit(this);
    return;
  default:
    throwUnsupported(e, "this unary expression");
  }
}

// Evaluates the left operand, then the right, and leaves the operator to applyBinaryOperator.
// Assigning operators are refused before either operand is visited, so the message is about the
// operator and not about something inside an operand.
void ConstGenVisitor::visitBinExpr(BinExpr *e)
{
  _vm->_lasterror.Null();
  _lastReceiver.Null();
  switch (e->op())
  {
  case TO_ASSIGN:
    throwUnsupported(e, "assignment expression");
  case TO_NEWSLOT:
    throwUnsupported(e, "new slot expression");
  case TO_PLUSEQ:
  case TO_MINUSEQ:
  case TO_MULEQ:
  case TO_DIVEQ:
  case TO_MODEQ:
    throwUnsupported(e, "compound arithmetic expression");
  default:
    break;
  }
  e->lhs()->visit(this);
  SQObjectPtr l = _result;
  e->rhs()->visit(this);
  SQObjectPtr r = _result;
  _lastReceiver.Null();
  applyBinaryOperator(e, l, r);
}

// Works only from l and r, so _result may be overwritten freely. Each helper computes into a fresh
// object and stores it only after the VM operation has succeeded.
void ConstGenVisitor::applyBinaryOperator(BinExpr *e, const SQObjectPtr &l, const SQObjectPtr &r)
{
  auto arith = [&](SQUnsignedInteger op) {
    SQObjectPtr res;
    if (!_vm->ARITH_OP(op, res, l, r)) throwVmError(e);
    _result = res;
  };
  auto bitwise = [&](SQUnsignedInteger op) {
    SQObjectPtr res;
    if (!_vm->BW_OP(op, res, l, r)) throwVmError(e);
    _result = res;
  };
  auto compare = [&](CmpOP op) {
    SQObjectPtr res;
    if (!_vm->CMP_OP(op, l, r, res)) throwVmError(e);
    _result = res;
  };

  switch (e->op())
  {
  case TO_NULLC:
    _result = sq_type(l) != OT_NULL ? l : r;
    return;
  case TO_OROR:
    // Both logical operators yield one of the operands as it is, not a boolean made from it.
    _result = SQVM::IsFalse(l) ? r : l;
    return;
  case TO_ANDAND:
    _result = SQVM::IsFalse(l) ? l : r;
    return;
  case TO_OR:
    return bitwise(BW_OR);
  case TO_XOR:
    return bitwise(BW_XOR);
  case TO_AND:
    return bitwise(BW_AND);
  case TO_SHL:
    return bitwise(BW_SHIFTL);
  case TO_SHR:
    return bitwise(BW_SHIFTR);
  case TO_USHR:
    return bitwise(BW_USHIFTR);
  case TO_EQ:
    _result = SQObjectPtr(SQVM::IsEqual(l, r));
    return;
  case TO_NE:
    _result = SQObjectPtr(!SQVM::IsEqual(l, r));
    return;
  case TO_GT:
    return compare(CMP_G);
  case TO_GE:
    return compare(CMP_GE);
  case TO_LT:
    return compare(CMP_L);
  case TO_LE:
    return compare(CMP_LE);
  case TO_3CMP:
    return compare(CMP_3W);
  case TO_IN:
  {
    SQObjectPtr tmp;
    // The operands swap roles here: the left one is the key and the right one the container
    // searched.
    bool found = _vm->Get(r, l, tmp, SQVM::GET_FLAG_NO_ERROR | SQVM::GET_FLAG_NO_DEFAULT_METHODS);
    // A failing _get answers "not found"; its error must not reach the next operation.
    _vm->_lasterror.Null();
    _result = SQObjectPtr(found);
    return;
  }
  case TO_INSTANCEOF:
    if (sq_type(r) != OT_CLASS) throwGeneralError(e->rhs(), "checking instance with non-class");
    // A left operand that is not an instance gives false and no error. The type test must come
    // first, as _instance(l) is meaningful only for instances.
    _result = SQObjectPtr(sq_type(l) == OT_INSTANCE && _instance(l)->InstanceOf(_class(r)));
    return;
  case TO_MUL:
    // The VM's arithmetic operations are selected by their operator character.
    return arith('*');
  case TO_DIV:
    return arith('/');
  case TO_MOD:
    return arith('%');
  case TO_ADD:
    return arith('+');
  case TO_SUB:
    return arith('-');
  default:
    throwUnsupported(e, sq_tree_op_names[e->op()]);
  }
}

void ConstGenVisitor::visitArrayExpr(ArrayExpr *e)
{
  // The array is created at its final length, so each index set below already exists. [1, 2 + 3]
  // makes two slots and stores 5 at index 1.
  SQObjectPtr arr(SQArray::Create(_vm->_sharedstate, SQInteger(e->_elements.size())));
  for (uint32_t i = 0; i < e->_elements.size(); i++)
  {
    e->_elements[i]->visit(this);
    _array(arr)->Set(SQInteger(i), _result);
  }
  // The immutable mark is added once all elements are stored. Nested arrays and tables were marked
  // by their own visits.
  _result = frozen(arr);
  _lastReceiver.Null();
}

void ConstGenVisitor::visitTableDecl(TableDecl *d)
{
  SQObjectPtr tbl(SQTable::Create(_vm->_sharedstate, SQInteger(d->_members.size())));
  for (const TableField &m : d->_members)
  {
    m.key->visit(this);
    // The key is copied because visiting the value overwrites _result.
    SQObjectPtr key = _result;
    m.value->visit(this);
    _table(tbl)->NewSlot(key, _result);
  }
  _result = frozen(tbl);
  _lastReceiver.Null();
}

void ConstGenVisitor::visitClassDecl(ClassDecl *d) { visitTableDecl(d); }

// The body is handed to the code generator and not walked by this visitor, so the statements
// rejected above do not stop a function from being a constant. With the receiver cleared, calling
// the function directly passes a null this.
void ConstGenVisitor::visitFunctionDecl(FunctionDecl *d)
{
  _lastReceiver.Null();
  _result = _codegen->compileConstFunc(d);
}

void ConstGenVisitor::visitConstructorDecl(ConstructorDecl *d) { visitFunctionDecl(d); }

} // namespace SQCompilation
