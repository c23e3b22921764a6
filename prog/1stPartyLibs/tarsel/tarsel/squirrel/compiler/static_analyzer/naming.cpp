// Small predicates over names and expressions shared by the analyzer's checks.
#include "naming.h"

#include <ctype.h>
#include <string.h>

namespace SQCompilation
{

bool looksLikeBooleanExpr(const Expr *e)
{
  // The loop stands in for recursion: `a || b == 1` moves on to `b == 1` and answers true,
  // whatever `a` is. A parenthesis node falls to the default and answers false.
  for (;;)
  {
    switch (e->op())
    {
    case TO_NE:
    case TO_EQ:
    case TO_GE:
    case TO_GT:
    case TO_LE:
    case TO_LT:
    case TO_IN:
    case TO_NOT:
      return true;
    case TO_LITERAL:
      return static_cast<const LiteralExpr *>(e)->kind() == LK_BOOL;
    case TO_OROR:
    case TO_ANDAND:
    case TO_NULLC:
      e = static_cast<const BinExpr *>(e)->_right;
      continue;
    default:
      return false;
    }
  }
}

bool hasAnyPrefix(const char *name, const std::vector<std::string> &prefixes)
{
  for (const std::string &p : prefixes)
  {
    // The first byte turns most prefixes away before the comparison's call.
    if (!p.empty() && name[0] != p[0]) continue;
    if (strncmp(name, p.c_str(), p.size()) != 0) continue;
    // A match means name holds at least p.size() characters, so this index reaches the terminator
    // at most.
    unsigned char next = (unsigned char)name[p.size()];
    // tolower changes only upper-case letters; the unsigned type keeps its argument in range for
    // bytes above 127. With the prefix "is", "isReady" and "is_on" pass but "island" and "is2"
    // don't, and the next prefix is tried.
    if (next == 0 || next == '_' || tolower(next) != next) return true;
  }
  return false;
}

const char *terminatorOpToName(TreeOp op)
{
  switch (op)
  {
  case TO_RETURN:
    return "return";
  case TO_THROW:
    return "throw";
  case TO_BREAK:
    return "break";
  case TO_CONTINUE:
    return "continue";
  default:
    return "<unknown terminator>";
  }
}

bool isTerminatingStatement(const Statement *s)
{
  TreeOp op = s->op();
  return op == TO_RETURN || op == TO_THROW || op == TO_BREAK || op == TO_CONTINUE;
}

Expr *deparenStatic(Expr *e)
{
  // A static memo is removed only when outermost: one found inside parentheses is returned as it
  // is.
  if (e->op() != TO_PAREN && e->op() != TO_STATIC_MEMO) return e;
  e = static_cast<UnExpr *>(e)->_operand;
  while (e->op() == TO_PAREN) e = static_cast<UnExpr *>(e)->_operand;
  return e;
}

Statement *unwrapSingleBlock(Statement *s)
{
  while (s && s->op() == TO_BLOCK)
  {
    Statement *only = nullptr;
    uint32_t count = 0;
    for (Statement *st : static_cast<Block *>(s)->_statements)
    {
      if (st->op() == TO_EMPTY) continue;
      only = st;
      count++;
    }
    // The block returned is the one reached so far: `{ { a; b } }` gives the inner block.
    if (count > 1) return s;
    s = only;
  }
  return s;
}

Statement *unwrapBodyNonEmpty(Statement *s)
{
  while (s && s->op() == TO_BLOCK)
  {
    Statement *last = nullptr;
    for (Statement *st : static_cast<Block *>(s)->_statements)
      if (st->op() != TO_EMPTY) last = st;
    // An empty block in last place leads to null, even after other statements: `{ a; {} }`.
    s = last;
  }
  return s;
}

Expr *extractReceiver(Expr *e)
{
  // Without a null-safe step the candidate stays e itself, so `a.b` gives null. In `a?.b.c` the
  // walk passes `.c`, then `?.b` makes `a` the candidate; in `a.b?.c` the candidate is `a.b`, no
  // identifier, hence null.
  Expr *candidate = e;
  Expr *cur = deparenStatic(e);
  for (;;)
  {
    Expr *next;
    bool nullSafe;
    if (cur->op() == TO_CALL)
    {
      CallExpr *c = static_cast<CallExpr *>(cur);
      next = c->_callee, nullSafe = c->_nullable;
    }
    else if (cur->isAccessExpr())
    {
      AccessExpr *acc = static_cast<AccessExpr *>(cur);
      next = acc->_receiver, nullSafe = acc->_nullable;
    }
    else
      break;
    next = deparenStatic(next);
    if (nullSafe) candidate = next;
    cur = next;
  }
  return candidate->op() == TO_ID ? candidate : nullptr;
}

const SQChar *dottedName(Arena *arena, const SQChar *prefix, const SQChar *name)
{
  size_t prefixLen = strlen(prefix), nameLen = strlen(name);
  SQChar *out = (SQChar *)arena->allocate(prefixLen + 1 + nameLen + 1);
  memcpy(out, prefix, prefixLen);
  out[prefixLen] = '.';
  // The extra byte copies name's terminator.
  memcpy(out + prefixLen + 1, name, nameLen + 1);
  return out;
}

} // namespace SQCompilation
