// The event bus core in real VMs: one-hit handlers, sends during a pass, failing handlers, source filters, clearing,
// unbinding, frozen payloads, the call hook and its coroutines, shared payloads, and the refused misuses.
#include "eventBusImpl.h"

#include "sqratTestVm.h"

#include <cstdio>
#include <string>

using namespace sqeventbus;

namespace
{
// Checks the bus by sending from native code, running passes by hand and reading back what script
// handlers recorded. The fixture binds several VMs and gives each a root array "got"; handlers
// append to it, and got() prints it joined into one comparable string. Because a send only queues
// items, tests can look at the bus between send and pass. Programming-error reports land in this
// list instead of stopping the run, so a refused call is checked by the exact text it left here.
// One more test, outside the fixture, compares the source hash with a Python model.
std::vector<std::string> asserts;

// Records programming-error reports and lets the code go on.
bool capture_assert(bool, const char *, int, const char *, const char *cond, const char *fmt, const KorvoSafeArg *, int)
{
  // The text is kept unformatted, so tests compare with the literal format string or, without one,
  // the condition's source text.
  asserts.push_back(fmt ? fmt : cond);
  return false;
}

// The parameter is the total number of bound VMs, v included.
class EventBus : public sqrat_test::VmTest, public ::testing::WithParamInterface<int>
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    asserts.clear();
    savedAssert = kgs_assertion_handler;
    kgs_assertion_handler = capture_assert;
    all.push_back(v);
    for (int i = 1; i < GetParam(); i++) all.push_back(open());
    for (HSQUIRRELVM vm : all)
    {
      ASSERT_TRUE(bind_vm(vm, ProcessingMode::MANUAL_PUMP, false, false));
      ASSERT_TRUE(run("::got <- []", vm));
    }
  }
  void TearDown() override
  {
    for (HSQUIRRELVM vm : all) unbind(vm);
    // Starts at 1 because element 0 is v, which belongs to the base fixture. A test that closes
    // one of these VMs itself must first take it out of the list.
    for (size_t i = 1; i < all.size(); i++) sq_close(all[i]);
    kgs_assertion_handler = savedAssert;
    VmTest::TearDown();
  }
  // Subscribes the root function fn of vm to name.
  void subscribe(HSQUIRRELVM vm, const char *name, const char *fn, bool oneHit = false,
                 std::vector<std::string> sources = {})
  {
    EvHandler h{Sqrat::Function(Sqrat::RootTable(vm), fn), oneHit, {}};
    for (const std::string &s : sources) h.allowedSources.push_back(source_hash(s.c_str()));
    // The hashes are sorted, not the names, so callers may list sources in any order, as {"x",
    // "ui"} below does.
    std::sort(h.allowedSources.begin(), h.allowedSources.end());
    // The hold covers both the lookup and the use of the entry that find_bound points to.
    BusReadHold hold;
    add_handler(*find_bound(vm), name, std::move(h));
  }
  // A native send as the delivery core sees it: one item per accepting handler of every bound VM.
  static void send(const char *name, const char *source, const Json::Value &payload)
  {
    BusReadHold hold;
    for_each_bound(
        [&](HSQUIRRELVM, BoundVm &bound)
        {
          std::vector<Sqrat::Function> funcs;
          // Collecting is also what uses up a one-hit handler, so it is gone once the send
          // returns, before any pass.
          collect_handlers(bound, name, source, funcs);
          for (Sqrat::Function &f : funcs)
          {
            QueuedEvent item;
            item.handler = std::move(f);
            // Each item gets its own copy of the payload here; the shared form is built by hand in
            // the shared payload test.
            item.payload.emplace<Json::Value>(payload);
            push_events(bound, &item, 1);
          }
        });
  }
  std::string got(HSQUIRRELVM vm)
  {
    // The output buffer gathers all prints, so it is emptied first to leave just this VM's list.
    sqrat_test::out.clear();
    EXPECT_TRUE(run("print(\", \".join(::got))", vm)) << err;
    return sqrat_test::out;
  }
  void pumpAll()
  {
    for (HSQUIRRELVM vm : all) process_events(vm);
  }

  std::vector<HSQUIRRELVM> all;
  kgs_assertion_handler_t savedAssert = nullptr;
};

const char *const recorder = "::rec <- function(p) { ::got.append(p) }";
} // namespace

// With 2, all.back() is still a VM other than v; 4 fills the bus, which refuses a fifth.
INSTANTIATE_TEST_SUITE_P(Vms, EventBus, ::testing::Values(2, 4));

TEST_P(EventBus, OneHitHandlerTakesTheFirstSendOnly)
{
  for (HSQUIRRELVM vm : all)
  {
    ASSERT_TRUE(run(recorder, vm));
    subscribe(vm, "ev", "rec", true);
  }
  send("ev", "native", "first");
  for (HSQUIRRELVM vm : all)
  {
    BusReadHold hold;
    // Checked before any pass has run: the first send alone removed the handler, so the second
    // finds nobody to queue for.
    EXPECT_FALSE(has_listeners_in_vm(*find_bound(vm), "ev", "native"));
  }
  send("ev", "native", "second");
  pumpAll();
  for (HSQUIRRELVM vm : all) EXPECT_EQ(got(vm), "first");
}

TEST_P(EventBus, ItemsArriveInPushOrderAndSendsDuringAPassWait)
{
  Sqrat::RootTable(v).SquirrelFunc(
      "resend",
      [](HSQUIRRELVM) -> SQInteger
      {
        send("ev", "native", "again");
        return 0;
      },
      1);
  ASSERT_TRUE(run("::rec <- function(p) { ::got.append(p); if (p == \"b\") resend() }"));
  subscribe(v, "ev", "rec");
  for (const char *p : {"a", "b", "c"}) send("ev", "native", p);
  // The pass takes a, b and c; "again", pushed while b is handled, stays queued although the pass
  // is still running, and comes with the second pass.
  process_events(v);
  EXPECT_EQ(got(v), "a, b, c");
  process_events(v);
  EXPECT_EQ(got(v), "a, b, c, again");
}

TEST_P(EventBus, FailingHandlerIsLoggedAndThePassGoesOn)
{
  ASSERT_TRUE(run("::bad <- function(p) { throw \"boom\" }"));
  ASSERT_TRUE(run(recorder));
  subscribe(v, "ev", "bad");
  subscribe(v, "ev2", "rec");
  send("ev", "native", 1);
  send("ev2", "native", "after");
  process_events(v);
  EXPECT_EQ(got(v), "after");
  // The log keeps the unexpanded format string, so the search is for the literal %s and %p; the
  // thrown text itself arrives in errs.
  ASSERT_FALSE(sqrat_test::logLines.empty());
  EXPECT_NE(
      std::find(sqrat_test::logLines.begin(), sqrat_test::logLines.end(), "Subscriber %s call failed, target VM = %p"),
      sqrat_test::logLines.end());
  EXPECT_NE(sqrat_test::errs.find("boom"), std::string::npos);
}

TEST_P(EventBus, SourceFilters)
{
  ASSERT_TRUE(
      run("::nat <- function(p) { ::got.append(\"nat:\" + p) }\n::any <- function(p) { ::got.append(\"any:\" + p) }\n"
          "::two <- function(p) { ::got.append(\"two:\" + p) }"));
  subscribe(v, "ev", "nat", false, {"native"});
  subscribe(v, "ev", "any");
  subscribe(v, "ev", "two", false, {"x", "ui"});
  send("ev", "native", "n");
  send("ev", "ui", "u");
  process_events(v);
  // Substrings are searched for so that the test does not depend on the order in which handlers of
  // one event run.
  std::string text = got(v);
  for (const char *want : {"nat:n", "any:n", "any:u", "two:u"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  for (const char *not_want : {"nat:u", "two:n"})
    EXPECT_EQ(text.find(not_want), std::string::npos) << not_want << " in " << text;
}

TEST_P(EventBus, ClearOnReloadKeepsQueuedItemsAndUnbindDropsThem)
{
  for (HSQUIRRELVM vm : all)
  {
    ASSERT_TRUE(run(recorder, vm));
    subscribe(vm, "ev", "rec");
  }
  send("ev", "native", "queued");
  // Removes v's handlers but not its queue: "queued" was already bound to its function, while
  // "late" finds no handler in v.
  clear_on_reload(v);
  send("ev", "native", "late");
  process_events(v);
  EXPECT_EQ(got(v), "queued");

  HSQUIRRELVM last = all.back();
  unbind(last);
  // A second unbind of the same VM must do nothing and report nothing.
  unbind(last);
  EXPECT_TRUE(asserts.empty());
  // Taken out of the list because the test closes this VM itself; TearDown would otherwise close
  // it again.
  all.pop_back();
  sqrat_test::out.clear();
  ASSERT_TRUE(run("print(::got.len())", last));
  EXPECT_EQ(sqrat_test::out, "0");
  {
    BusReadHold hold;
    EXPECT_EQ(find_bound(last), nullptr);
    EXPECT_NE(find_bound(all.back()), nullptr);
  }
  // With 2 VMs only v is left, and its handlers were cleared, so this check runs only for 4, where
  // the last VM kept its handler and gets both events.
  if (all.size() > 1)
  {
    process_events(all.back());
    EXPECT_EQ(got(all.back()), "queued, late");
  }
  sq_close(last);
}

TEST_P(EventBus, SharedPayloadGivesIndependentValuesAndRapidjsonConverts)
{
  // The handler changes its payload, so a value shared between deliveries would show in the later
  // sums: 10+0, 10+1, 10+2, then 100+3 for the rapidjson item.
  ASSERT_TRUE(run("::rec <- function(p) { p.n += ::got.len(); ::got.append(p.n) }"));
  subscribe(v, "ev", "rec");
  Json::Value shared;
  shared["n"] = 10;
  std::vector<Sqrat::Function> funcs;
  {
    BusReadHold hold;
    collect_handlers(*find_bound(v), "ev", "native", funcs);
  }
  QueuedEvent items[3];
  items[0].handler = funcs[0];
  items[0].payload.emplace<Json::Value>(shared);
  for (int i = 1; i < 3; i++)
  {
    items[i].handler = funcs[0];
    // A negative number is the byte distance back to the item that owns the payload: minus one
    // item size for items[1], minus two for items[2]. It holds only while the items lie in one
    // array, hence the single push of all three.
    items[i].payload = int64_t(-int64_t(sizeof(QueuedEvent)) * i);
  }
  rapidjson::Document doc;
  doc.Parse("{\"n\": 100}");
  QueuedEvent fromDoc;
  fromDoc.handler = funcs[0];
  fromDoc.payload = std::move(doc);
  fromDoc.hugeAllocThreshold = 1 << 20;
  {
    BusReadHold hold;
    push_events(*find_bound(v), items, 3);
    push_events(*find_bound(v), &fromDoc, 1);
  }
  process_events(v);
  EXPECT_EQ(got(v), "10, 11, 12, 103");
}

TEST_P(EventBus, FrozenDeliveredPayloads)
{
  HSQUIRRELVM other = all.back();
  unbind(other);
  // Rebinding differs from SetUp only in the last argument, which freezes delivered payloads.
  ASSERT_TRUE(bind_vm(other, ProcessingMode::MANUAL_PUMP, false, true));
  for (HSQUIRRELVM vm : {v, other})
  {
    ASSERT_TRUE(run("::set <- function(p) { p.k = 2; ::got.append(p.k) }", vm));
    subscribe(vm, "ev", "set");
  }
  Json::Value payload;
  payload["k"] = 1;
  send("ev", "native", payload);
  process_events(v);
  process_events(other);
  EXPECT_EQ(got(v), "2");
  // The assignment to p.k throws before the append, so nothing is recorded.
  EXPECT_EQ(got(other), "");
  EXPECT_NE(sqrat_test::errs.find("trying to modify immutable"), std::string::npos) << sqrat_test::errs;
}

TEST_P(EventBus, CallHookDeliversOnCallsButNotIntoCoroutines)
{
  HSQUIRRELVM hooked = all.back();
  unbind(hooked);
  ASSERT_TRUE(bind_vm(hooked, ProcessingMode::CALL_HOOK, false, false));
  ASSERT_TRUE(run("::noop <- function() {}\n::co <- newthread(function() { while (true) suspend(0) })", hooked));
  ASSERT_TRUE(run(recorder, hooked));
  subscribe(hooked, "ev", "rec");
  send("ev", "native", "x");

  // A manual pass is refused for a CALL_HOOK VM: one report, and the item stays queued for the
  // checks below.
  process_events(hooked);
  EXPECT_EQ(asserts, std::vector<std::string>{"vmData.processingMode == ProcessingMode::MANUAL_PUMP"});

  // Calls into the coroutine thread reach the hook with the thread VM: no delivery there.
  HSQOBJECT co = Sqrat::RootTable(hooked).GetSlot("co").GetObject();
  HSQUIRRELVM thread = co._unVal.pThread;
  sq_pushobj(thread, Sqrat::RootTable(hooked).GetSlot("noop").GetObject());
  sq_pushroottable(thread);
  ASSERT_TRUE(SQ_SUCCEEDED(sq_call(thread, 1, SQFalse, SQTrue)));
  // sq_call removes the arguments but leaves the closure, which is popped here.
  sq_pop(thread, 1);
  EXPECT_EQ(asserts.size(), 1u);
  sq_pushobj(hooked, Sqrat::RootTable(hooked).GetSlot("got").GetObject());
  EXPECT_EQ(sq_getsize(hooked, -1), 0); // read without a call into the VM
  sq_poptop(hooked);
  sqrat_test::out.clear();
  // Unlike the size read above, this call triggers the hook, so x is delivered before the script
  // prints the length.
  ASSERT_TRUE(run("print(::got.len())", hooked)); // a call into the VM itself: the pass runs first
  EXPECT_EQ(sqrat_test::out, "1");
  EXPECT_EQ(got(hooked), "x");
}

// A CALL_HOOK handler that sends to its own VM runs a pass around the send (as a script send does): the nested
// pass delivers the new item only, and the running batch goes on undisturbed. The hook is off during a pass.
TEST_P(EventBus, NestedPassInACallHookVm)
{
  HSQUIRRELVM hooked = all.back();
  unbind(hooked);
  ASSERT_TRUE(bind_vm(hooked, ProcessingMode::CALL_HOOK, false, false));
  Sqrat::RootTable(hooked).SquirrelFunc(
      "sendAndPump",
      [](HSQUIRRELVM vm) -> SQInteger
      {
        send("ev", "native", "inner");
        BusReadHold hold;
        // The inner function is called directly because process_events refuses a CALL_HOOK VM.
        process_events_impl(vm, *find_bound(vm));
        return 0;
      },
      1);
  ASSERT_TRUE(run("::noop <- function() {}\n"
                  "::rec <- function(p) { ::got.append(p); if (p == \"a\") sendAndPump() }",
                  hooked));
  subscribe(hooked, "ev", "rec");
  send("ev", "native", "a");
  send("ev", "native", "b");
  flush_events();
  // Had the send waited as in a manual pass, the order would be a, b, inner.
  EXPECT_EQ(got(hooked), "a, inner, b");
  EXPECT_TRUE(asserts.empty());
}

TEST_P(EventBus, MisusesAreRefusedAndLeaveTheBusAsItWas)
{
  std::vector<HSQUIRRELVM> extra;
  for (int i = GetParam(); i < 5; i++) extra.push_back(open());
  // Binds all but the last, bringing the total to four: for 2 VMs, three are opened and two bound;
  // for 4, one is opened and none bound. The last is then one too many.
  for (size_t i = 0; i + 1 < extra.size(); i++)
    ASSERT_TRUE(bind_vm(extra[i], ProcessingMode::MANUAL_PUMP, false, false));
  EXPECT_FALSE(bind_vm(extra.back(), ProcessingMode::MANUAL_PUMP, false, false));
  EXPECT_EQ(asserts, std::vector<std::string>{"vms.count < vms.entries.size()"});
  EXPECT_FALSE(bind_vm(v, ProcessingMode::MANUAL_PUMP, false, false));

  // unbind and bind from a handler report the error instead of waiting on the thread's own hold.
  asserts.clear();
  Sqrat::RootTable(v).SquirrelFunc(
      "rebind",
      [](HSQUIRRELVM vm) -> SQInteger
      {
        unbind(vm);
        bind_vm(vm, ProcessingMode::MANUAL_PUMP, false, false);
        return 0;
      },
      1);
  ASSERT_TRUE(run("::h <- function(p) { rebind(); ::got.append(p) }"));
  subscribe(v, "ev", "h");
  send("ev", "native", "kept");
  process_events(v);
  // One report from unbind and one from bind_vm; both return without effect, so the handler goes
  // on to record "kept".
  EXPECT_EQ(asserts, (std::vector<std::string>{"bus_read_depth == 0", "bus_read_depth == 0"}));
  EXPECT_EQ(got(v), "kept");
  {
    BusReadHold hold;
    EXPECT_NE(find_bound(v), nullptr);
  }
  for (HSQUIRRELVM vm : extra)
  {
    unbind(vm);
    sq_close(vm);
  }
}

// The model is 32-bit FNV-1: multiply, then xor in the byte. An empty name gives the start value
// 2166136261, and "a" gives 84696446.
TEST(EventBusHash, SourceHashesEqualAPythonModel)
{
  const char *names[] = {"", "native", "ui", "*", "a", "launcher-download", "\xff\x01"};
  std::string cmd = "python3 -c 'import sys\nfor n in sys.argv[1:]:\n h=2166136261\n for b in bytes.fromhex(n): "
                    "h=(h*16777619 % 2**32)^b\n print(h)'";
  for (const char *n : names)
  {
    char hex[3];
    cmd += " '";
    // Names travel as hex, so that bytes such as 0xff pass the shell and Python's argument
    // decoding unchanged. Reading them as unsigned keeps each at two digits; a negative char would
    // print as ffffffff and be cut short.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(n); *p; p++)
      snprintf(hex, sizeof hex, "%02x", *p), cmd += hex;
    cmd += "'";
  }
  FILE *f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  for (const char *n : names)
  {
    unsigned long want = 0;
    // Python prints one line per argument in the same order; the empty name is passed as '' and so
    // has its line too.
    ASSERT_EQ(fscanf(f, "%lu", &want), 1);
    EXPECT_EQ(source_hash(n), want) << n;
  }
  pclose(f);
}
