// The event bus core: bindings, handler tables, double-buffered queues and the delivery pass.
#include "eventBusImpl.h"

#include <sqStackChecker.h>
#include <sqmem.h>
#include <tarsel_json/jsoncpp.h>
#include <tarsel_json/rapidjson.h>

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <osApiWrappers/kor_lockProfiler.h>
#include <osApiWrappers/kor_rwlock.h>
#include <osApiWrappers/kor_threadId.h>
#include <perfMon/kor_time.h>

#include <algorithm>
#include <immintrin.h>

namespace sqeventbus
{
VmsArray vms;
bool mtsafe_mode = false;
NativeEventHandler g_native_event_handler = nullptr;

namespace
{
OSReentrantReadWriteLock vmsLock;
std::atomic<int32_t> is_in_send{0};
// Read holds of the bus lock on this thread; the platform lock prefers writers, so only the outermost takes it.
thread_local int bus_read_depth = 0;
// Sends in progress on this thread: the ones unbind and clear_on_reload must not interrupt.
thread_local int sends_on_thread = 0;

// Waits until ready() holds: 8192 looks with a pause, then a yield after each look and 1 ms on every 1024th.
template <class Ready> void spin_wait(Ready ready, uint32_t token)
{
  const uint64_t start = lock_profile_ticks();
  int counter = 8192;
  while (!ready())
  {
    if (--counter > 0)
      _mm_pause();
    else if (counter == -1024)
    {
      sleep_usec(1000);
      counter = 0;
    }
    else
      sleep_usec(0);
  }
  lock_profile_wait(token, start, lock_profile_ticks());
}

// The entry index of vm, or vms.count.
uint32_t find_index(HSQUIRRELVM vm)
{
  uint32_t i = 0;
  while (i < vms.count && vms.entries[i].vm != vm) i++;
  return i;
}

bool accepts(const EvHandler &h, uint32_t hash)
{
  if (h.allowedSources.empty()) return true;
  auto it = std::lower_bound(h.allowedSources.begin(), h.allowedSources.end(), hash);
  return it != h.allowedSources.end() && *it == hash;
}

// True when vm is a thread of a bound VM's family (a coroutine).
bool is_thread_of_bound(HSQUIRRELVM vm)
{
  for (uint32_t i = 0; i < vms.count; i++)
    if (vms.entries[i].vm->_sharedstate == vm->_sharedstate) return true;
  return false;
}
} // namespace

std::string closure_name(const Sqrat::Function &f)
{
  HSQUIRRELVM vm = f.GetVM();
  std::string name = "?";
  sq_pushobj(vm, f.GetFunc());
  const SQChar *text = nullptr;
  if (SQ_SUCCEEDED(sq_getclosurename(vm, -1)))
  {
    if (SQ_SUCCEEDED(sq_getstring(vm, -1, &text)) && text) name = text;
    sq_poptop(vm);
  }
  sq_poptop(vm);
  return name;
}

void SpinLockReadWriteLock::lockWrite()
{
  writers.fetch_add(1, std::memory_order_acquire);
  for (;;)
  {
    uint32_t expected = 0;
    if (state.compare_exchange_weak(expected, WRITER_BIT, std::memory_order_acquire, std::memory_order_relaxed)) return;
    spin_wait([&] { return state.load(std::memory_order_relaxed) == 0; }, LOCK_PROFILE_WRITE);
  }
}

void SpinLockReadWriteLock::unlockWrite()
{
  state.fetch_and(~WRITER_BIT, std::memory_order_release);
  writers.fetch_sub(1, std::memory_order_release);
}

void SpinLockReadWriteLock::lockRead()
{
  if (writers.load(std::memory_order_acquire) != 0)
    spin_wait([&] { return writers.load(std::memory_order_acquire) == 0; }, LOCK_PROFILE_READ);
  if (state.fetch_add(1, std::memory_order_acquire) + 1 > WRITER_BIT - 1)
    spin_wait([&] { return state.load(std::memory_order_acquire) <= WRITER_BIT - 1; }, LOCK_PROFILE_READ);
}

void SpinLockReadWriteLock::unlockRead()
{
  state.fetch_sub(1, std::memory_order_release);
}

uint32_t source_hash(const char *source)
{
  uint32_t h = 2166136261u;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(source); *p; p++) h = (h * 16777619u) ^ *p;
  return h;
}

BusReadHold::BusReadHold()
{
  if (bus_read_depth++ == 0) vmsLock.lockRead();
}

BusReadHold::~BusReadHold()
{
  if (--bus_read_depth == 0) vmsLock.unlockRead();
}

SendScope::SendScope()
{
  sends_on_thread++;
  is_in_send.fetch_add(1, std::memory_order_acq_rel);
}

SendScope::~SendScope()
{
  is_in_send.fetch_sub(1, std::memory_order_acq_rel);
  sends_on_thread--;
}

BoundVm *find_bound(HSQUIRRELVM vm)
{
  uint32_t i = find_index(vm);
  return i < vms.count ? vms.entries[i].bound.get() : nullptr;
}

bool has_listeners_in_vm(BoundVm &bound, const char *event_name, const char *source)
{
  const uint32_t hash = source_hash(source);
  bound.handlersLock.lockRead();
  auto [it, end] = bound.handlers.equal_range(event_name);
  bool found = std::any_of(it, end, [&](const auto &kv) { return accepts(kv.second, hash); });
  bound.handlersLock.unlockRead();
  return found;
}

size_t count_listeners_in_vm(BoundVm &bound, const char *event_name, uint32_t hash)
{
  bound.handlersLock.lockRead();
  auto [it, end] = bound.handlers.equal_range(event_name);
  size_t n = size_t(std::count_if(it, end, [&](const auto &kv) { return accepts(kv.second, hash); }));
  bound.handlersLock.unlockRead();
  return n;
}

bool on_vm_thread(const BoundVm &bound)
{
  return bound.ownerThread == get_current_thread_id();
}

bool collect_handlers(BoundVm &bound, const char *event_name, const char *source, std::vector<Sqrat::Function> &out)
{
  return collect_handlers(bound, event_name, source_hash(source), out);
}

bool collect_handlers(BoundVm &bound, const char *event_name, uint32_t hash, std::vector<Sqrat::Function> &out)
{
  bound.handlersLock.lockWrite();
  auto [it, end] = bound.handlers.equal_range(event_name);
  while (it != end)
  {
    if (!accepts(it->second, hash))
    {
      ++it;
      continue;
    }
    out.push_back(it->second.func);
    if (!it->second.oneHit)
    {
      ++it;
      continue;
    }
    it = bound.handlers.erase(it);
    bound.handlersVersion.fetch_add(1, std::memory_order_relaxed);
  }
  bound.handlersLock.unlockWrite();
  return !out.empty();
}

void add_handler(BoundVm &bound, const char *event_name, EvHandler &&handler)
{
  bound.handlersLock.lockWrite();
  bound.handlers.emplace(event_name, std::move(handler));
  bound.handlersVersion.fetch_add(1, std::memory_order_relaxed);
  bound.handlersLock.unlockWrite();
}

void push_events(BoundVm &bound, QueuedEvent *items, size_t count)
{
  bound.queueLock.lock();
  for (size_t i = 0; i < count; i++) bound.pendingEvents.push_back(std::move(items[i]));
  bound.queueLock.unlock();
}

Sqrat::Object json_to_tarsel(HSQUIRRELVM vm, const JsonVariant &payload, int hugeAllocThreshold)
{
  if (const int64_t *distance = std::get_if<int64_t>(&payload))
  {
    const char *at = reinterpret_cast<const char *>(&payload) + *distance;
    return json_to_tarsel(vm, *reinterpret_cast<const JsonVariant *>(at), hugeAllocThreshold);
  }
  const int previous = hugeAllocThreshold > 0 ? sqmemtrace::set_huge_alloc_threshold(hugeAllocThreshold) : 0;
  Sqrat::Object result(HSQOBJECT{}, vm);
  if (const Json::Value *v = std::get_if<Json::Value>(&payload))
    result = jsoncpp_to_tarsel(vm, *v);
  else if (const rapidjson::Document *d = std::get_if<rapidjson::Document>(&payload))
    result = rapidjson_to_tarsel(vm, *d);
  else if (const Sqrat::Object *o = std::get_if<Sqrat::Object>(&payload))
    result = *o;
  else
    KOR_ASSERTF(false, "Unexpected JsonVariant type %d", int(payload.index()));
  if (hugeAllocThreshold > 0) sqmemtrace::set_huge_alloc_threshold(previous);
  return result;
}

void process_events_impl(HSQUIRRELVM vm, BoundVm &bound)
{
  SqStackChecker stackCheck(vm);
  SQ_CALL_HOOK hook = nullptr;
  if (bound.processingMode == ProcessingMode::CALL_HOOK) hook = sq_set_sq_call_hook(vm, nullptr);

  // Each pass takes the pending items into a batch of its own: a nested pass (a CALL_HOOK handler that sends) never
  // frees or re-delivers items of the running one. The idle buffer's storage is reused when no pass runs.
  std::vector<QueuedEvent> batch = std::move(bound.deliveringEvents);
  bound.deliveringEvents.clear();
  bound.queueLock.lock();
  batch.swap(bound.pendingEvents);
  bound.queueLock.unlock();

  auto deliver = [&](const Sqrat::Function &handler, const QueuedEvent &item)
  {
    Sqrat::Object value = json_to_tarsel(vm, item.payload, item.hugeAllocThreshold);
    if (bound.freezeDeliveredPayloads) value.GetObject()._flags |= SQOBJ_FLAG_IMMUTABLE;
    if (!handler.Execute(value))
      logerr("Subscriber %s call failed, target VM = %p", closure_name(handler).c_str(), (void *)handler.GetVM());
  };
  // The handlers chosen for the last posted item, reused for the next one of the same name and source while the
  // table is unchanged (no one-hit handler was taken, no subscription changed meanwhile).
  std::vector<Sqrat::Function> chosen;
  const QueuedEvent *chosenFor = nullptr;
  uint32_t chosenVersion = 0;
  for (QueuedEvent &item : batch)
  {
    if (item.posted)
    {
      // A post from another thread: its handlers are chosen now, on the VM's thread, each given its own value.
      const uint32_t version = bound.handlersVersion.load(std::memory_order_relaxed);
      if (!chosenFor || chosenVersion != version || chosenFor->sourceHash != item.sourceHash ||
          chosenFor->eventName != item.eventName)
      {
        chosen.clear();
        collect_handlers(bound, item.eventName.c_str(), item.sourceHash, chosen);
        chosenFor = &item;
        chosenVersion = version;
      }
      for (const Sqrat::Function &handler : chosen) deliver(handler, item);
      continue;
    }
    if (!item.handler.GetVM()) continue;
    Sqrat::Function handler = std::move(item.handler);
    deliver(handler, item);
  }

  chosen.clear();
  batch.clear();
  if (bound.deliveringEvents.capacity() == 0) bound.deliveringEvents = std::move(batch);
  if (hook) sq_set_sq_call_hook(vm, hook);
}

bool bind_vm(HSQUIRRELVM vm, ProcessingMode mode, bool freeze_written_payloads, bool freeze_delivered_payloads)
{
  // The write hold would wait forever for this thread's own read hold.
  if (!KOR_VERIFY(bus_read_depth == 0)) return false;
  vmsLock.lockWrite();
  // A fifth entry would write past the array: refused, the bus left as it was.
  bool ok = KOR_VERIFY(vms.count < vms.entries.size()) && KOR_VERIFY(find_index(vm) == vms.count);
  if (ok && mode == ProcessingMode::CALL_HOOK)
  {
    SQ_CALL_HOOK old = sq_set_sq_call_hook(vm, sq_call_hook);
    ok = old == nullptr;
    KOR_ASSERTF(ok, "sq_set_sq_call_hook(vm, sq_call_hook) == nullptr");
    if (!ok) sq_set_sq_call_hook(vm, old);
  }
  if (ok)
  {
    VmEntry &entry = vms.entries[vms.count++];
    entry.vm = vm;
    entry.bound = std::make_unique<BoundVm>();
    entry.bound->processingMode = mode;
    entry.bound->freezeWrittenPayloads = freeze_written_payloads;
    entry.bound->freezeDeliveredPayloads = freeze_delivered_payloads;
    entry.bound->ownerThread = get_current_thread_id();
  }
  vmsLock.unlockWrite();
  return ok;
}

void unbind(HSQUIRRELVM vm)
{
  // The write hold would wait forever for this thread's own read hold (an unbind from a handler).
  if (!KOR_VERIFY(bus_read_depth == 0)) return;
  vmsLock.lockWrite();
  // Only sends on this thread are a misuse; posts from other threads wait for the lock and then find vm gone.
  KOR_ASSERTF(sends_on_thread == 0, "!interlocked_acquire_load(is_in_send)");
  SQ_CALL_HOOK hook = sq_set_sq_call_hook(vm, nullptr);
  KOR_ASSERTF(hook == sq_call_hook || hook == nullptr, "hook == sq_call_hook || hook == nullptr");
  uint32_t i = find_index(vm);
  if (i < vms.count)
  {
    vms.entries[i].bound.reset();
    for (; i + 1 < vms.count; i++) vms.entries[i] = std::move(vms.entries[i + 1]);
    vms.entries[i] = VmEntry{};
    vms.count--;
  }
  vmsLock.unlockWrite();
}

void process_events(HSQUIRRELVM vm)
{
  BusReadHold hold;
  BoundVm *bound = find_bound(vm);
  KOR_ASSERTF(bound, "VM is not bound");
  if (!bound) return;
  KOR_ASSERTF(bound->processingMode == ProcessingMode::MANUAL_PUMP,
              "vmData.processingMode == ProcessingMode::MANUAL_PUMP");
  if (bound->processingMode != ProcessingMode::MANUAL_PUMP) return;
  process_events_impl(vm, *bound);
}

bool has_pending_events(HSQUIRRELVM vm)
{
  BusReadHold hold;
  BoundVm *bound = find_bound(vm);
  if (!bound) return false;
  bound->queueLock.lock();
  const bool pending = !bound->pendingEvents.empty();
  bound->queueLock.unlock();
  return pending;
}

void flush_events()
{
  BusReadHold hold;
  for_each_bound([](HSQUIRRELVM vm, BoundVm &bound) { process_events_impl(vm, bound); });
}

void clear_on_reload(HSQUIRRELVM vm)
{
  BusReadHold hold;
  KOR_ASSERTF(sends_on_thread == 0, "!interlocked_acquire_load(is_in_send)");
  BoundVm *bound = find_bound(vm);
  if (!bound) return;
  bound->handlersLock.lockWrite();
  bound->handlers.clear();
  bound->handlersVersion.fetch_add(1, std::memory_order_relaxed);
  bound->handlersLock.unlockWrite();
}

void set_mtsafe_mode(bool on)
{
  mtsafe_mode = on;
}

void sq_call_hook(HSQUIRRELVM vm, SQInteger, SQBool, SQBool)
{
  BusReadHold hold;
  if (BoundVm *bound = find_bound(vm)) return process_events_impl(vm, *bound);
  // No delivery into a coroutine thread of a bound VM.
  KOR_ASSERTF(is_thread_of_bound(vm), "VM is not bound");
}
} // namespace sqeventbus
