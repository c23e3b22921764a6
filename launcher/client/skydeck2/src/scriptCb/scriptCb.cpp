// The script callback family, the main thread's callback queue and the value holders.
#include "scriptCb.h"

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <osApiWrappers/kor_threadId.h>

#include <algorithm>
#include <mutex>
#include <utility>

ScriptCbQueue cb_queue;

namespace
{
typedef std::lock_guard<ZeCriticalSection> Locked;

// The values are the same script value: the same type and payload (the frozen flag aside). Strings are interned,
// so the same text in one machine is the same payload. The function's name does not count: closures of one
// function share it.
bool same_value(const HSQOBJECT &a, const HSQOBJECT &b)
{
  return a._unVal.raw == b._unVal.raw && a._type == b._type;
}

// The name of fn's function; "" when fn is no closure or its function has no name.
const char *closure_name(const Sqrat::Object &fn)
{
  HSQUIRRELVM vm = fn.GetVM();
  if (!vm || fn.GetType() != OT_CLOSURE) return "";
  const SQChar *name = nullptr;
  sq_pushobj(vm, fn.GetObject());
  if (SQ_SUCCEEDED(sq_getclosurename(vm, -1)))
  {
    // The function's prototype keeps the name alive as long as the closure lives.
    if (SQ_FAILED(sq_getstring(vm, -1, &name))) name = nullptr;
    sq_poptop(vm);
  }
  sq_poptop(vm);
  return name ? name : "";
}
} // namespace

void ScriptCbBase::call()
{
  callSquirrel(*getSqObject());
}

void ScriptCbBase::queue()
{
  cb_queue.push(this);
}

void ScriptCbBase::callSquirrel(const Sqrat::Object &fn)
{
  KOR_ASSERT(::is_main_thread());
  switch (fn.GetType())
  {
  case OT_CLOSURE:
    if (!doCall(fn)) logdbg("Script callback %s call failed", closure_name(fn));
    return;
  case OT_NULL:
  case OT_STRING:
    return;
  default:
    logdbg("Script callback of invalid type 0x%08X", unsigned(fn.GetType()));
  }
}

bool ScriptCbBase::callbackEqual(const Sqrat::Object *with) const
{
  const Sqrat::Object *own = getSqObject();
  KOR_ASSERT(own && with);
  if (!own || !with) return false;
  return same_value(own->GetObject(), with->GetObject());
}

const char *ScriptCbBase::getFuncName() const
{
  const Sqrat::Object *fn = getSqObject();
  return fn ? closure_name(*fn) : "";
}

Sqrat::Function ScriptCbBase::rootFunction(const Sqrat::Object &fn)
{
  HSQUIRRELVM vm = fn.GetVM();
  if (!vm) return Sqrat::Function();
  HSQOBJECT root;
  sq_pushroottable(vm);
  sq_getstackobj(vm, -1, &root);
  sq_poptop(vm);
  return Sqrat::Function(vm, root, fn.GetObject());
}

ScriptCbOwner::ScriptCbOwner(std::unique_ptr<Sqrat::Object> &holder) : ScriptCbBase(false, false), cb(std::move(holder))
{
  KOR_ASSERT(cb.get());
}

ScriptCbOwner::~ScriptCbOwner()
{
  KOR_ASSERT(::is_main_thread());
}

ScriptCbCallee::ScriptCbCallee(const Sqrat::Object *borrowed, bool unique) : ScriptCbBase(unique, true), cb(borrowed)
{
  KOR_ASSERT(cb);
}

bool ScriptCbOwnerVoid::doCall(const Sqrat::Object &fn)
{
  return rootFunction(fn).Execute();
}

bool ScriptCbOwnerBool::doCall(const Sqrat::Object &fn)
{
  return rootFunction(fn).Execute(value);
}

bool ScriptCbOwnerInt::doCall(const Sqrat::Object &fn)
{
  return rootFunction(fn).Execute(value);
}

bool ScriptCbOwnerString::doCall(const Sqrat::Object &fn)
{
  return rootFunction(fn).Execute(text.c_str());
}

bool ScriptCbOwnerStringUint::doCall(const Sqrat::Object &fn)
{
  return rootFunction(fn).Execute(text.c_str(), value);
}

bool BoolScriptCbOwnerVoid::doCall(const Sqrat::Object &fn)
{
  bool answer = false;
  if (!rootFunction(fn).Evaluate(answer)) return false;
  result = answer;
  return true;
}

BoolScriptCbOwnerVoidAsync::~BoolScriptCbOwnerVoidAsync()
{
  done.set();
}

bool ScriptCbCalleeVoid::doCall(const Sqrat::Object &fn)
{
  return rootFunction(fn).Execute();
}

bool ScriptCbCalleeBool::doCall(const Sqrat::Object &fn)
{
  return rootFunction(fn).Execute(value);
}

bool ScriptCbCalleeInt::doCall(const Sqrat::Object &fn)
{
  return rootFunction(fn).Execute(value);
}

bool ScriptCbCalleeString::doCall(const Sqrat::Object &fn)
{
  return rootFunction(fn).Execute(text.c_str());
}

ScriptCbQueue::~ScriptCbQueue()
{
  Locked guard(lock);
  deleteAll();
}

void ScriptCbQueue::push(ScriptCbBase *cb)
{
  KOR_ASSERT(cb);
  if (!cb) return;
  const HSQOBJECT value = cb->getSqObject()->GetObject();
  Locked guard(lock);
  if (!active)
  {
    logdbg("Attempt to post Squirrel CB into inactive queue");
    return;
  }
  if (cb->unique && replaceEqual(cb, value)) return;
  if (head > 0 && entries.size() == entries.capacity() && head * 2 >= entries.size())
  {
    entries.erase(entries.begin(), entries.begin() + ptrdiff_t(head));
    head = 0;
  }
  entries.push_back({cb, value});
  counted();
}

size_t ScriptCbQueue::find(const HSQOBJECT &value, size_t from) const
{
  const Entry *e = entries.data();
  const size_t n = entries.size();
  while (from < n && !same_value(e[from].value, value)) from++;
  return from;
}

void ScriptCbQueue::removeEqual(const HSQOBJECT &value, size_t from, bool borrowersOnly, const char *line,
                                eastl::vector<ScriptCbBase *> &removed)
{
  const size_t n = entries.size();
  size_t kept = from, next = from;
  for (size_t i = find(value, from); i < n; i = find(value, i + 1))
  {
    if (borrowersOnly && !entries[i].cb->borrows) continue;
    logdbg(line);
    removed.push_back(entries[i].cb);
    std::move(entries.begin() + ptrdiff_t(next), entries.begin() + ptrdiff_t(i), entries.begin() + ptrdiff_t(kept));
    kept += i - next;
    next = i + 1;
  }
  if (next == from) return;
  std::move(entries.begin() + ptrdiff_t(next), entries.end(), entries.begin() + ptrdiff_t(kept));
  entries.resize(kept + (n - next));
  if (head == entries.size())
  {
    entries.clear();
    head = 0;
  }
  counted();
}

bool ScriptCbQueue::replaceEqual(ScriptCbBase *cb, const HSQOBJECT &value)
{
  const size_t n = entries.size();
  size_t first = find(value, head);
  // Only borrowing callbacks are eaten; an owning one may not be deleted on a worker thread.
  while (first < n && !entries[first].cb->borrows) first = find(value, first + 1);
  if (first == n) return false;
  logdbg("Squirrel CB duplicates eaten");
  ScriptCbBase *eaten = entries[first].cb;
  entries[first].cb = cb;
  eastl::vector<ScriptCbBase *> later;
  removeEqual(value, first + 1, true, "Squirrel CB duplicates eaten", later);
  delete eaten;
  for (ScriptCbBase *old : later) delete old;
  return true;
}

bool ScriptCbQueue::act()
{
  ScriptCbBase *cb;
  {
    Locked guard(lock);
    if (head == entries.size()) return false;
    cb = entries[head++].cb;
    if (head == entries.size())
    {
      entries.clear();
      head = 0;
    }
    counted();
  }
  cb->callSquirrel(*cb->getSqObject());
  delete cb;
  // The count as the lock last left it, callbacks pushed during the call included.
  return queued.load(std::memory_order_acquire) > 0;
}

void ScriptCbQueue::drop(const Sqrat::Object *owner)
{
  KOR_ASSERT(owner);
  if (!owner) return;
  Locked guard(lock);
  eastl::vector<ScriptCbBase *> dropped;
  removeEqual(owner->GetObject(), head, false, "Squirrel CB removed from queue due to its owner reset", dropped);
  // Deleted once the queue is consistent: a destructor may push.
  for (ScriptCbBase *cb : dropped) delete cb;
}

void ScriptCbQueue::clear()
{
  Locked guard(lock);
  deleteAll();
}

void ScriptCbQueue::shutdown()
{
  Locked guard(lock);
  active = false;
  deleteAll();
}

void ScriptCbQueue::activate()
{
  Locked guard(lock);
  active = true;
}

void ScriptCbQueue::deleteAll()
{
  eastl::vector<Entry> taken;
  taken.swap(entries);
  const size_t from = head;
  head = 0;
  counted();
  // A destructor may push: into the emptied queue, or refused when inactive.
  for (size_t i = from; i < taken.size(); i++) delete taken[i].cb;
}

SqThreadHolder::SqThreadHolder(const Sqrat::Object &o) : obj(std::make_unique<Sqrat::Object>(o))
{
  KOR_ASSERT(::is_main_thread());
}

SqThreadHolder::~SqThreadHolder()
{
  if (!obj || ::is_main_thread()) return;
  (new ScriptCbOwnerFree(obj))->queue();
}

void SqMainHolder::reset()
{
  KOR_ASSERT(::is_main_thread());
  if (!obj) return;
  cb_queue.drop(obj.get());
  obj.reset();
}

void SqMainHolder::reset(const Sqrat::Object &from, bool not_closure)
{
  KOR_ASSERT(::is_main_thread());
  KOR_ASSERTF(not_closure || from.GetType() == OT_CLOSURE, "not_closure || sq_isclosure(from.GetObject())");
  if (obj) cb_queue.drop(obj.get());
  // The new handle first: a reset to the value already held never lets it go.
  std::unique_ptr<Sqrat::Object> old = std::exchange(obj, std::make_unique<Sqrat::Object>(from));
}
