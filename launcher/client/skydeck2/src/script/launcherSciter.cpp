// The script module "launcher.sciter": element states, visibility, markup, attributes and values of the page.
#include "launcherSciter.h"

#include "scriptApi.h"

#include "../appWnd/appWindow.h"

#include <debug/kor_assert.h>
#include <sqmodules.h>
#include <sqrat.h>

namespace
{
// Pairs the name a script sees with its state bit; register_launcher_sciter_module copies each
// pair into the module table.
struct StateConst
{
  const char *name;
  // A single bit, so that states combine by OR: STATE_CHECKED with STATE_DISABLED is 0x40 | 0x80 =
  // 0xC0.
  unsigned value;
};

// In binding order; the drag-and-drop, moving and copying bits are not offered.
const StateConst stateConsts[] = {
    {"STATE_LINK", 0x1},          {"STATE_HOVER", 0x2},          {"STATE_ACTIVE", 0x4},
    {"STATE_FOCUS", 0x8},         {"STATE_VISITED", 0x10},       {"STATE_CURRENT", 0x20},
    {"STATE_CHECKED", 0x40},      {"STATE_DISABLED", 0x80},      {"STATE_READONLY", 0x100},
    {"STATE_EXPANDED", 0x200},    {"STATE_COLLAPSED", 0x400},    {"STATE_INCOMPLETE", 0x800},
    {"STATE_ANIMATING", 0x1000},  {"STATE_FOCUSABLE", 0x2000},   {"STATE_ANCHOR", 0x4000},
    {"STATE_SYNTHETIC", 0x8000},  {"STATE_OWNS_POPUP", 0x10000}, {"STATE_TABFOCUS", 0x20000},
    {"STATE_EMPTY", 0x40000},     {"STATE_BUSY", 0x80000},       {"STATE_POPUP", 0x8000000},
    {"STATE_PRESSED", 0x4000000},
};

// Like the wrappers below it down to hidePartialOverflow, this passes its arguments on unchanged
// and checks nothing itself, so the handling of an unknown element or a null string is up to
// AppWindow.
void setControlState(const char *target, unsigned set, unsigned clear)
{
  AppWindow::setControlState(target, set, clear);
}

// The bits come back unfiltered, so a script should test single ones with & and not compare the
// whole number; bits without a name in stateConsts may be among them.
unsigned getControlState(const char *id)
{
  return AppWindow::getControlState(id);
}

void enable(const char *target)
{
  AppWindow::enable(target);
}

void disable(const char *target)
{
  AppWindow::disable(target);
}

bool isEnabled(const char *id)
{
  return AppWindow::isEnabled(id);
}

void check(const char *target)
{
  AppWindow::check(target);
}

void uncheck(const char *target)
{
  AppWindow::uncheck(target);
}

bool isChecked(const char *id)
{
  return AppWindow::isChecked(id);
}

void show(const char *target)
{
  AppWindow::show(target);
}

void hide(const char *target)
{
  AppWindow::hide(target);
}

void display(const char *target, bool on)
{
  AppWindow::display(target, on);
}

bool isVisible(const char *id)
{
  return AppWindow::isVisible(id);
}

bool exists(const char *id)
{
  return AppWindow::exists(id);
}

void setHtml(const char *id, const char *html)
{
  AppWindow::setHtml(id, html);
}

void setOuterHtml(const char *id, const char *html)
{
  AppWindow::setOuterHtml(id, html);
}

void setAttribute(const char *target, const char *name, const char *value)
{
  AppWindow::setAttribute(target, name, value);
}

void setStyleAttribute(const char *target, const char *name, const char *value)
{
  AppWindow::setStyleAttribute(target, name, value);
}

void setText(const char *id, const char *text)
{
  AppWindow::setText(id, text);
}

void hidePartialOverflow(const char *id)
{
  AppWindow::hidePartialOverflow(id);
}

// setValue(id, value): by the value's type; null, arrays, tables and the other types change nothing.
void setValue(const char *id, const Sqrat::Object &value)
{
  // The sq_objto functions take a pointer to the object, hence the local. It holds no reference of
  // its own; value keeps the object alive during the call.
  const HSQOBJECT obj = value.GetObject();
  switch (value.GetType())
  {
  case OT_BOOL:
    AppWindow::setValueBool(id, sq_objtobool(&obj));
    break;
  case OT_INTEGER:
    // The setter takes an int, so a script's number has to fit that range where SQInteger is
    // wider.
    AppWindow::setValueInt(id, int(sq_objtointeger(&obj)));
    break;
  case OT_FLOAT:
    AppWindow::setValueReal(id, float(sq_objtofloat(&obj)));
    break;
  case OT_STRING:
    // The pointer leads into the script's own string and is good only as long as value holds it.
    AppWindow::setValueStr(id, sq_objtostring(&obj));
    break;
  default:
    break;
  }
}

// getValue(id, default = null): the element's integer, float, text or bool; else the default.
SQInteger getValue(HSQUIRRELVM vm)
{
  // Taken before anything is pushed, so it counts the arguments: slot 1 is the call's environment,
  // 2 the id and 3 the default, which makes top 2 or 3 in a valid call.
  const SQInteger top = sq_gettop(vm);
  // The registration sets only a minimum count, so the upper limit is kept here.
  if (top > 3) return sq_throwerror(vm, "getValue takes an id and an optional default");
  const SQChar *id = nullptr;
  // The result needs no check, since the type mask given at registration admits only a string in
  // slot 2.
  sq_getstring(vm, 2, &id);
  const ElementValue value = AppWindow::getValue(id);
  switch (value.kind)
  {
  case ElementValue::INTEGER:
    sq_pushinteger(vm, value.i);
    break;
  case ElementValue::FLOAT:
    sq_pushfloat(vm, value.f);
    break;
  case ElementValue::STRING:
    // A length of -1 makes the machine measure the text up to its terminator; it keeps its own
    // copy, so the result doesn't depend on value.
    sq_pushstring(vm, value.s, -1);
    break;
  case ElementValue::BOOL:
    sq_pushbool(vm, value.b);
    break;
  default:
    // The default is returned as it was passed, whatever its type: without a usable value,
    // getValue("a", 5) gives 5 and getValue("a") gives null.
    if (top == 3)
      sq_push(vm, 3);
    else
      sq_pushnull(vm);
    break;
  }
  // Tells the machine that the value on top of the stack is the result, so every case above must
  // push exactly one.
  return 1;
}
} // namespace

void register_launcher_sciter_module(SqModules *modules)
{
  KOR_ASSERT(modules);
  // Keeps modules->sqvm from being read through a null pointer should the assert let execution go
  // on.
  if (!modules) return;
  Sqrat::Table table(modules->sqvm);
  // The constants share one table with the functions; the largest, 0x8000000, stays positive even
  // in a 32-bit SQInteger.
  for (const StateConst &c : stateConsts) table.SetValue(c.name, SQInteger(c.value));
  bind_api_function(table, "setControlState", &setControlState);
  bind_api_function(table, "getControlState", &getControlState);
  bind_api_function(table, "enable", &enable);
  bind_api_function(table, "disable", &disable);
  bind_api_function(table, "isEnabled", &isEnabled);
  bind_api_function(table, "check", &check);
  bind_api_function(table, "uncheck", &uncheck);
  bind_api_function(table, "isChecked", &isChecked);
  bind_api_function(table, "show", &show);
  bind_api_function(table, "hide", &hide);
  bind_api_function(table, "display", &display);
  bind_api_function(table, "isVisible", &isVisible);
  bind_api_function(table, "exists", &exists);
  bind_api_function(table, "setHtml", &setHtml);
  bind_api_function(table, "setOuterHtml", &setOuterHtml);
  bind_api_function(table, "setAttribute", &setAttribute);
  bind_api_function(table, "setStyleAttribute", &setStyleAttribute);
  bind_api_function(table, "setText", &setText);
  bind_api_function(table, "hidePartialOverflow", &hidePartialOverflow);
  // Bound with an Object parameter so that any script type gets through to the switch in setValue.
  bind_api_function(table, "setValue", &setValue);
  // Registered as a raw function because the default is optional and the result's type varies. -2
  // asks for at least two stack slots, and ".s" allows any environment and a string id, leaving
  // the default's type unchecked.
  table.SquirrelFunc("getValue", &getValue, -2, ".s");
  modules->addNativeModule("launcher.sciter", table, nullptr);
}
