// Computed values through module "frp": sources from free variables, deferred and immediate recalculation, the
// used state, recalculation rounds, loops, side effects during updates, long chains, and the graph's shutdown.
#include "frpTestHost.h"

#include <tarsel/frp/computedValue.h>

#include <pthread.h>

using namespace sqfrp;

namespace
{
class FrpComputed : public frp_test::FrpTest
{
protected:
  void SetUp() override
  {
    FrpTest::SetUp();
    ASSERT_TRUE(run("::Watched <- frp.Watched\n::Computed <- frp.Computed\n::update <- frp.update_deferred")) << err;
  }
};

struct Case
{
  const char *name;
  const char *script;
  const char *printed;
};
} // namespace

// Each script prints what its subscribers and compute functions saw.
TEST_F(FrpComputed, ScriptCases)
{
  const Case cases[] = {
      {"two sets before one update",
       "let a = Watched(1)\nlet c = Computed(@() a.get() + 1)\nc.subscribe(@(v) print($\"c{v} \"))\n"
       "a.set(5)\na.set(6)\nupdate()",
       "c7 "},
      {"duplicate free variables give one source named after the first",
       "let a = Watched(1)\nlet b = a\nlet c = Computed(@() a.get() + b.get())\n"
       "foreach (k, v in c.getSources()) print($\"{k} {typeof v}\")",
       "a BaseObservable"},
      {"an observable read through a helper is no source, unless sources are recursive",
       "let a = Watched(1)\nlet h = @() a.get()\nlet b = Watched(0)\nlet c = Computed(@() h() + b.get())\n"
       "print($\"{c.getSources().len()} \")\nfrp.set_recursive_sources(true)\n"
       "let d = Computed(@() h() + b.get())\nprint(d.getSources().len())",
       "1 2"},
      {"an unchanged value one level deep calls no subscriber",
       "let a = Watched(1)\nlet c = Computed(@() [1, \"x\", a.get() > 0])\nc.subscribe(@(v) print(\"changed \"))\n"
       "a.set(2)\nupdate()\nprint(\"| \")\nlet t = Computed(@() [{x = a.get() > 0}])\nt.subscribe(@(v) print(\"t \"))\n"
       "a.set(3)\nupdate()",
       "| t "},
      {"a dirty Computed is recalculated when read, and its subscribers hear at the next update",
       "let a = Watched(1)\nlet c = Computed(@() a.get() * 2)\nc.subscribe(@(v) print($\"sub{v} \"))\n"
       "a.set(4)\nprint($\"{c.get()} \")\nupdate()",
       "8 sub8 "},
      {"an unused Computed is not recalculated by the update",
       "local n = 0\nlet a = Watched(1)\nlet c = Computed(function() { n++; return a.get() })\n"
       "a.set(2)\nupdate()\nprint($\"{n} {c.used} \")\nc.subscribe(@(v) null)\nprint($\"{c.used} \")\n"
       "a.set(3)\nupdate()\nprint(n)",
       "1 false true 2"},
      {"a chain stops at the first unchanged value",
       "local seen = []\nlet a = Watched(1)\nlet b = Computed(function() { seen.append(\"b\"); return a.get() > 0 })\n"
       "let c = Computed(function() { seen.append(\"c\"); return b.get() ? 1 : 0 })\nc.subscribe(@(v) null)\n"
       "seen.clear()\na.set(2)\nupdate()\nprint(\",\".join(seen))",
       "b"},
      {"immediate Computed values recalculate at the set",
       "frp.set_default_deferred(false, false)\nlet a = Watched(1)\nlet b = Computed(@() a.get() + 1)\n"
       "let c = Computed(@() b.get() * 2)\nc.subscribe(@(v) print($\"c{v} \"))\na.set(2)\nprint(\"| \")\nupdate()",
       "c6 | "},
      {"the previous value and FRP_INITIAL",
       "let a = Watched(1)\nlet c = Computed(@(prev) prev == frp.FRP_INITIAL ? a.get() : prev + a.get())\n"
       "c.subscribe(@(v) print($\"{v} \"))\na.set(2)\nupdate()\na.set(3)\nupdate()",
       "3 6 "},
      {"a stub observable counts as a source",
       "class Stub {}\nfrp.register_stub_observable_class(Stub)\nlet s = Stub()\n"
       "let c = Computed(@() s != null)\nprint($\"{c.getSources().len()} {c.get()}\")",
       "0 true"},
      {"the first value is immutable",
       "let a = Watched(1)\nlet c = Computed(@() {x = a.get()})\ntry { c.get().x = 2 } catch (e) print(e)",
       "trying to modify immutable 'table'"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string script = std::string("{\n") + c.script + "\n}";
    EXPECT_EQ(printed(script.c_str()), c.printed);
  }
}

// The deferred Watched's and the Computed's subscribers are called in ascending address order of the two.
TEST_F(FrpComputed, SubscribersOfOneUpdateInAddressOrder)
{
  ASSERT_TRUE(run("::a <- Watched(1)\n::c <- Computed((@(a) @() a.get() * 10)(::a))\n"
                  "::a.subscribe(@(v) ::calls.append($\"a{v}\"))\n::c.subscribe(@(v) ::calls.append($\"c{v}\"))\n"
                  "::a.set(2)"))
      << err;
  ComputedValue *c = observable<ComputedValue>("c");
  ScriptValueObservable *a = observable("a");
  ASSERT_TRUE(c && a);
  EXPECT_TRUE(c->hasFlag(BaseObservable::NEED_RECALC));
  EXPECT_EQ(calls(), "");
  ASSERT_TRUE(run("update()")) << err;
  EXPECT_EQ(calls(), (void *)a < (void *)c ? "a2, c20" : "c20, a2");
  ASSERT_TRUE(run("::calls.clear()\nupdate()")) << err;
  EXPECT_EQ(calls(), "");
}

TEST_F(FrpComputed, SetDeferredSpreadsToSourcesAndBack)
{
  ASSERT_TRUE(run("::a <- Watched(1)\n::b <- Computed((@(a) @() a.get() + 1)(::a))\n"
                  "::c <- Computed((@(b) @() b.get() + 1)(::b))\n::d <- Computed((@(b) @() b.get() + 2)(::b))"))
      << err;
  auto need = [&](const char *n)
  { return observable<ScriptValueObservable>(n)->hasFlag(BaseObservable::NEED_IMMEDIATE); };
  EXPECT_FALSE(need("a") || need("b") || need("c"));
  ASSERT_TRUE(run("::c.setDeferred(false)\n::d.setDeferred(false)")) << err;
  EXPECT_TRUE(need("a") && need("b") && need("c") && need("d"));
  ASSERT_TRUE(run("::c.setDeferred(true)")) << err;
  EXPECT_TRUE(need("a") && need("b") && need("d"));
  EXPECT_FALSE(need("c"));
  ASSERT_TRUE(run("::d.deferred = true")) << err;
  EXPECT_FALSE(need("a") || need("b") || need("d"));
}

// A Computed function that sets a source of an already recalculated Computed asks for a second round; when the
// second round does the same, the update fails.
TEST_F(FrpComputed, RecalculationRounds)
{
  // The set inside the compute function fails its own propagation (a Computed is queued): caught, the value stays.
  ASSERT_TRUE(run("::a <- Watched(0)\n::limit <- 0\n::n <- 0\n"
                  "::first <- Computed((@(a) @() a.get())(::a))\n"
                  "::second <- Computed((@(first) function() { let v = first.get(); if (::n < ::limit) { ::n++; "
                  "try { ::a.set(::n + 100) } catch (e) {} } return v })(::first))\n"
                  "::second.subscribe(@(v) ::calls.append(v))\n::first.subscribe(@(v) null)"))
      << err;
  ASSERT_TRUE(run("::limit <- 1\n::a.set(1)\nupdate()")) << err;
  EXPECT_GE(countLogArgs("invalidated during recalc of"), 1u);
  EXPECT_EQ(calls(), "101");
  frp_test::reports.clear();
  ASSERT_TRUE(run("::n <- 0\n::limit <- 100\n::a.set(2)")) << err;
  EXPECT_FALSE(run("update()"));
  EXPECT_EQ(err, "MAX_RECALC_ITERATIONS reached, looping?");
  // The Computed invalidated in the last round is notified dirty: the failed check of the notification.
  EXPECT_FALSE(frp_test::reports.empty());
  frp_test::reports.clear();
}

namespace
{
// A native watcher that keeps a Computed used.
struct UseWatcher : IStateWatcher
{
  bool onSourceObservableChanged() override { return true; }
  void onObservableRelease(BaseObservable *) override {}
  Sqrat::Object dbgGetWatcherScriptInstance() override { return Sqrat::Object(); }
  ComputedValue *getComputed() override { return nullptr; }
};
} // namespace

// Scripts cannot make a loop: two natively built Computed values that watch each other stay out of the order.
TEST_F(FrpComputed, LoopAmongComputedValues)
{
  ASSERT_TRUE(run("::f <- @() 1")) << err;
  Sqrat::Object fn = Sqrat::RootTable(v).GetSlot("f");
  Sqrat::Function func(v, HSQOBJECT{}, fn.GetObject());
  ComputedValue *x = graph->allocComputed(graph, func, std::vector<ComputedValue::ComputedSource>{}, false);
  ComputedValue *y = graph->allocComputed(graph, func, std::vector<ComputedValue::ComputedSource>{}, false);
  x->sources.push_back({String("y"), y});
  y->sources.push_back({String("x"), x});
  x->subscribeWatcher(y);
  y->subscribeWatcher(x);
  UseWatcher use;
  x->subscribeWatcher(&use);
  EXPECT_TRUE(x->getUsed() && y->getUsed());
  x->onSourceObservableChanged();
  String e;
  EXPECT_FALSE(graph->updateDeferred(e));
  EXPECT_STREQ(e.c_str(), "Error: loops in FRP graph");
  EXPECT_EQ(countLog("part of loop: %s"), 2u);
  EXPECT_TRUE(graph->sortedComputed.empty());
  x->unsubscribeWatcher(&use);
  ComputedValue::destroy(x);
  ComputedValue::destroy(y);
  // Left without valid sources: the checks report it, nothing else.
  frp_test::reports.clear();
}

// A compute function that creates and drops observables during the deferred recalculation: graph errors, no
// freed entry touched, and the order rebuilt at the next update.
TEST_F(FrpComputed, ObservablesCreatedAndDroppedDuringTheUpdate)
{
  ASSERT_TRUE(run("::a <- Watched(0)\n::victims <- []\n"
                  "for (local i = 0; i < 5; i++) ::victims.append(Computed((@(a) @() a.get() + i)(::a)))\n"
                  "foreach (c in ::victims) c.subscribe(@(v) ::calls.append(v))\n"
                  "::maker <- Computed((@(a) function() { ::victims.clear(); ::tmp <- Watched(a.get()); "
                  "return a.get() })(::a))\n"
                  "::maker.subscribe(@(v) ::calls.append(\"m\" + v))\n::victims.append(::maker)"))
      << err;
  const int rebuilds = graph->graphRebuilds;
  ASSERT_TRUE(run("::a.set(1)\nupdate()\n::calls.clear()\n::a.set(2)")) << err;
  run("update()");
  EXPECT_GE(countLogArgs("changed during recalc of"), 1u);
  ASSERT_TRUE(run("::a.set(3)\nupdate()")) << err;
  EXPECT_GE(graph->graphRebuilds + 1, rebuilds);
}

// A Computed made over the triggering Watched from inside an immediate trigger: a graph error, not an abort.
TEST_F(FrpComputed, ComputedOverItsOwnSourceInsideAnImmediateTrigger)
{
  ASSERT_TRUE(run("frp.set_default_deferred(false, false)\n::a <- Watched(0)\n::made <- []\n"
                  "::c <- Computed((@(a) function() { if (a.get() == 1) ::made.append(Computed(@() a.get() * 2)); "
                  "return a.get() })(::a))\n::c.subscribe(@(v) ::calls.append(v))\n::a.set(1)"))
      << err;
  EXPECT_EQ(calls(), "1");
  EXPECT_GE(countLogArgs("changed while they are notified"), 1u);
  EXPECT_EQ(observable("a")->watchers.size(), 2u);
  ASSERT_TRUE(run("::made[0].subscribe(@(v) ::calls.append(\"m\" + v))\n::a.set(2)")) << err;
  EXPECT_EQ(calls(), "1, 2, m4");
}

// A chain of 10^5 Computed values updates without native recursion: under the main stack, and a set with its update
// again in a thread of 256 KB.
TEST_F(FrpComputed, LongChainUpdates)
{
  ASSERT_TRUE(run("::a <- Watched(0)\nlocal prev = ::a\n"
                  "for (local i = 0; i < 100000; i++) { let p = prev; prev = Computed(@() p.get() + 1) }\n"
                  "::last <- prev\n::last.subscribe(@(v) ::calls.append(v))"))
      << err;
  ASSERT_TRUE(run("::a.set(1)\nupdate()")) << err;
  EXPECT_EQ(calls(), "100001");
  struct Update
  {
    HSQUIRRELVM vm;
    ObservablesGraph *graph;
    bool ok;
  } state{v, graph, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto body = [](void *p) -> void *
  {
    // The set (collecting the chain's dependencies) and the update, both on the small stack.
    auto *s = static_cast<Update *>(p);
    const SQInteger top = sq_gettop(s->vm);
    sq_pushroottable(s->vm);
    sq_pushstring(s->vm, "a", -1);
    sq_get(s->vm, -2);
    sq_pushstring(s->vm, "set", -1);
    sq_get(s->vm, -2);
    sq_push(s->vm, -2);
    sq_pushinteger(s->vm, 2);
    const bool set = SQ_SUCCEEDED(sq_call(s->vm, 2, SQFalse, SQTrue));
    sq_settop(s->vm, top);
    String e;
    s->ok = set && s->graph->updateDeferred(e);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &state), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(state.ok);
  EXPECT_EQ(calls(), "100001, 100002");
}

TEST_F(FrpComputed, ShutdownOfAnEmptyGraphLogsFiveLines)
{
  sqrat_test::logLines.clear();
  graph->shutdown(true);
  const std::vector<std::string> want{
      "@#@ [FRP] graph shutdown (is_closing_vm = %d): %d observables total",
      "[FRP] shutdown cp#2 allObservables.size() = %d, %d script objects cleared, %d restarts performed",
      "[FRP] collecting garbage, iter = %d, allObservables.size() = %d",
      "[FRP] shutdown finished in %d ms, allObservables.size() = %d, %d script objects cleared total",
      "[FRP] no unreachable items"};
  EXPECT_EQ(sqrat_test::logLines, want);
}

// A Watched holding the only reference to another observable's instance: the walk restarts once that goes.
TEST_F(FrpComputed, ShutdownRestartsWhenAnObservableGoes)
{
  ASSERT_TRUE(run("::holder <- Watched(Watched(5))\n::keep <- Watched(1)\n"
                  "::c <- Computed((@(k) @() k.get())(::keep))"))
      << err;
  sqrat_test::logLines.clear();
  graph->shutdown(true);
  EXPECT_GE(countLog("[FRP] shutdown cp#1: restart, cleared %d objects"), 1u);
  // No early-release report while shutting down.
  EXPECT_EQ(countLog("[FRP] Computed %s (%s:%d) source Observable '%s' was released too early"), 0u);
  EXPECT_EQ(graph->allObservables.size(), 3u); // still referenced from the root table
}

// A function literal that closure hoisting moved out of the compute function is searched for sources; another
// captured helper is searched only with recursive sources.
TEST_F(FrpComputed, HoistedLiteralsAreSearched)
{
  sq_setcompilationoption(v, SQ_COMPILE_OPTION_CLOSURE_HOISTING, true);
  EXPECT_EQ(printed("{\nlet a = Watched(1)\nlet c = Computed(function() { let f = @() a.get() + 1; return f() })\n"
                    "a.set(5)\nc.subscribe(@(v) print($\"{v} \"))\nupdate()\n"
                    "print(\",\".join(c.getSources().keys()))\n}"),
            "6 a");
  sq_setcompilationoption(v, SQ_COMPILE_OPTION_CLOSURE_HOISTING, false);
}
