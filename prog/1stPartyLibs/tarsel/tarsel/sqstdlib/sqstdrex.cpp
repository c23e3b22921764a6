// The regular-expression engine: compiles patterns to node arrays and matches them without backtracking.
#include "sqstdrex.h"

#include <string.h>

namespace
{

// The codes start above any byte value because a node's type holds either one of them or a literal
// character.
enum : SQInteger
{
  OP_GREEDY = 256,
  OP_OR = 257,
  OP_EXPR = 258,
  OP_NOCAPTURE = 259,
  OP_DOT = 260,
  OP_CLASS = 261,
  OP_CCLASS = 262,
  OP_NCLASS = 263,
  OP_RANGE = 264,
  OP_EOL = 266,
  OP_BOL = 267,
  OP_WB = 268,
  OP_MB = 269,
};

// Marks a repetition without an upper limit. It is the largest value that fits the 16 bits a
// quantifier bound gets in its node.
const SQInteger kUnbounded = 0xFFFF;
// Group nesting the compiler accepts and recursion the matcher allows: hostile patterns cannot exhaust the stack.
const int kMaxNesting = 500;
const int kMaxMatchDepth = 2000;

// Links are indices into the node array, with -1 for none. next chains the elements of a sequence
// or the members of a class. left and right depend on the type: children, range ends, a capture
// number, a class letter or packed repetition bounds.
struct SQRexNode
{
  SQInteger type, left, right, next;
};

// Carries a parse error from any depth of the parser to sqstd_rex_compile. The messages are string
// literals, so they outlive the freed expression.
struct RexError
{
  const SQChar *msg;
};

bool is_ws(unsigned char c)
{
  return (c >= 9 && c <= 13) || c == ' ';
}

bool is_alpha(unsigned char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(unsigned char c)
{
  return c >= '0' && c <= '9';
}

// The ASCII punctuation ranges, which include the underscore, so '_' belongs to both \p and \w.
bool is_punct(unsigned char c)
{
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

bool match_cclass(SQInteger cclass, unsigned char c)
{
  switch (cclass)
  {
  case 'a':
    return is_alpha(c);
  case 'A':
    return !is_alpha(c);
  case 'w':
    return is_alpha(c) || is_digit(c) || c == '_';
  case 'W':
    return !(is_alpha(c) || is_digit(c) || c == '_');
  case 's':
    return is_ws(c);
  case 'S':
    return !is_ws(c);
  case 'd':
    return is_digit(c);
  case 'D':
    return !is_digit(c);
  case 'x':
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  case 'X':
    return !(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  case 'c':
    return c < 32 || c == 127;
  case 'C':
    return !(c < 32 || c == 127);
  case 'p':
    return is_punct(c);
  case 'P':
    return !is_punct(c);
  case 'l':
    return c >= 'a' && c <= 'z';
  case 'u':
    return c >= 'A' && c <= 'Z';
  default:
    return false;
  }
}

} // namespace

// One object serves as parser state and matcher state. p is used only while compiling; bol, eol,
// currsubexp and abandoned are set for each match. Matching writes into the object, so two matches
// must not run on it at the same time.
struct SQRex
{
  SQAllocContext ctx;
  const SQChar *eol;
  const SQChar *bol;
  const SQChar *p;
  SQInteger first;
  SQRexNode *nodes;
  SQInteger nallocated;
  SQInteger nsize;
  SQInteger nsubexpr;
  SQRexMatch *matches;
  SQInteger currsubexp;
  int depth;      // compile nesting, then match recursion
  bool abandoned; // the current attempt went deeper than the matcher allows: it fails as a whole

  SQInteger newnode(SQInteger type)
  {
    // Growing may move the array, so pointers and references to nodes do not survive this call.
    // The parser keeps indices and stores a child's index only after the child has been parsed.
    if (nsize == nallocated)
    {
      SQInteger grown = nallocated * 2;
      nodes = (SQRexNode *)sq_realloc(ctx, nodes, SQUnsignedInteger(nallocated) * sizeof(SQRexNode),
                                      SQUnsignedInteger(grown) * sizeof(SQRexNode));
      nallocated = grown;
    }
    SQRexNode &n = nodes[nsize];
    n.type = type;
    n.left = n.right = n.next = -1;
    // Capturing groups are numbered in the order of their opening parentheses. The root made by
    // sqstd_rex_compile comes first and takes 0, the whole match.
    if (type == OP_EXPR) n.right = nsubexpr++;
    return nsize++;
  }

  [[noreturn]] void error(const SQChar *msg) { throw RexError{msg}; }

  // Reads the upper end of a class range. Only the control-character escapes are special here; any
  // other escaped character stands for itself. No node is allocated, which cls relies on.
  SQInteger escapechar()
  {
    if (*p == '\\')
    {
      p++;
      switch (*p)
      {
      case 'v':
        p++;
        return '\v';
      case 'n':
        p++;
        return '\n';
      case 't':
        p++;
        return '\t';
      case 'r':
        p++;
        return '\r';
      case 'f':
        p++;
        return '\f';
      case 0:
        error("letter expected for argument of escape sequence");
      default:
        return (signed char)(*p++);
      }
    }
    if (!(*p >= 32 && *p <= 126)) error("letter expected");
    return (signed char)(*p++);
  }

  // Parses one literal or escape into a node. Bytes outside 32 to 126 must be escaped, and the
  // terminating zero is among those refused, so an unfinished pattern ends in an error instead of
  // reading on.
  SQInteger charnode(bool isclass)
  {
    if (*p == '\\')
    {
      p++;
      switch (*p)
      {
      case 0:
        error("letter expected for argument of escape sequence");
      case 'n':
        p++;
        return newchar('\n');
      case 't':
        p++;
        return newchar('\t');
      case 'r':
        p++;
        return newchar('\r');
      case 'f':
        p++;
        return newchar('\f');
      case 'v':
        p++;
        return newchar('\v');
      case 'a':
      case 'A':
      case 'w':
      case 'W':
      case 's':
      case 'S':
      case 'd':
      case 'D':
      case 'x':
      case 'X':
      case 'c':
      case 'C':
      case 'p':
      case 'P':
      case 'l':
      case 'u':
      {
        SQInteger t = newnode(OP_CCLASS);
        nodes[t].left = *p++;
        return t;
      }
      case 'm':
      {
        p++;
        SQChar cb = *p;
        if (!cb) error("balanced chars expected");
        p++;
        SQChar ce = *p;
        if (!ce) error("balanced chars expected");
        p++;
        if (cb == ce) error("open/close char can't be the same");
        SQInteger t = newnode(OP_MB);
        nodes[t].left = (unsigned char)cb;
        nodes[t].right = (unsigned char)ce;
        return t;
      }
      // Inside brackets there is no position to test, so \b and \B become the plain letters.
      case 'b':
      case 'B':
        if (!isclass)
        {
          SQInteger t = newnode(OP_WB);
          nodes[t].left = *p++;
          return t;
        }
        [[fallthrough]];
      default:
        return newchar(*p++);
      }
    }
    if (!(*p >= 32 && *p <= 126)) error("letter expected");
    return newchar(*p++);
  }

  // The character is stored signed, and the matcher casts the text the same way, so bytes above
  // 127 compare equal.
  SQInteger newchar(SQChar c) { return newnode((signed char)c); }

  SQInteger cls()
  {
    SQInteger ret;
    if (*p == '^')
    {
      ret = newnode(OP_NCLASS);
      p++;
    }
    else
      ret = newnode(OP_CLASS);
    if (*p == ']') error("empty class");
    // A member waits in pending until the next character shows whether it starts a range. In
    // [a-z_] the a waits, the dash turns it into the range a to z, and the underscore is linked
    // after the loop. With nothing pending a dash is literal, as at the start of the class or
    // right after a range.
    SQInteger pending = -1, last = -1;
    auto link = [&](SQInteger n)
    {
      if (last == -1)
        nodes[ret].left = n;
      else
        nodes[last].next = n;
      last = n;
    };
    while (*p != ']')
    {
      if (*p == '-' && pending != -1)
      {
        p++;
        if (*p == ']') error("unfinished range");
        // A class escape such as \d has a node type above any character, so it is refused here as
        // the start of a range.
        if (nodes[pending].type > (signed char)*p) error("invalid range");
        SQInteger r = newnode(OP_RANGE);
        nodes[r].left = nodes[pending].type;
        nodes[r].right = escapechar();
        nsize--; // the pending member's node is not kept as a member
        // The range takes over the pending member's slot. The temporary node r is still the last
        // one, so lowering nsize releases it without touching others.
        nodes[pending] = nodes[r];
        link(pending);
        pending = -1;
      }
      else
      {
        if (pending != -1) link(pending);
        pending = charnode(true);
      }
    }
    if (pending != -1) link(pending);
    p++;
    return ret;
  }

  SQInteger parsenumber()
  {
    SQInteger ret = *p++ - '0';
    int digits = 1;
    while (is_digit(*p))
    {
      // At most nine digits are read, which keeps the value below a billion, and the result is cut
      // to the 16 bits a bound has in its node.
      if (++digits > 9) error("overflow in numeric constant");
      ret = ret * 10 + (*p++ - '0');
    }
    return ret & 0xFFFF;
  }

  SQInteger atom()
  {
    switch (*p)
    {
    case '$':
      p++;
      return newnode(OP_EOL);
    case '(':
    {
      p++;
      SQInteger g;
      if (*p == '?')
      {
        p++;
        if (*p != ':') error("expected paren");
        p++;
        g = newnode(OP_NOCAPTURE);
      }
      else
        g = newnode(OP_EXPR);
      // Counts only open groups, so groups side by side do not add up. An error leaves the counter
      // raised, which does no harm as the expression is then freed.
      if (++depth > kMaxNesting) error("pattern nested too deeply");
      SQInteger inner = list();
      depth--;
      // Stored through the index after the call, because parsing the group may have moved the node
      // array.
      nodes[g].left = inner;
      if (*p != ')') error("expected paren");
      p++;
      return g;
    }
    case '.':
      p++;
      return newnode(OP_DOT);
    case '[':
      p++;
      return cls();
    default:
      return charnode(false);
    }
  }

  // Element sequence: atoms with their quantifiers, chained through next; a loop, not a recursion per element.
  SQInteger sequence()
  {
    SQInteger first = -1, prev = -1;
    do
    {
      SQInteger ret = atom();
      SQInteger p0 = 0, p1 = 0;
      bool quantified = true;
      switch (*p)
      {
      case '*':
        p0 = 0, p1 = kUnbounded, p++;
        break;
      case '+':
        p0 = 1, p1 = kUnbounded, p++;
        break;
      case '?':
        p0 = 0, p1 = 1, p++;
        break;
      case '{':
        p++;
        if (!is_digit(*p)) error("number expected");
        p0 = parsenumber();
        switch (*p)
        {
        case '}':
          p1 = p0, p++;
          break;
        case ',':
          p++;
          p1 = kUnbounded;
          if (is_digit(*p)) p1 = parsenumber();
          if (*p != '}') error("expected paren");
          p++;
          break;
        default:
          error(", or } expected");
        }
        break;
      default:
        quantified = false;
      }
      if (quantified)
      {
        SQInteger g = newnode(OP_GREEDY);
        nodes[g].left = ret;
        // Both bounds share one field: {3,5} becomes (3 << 16) | 5 = 196613, and a plus becomes
        // 131071.
        nodes[g].right = (p0 << 16) | p1;
        ret = g;
      }
      if (prev == -1)
        first = ret;
      else
        nodes[prev].next = ret;
      prev = ret;
    } while (*p && *p != '|' && *p != ')' && *p != '*' && *p != '+');
    return first;
  }

  // List: an optional start anchor, a sequence, and alternatives after `|`, built in a loop.
  SQInteger list()
  {
    SQInteger head = -1, pendingAlt = -1;
    for (;;)
    {
      SQInteger branch;
      // The caret is an anchor only here, at the start of a branch; anywhere later in a sequence
      // it is a literal.
      if (*p == '^')
      {
        p++;
        branch = newnode(OP_BOL);
        SQInteger e = sequence();
        nodes[branch].next = e;
      }
      else
        branch = sequence();
      SQInteger item = branch;
      bool more = *p == '|';
      if (more)
      {
        p++;
        item = newnode(OP_OR);
        nodes[item].left = branch;
      }
      // Alternatives nest to the right: a|b|c becomes an OP_OR with a on the left and, on the
      // right, a second OP_OR holding b and c.
      if (pendingAlt == -1)
        head = item;
      else
        nodes[pendingAlt].right = item;
      if (!more) return head;
      pendingAlt = item;
    }
  }

  // True when any member of the chain fits. The caller reverses the answer for a negated class.
  bool matchclass(const SQRexNode *node, SQChar c) const
  {
    for (;;)
    {
      switch (node->type)
      {
      case OP_RANGE:
        if ((signed char)c >= node->left && (signed char)c <= node->right) return true;
        break;
      case OP_CCLASS:
        if (match_cclass(node->left, (unsigned char)c)) return true;
        break;
      default:
        if ((signed char)c == node->type) return true;
      }
      if (node->next == -1) return false;
      node = &nodes[node->next];
    }
  }

  bool ws_at(const SQChar *s) const { return s < eol && is_ws((unsigned char)*s); }

  // Matches the elements of a chain from str, each with its own next as continuation, the last with next.
  const SQChar *matchchain(SQInteger n, const SQChar *str, SQInteger next)
  {
    for (;;)
    {
      // The continuation is only a hint that tells a repetition when to stop. The node itself is
      // matched by the next turn of this loop, not by the look ahead.
      SQInteger sub = nodes[n].next != -1 ? nodes[n].next : next;
      str = matchnode(n, str, sub);
      if (!str || nodes[n].next == -1) return str;
      n = nodes[n].next;
    }
  }

  const SQChar *matchnode(SQInteger ni, const SQChar *str, SQInteger next)
  {
    // Once abandoned is set, each further call returns null at once, until the next attempt clears
    // it.
    if (abandoned) return nullptr;
    if (depth >= kMaxMatchDepth)
    {
      abandoned = true;
      return nullptr;
    }
    depth++;
    const SQChar *r = matchnode_body(ni, str, next);
    depth--;
    return r;
  }

  const SQChar *matchnode_body(SQInteger ni, const SQChar *str, SQInteger next)
  {
    const SQRexNode *node = &nodes[ni];
    switch (node->type)
    {
    case OP_GREEDY:
    {
      SQInteger p0 = (node->right >> 16) & 0xFFFF, p1 = node->right & 0xFFFF, count = 0;
      const SQChar *s = str, *good = str;
      // What follows the repetition: its own next element, or else whatever follows the enclosing
      // group.
      SQInteger stop = node->next != -1 ? node->next : next;
      auto satisfied = [&] { return p0 <= count && (p1 == kUnbounded || count <= p1); };
      // With no upper limit the loop still runs once more at a count of 65535 and ends at 65536.
      while (count < p1 || count == kUnbounded)
      {
        const SQChar *before = s;
        if (!(s = matchnode(node->left, s, stop))) break;
        count++;
        good = s;
        bool stopMatched = false;
        // After each repetition the following node is tried, and if it matches and the count is in
        // range the loop stops there. For a*ab on "aab" it stops after the first a, leaving the
        // second for the literal. A following repetition with minimum 0 is not tried, as it could
        // match nothing and would stop the loop too early.
        if (stop != -1 && !(nodes[stop].type == OP_GREEDY && ((nodes[stop].right >> 16) & 0xFFFF) == 0))
        {
          SQInteger gnext = nodes[stop].next != -1 ? nodes[stop].next : next != -1 ? nodes[next].next : -1;
          stopMatched = matchnode(stop, s, gnext) != nullptr;
          if (stopMatched && satisfied()) break;
        }
        if (s >= eol) break;
        if (s == before)
        {
          // An empty iteration would repeat identically up to 65536 times (nested, that never ends): take the
          // count at which the loop would stop straight away.
          if (stopMatched && (p1 == kUnbounded || p0 <= p1))
            count = p0;
          else
            count = p1 == kUnbounded ? kUnbounded + 1 : p1;
          break;
        }
      }
      // good is the end of the last full repetition. With none it is str itself, so a minimum of 0
      // succeeds without consuming text.
      return satisfied() ? good : nullptr;
    }
    case OP_OR:
      for (;;)
      {
        // No continuation is passed into a branch, so a repetition at its end runs as far as it
        // can.
        const SQChar *r = matchchain(node->left, str, -1);
        if (r) return r;
        const SQRexNode *right = &nodes[node->right];
        // A chain of alternatives is walked in a loop rather than by recursion.
        if (right->type == OP_OR && right->next == -1)
        {
          node = right;
          continue;
        }
        return matchchain(node->right, str, -1);
      }
    case OP_EXPR:
    case OP_NOCAPTURE:
    {
      SQInteger capture = -1;
      // A group records only when its turn comes, and the counter then moves on, so under a
      // quantifier the first pass is the one kept. After a failure the counter stays advanced: for
      // (a)|(b) on "b" group 1 is tried and cleared, and group 2 can still record.
      if (node->type == OP_EXPR && node->right == currsubexp)
      {
        capture = currsubexp;
        matches[capture].begin = str;
        currsubexp++;
      }
      const SQChar *cur = matchchain(node->left, str, next);
      if (!cur)
      {
        if (capture != -1)
        {
          matches[capture].begin = nullptr;
          matches[capture].len = 0;
        }
        return nullptr;
      }
      // The counter keeps the advances of nested groups, so later sibling groups record too.
      if (capture != -1) matches[capture].len = cur - matches[capture].begin;
      return cur;
    }
    case OP_EOL:
      return str == eol ? str : nullptr;
    case OP_BOL:
      return str == bol ? str : nullptr;
    case OP_DOT:
      return str == eol ? nullptr : str + 1;
    case OP_CCLASS:
      if (str == eol) return nullptr;
      return match_cclass(node->left, (unsigned char)*str) ? str + 1 : nullptr;
    case OP_CLASS:
    case OP_NCLASS:
      if (str == eol) return nullptr;
      return matchclass(&nodes[node->left], *str) != (node->type == OP_NCLASS) ? str + 1 : nullptr;
    case OP_WB:
    {
      // Boundaries here are about whitespace only: letters and punctuation count as the same kind.
      bool boundary = (str == bol && !ws_at(str)) || (str == eol && str > bol && !is_ws((unsigned char)str[-1])) ||
                      (str < eol && ws_at(str) != ws_at(str + 1));
      return (node->left == 'b') == boundary ? str : nullptr;
    }
    case OP_MB:
    {
      if (str == eol || (unsigned char)*str != node->left) return nullptr;
      // Counts open pairs, starting with the one at str. With \m() on "(a(b))c" the count goes 1,
      // 2, 1, 0 and the match ends before c. Text that ends with a pair still open fails.
      SQInteger depthOfPair = 1;
      for (const SQChar *s = str + 1; s < eol; s++)
      {
        if ((unsigned char)*s == node->right)
        {
          if (--depthOfPair == 0) return s + 1;
        }
        else if ((unsigned char)*s == node->left)
          depthOfPair++;
      }
      return nullptr;
    }
    default:
      if (str == eol || (signed char)*str != node->type) return nullptr;
      return str + 1;
    }
  }

  void clear_matches() { memset(matches, 0, size_t(nsubexpr) * sizeof(SQRexMatch)); }
};

SQRex *sqstd_rex_compile(SQAllocContext ctx, const SQChar *pattern, const SQChar **error)
{
  SQRex *exp = (SQRex *)sq_malloc(ctx, sizeof(SQRex));
  memset(exp, 0, sizeof(SQRex));
  exp->ctx = ctx;
  exp->eol = exp->bol = nullptr;
  exp->p = pattern;
  SQInteger len = SQInteger(strlen(pattern));
  // The pattern length is only a first guess at the node count. It must be at least 1, since
  // newnode grows the array by doubling.
  exp->nallocated = len > 0 ? len : 1;
  exp->nodes = (SQRexNode *)sq_malloc(ctx, SQUnsignedInteger(exp->nallocated) * sizeof(SQRexNode));
  exp->first = exp->newnode(OP_EXPR);
  try
  {
    SQInteger res = exp->list();
    exp->nodes[exp->first].left = res;
    // The top-level list stops at a closing parenthesis with no opening one, or at a stray
    // quantifier, so leftover text means a malformed pattern.
    if (*exp->p) exp->error("unexpected character");
  }
  catch (const RexError &e)
  {
    if (error) *error = e.msg;
    sq_free(ctx, exp->nodes, SQUnsignedInteger(exp->nallocated) * sizeof(SQRexNode));
    sq_free(ctx, exp, sizeof(SQRex));
    return nullptr;
  }
  // Allocated only after parsing, when the number of groups is known.
  exp->matches = (SQRexMatch *)sq_malloc(ctx, SQUnsignedInteger(exp->nsubexpr) * sizeof(SQRexMatch));
  exp->clear_matches();
  exp->depth = 0;
  return exp;
}

void sqstd_rex_free(SQRex *exp)
{
  if (!exp) return;
  // The allocator is given the size of each block, so nallocated and nsubexpr must still hold the
  // values used for the allocations.
  sq_free(exp->ctx, exp->nodes, SQUnsignedInteger(exp->nallocated) * sizeof(SQRexNode));
  sq_free(exp->ctx, exp->matches, SQUnsignedInteger(exp->nsubexpr) * sizeof(SQRexMatch));
  sq_free(exp->ctx, exp, sizeof(SQRex));
}

SQBool sqstd_rex_match(SQRex *exp, const SQChar *text)
{
  exp->bol = text;
  exp->eol = text + strlen(text);
  exp->currsubexp = 0;
  exp->abandoned = false;
  exp->clear_matches();
  const SQChar *res = exp->matchnode(exp->first, text, -1);
  // The whole text must be consumed: the pattern ab does not match "abc", though a search finds it
  // there.
  return res && res == exp->eol;
}

SQBool sqstd_rex_searchrange(SQRex *exp, const SQChar *text_begin, const SQChar *text_end, const SQChar **out_begin,
                             const SQChar **out_end)
{
  // An empty range is never a hit, even for a pattern that can match nothing, and it leaves the
  // captures of the previous call in place.
  if (text_begin >= text_end) return SQFalse;
  exp->bol = text_begin;
  exp->eol = text_end;
  exp->clear_matches();
  // Tries each start from left to right and takes the first that matches. The text need not end in
  // a zero, since the matcher is bounded by eol, and a caret fits only the beginning of the range.
  for (const SQChar *cur = text_begin; cur < text_end; cur++)
  {
    exp->currsubexp = 0;
    exp->abandoned = false;
    const SQChar *res = exp->matchnode(exp->first, cur, -1);
    if (res)
    {
      if (out_begin) *out_begin = cur;
      if (out_end) *out_end = res;
      return SQTrue;
    }
  }
  return SQFalse;
}

SQBool sqstd_rex_search(SQRex *exp, const SQChar *text, const SQChar **out_begin, const SQChar **out_end)
{
  return sqstd_rex_searchrange(exp, text, text + strlen(text), out_begin, out_end);
}

// Includes group 0, the whole match, so a pattern without parentheses gives 1.
SQInteger sqstd_rex_getsubexpcount(SQRex *exp)
{
  return exp->nsubexpr;
}

SQBool sqstd_rex_getsubexp(SQRex *exp, SQInteger n, SQRexMatch *subexp)
{
  // The captures point into the text given to the last match or search, so they are usable only
  // while that text lives. A group that took no part has a null begin and length 0.
  if (n < 0 || n >= exp->nsubexpr) return SQFalse;
  *subexp = exp->matches[n];
  return SQTrue;
}
