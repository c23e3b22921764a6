// The syntax-tree text dump: node lines and labelled parts in a measuring pass and a writing pass.
#include "sqastdump.h"
#include "sqcompiler.h"

#include <sqtypeparser.h>

#include <stdarg.h>
#include <stdio.h>

namespace SQCompilation
{
namespace
{
// Operator texts of the operations from TO_NULLC on.
const char *const op_texts[] = {
    "??",     "=",     "||", "&&",           "|",     "^",  "&",  "!=", "==", "<=>",    ">=",          ">",
    "<=",     "<",     "IN", "INSTANCEOF",   ">>>",   ">>", "<<", "*",  "/",  "%",      "+",           "-",
    "<-",     "+=",    "-=", "*=",           "/=",    "%=", "!",  "~",  "-",  "TYPEOF", "STATIC_MEMO", "INLINE_CONST",
    "RESUME", "CLONE", "(",  "<UNKNOWN_OP>", "DELETE"};

const char *op_text(TreeOp op)
{
  size_t i = size_t(op) - TO_NULLC;
  return i < sizeof(op_texts) / sizeof(op_texts[0]) ? op_texts[i] : "<UNKNOWN_OP>";
}
} // namespace

IndentedTreeRenderer::IndentedTreeRenderer(OutputStream *out, bool show_locations)
    : out(out), line_depths(nullptr), columns(nullptr), show_locations(show_locations)
{
}

IndentedTreeRenderer::~IndentedTreeRenderer()
{
  line_depths.release();
  columns.release();
}

void IndentedTreeRenderer::render(Node *root)
{
  if (!root)
  {
    out->writeString("(null)");
    return;
  }
  measuring = true;
  root->visit(this);
  measuring = false;
  root->visit(this);
}

void IndentedTreeRenderer::indent()
{
  if (measuring)
  {
    line_depths.push_back(SQInt32(depth));
    return;
  }
  const SQInteger d = depth, L = SQInteger(line);
  while (SQInteger(columns.size()) <= d) columns.push_back(0);
  if (d >= 1 && (L == 0 || line_depths[uint32_t(L - 1)] < d))
  {
    // A new sibling group: count the lines down to its last line at this depth.
    SQInteger last = L;
    for (SQInteger k = L; k < SQInteger(line_depths.size()) && line_depths[uint32_t(k)] >= d; k++)
      if (line_depths[uint32_t(k)] == d) last = k;
    columns[uint32_t(d - 1)] = SQInt32(last > L ? last - L + 1 : 0);
  }
  for (SQInteger c = 0; c < d; c++)
  {
    SQInt32 &v = columns[uint32_t(c)];
    if (v >= 2)
      out->writeString(c == d - 1 ? "|-" : "| ");
    else if (v == 1)
      out->writeString("`-");
    else
      out->writeString("  ");
    if (v >= 1) v--;
  }
  line++;
}

void IndentedTreeRenderer::write(const char *fmt, va_list args)
{
  char buf[256];
  vsnprintf(buf, sizeof(buf), fmt, args);
  out->writeString(buf);
}

void IndentedTreeRenderer::writeIndentedFmtString(const char *fmt, ...)
{
  indent();
  if (measuring) return;
  va_list args;
  va_start(args, fmt);
  write(fmt, args);
  va_end(args);
}

void IndentedTreeRenderer::writeFmtString(const char *fmt, ...)
{
  if (measuring) return;
  va_list args;
  va_start(args, fmt);
  write(fmt, args);
  va_end(args);
}

const char *IndentedTreeRenderer::typeText(uint32_t mask)
{
  sq_stringify_type_mask(type_text, int(sizeof(type_text)), mask);
  return type_text;
}

void IndentedTreeRenderer::child(Node *n)
{
  depth++;
  n->visit(this);
  depth--;
}

void IndentedTreeRenderer::labelled(const char *label, Node *n)
{
  depth++;
  writeIndentedFmtString("%s\n", label);
  child(n);
  depth--;
}

void IndentedTreeRenderer::visitNode(Node *node)
{
  const TreeOp op = node->op();
  if (op == TO_STATEMENT_MARK || op == TO_EXPR_MARK || op >= TO_DECLARATION_MARK) return;
  if (show_locations && !measuring)
    snprintf(location, sizeof(location), "  [%d:%d]", int(node->lineStart), int(node->columnStart));
  else
    location[0] = 0;

  if (op >= TO_NULLC && op <= TO_MODEQ)
  {
    BinExpr *e = static_cast<BinExpr *>(node);
    writeIndentedFmtString("BinExpr '%s'%s\n", op_text(op), location);
    labelled("Left", e->lhs());
    labelled("Right", e->rhs());
    return;
  }
  if ((op >= TO_NOT && op <= TO_PAREN) || op == TO_DELETE)
  {
    writeIndentedFmtString("UnExpr '%s'%s\n", op_text(op), location);
    child(static_cast<UnExpr *>(node)->argument());
    return;
  }

  switch (op)
  {
  case TO_BLOCK:
  {
    Block *b = static_cast<Block *>(node);
    writeIndentedFmtString("Block isRoot = %d, isBody = %d%s\n", int(b->isRoot()), int(b->isBody()), location);
    for (Statement *s : b->_statements) child(s);
    return;
  }
  case TO_IF:
  {
    IfStatement *s = static_cast<IfStatement *>(node);
    writeIndentedFmtString("IfStatement%s\n", location);
    labelled("Condition", s->_condition);
    labelled("ThenBranch", s->_thenBranch);
    if (s->_elseBranch) labelled("ElseBranch", s->_elseBranch);
    return;
  }
  case TO_WHILE:
  {
    WhileStatement *s = static_cast<WhileStatement *>(node);
    writeIndentedFmtString("WhileStatement%s\n", location);
    labelled("Condition", s->_condition);
    labelled("Body", s->body());
    return;
  }
  case TO_DOWHILE:
  {
    DoWhileStatement *s = static_cast<DoWhileStatement *>(node);
    writeIndentedFmtString("DoWhileStatement%s\n", location);
    labelled("Body", s->body());
    labelled("Condition", s->_condition);
    return;
  }
  case TO_FOR:
  {
    ForStatement *s = static_cast<ForStatement *>(node);
    writeIndentedFmtString("ForStatement%s\n", location);
    if (s->_initializer) labelled("Initializer", s->_initializer);
    if (s->_condition) labelled("Condition", s->_condition);
    if (s->_modifier) labelled("Modifier", s->_modifier);
    labelled("Body", s->body());
    return;
  }
  case TO_FOREACH:
  {
    ForeachStatement *s = static_cast<ForeachStatement *>(node);
    writeIndentedFmtString("ForeachStatement%s\n", location);
    if (s->idx()) labelled("IndexVariable", s->idx());
    labelled("ValueVariable", s->val());
    labelled("Container", s->_container);
    labelled("Body", s->body());
    return;
  }
  case TO_RETURN:
  case TO_YIELD:
  case TO_THROW:
  {
    TerminateStatement *s = static_cast<TerminateStatement *>(node);
    writeIndentedFmtString(op == TO_RETURN  ? "ReturnStatement%s\n"
                           : op == TO_YIELD ? "YieldStatement%s\n"
                                            : "ThrowStatement%s\n",
                           location);
    if (s->argument()) child(s->argument());
    return;
  }
  case TO_TRY:
  {
    TryStatement *s = static_cast<TryStatement *>(node);
    writeIndentedFmtString("TryStatement%s\n", location);
    labelled("TryBlock", s->_tryBody);
    depth++;
    writeIndentedFmtString("CatchBlock exceptionId = '%s'\n", s->_exceptionId->name());
    child(s->_catchBody);
    depth--;
    return;
  }
  case TO_BREAK:
    writeIndentedFmtString("BreakStatement%s\n", location);
    return;
  case TO_CONTINUE:
    writeIndentedFmtString("ContinueStatement%s\n", location);
    return;
  case TO_EMPTY:
    writeIndentedFmtString("EmptyStatement%s\n", location);
    return;
  case TO_DIRECTIVE:
    writeIndentedFmtString("DirectiveStmt%s\n", location);
    return;
  case TO_EXPR_STMT:
    writeIndentedFmtString("ExprStatement%s\n", location);
    child(static_cast<ExprStatement *>(node)->expression());
    return;
  case TO_IMPORT:
  {
    ImportStmt *s = static_cast<ImportStmt *>(node);
    indent();
    writeFmtString("ImportStmt module '%s'", s->_moduleName);
    if (s->_alias) writeFmtString(" as '%s'", s->_alias);
    writeFmtString("%s\n", location);
    depth++;
    for (const ImportedName &n : s->_names)
    {
      indent();
      writeFmtString("'%s'", n.name);
      if (n.alias) writeFmtString(" as '%s'", n.alias);
      writeFmtString("\n");
    }
    depth--;
    return;
  }
  case TO_ID:
    writeIndentedFmtString("Id '%s'%s\n", static_cast<Id *>(node)->name(), location);
    return;
  case TO_COMMA:
  {
    CommaExpr *e = static_cast<CommaExpr *>(node);
    writeIndentedFmtString("CommaExpr%s\n", location);
    depth++;
    int i = 1;
    for (Expr *x : e->_expressions)
    {
      writeIndentedFmtString("Expression #%d\n", i++);
      child(x);
    }
    depth--;
    return;
  }
  case TO_CODE_BLOCK_EXPR:
    writeIndentedFmtString("CodeBlockExpr%s\n", location);
    child(static_cast<CodeBlockExpr *>(node)->block());
    return;
  case TO_LITERAL:
  {
    LiteralExpr *l = static_cast<LiteralExpr *>(node);
    switch (l->kind())
    {
    case LK_STRING:
      writeIndentedFmtString("LiteralExpr LK_STRING \"%s\"%s\n", l->s(), location);
      return;
    case LK_INT:
      writeIndentedFmtString("LiteralExpr LK_INT %lld%s\n", (long long)l->i(), location);
      return;
    case LK_FLOAT:
      writeIndentedFmtString("LiteralExpr LK_FLOAT %f%s\n", double(l->f()), location);
      return;
    case LK_BOOL:
      writeIndentedFmtString("LiteralExpr LK_BOOL %s%s\n", l->b() ? "true" : "false", location);
      return;
    case LK_NULL:
      writeIndentedFmtString("LiteralExpr LK_NULL%s\n", location);
      return;
    }
    writeIndentedFmtString("LiteralExpr <UNKNOWN_LITERAL>%s\n", location);
    return;
  }
  case TO_BASE:
    writeIndentedFmtString("BaseExpr%s\n", location);
    return;
  case TO_ROOT_TABLE_ACCESS:
    writeIndentedFmtString("RootTableAccessExpr%s\n", location);
    return;
  case TO_INC:
  {
    IncExpr *e = static_cast<IncExpr *>(node);
    writeIndentedFmtString("IncExpr %s '%s'%s\n", e->_form == IF_POSTFIX ? "IF_POSTFIX" : "IF_PREFIX",
                           e->_diff >= 0 ? "++" : "--", location);
    child(e->argument());
    return;
  }
  case TO_DECL_EXPR:
    writeIndentedFmtString("DeclExpr%s\n", location);
    child(static_cast<DeclExpr *>(node)->declaration());
    return;
  case TO_ARRAYEXPR:
  {
    ArrayExpr *e = static_cast<ArrayExpr *>(node);
    writeIndentedFmtString("ArrayExpr%s\n", location);
    depth++;
    int i = 1;
    for (Expr *x : e->_elements)
    {
      writeIndentedFmtString("Element #%d\n", i++);
      child(x);
    }
    depth--;
    return;
  }
  case TO_GETFIELD:
  case TO_SETFIELD:
  {
    FieldAccessExpr *e = static_cast<FieldAccessExpr *>(node);
    writeIndentedFmtString(op == TO_GETFIELD ? "GetFieldExpr '%s' fieldName = '%s'%s\n"
                                             : "SetFieldExpr '%s' fieldName = '%s'%s\n",
                           e->isNullable() ? "?." : ".", e->fieldName(), location);
    labelled("Receiver", e->receiver());
    return;
  }
  case TO_GETSLOT:
  case TO_SETSLOT:
  {
    SlotAccessExpr *e = static_cast<SlotAccessExpr *>(node);
    writeIndentedFmtString(op == TO_GETSLOT ? "GetSlotExpr '%s'%s\n" : "SetSlotExpr '%s'%s\n",
                           e->isNullable() ? "?[" : "[", location);
    labelled("Receiver", e->receiver());
    labelled("Key", e->key());
    if (op == TO_SETSLOT) labelled("Value", static_cast<SetSlotExpr *>(node)->_value);
    return;
  }
  case TO_CALL:
  {
    CallExpr *e = static_cast<CallExpr *>(node);
    writeIndentedFmtString("CallExpr%s\n", location);
    labelled("Callee", e->callee());
    if (e->_arguments.size())
    {
      depth++;
      writeIndentedFmtString("Arguments\n");
      depth++;
      int i = 1;
      for (Expr *a : e->_arguments)
      {
        writeIndentedFmtString("Argument #%d\n", i++);
        child(a);
      }
      depth -= 2;
    }
    return;
  }
  case TO_TERNARY:
  {
    TerExpr *e = static_cast<TerExpr *>(node);
    writeIndentedFmtString("TerExpr%s\n", location);
    labelled("Condition", e->_condition);
    labelled("TrueBranch", e->_trueBranch);
    labelled("FalseBranch", e->_falseBranch);
    return;
  }
  case TO_VAR:
  {
    VarDecl *d = static_cast<VarDecl *>(node);
    writeIndentedFmtString("VarDecl '%s', name = '%s', type = '%s'%s\n", d->_isAssignable ? "local" : "let", d->name(),
                           typeText(d->_typeMask), location);
    if (d->initializer()) labelled("Initializer", d->initializer());
    return;
  }
  case TO_CONST:
  {
    ConstDecl *d = static_cast<ConstDecl *>(node);
    writeIndentedFmtString("ConstDecl name = '%s', isGlobal = %d%s\n", d->_name, int(d->_isGlobal), location);
    if (d->_value)
      child(d->_value);
    else
    {
      depth++;
      writeIndentedFmtString("(null)\n");
      depth--;
    }
    return;
  }
  case TO_DECL_GROUP:
  {
    writeIndentedFmtString("DeclGroup%s\n", location);
    for (Decl *d : static_cast<DeclGroup *>(node)->_decls) child(d);
    return;
  }
  case TO_DESTRUCTURE:
  {
    DestructuringDecl *d = static_cast<DestructuringDecl *>(node);
    writeIndentedFmtString("DestructuringDecl type = '%s'%s\n",
                           d->_pattern == DT_TABLE   ? "table"
                           : d->_pattern == DT_ARRAY ? "array"
                                                     : "unknown",
                           location);
    if (d->_expr) labelled("Initializer", d->_expr);
    for (Decl *x : d->_decls) child(x);
    return;
  }
  case TO_FUNCTION:
  case TO_CONSTRUCTOR:
  {
    FunctionDecl *f = static_cast<FunctionDecl *>(node);
    const char *kind = op == TO_CONSTRUCTOR ? "ConstructorDecl" : f->_lambda ? "FunctionDecl 'lambda'" : "FunctionDecl";
    writeIndentedFmtString("%s name = '%s', resultType = '%s'%s\n", kind, f->name() ? f->name() : "<anonymous>",
                           typeText(f->_resultTypeMask), location);
    depth++;
    writeIndentedFmtString("Parameters count = %d\n", int(f->_parameters.size()));
    depth++;
    int i = 1;
    for (ParamDecl *p : f->_parameters)
    {
      writeIndentedFmtString("Parameter #%d name = '%s', type = '%s'%s%s\n", i++, p->name(), typeText(p->_typeMask),
                             p->_isVararg ? "  (vararg)" : "", p->hasDefaultValue() ? "  (has default)" : "");
      if (p->hasDefaultValue()) labelled("DefaultValue", p->expression());
    }
    if (f->_vararg) writeIndentedFmtString("Vararg...\n");
    depth -= 2;
    if (f->body())
      labelled("Body", f->body());
    else
    {
      depth++;
      writeIndentedFmtString("Body: <null>\n");
      depth--;
    }
    return;
  }
  case TO_CLASS:
  {
    ClassDecl *c = static_cast<ClassDecl *>(node);
    writeIndentedFmtString("ClassDecl%s\n", location);
    if (c->_keyExpr)
      labelled("Key", c->_keyExpr);
    else
    {
      depth++;
      writeIndentedFmtString("Key: <anonymous>\n");
      depth--;
    }
    if (c->_baseExpr) labelled("Base", c->_baseExpr);
    depth++;
    writeIndentedFmtString("Members\n");
    for (const TableField &m : c->_members) child(m.value);
    depth--;
    return;
  }
  case TO_ENUM:
  {
    EnumDecl *e = static_cast<EnumDecl *>(node);
    writeIndentedFmtString("EnumDecl name = '%s', isGlobal = %d%s\n", e->_name, int(e->_isGlobal), location);
    depth++;
    for (const EnumMember &m : e->_members)
    {
      writeIndentedFmtString("Member '%s'\n", m.name);
      if (m.value)
        child(m.value);
      else
      {
        depth++;
        writeIndentedFmtString("(null)\n");
        depth--;
      }
    }
    depth--;
    return;
  }
  case TO_TABLE:
  {
    TableDecl *t = static_cast<TableDecl *>(node);
    writeIndentedFmtString("TableDecl%s\n", location);
    depth++;
    for (const TableField &m : t->_members)
    {
      writeIndentedFmtString("Field\n");
      labelled("Key", m.key);
      labelled("Value", m.value);
    }
    depth--;
    return;
  }
  default:
    // Switch statements, external values and bare parameters have no layout of their own.
    writeIndentedFmtString("ERROR: Unknown node type, op = %d%s\n", int(op), location);
    return;
  }
}
} // namespace SQCompilation

void sq_dumpast(HSQUIRRELVM, SqASTData *ast, bool show_locations, SQCompilation::OutputStream *out)
{
  SQCompilation::Node *root = ast ? static_cast<SQCompilation::RootBlock *>(ast->root) : nullptr;
  SQCompilation::IndentedTreeRenderer(out, show_locations).render(root);
}
