// Watched values: the stored value, its native setter, the mutation guard and the nested-observable search.
#include <tarsel/frp/observablesGraph.h>

#include "frpInternal.h"

#include <debug/kor_log.h>
#include <perfMon/kor_time.h>

namespace sqfrp
{
namespace
{
// The searched value itself has depth 0, so a value reached at depth 50 is reported whatever it
// is, and a table nested 49 levels down is still looked into.
constexpr int MAX_NESTED_SEARCH_DEPTH = 50;

bool is_watched_instance(const HSQOBJECT &v)
{
  // The type and live_record tests run first, so IsObjectOfClass is asked only about an instance,
  // and only while live_record is set.
  return v._type == OT_INSTANCE && Sqrat::ClassType<ScriptValueObservable>::live_record &&
         Sqrat::ClassType<ScriptValueObservable>::IsObjectOfClass(&v);
}

// True when v is an instance of a bound native class (searched no further).
bool is_native_instance(const HSQOBJECT &v)
{
  SQUserPointer tag = nullptr;
  return v._type == OT_INSTANCE && SQ_SUCCEEDED(sq_getobjtypetag(&v, &tag)) && tag &&
         Sqrat::AbstractStaticClassData::isValidSqratClass(tag);
}

// The search of one level; path elements are appended innermost first.
bool has_invalid_class_references(HSQUIRRELVM vm, const HSQOBJECT &v, int depth, const char *what, String &message,
                                  std::vector<String> &path)
{
  // Each level clears the message on entry. A hit ends the loops of all levels above it, so no
  // later sibling call can wipe the text it left.
  message = "";
  // This also ends the recursion for a table that contains itself, which would otherwise never
  // return.
  if (depth >= MAX_NESTED_SEARCH_DEPTH)
  {
    message.printf(0, "%s reference depth = %d, probably circular references", what, MAX_NESTED_SEARCH_DEPTH);
    return true;
  }
  // Has to precede the native-instance test, which would treat a watched instance as a leaf and
  // return false.
  if (is_watched_instance(v))
  {
    message.printf(0, "Storing %s", what);
    return true;
  }
  if (is_native_instance(v)) return false;
  const SQInteger top = sq_gettop(vm);
  // A closure is checked only for observables it captures directly. A captured table or function
  // is not descended into, so an observable inside one goes unreported.
  if (v._type == OT_CLOSURE)
  {
    SQFunctionInfo info{};
    const char *fname = SQ_SUCCEEDED(sq_ext_getfuncinfo(v, &info)) && info.name ? info.name : "<unknown>";
    sq_pushobj(vm, v);
    SQInteger nparams = 0, nfreevars = 0;
    sq_getclosureinfo(vm, -1, &nparams, &nfreevars);
    for (SQInteger i = 0; i < nfreevars; i++)
    {
      const char *name = sq_getfreevariable(vm, -1, SQUnsignedInteger(i));
      if (!name) continue;
      HSQOBJECT fv{};
      sq_getstackobj(vm, -1, &fv);
      if (is_watched_instance(fv))
      {
        // Innermost first: for a function f capturing a, the path gets a and then f, which the
        // caller prints in reverse as 'f' > 'a'.
        path.emplace_back(name);
        path.emplace_back(fname);
        message.printf(0, "Capturing %s '%s' via free var in %s", what, name, fname);
      }
      sq_poptop(vm);
    }
    sq_settop(vm, top);
    // The message was emptied on entry, so text in it means that a free variable matched.
    return !message.empty();
  }
  if (v._type != OT_TABLE && v._type != OT_ARRAY && v._type != OT_CLASS && v._type != OT_INSTANCE) return false;
  sq_pushobj(vm, v);
  // The null starts the iteration. Each sq_next then finds the container at -2 and pushes a key
  // and a value above the iterator.
  sq_pushnull(vm);
  bool found = false;
  while (!found && SQ_SUCCEEDED(sq_next(vm, -2)))
  {
    HSQOBJECT slot{};
    sq_getstackobj(vm, -1, &slot);
    if (has_invalid_class_references(vm, slot, depth + 1, what, message, path))
    {
      found = true;
      const SQChar *key = nullptr;
      // Works on a copy of the key. The name is appended after the nested call has returned, which
      // puts the outer key behind the inner ones.
      sq_push(vm, -2);
      path.emplace_back(SQ_SUCCEEDED(sq_tostring(vm, -1)) && SQ_SUCCEEDED(sq_getstring(vm, -1, &key)) && key ? key
                                                                                                             : "");
    }
    // Without a hit this drops the key and value, leaving the iterator on top for the next
    // sq_next. After a hit the stack is deeper, but the loop ends and sq_settop removes the rest.
    sq_pop(vm, 2);
  }
  sq_settop(vm, top);
  return found;
}
} // namespace

bool has_script_observable_references(HSQUIRRELVM vm, const HSQOBJECT &value, String &message, String &pathText)
{
  std::vector<String> path;
  if (!has_invalid_class_references(vm, value, 0, "script observable", message, path)) return false;
  pathText = "";
  // Reversed to read from the outside in: an observable in {x = [w]} collects 0, then x, and gives
  // 'x' > '0'. If the value itself is the observable, the path stays empty.
  for (auto it = path.rbegin(); it != path.rend(); ++it)
  {
    pathText.append(it == path.rbegin() ? "'" : " > '", it == path.rbegin() ? 1 : 4);
    append_cut(pathText, it->c_str());
    pathText.append("'", 1);
  }
  return true;
}

ScriptValueObservable::ScriptValueObservable(ObservablesGraph *graph_, const Sqrat::Object &value_, bool isComputed)
    : BaseObservable(graph_, isComputed), value(value_), initInfo(new ScriptSourceInfo)
{
  setFlag(CHECK_NESTED, true);
  if (graph->allObservablesImmutable) value.GetObject()._flags |= SQOBJ_FLAG_IMMUTABLE;
  // A Computed describes itself by its function instead (its constructor fills the record).
  if (!isComputed) initInfo->init(value.GetVM());
  timeChangeReq = timeChanged = get_time_msec();
}

ScriptValueObservable::ScriptValueObservable(ObservablesGraph *graph_)
    : BaseObservable(graph_, false), value(HSQOBJECT{}, graph_->vm), initInfo(new ScriptSourceInfo)
{
  setFlag(CHECK_NESTED, true);
  initInfo->init(graph->vm);
  timeChangeReq = timeChanged = get_time_msec();
}

ScriptValueObservable::~ScriptValueObservable()
{
  mutatorWhiteList.clear();
  delete initInfo;
  value.Release();
}

void ScriptValueObservable::onGraphShutdown(bool isClosingVm, std::vector<Sqrat::Object> &released)
{
  // The own instance stays referenced until the caller drops released, after its walk.
  Sqrat::Object self(ScriptValueObservable::getCurScriptInstance(), graph->vm);
  // Dropping the value can release the last reference to another observable, so the set of live
  // observables may shrink during this call.
  if (isClosingVm) value = Sqrat::Object(HSQOBJECT{}, graph->vm);
  BaseObservable::onGraphShutdown(isClosingVm, released);
  // Handed to the caller instead of released here, because freeing a closure also releases
  // whatever it captured.
  for (Sqrat::Object &f : mutatorWhiteList) released.push_back(std::move(f));
  mutatorWhiteList.clear();
  if (!hasFlag(IS_COMPUTED)) released.push_back(std::move(self));
}

HSQOBJECT ScriptValueObservable::getCurScriptInstance() const
{
  HSQOBJECT h = graph->findInstance(1, this);
  return h._type != OT_NULL ? h : BaseObservable::getCurScriptInstance();
}

void ScriptValueObservable::setName(const char *name)
{
  initInfo->setFunc(name);
}

Sqrat::Object ScriptValueObservable::trace()
{
  return Sqrat::Object();
}

Sqrat::Object ScriptValueObservable::getValue()
{
  // Runs before the member is read, so a value stored by this hook is the one returned.
  onValueRequested();
  return value;
}

void ScriptValueObservable::storeValue(const Sqrat::Object &newValue)
{
  value = newValue;
  // The flag sits in the stored handle, which the assignment has just replaced, so it must be set
  // again for each new value.
  if (graph->allObservablesImmutable) value.GetObject()._flags |= SQOBJ_FLAG_IMMUTABLE;
}

bool ScriptValueObservable::setValue(const Sqrat::Object &newValue, String &errorText)
{
  HSQUIRRELVM vm = value.GetVM() ? value.GetVM() : newValue.GetVM();
  if (!vm) return fail(errorText, "No valid VM");
  // Records every attempt, while timeChanged moves only on a real change: setting 5 over 5 updates
  // this time, notifies nobody and returns true.
  timeChangeReq = get_time_msec();
  if (sq_direct_is_equal(vm, &value.GetObject(), &newValue.GetObject())) return true;
  storeValue(newValue);
  timeChanged = timeChangeReq;
  // The new value is already stored and is not rolled back, so false means that the propagation
  // failed, not that the old value remains.
  if (triggerRoot(errorText, true)) return true;
  logerr_graph_error(vm, errorText.c_str());
  return false;
}

bool ScriptValueObservable::checkMutationAllowed(HSQUIRRELVM vm)
{
  // An empty list leaves the observable open to every caller.
  if (!mutatorWhiteList.empty())
  {
    const SQInteger top = sq_gettop(vm);
    if (SQ_FAILED(sq_getcallee(vm))) return false;
    HSQOBJECT caller{};
    sq_getstackobj(vm, -1, &caller);
    sq_settop(vm, top);
    if (caller._type == OT_CLOSURE)
    {
      bool listed = false;
      // Compares closure identity, so a second closure created from the same function literal does
      // not match a listed one.
      for (const Sqrat::Object &f : mutatorWhiteList)
        if (f.GetObject()._type == OT_CLOSURE && f.GetObject()._unVal.pClosure == caller._unVal.pClosure) listed = true;
      if (!listed)
      {
        sq_throwerror(vm, "Trying to modify Observable with restricted access (check whiteListMutatorClosure() calls "
                          "to fix this)");
        return false;
      }
    }
  }
  // Only reported: the method still returns true and the change goes ahead.
  if (graph->validatingSubscriberCall)
    logerr_graph_error(vm, "Trying to modify Watched from subscriber, use "
                           "subscribe_with_nasty_disregard_of_frp_update() for this");
  return true;
}

void ScriptValueObservable::reportNestedObservables(HSQUIRRELVM vm, const Sqrat::Object &newValue)
{
  if (!hasFlag(CHECK_NESTED) || !graph->nestedObservableDebug) return;
  String message, path;
  if (!has_script_observable_references(vm, newValue.GetObject(), message, path)) return;
  String desc, stack;
  fillInfo(desc);
  const SQInteger top = sq_gettop(vm);
  const SQChar *text = nullptr;
  // The text belongs to a string on the VM stack, so it is copied before sq_settop drops that
  // string.
  if (SQ_SUCCEEDED(sqstd_formatcallstackstring(vm)) && SQ_SUCCEEDED(sq_getstring(vm, -1, &text)) && text)
    stack = text;
  else
    stack = "<no stack>";
  sq_settop(vm, top);
  logerr("[FRP] %s [A]\nObservable checked: %s\npath = %s\n%s", message.c_str(), desc.c_str(), path.c_str(),
         stack.c_str());
  // Stops the search for this observable after its first report, so repeated sets do not log the
  // same problem or pay for the walk again.
  setFlag(CHECK_NESTED, false);
}
} // namespace sqfrp
