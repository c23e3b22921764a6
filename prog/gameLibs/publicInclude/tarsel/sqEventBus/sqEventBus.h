// The event bus: named events delivered to script handlers in up to four bound script VMs, the script module
// "eventbus", and the native sends that any thread may make.
#pragma once

#include <sqrat.h>

#include <eastl/fixed_function.h>

#include <json/value.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <variant>

class SqModules;

namespace sqeventbus
{
// How queued deliveries reach a bound VM.
enum class ProcessingMode : uint8_t
{
  CALL_HOOK = 0,   // by the VM's call hook, whenever native code calls into the VM
  MANUAL_PUMP = 1, // when the host calls process_events
};

// A queued payload: empty, jsoncpp, RapidJSON, the byte distance from this payload to an earlier one of the same
// send in the same buffer, or a script value already in the target VM.
using JsonVariant = std::variant<std::monostate, Json::Value, rapidjson::Document, int64_t, Sqrat::Object>;

// Called on the posting thread before any VM is looked at; the payload lives only during the call.
using NativeEventHandler = void (*)(const char *event_name, const JsonVariant &payload, const char *source, bool);

// The source and the huge-allocation threshold (0: none) of send_event_ex.
struct EventParams
{
  const char *source = "native";
  int32_t hugeAllocThreshold = 0;
};

struct Value;
// One slot of the table a Value holds; assigning sets it.
struct SlotRef
{
  Value &val;
  const char *key;
  template <class T> SlotRef &operator=(const T &value);
};
// The payload table that write_event_main_thread's fill writes in one listening VM.
struct Value
{
  Sqrat::Object obj;
  SlotRef operator[](const char *key) { return SlotRef{*this, key}; }
};

// Binds the VM of modules under id and registers the module "eventbus" there; false (and a programming-error
// report) when all four entries are used, the VM is already bound or has a call hook, or the calling thread holds
// the bus for reading (a handler, a send). The calling thread becomes the VM's thread.
bool bind(SqModules *modules, const char *id, ProcessingMode mode, bool freeze_written_payloads,
          bool freeze_delivered_payloads);
// Ends vm's binding: its queued items are dropped undelivered and its handlers released. Refused from a handler.
void unbind(HSQUIRRELVM vm);
// One delivery pass for a bound MANUAL_PUMP vm.
void process_events(HSQUIRRELVM vm);
// Whether vm is bound and has items waiting for its next pass.
bool has_pending_events(HSQUIRRELVM vm);
// One delivery pass for every bound VM, in binding order, on the calling thread.
void flush_events();
// Removes every subscription of vm; items queued on its thread are still delivered to the handlers they were
// queued for.
void clear_on_reload(HSQUIRRELVM vm);
// Script sends between VMs travel as documents instead of direct copies while on.
void set_mtsafe_mode(bool on);
// The call hook of CALL_HOOK VMs: a delivery pass for a bound vm; nothing for a coroutine thread of one.
void sq_call_hook(HSQUIRRELVM vm, SQInteger nparams, SQBool retval, SQBool raiseerror);

// Sets (or clears, with null) the native handler; call it before events are posted.
void set_native_event_handler(NativeEventHandler handler);
// Whether any bound VM has a handler of event_name that accepts source. Any thread.
bool has_listeners(const char *event_name, const char *source);

// Native sends, from any thread. On a VM's own thread the handlers are chosen at once (one-hit ones leave the
// table); from any other thread only the name, the source and the payload are queued, and the VM's next pass
// chooses the handlers. Nothing runs in a VM during a send.
// A copied jsoncpp payload.
void send_event(const char *event_name, const Json::Value &payload, const char *source);
// A jsoncpp payload that may be moved into its first receiver.
void send_event(const char *event_name, Json::Value &&payload, const char *source);
// A null payload.
void send_event(const char *event_name, const char *source);
// A copied RapidJSON payload.
void send_event(const char *event_name, const rapidjson::Document &payload, const char *source);
// A RapidJSON payload, moved when exactly one handler receives it, with params' source and threshold.
void send_event_ex(const char *event_name, rapidjson::Document &&payload, const EventParams &params);
// Main thread only: the payload is a table that fill writes in each VM with accepting handlers (fill is not called
// when there is none).
void write_event_main_thread(const char *event_name, const eastl::fixed_function<64, void(Value &)> &fill,
                             const char *source);

// Sets slot key of val's table (a programming error unless it holds a table).
void set_slot(Value &val, const char *key, const Sqrat::Object &value);

template <class T> SlotRef &SlotRef::operator=(const T &value)
{
  set_slot(val, key, Sqrat::Object(val.obj.GetVM(), value));
  return *this;
}
} // namespace sqeventbus
