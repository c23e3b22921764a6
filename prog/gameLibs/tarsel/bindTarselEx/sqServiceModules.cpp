// The service modules that are not built yet, as empty tables, and the work-cycle module's table of VMs.
#include <bindTarselEx/sqServiceModules.h>

#include <debug/kor_assert.h>
#include <sqmodules.h>
#include <sqrat.h>

#include <map>
#include <mutex>
#include <utility>

namespace
{
struct VmEntry
{
  std::string name;
  bool flag = false;
};
// Guards workcycleVms; both the registration and the lookup hold it while they touch the map.
std::mutex vmsLock;
std::map<HSQUIRRELVM, VmEntry> workcycleVms;

void addEmptyModule(SqModules *modules, const char *name)
{
  KOR_ASSERT(modules);
  if (!modules) return;
  modules->addNativeModule(name, Sqrat::Table(modules->sqvm), nullptr);
}
} // namespace

namespace bindtarsel
{
void register_iso8601_time(SqModules *modules)
{
  addEmptyModule(modules, "korvo.iso8601");
}

void register_platform_module(SqModules *modules)
{
  addEmptyModule(modules, "platform");
}

void register_korvo_shell(SqModules *modules)
{
  addEmptyModule(modules, "korvo.shell");
}

void bind_korvo_workcycle(SqModules *modules, bool flag, const char *vm_name)
{
  addEmptyModule(modules, "korvo.workcycle");
  // addEmptyModule returns quietly on null, so the pointer is checked again before sqvm is read.
  if (!modules) return;
  std::lock_guard<std::mutex> g(vmsLock);
  // Binding the same VM again replaces its entry. A null or empty name is stored as "<unknown>".
  workcycleVms[modules->sqvm] = VmEntry{vm_name && *vm_name ? vm_name : "<unknown>", flag};
}

// Copies the entry out under the lock, so the caller holds no reference into the map. For an
// unregistered VM it returns false and leaves name and flag untouched.
bool workcycle_vm_entry(HSQUIRRELVM vm, std::string &name, bool &flag)
{
  std::lock_guard<std::mutex> g(vmsLock);
  auto it = workcycleVms.find(vm);
  if (it == workcycleVms.end()) return false;
  name = it->second.name;
  flag = it->second.flag;
  return true;
}
} // namespace bindtarsel
