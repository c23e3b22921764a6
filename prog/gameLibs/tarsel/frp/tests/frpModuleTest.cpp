// Module "frp" in a real VM: the immutability option, the mutator white list, subscriber validation, nested
// observables, deprecation warnings, source instances and their lifetime, diagnostics, and two VMs side by side.
#include "frpTestHost.h"

#include <tarsel/frp/computedValue.h>

using namespace sqfrp;

namespace
{
// Each test runs scripts through run() in the VM that the base fixture opened, then reads the
// outcome from the printed text, from the captured log formats and joined arguments, or from the
// native observable behind a root slot. The fixture first builds the base host and then copies
// Watched and Computed to root slots, so the scripts can name them directly. On teardown the base
// fixture closes the VM in a fixed order and expects no failed assertion. FrpNoGraph stands apart:
// it opens its own VM, binds the module and creates no graph.
class FrpModule : public frp_test::FrpTest
{
protected:
  void SetUp() override
  {
    FrpTest::SetUp();
    ASSERT_TRUE(run("::Watched <- frp.Watched\n::Computed <- frp.Computed")) << err;
  }
};

// Calls the method name of root slot obj with one integer argument from native code, with no script frame below.
bool call_from_native(HSQUIRRELVM v, const char *obj, const char *method, int arg, std::string &error)
{
  // The saved top lets one sq_settop() at the end drop everything pushed, whether the call
  // succeeded or not.
  const SQInteger top = sq_gettop(v);
  sq_pushroottable(v);
  sq_pushstring(v, obj, -1);
  sq_get(v, -2);
  sq_pushstring(v, method, -1);
  sq_get(v, -2);
  // The object is pushed again as "this" for the call. The stack then ends with closure, object,
  // integer, so the parameter count of 2 covers "this" and arg.
  sq_push(v, -2);
  sq_pushinteger(v, arg);
  const bool ok = SQ_SUCCEEDED(sq_call(v, 2, SQFalse, SQFalse));
  if (!ok)
  {
    sq_getlasterror(v);
    // text stays null if the error is not a string, and the caller then gets an empty message. The
    // text is copied into error before the stack is cut, because the stack slot may be what keeps
    // the string alive.
    const SQChar *text = nullptr;
    sq_getstring(v, -1, &text);
    error = text ? text : "";
  }
  sq_settop(v, top);
  return ok;
}
} // namespace

TEST_F(FrpModule, ImmutabilityOption)
{
  // The three equal messages come from three different writes: to the initial table, to the table
  // after mutate(), and to the one passed to set(). mutate() itself gets through, which prints " 3
  // " between them, and the value is frozen again afterwards.
  EXPECT_EQ(
      printed("frp.make_all_observables_immutable(true)\n::t <- Watched({a = 1})\n"
              "try { ::t.get().a = 2 } catch (e) print(e)\n"
              "::t.mutate(@(v) v.a = 3)\nprint($\" {::t.get().a} \")\n"
              "try { ::t.get().a = 4 } catch (e) print(e)\n"
              "::t.set({b = 1})\ntry { ::t.get().b = 2 } catch (e) print($\" {e}\")"),
      "trying to modify immutable 'table' 3 trying to modify immutable 'table' trying to modify immutable 'table'");
}

TEST_F(FrpModule, MutatorWhiteList)
{
  ASSERT_TRUE(run("::w <- Watched(0)\n::f <- function(v) { ::w.set(v) }\n::w.whiteListMutatorClosure(::f)\n"
                  "::w.whiteListMutatorClosure(::f)"))
      << err;
  // The closure was listed twice but is stored once.
  EXPECT_EQ(observable("w")->mutatorWhiteList.size(), 1u);
  // Here the caller of set() is the script's main closure, which is not on the list. The call
  // through ::f below passes because ::f is.
  EXPECT_FALSE(run("::w.set(1)"));
  EXPECT_EQ(err, "Trying to modify Observable with restricted access (check whiteListMutatorClosure() calls to fix "
                 "this)");
  EXPECT_TRUE(run("::f(2)")) << err;
  // A native caller (call of the method through a native function) is not restricted.
  EXPECT_TRUE(run("::w.set.call(::w, 3)")) << err;
  EXPECT_EQ(printed("print(::w.get())"), "3");
  std::string error;
  // With no script frame there is no closure to compare with the list, so the call fails with an
  // error of its own and not with the restricted access one.
  EXPECT_FALSE(call_from_native(v, "w", "set", 4, error));
  EXPECT_EQ(error, "no closure in the calls stack");
}

TEST_F(FrpModule, SubscriberValidation)
{
  ASSERT_TRUE(run("frp.set_subscriber_validation(true)\n::a <- Watched(0)\n::b <- Watched(0)\n::c <- Watched(0)\n"
                  "::a.subscribe(@(v) ::b.set(v))\n::a.subscribe_with_nasty_disregard_of_frp_update(@(v) ::c.set(v))\n"
                  "::a.set(1)\nfrp.update_deferred()"))
      << err;
  // Only the write to ::b is reported; the subscriber that writes ::c was added through the method
  // that opts out of the check.
  EXPECT_EQ(countLogArgs("Trying to modify Watched from subscriber, use subscribe_with_nasty_disregard_of_frp_update() "
                         "for this"),
            1u);
  // Validation reports but does not block: both writes took effect.
  EXPECT_EQ(printed("print($\"{::b.get()} {::c.get()}\")"), "1 1");
}

TEST_F(FrpModule, NestedObservables)
{
  ASSERT_TRUE(run("frp.set_nested_observable_debug(true)\n::w <- Watched(0)\n::inner <- Watched(1)\n"
                  "::w.set({a = {b = ::inner}})\n::w.set({c = ::inner})"))
      << err;
  // Two sets store ::inner inside a table, yet one report is expected, for the path 'a' > 'b'. The
  // observable directly under 'c' adds none.
  EXPECT_EQ(countLog("[FRP] %s [A]\nObservable checked: %s\npath = %s\n%s"), 1u);
  EXPECT_EQ(countLogArgs("Storing script observable|"), 1u);
  EXPECT_EQ(countLogArgs("|'a' > 'b'|"), 1u);
  ASSERT_TRUE(run("local deep = {}\nlocal t = deep\nfor (local i = 0; i < 60; i++) { t.x <- {}; t = t.x }\n"
                  "::d <- Watched(deep)\nlocal self = {}\nself.me <- self\n::s <- Watched(self)"))
      << err;
  // Both values run into the depth limit of 50: the first is a finite chain of 60 tables, the
  // second a table that contains itself. The walk gives up by depth, so it ends on a cycle too.
  EXPECT_EQ(countLog("[FRP] %s [B]\npath = %s\n%s"), 2u);
  EXPECT_EQ(countLogArgs("script observable reference depth = 50, probably circular references|"), 2u);
  ASSERT_TRUE(run("::cc <- Computed((@(w) @() [w])(::inner))")) << err;
  // The Computed returns an array holding its captured observable, so the nested observable is
  // found in a computed result, which has its own report form.
  EXPECT_EQ(countLog("[FRP] %s [C]\npath = %s\n%s"), 1u);
}

TEST_F(FrpModule, DeprecationWarningsAndTheSwitch)
{
  ASSERT_TRUE(run("::w <- Watched(0)\n::w.value\n::w.update(1)\n::w(2)")) << err;
  EXPECT_EQ(countLogArgs(".value is deprecated, use get() instead"), 1u);
  EXPECT_EQ(countLogArgs("update() is deprecated, use set() instead"), 1u);
  EXPECT_EQ(countLogArgs("update via call is deprecated, use set() instead"), 1u);
  // The deprecated forms still work: the last write, made by calling the observable, is the value
  // read back.
  EXPECT_EQ(printed("print(::w.get())"), "2");
  for (const char *off : {"0", "null"})
  {
    // Dropping the earlier warnings makes the count below cover this pass alone.
    sqrat_test::logArgs.clear();
    ASSERT_TRUE(run((std::string("frp.warn_on_deprecated_methods(") + off + ")\n::w.value\n::w.update(3)").c_str()))
        << err;
    EXPECT_EQ(countLogArgs("deprecated"), 0u);
    // Switching the warnings on again makes the next pass start from the enabled state; otherwise
    // "null" would be tried with warnings already off.
    ASSERT_TRUE(run("frp.warn_on_deprecated_methods(true)")) << err;
  }
}

TEST_F(FrpModule, SourcesAndTheirLifetime)
{
  ASSERT_TRUE(run("::holder <- {a = Watched(1), b = Watched(2)}\n"
                  "::c <- Computed((@(a, b) @() a.get() + b.get())(::holder.a, ::holder.b))\n"
                  "::src <- ::c.getSources()"))
      << err;
  // The keys are the names of the captured variables, sorted because table order is not fixed. The
  // instance text is cut to 16 characters, just "BaseObservable (", as what follows can vary.
  EXPECT_EQ(printed("print(\",\".join(::src.keys().sort().map(@(k) $\"{k}:{typeof ::src[k]}\")))\n"
                    "print($\" {::src.a.tostring().slice(0, 16)}\")"),
            "a:BaseObservable,b:BaseObservable BaseObservable (");
  // The Watched goes while the script keeps its source instance: the Computed reports it, and the instance raises.
  ASSERT_TRUE(run("::holder.a = null\n::c = null")) << err;
  EXPECT_EQ(countLogArgs("source Observable 'a' was released too early"), 0u);
  ASSERT_TRUE(run("::c2 <- Computed((@(b) @() b.get())(::holder.b))\n::kept <- ::c2.getSources().b\n"
                  "::holder.b = null\n::c2 = null"))
      << err;
  // ::kept keeps the script instance alive but not the native Watched, which went when ::holder.b
  // was cleared. The call therefore raises the binding's error for an instance without a native
  // object.
  EXPECT_FALSE(run("::kept.subscribe(@(v) null)"));
  EXPECT_EQ(err, Sqrat::unconstructed_text);
  EXPECT_FALSE(run("::src.a.subscribe(@(v) null)"));
  EXPECT_EQ(err, Sqrat::unconstructed_text);
}

TEST_F(FrpModule, ReleasedTooEarly)
{
  ASSERT_TRUE(run("local w = Watched(1)\n::c <- Computed(@() w.get())\nw = null")) << err;
  // Clearing the local releases the Watched although the Computed's function captured it, so a
  // captured source is not kept alive by the Computed.
  EXPECT_EQ(countLog("[FRP] Computed %s (%s:%d) source Observable '%s' was released too early"), 1u);
  EXPECT_EQ(countLogArgs("|w"), 1u);
  // The dead source must leave the list, or the Computed would keep a pointer to a destroyed
  // observable.
  EXPECT_TRUE(observable<ComputedValue>("c")->sources.empty());
  // During the graph's shutdown nothing is reported.
  ASSERT_TRUE(run("local x = Watched(1)\n::d <- Computed(@() x.get())")) << err;
  sqrat_test::logArgs.clear();
  // Closing here is allowed before TearDown(): closeVm() resets host, so its second call returns
  // at once.
  closeVm();
  EXPECT_EQ(countLogArgs("released too early"), 0u);
}

TEST_F(FrpModule, CreationPlaces)
{
  ASSERT_TRUE(run(
      "function make() { return Watched(1) }\nfunction outer() { let w = make()\n return w }\n::viaScript <- outer()\n"
      "::viaNative <- [0].map(@(_) Watched(2))[0]"))
      << err;
  const ScriptSourceInfo *a = observable("viaScript")->initInfo;
  // The place recorded is the caller of make(), not make() itself. outer() keeps the result in a
  // local, so make() is not in tail position and outer's frame is still on the stack.
  EXPECT_STREQ(a->func, "outer");
  EXPECT_GE(a->line, 0);
  const ScriptSourceInfo *b = observable("viaNative")->initInfo;
  EXPECT_GE(b->line, 0);
  // The native map() frame must not be given as the place. func may be null, and EXPECT_STRNE
  // would not compare that as text, hence the empty string.
  EXPECT_STRNE(b->func ? b->func : "", "map");
  // Made by native code with no script running: no stack.
  ScriptValueObservable *native = graph->allocScriptValueObservable();
  EXPECT_STREQ(native->initInfo->func, "<no stack>");
  EXPECT_STREQ(native->initInfo->file, "<no stack>");
  EXPECT_EQ(native->initInfo->line, -1);
  // No script instance owns this observable, so the test deletes it; closeVm() expects the graph
  // to have none left.
  delete native;
}

TEST_F(FrpModule, TextDescriptions)
{
  ASSERT_TRUE(run("class T { function _tostring() { return \"T!\" } }\n::t <- Watched(T())")) << err;
  String text;
  observable("t")->fillInfo(text);
  EXPECT_NE(std::string(text.c_str()).find(", value = T!"), std::string::npos) << text.c_str();
  observable("t")->setName("count");
  observable("t")->fillInfo(text);
  // rfind() from position 0 succeeds only when the text begins with "count, ", so this is a prefix
  // test.
  EXPECT_EQ(std::string(text.c_str()).rfind("count, ", 0), 0u) << text.c_str();
  // Log texts of long values are cut; the script form is not.
  ASSERT_TRUE(run("::long <- Watched(\"x\".join(array(400, \"y\")))")) << err;
  // The joined value is 400 letters y with 399 separators x, 799 characters in all. The log text
  // must carry the cut mark and stay below 400, while tostring() must exceed 799 because it adds
  // its own text around the whole value.
  observable("long")->fillInfo(text);
  EXPECT_NE(std::string(text.c_str()).find("\xE2\x80\xA6"), std::string::npos);
  EXPECT_LT(text.length(), 400);
  EXPECT_EQ(printed("print(::long.tostring().len() > 799)"), "true");
}

TEST_F(FrpModule, LeaksStatsAndUnreachable)
{
  ASSERT_TRUE(run("::w <- Watched(1)\n::c <- Computed((@(w) @() w.get())(::w))")) << err;
  // ::w counts as used because ::c reads it, but has no subscriber: 1 0 1. Nothing reads or
  // subscribes to ::c: 1 1 1.
  EXPECT_EQ(printed("let s = frp.gather_graph_stats()\n"
                    "print($\"{s.watchedTotal} {s.watchedUnused} {s.watchedUnsubscribed} {s.computedTotal} "
                    "{s.computedUnused} {s.computedUnsubscribed}\")"),
            "1 0 1 1 1 1");
  ASSERT_TRUE(run("function mk() { return Watched(7) }\n::l1 <- mk()\n::l2 <- mk()\n::l3 <- Watched(8)")) << err;
  // Observables of an older generation than the graph's count as leaked. Moving w and c to
  // generation 1 leaves l1, l2 and l3 as the leaks.
  graph->generation = 1;
  for (const char *n : {"w", "c"}) observable(n)->generation = 1;
  // l1 and l2 describe alike (made at one place): counts 2 and 1, in that order.
  observable("l2")->initInfo->line = observable("l1")->initInfo->line;
  sqrat_test::logLines.clear();
  sqrat_test::logArgs.clear();
  graph->checkLeaks();
  const std::vector<std::string> &lines = sqrat_test::logLines;
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "Leaked observables:");
  EXPECT_EQ(lines[3], "%d : %s");
  EXPECT_NE(sqrat_test::logArgs[3].find("value = 7"), std::string::npos) << sqrat_test::logArgs[3];
  EXPECT_NE(sqrat_test::logArgs[4].find("value = 8"), std::string::npos) << sqrat_test::logArgs[4];
  graph->generation = 0;

  ASSERT_TRUE(run("local t = {}\nt.me <- t\nt = null")) << err;
  sqrat_test::logLines.clear();
  // A plain table cycle is logged as unreachable, yet the check still succeeds; it fails below,
  // where an observable hangs off such a cycle.
  EXPECT_TRUE(graph->checkGcUnreachable());
  EXPECT_EQ(countLog("[FRP] %d unreachable items"), 1u);
  // Values stored in observables are native references (always reachable): the Watched hangs off a table cycle.
  ASSERT_TRUE(run("local t = {w = Watched(0)}\nt.me <- t\nt = null")) << err;
  // Stack slots above the top still hold the script's temporaries, and the collector marks them.
  const SQInteger top = sq_gettop(v);
  // The nulls overwrite the stale slots and remain there after the top is restored, so the
  // collector no longer finds the table through them.
  for (int i = 0; i < 256; i++) sq_pushnull(v);
  sq_settop(v, top);
  EXPECT_FALSE(graph->checkGcUnreachable());
  EXPECT_EQ(countLog("[FRP] unreachable observable: %s"), 1u);
}

TEST_F(FrpModule, TwoVmsSideBySide)
{
  HSQUIRRELVM other = open();
  auto second = std::make_unique<frp_test::Host>(other);
  EXPECT_EQ(get_all_graphs().size(), 2u);
  const char *first = "::w <- frp.Watched(0)\n::w.subscribe(@(v) ::calls.append(v))\n";
  const char *step = "::w.set(::w.get() + 1)\nfrp.update_deferred()";
  ASSERT_TRUE(run("::calls <- []", other)) << err;
  ASSERT_TRUE(run(first)) << err;
  ASSERT_TRUE(run(first, other)) << err;
  // The two VMs take turns. Each step adds 1 to the VM's own value, so a graph that mixed them up
  // would disturb the sequence 1, 2, 3 in the first VM.
  for (int i = 0; i < 3; i++)
  {
    ASSERT_TRUE(run(step)) << err;
    ASSERT_TRUE(run(step, other)) << err;
  }
  EXPECT_EQ(calls(), "1, 2, 3");
  // The launcher's order for the second VM: shutdown, module manager, VM, graph.
  second->graph->shutdown(true);
  // The graph is moved out of the host so that it outlives the VM: observables released while the
  // VM closes still remove themselves from it.
  std::unique_ptr<ObservablesGraph> g = std::move(second->graph);
  second.reset();
  sq_collectgarbage(other);
  sq_close(other);
  EXPECT_TRUE(g->allObservables.empty());
  g.reset();
  EXPECT_EQ(get_all_graphs().size(), 1u);
}

TEST(FrpNoGraph, ModuleFunctionsRaise)
{
  HSQUIRRELVM v = sq_open(1024);
  {
    // The inner scope destroys the module manager, and the script objects it holds, before
    // sq_close().
    SqModulesFolderAccess access({"."});
    SqModules modules(v, &access);
    bind_frp_classes(&modules);
    for (auto &[name, exports] : modules.nativeModules)
      if (name == "frp")
      {
        Sqrat::Object fn = exports.RawGetSlot("set_recursive_sources");
        sq_pushobj(v, fn.GetObject());
        // The null is "this" and the boolean is the only real argument, so the call gets as far as
        // looking for the graph and fails there.
        sq_pushnull(v);
        sq_pushbool(v, SQTrue);
        EXPECT_TRUE(SQ_FAILED(sq_call(v, 2, SQFalse, SQFalse)));
        sq_getlasterror(v);
        const SQChar *text = nullptr;
        sq_getstring(v, -1, &text);
        EXPECT_STREQ(text, "Internal error, no graph");
        sq_settop(v, 0);
      }
  }
  sq_close(v);
}
