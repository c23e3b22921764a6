// Default methods of functions, generators, threads, classes, instances, weak references and userdata.
#include "sqarray.h"
#include "sqbaselib_common.h"
#include "sqclass.h"
#include "sqtable.h"
#include "sqtypeparser.h"

#include <stdio.h>

namespace
{
void set_slot(SQSharedState *ss, SQTable *t, const char *key, const SQObjectPtr &val)
{
  t->NewSlot(SQObjectPtr(SQString::Create(ss, key)), val);
}

SQObjectPtr doc_lookup(SQSharedState *ss, SQUserPointer key)
{
  SQObjectPtr doc;
  _table(ss->_docstrings)->Get(SQObjectPtr(key), doc);
  return doc;
}

SQObjectPtr script_funcinfos(SQSharedState *ss, SQClosure *c)
{
  SQFunctionProto *p = c->_function;
  SQObjectPtr result(SQTable::Create(ss, 16));
  SQTable *t = _table(result);
  SQInteger n = p->_nparameters - (p->_varparams ? 1 : 0);
  SQArray *params = SQArray::Create(ss, n), *checks = SQArray::Create(ss, n);
  SQObjectPtr paramsobj(params), checksobj(checks);
  for (SQInteger i = 0; i < n; i++)
  {
    params->_values[uint32_t(i)] = p->_parameters[i];
    checks->_values[uint32_t(i)] = SQObjectPtr(SQInteger(p->_param_type_masks[i]));
  }
  SQArray *defs = SQArray::Create(ss, p->_ndefaultparams);
  SQObjectPtr defsobj(defs);
  for (SQInteger i = 0; i < p->_ndefaultparams; i++) defs->_values[uint32_t(i)] = c->_defaultparams[i];
  set_slot(ss, t, "native", SQObjectPtr(false));
  set_slot(ss, t, "pure", SQObjectPtr(bool(p->_purefunction)));
  set_slot(ss, t, "nodiscard", SQObjectPtr(bool(p->_nodiscard)));
  set_slot(ss, t, "name", p->_name);
  set_slot(ss, t, "freevars", SQObjectPtr(SQInteger(p->_noutervalues)));
  set_slot(ss, t, "src", p->_sourcename);
  set_slot(ss, t, "line", SQObjectPtr(SQInteger(p->_lineinfos ? p->_lineinfos->_first_line : 0)));
  set_slot(ss, t, "parameters", paramsobj);
  set_slot(ss, t, "defparams", defsobj);
  set_slot(ss, t, "required_params", SQObjectPtr(SQInteger(n - p->_ndefaultparams)));
  set_slot(ss, t, "varargs", SQObjectPtr(bool(p->_varparams)));
  set_slot(ss, t, "typecheck", checksobj);
  set_slot(ss, t, "return_type_mask", SQObjectPtr(SQInteger(p->_result_type_mask)));
  set_slot(ss, t, "varargs_type_mask",
           SQObjectPtr(SQInteger(p->_varparams ? p->_param_type_masks[p->_nparameters - 1] : 0)));
  set_slot(ss, t, "doc", doc_lookup(ss, p));
  return result;
}

SQObjectPtr native_funcinfos(HSQUIRRELVM v, SQNativeClosure *nc)
{
  SQSharedState *ss = v->_sharedstate;
  SQInteger rule = nc->_nparamscheck;
  SQInteger required = rule == 0 ? 1 : (rule < 0 ? -rule : rule);
  bool varargs = rule <= 0;
  SQInteger varargsmask = varargs ? -1 : 0;
  SQObjectPtr params, defs;
  SQObjectPtr decl =
      doc_lookup(ss, reinterpret_cast<SQUserPointer>(~reinterpret_cast<uintptr_t>(nc->_function)));
  if (sq_type(decl) == OT_STRING)
  {
    SQFunctionType ft(ss);
    SQInteger errorpos = 0;
    SQObjectPtr errormsg;
    if (sq_parse_function_type_string(v, _stringval(decl), ft, errorpos, errormsg))
    {
      SQInteger nargs = ft.argNames.size();
      SQArray *names = SQArray::Create(ss, nargs + 1);
      params = SQObjectPtr(names);
      names->_values[0] = SQObjectPtr(SQString::Create(ss, "this"));
      for (SQInteger i = 0; i < nargs; i++) names->_values[uint32_t(i + 1)] = ft.argNames[uint32_t(i)];
      defs = SQObjectPtr(SQArray::Create(ss, nargs - ft.requiredArgs));
      varargsmask = SQInteger(ft.ellipsisArgTypeMask);
      varargs = varargsmask != 0;
    }
  }
  else
  {
    SQArray *names = SQArray::Create(ss, required);
    params = SQObjectPtr(names);
    names->_values[0] = SQObjectPtr(SQString::Create(ss, "this"));
    for (SQInteger i = 1; i < required; i++)
    {
      char buf[32];
      snprintf(buf, sizeof(buf), "arg%d", int(i));
      names->_values[uint32_t(i)] = SQObjectPtr(SQString::Create(ss, buf));
    }
    defs = SQObjectPtr(SQArray::Create(ss, 0));
  }
  SQArray *checks = SQArray::Create(ss, nc->_typecheck.size());
  SQObjectPtr checksobj(checks);
  for (uint32_t i = 0; i < nc->_typecheck.size(); i++) checks->_values[i] = SQObjectPtr(nc->_typecheck[i]);

  SQObjectPtr result(SQTable::Create(ss, 16));
  SQTable *t = _table(result);
  set_slot(ss, t, "native", SQObjectPtr(true));
  set_slot(ss, t, "pure", SQObjectPtr(bool(nc->_purefunction)));
  set_slot(ss, t, "nodiscard", SQObjectPtr(bool(nc->_nodiscard)));
  set_slot(ss, t, "name", nc->_name);
  set_slot(ss, t, "freevars", SQObjectPtr(SQInteger(nc->_noutervalues)));
  set_slot(ss, t, "src", SQObjectPtr());
  set_slot(ss, t, "line", SQObjectPtr());
  set_slot(ss, t, "parameters", params);
  set_slot(ss, t, "defparams", defs);
  set_slot(ss, t, "required_params", SQObjectPtr(required));
  set_slot(ss, t, "paramscheck", SQObjectPtr(rule));
  set_slot(ss, t, "varargs", SQObjectPtr(varargs));
  set_slot(ss, t, "typecheck", checksobj);
  set_slot(ss, t, "return_type_mask", SQObjectPtr(SQInteger(nc->_result_type_mask)));
  set_slot(ss, t, "varargs_type_mask", SQObjectPtr(varargsmask));
  set_slot(ss, t, "doc", doc_lookup(ss, reinterpret_cast<SQUserPointer>(nc->_function)));
  return result;
}
} // namespace

bool sqb_push_funcinfos(HSQUIRRELVM v, const SQObjectPtr &fn)
{
  if (sq_type(fn) == OT_CLOSURE)
  {
    push(v, script_funcinfos(v->_sharedstate, _closure(fn)));
    return true;
  }
  if (sq_type(fn) == OT_NATIVECLOSURE)
  {
    push(v, native_funcinfos(v, _nativeclosure(fn)));
    return true;
  }
  return false;
}
