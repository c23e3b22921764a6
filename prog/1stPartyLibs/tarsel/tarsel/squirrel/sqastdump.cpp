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

// The operator text is found by distance from TO_NULLC, so op_texts must follow the order of the
// enum. An operation below TO_NULLC wraps to a huge unsigned index and gets the unknown text, as
// does one past the end.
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

// Frees the storage of the two line tables only; the output stream stays with the caller.
IndentedTreeRenderer::~IndentedTreeRenderer()
{
  line_depths.release();
  columns.release();
}

// Walks the tree twice. The first pass records the depth of each line, and the second writes text,
// looking ahead in those depths to draw the branches. Both passes must call indent() equally often
// and in the same order, or the lines no longer match. The tables are not reset, so a renderer
// serves one tree.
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

// Starts one output line. While measuring it only stores the depth; while writing it draws the
// prefix. columns[c] counts the lines left until the last sibling at depth c + 1, and 0 means no
// branch to draw.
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
    // The scan ends at the first shallower line, since anything after it belongs to another
    // parent.
    for (SQInteger k = L; k < SQInteger(line_depths.size()) && line_depths[uint32_t(k)] >= d; k++)
      if (line_depths[uint32_t(k)] == d) last = k;
    // An only child gets 0 and is drawn with blanks, without a branch mark.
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
    // Each line at or below this depth uses up one count, so the count is 1 exactly on the last
    // sibling's own line.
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
  // Called in both passes, before the early return, because the measuring pass needs the line's
  // depth even though its text is dropped.
  indent();
  if (measuring) return;
  va_list args;
  va_start(args, fmt);
  write(fmt, args);
  va_end(args);
}

// Continues a line that indent() or writeIndentedFmtString has already begun. It records no depth,
// so starting a line with it would put the two passes out of step.
void IndentedTreeRenderer::writeFmtString(const char *fmt, ...)
{
  if (measuring) return;
  va_list args;
  va_start(args, fmt);
  write(fmt, args);
  va_end(args);
}

// Returns the renderer's one shared buffer, which the next call overwrites. Use it at most once
// per format call.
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

// The label goes one level below the current node and the child one level below the label: for a
// node at depth 2, that is 3 and 4.
void IndentedTreeRenderer::labelled(const char *label, Node *n)
{
  depth++;
  writeIndentedFmtString("%s\n", label);
  child(n);
  depth--;
}

// The lines of one node: its own line, then its children's lines as the node table labels them.
struct IndentedTreeRenderer::Layout : AstValuesIgnored
{
  IndentedTreeRenderer &r;

  // The default for kinds without an overload of their own: the node line, then the fields, which
  // forEachField hands back to the child, list and similar methods below. A more specific kind()
  // replaces this to change order, labels or contents.
  template <class K> void kind(K *n)
  {
    line(n);
    forEachField(n, *this);
  }
  // Switch statements, external values and bare parameters have no layout of their own.
  void kind(SwitchStatement *n) { unknown(n); }
  // These write an error line and stop there, so their children don't appear in the dump.
  void kind(ExternalValueExpr *n) { unknown(n); }
  void kind(ParamDecl *n) { unknown(n); }
  // The catch block goes under a line that names the exception variable, which gets no node line of its own.
  void kind(TryStatement *s)
  {
    line(s);
    r.labelled("TryBlock", s->_tryBody);
    r.depth++;
    r.writeIndentedFmtString("CatchBlock exceptionId = '%s'\n", s->_exceptionId->name());
    r.child(s->_catchBody);
    r.depth--;
  }
  // A field write shows its receiver only, as a field read does.
  void kind(SetFieldExpr *e)
  {
    line(e);
    r.labelled("Receiver", e->receiver());
  }
  // The arguments go under one "Arguments" line, written only when there are any.
  void kind(CallExpr *e)
  {
    line(e);
    r.labelled("Callee", e->callee());
    if (!e->_arguments.size()) return;
    r.depth++;
    r.writeIndentedFmtString("Arguments\n");
    // The label is a format string that list() fills with a number from 1. The extra depth places
    // the numbered lines under "Arguments".
    list(e->_arguments, AstPlaceTag<AstPlace::Expr>{}, "Argument #%d");
    r.depth--;
  }
  // A missing value shows as "(null)".
  void kind(ConstDecl *d)
  {
    line(d);
    if (d->_value) return r.child(d->_value);
    r.depth++;
    r.writeIndentedFmtString("(null)\n");
    r.depth--;
  }
  // The initializer comes before the declarations, and only when there is one.
  void kind(DestructuringDecl *d)
  {
    line(d);
    if (d->_expr) r.labelled("Initializer", d->_expr);
    for (Decl *x : d->_decls) r.child(x);
  }
  // The parameters go on lines of their own with their types, under a count; a missing body shows as such.
  void kind(FunctionDecl *f)
  {
    line(f);
    // The count sits one level below the function, each parameter two levels below. The depth
    // taken here is given back in one step before the body, which is labelled directly under the
    // function.
    r.depth++;
    r.writeIndentedFmtString("Parameters count = %d\n", int(f->_parameters.size()));
    r.depth++;
    int i = 1;
    for (ParamDecl *p : f->_parameters)
    {
      r.writeIndentedFmtString("Parameter #%d name = '%s', type = '%s'%s%s\n", i++, p->name(), r.typeText(p->_typeMask),
                               p->_isVararg ? "  (vararg)" : "", p->hasDefaultValue() ? "  (has default)" : "");
      // A default value hangs below its own parameter's line, because the depth is still at
      // parameter level here.
      if (p->hasDefaultValue()) r.labelled("DefaultValue", p->expression());
    }
    if (f->_vararg) r.writeIndentedFmtString("Vararg...\n");
    r.depth -= 2;
    if (f->body()) return r.labelled("Body", f->body());
    r.depth++;
    r.writeIndentedFmtString("Body: <null>\n");
    r.depth--;
  }
  // The cast is needed because the template would match a ConstructorDecl pointer better than the
  // FunctionDecl overload and print the plain layout.
  void kind(ConstructorDecl *f) { kind(static_cast<FunctionDecl *>(f)); }
  // A class without a key says so; its members show their values only, under one "Members" line.
  void kind(ClassDecl *c)
  {
    line(c);
    if (c->_keyExpr)
      r.labelled("Key", c->_keyExpr);
    else
    {
      r.depth++;
      r.writeIndentedFmtString("Key: <anonymous>\n");
      r.depth--;
    }
    if (c->_baseExpr) r.labelled("Base", c->_baseExpr);
    r.depth++;
    r.writeIndentedFmtString("Members\n");
    // Each value is one level below "Members", as child() adds its own level to the one taken
    // above.
    for (const TableField &m : c->_members) r.child(m.value);
    r.depth--;
  }
  void kind(Node *) {} // marks write nothing

  // The node lines: the class name, or the kind's own line with its values.
  template <class K> void line(K *n) { r.writeIndentedFmtString("%s%s\n", astClassName(n), r.location); }
  void line(Block *b)
  {
    r.writeIndentedFmtString("Block isRoot = %d, isBody = %d%s\n", int(b->isRoot()), int(b->isBody()), r.location);
  }
  void line(ImportStmt *s)
  {
    // The line is built from pieces because the alias is optional. A single indent() call keeps it
    // one line in the measuring pass as well.
    r.indent();
    r.writeFmtString("ImportStmt module '%s'", s->_moduleName);
    if (s->_alias) r.writeFmtString(" as '%s'", s->_alias);
    r.writeFmtString("%s\n", r.location);
  }
  void line(Id *e) { r.writeIndentedFmtString("Id '%s'%s\n", e->name(), r.location); }
  void line(BinExpr *e) { r.writeIndentedFmtString("BinExpr '%s'%s\n", op_text(e->op()), r.location); }
  void line(UnExpr *e) { r.writeIndentedFmtString("UnExpr '%s'%s\n", op_text(e->op()), r.location); }
  void line(LiteralExpr *l)
  {
    switch (l->kind())
    {
    case LK_STRING:
      return r.writeIndentedFmtString("LiteralExpr LK_STRING \"%s\"%s\n", l->s(), r.location);
    case LK_INT:
      return r.writeIndentedFmtString("LiteralExpr LK_INT %lld%s\n", (long long)l->i(), r.location);
    case LK_FLOAT:
      return r.writeIndentedFmtString("LiteralExpr LK_FLOAT %f%s\n", double(l->f()), r.location);
    case LK_BOOL:
      return r.writeIndentedFmtString("LiteralExpr LK_BOOL %s%s\n", l->b() ? "true" : "false", r.location);
    case LK_NULL:
      return r.writeIndentedFmtString("LiteralExpr LK_NULL%s\n", r.location);
    }
    r.writeIndentedFmtString("LiteralExpr <UNKNOWN_LITERAL>%s\n", r.location);
  }
  void line(IncExpr *e)
  {
    // Only the sign of the step picks the text: -1 prints "--", and zero or more prints "++".
    r.writeIndentedFmtString("IncExpr %s '%s'%s\n", e->_form == IF_POSTFIX ? "IF_POSTFIX" : "IF_PREFIX",
                             e->_diff >= 0 ? "++" : "--", r.location);
  }
  void line(FieldAccessExpr *e)
  {
    r.writeIndentedFmtString(e->op() == TO_GETFIELD ? "GetFieldExpr '%s' fieldName = '%s'%s\n"
                                                    : "SetFieldExpr '%s' fieldName = '%s'%s\n",
                             e->isNullable() ? "?." : ".", e->fieldName(), r.location);
  }
  // Forwarders like this one are needed because the generic line() is an exact match for the
  // derived type and would win over the overload for its base.
  void line(GetFieldExpr *e) { line(static_cast<FieldAccessExpr *>(e)); }
  void line(SetFieldExpr *e) { line(static_cast<FieldAccessExpr *>(e)); }
  void line(SlotAccessExpr *e)
  {
    r.writeIndentedFmtString(e->op() == TO_GETSLOT ? "GetSlotExpr '%s'%s\n" : "SetSlotExpr '%s'%s\n",
                             e->isNullable() ? "?[" : "[", r.location);
  }
  void line(GetSlotExpr *e) { line(static_cast<SlotAccessExpr *>(e)); }
  void line(SetSlotExpr *e) { line(static_cast<SlotAccessExpr *>(e)); }
  void line(VarDecl *d)
  {
    r.writeIndentedFmtString("VarDecl '%s', name = '%s', type = '%s'%s\n", d->_isAssignable ? "local" : "let",
                             d->name(), r.typeText(d->_typeMask), r.location);
  }
  void line(ConstDecl *d)
  {
    r.writeIndentedFmtString("ConstDecl name = '%s', isGlobal = %d%s\n", d->_name, int(d->_isGlobal), r.location);
  }
  void line(DestructuringDecl *d)
  {
    r.writeIndentedFmtString("DestructuringDecl type = '%s'%s\n",
                             d->_pattern == DT_TABLE   ? "table"
                             : d->_pattern == DT_ARRAY ? "array"
                                                       : "unknown",
                             r.location);
  }
  void line(FunctionDecl *f)
  {
    // The constructor test comes first, so a constructor is named as such whatever its lambda flag
    // says.
    const char *kind = f->op() == TO_CONSTRUCTOR ? "ConstructorDecl"
                       : f->_lambda              ? "FunctionDecl 'lambda'"
                                                 : "FunctionDecl";
    r.writeIndentedFmtString("%s name = '%s', resultType = '%s'%s\n", kind, f->name() ? f->name() : "<anonymous>",
                             r.typeText(f->_resultTypeMask), r.location);
  }
  void line(EnumDecl *e)
  {
    r.writeIndentedFmtString("EnumDecl name = '%s', isGlobal = %d%s\n", e->_name, int(e->_isGlobal), r.location);
  }
  void unknown(Node *n) { r.writeIndentedFmtString("ERROR: Unknown node type, op = %d%s\n", int(n->op()), r.location); }

  // The children: a labelled child under its label's line, a list's elements each under a numbered line.
  template <class T, class P> bool child(T *c, P, const char *label)
  {
    if (label)
      r.labelled(label, c);
    else
      r.child(c);
    return true;
  }
  // An absent child writes nothing at all, not even its label.
  template <class T, class P> bool optional(T *c, P place, const char *label) { return !c || child(c, place, label); }
  template <class T, class P> bool list(ArenaVector<T *> &v, P, const char *label)
  {
    // Without a label the elements hang directly below the node. With one, each gets a numbered
    // line and sits a level deeper. An empty list writes nothing either way.
    if (!label)
    {
      for (T *c : v) r.child(c);
      return true;
    }
    r.depth++;
    int i = 1;
    for (T *c : v)
    {
      r.writeIndentedFmtString(label, i++);
      r.writeFmtString("\n");
      r.child(c);
    }
    r.depth--;
    return true;
  }
  bool members(ArenaVector<TableField> &v)
  {
    r.depth++;
    for (const TableField &m : v)
    {
      // For a table at depth 0, "Field" is at 1, "Key" and "Value" are at 2, and their expressions
      // are at 3.
      r.writeIndentedFmtString("Field\n");
      r.labelled("Key", m.key);
      r.labelled("Value", m.value);
    }
    r.depth--;
    return true;
  }
  bool importedNames(ArenaVector<ImportedName> &v)
  {
    r.depth++;
    for (const ImportedName &n : v)
    {
      // One line per name, again with a single indent(): a renamed import reads 'a' as 'b'.
      r.indent();
      r.writeFmtString("'%s'", n.name);
      if (n.alias) r.writeFmtString(" as '%s'", n.alias);
      r.writeFmtString("\n");
    }
    r.depth--;
    return true;
  }
  bool enumConstants(ArenaVector<EnumMember> &v)
  {
    r.depth++;
    for (const EnumMember &m : v)
    {
      r.writeIndentedFmtString("Member '%s'\n", m.name);
      // A member without a value gets a "(null)" line at the depth where its value would stand.
      if (m.value)
        r.child(m.value);
      else
      {
        r.depth++;
        r.writeIndentedFmtString("(null)\n");
        r.depth--;
      }
    }
    r.depth--;
    return true;
  }
};

// The entry point for each visited node: it prepares the location text and passes the node to
// Layout under its concrete type. Layout returns here through child() for the nodes below.
void IndentedTreeRenderer::visitNode(Node *node)
{
  const TreeOp op = node->op();
  // Marks are skipped before anything is counted, in both passes alike, so the recorded depths
  // still fit.
  if (op == TO_STATEMENT_MARK || op == TO_EXPR_MARK || op >= TO_DECLARATION_MARK) return;
  // The text is kept in a member that each visited child overwrites, so a layout must write its
  // node's own line before it descends.
  if (show_locations && !measuring)
    snprintf(location, sizeof(location), "  [%d:%d]", int(node->lineStart), int(node->columnStart));
  else
    location[0] = 0;
  Layout layout{{}, *this};
  dispatchKind(node, layout);
}
} // namespace SQCompilation

// A null ast is passed on as a null root, for which render() writes "(null)" to the stream.
void sq_dumpast(HSQUIRRELVM, SqASTData *ast, bool show_locations, SQCompilation::OutputStream *out)
{
  SQCompilation::Node *root = ast ? static_cast<SQCompilation::RootBlock *>(ast->root) : nullptr;
  SQCompilation::IndentedTreeRenderer(out, show_locations).render(root);
}
