// Declaration strings of native functions: parsing into SQFunctionType, printing back, type names and masks.
#include "sqtypeparser.h"

#include <sqstate.h>
#include <sqstring.h>
#include <sqvm.h>

#include <stdio.h>
#include <string.h>
#include <string>

namespace
{
// Turns declaration strings into records and records back into text, matching type names and bit
// masks through one table. The parser moves a cursor over the text: attributes first, then an
// optional object type and the function name, the parameters, and the result type. Type lists in
// these places go through parse_type_mask, which looks each name up in the table. The first fault
// ends the parse: helpers return false with a message, and offsets counted within a list are
// shifted to positions in the whole declaration. Printing walks the same table and leaves out what
// the parser assumes by default.
struct TypeDecl
{
  const SQChar *name;
  const SQChar *variants[2]; // spellings that are refused but suggest name
  SQUnsignedInteger32 mask;
};

// In the order names are looked up and printed; a row is printed when all its bits are still left.
const TypeDecl rawTypeDecls[] = {
    {"bool", {"boolean", nullptr}, 0x8},        {"number", {"num", nullptr}, 0x6},
    {"int", {"integer", nullptr}, 0x2},         {"float", {"double", "real"}, 0x4},
    {"string", {"str", nullptr}, 0x10},         {"table", {"dict", "map"}, 0x20},
    {"array", {"list", "vector"}, 0x40},        {"userdata", {"user", "object"}, 0x80},
    {"function", {"func", "closure"}, 0x300},   {"generator", {"gen", "yield"}, 0x400},
    {"userpointer", {"ptr", "pointer"}, 0x800}, {"thread", {"coroutine", "fiber"}, 0x1000},
    {"instance", {"inst", "object"}, 0x8000},   {"class", {nullptr, nullptr}, 0x4000},
    {"weakref", {"reference", "ref"}, 0x10000}, {"null", {"nil", "none"}, 0x1},
    {"any", {nullptr, nullptr}, 0xFFFFFFFFu},   {nullptr, {nullptr, nullptr}, 0},
};

const SQUnsignedInteger32 any_type = 0xFFFFFFFFu;
const SQUnsignedInteger32 function_bits = _RT_CLOSURE | _RT_NATIVECLOSURE;
const int max_default_nesting = 38;

bool is_blank(SQChar c)
{
  return c == ' ' || (c >= 9 && c <= 13);
}
bool is_ident_start(SQChar c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(SQChar c)
{
  return is_ident_start(c) || (c >= '0' && c <= '9');
}

void skip_blanks(const SQChar *&p)
{
  while (is_blank(*p)) p++;
}

bool equals_ignoring_case(const SQChar *a, const SQChar *b)
{
  for (; *a && *b; a++, b++)
  {
    SQChar x = (*a >= 'A' && *a <= 'Z') ? SQChar(*a - 'A' + 'a') : *a;
    SQChar y = (*b >= 'A' && *b <= 'Z') ? SQChar(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  // The loop stops at the end of the shorter text, so this is true only when both end together:
  // "int" against "integer" compares NUL with 'e' and fails.
  return *a == *b;
}

// The names of mask by the row rule, joined by '|'; both function bits stand for one another.
std::string mask_names(SQUnsignedInteger32 mask)
{
  // A mask with just one function bit would never contain the whole 0x300 row and would lose its
  // name, so 0x100 is widened and prints as "function".
  if (mask & function_bits) mask |= function_bits;
  std::string out;
  for (const TypeDecl *row = rawTypeDecls; row->name; row++)
  {
    // A row needs all its bits, and wider rows stand before their parts: 0x6 gives "number" and
    // clears both bits, so "int" and "float" no longer match, while 0x2 alone gives "int". A zero
    // mask gives an empty text.
    if ((mask & row->mask) != row->mask) continue;
    if (!out.empty()) out += '|';
    out += row->name;
    mask &= ~row->mask;
  }
  return out;
}

bool is_single_row_mask(SQUnsignedInteger32 mask)
{
  for (const TypeDecl *row = rawTypeDecls; row->name; row++)
    if (row->mask == mask) return true;
  return false;
}

// Fills the error outputs of the declaration parser; always false.
bool fail(SQVM *vm, const SQChar *decl, const SQChar *at, const SQChar *msg, SQInteger &errorpos, SQObjectPtr &errormsg)
{
  errorpos = SQInteger(at - decl) + 1;
  errormsg = SQObjectPtr(vm, msg, -1);
  return false;
}

// Runs a type list at p for the declaration parser, moving the error offset into a declaration position.
bool parse_list(SQVM *vm, const SQChar *decl, const SQChar *&p, SQUnsignedInteger32 &mask, SQInteger &errorpos,
                SQObjectPtr &errormsg)
{
  const SQChar *start = p;
  SQInteger ofs = 0;
  if (parse_type_mask(vm, p, mask, ofs, errormsg)) return true;
  // In "f(x: foo)" the list starts at offset 4, after the ':', and the unknown name lies 1 further
  // on, so the reported position is 4 + 1 + 1 = 6.
  errorpos = SQInteger(start - decl) + ofs + 1;
  return false;
}

// Reads a default value's source text at p up to the first ',', ')' or ']' outside quotes and brackets.
bool parse_default_value(SQVM *vm, const SQChar *decl, const SQChar *&p, SQObjectPtr &value, SQInteger &errorpos,
                         SQObjectPtr &errormsg)
{
  const SQChar *start = p;
  SQChar open[max_default_nesting];
  int depth = 0;
  for (;;)
  {
    SQChar c = *p;
    if (c == 0)
    {
      if (depth > 0) return fail(vm, decl, p, "Unfinished default value, unmatched brackets", errorpos, errormsg);
      return fail(vm, decl, p, "Unterminated function type string", errorpos, errormsg);
    }
    // Only at depth 0 do these characters end the value, so the comma in "[1, 2]" is part of it.
    // The ']' counts as an end because the parameter may stand in an optional block.
    if (depth == 0 && (c == ',' || c == ')' || c == ']')) break;
    if (c == '"' || c == '\'')
    {
      p++;
      while (*p && *p != c)
      {
        // A backslash takes the next character with it, so an escaped quote does not close the
        // string. Brackets and commas inside quotes are passed over without touching depth.
        if (*p == '\\')
        {
          p++;
          if (*p == 0) return fail(vm, decl, p, "Unterminated string in default value", errorpos, errormsg);
        }
        p++;
      }
      if (*p == 0) continue; // the end of the text is reported above
      p++;
      continue;
    }
    if (c == '(' || c == '[' || c == '{')
    {
      // The array open holds max_default_nesting brackets, so the limit has to be tested before
      // the store below.
      if (depth == max_default_nesting)
        return fail(vm, decl, p, "Default value too complex. Too many nested structures", errorpos, errormsg);
      open[depth++] = c;
    }
    else if (c == ')' || c == ']' || c == '}')
    {
      SQChar want = c == ')' ? '(' : c == ']' ? '[' : '{';
      // At depth 0 only '}' can get here, since ')' and ']' have already ended the value.
      // Otherwise the closing bracket must match the one opened last.
      if (depth == 0 || open[depth - 1] != want)
      {
        const SQChar *msg = c == ')'   ? "Unmatched ')' in default value"
                            : c == ']' ? "Unmatched ']' in default value"
                                       : "Unmatched '}' in default value";
        return fail(vm, decl, p, msg, errorpos, errormsg);
      }
      depth--;
    }
    p++;
  }
  if (p == start) return fail(vm, decl, p, "Expected default value after '='", errorpos, errormsg);
  // The source text is stored unevaluated, including any blanks between the value and the
  // character that ended it.
  value = SQObjectPtr(vm, start, SQInteger(p - start));
  return true;
}

// The parameter list from the character after '(' through the closing ')'; p is left on the ')'.
bool parse_arguments(SQVM *vm, const SQChar *decl, const SQChar *&p, SQFunctionType &out, SQInteger &errorpos,
                     SQObjectPtr &errormsg)
{
  // after_arg is set by a parameter or an ellipsis and cleared by a comma. A '[' leaves it alone,
  // so both "a, [b]" and "a [, b]" are accepted.
  bool in_optional = false, optional_closed = false, after_arg = false, seen_default = false;
  for (;;)
  {
    skip_blanks(p);
    SQChar c = *p;
    if (c == 0) return fail(vm, decl, p, "Unterminated argument list", errorpos, errormsg);
    if (c == ')') break;
    if (c == '[')
    {
      if (in_optional) return fail(vm, decl, p, "Nested optional blocks are not allowed", errorpos, errormsg);
      if (optional_closed) return fail(vm, decl, p, "Optional block must be the last argument", errorpos, errormsg);
      in_optional = true;
      p++;
      continue;
    }
    if (c == ']')
    {
      if (!in_optional) return fail(vm, decl, p, "Unmatched ']'", errorpos, errormsg);
      in_optional = false;
      optional_closed = true;
      p++;
      continue;
    }
    if (c == ',')
    {
      if (!after_arg) return fail(vm, decl, p, "Argument expected before ','", errorpos, errormsg);
      after_arg = false;
      p++;
      continue;
    }
    if (strncmp(p, "...", 3) == 0)
    {
      // Zero can stand for "no ellipsis yet" because every type name in the table has at least one
      // bit, so a parsed list is never zero.
      if (out.ellipsisArgTypeMask) return fail(vm, decl, p, "Multiple ellipsis arguments", errorpos, errormsg);
      p += 3;
      skip_blanks(p);
      SQUnsignedInteger32 mask = any_type;
      if (*p == ':')
      {
        p++;
        mask = 0;
        if (!parse_list(vm, decl, p, mask, errorpos, errormsg)) return false;
      }
      out.ellipsisArgTypeMask = mask;
      skip_blanks(p);
      if (*p == 0) return fail(vm, decl, p, "Unterminated argument list", errorpos, errormsg);
      if (*p != ')' && *p != ']') return fail(vm, decl, p, "Expected ')' after ellipsis argument", errorpos, errormsg);
      after_arg = true;
      continue;
    }
    // This test comes after the ellipsis branch, so "[a], ..." passes, which is also how the
    // printer writes an ellipsis behind optional parameters.
    if (optional_closed) return fail(vm, decl, p, "Argument after optional block", errorpos, errormsg);
    const SQChar *name_at = p;
    SQObjectPtr name;
    if (!parse_identifier(vm, p, name)) return fail(vm, decl, p, "Expected argument name", errorpos, errormsg);
    skip_blanks(p);
    if (*p == 0) return fail(vm, decl, p, "Unterminated argument list", errorpos, errormsg);
    SQUnsignedInteger32 mask = any_type;
    if (*p == ':')
    {
      p++;
      mask = 0;
      if (!parse_list(vm, decl, p, mask, errorpos, errormsg)) return false;
    }
    else if (!strchr(")],=[", *p))
      return fail(vm, decl, p, "Expected ':' after argument name", errorpos, errormsg);
    skip_blanks(p);
    SQObjectPtr value;
    if (*p == '=')
    {
      p++;
      skip_blanks(p);
      if (!parse_default_value(vm, decl, p, value, errorpos, errormsg)) return false;
    }
    bool has_default = !sq_isnull(value);
    // Required parameters always form the front of the list: none may follow a default or an
    // optional block. That makes requiredArgs also the index of the first optional parameter,
    // which the printer relies on. "a, b = 1, [c]" counts 1.
    if (!in_optional)
    {
      if (!has_default && seen_default)
        return fail(vm, decl, name_at, "Default value expected after optional argument", errorpos, errormsg);
      if (has_default)
        seen_default = true;
      else
        out.requiredArgs++;
    }
    // The three arrays grow together, so one index addresses the name, mask and default of the
    // same parameter; an absent default is stored as null.
    out.argNames.push_back(name);
    out.argTypeMask.push_back(mask);
    out.defaultValues.push_back(value);
    skip_blanks(p);
    if (*p == 0) return fail(vm, decl, p, "Unterminated argument list", errorpos, errormsg);
    if (!strchr(",[])", *p)) return fail(vm, decl, p, "Expected ',' or ')'", errorpos, errormsg);
    after_arg = true;
  }
  if (in_optional) return fail(vm, decl, p, "Unmatched '['", errorpos, errormsg);
  return true;
}
} // namespace

SQFunctionType::SQFunctionType(SQSharedState *ss)
    : returnTypeMask(_RT_NULL), objectTypeMask(any_type), argNames(ss->_allocctx), argTypeMask(ss->_allocctx),
      defaultValues(ss->_allocctx), requiredArgs(0), ellipsisArgTypeMask(0), pure(false), nodiscard(false)
{
}

SQFunctionType::~SQFunctionType()
{
  argNames.release();
  argTypeMask.release();
  defaultValues.release();
}

bool parse_identifier(SQVM *vm, const SQChar *&cursor, SQObjectPtr &out)
{
  // On failure neither the cursor nor out has been touched, so the caller can report the fault at
  // the cursor.
  if (!is_ident_start(*cursor)) return false;
  const SQChar *start = cursor;
  while (is_ident_char(*cursor)) cursor++;
  out = SQObjectPtr(vm, start, SQInteger(cursor - start));
  return true;
}

bool parse_type_mask(SQVM *vm, const SQChar *&cursor, SQUnsignedInteger32 &mask, SQInteger &errorofs,
                     SQObjectPtr &errormsg)
{
  const SQChar *begin = cursor;
  // Work is done on a copy: cursor and mask are written only after the whole list has been
  // accepted, and on failure the caller's cursor still marks the start of the list.
  const SQChar *p = cursor;
  auto error = [&](const SQChar *msg)
  {
    errorofs = SQInteger(p - begin);
    errormsg = SQObjectPtr(vm, msg, -1);
    return false;
  };
  skip_blanks(p);
  bool parenthesised = *p == '(';
  if (parenthesised)
  {
    p++;
    skip_blanks(p);
  }
  SQUnsignedInteger32 result = 0;
  for (;;)
  {
    const SQChar *name_at = p;
    SQObjectPtr name;
    if (!parse_identifier(vm, p, name)) return error("Expected type name");
    SQUnsignedInteger32 one = 0;
    const SQChar *suggestion = nullptr;
    if (!sq_type_string_to_mask(_stringval(name), one, suggestion))
    {
      SQChar msg[256];
      if (suggestion)
        snprintf(msg, sizeof(msg), "Invalid type name '%s', did you mean '%s'?", _stringval(name), suggestion);
      else
        snprintf(msg, sizeof(msg), "Invalid type name '%s'", _stringval(name));
      // The cursor already stands behind the name, so it goes back for the error offset to point
      // at the name's first character.
      p = name_at;
      return error(msg);
    }
    result |= one;
    skip_blanks(p);
    if (*p != '|') break;
    p++;
    skip_blanks(p);
  }
  if (parenthesised)
  {
    if (*p != ')') return error("Expected ')' after type list");
    p++;
    skip_blanks(p);
  }
  mask = result;
  cursor = p;
  return true;
}

bool sq_type_string_to_mask(const SQChar *name, SQUnsignedInteger32 &mask, const SQChar *&suggestion)
{
  mask = 0;
  suggestion = nullptr;
  for (const TypeDecl *row = rawTypeDecls; row->name; row++)
  {
    if (strcmp(row->name, name) == 0)
    {
      mask = row->mask;
      return true;
    }
    bool similar = equals_ignoring_case(row->name, name);
    for (const SQChar *v : row->variants)
      if (v && equals_ignoring_case(v, name)) similar = true;
    // The search goes on after a resemblance because a later row may still match exactly. The last
    // similar row wins: "object" is a variant of both "userdata" and "instance", and "instance" is
    // suggested.
    if (similar) suggestion = row->name;
  }
  return false;
}

void sq_stringify_type_mask(SQChar *buffer, int buffer_length, SQUnsignedInteger32 mask)
{
  SQ_ASSERT(buffer_length > 128);
  if (buffer_length <= 0) return;
  if (mask & function_bits) mask |= function_bits;
  // The full mask needs its own case: in mask_names the "bool" row would match first and clear its
  // bit, so the "any" row at the end could no longer match.
  std::string text = mask == any_type ? std::string("any") : mask_names(mask);
  snprintf(buffer, size_t(buffer_length), "%s", text.c_str());
}

bool sq_parse_function_type_string(SQVM *vm, const SQChar *decl, SQFunctionType &out, SQInteger &errorpos,
                                   SQObjectPtr &errormsg)
{
  if (!decl || !*decl)
  {
    errorpos = 1;
    errormsg = SQObjectPtr(vm, "Empty function type string", -1);
    return false;
  }
  const SQChar *p = decl;
  skip_blanks(p);
  out.returnTypeMask = _RT_NULL;
  out.objectTypeMask = any_type;
  out.requiredArgs = 0;
  out.ellipsisArgTypeMask = 0;
  out.argNames.resize(0);
  out.argTypeMask.resize(0);
  out.defaultValues.resize(0);

  for (;;)
  {
    // The blank belongs to the compared text, so functions named "pure" or "purely" are not
    // mistaken for the attribute. The loop accepts the attributes in either order.
    if (strncmp(p, "pure ", 5) == 0)
    {
      out.pure = true;
      p += 5;
    }
    else if (strncmp(p, "nodiscard ", 10) == 0)
    {
      out.nodiscard = true;
      p += 10;
    }
    else
      break;
    skip_blanks(p);
  }

  if (*p == '(')
  {
    // The cursor is still on the '(', since parse_type_mask handles the parentheses itself and
    // also skips the blanks after them.
    if (!parse_list(vm, decl, p, out.objectTypeMask, errorpos, errormsg)) return false;
    if (*p != '.') return fail(vm, decl, p, "Expected '.' after object type", errorpos, errormsg);
    p++;
    skip_blanks(p);
    if (!parse_identifier(vm, p, out.functionName))
      return fail(vm, decl, p, "Expected function name after '.'", errorpos, errormsg);
  }
  else
  {
    // The first identifier may be an object type or the function's name; only a following '.'
    // tells which. The type is then looked up in the copied identifier, so its error offset has to
    // be added to first_at.
    const SQChar *first_at = p;
    SQObjectPtr first;
    if (!parse_identifier(vm, p, first)) return fail(vm, decl, p, "Expected function name", errorpos, errormsg);
    skip_blanks(p);
    if (*p == '.')
    {
      p++;
      skip_blanks(p);
      if (!parse_identifier(vm, p, out.functionName))
        return fail(vm, decl, p, "Expected function name after '.'", errorpos, errormsg);
      const SQChar *type_text = _stringval(first);
      const SQChar *q = type_text;
      SQInteger ofs = 0;
      if (!parse_type_mask(vm, q, out.objectTypeMask, ofs, errormsg))
      {
        errorpos = SQInteger(first_at - decl) + ofs + 1;
        return false;
      }
      if (*q) return fail(vm, decl, first_at + (q - type_text), "Invalid object type", errorpos, errormsg);
    }
    else
      out.functionName = first;
  }

  skip_blanks(p);
  if (*p != '(') return fail(vm, decl, p, "Expected '(' after function name", errorpos, errormsg);
  p++;
  if (!parse_arguments(vm, decl, p, out, errorpos, errormsg)) return false;
  p++; // the ')'
  skip_blanks(p);
  if (*p == ':')
  {
    p++;
    if (!parse_list(vm, decl, p, out.returnTypeMask, errorpos, errormsg)) return false;
  }
  skip_blanks(p);
  if (*p) return fail(vm, decl, p, "Unexpected characters after function type string", errorpos, errormsg);
  return true;
}

SQObjectPtr sq_stringify_function_type(SQVM *vm, const SQFunctionType &ft)
{
  if (sq_type(ft.functionName) != OT_STRING) return SQObjectPtr();
  std::string s;
  if (ft.pure) s += "pure ";
  if (ft.nodiscard) s += "nodiscard ";
  if (ft.objectTypeMask != any_type)
  {
    // Without parentheses the parser takes a single identifier before the '.', so only a mask with
    // a name of its own goes bare: 0x6 prints "number.", but 0x12 prints "(int|string).".
    bool bare = is_single_row_mask(ft.objectTypeMask);
    s += bare ? "" : "(";
    s += mask_names(ft.objectTypeMask);
    s += bare ? "." : ").";
  }
  s += _stringval(ft.functionName);
  s += '(';
  uint32_t n = ft.argNames.size();
  for (uint32_t i = 0; i < n; i++)
  {
    // The bracket opens at the first parameter that is not required and closes after the last, so
    // "f(a, b = 1, [c])" comes back as "f(a, [b = 1, c])", with the same requiredArgs of 1.
    if (SQInteger(i) == ft.requiredArgs)
      s += i == 0 ? "[" : ", [";
    else if (i > 0)
      s += ", ";
    if (sq_type(ft.argNames[i]) == OT_STRING) s += _stringval(ft.argNames[i]);
    if (ft.argTypeMask[i] != any_type)
    {
      s += ": ";
      s += mask_names(ft.argTypeMask[i]);
    }
    const SQObjectPtr &def = ft.defaultValues[i];
    if (!sq_isnull(def))
    {
      s += " = ";
      s += sq_type(def) == OT_STRING ? std::string(_stringval(def), size_t(_string(def)->_len)) : "<default value>";
    }
  }
  if (ft.requiredArgs < SQInteger(n)) s += ']';
  if (ft.ellipsisArgTypeMask)
  {
    s += n ? ", ..." : "...";
    if (ft.ellipsisArgTypeMask != any_type)
    {
      s += ": ";
      s += mask_names(ft.ellipsisArgTypeMask);
    }
  }
  s += ')';
  // A missing result type is parsed as _RT_NULL, so leaving it out here gives the same mask when
  // the text is read again.
  if (ft.returnTypeMask != _RT_NULL)
  {
    s += ": ";
    s += ft.returnTypeMask == any_type ? std::string("any") : mask_names(ft.returnTypeMask);
  }
  // Text beyond 2047 characters is cut wherever that falls, so a very long declaration may not
  // parse again.
  if (s.size() > 2047) s.resize(2047);
  return SQObjectPtr(vm, s.data(), SQInteger(s.size()));
}
