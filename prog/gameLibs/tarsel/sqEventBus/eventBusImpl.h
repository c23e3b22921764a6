// The event bus state and records shared by the delivery core and the send and subscription code.
#pragma once

#include <tarsel/sqEventBus/sqEventBus.h>

#include <sqrat.h>

#include <osApiWrappers/kor_spinlock.h>

#include <json/value.h>
#include <rapidjson/document.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace sqeventbus
{
// A reader/writer lock of two words that prefers writers: a reader arriving while a writer waits stays out.
class SpinLockReadWriteLock
{
public:
  void lockWrite();
  void unlockWrite();
  void lockRead();
  void unlockRead();

private:
  static constexpr uint32_t WRITER_BIT = 0x40000000;
  // Bit 30 while a writer holds the lock; the lower 30 bits count the readers inside or entering.
  std::atomic<uint32_t> state{0};
  // Writers waiting or holding.
  std::atomic<uint32_t> writers{0};
};

// One subscription.
struct EvHandler
{
  Sqrat::Function func;
  bool oneHit = false;
  // Hashes of the accepted source names, sorted, unique; empty accepts every source.
  std::vector<uint32_t> allowedSources;
};

// One delivery to one handler, or (posted from another thread) one event whose handlers the pass chooses.
struct QueuedEvent
{
  Sqrat::Function handler;
  JsonVariant payload;
  int32_t hugeAllocThreshold = 0;
  // A post from another thread: no script value is touched there, so the name and the source hash travel instead.
  bool posted = false;
  uint32_t sourceHash = 0;
  std::string eventName;
};

struct BoundVm
{
  ProcessingMode processingMode = ProcessingMode::MANUAL_PUMP;
  bool freezeWrittenPayloads = false;
  bool freezeDeliveredPayloads = false;
  std::multimap<std::string, EvHandler, std::less<>> handlers;
  std::vector<QueuedEvent> pendingEvents;
  std::vector<QueuedEvent> deliveringEvents;
  SpinLockReadWriteLock handlersLock;
  OSSpinlock queueLock;
  // The thread that bound the VM and runs it.
  int64_t ownerThread = 0;
  // Raised by every change of handlers: a pass reuses one posted item's chosen handlers for the next while it holds.
  std::atomic<uint32_t> handlersVersion{0};
};

// 32-bit FNV-1 of a zero-terminated source name.
uint32_t source_hash(const char *source);

// A read hold of the bus lock; nested holds on one thread take the platform lock once.
class BusReadHold
{
public:
  BusReadHold();
  ~BusReadHold();
  BusReadHold(const BusReadHold &) = delete;
  BusReadHold &operator=(const BusReadHold &) = delete;
};

// Counts one send in progress, on all threads and on the calling one.
class SendScope
{
public:
  SendScope();
  ~SendScope();
  SendScope(const SendScope &) = delete;
  SendScope &operator=(const SendScope &) = delete;
};

// The record of a bound vm, or null; the caller holds the bus for reading.
BoundVm *find_bound(HSQUIRRELVM vm);
// Calls f(vm, bound) for every bound VM in binding order; the caller holds the bus for reading.
template <class F> void for_each_bound(F &&f);

// Puts vm on the bus (the delivery core's part of bind); the calling thread becomes the VM's thread.
bool bind_vm(HSQUIRRELVM vm, ProcessingMode mode, bool freeze_written_payloads, bool freeze_delivered_payloads);

bool has_listeners_in_vm(BoundVm &bound, const char *event_name, const char *source);
// The number of handlers of event_name that accept source.
size_t count_listeners_in_vm(BoundVm &bound, const char *event_name, uint32_t source_hash);
// Appends the accepting handlers of event_name to out (one-hit ones leave the table); true when out is not empty.
bool collect_handlers(BoundVm &bound, const char *event_name, const char *source, std::vector<Sqrat::Function> &out);
bool collect_handlers(BoundVm &bound, const char *event_name, uint32_t source_hash, std::vector<Sqrat::Function> &out);
// The name of f's closure, or "?".
std::string closure_name(const Sqrat::Function &f);
// Whether the calling thread runs bound's VM: only there may a send take references to its script values.
bool on_vm_thread(const BoundVm &bound);
// Adds a subscription under the handler table's write lock.
void add_handler(BoundVm &bound, const char *event_name, EvHandler &&handler);
// Appends items to pendingEvents under one hold of the queue lock, so that items sharing a payload stay together.
void push_events(BoundVm &bound, QueuedEvent *items, size_t count);
// One delivery pass; the caller holds the bus for reading.
void process_events_impl(HSQUIRRELVM vm, BoundVm &bound);
// The script value of a payload on vm, converted with hugeAllocThreshold in force when above 0.
Sqrat::Object json_to_tarsel(HSQUIRRELVM vm, const JsonVariant &payload, int hugeAllocThreshold);

struct VmEntry
{
  HSQUIRRELVM vm = nullptr;
  std::unique_ptr<BoundVm> bound;
};
struct VmsArray
{
  std::array<VmEntry, 4> entries;
  uint32_t count = 0;
};
extern VmsArray vms;
extern bool mtsafe_mode;
extern NativeEventHandler g_native_event_handler;

template <class F> void for_each_bound(F &&f)
{
  for (uint32_t i = 0; i < vms.count; i++) f(vms.entries[i].vm, *vms.entries[i].bound);
}
} // namespace sqeventbus
