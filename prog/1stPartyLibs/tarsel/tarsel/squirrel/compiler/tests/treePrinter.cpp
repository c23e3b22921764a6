// Prints a syntax tree as nested forms, e.g. (+ a (* b c)), for golden comparisons.
#include "treePrinter.h"

#include <stdio.h>

using namespace SQCompilation;

namespace
{

// Turns a syntax tree into one line of text, which printTree returns. The recursive print function
// picks the form by the node's op: list-shaped nodes go through printList, functions through
// printFunction, table and class members through printMembers, and these call print again for
// their children. Each function appends to the same output string, so the text order is the call
// order. A null child prints as "_", which keeps the positions of the other children readable.
void print(std::string &out, Node *n);

// Children come from the half-open range begin to end, each with a space before it, so an empty
// range gives "(BLOCK)" with no stray space. Null entries are allowed and print as "_".
void printList(std::string &out, const char *head, Node *const *begin, Node *const *end)
{
  out += "(";
  out += head;
  for (Node *const *p = begin; p != end; p++)
  {
    out += " ";
    print(out, *p);
  }
  out += ")";
}

// A mask with all 32 bits set adds nothing, which keeps such declarations short. Any other mask is
// shown in hex after a colon: 0x12 gives ":12", and 0 gives ":0".
std::string typeMask(uint32_t mask)
{
  if (mask == ~0u) return "";
  char buf[32];
  snprintf(buf, sizeof(buf), ":%x", mask);
  return buf;
}

// The name comes first, then the flags that are set, the result mask, the doc string, the
// parameters and the body. A function f with parameters a and b, where b defaults to 1, and an
// empty body prints as "(FUNCTION f (a b=1) (BLOCK))".
void printFunction(std::string &out, FunctionDecl *f)
{
  out += f->op() == TO_CONSTRUCTOR ? "(CONSTRUCTOR " : "(FUNCTION ";
  out += f->name();
  if (f->_lambda) out += " lambda";
  if (f->_pure) out += " pure";
  if (f->_nodiscard) out += " nodiscard";
  out += typeMask(f->_resultTypeMask);
  if (f->_docObject.getDocString()) out += std::string(" doc=\"") + f->_docObject.getDocString() + "\"";
  out += " (";
  for (uint32_t i = 0; i < f->_parameters.size(); i++)
  {
    ParamDecl *p = f->_parameters[i];
    if (i) out += " ";
    out += p->name();
    if (p->_isVararg) out += "...";
    out += typeMask(p->_typeMask);
    // A parameter without a default prints no "=" at all, rather than the "_" used for missing
    // children elsewhere.
    if (p->_expr)
    {
      out += "=";
      print(out, p->_expr);
    }
  }
  out += ") ";
  print(out, f->body());
  out += ")";
}

// Shared by tables and classes. Each member becomes "[key value]" in stored order, with nonzero
// flags as a decimal number in front: flags 1 gives "[1 key value]".
void printMembers(std::string &out, TableDecl *t)
{
  for (TableField &m : t->_members)
  {
    out += " [";
    if (m.flags) out += std::to_string(m.flags) + " ";
    print(out, m.key);
    out += " ";
    print(out, m.value);
    out += "]";
  }
}

void print(std::string &out, Node *n)
{
  if (!n)
  {
    out += "_";
    return;
  }
  // Nodes with a shape of their own return from inside this switch. Only ops that reach the
  // default get to the binary and unary code below it.
  switch (n->op())
  {
  case TO_ID:
    out += static_cast<Id *>(n)->name();
    return;
  case TO_LITERAL:
  {
    LiteralExpr *l = static_cast<LiteralExpr *>(n);
    char buf[64];
    switch (l->kind())
    {
    case LK_STRING:
      // The length is passed explicitly, so bytes after an embedded zero byte are still printed.
      out += "\"" + std::string(l->s(), l->strLen()) + "\"";
      return;
    case LK_INT:
      out += std::to_string(l->i());
      return;
    case LK_FLOAT:
      // The trailing "f" tells floats from integers: 1.0 prints as "1f" and the integer 1 as "1".
      snprintf(buf, sizeof(buf), "%gf", double(l->f()));
      out += buf;
      return;
    case LK_BOOL:
      out += l->b() ? "true" : "false";
      return;
    case LK_NULL:
      out += "null";
      return;
    }
    return;
  }
  case TO_BASE:
    out += "base";
    return;
  case TO_ROOT_TABLE_ACCESS:
    out += "::";
    return;
  case TO_BLOCK:
  {
    Block *b = static_cast<Block *>(n);
    printList(out, b->isRoot() ? "ROOT" : "BLOCK", (Node *const *)b->_statements.begin(),
              (Node *const *)b->_statements.end());
    return;
  }
  case TO_EXPR_STMT:
    // An expression statement adds no form of its own, so a statement a + b inside a block prints
    // as "(BLOCK (+ a b))".
    print(out, static_cast<ExprStatement *>(n)->_expr);
    return;
  case TO_EMPTY:
    out += "(EMPTY)";
    return;
  case TO_BREAK:
    out += "(BREAK)";
    return;
  case TO_CONTINUE:
    out += "(CONTINUE)";
    return;
  case TO_RETURN:
  case TO_YIELD:
  case TO_THROW:
  {
    TerminateStatement *s = static_cast<TerminateStatement *>(n);
    out += n->op() == TO_RETURN ? "(RETURN " : n->op() == TO_YIELD ? "(YIELD " : "(THROW ";
    // A return without a value prints as "(RETURN _)".
    print(out, s->_argument);
    out += ")";
    return;
  }
  case TO_IF:
  {
    IfStatement *s = static_cast<IfStatement *>(n);
    // The else slot is always printed, so an if without one ends in "_".
    Node *parts[] = {s->_condition, s->_thenBranch, s->_elseBranch};
    printList(out, "IF", parts, parts + 3);
    return;
  }
  case TO_WHILE:
  {
    WhileStatement *s = static_cast<WhileStatement *>(n);
    Node *parts[] = {s->_condition, s->_body};
    printList(out, "WHILE", parts, parts + 2);
    return;
  }
  case TO_DOWHILE:
  {
    DoWhileStatement *s = static_cast<DoWhileStatement *>(n);
    // The body comes before the condition here, the reverse of WHILE.
    Node *parts[] = {s->_body, s->_condition};
    printList(out, "DOWHILE", parts, parts + 2);
    return;
  }
  case TO_FOR:
  {
    ForStatement *s = static_cast<ForStatement *>(n);
    // Four slots are always printed; a loop with no initializer, condition or modifier starts
    // "(FOR _ _ _".
    Node *parts[] = {s->_initializer, s->_condition, s->_modifier, s->_body};
    printList(out, "FOR", parts, parts + 4);
    return;
  }
  case TO_FOREACH:
  {
    ForeachStatement *s = static_cast<ForeachStatement *>(n);
    Node *parts[] = {s->_idx, s->_val, s->_container, s->_body};
    printList(out, "FOREACH", parts, parts + 4);
    return;
  }
  case TO_SWITCH:
  {
    SwitchStatement *s = static_cast<SwitchStatement *>(n);
    out += "(SWITCH ";
    print(out, s->_expr);
    for (SwitchCase &c : s->_cases)
    {
      out += " (CASE ";
      print(out, c.value);
      out += " ";
      print(out, c.stmt);
      out += ")";
    }
    // The default branch prints after all the cases, and only when it has a statement.
    if (s->_defaultCase.stmt)
    {
      out += " (DEFAULT ";
      print(out, s->_defaultCase.stmt);
      out += ")";
    }
    out += ")";
    return;
  }
  case TO_TRY:
  {
    TryStatement *s = static_cast<TryStatement *>(n);
    Node *parts[] = {s->_tryBody, s->_exceptionId, s->_catchBody};
    printList(out, "TRY", parts, parts + 3);
    return;
  }
  case TO_DIRECTIVE:
  {
    DirectiveStmt *d = static_cast<DirectiveStmt *>(n);
    char buf[96];
    // The longest result, with two masks of 8 hex digits and " default", is 47 characters, well
    // inside the buffer.
    snprintf(buf, sizeof(buf), "(DIRECTIVE set=%x clear=%x%s)", d->_setMask, d->_clearMask,
             d->_changesDefault ? " default" : "");
    out += buf;
    return;
  }
  case TO_IMPORT:
  {
    ImportStmt *s = static_cast<ImportStmt *>(n);
    out += std::string("(IMPORT \"") + s->_moduleName + "\"";
    // A module alias comes right after the module name and before the imported names, as in
    // (IMPORT "m" as x a as b).
    if (s->_alias) out += std::string(" as ") + s->_alias;
    for (ImportedName &in : s->_names)
    {
      out += std::string(" ") + in.name;
      if (in.alias) out += std::string(" as ") + in.alias;
    }
    out += ")";
    return;
  }
  case TO_COMMA:
  {
    CommaExpr *c = static_cast<CommaExpr *>(n);
    printList(out, ",", (Node *const *)c->_expressions.begin(), (Node *const *)c->_expressions.end());
    return;
  }
  case TO_ARRAYEXPR:
  {
    ArrayExpr *a = static_cast<ArrayExpr *>(n);
    printList(out, "ARRAY", (Node *const *)a->_elements.begin(), (Node *const *)a->_elements.end());
    return;
  }
  case TO_TERNARY:
  {
    TerExpr *t = static_cast<TerExpr *>(n);
    Node *parts[] = {t->_condition, t->_trueBranch, t->_falseBranch};
    printList(out, "?:", parts, parts + 3);
    return;
  }
  case TO_INC:
  {
    IncExpr *e = static_cast<IncExpr *>(n);
    // Only the sign of _diff is shown, not its size. A postfix decrement of i prints as "(--post
    // i)".
    out += e->_form == IF_PREFIX ? (e->_diff > 0 ? "(++pre " : "(--pre ") : (e->_diff > 0 ? "(++post " : "(--post ");
    print(out, e->_argument);
    out += ")";
    return;
  }
  case TO_GETFIELD:
  {
    GetFieldExpr *g = static_cast<GetFieldExpr *>(n);
    out += g->isNullable() ? "(?." : "(.";
    if (g->_typeMethodOnly) out += "$";
    out += " ";
    print(out, g->receiver());
    out += std::string(" ") + g->fieldName() + ")";
    return;
  }
  case TO_GETSLOT:
  {
    GetSlotExpr *g = static_cast<GetSlotExpr *>(n);
    Node *parts[] = {g->receiver(), g->key()};
    printList(out, g->isNullable() ? "?[]" : "[]", parts, parts + 2);
    return;
  }
  case TO_CALL:
  {
    CallExpr *c = static_cast<CallExpr *>(n);
    out += c->isNullable() ? "(?CALL " : "(CALL ";
    print(out, c->callee());
    for (Expr *a : c->_arguments)
    {
      out += " ";
      print(out, a);
    }
    out += ")";
    return;
  }
  case TO_CODE_BLOCK_EXPR:
  {
    Node *parts[] = {static_cast<CodeBlockExpr *>(n)->_block};
    printList(out, "CODEBLOCK", parts, parts + 1);
    return;
  }
  case TO_DECL_EXPR:
    // The wrapper leaves no trace in the text: the declaration prints as if it stood here itself.
    print(out, static_cast<DeclExpr *>(n)->_decl);
    return;
  case TO_VAR:
  {
    VarDecl *v = static_cast<VarDecl *>(n);
    out += v->_isAssignable ? "(LOCAL " : "(LET ";
    out += v->name();
    if (v->_isDestructured) out += " destructured";
    out += typeMask(v->_typeMask);
    out += " ";
    print(out, v->_expr);
    out += ")";
    return;
  }
  case TO_CONST:
  {
    ConstDecl *c = static_cast<ConstDecl *>(n);
    out += std::string(c->_isGlobal ? "(GLOBAL CONST " : "(CONST ") + c->_name + " ";
    print(out, c->_value);
    out += ")";
    return;
  }
  case TO_DECL_GROUP:
  case TO_DESTRUCTURE:
  {
    DeclGroup *g = static_cast<DeclGroup *>(n);
    // Both ops are read through DeclGroup; only TO_DESTRUCTURE nodes may be cast to
    // DestructuringDecl, hence the op test before each such cast.
    const char *head = n->op() == TO_DECL_GROUP                                    ? "GROUP"
                       : static_cast<DestructuringDecl *>(n)->_pattern == DT_TABLE ? "DESTRUCTURE{}"
                                                                                   : "DESTRUCTURE[]";
    printList(out, head, (Node *const *)g->_decls.begin(), (Node *const *)g->_decls.end());
    if (n->op() == TO_DESTRUCTURE)
    {
      // printList has already closed the form. Its ")" is taken off so that the source goes
      // inside: "(DESTRUCTURE[] ...)" becomes "(DESTRUCTURE[] ... = src)".
      out.pop_back();
      out += " = ";
      print(out, static_cast<DestructuringDecl *>(n)->_expr);
      out += ")";
    }
    return;
  }
  case TO_FUNCTION:
  case TO_CONSTRUCTOR:
    printFunction(out, static_cast<FunctionDecl *>(n));
    return;
  case TO_TABLE:
  {
    TableDecl *t = static_cast<TableDecl *>(n);
    out += "(TABLE";
    if (t->_docObject.getDocString()) out += std::string(" doc=\"") + t->_docObject.getDocString() + "\"";
    printMembers(out, t);
    out += ")";
    return;
  }
  case TO_CLASS:
  {
    ClassDecl *c = static_cast<ClassDecl *>(n);
    out += "(CLASS ";
    // A class without a base shows "_" in this place.
    print(out, c->_baseExpr);
    if (c->_docObject.getDocString()) out += std::string(" doc=\"") + c->_docObject.getDocString() + "\"";
    printMembers(out, c);
    out += ")";
    return;
  }
  case TO_ENUM:
  {
    EnumDecl *e = static_cast<EnumDecl *>(n);
    out += std::string(e->_isGlobal ? "(GLOBAL ENUM " : "(ENUM ") + e->_name;
    for (EnumMember &m : e->_members)
    {
      out += std::string(" ") + m.name + "=";
      print(out, m.value);
    }
    out += ")";
    return;
  }
  default:
    break;
  }
  // This range test relies on the order of the op enum: each op from TO_NULLC to TO_MODEQ that
  // gets here must be a BinExpr.
  if (n->op() >= TO_NULLC && n->op() <= TO_MODEQ)
  {
    BinExpr *b = static_cast<BinExpr *>(n);
    Node *parts[] = {b->_left, b->_right};
    const char *op = treeopStr(n->op());
    // The operator's own text is preferred; an op for which treeopStr gives null falls back to its
    // enum name.
    printList(out, op ? op : sq_tree_op_names[n->op()], parts, parts + 2);
    return;
  }
  // Whatever is left is taken as a unary expression. A new op of another shape needs its own case
  // in the switch, or this cast reads the wrong type.
  UnExpr *u = static_cast<UnExpr *>(n);
  Node *parts[] = {u->_operand};
  printList(out, sq_tree_op_names[n->op()], parts, parts + 1);
}

} // namespace

std::string printTree(Node *node)
{
  std::string out;
  print(out, node);
  return out;
}
