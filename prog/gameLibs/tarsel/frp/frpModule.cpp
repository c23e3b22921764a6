// The script module "frp": the three bound classes with their members, the module functions and the markers.
#include <tarsel/frp/frp.h>
#include <tarsel/frp/observablesGraph.h>

#include "frpInternal.h"

#include <sqmodules.h>

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <perfMon/kor_time.h>

namespace sqfrp
{
// Exposes observables to scripts as the classes Watched and Computed, with functions that set
// options on the graph of the calling VM. Methods get their native object through receiver().
// Those that change a value go through changing_receiver(), which also checks the VM and the
// mutation guard. A new value is stored first and then propagated by triggerRoot(), and
// propagation_result() turns a failure into a script error or a log entry. The two switches here
// are shared by the whole process, while the other options belong to one graph.
std::atomic<bool> throw_frp_script_errors{true};
std::atomic<bool> use_deprecated_methods_warning{true};
// The addresses of these two constants are what identifies the markers. Their values are not read,
// but they must remain two separate objects.
const int computed_initial_update_dummy = 0;
const int dont_check_nested_dummy = 1;

void describe_for_script(const ScriptValueObservable *o, String &text);

namespace
{
using Sqrat::ClassType;

SQUserPointer marker(const int &m)
{
  return const_cast<int *>(&m);
}

bool is_marker(HSQUIRRELVM vm, SQInteger idx, const int &m)
{
  SQUserPointer p = nullptr;
  return sq_gettype(vm, idx) == OT_USERPOINTER && SQ_SUCCEEDED(sq_getuserpointer(vm, idx, &p)) && p == marker(m);
}

// The native object behind the receiver; null with a script error raised (as a method's thunk words it, or as an
// argument check of a raw function).
template <class C> C *receiver(HSQUIRRELVM vm, bool method = false)
{
  SQUserPointer up = nullptr;
  Sqrat::AbstractStaticClassData *rec = ClassType<C>::live_record;
  // Without a live record the class is not bound, so no receiver can match it.
  if (!rec || SQ_FAILED(sq_getinstanceup(vm, 1, &up, rec)))
  {
    const char *name = ClassType<C>::ClassName().c_str();
    if (method)
      sq_throwerror(vm, Sqrat::FormatTypeError(vm, 1, name).c_str());
    else
      sqstd_throwerrorf(vm, "Wrong argument type, expected '%s', got '%s'", name,
                        Sqrat::detail::typeof_text(vm, 1).c_str());
    return nullptr;
  }
  // A detached reference instance, or a script subclass that never called the base constructor.
  if (!up || !static_cast<Sqrat::InstancePtrAndMap *>(up)->ptr)
  {
    sq_throwerror(vm, Sqrat::unconstructed_text);
    return nullptr;
  }
  // An instance of C's own class needs no cast.
  const HSQOBJECT &self = Sqrat::detail::slot_ref(vm, 1);
  if (self._unVal.pInstance->_class->_typetag == rec)
    return static_cast<C *>(static_cast<Sqrat::InstancePtrAndMap *>(up)->ptr);
  // An instance of a derived class arrives here, and the general lookup gives its C part.
  return ClassType<C>::GetInstance(vm, 1);
}

// The graph of vm; null with "Internal error, no graph" raised.
ObservablesGraph *graph_or_throw(HSQUIRRELVM vm)
{
  ObservablesGraph *g = ObservablesGraph::find_in_vm(vm);
  if (!g) sq_throwerror(vm, "Internal error, no graph");
  return g;
}

// A propagation's failure: raised, or logged with the call stack, as the switch says.
SQInteger propagation_result(HSQUIRRELVM vm, bool ok, const String &errorText)
{
  if (ok) return 0;
  // In both modes a value stored before the propagation stays stored. With the switch off, the
  // script goes on as if the call had succeeded.
  if (throw_frp_script_errors.load(std::memory_order_relaxed)) return sq_throwerror(vm, errorText.c_str());
  logerr_graph_error(vm, errorText.c_str());
  return 0;
}

String call_stack_text(HSQUIRRELVM vm)
{
  const SQInteger top = sq_gettop(vm);
  const SQChar *text = nullptr;
  String stack;
  // The text lives in a string on the VM stack and is copied before the stack is cut back.
  if (SQ_SUCCEEDED(sqstd_formatcallstackstring(vm)) && SQ_SUCCEEDED(sq_getstring(vm, -1, &text)) && text)
    stack = text;
  else
    stack = "<no stack>";
  sq_settop(vm, top);
  return stack;
}

void warn_deprecated(HSQUIRRELVM vm, const char *text)
{
  if (use_deprecated_methods_warning.load(std::memory_order_relaxed)) logerr_graph_error(vm, text);
}

// ---- BaseObservable

SQInteger subscribe_impl(HSQUIRRELVM vm, bool validate)
{
  BaseObservable *o = receiver<BaseObservable>(vm);
  if (!o) return SQ_ERROR;
  SQInteger nparams = 0, nfreevars = 0;
  sq_getclosureinfo(vm, 2, &nparams, &nfreevars);
  // The count includes the hidden this, so 2 means one declared argument, the value. Counts of 1
  // and 3 are refused, while 2 and anything from -2 downwards pass.
  if (nparams != 2 && nparams > -2)
    return sqstd_throwerrorf(vm, "Subscriber function must accept 2 parameters (actual count is %d)", int(nparams));
  HSQOBJECT fn{};
  sq_getstackobj(vm, 2, &fn);
  // Subscribing the same function again adds nothing and still returns the observable. The first
  // subscription's validation choice stands, whichever of the two methods is called later.
  for (const Sqrat::Function &f : o->scriptSubscribers)
    if (sq_direct_is_equal(vm, &f.GetFunc(), &fn))
    {
      sq_push(vm, 1);
      return 1;
    }
  o->scriptSubscribers.emplace_back(vm, HSQOBJECT{}, fn);
  const int n = int(o->scriptSubscribers.size());
  // The bits run parallel to scriptSubscribers: bit i belongs to subscriber i, so both must grow
  // and shrink together.
  o->validationExempt.resize(n);
  if (!validate) o->validationExempt.set(n - 1);
  // A subscriber makes a Computed used, and that spreads to the computed sources behind it.
  if (o->hasFlag(BaseObservable::IS_COMPUTED)) static_cast<ComputedValue *>(o)->updateUsed(true);
  sq_push(vm, 1);
  return 1;
}

SQInteger subscribe(HSQUIRRELVM vm)
{
  return subscribe_impl(vm, true);
}

SQInteger subscribe_nasty(HSQUIRRELVM vm)
{
  return subscribe_impl(vm, false);
}

SQInteger unsubscribe(HSQUIRRELVM vm)
{
  BaseObservable *o = receiver<BaseObservable>(vm);
  if (!o) return SQ_ERROR;
  HSQOBJECT fn{};
  sq_getstackobj(vm, 2, &fn);
  auto &subs = o->scriptSubscribers;
  // A function that is not subscribed matches nothing and leaves the observable unchanged.
  for (size_t i = 0; i < subs.size(); i++)
  {
    if (!sq_direct_is_equal(vm, &subs[i].GetFunc(), &fn)) continue;
    subs.erase(subs.begin() + ptrdiff_t(i));
    Bitarray &bits = o->validationExempt;
    // Closes the gap so that the bits still match their subscribers. Removing entry 0 from the
    // bits 0, 1, 0 moves them to 1, 0, 0, and the resize below leaves 1, 0.
    for (int j = int(i); j + 1 < bits.size(); j++) bits.get(j + 1) ? bits.set(j) : bits.reset(j);
    bits.resize(bits.size() - 1);
    // The list must already be shorter here, because updateUsed(false) looks for remaining
    // subscribers before it checks the watchers.
    if (subs.empty() && o->hasFlag(BaseObservable::IS_COMPUTED)) static_cast<ComputedValue *>(o)->updateUsed(false);
    break;
  }
  return 1;
}

SQInteger dbg_get_listeners(HSQUIRRELVM vm)
{
  BaseObservable *o = receiver<BaseObservable>(vm);
  if (!o) return SQ_ERROR;
  Sqrat::Table result(vm);
  Sqrat::Array watchers(vm, 0), subscribers(vm, 0);
  // Entries can be null while a walk is running, since watchers that leave during it are blanked
  // and not erased.
  for (IStateWatcher *w : o->watchers)
    if (w) watchers.Append(w->dbgGetWatcherScriptInstance());
  for (const Sqrat::Function &f : o->scriptSubscribers) subscribers.Append(Sqrat::Object(f.GetFunc(), vm));
  result.SetValue("watchers", watchers);
  result.SetValue("subscribers", subscribers);
  sq_pushobj(vm, result.GetObject());
  return 1;
}

// Propagates the current value without changing it, so neither the mutation guard nor the time
// stamps are involved.
SQInteger sq_trigger(HSQUIRRELVM vm)
{
  BaseObservable *o = receiver<BaseObservable>(vm);
  if (!o) return SQ_ERROR;
  String errorText;
  const bool ok = o->triggerRoot(errorText, true);
  if (SQ_FAILED(propagation_result(vm, ok, errorText))) return SQ_ERROR;
  sq_push(vm, 1);
  return 1;
}

SQInteger get_deferred(HSQUIRRELVM vm)
{
  BaseObservable *o = receiver<BaseObservable>(vm, true);
  if (!o) return SQ_ERROR;
  sq_pushbool(vm, o->getDeferred());
  return 1;
}

// Serves both as the setter of the property deferred and as the method setDeferred, as the new
// value is at stack index 2 in both cases.
SQInteger set_deferred(HSQUIRRELVM vm)
{
  BaseObservable *o = receiver<BaseObservable>(vm, true);
  if (!o) return SQ_ERROR;
  SQBool on = SQFalse;
  sq_tobool(vm, 2, &on);
  o->setDeferred(on != SQFalse);
  return 0;
}

// ---- Watched

SQInteger watched_ctor(HSQUIRRELVM vm)
{
  const SQInteger top = sq_gettop(vm);
  if (top > 3) return sq_throwerror(vm, "Too many arguments");
  bool dontCheck = false;
  // Stack indices start at 1, so 0 can stand for no value given. The observable then starts with
  // null.
  SQInteger valueIdx = 0;
  for (SQInteger i = 2; i <= top; i++)
  {
    if (sq_gettype(vm, i) == OT_USERPOINTER)
    {
      // User pointers are accepted as markers alone, so a user pointer cannot be an initial value.
      if (!is_marker(vm, i, dont_check_nested_dummy))
        return sqstd_throwerrorf(vm, "Invalid userpointer argument at %d", int(i));
      dontCheck = true;
    }
    else if (valueIdx)
      return sq_throwerror(vm, "Too many value arguments");
    else
      valueIdx = i;
  }
  ObservablesGraph *g = graph_or_throw(vm);
  if (!g) return SQ_ERROR;
  Sqrat::Object value = valueIdx ? Sqrat::Var<Sqrat::Object>(vm, valueIdx).value : Sqrat::Object(HSQOBJECT{}, vm);
  bool checkNested = !dontCheck;
  if (checkNested && g->nestedObservableDebug)
  {
    // A nested observable found at creation is logged, and the observable is still created.
    // CHECK_NESTED is then left off for it.
    String message, path;
    if (has_script_observable_references(vm, value.GetObject(), message, path))
    {
      logerr("[FRP] %s [B]\npath = %s\n%s", message.c_str(), path.c_str(), call_stack_text(vm).c_str());
      checkNested = false;
    }
  }
  auto *o = new (memalloc(sizeof(ScriptValueObservable))) ScriptValueObservable(g, value, false);
  o->setFlag(BaseObservable::CHECK_NESTED, checkNested);
  // The script instance now manages the native object, so scripts decide how long it lives.
  ClassType<ScriptValueObservable>::SetManagedInstance(vm, 1, o);
  return 0;
}

SQInteger watched_get(HSQUIRRELVM vm)
{
  ScriptValueObservable *o = receiver<ScriptValueObservable>(vm, true);
  if (!o) return SQ_ERROR;
  // Computed inherits this binding, so the value is requested and not read straight from the
  // field.
  sq_pushobj(vm, o->requestValue().GetObject());
  return 1;
}

SQInteger watched_value_deprecated(HSQUIRRELVM vm)
{
  ScriptValueObservable *o = receiver<ScriptValueObservable>(vm, true);
  if (!o) return SQ_ERROR;
  warn_deprecated(vm, ".value is deprecated, use get() instead");
  sq_pushobj(vm, o->requestValue().GetObject());
  return 1;
}

SQInteger watched_time_change_req(HSQUIRRELVM vm)
{
  ScriptValueObservable *o = receiver<ScriptValueObservable>(vm, true);
  if (!o) return SQ_ERROR;
  sq_pushinteger(vm, int32_t(o->timeChangeReq));
  return 1;
}

SQInteger watched_time_changed(HSQUIRRELVM vm)
{
  ScriptValueObservable *o = receiver<ScriptValueObservable>(vm, true);
  if (!o) return SQ_ERROR;
  sq_pushinteger(vm, int32_t(o->timeChanged));
  return 1;
}

SQInteger watched_trace(HSQUIRRELVM vm)
{
  ScriptValueObservable *o = receiver<ScriptValueObservable>(vm, true);
  if (!o) return SQ_ERROR;
  sq_pushobj(vm, o->trace().GetObject());
  return 1;
}

SQInteger watched_white_list(HSQUIRRELVM vm)
{
  ScriptValueObservable *o = receiver<ScriptValueObservable>(vm, true);
  if (!o) return SQ_ERROR;
  Sqrat::Object fn = Sqrat::Var<Sqrat::Object>(vm, 2).value;
  // Only membership is read: an entry already listed is not added again, so a call per frame cannot grow the list.
  for (const Sqrat::Object &f : o->mutatorWhiteList)
    if (sq_direct_is_equal(vm, &f.GetObject(), &fn.GetObject())) return 0;
  o->mutatorWhiteList.push_back(std::move(fn));
  return 0;
}

// The checks shared by every changing member: the receiver, its VM and the mutation guard.
ScriptValueObservable *changing_receiver(HSQUIRRELVM vm)
{
  ScriptValueObservable *o = receiver<ScriptValueObservable>(vm);
  if (!o) return nullptr;
  // An observable belongs to the graph of one VM, and changing it from another would mix values of
  // two VMs.
  if (vm != o->graph->vm)
  {
    sq_throwerror(vm, "Invalid VM");
    return nullptr;
  }
  // Callers turn null into SQ_ERROR without raising anything themselves.
  return o->checkMutationAllowed(vm) ? o : nullptr;
}

SQInteger store_and_propagate(HSQUIRRELVM vm, ScriptValueObservable *o, const Sqrat::Object &newValue)
{
  // The request time moves even when the value turns out equal. timeChanged moves only after the
  // comparison below.
  o->timeChangeReq = get_time_msec();
  // This is not the deep comparison by value that recalculate() uses for computed results.
  if (sq_direct_is_equal(vm, &o->value.GetObject(), &newValue.GetObject())) return 0;
  // The value must be in place before triggerRoot(), because the functions that run during the
  // propagation read it.
  o->storeValue(newValue);
  o->timeChanged = o->timeChangeReq;
  o->reportNestedObservables(vm, o->value);
  String errorText;
  const bool ok = o->triggerRoot(errorText, true);
  return propagation_result(vm, ok, errorText);
}

SQInteger watched_update(HSQUIRRELVM vm, SQInteger idx)
{
  ScriptValueObservable *o = changing_receiver(vm);
  if (!o) return SQ_ERROR;
  // A script function is refused as a value, so an old call that passes an updating callback fails
  // with a hint and does not store the callback.
  if (sq_gettype(vm, idx) == OT_CLOSURE)
    return sq_throwerror(vm, "Updating observable via callback is no longer supported, use mutate()");
  return store_and_propagate(vm, o, Sqrat::Var<Sqrat::Object>(vm, idx).value);
}

SQInteger watched_set(HSQUIRRELVM vm)
{
  return watched_update(vm, 2);
}

SQInteger watched_update_deprecated(HSQUIRRELVM vm)
{
  warn_deprecated(vm, "update() is deprecated, use set() instead");
  return watched_update(vm, 2);
}

SQInteger watched_call(HSQUIRRELVM vm)
{
  warn_deprecated(vm, "update via call is deprecated, use set() instead");
  // The _call metamethod receives the caller's this at index 2, so in a call such as obs(5) the 5
  // is at index 3.
  return watched_update(vm, 3);
}

SQInteger callback_params(HSQUIRRELVM vm)
{
  SQInteger nparams = 0, nfreevars = 0;
  // Index 2 is the callback. Its type is checked by the masks or by the constructor before this is
  // called, and the count includes the hidden this.
  sq_getclosureinfo(vm, 2, &nparams, &nfreevars);
  return nparams;
}

// Calls the callback with the current value and stores what it returns. A callback that returns
// the very same container gives an equal value, so nothing is propagated. Changes in place belong
// to watched_mutate().
SQInteger watched_modify(HSQUIRRELVM vm)
{
  ScriptValueObservable *o = changing_receiver(vm);
  if (!o) return SQ_ERROR;
  const SQInteger nparams = callback_params(vm);
  if (nparams != 2)
    return sqstd_throwerrorf(
        vm, "Callback must be a function with 1 argument (previous value), but arguments count is %d", int(nparams));
  sq_push(vm, 2);
  // The null is the callback's this. It is one of the two arguments that sq_call() counts.
  sq_pushnull(vm);
  sq_pushobj(vm, o->value.GetObject());
  if (SQ_FAILED(sq_call(vm, 2, SQTrue, SQTrue))) return sq_throwerror(vm, "Callback failure");
  const SQInteger resultIdx = sq_gettop(vm);
  // The result is set as by set(): the guard again, a function refused, an equal value changes nothing.
  if (!o->checkMutationAllowed(vm)) return SQ_ERROR;
  if (sq_gettype(vm, resultIdx) == OT_CLOSURE)
    return sq_throwerror(vm, "Updating observable via callback is no longer supported, use mutate()");
  return store_and_propagate(vm, o, Sqrat::Var<Sqrat::Object>(vm, resultIdx).value);
}

SQInteger watched_mutate(HSQUIRRELVM vm)
{
  ScriptValueObservable *o = changing_receiver(vm);
  if (!o) return SQ_ERROR;
  const SQInteger nparams = callback_params(vm);
  if (nparams != 2)
    return sqstd_throwerrorf(vm, "Callback must accept a value to mutate, but arguments count is %d", int(nparams));
  // This is a copy of the reference, so clearing the immutable flag on it leaves the reference
  // held by the observable as it is during the callback.
  HSQOBJECT current = o->value.GetObject();
  const SQObjectType t = current._type;
  // These types are passed by reference. A number or a string would reach the callback as a value,
  // and its changes would be lost.
  if (t != OT_TABLE && t != OT_ARRAY && t != OT_USERDATA && t != OT_INSTANCE && t != OT_CLASS)
    return sqstd_throwerrorf(vm, "Only containers can be mutated by callback, current value is of type '%s'",
                             sq_objtypestr(t));
  // The callback gets a mutable reference to the same container.
  current._flags &= ~SQOBJ_FLAG_IMMUTABLE;
  const SQInteger top = sq_gettop(vm);
  sq_push(vm, 2);
  sq_pushnull(vm);
  sq_pushobj(vm, current);
  const bool called = SQ_SUCCEEDED(sq_call(vm, 2, SQFalse, SQTrue));
  sq_settop(vm, top);
  // A failing callback ends here, before the times are stamped and the watchers are told.
  if (!called) return sq_throwerror(vm, "Callback failure");
  // There is no comparison with the old value on this path: the container is the same object and
  // would compare equal although its contents may have changed.
  o->storeValue(Sqrat::Object(current, vm));
  o->timeChangeReq = o->timeChanged = get_time_msec();
  o->reportNestedObservables(vm, o->value);
  String errorText;
  const bool ok = o->triggerRoot(errorText, true);
  return propagation_result(vm, ok, errorText);
}

SQInteger observable_tostring(HSQUIRRELVM vm)
{
  ScriptValueObservable *o = receiver<ScriptValueObservable>(vm, true);
  if (!o) return SQ_ERROR;
  String text;
  // The text shows the value as stored and does not request it, so printing a Computed with a
  // pending recalculation neither runs its function nor shows the coming value.
  describe_for_script(o, text);
  sq_pushstring(vm, text.c_str(), text.length());
  return 1;
}

// ---- Computed

SQInteger computed_release_hook(SQUserPointer up, SQInteger)
{
  auto *ipm = static_cast<Sqrat::InstancePtrAndMap *>(up);
  // An instance whose constructor did not get as far as attaching an object has nothing to free.
  if (!ipm) return 0;
  if (auto *c = static_cast<ComputedValue *>(ipm->ptr))
  {
    // The map entry goes before the object does, so a lookup in this map during the destructor
    // cannot find the dying instance.
    ipm->instances->erase(c);
    ComputedValue::destroy(c);
  }
  delete ipm;
  return 0;
}

SQInteger computed_ctor(HSQUIRRELVM vm)
{
  // Sources are read from the captured variables and literals of a script closure, so other
  // callables are turned away.
  if (sq_gettype(vm, 2) != OT_CLOSURE) return sq_throwerror(vm, "Computed object requires closure as argument");
  const SQInteger nparams = callback_params(vm);
  // The count includes the hidden this: 1 is a function without arguments, and 2 is one that takes
  // the previous value.
  if (nparams != 1 && nparams != 2)
    return sqstd_throwerrorf(vm, "Computed function must accept 1 or 2 arguments, but has %d", int(nparams));
  bool checkNested = true;
  if (sq_gettop(vm) >= 3)
  {
    if (!is_marker(vm, 3, dont_check_nested_dummy)) return sq_throwerror(vm, "Invalid argument at pos 3");
    checkNested = false;
  }
  ObservablesGraph *g = graph_or_throw(vm);
  if (!g) return SQ_ERROR;
  HSQOBJECT closure{};
  sq_getstackobj(vm, 2, &closure);
  Sqrat::Function func(vm, HSQOBJECT{}, closure);
  std::vector<ComputedValue::ComputedSource> sources;
  std::vector<const void *> visited;
  visited.reserve(4);
  // A function without sources would have nothing to invalidate it, so its value could not change
  // after the first calculation.
  if (!ComputedValue::collect_sources_from_free_vars(g, vm, closure, sources, visited))
    return sq_throwerror(vm, "Computed must have at least one source observable");
  sources.shrink_to_fit();
  ComputedValue *c = g->allocComputed(g, std::move(func), std::move(sources), nparams == 2);
  if (!c) return sq_throwerror(vm, "Internal error, no memory for Computed");
  c->setFlag(BaseObservable::CHECK_NESTED, checkNested);
  // From here the script instance owns c, so the error returns below free nothing themselves.
  ClassType<ComputedValue>::SetManagedInstance(vm, 1, c);
  // The block goes back to the graph's pool, not to the general heap.
  sq_setreleasehook(vm, 1, &computed_release_hook);
  // A plain copy that takes no reference. A counted one would make the instance keep itself alive.
  sq_getstackobj(vm, 1, &c->ownInstance);

  const SQInteger top = sq_gettop(vm);
  sq_pushobj(vm, closure);
  sq_pushnull(vm);
  // There is no previous value yet, so the function gets the marker that scripts know as
  // FRP_INITIAL. With nparams 1 the call passes just the null this, with 2 the marker as well.
  if (nparams == 2) sq_pushuserpointer(vm, marker(computed_initial_update_dummy));
  // Without a first value the construction fails. setupComputed() has not run at this point, so no
  // source lists c as a watcher.
  if (SQ_FAILED(sq_call(vm, nparams, SQTrue, SQTrue)))
  {
    c->func.ReportCallError();
    sq_settop(vm, top);
    return sq_throwerror(vm, "Failed to calculate initial computed value - error in function");
  }
  // The result is held in an object before the stack is cut back, which would otherwise drop it.
  Sqrat::Object first = Sqrat::Var<Sqrat::Object>(vm, -1).value;
  sq_settop(vm, top);
  if (checkNested && g->nestedObservableDebug)
  {
    // The finding is logged with the call stack, and the Computed is still set up. Unlike for
    // Watched, CHECK_NESTED stays on.
    String message, path;
    if (has_script_observable_references(vm, first.GetObject(), message, path))
      logerr("[FRP] %s [C]\npath = %s\n%s", message.c_str(), path.c_str(), call_stack_text(vm).c_str());
  }
  // Stores the first value and subscribes to the sources, which has to wait until the function has
  // succeeded.
  c->setupComputed(first);
  return 0;
}

SQInteger forbid_computed_modify(HSQUIRRELVM vm)
{
  return sq_throwerror(vm, "Can't modify computed observable");
}

SQInteger forbid_computed_trigger(HSQUIRRELVM vm)
{
  return sq_throwerror(vm, "Triggering computed observable is not allowed");
}

SQInteger computed_used(HSQUIRRELVM vm)
{
  ComputedValue *c = receiver<ComputedValue>(vm, true);
  if (!c) return SQ_ERROR;
  sq_pushbool(vm, c->getUsed());
  return 1;
}

SQInteger computed_no_compute_error_for(HSQUIRRELVM vm)
{
  ComputedValue *c = receiver<ComputedValue>(vm, true);
  if (!c) return SQ_ERROR;
  HSQOBJECT other{};
  sq_getstackobj(vm, 2, &other);
  // The argument is tested here by hand, as the binding checks the number of arguments but gives
  // no type mask.
  ComputedValue *o = other._type == OT_INSTANCE && ClassType<ComputedValue>::IsObjectOfClass(&other)
                         ? ClassType<ComputedValue>::GetInstance(vm, 2, true)
                         : nullptr;
  if (!o)
    return sqstd_throwerrorf(vm, "Wrong argument type, expected '%s', got '%s'",
                             ClassType<ComputedValue>::ClassName().c_str(), Sqrat::detail::typeof_text(vm, 2).c_str());
  // The exemption works in one direction: while c's function runs, a recalculation or invalidation
  // of o is logged as a warning. The reverse case is still an error.
  c->addImplicitSource(o);
  sq_push(vm, 1);
  return 1;
}

SQInteger computed_get_sources(HSQUIRRELVM vm)
{
  ComputedValue *c = receiver<ComputedValue>(vm);
  if (!c) return SQ_ERROR;
  sq_newtable(vm);
  for (const ComputedValue::ComputedSource &s : c->sources)
  {
    sq_pushstring(vm, s.varName.c_str(), s.varName.length());
    // The pushed instance refers to the observable without keeping it alive. The observable's
    // destructor detaches such instances, and a call on one after that raises an error in
    // receiver().
    ClassType<BaseObservable>::PushNativeInstance(vm, s.observable);
    sq_newslot(vm, -3, SQFalse);
  }
  return 1;
}

// ---- module functions

template <bool ObservablesGraph::*Option> SQInteger set_bool_option(HSQUIRRELVM vm)
{
  // The template argument names the option to set, so one body serves the graph's boolean options.
  ObservablesGraph *g = graph_or_throw(vm);
  if (!g) return SQ_ERROR;
  SQBool on = SQFalse;
  sq_getbool(vm, 2, &on);
  g->*Option = on != SQFalse;
  return 0;
}

// The constructor of an observable copies these defaults, so a change affects those created later
// and not the ones that exist.
SQInteger set_default_deferred(HSQUIRRELVM vm)
{
  ObservablesGraph *g = graph_or_throw(vm);
  if (!g) return SQ_ERROR;
  SQBool computed = SQFalse, watched = SQFalse;
  sq_getbool(vm, 2, &computed);
  sq_getbool(vm, 3, &watched);
  g->computedDeferredByDefault = computed != SQFalse;
  g->watchedDeferredByDefault = watched != SQFalse;
  return 0;
}

SQInteger set_slow_update_threshold_usec(HSQUIRRELVM vm)
{
  ObservablesGraph *g = graph_or_throw(vm);
  if (!g) return SQ_ERROR;
  SQInteger usec = 0;
  sq_getinteger(vm, 2, &usec);
  // Keeps the low 32 bits of the script's integer: 4294967297 becomes 1, while -1 stays -1.
  g->slowUpdateThresholdUsec = int32_t(uint32_t(uint64_t(usec)));
  return 0;
}

SQInteger recalc_all_computed_values(HSQUIRRELVM vm)
{
  ObservablesGraph *g = graph_or_throw(vm);
  if (!g) return SQ_ERROR;
  // The times are zeroed first, so statistics gathered right afterwards show the cost of this
  // recalculation and not of what came before.
  g->usecUsedComputed = g->usecUnusedComputed = g->usecSubscribers = g->usecTrigger = g->usecUpdateDeferred = 0;
  g->recalcAllComputedValues();
  return 0;
}

SQInteger gather_graph_stats(HSQUIRRELVM vm)
{
  ObservablesGraph *g = graph_or_throw(vm);
  if (!g) return SQ_ERROR;
  const GraphStats s = g->gatherGraphStats();
  // The first six rows are counted at the time of the call. The usec rows are running sums, which
  // recalc_all_computed_values() sets back to zero.
  const std::pair<const char *, int64_t> rows[] = {
      {"watchedTotal", s.watchedTotal},
      {"watchedUnused", s.watchedUnused},
      {"watchedUnsubscribed", s.watchedUnsubscribed},
      {"computedTotal", s.computedTotal},
      {"computedUnused", s.computedUnused},
      {"computedUnsubscribed", s.computedUnsubscribed},
      {"usecUsedComputed", g->usecUsedComputed},
      {"usecUnusedComputed", g->usecUnusedComputed},
      {"usecSubscribers", g->usecSubscribers},
      {"usecTrigger", g->usecTrigger},
      {"usecUpdateDeferred", g->usecUpdateDeferred},
  };
  sq_newtable(vm);
  for (const auto &[key, n] : rows)
  {
    sq_pushstring(vm, key, -1);
    sq_pushinteger(vm, SQInteger(n));
    sq_newslot(vm, -3, SQFalse);
  }
  return 1;
}

SQInteger update_deferred(HSQUIRRELVM vm)
{
  ObservablesGraph *g = graph_or_throw(vm);
  if (!g) return SQ_ERROR;
  String errorText;
  // A failure follows the same switch as a failed set(): it is raised as a script error or logged.
  const bool ok = g->updateDeferred(errorText);
  return propagation_result(vm, ok, errorText);
}

SQInteger register_stub_observable_class(HSQUIRRELVM vm)
{
  ObservablesGraph *g = graph_or_throw(vm);
  if (!g) return SQ_ERROR;
  // Instances of the class satisfy the rule that a Computed needs a source, but they are not
  // subscribed to.
  g->registerStubObservableClass(Sqrat::Var<Sqrat::Object>(vm, 2).value);
  return 0;
}

SQInteger warn_on_deprecated_methods(HSQUIRRELVM vm)
{
  SQBool on = SQFalse;
  sq_tobool(vm, 2, &on);
  // This switch is shared by the process, so it also affects scripts that run in other VMs.
  use_deprecated_methods_warning.store(on != SQFalse, std::memory_order_relaxed);
  return 0;
}

// Enters fn as property name of class C: its getter, or its setter.
template <class C> void bind_property(HSQUIRRELVM vm, const char *name, SQFUNCTION fn, bool setter = false)
{
  Sqrat::ClassData<C> *cd = ClassType<C>::getClassData(vm);
  // Getters and setters are kept in separate tables under the same name. A property entered in the
  // getter table alone, such as timeChanged, has no setter here.
  sq_pushobj(vm, setter ? cd->setTable : cd->getTable);
  sq_pushstring(vm, name, -1);
  sq_newclosure(vm, fn, 0);
  KOR_VERIFY(SQ_SUCCEEDED(sq_setnativeclosurename(vm, -1, name)));
  KOR_VERIFY(SQ_SUCCEEDED(sq_newslot(vm, -3, SQFalse)));
  sq_poptop(vm);
}
} // namespace

void bind_frp_classes(SqModules *modules)
{
  HSQUIRRELVM vm = modules->sqvm;
  // The order matters: the base class has to be bound before Watched derives from it, and Watched
  // before Computed does.
  Sqrat::Class<BaseObservable, Sqrat::NoConstructor<BaseObservable>> base(vm, "BaseObservable");
  // The mask "xc" makes the VM demand an instance and a function before the call, which is why
  // subscribe_impl() asks for the closure's parameter count without checking its type.
  base.SquirrelFunc("subscribe", &subscribe, 2, "xc")
      .SquirrelFunc("subscribe_with_nasty_disregard_of_frp_update", &subscribe_nasty, 2, "xc")
      .SquirrelFunc("unsubscribe", &unsubscribe, 2, "xc")
      .SquirrelFunc("dbgGetListeners", &dbg_get_listeners, 1, "x");
  bind_property<BaseObservable>(vm, "deferred", &get_deferred);
  bind_property<BaseObservable>(vm, "deferred", &set_deferred, true);
  base.SquirrelFunc("setDeferred", &set_deferred, 2);

  Sqrat::DerivedClass<ScriptValueObservable, BaseObservable, Sqrat::NoCopy<ScriptValueObservable>> watched(
      vm, "ScriptValueObservable");
  // A negative count sets a minimum, so the upper limit on arguments is checked in watched_ctor()
  // itself.
  watched.SquirrelCtor(&watched_ctor, -1);
  bind_property<ScriptValueObservable>(vm, "value", &watched_value_deprecated);
  watched.SquirrelFunc("get", &watched_get, 1);
  bind_property<ScriptValueObservable>(vm, "timeChangeReq", &watched_time_change_req);
  bind_property<ScriptValueObservable>(vm, "timeChanged", &watched_time_changed);
  watched.SquirrelFunc("trigger", &sq_trigger, 1, "x")
      .SquirrelFunc("trace", &watched_trace, 1)
      .SquirrelFunc("whiteListMutatorClosure", &watched_white_list, 2)
      .SquirrelFunc("update", &watched_update_deprecated, 2, "x")
      .SquirrelFunc("set", &watched_set, 2, "x")
      .SquirrelFunc("modify", &watched_modify, 2, "xc")
      .SquirrelFunc("_call", &watched_call, 3, "x")
      .SquirrelFunc("mutate", &watched_mutate, 2, "xc")
      .SquirrelFunc("_tostring", &observable_tostring, 0);

  Sqrat::DerivedClass<ComputedValue, ScriptValueObservable, Sqrat::NoCopy<ComputedValue>> computed(vm, "ComputedValue");
  computed.SquirrelCtor(&computed_ctor, -2);
  // Computed derives from Watched and would inherit its changing methods, so each is replaced by
  // one that raises an error. A count of 0 turns off the argument check, so scripts see this error
  // whatever they pass.
  for (const char *name : {"update", "mutate", "set", "modify", "_call"})
    computed.SquirrelFunc(name, &forbid_computed_modify, 0);
  computed.SquirrelFunc("trigger", &forbid_computed_trigger, 0);
  bind_property<ComputedValue>(vm, "used", &computed_used);
  computed.SquirrelFunc("_noComputeErrorFor", &computed_no_compute_error_for, 2)
      .SquirrelFunc("getSources", &computed_get_sources, 1, "x")
      .SquirrelFunc("_tostring", &observable_tostring, 0);

  Sqrat::Table exports(vm);
  exports.SetValue("Watched", watched.GetClassObject());
  exports.SetValue("Computed", computed.GetClassObject());
  // The second letter of the masks demands a bool, an integer or a class, so the functions read
  // their arguments without testing for failure.
  exports
      .SquirrelFunc("set_nested_observable_debug", &set_bool_option<&ObservablesGraph::nestedObservableDebug>, 2, ".b")
      .SquirrelFunc("set_subscriber_validation", &set_bool_option<&ObservablesGraph::subscriberValidation>, 2, ".b")
      .SquirrelFunc("make_all_observables_immutable", &set_bool_option<&ObservablesGraph::allObservablesImmutable>, 2,
                    ".b")
      .SquirrelFunc("set_default_deferred", &set_default_deferred, 3, ".bb")
      .SquirrelFunc("set_recursive_sources", &set_bool_option<&ObservablesGraph::recursiveSources>, 2, ".b")
      .SquirrelFunc("set_slow_update_threshold_usec", &set_slow_update_threshold_usec, 2, ".i")
      .SquirrelFunc("recalc_all_computed_values", &recalc_all_computed_values, 1, ".")
      .SquirrelFunc("gather_graph_stats", &gather_graph_stats, 1, ".")
      .SquirrelFunc("update_deferred", &update_deferred, 1, ".")
      .SquirrelFunc("register_stub_observable_class", &register_stub_observable_class, 2, ".y")
      .SquirrelFunc("warn_on_deprecated_methods", &warn_on_deprecated_methods, 2);
  sq_pushobj(vm, exports.GetObject());
  sq_pushstring(vm, "FRP_INITIAL", -1);
  // A function that takes the previous value can compare it with this marker to recognise its
  // first calculation.
  sq_pushuserpointer(vm, marker(computed_initial_update_dummy));
  KOR_VERIFY(SQ_SUCCEEDED(sq_rawset(vm, -3)));
  sq_pushstring(vm, "FRP_DONT_CHECK_NESTED", -1);
  // Passed to the constructor of Watched or Computed, this marker turns off the check for nested
  // observables for that one object.
  sq_pushuserpointer(vm, marker(dont_check_nested_dummy));
  KOR_VERIFY(SQ_SUCCEEDED(sq_rawset(vm, -3)));
  sq_poptop(vm);
  // The table is complete, markers included, before scripts can import it.
  modules->addNativeModule("frp", exports, nullptr);
}
} // namespace sqfrp
