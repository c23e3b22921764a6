// The standard library's error handlers, the call-stack text and printf-style raising of script errors.
#include "sqstdaux.h"

#include <sqarray.h>
#include <sqclosure.h>
#include <sqtable.h>
#include <sqvm.h>

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

namespace
{
std::atomic<bool> full_locals_dump{false};

constexpr int kLocalLevels = 10;
constexpr SQInteger kArrayShown = 4;
constexpr SQInteger kTableShown = 3;

// Whether a local's name suggests that its value is a secret.
bool secret_name(const SQChar *name)
{
  static const char *const words[] = {"token", "pass", "secret", "key", "auth"};
  char lower[128];
  size_t n = 0;
  for (; name[n] && n + 1 < sizeof lower; n++) lower[n] = char(tolower((unsigned char)name[n]));
  lower[n] = 0;
  for (const char *w : words)
    if (strstr(lower, w)) return true;
  return false;
}

// A string shown in double quotes: whole with the full dump, else its length and a prefix of at most three
// bytes and never more than a third of it, so the report never carries a secret in full.
void print_string(HSQUIRRELVM v, SQPRINTFUNCTION pf, const SQObject &s)
{
  if (full_locals_dump)
  {
    pf(v, "\"%s\"", _stringval(s));
    return;
  }
  SQInteger len = _string(s)->_len;
  int prefix = int(len / 3 < 3 ? len / 3 : 3);
  pf(v, "\"%.*s...\" (%d chars)", prefix, _stringval(s), int(len));
}

const SQChar *function_name(const SQObject &o)
{
  const SQObject &name = sq_type(o) == OT_CLOSURE ? _closure(o)->_function->_name : _nativeclosure(o)->_name;
  return sq_type(name) == OT_STRING ? _stringval(name) : "unknown";
}

// A table key: like a simple value, a string without quotes.
void print_key(HSQUIRRELVM v, SQPRINTFUNCTION pf, const SQObject &key)
{
  if (sq_type(key) == OT_STRING)
    pf(v, "%s", _stringval(key));
  else
    print_simple_value(v, pf, key);
}

// A local array: its first kArrayShown elements as simple values, then "..." and its size when it has more.
void print_array(HSQUIRRELVM v, SQPRINTFUNCTION pf, const SQChar *name, SQArray *a)
{
  SQInteger n = a->Size();
  pf(v, "[%s] ARRAY=[", name);
  for (SQInteger i = 0; i < n; i++)
  {
    SQObjectPtr e;
    a->Get(i, e);
    print_simple_value(v, pf, e);
    if (i == n - 1) break;
    pf(v, ", ");
    if (i == kArrayShown - 1)
    {
      pf(v, "...");
      break;
    }
  }
  if (n <= kArrayShown)
    pf(v, "]\n");
  else
    pf(v, "] (%d)\n", int(n));
}

// A local table: its first kTableShown entries as key=value, then "..." and its size when it has more.
void print_table(HSQUIRRELVM v, SQPRINTFUNCTION pf, const SQChar *name, SQTable *t)
{
  SQInteger n = t->CountUsed();
  pf(v, "[%s] TABLE={", name);
  SQObjectPtr pos, key, val;
  for (SQInteger i = 0; i < n; i++)
  {
    SQInteger next = t->Next(false, pos, key, val);
    if (next < 0) break;
    pos = next;
    print_key(v, pf, key);
    pf(v, "=");
    print_simple_value(v, pf, val);
    if (i == n - 1) break;
    pf(v, ", ");
    if (i == kTableShown - 1)
    {
      pf(v, "...");
      break;
    }
  }
  if (n <= kTableShown)
    pf(v, "}\n");
  else
    pf(v, "} (%d)\n", int(n));
}

// A local shown as its type word, "=" and its simple value.
void print_labelled(HSQUIRRELVM v, SQPRINTFUNCTION pf, const SQChar *name, const char *word, const SQObjectPtr &o)
{
  pf(v, "[%s] %s=", name, word);
  print_simple_value(v, pf, o);
  pf(v, "\n");
}

// The word shown alone for a type whose content a local's line leaves out, or null for the other types.
const char *bare_type_word(SQObjectType type)
{
  switch (type)
  {
  case OT_GENERATOR:
    return "GENERATOR";
  case OT_THREAD:
    return "THREAD";
  case OT_CLASS:
    return "CLASS";
  case OT_WEAKREF:
    return "WEAKREF";
  case OT_USERDATA:
    return "USERDATA";
  case OT_USERPOINTER:
    return "USERPOINTER";
  default:
    return nullptr;
  }
}

// One line for a local: its name in brackets and its value, hidden when the name suggests a secret; nothing for a
// type not listed.
void print_local(HSQUIRRELVM v, SQPRINTFUNCTION pf, const SQChar *name, const SQObjectPtr &o)
{
  if (!full_locals_dump && secret_name(name))
  {
    pf(v, "[%s] <hidden>\n", name);
    return;
  }
  if (const char *word = bare_type_word(sq_type(o)))
  {
    pf(v, "[%s] %s\n", name, word);
    return;
  }
  switch (sq_type(o))
  {
  case OT_NULL:
    pf(v, "[%s] NULL\n", name);
    break;
  case OT_BOOL:
    pf(v, "[%s] %s\n", name, _integer(o) ? "true" : "false");
    break;
  case OT_INTEGER:
    pf(v, "[%s] %ld\n", name, long(_integer(o)));
    break;
  case OT_FLOAT:
    pf(v, "[%s] %.14g\n", name, double(_float(o)));
    break;
  case OT_STRING:
    pf(v, "[%s] ", name);
    print_string(v, pf, o);
    pf(v, "\n");
    break;
  case OT_ARRAY:
    print_array(v, pf, name, _array(o));
    break;
  case OT_TABLE:
    print_table(v, pf, name, _table(o));
    break;
  case OT_CLOSURE:
    print_labelled(v, pf, name, "CLOSURE", o);
    break;
  case OT_NATIVECLOSURE:
    print_labelled(v, pf, name, "NATIVECLOSURE", o);
    break;
  case OT_INSTANCE:
    print_labelled(v, pf, name, "INSTANCE", o);
    break;
  default:
    break;
  }
}

// The growing text of sqstd_formatcallstackstring; one per running call, innermost on top.
struct TextBuffer
{
  HSQUIRRELVM v;
  SQChar *data;
  SQInteger size;
  SQInteger pos;
};
thread_local TextBuffer *current_buffer = nullptr;

void append_to_buffer(HSQUIRRELVM, const SQChar *fmt, ...)
{
  TextBuffer *b = current_buffer;
  va_list args;
  va_start(args, fmt);
  va_list measure;
  va_copy(measure, args);
  int n = vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (n < 0)
  {
    va_end(args);
    return;
  }
  SQInteger room = b->size - b->pos;
  if (room < n + 1)
  {
    SQInteger shortfall = n + 1 - room;
    SQInteger newsize = b->size + 128 + shortfall / 128 * 128;
    void *grown = sq_realloc(sq_getallocctx(b->v), b->data, SQUnsignedInteger(b->size), SQUnsignedInteger(newsize));
    if (!grown)
    {
      va_end(args);
      return;
    }
    b->data = static_cast<SQChar *>(grown);
    b->size = newsize;
  }
  vsnprintf(b->data + b->pos, size_t(b->size - b->pos), fmt, args);
  va_end(args);
  b->pos += n;
}
} // namespace

void sqstd_setfulllocalsdump(bool enabled)
{
  full_locals_dump = enabled;
}

bool sqstd_getfulllocalsdump()
{
  return full_locals_dump;
}

void print_simple_value(HSQUIRRELVM v, SQPRINTFUNCTION pf, const HSQOBJECT &value)
{
  switch (sq_type(value))
  {
  case OT_STRING:
    print_string(v, pf, value);
    return;
  case OT_ARRAY:
    pf(v, "ARRAY");
    return;
  case OT_TABLE:
    pf(v, "TABLE");
    return;
  case OT_CLASS:
    pf(v, "CLASS");
    return;
  case OT_CLOSURE:
  case OT_NATIVECLOSURE:
    pf(v, "FN:%s", function_name(value));
    return;
  default:
  {
    SQObjectPtr text;
    if (v->ToString(SQObjectPtr(value), text) && sq_type(text) == OT_STRING) pf(v, "%s", _stringval(text));
    return;
  }
  }
}

void collect_stack_string(HSQUIRRELVM v, SQPRINTFUNCTION pf)
{
  SQStackLevelInfo si;
  pf(v, "\nCALLSTACK\n");
  for (SQInteger level = 0; SQ_SUCCEEDED(sq_stackinfos(v, level, &si)); level++)
  {
    if (level == 0 && si.line < 0) continue;
    pf(v, "*FUNCTION [%s()] %s:%d\n", si.funcname ? si.funcname : "unknown", si.source ? si.source : "unknown",
       int(si.line));
  }
  pf(v, "\nLOCALS\n");
  for (SQUnsignedInteger level = 0; level < kLocalLevels; level++)
    for (SQUnsignedInteger seq = 0;; seq++)
    {
      const SQChar *name = sq_getlocal(v, level, seq);
      if (!name) break;
      SQObjectPtr value = v->Top();
      sq_poptop(v);
      print_local(v, pf, name, value);
    }
}

SQInteger _sqstd_aux_printerror(HSQUIRRELVM v)
{
  SQPRINTFUNCTION pf = sq_geterrorfunc(v);
  if (!pf || sq_gettop(v) < 1) return 0;
  const SQChar *err = nullptr;
  if (sq_gettop(v) >= 2 && sq_gettype(v, 2) == OT_STRING) sq_getstring(v, 2, &err);
  if (err)
    pf(v, "\nAN ERROR HAS OCCURRED [%s]\n", err);
  else
    pf(v, "\nAN ERROR HAS OCCURRED [unknown]\n");
  collect_stack_string(v, pf);
  return 0;
}

void _sqstd_compiler_message(HSQUIRRELVM v, SQMessageSeverity, const SQChar *message, const SQChar *sourceName,
                             SQInteger line, SQInteger column, const SQChar *extraInfo)
{
  SQPRINTFUNCTION pf = sq_geterrorfunc(v);
  if (!pf) return;
  pf(v, "%s\n", message);
  pf(v, "%s:%d:%d\n", sourceName, int(line), int(column));
  if (extraInfo) pf(v, "%s\n", extraInfo);
}

void sqstd_seterrorhandlers(HSQUIRRELVM v)
{
  sq_setcompilererrorhandler(v, _sqstd_compiler_message);
  sq_newclosure(v, _sqstd_aux_printerror, 0);
  sq_seterrorhandler(v);
}

void sqstd_printcallstack(HSQUIRRELVM v)
{
  if (SQPRINTFUNCTION pf = sq_geterrorfunc(v)) collect_stack_string(v, pf);
}

SQRESULT sqstd_formatcallstackstring(HSQUIRRELVM v)
{
  SQAllocContext ctx = sq_getallocctx(v);
  TextBuffer b{v, static_cast<SQChar *>(sq_malloc(ctx, 128)), 128, 0};
  if (!b.data) return sq_throwerror(v, "Cannot allocate memory");
  TextBuffer *outer = current_buffer;
  current_buffer = &b;
  collect_stack_string(v, append_to_buffer);
  current_buffer = outer;
  sq_pushstring(v, b.data, b.pos);
  sq_free(ctx, b.data, SQUnsignedInteger(b.size));
  return SQ_OK;
}

SQRESULT sqstd_throwerrorf(HSQUIRRELVM v, const SQChar *fmt, ...)
{
  SQInteger size = 256;
  for (;;)
  {
    SQChar *buf = sq_getscratchpad(v, size);
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, size_t(size), fmt, args);
    va_end(args);
    if (n < 0) return sq_throwerror(v, "@failed to generate formatted error message");
    if (n < size) return sq_throwerror(v, buf);
    size = SQInteger(n) + 1;
  }
}
