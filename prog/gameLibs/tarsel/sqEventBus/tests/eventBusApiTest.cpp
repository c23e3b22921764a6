// The module "eventbus" and the native sends in real VMs: subscription results and filters, send counts, own and
// foreign deliveries, the send-error table, copies between VMs in both modes, the native payload forms, posts from
// another thread, write_event_main_thread and the native handler.
#include "eventBusImpl.h"

#include "sqratTestVm.h"

#include <sqmodules.h>
#include <tarsel_json/jsoncpp.h>

#include <memory>
#include <thread>

using namespace sqeventbus;

namespace
{
std::vector<std::string> asserts;

// Keeps the message before formatting, so a test compares it with the text written at the assert
// itself. Nothing locks the list: a test that asserts on another thread joins that thread before
// it reads asserts.
bool capture_assert(bool, const char *, int, const char *, const char *cond, const char *fmt, const KorvoSafeArg *, int)
{
  asserts.push_back(fmt ? fmt : cond);
  return false;
}

struct BoundScript
{
  HSQUIRRELVM vm;
  // Declared before modules, which gets a raw pointer to it, so that destruction takes modules
  // first.
  std::unique_ptr<SqModulesFolderAccess> access;
  std::unique_ptr<SqModules> modules;
};

// VM 0 is bound as "ui", the others as "vm1", "vm2"...; each has the module as the root slot "eb" and a root
// array "got" that its recorders append to.
class EventBusApi : public sqrat_test::VmTest, public ::testing::WithParamInterface<int>
{
protected:
  // VM 0 is the base fixture's own v and the others are opened here. The assertion handler is
  // global, so the old one is kept for TearDown to put back.
  void SetUp() override
  {
    VmTest::SetUp();
    asserts.clear();
    savedAssert = kgs_assertion_handler;
    kgs_assertion_handler = capture_assert;
    for (int i = 0; i < GetParam(); i++) add(i ? open() : v, ProcessingMode::MANUAL_PUMP);
  }
  // The native handler and the mode are global to the bus and would leak into the next test. The
  // VMs leave the bus before the first of them is closed, and each one's modules go before its VM
  // because they hold its script objects. v is left for the base fixture to close.
  void TearDown() override
  {
    set_native_event_handler(nullptr);
    set_mtsafe_mode(false);
    for (BoundScript &b : vms_) unbind(b.vm);
    for (size_t i = 0; i < vms_.size(); i++)
    {
      vms_[i].modules.reset();
      if (vms_[i].vm != v) sq_close(vms_[i].vm);
    }
    kgs_assertion_handler = savedAssert;
    VmTest::TearDown();
  }
  void add(HSQUIRRELVM vm, ProcessingMode mode, bool freezeWritten = false)
  {
    BoundScript b{vm, std::make_unique<SqModulesFolderAccess>(std::vector<std::string>{"/nonexistent"}), nullptr};
    b.modules = std::make_unique<SqModules>(vm, b.access.get());
    // The id comes from the number of VMs held at this moment, and it is also the source name of
    // the VM's script sends. The first VM gets "ui", the next "vm1". After a rebind of VM 0 the
    // list is no longer empty, so with two VMs the rebound one is "vm1" and with four it is "vm3".
    std::string id = vms_.empty() ? "ui" : "vm" + std::to_string(vms_.size());
    ASSERT_TRUE(bind(b.modules.get(), id.c_str(), mode, freezeWritten, false));
    // Takes the exports table straight from the native module list, so the test scripts reach the
    // functions through a root slot without importing the module.
    for (auto &[name, exports] : b.modules->nativeModules)
      if (name == "eventbus") Sqrat::RootTable(vm).SetValue("eb", exports);
    ASSERT_TRUE(run("::got <- []\n::rec <- function(p) { ::got.append(p) }", vm)) << err;
    vms_.push_back(std::move(b));
  }
  // Rebinds VM i in mode.
  void rebind(size_t i, ProcessingMode mode, bool freezeWritten = false)
  {
    // The VM goes back in at the end of vms_, so its index becomes vms_.size() - 1 and the ones
    // behind it move down by one. Its modules object is dropped before add makes a new one on the
    // same VM, and add also starts a new empty "got".
    unbind(vms_[i].vm);
    BoundScript b = std::move(vms_[i]);
    vms_.erase(vms_.begin() + i);
    b.modules.reset();
    add(b.vm, mode, freezeWritten);
  }
  HSQUIRRELVM vm(size_t i) { return vms_[i].vm; }
  // The printed value of expr in vm.
  std::string eval(const std::string &expr, HSQUIRRELVM in = nullptr)
  {
    // The print buffer is shared by the VMs, so it is emptied first. A failed run is reported
    // without ending the test, and what was printed until then is returned.
    sqrat_test::out.clear();
    EXPECT_TRUE(run(("print(" + expr + ")").c_str(), in ? in : v)) << err;
    return sqrat_test::out;
  }
  std::string got(HSQUIRRELVM in = nullptr)
  {
    return eval("\", \".join(::got.map(@(p) p == null ? \"null\" : p))", in);
  }
  void pumpAll()
  {
    // A CALL_HOOK VM is skipped, as its passes come from its own calls and sends.
    for (BoundScript &b : vms_)
      if (find_mode(b.vm) == ProcessingMode::MANUAL_PUMP) process_events(b.vm);
  }
  static ProcessingMode find_mode(HSQUIRRELVM vm)
  {
    // find_bound needs the bus held for reading. The result is used without a null test, so vm
    // must be bound.
    BusReadHold hold;
    return find_bound(vm)->processingMode;
  }

  std::vector<BoundScript> vms_;
  kgs_assertion_handler_t savedAssert = nullptr;
};
} // namespace

// Two VMs are the fewest that have a foreign one; four fill the entries array of VmsArray.
INSTANTIATE_TEST_SUITE_P(Vms, EventBusApi, ::testing::Values(2, 4));

// Seven functions, each registered under its plain name and again with the prefix "eventbus_".
TEST_P(EventBusApi, ModuleTableHasItsFourteenFunctions)
{
  EXPECT_EQ(eval("\", \".join(::eb.keys().sort())"),
            "eventbus_has_foreign_listeners, eventbus_has_listeners, eventbus_send, eventbus_send_foreign, "
            "eventbus_subscribe, eventbus_subscribe_onehit, eventbus_unsubscribe, has_foreign_listeners, "
            "has_listeners, send, send_foreign, subscribe, subscribe_onehit, unsubscribe");
}

// A subscription counts as present when name and closure match, whatever its filter, so the last
// subscribe to "a" with "*" still gives false.
TEST_P(EventBusApi, SubscribeResultsAndCounts)
{
  // The same closure twice under one name, once under another; unsubscribing an absent one.
  EXPECT_EQ(eval("[::eb.subscribe(\"a\", ::rec), ::eb.subscribe(\"a\", ::rec), ::eb.subscribe(\"b\", ::rec),"
                 " ::eb.unsubscribe(\"c\", ::rec), ::eb.eventbus_subscribe(\"a\", ::rec, \"*\")].map(@(b) b.tostring())"
                 ".reduce(@(x, y) x + \" \" + y)"),
            "true false true false false");
  // No handler anywhere: 0, nothing queued.
  EXPECT_EQ(eval("::eb.send(\"none\", 1)"), "0");
  EXPECT_FALSE(has_pending_events(v));
  // The result counts the handlers an item was queued for, before any has run. It is 1 because the
  // repeated subscriptions to "a" were not stored.
  EXPECT_EQ(eval("::eb.send(\"a\", \"x\")"), "1");
  EXPECT_EQ(eval("::eb.send(\"b\", \"y\", \"extra\")"), "1"); // arguments after the payload are ignored
  process_events(v);
  EXPECT_EQ(got(), "x, y");

  // Other VMs: one handler gives 1, two give 2; send_foreign skips the own VM.
  ASSERT_TRUE(run("::eb.subscribe(\"f\", ::rec)\n::rec2 <- @(p) ::got.append(p + \"2\")\n", vm(1)));
  EXPECT_EQ(eval("::eb.send_foreign(\"f\", \"p\")"), "1");
  // Handlers are chosen at the send, so "p", already queued, goes to rec alone, while "q" goes to
  // both. That is why VM 1 ends with "p, q, q2" and no "p2".
  ASSERT_TRUE(run("::eb.subscribe(\"f\", ::rec2)", vm(1)));
  EXPECT_EQ(eval("::eb.eventbus_send_foreign(\"f\", \"q\")"), "2");
  EXPECT_EQ(eval("::eb.send_foreign(\"a\", 1)"), "0"); // only the own VM listens to "a"
  EXPECT_EQ(eval("[::eb.has_listeners(\"a\"), ::eb.has_foreign_listeners(\"a\"), ::eb.has_foreign_listeners(\"f\")]"
                 ".map(@(b) b.tostring()).reduce(@(x, y) x + \" \" + y)"),
            "true false true");
  pumpAll();
  EXPECT_EQ(got(), "x, y");
  EXPECT_EQ(got(vm(1)), "p, q, q2");
  EXPECT_TRUE(has_listeners("f", "native"));
  EXPECT_FALSE(has_listeners("none", "native"));
}

// The queued item refers to the sender's table and is no copy. The script sets n to 5 after the
// send and before the pass, so the handler reads 5 and not 1.
TEST_P(EventBusApi, OwnVmGetsTheSameTable)
{
  ASSERT_TRUE(run("::t <- {n = 1}\n::eb.subscribe(\"e\", @(p) ::got.append(p.n))\n::eb.send(\"e\", ::t)\n::t.n = 5"));
  process_events(v);
  EXPECT_EQ(eval("::got[0]"), "5");
}

TEST_P(EventBusApi, SourceFilters)
{
  // The repeated "native" folds into one hash, and "*" leaves the filter list empty, which accepts
  // every source.
  ASSERT_TRUE(run("::nat <- @(p) ::got.append(\"nat:\" + p)\n::all <- @(p) ::got.append(\"all:\" + p)\n"
                  "::eb.subscribe(\"e\", ::nat, [\"native\", \"native\"])\n::eb.subscribe(\"e\", ::all, \"*\")\n"));
  // A rejected filter raises its error and leaves the table unchanged.
  struct Row
  {
    const char *filter, *error;
  } rows[] = {{"[]", "Empty filters array"}, {"[\"native\", 1]", "Source name must be a string"}};
  for (const Row &r : rows)
  {
    EXPECT_FALSE(run(("::eb.subscribe(\"e\", @(p) ::got.append(\"bad\"), " + std::string(r.filter) + ")").c_str()));
    EXPECT_EQ(err, r.error);
  }
  // A float fits neither the array nor the string of the type mask, so the call fails before the
  // subscribe code runs.
  EXPECT_FALSE(run("::eb.subscribe(\"e\", ::rec, 1.5)"));
  send_event("e", "native");
  // The source is the bound id "ui", passed behind the script's arguments; the "ui" written here
  // is only the payload. The filter of nat refuses that source, so one handler is reached.
  EXPECT_EQ(eval("::eb.send(\"e\", \"ui\")"), "1");
  process_events(v);
  EXPECT_EQ(got(), "nat:null, all:null, all:ui");
}

TEST_P(EventBusApi, NativeSendsDeliverIndependentValues)
{
  ASSERT_TRUE(run("::eb.subscribe(\"e\", @(p) ::got.append(p))\n"
                  "::eb.subscribe(\"e\", function(p) { if (p != null) p.n += 100; ::got.append(p) })",
                  vm(1)));
  ASSERT_TRUE(run("::eb.subscribe(\"e\", @(p) ::got.append(p))"));
  Json::Value value;
  value["n"] = 1;
  // The argument is a temporary copy, so value still holds n = 1 for the next send. In
  // queue_native the move comes last, after the other items have taken their copies.
  send_event("e", Json::Value(value), "native"); // moved into VM 1's first item, copied for VM 0
  send_event("e", value, "native");
  send_event("e", "native");
  // The handlers store the tables themselves and n is read only after the pass. Had the two
  // handlers of VM 1 shared a table, its first entry would read 101 as well.
  pumpAll();
  // Each handler got its own table: the second handler's change is not seen by the first.
  EXPECT_EQ(eval("\", \".join(::got.map(@(p) p == null ? \"null\" : p.n))", vm(1)), "1, 101, 1, 101, null, null");
  EXPECT_EQ(eval("\", \".join(::got.map(@(p) p == null ? \"null\" : p.n))"), "1, 1, null");

  rapidjson::Document doc;
  doc.Parse("{\"n\": 7}");
  send_event("e", doc, "native");
  send_event_ex("e", std::move(doc), EventParams{"native", 1 << 20});
  pumpAll();
  // Five sends to two handlers make ten entries. The last send finds three listeners over the two
  // VMs, so the document is copied for every item and not moved.
  EXPECT_EQ(eval("::got.len()", vm(1)), "10");
  EXPECT_EQ(eval("::got.top().n"), "7");
}

TEST_P(EventBusApi, SendEventExMovesIntoItsOnlyHandler)
{
  ASSERT_TRUE(run("::eb.subscribe_onehit(\"e\", @(p) ::got.append(p.s))"));
  rapidjson::Document doc;
  doc.Parse("{\"s\": \"moved\"}");
  // send_event_ex counts the listeners before it collects handlers, since collecting takes a
  // one-hit handler out of the table. The count is 1 here, so the document is moved into the item.
  send_event_ex("e", std::move(doc), EventParams{"native", 0});
  EXPECT_FALSE(doc.IsObject()); // the only handler took the document itself
  rapidjson::Document kept;
  kept.Parse("{\"s\": \"kept\"}");
  // The one-hit handler left with the first send. These two function expressions make two
  // different closures, so both are stored and the next count is 2.
  ASSERT_TRUE(run("::eb.subscribe(\"e\", @(p) ::got.append(p.s))\n::eb.subscribe(\"e\", @(p) ::got.append(p.s))"));
  send_event_ex("e", std::move(kept), EventParams{"native", 0});
  ASSERT_TRUE(kept.IsObject()); // two handlers: each item a copy, the caller's document left as it was
  EXPECT_STREQ(kept["s"].GetString(), "kept");
  process_events(v);
  EXPECT_EQ(got(), "moved, kept, kept");
}

TEST_P(EventBusApi, CallHookVmCallsDirectlyAndRaisesTheSendError)
{
  rebind(0, ProcessingMode::CALL_HOOK);
  // The rebind put v at the end of the list, so this is v again.
  HSQUIRRELVM hooked = vm(vms_.size() - 1);
  ASSERT_TRUE(run("::eb.subscribe(\"ok\", ::rec)\n::eb.subscribe(\"ok\", @(p) ::got.append(p + 1))\n"
                  "::bad <- function bad(p) { throw \"boom\" }\n::eb.subscribe(\"bad\", ::bad)",
                  hooked));
  // The handlers run inside the send: 1 is recorded as it is and the second handler adds one,
  // giving "1, 2" without a pump.
  EXPECT_EQ(eval("::eb.send(\"ok\", 1)", hooked), "2");
  EXPECT_EQ(eval("\", \".join(::got)", hooked), "1, 2");
  ASSERT_TRUE(run("try { ::eb.send(\"bad\", {k = 3}) } catch (e) { ::got.append(e) }", hooked)) << err;
  EXPECT_EQ(eval("::got.top().payload.k", hooked), "3");
  // Only the start of the message is compared, because the VM addresses behind it change from run
  // to run.
  std::string msg = eval("::got.top().errMsg", hooked);
  EXPECT_EQ(msg.rfind("Subscriber bad call failed, target VM = ", 0), 0u) << msg;

  // A handler that sends to its own VM: direct nested calls, no report.
  ASSERT_TRUE(run("::depth <- 0\n::eb.subscribe(\"rec\", function(p) { ::got.append(\"r\" + p)\n"
                  "  if (p < 3) ::eb.send(\"rec\", p + 1) })",
                  hooked));
  ASSERT_TRUE(run("::got.clear()\n::eb.send(\"rec\", 1)", hooked));
  EXPECT_EQ(eval("\", \".join(::got)", hooked), "r1, r2, r3");
  // A native post reaches the hooked VM on its next call.
  send_event("ok", Json::Value(10), "native");
  EXPECT_EQ(eval("\", \".join(::got)", hooked), "r1, r2, r3, 10, 11");
  EXPECT_TRUE(asserts.empty());
}

TEST_P(EventBusApi, PayloadsCrossVmsEqualInBothModes)
{
  // Both VMs need the blob class, the receiver to rebuild the value. Only v gets a root slot for
  // the library, as only its script creates a blob.
  for (size_t i = 0; i < 2; i++) vms_[i].modules->registerIoStreamLib();
  for (auto &[name, exports] : vms_[0].modules->nativeModules)
    if (name == "iostream") Sqrat::RootTable(v).SetValue("iostream", exports);
  ASSERT_TRUE(run("::eb.subscribe(\"e\", ::rec)", vm(1)));
  for (bool mtsafe : {false, true})
  {
    // Both VMs belong to this thread, so neither round makes a post. With false the value goes
    // through sq_cross_push; with true it travels as a rapidjson document and becomes a script
    // value in the pass.
    set_mtsafe_mode(mtsafe);
    ASSERT_TRUE(run("local b = ::iostream.blob(3)\nb.writen(65, 'b'); b.writen(0, 'b'); b.writen(255, 'b')\n"
                    "::sent <- {a = [1, 2.5, \"s\", null, true, {b = {c = [[]]}}], blob = b}\n"
                    "::eb.send(\"e\", ::sent)"))
        << err;
    process_events(vm(1));
    Json::Value sent = tarsel_to_jsoncpp(Sqrat::RootTable(v).GetSlot("sent"));
    // VM 1 gains one entry per round, so the flag serves as the index: 0 for the first round, 1
    // for the second.
    Sqrat::Object received = Sqrat::RootTable(vm(1)).GetSlot("got").GetSlot(SQInteger(mtsafe));
    EXPECT_EQ(tarsel_to_jsoncpp(received).toStyledString(), sent.toStyledString()) << mtsafe;
    // Checks the script type and length directly, which the comparison of the JSON texts does not
    // do by itself.
    EXPECT_EQ(eval("typeof ::got.top().blob + \" \" + ::got.top().blob.len()", vm(1)), "blob 3");
  }
}

TEST_P(EventBusApi, PostsFromAnotherThreadAreMatchedInThePass)
{
  ASSERT_TRUE(run("::early <- @(p) ::got.append(\"early:\" + p)\n::late <- @(p) ::got.append(\"late:\" + p)\n"
                  "::eb.subscribe(\"e\", ::early)\n::eb.subscribe_onehit(\"once\", ::rec)"));
  std::thread(
      []
      {
        send_event("e", Json::Value("a"), "native");
        send_event("once", Json::Value("x"), "native");
        // A post leaves the one-hit handler in the table, so "x" and "y" are both queued. The pass
        // gives "x" to the handler and removes it, and "y" then finds none.
        send_event("once", Json::Value("y"), "native");
      })
      .join();
  // Handlers added before the pass receive the event; handlers removed before it do not.
  ASSERT_TRUE(run("::eb.subscribe(\"e\", ::late)\n::eb.unsubscribe(\"e\", ::early)"));
  process_events(v);
  EXPECT_EQ(got(), "late:a, x");
  // Cleared before the pass: nothing of such posts is delivered.
  std::thread([] { send_event("e", Json::Value("b"), "native"); }).join();
  clear_on_reload(v);
  process_events(v);
  EXPECT_EQ(got(), "late:a, x");
  EXPECT_TRUE(asserts.empty());
}

TEST_P(EventBusApi, WriteEventMainThread)
{
  // This VM freezes written payloads and now stands last in the list.
  rebind(1, ProcessingMode::MANUAL_PUMP, true);
  HSQUIRRELVM frozen = vm(vms_.size() - 1);
  int fills = 0;
  auto fill = [&fills](Value &val)
  {
    fills++;
    val["n"] = 5;
    val["s"] = "text";
  };
  // No VM listens to "w" yet, so no table is made and fill is not called.
  write_event_main_thread("w", fill, "native");
  EXPECT_EQ(fills, 0);
  static Json::Value nativeGot;
  static int nativeCalls = 0;
  // The static outlives the test, which runs once per VM count, so it is set back by hand.
  nativeCalls = 0;
  set_native_event_handler(
      [](const char *name, const JsonVariant &payload, const char *source, bool)
      {
        nativeCalls++;
        nativeGot = std::get<Json::Value>(payload);
        EXPECT_STREQ(name, "w");
        EXPECT_STREQ(source, "native");
      });
  for (HSQUIRRELVM in : {v, frozen})
    ASSERT_TRUE(run("::eb.subscribe(\"w\", function(p) { ::got.append(p.n + p.s); p.n = 6 })", in));
  write_event_main_thread("w", fill, "native");
  // fill runs once per listening VM, since a table belongs to one VM. The native handler is called
  // for the first of them only, with that table converted to a Json::Value.
  EXPECT_EQ(fills, 2);
  EXPECT_EQ(nativeCalls, 1);
  EXPECT_EQ(nativeGot["s"].asString(), "text");
  pumpAll();
  // Both handlers append before they write to p.n, so the frozen VM records "5text" too. Its write
  // then fails, and the error text shows that the flag was in force.
  EXPECT_EQ(got(), "5text");
  EXPECT_EQ(got(frozen), "5text");
  EXPECT_NE(sqrat_test::errs.find("trying to modify immutable"), std::string::npos) << sqrat_test::errs;

  // From another thread: the programming error, nothing written.
  std::thread([&] { write_event_main_thread("w", fill, "native"); }).join();
  EXPECT_EQ(asserts,
            std::vector<std::string>{
                "This function is for use in main thread only. Use write_event/send_event if threading desired"});
  EXPECT_EQ(fills, 2);
}

// Nothing subscribes here: these sends call the native handler before they look for listeners,
// unlike write_event_main_thread, which calls it only once a listener is found. The last number is
// the variant index, 1 for a Json::Value, which a send without payload also passes as null, and 2
// for a rapidjson document.
TEST_P(EventBusApi, NativeHandlerSeesEverySendFirst)
{
  static std::vector<std::string> seen;
  seen.clear();
  set_native_event_handler(
      [](const char *name, const JsonVariant &payload, const char *source, bool)
      { seen.push_back(std::string(name) + "/" + source + "/" + std::to_string(payload.index())); });
  send_event("a", "native");
  send_event("b", Json::Value(1), "src");
  rapidjson::Document doc;
  doc.SetObject();
  send_event("c", doc, "native");
  send_event_ex("d", std::move(doc), EventParams{"x", 0});
  EXPECT_EQ(seen, (std::vector<std::string>{"a/native/1", "b/src/1", "c/native/2", "d/x/2"}));
}
