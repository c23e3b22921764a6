// The event bus: named events delivered to script handlers in up to four bound script VMs.
#pragma once

#include <squirrel.h>

#include <cstdint>

namespace sqeventbus
{
// How queued deliveries reach a bound VM.
enum class ProcessingMode : uint8_t
{
  CALL_HOOK = 0,   // by the VM's call hook, whenever native code calls into the VM
  MANUAL_PUMP = 1, // when the host calls process_events
};

// Binds vm under id; false (and a programming-error report) when all four entries are used, vm is already bound,
// or the calling thread holds the bus for reading (a handler, a send).
bool bind(HSQUIRRELVM vm, const char *id, ProcessingMode mode, bool freeze_written_payloads,
          bool freeze_delivered_payloads);
// Ends vm's binding: its queued items are dropped undelivered and its handlers released. Refused from a handler.
void unbind(HSQUIRRELVM vm);
// One delivery pass for a bound MANUAL_PUMP vm.
void process_events(HSQUIRRELVM vm);
// One delivery pass for every bound VM, in binding order, on the calling thread.
void flush_events();
// Removes every subscription of vm; queued items are still delivered to the handlers they were queued for.
void clear_on_reload(HSQUIRRELVM vm);
// Script sends between VMs travel as documents instead of direct copies while on.
void set_mtsafe_mode(bool on);
// The call hook of CALL_HOOK VMs: a delivery pass for a bound vm; nothing for a coroutine thread of one.
void sq_call_hook(HSQUIRRELVM vm, SQInteger nparams, SQBool retval, SQBool raiseerror);
} // namespace sqeventbus
