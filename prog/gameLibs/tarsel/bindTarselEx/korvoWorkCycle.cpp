// The script module "korvo.workcycle": per-VM records of deferred calls and timers in an address-sorted vector.
#include <bindTarselEx/korvoWorkCycle.h>

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <generic/kor_vector.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_threadId.h>
#include <perfMon/kor_profiler.h>
#include <perfMon/kor_time.h>
#include <sqmodules.h>
#include <sqrat.h>
#include <util/kor_delayedAction.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace bindtarsel
{
// Lets scripts postpone function calls and run timers, with a separate record for each VM. Script
// functions add to a VM's record; a pass, started by the frame update or by the idle cycle, runs
// the deferred calls first and then the timers that are due. The records live in one global list
// without a lock, so binding on another thread hands the registration to a delayed action.
// Handlers may change or remove records while they run, so work is moved or copied out before any
// call and the record is looked up again afterwards. Cleanup has to happen while the VM is still
// open, as the records hold references into it.
struct Timer
{
  // Seconds between firings; 0 or less marks a timer that is removed once it has fired.
  float interval = 0;
  // Seconds until the next firing; the timer is due when this reaches 0 or less.
  float timeLeft = 0;
  // The id given by the script, or the handler itself when none was given. set_timer() keeps it
  // unique within a VM.
  Sqrat::Object id;
  Sqrat::Function handler;
};

struct VmData
{
  std::string name;
  bool updateInIdleCycle = false;
  std::vector<Sqrat::Function> deferredCalls;
  std::vector<Timer> timers;
  // Clock value of the last update; 0 means none yet, so the first update only records the time.
  uint32_t lastUpdateMsec = 0;

  ~VmData()
  {
    if (!name.empty())
      logdbg("workcycle VmData::dtor(%p), name = '%s', %d deferred calls, %d timers", this, name.c_str(),
             int(deferredCalls.size()), int(timers.size()));
  }
  // Forgets every stored reference without calling into the VM (whose machine may be gone).
  void abandon()
  {
    // Constructing an empty object over the old one skips the old destructor, which would release
    // its reference through the VM. The clear() calls below then destroy only empty objects.
    for (Sqrat::Function &f : deferredCalls) new (&f) Sqrat::Function();
    for (Timer &t : timers)
    {
      new (&t.id) Sqrat::Object();
      new (&t.handler) Sqrat::Function();
    }
    deferredCalls.clear();
    timers.clear();
    // An empty name also keeps the destructor from logging.
    name.clear();
  }
};
} // namespace bindtarsel

namespace
{
using bindtarsel::Timer;
using bindtarsel::VmData;

struct VmEntry
{
  HSQUIRRELVM vm;
  std::unique_ptr<VmData> data;
};

// The records, sorted by VM address. At process exit the VMs are gone, so what is left is dropped unreleased.
struct VmList
{
  std::vector<VmEntry> entries;
  ~VmList()
  {
    for (VmEntry &e : entries) e.data->abandon();
  }
};
VmList vms;

std::atomic<bool> perform_cycle_actions_registered{false};

int default_clock()
{
  return get_time_msec();
}
int (*clock_msec)() = default_clock;

std::vector<VmEntry>::iterator lower(HSQUIRRELVM vm)
{
  // Gives the insertion point when vm has no entry, so callers must compare it->vm before using
  // the result.
  return std::lower_bound(vms.entries.begin(), vms.entries.end(), vm,
                          [](const VmEntry &e, HSQUIRRELVM key) { return e.vm < key; });
}

// The pointer survives insertions, as each record has its own allocation, but not
// cleanup_korvo_workcycle_module(). Look the record up again after running script code.
VmData *find_record(HSQUIRRELVM vm)
{
  auto it = lower(vm);
  return it != vms.entries.end() && it->vm == vm ? it->data.get() : nullptr;
}

void register_vm(HSQUIRRELVM vm, bool updateInIdleCycle, const std::string &name)
{
  auto it = lower(vm);
  // Binding the same VM again keeps its queued calls and timers and changes only the flag and the
  // name.
  if (it == vms.entries.end() || it->vm != vm) it = vms.entries.insert(it, VmEntry{vm, std::make_unique<VmData>()});
  it->data->updateInIdleCycle = updateInIdleCycle;
  it->data->name = name;
}

// The registration of a VM bound on another thread, performed on the main thread.
class RegisterVmAction final : public DelayedAction
{
public:
  RegisterVmAction(HSQUIRRELVM vm, bool flag, std::string name) : vm(vm), flag(flag), name(std::move(name)) {}
  void performAction() override { register_vm(vm, flag, name); }

private:
  HSQUIRRELVM vm;
  bool flag;
  std::string name;
};

void ensure_idle_hook()
{
  // exchange() returns the previous value, so exactly one caller registers the hook, even when
  // threads race.
  if (perform_cycle_actions_registered.exchange(true)) return;
  register_regular_action_to_idle_cycle(bindtarsel::perform_cycle_actions, nullptr);
}

// A stored function with a null environment.
Sqrat::Function stored_function(HSQUIRRELVM vm, SQInteger idx)
{
  HSQOBJECT fn, env{};
  sq_getstackobj(vm, idx, &fn);
  return Sqrat::Function(vm, env, fn);
}

// Calls f with its environment as this and no arguments; a failure also names the function through the error print.
void call_stored(HSQUIRRELVM vm, const Sqrat::Function &f)
{
  const SQInteger top = sq_gettop(vm);
  sq_pushobj(vm, f.GetFunc());
  sq_pushobj(vm, f.GetEnv());
  // Errors go to the VM's error handler and don't reach the caller, so one failing function
  // doesn't stop those after it.
  if (SQ_FAILED(sq_call(vm, 1, SQFalse, SQTrue)))
  {
    SQPRINTFUNCTION print_error = sq_geterrorfunc(vm);
    const SQChar *name = nullptr;
    sq_pushobj(vm, f.GetFunc());
    if (print_error && SQ_SUCCEEDED(sq_getclosurename(vm, -1)) && SQ_SUCCEEDED(sq_getstring(vm, -1, &name)))
      print_error(vm, "Failed to call squirrel function %s\n", name);
  }
  // Drops whatever the call and the error branch left, so the stack is the same height on each
  // path.
  sq_settop(vm, top);
}

// The handlers of one timer update: 8 inline, the rest on midmem.
class FiringList
{
public:
  // Stores a copy with its own reference, so a handler stays alive even if its timer is erased
  // before or during the call.
  void push(const Sqrat::Function &f)
  {
    if (count < INLINE)
      inlined[count++] = f;
    else
      more.push_back(f);
  }
  template <typename Fn> void each(Fn fn)
  {
    for (uint32_t i = 0; i < count; i++) fn(inlined[i]);
    for (const Sqrat::Function &f : more) fn(f);
  }

private:
  static constexpr uint32_t INLINE = 8;
  Sqrat::Function inlined[INLINE];
  uint32_t count = 0;
  kor::Vector<Sqrat::Function> more{kor::MemPtrAllocator(midmem)};
};

void update_timers(HSQUIRRELVM vm)
{
  VmData *d = find_record(vm);
  if (!d) return;
  const uint32_t now = uint32_t(clock_msec());
  // Passes without timers refresh the time too, so a timer added after a quiet spell isn't charged
  // for that spell.
  if (d->lastUpdateMsec == 0 || d->timers.empty())
  {
    d->lastUpdateMsec = now;
    return;
  }
  // Unsigned subtraction survives the clock's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms, so dt is
  // 0.032.
  const float dt = float(int32_t(now - d->lastUpdateMsec)) * 0.001f;
  // Due handlers are collected first, because calling them inside the loop could add or erase
  // timers and invalidate the iteration.
  FiringList firing;
  for (Timer &t : d->timers)
  {
    t.timeLeft -= dt;
    if (t.timeLeft > 0) continue;
    if (!t.handler.IsNull()) firing.push(t.handler);
    // Starts a full interval again and drops the overshoot: with interval 0.1 and dt 0.35 the
    // timer fires once, not three times.
    if (t.interval > 0) t.timeLeft = t.interval;
  }
  // Expired timers go before their handlers run, so a handler can set a timer with the same id
  // without a duplicate error. Counting down keeps the remaining indexes valid after an erase.
  for (size_t i = d->timers.size(); i-- > 0;)
    if (d->timers[i].interval <= 0 && d->timers[i].timeLeft <= 0) d->timers.erase(d->timers.begin() + i);
  firing.each([vm](const Sqrat::Function &f) { call_stored(vm, f); });
  // A handler may have removed the record.
  if ((d = find_record(vm)) != nullptr) d->lastUpdateMsec = now;
}

void run_pass(HSQUIRRELVM vm)
{
  VmData *d = find_record(vm);
  if (!d) return;
  // With the queue moved out, a function that defers another one, or itself, adds it for the next
  // pass instead of extending this one. d isn't used after the calls, since they may remove the
  // record.
  std::vector<Sqrat::Function> calls = std::move(d->deferredCalls);
  d->deferredCalls.clear();
  for (const Sqrat::Function &f : calls) call_stored(vm, f);
  calls.clear();
  update_timers(vm);
}

SQInteger queue_deferred(HSQUIRRELVM vm, bool once)
{
  SQInteger nparams = 0, nfree = 0;
  if (SQ_FAILED(sq_getclosureinfo(vm, 2, &nparams, &nfree))) return SQ_ERROR;
  // The count includes this, so 1 means a function without arguments.
  if (nparams > 1) return sq_throwerror(vm, "Deferred function must not require arguments");
  ensure_idle_hook();
  VmData *d = find_record(vm);
  if (!d) return sq_throwerror(vm, "VM is not registered");
  HSQOBJECT fn;
  sq_getstackobj(vm, 2, &fn);
  // A function already waiting is skipped without an error. Once a pass has taken the queue it can
  // be queued again, even from within its own call.
  if (once)
    for (const Sqrat::Function &f : d->deferredCalls)
      if (sq_direct_is_equal(vm, &f.GetFunc(), &fn)) return 0;
  d->deferredCalls.push_back(stored_function(vm, 2));
  return 0;
}

SQInteger script_defer(HSQUIRRELVM vm)
{
  return queue_deferred(vm, false);
}

SQInteger script_defer_once(HSQUIRRELVM vm)
{
  return queue_deferred(vm, true);
}

SQInteger set_timer(HSQUIRRELVM vm, bool repeating, bool reset)
{
  ensure_idle_hook();
  VmData *d = find_record(vm);
  if (!d) return sq_throwerror(vm, "VM is not registered");
  SQFloat delay = 0;
  sq_getfloat(vm, 2, &delay);
  // Position 2 is the delay, 3 the handler and 4 the optional id; without an id the handler
  // identifies the timer.
  const SQInteger idIdx = sq_gettop(vm) >= 4 ? 4 : 3;
  if (idIdx == 4 && sq_gettype(vm, 4) == OT_NULL) return sq_throwerror(vm, "Cannot use null as timer id");
  HSQOBJECT id;
  sq_getstackobj(vm, idIdx, &id);
  auto it = std::find_if(d->timers.begin(), d->timers.end(),
                         [&](const Timer &t) { return sq_direct_is_equal(vm, &t.id.GetObject(), &id); });
  // setTimeout and setInterval refuse an id in use, while resetTimeout overwrites that timer in
  // place. The checks come before emplace_back(), so a refused call leaves no half-filled timer.
  if (it != d->timers.end() && !reset) return sq_throwerror(vm, "Duplicate timer id");
  Timer &t = it != d->timers.end() ? *it : d->timers.emplace_back();
  t.id = Sqrat::Object(id, vm);
  t.interval = repeating ? float(delay) : 0.f;
  t.timeLeft = float(delay);
  t.handler = stored_function(vm, 3);
  // Returns the id, which the script can pass to clearTimer.
  sq_push(vm, idIdx);
  return 1;
}

SQInteger script_set_timeout(HSQUIRRELVM vm)
{
  return set_timer(vm, false, false);
}

SQInteger script_reset_timeout(HSQUIRRELVM vm)
{
  return set_timer(vm, false, true);
}

SQInteger script_set_interval(HSQUIRRELVM vm)
{
  return set_timer(vm, true, false);
}

SQInteger script_clear_timer(HSQUIRRELVM vm)
{
  VmData *d = find_record(vm);
  // Clearing is lenient: an unregistered VM or an unknown id simply does nothing.
  if (!d) return 0;
  HSQOBJECT id;
  sq_getstackobj(vm, 2, &id);
  for (size_t i = d->timers.size(); i-- > 0;)
    if (sq_direct_is_equal(vm, &d->timers[i].id.GetObject(), &id))
    {
      d->timers.erase(d->timers.begin() + i);
      break;
    }
  return 0;
}

SQInteger script_sleep(HSQUIRRELVM vm)
{
  if (!Sqrat::vargs::check_var_types<int>(vm, 2)) return SQ_ERROR;
  SQInteger ms = 0;
  // A float is truncated, so 2.9 sleeps for 2 ms. The calling thread is blocked for that time, and
  // no pass can run on it.
  if (sq_gettype(vm, 2) == OT_FLOAT)
  {
    SQFloat f = 0;
    sq_getfloat(vm, 2, &f);
    ms = SQInteger(f);
  }
  else
    sq_getinteger(vm, 2, &ms);
  sleep_msec(int(ms));
  return 0;
}
} // namespace

namespace bindtarsel
{
void bind_korvo_workcycle(SqModules *modules, bool updateInIdleCycle, const char *name)
{
  KOR_ASSERT(modules);
  if (!modules) return;
  HSQUIRRELVM vm = modules->sqvm;
  Sqrat::Table exports(vm);
  exports.SquirrelFunc("defer", &script_defer, 2, ".c");
  exports.SquirrelFunc("deferOnce", &script_defer_once, 2, ".c");
  // Means this plus at least two arguments. The mask covers only the delay and the handler, so a
  // fourth value of any type gets through, and set_timer() itself rejects a null id.
  exports.SquirrelFunc("setTimeout", &script_set_timeout, -3, ".nc");
  exports.SquirrelFunc("resetTimeout", &script_reset_timeout, -3, ".nc");
  exports.SquirrelFunc("setInterval", &script_set_interval, -3, ".nc");
  exports.SquirrelFunc("clearTimer", &script_clear_timer, 2, nullptr);
  exports.SquirrelFunc("sleep", &script_sleep, 2, nullptr);
  modules->addNativeModule("korvo.workcycle", exports, nullptr);

  std::string recordName = name && *name ? name : "<unknown>";
  // On another thread the record appears only once the delayed action has run; until then defer
  // and the timer setters raise "VM is not registered".
  if (is_main_thread())
    register_vm(vm, updateInIdleCycle, recordName);
  else
    add_delayed_action(new RegisterVmAction(vm, updateInIdleCycle, std::move(recordName)));
}

// Runs a pass whatever updateInIdleCycle says; that flag matters only to perform_cycle_actions().
void korvo_workcycle_frame_update(HSQUIRRELVM vm)
{
  run_pass(vm);
}

void korvo_workcycle_skip_update(HSQUIRRELVM vm)
{
  // Moves the reference time forward without touching timeLeft, so the time since the last update
  // is never charged to the timers.
  if (VmData *d = find_record(vm)) d->lastUpdateMsec = uint32_t(clock_msec());
}

void clear_workcycle_actions(HSQUIRRELVM vm)
{
  VmData *d = find_record(vm);
  if (!d) return;
  // Moved into locals and released on return, so anything that runs during the release finds the
  // record already empty.
  std::vector<Sqrat::Function> calls = std::move(d->deferredCalls);
  std::vector<Timer> timers = std::move(d->timers);
  d->deferredCalls.clear();
  d->timers.clear();
}

void cleanup_korvo_workcycle_module(HSQUIRRELVM vm)
{
  auto it = lower(vm);
  if (it == vms.entries.end() || it->vm != vm) return;
  // The entry leaves the list before the record is destroyed, so a lookup during the release finds
  // nothing instead of a half-destroyed record.
  std::unique_ptr<VmData> record = std::move(it->data);
  vms.entries.erase(it);
}

void perform_cycle_actions(void *)
{
  static const uint32_t description = ko_profiler::add_description(__FILE__, __LINE__, 0, "sq_cycle_actions", 0);
  ko_profiler::ThreadStorage *storage = nullptr;
  ko_profiler::EventData *event = ko_profiler::start_event(description, storage);
  // The records may change while script code runs, so each VM is looked up again.
  std::vector<HSQUIRRELVM> order;
  order.reserve(vms.entries.size());
  for (const VmEntry &e : vms.entries) order.push_back(e.vm);
  for (HSQUIRRELVM vm : order)
    if (VmData *d = find_record(vm); d && d->updateInIdleCycle) run_pass(vm);
  if (event && storage) ko_profiler::end_event(*event, *storage);
}

void workcycle_set_clock(int (*clock)())
{
  clock_msec = clock ? clock : default_clock;
}

bool workcycle_idle_hook_registered()
{
  return perform_cycle_actions_registered.load();
}
} // namespace bindtarsel
