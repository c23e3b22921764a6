// The event bus's two faces: bind with the script module "eventbus", and the native sends of any thread.
#include "eventBusImpl.h"

#include <sqCrossCall/sqCrossCall.h>
#include <sqmodules.h>
#include <sqstdaux.h>
#include <tarsel_json/jsoncpp.h>
#include <tarsel_json/rapidjson.h>

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <osApiWrappers/kor_threadId.h>

#include <algorithm>
#include <optional>
#include <stdio.h>
#include <string.h>

namespace sqeventbus
{
namespace
{
const char *string_at(HSQUIRRELVM vm, SQInteger idx)
{
  const SQChar *s = nullptr;
  return SQ_SUCCEEDED(sq_getstring(vm, idx, &s)) && s ? s : "";
}

bool same_object(const HSQOBJECT &a, const HSQOBJECT &b)
{
  return a._type == b._type && a._unVal.pRefCounted == b._unVal.pRefCounted;
}

// The source filter argument at idx, when given: hashes sorted and unique, empty for all sources. Raises the
// script error of a bad filter before anything is inserted.
SQRESULT read_filter(HSQUIRRELVM vm, SQInteger idx, std::vector<uint32_t> &out)
{
  if (sq_gettop(vm) < idx) return SQ_OK;
  if (sq_gettype(vm, idx) == OT_STRING)
  {
    const char *name = string_at(vm, idx);
    if (strcmp(name, "*") != 0) out.push_back(source_hash(name));
    return SQ_OK;
  }
  const SQInteger n = sq_getsize(vm, idx);
  if (n == 0) return sq_throwerror(vm, "Empty filters array");
  for (SQInteger i = 0; i < n; i++)
  {
    sq_pushinteger(vm, i);
    sq_rawget(vm, idx);
    const bool isString = sq_gettype(vm, -1) == OT_STRING;
    if (isString) out.push_back(source_hash(string_at(vm, -1)));
    sq_poptop(vm);
    if (!isString) return sq_throwerror(vm, "Source name must be a string");
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return SQ_OK;
}

SQInteger subscribe_impl(HSQUIRRELVM vm, bool one_hit)
{
  const char *name = string_at(vm, 2);
  HSQOBJECT closure;
  sq_getstackobj(vm, 3, &closure);
  EvHandler handler{Sqrat::Function(vm, HSQOBJECT{}, closure), one_hit, {}};
  // A rejected filter leaves the table unchanged.
  if (SQ_FAILED(read_filter(vm, 4, handler.allowedSources))) return SQ_ERROR;

  BusReadHold hold;
  BoundVm *bound = find_bound(vm);
  KOR_ASSERTF(bound, "itv != vms.end()");
  if (!bound) return 0;
  bound->handlersLock.lockWrite();
  auto [it, end] = bound->handlers.equal_range(name);
  const bool present = std::any_of(it, end,
                                   [&](const auto &kv)
                                   {
                                     const Sqrat::Function &f = kv.second.func;
                                     return f.GetVM() == vm && same_object(f.GetFunc(), closure);
                                   });
  if (!present)
  {
    bound->handlers.emplace(name, std::move(handler));
    bound->handlersVersion.fetch_add(1, std::memory_order_relaxed);
  }
  bound->handlersLock.unlockWrite();
  sq_pushbool(vm, !present);
  return 1;
}

SQInteger api_subscribe(HSQUIRRELVM vm)
{
  return subscribe_impl(vm, false);
}

SQInteger api_subscribe_onehit(HSQUIRRELVM vm)
{
  return subscribe_impl(vm, true);
}

SQInteger api_unsubscribe(HSQUIRRELVM vm)
{
  const char *name = string_at(vm, 2);
  HSQOBJECT closure;
  sq_getstackobj(vm, 3, &closure);
  BusReadHold hold;
  BoundVm *bound = find_bound(vm);
  Sqrat::Function removed;
  if (bound)
  {
    bound->handlersLock.lockWrite();
    auto [it, end] = bound->handlers.equal_range(name);
    it = std::find_if(it, end,
                      [&](const auto &kv)
                      { return kv.second.func.GetVM() == vm && same_object(kv.second.func.GetFunc(), closure); });
    if (it != end)
    {
      removed = std::move(it->second.func);
      bound->handlers.erase(it);
      bound->handlersVersion.fetch_add(1, std::memory_order_relaxed);
    }
    bound->handlersLock.unlockWrite();
  }
  sq_pushbool(vm, removed.GetVM() != nullptr);
  return 1;
}

// Raises in vm a table of errMsg = message and payload = the value at payload_idx (null when 0).
SQInteger throw_send_error(HSQUIRRELVM vm, const char *message, SQInteger payload_idx)
{
  sq_newtable(vm);
  sq_pushstring(vm, "errMsg", -1);
  sq_pushstring(vm, message, -1);
  sq_newslot(vm, -3, SQFalse);
  sq_pushstring(vm, "payload", -1);
  if (payload_idx)
    sq_push(vm, payload_idx);
  else
    sq_pushnull(vm);
  sq_newslot(vm, -3, SQFalse);
  return sq_throwobject(vm);
}

rapidjson::Document copy_document(const rapidjson::Document &doc)
{
  rapidjson::Document copy;
  copy.CopyFrom(doc, copy.GetAllocator());
  return copy;
}

// An event posted for a VM run by another thread: its pass chooses the handlers.
QueuedEvent posted_item(const char *event_name, uint32_t hash, JsonVariant &&payload, int32_t threshold)
{
  QueuedEvent item;
  item.payload = std::move(payload);
  item.hugeAllocThreshold = threshold;
  item.posted = true;
  item.sourceHash = hash;
  item.eventName = event_name;
  return item;
}

// One script send from vm in progress: the event, the payload argument (0: none) and its document, made at most
// once, the count of handlers reached, and the handler and item lists reused from one VM to the next.
struct ScriptSend
{
  HSQUIRRELVM vm;
  const char *eventName;
  SQInteger payloadIdx;
  uint32_t hash;
  bool hooked;
  SQInteger count = 0;
  std::optional<rapidjson::Document> doc;
  std::vector<Sqrat::Function> handlers;
  std::vector<QueuedEvent> items;

  ScriptSend(HSQUIRRELVM vm, const char *eventName, SQInteger payloadIdx, uint32_t hash, bool hooked)
      : vm(vm), eventName(eventName), payloadIdx(payloadIdx), hash(hash), hooked(hooked)
  {
  }

  // The payload as a document: one conversion per send.
  const rapidjson::Document &document()
  {
    if (!doc)
    {
      HSQOBJECT o{};
      if (payloadIdx) sq_getstackobj(vm, payloadIdx, &o);
      doc = tarsel_to_rapidjson(Sqrat::Object(o, vm));
    }
    return *doc;
  }

  // A VM run by another thread gets one post whose pass chooses the handlers: no reference to its script values is
  // taken here.
  void postToOtherThread(BoundVm &bound)
  {
    const size_t n = count_listeners_in_vm(bound, eventName, hash);
    if (n == 0) return;
    JsonVariant payload = payloadIdx ? JsonVariant(copy_document(document())) : JsonVariant(Json::Value());
    QueuedEvent item = posted_item(eventName, hash, std::move(payload), 0);
    push_events(bound, &item, 1);
    count += SQInteger(n);
  }

  // The payload value for target: the argument itself for the own VM, a cross-VM copy for another VM in
  // single-threaded mode, none otherwise (null, or a document per item). SQ_OK, or the send error of a failed copy.
  SQRESULT payloadFor(HSQUIRRELVM target, Sqrat::Object &value)
  {
    if (payloadIdx && target == vm)
    {
      HSQOBJECT o;
      sq_getstackobj(vm, payloadIdx, &o);
      value = Sqrat::Object(o, vm);
      return SQ_OK;
    }
    if (!payloadIdx || mtsafe_mode) return SQ_OK;
    if (!is_main_thread())
    {
      sqstd_printcallstack(vm);
      logerr("Attempt to send squirrel event <%s> in !mtsafe mode. Was `set_mtsafe_mode(true)` call missed somewhere?",
             eventName);
    }
    String err;
    const SQInteger targetTop = sq_gettop(target);
    if (!sq_cross_push(vm, payloadIdx, target, &err))
    {
      sq_settop(target, targetTop);
      char message[512];
      snprintf(message, sizeof message, "Cross-push failed, target VM = %p: %s", (void *)target, err.c_str());
      return throw_send_error(vm, message, payloadIdx);
    }
    HSQOBJECT o;
    sq_getstackobj(target, -1, &o);
    value = Sqrat::Object(o, target);
    sq_settop(target, targetTop);
    return SQ_OK;
  }

  // The collected handlers of target with the payload: called now for the own VM in CALL_HOOK mode, else queued one
  // item each (a document copy each when the payload goes to another VM as a document). SQ_OK, or the send error of
  // a failed call.
  SQRESULT deliver(HSQUIRRELVM target, BoundVm &bound, const Sqrat::Object &value)
  {
    if (target == vm && hooked)
    {
      for (const Sqrat::Function &h : handlers)
      {
        if (!h.Execute(value))
        {
          char message[512];
          snprintf(message, sizeof message, "Subscriber %s call failed, target VM = %p | %p", closure_name(h).c_str(),
                   (void *)h.GetVM(), (void *)target);
          return throw_send_error(vm, message, payloadIdx);
        }
        count++;
      }
      return SQ_OK;
    }
    const bool asDocument = target != vm && mtsafe_mode && payloadIdx;
    items.clear();
    for (Sqrat::Function &h : handlers)
    {
      QueuedEvent &item = items.emplace_back();
      item.handler = std::move(h);
      if (asDocument)
        item.payload = copy_document(document());
      else
        item.payload = value;
    }
    push_events(bound, items.data(), items.size());
    count += SQInteger(items.size());
    return SQ_OK;
  }
};

// A script send from vm: the own VM gets the value itself, other VMs a cross-VM copy or (multithreaded mode) a
// document; a CALL_HOOK caller gets direct calls and a pass before and after. The count of handlers reached, or
// the send error.
SQInteger send_internal(HSQUIRRELVM vm, const char *event_name, SQInteger payload_idx, bool foreign_only,
                        const char *source)
{
  SendScope scope;
  BusReadHold hold;
  BoundVm *caller = find_bound(vm);
  const bool hooked = caller && caller->processingMode == ProcessingMode::CALL_HOOK;
  if (hooked) process_events_impl(vm, *caller);

  ScriptSend send(vm, event_name, payload_idx, source_hash(source), hooked);
  for (uint32_t i = 0; i < vms.count; i++)
  {
    HSQUIRRELVM target = vms.entries[i].vm;
    BoundVm &bound = *vms.entries[i].bound;
    if (foreign_only && target == vm) continue;
    if (target != vm && mtsafe_mode && !on_vm_thread(bound))
    {
      send.postToOtherThread(bound);
      continue;
    }
    send.handlers.clear();
    if (!collect_handlers(bound, event_name, send.hash, send.handlers)) continue;
    Sqrat::Object value(HSQOBJECT{}, target);
    if (SQRESULT r = send.payloadFor(target, value); SQ_FAILED(r)) return r;
    if (SQRESULT r = send.deliver(target, bound, value); SQ_FAILED(r)) return r;
  }
  send.items.clear();
  if (hooked) process_events_impl(vm, *caller);
  sq_pushinteger(vm, send.count);
  return 1;
}

// The bound id follows the arguments; a payload is the argument after the name, later ones are ignored.
template <bool ForeignOnly> SQInteger api_send(HSQUIRRELVM vm)
{
  const SQInteger top = sq_gettop(vm);
  return send_internal(vm, string_at(vm, 2), top >= 4 ? 3 : 0, ForeignOnly, string_at(vm, top));
}

template <bool ForeignOnly> SQInteger api_has_listeners(HSQUIRRELVM vm)
{
  const char *name = string_at(vm, 2);
  const char *source = string_at(vm, sq_gettop(vm));
  BusReadHold hold;
  bool found = false;
  for (uint32_t i = 0; i < vms.count && !found; i++)
    if (!ForeignOnly || vms.entries[i].vm != vm) found = has_listeners_in_vm(*vms.entries[i].bound, name, source);
  sq_pushbool(vm, found);
  return 1;
}

// One VM's share of a native send: the handlers chosen now (on the VM's own thread), or a post for its pass.
struct Target
{
  BoundVm *bound = nullptr;
  bool posted = false;
  std::vector<Sqrat::Function> handlers;
};

// The VMs with accepting handlers, in binding order; the caller holds the bus for reading.
size_t plan_targets(const char *event_name, uint32_t hash, std::array<Target, 4> &out)
{
  size_t n = 0;
  for (uint32_t i = 0; i < vms.count; i++)
  {
    Target &t = out[n];
    t.bound = vms.entries[i].bound.get();
    t.posted = !on_vm_thread(*t.bound);
    t.handlers.clear();
    const bool listens = t.posted ? count_listeners_in_vm(*t.bound, event_name, hash) > 0
                                  : collect_handlers(*t.bound, event_name, hash, t.handlers);
    if (listens) n++;
  }
  return n;
}

// Queues a native send into the n planned targets. make(first) gives a payload: first is true once, for the first
// item of the send, which is built last so that every copy is taken before a value is moved into it. Items of one
// VM after its first refer to the first's payload when share_first holds for that VM.
template <class Make>
void queue_native(const char *event_name, uint32_t hash, int32_t threshold, std::array<Target, 4> &targets, size_t n,
                  bool share_first, Make &&make)
{
  std::array<std::vector<QueuedEvent>, 4> items;
  for (size_t i = n; i-- > 0;)
  {
    Target &t = targets[i];
    if (t.posted)
    {
      items[i].push_back(posted_item(event_name, hash, make(i == 0), threshold));
      continue;
    }
    items[i].resize(t.handlers.size());
    for (size_t j = t.handlers.size(); j-- > 0;)
    {
      QueuedEvent &item = items[i][j];
      item.handler = std::move(t.handlers[j]);
      item.hugeAllocThreshold = threshold;
      if (j > 0 && i == 0 && share_first)
        item.payload = -int64_t(j * sizeof(QueuedEvent));
      else
        item.payload = make(i == 0 && j == 0);
    }
  }
  for (size_t i = 0; i < n; i++) push_events(*targets[i].bound, items[i].data(), items[i].size());
}

void send_event_jsoncpp(const char *event_name, Json::Value &payload, const char *source, bool may_move)
{
  SendScope scope;
  if (g_native_event_handler)
    g_native_event_handler(event_name, JsonVariant(std::in_place_type<Json::Value>, payload), source, false);
  BusReadHold hold;
  const uint32_t hash = source_hash(source);
  std::array<Target, 4> targets;
  const size_t n = plan_targets(event_name, hash, targets);
  const bool move = may_move && !payload.isNull();
  queue_native(event_name, hash, 0, targets, n, move,
               [&](bool first)
               {
                 return first && move ? JsonVariant(std::in_place_type<Json::Value>, std::move(payload))
                                      : JsonVariant(std::in_place_type<Json::Value>, payload);
               });
}
} // namespace

bool bind(SqModules *modules, const char *id, ProcessingMode mode, bool freeze_written_payloads,
          bool freeze_delivered_payloads)
{
  HSQUIRRELVM vm = modules->sqvm;
  if (!bind_vm(vm, mode, freeze_written_payloads, freeze_delivered_payloads)) return false;
  const Sqrat::Object boundId(vm, id);
  struct Row
  {
    const char *name;
    SQFUNCTION fn;
    SQInteger nparams;
    const char *typemask;
    bool withId;
  };
  static const Row rows[] = {
      {"subscribe", api_subscribe, -3, ".sc a|s", false},
      {"subscribe_onehit", api_subscribe_onehit, -3, ".sc a|s", false},
      {"unsubscribe", api_unsubscribe, 3, ".sc", false},
      {"send", api_send<false>, -2, ".s.", true},
      {"send_foreign", api_send<true>, -2, ".s.", true},
      {"has_listeners", api_has_listeners<false>, 2, ".s", true},
      {"has_foreign_listeners", api_has_listeners<true>, 2, ".s", true},
  };
  Sqrat::Table api(vm);
  for (const char *prefix : {"", "eventbus_"})
    for (const Row &r : rows)
    {
      const std::string name = std::string(prefix) + r.name;
      api.SquirrelFunc(name.c_str(), r.fn, r.nparams, r.typemask, nullptr, r.withId ? 1 : 0,
                       r.withId ? &boundId : nullptr);
    }
  modules->addNativeModule("eventbus", api, nullptr);
  return true;
}

void set_native_event_handler(NativeEventHandler handler)
{
  g_native_event_handler = handler;
}

bool has_listeners(const char *event_name, const char *source)
{
  BusReadHold hold;
  for (uint32_t i = 0; i < vms.count; i++)
    if (has_listeners_in_vm(*vms.entries[i].bound, event_name, source)) return true;
  return false;
}

void send_event(const char *event_name, const Json::Value &payload, const char *source)
{
  send_event_jsoncpp(event_name, const_cast<Json::Value &>(payload), source, false);
}

void send_event(const char *event_name, Json::Value &&payload, const char *source)
{
  send_event_jsoncpp(event_name, payload, source, true);
}

void send_event(const char *event_name, const char *source)
{
  Json::Value null;
  send_event_jsoncpp(event_name, null, source, true);
}

void send_event(const char *event_name, const rapidjson::Document &payload, const char *source)
{
  SendScope scope;
  if (g_native_event_handler) g_native_event_handler(event_name, JsonVariant(copy_document(payload)), source, false);
  BusReadHold hold;
  const uint32_t hash = source_hash(source);
  std::array<Target, 4> targets;
  const size_t n = plan_targets(event_name, hash, targets);
  queue_native(event_name, hash, 0, targets, n, false, [&](bool) { return JsonVariant(copy_document(payload)); });
}

void send_event_ex(const char *event_name, rapidjson::Document &&payload, const EventParams &params)
{
  SendScope scope;
  if (g_native_event_handler)
    g_native_event_handler(event_name, JsonVariant(copy_document(payload)), params.source, false);
  BusReadHold hold;
  const uint32_t hash = source_hash(params.source);
  size_t listeners = 0;
  for (uint32_t i = 0; i < vms.count; i++) listeners += count_listeners_in_vm(*vms.entries[i].bound, event_name, hash);
  if (listeners == 0) return;
  std::array<Target, 4> targets;
  const size_t n = plan_targets(event_name, hash, targets);
  queue_native(event_name, hash, params.hugeAllocThreshold, targets, n, false,
               [&](bool first) {
                 return first && listeners == 1 ? JsonVariant(std::move(payload)) : JsonVariant(copy_document(payload));
               });
}

void write_event_main_thread(const char *event_name, const eastl::fixed_function<64, void(Value &)> &fill,
                             const char *source)
{
  KOR_ASSERTF(is_main_thread(),
              "This function is for use in main thread only. Use write_event/send_event if threading desired");
  if (!is_main_thread()) return;
  BusReadHold hold;
  bool nativeCalled = false;
  std::vector<Sqrat::Function> handlers;
  std::vector<QueuedEvent> items;
  for (uint32_t i = 0; i < vms.count; i++)
  {
    HSQUIRRELVM vm = vms.entries[i].vm;
    BoundVm &bound = *vms.entries[i].bound;
    handlers.clear();
    if (!collect_handlers(bound, event_name, source, handlers)) continue;
    Value val{Sqrat::Table(vm)};
    fill(val);
    if (bound.freezeWrittenPayloads) val.obj.GetObject()._flags |= SQOBJ_FLAG_IMMUTABLE;
    if (g_native_event_handler && !nativeCalled)
    {
      nativeCalled = true;
      g_native_event_handler(event_name, JsonVariant(tarsel_to_jsoncpp(val.obj)), source, false);
    }
    items.clear();
    for (Sqrat::Function &h : handlers)
    {
      QueuedEvent &item = items.emplace_back();
      item.handler = std::move(h);
      item.payload = val.obj;
    }
    push_events(bound, items.data(), items.size());
  }
}

void set_slot(Value &val, const char *key, const Sqrat::Object &value)
{
  KOR_ASSERTF(val.obj.GetType() == OT_TABLE, "(int)val.obj.GetType() == t");
  if (val.obj.GetType() != OT_TABLE) return;
  val.obj.BindValue(key, SQInteger(strlen(key)), value, false);
}
} // namespace sqeventbus
