// Propagation of Watched values through scripts: deferred and immediate sets, the subscriber queue and round
// limits, calls queued during a batch, and the slow-update report. The scripts use module "frp" through the root
// helpers Watched, set, setDeferred, subscribe and update_deferred.
#include "frpTestHost.h"

#include <tarsel/frp/computedValue.h>

#include <functional>

using namespace sqfrp;

namespace
{
class FrpPropagation : public frp_test::FrpTest
{
protected:
  void SetUp() override
  {
    FrpTest::SetUp();
    ASSERT_TRUE(run("::Watched <- frp.Watched\n::set <- @(w, v) w.set(v)\n::setDeferred <- @(w, d) w.setDeferred(d)\n"
                    "::subscribe <- @(w, f) w.subscribe(f)\n::update_deferred <- frp.update_deferred"))
        << err;
  }
};
} // namespace

TEST_F(FrpPropagation, TwoSetsBeforeOneUpdateCallEachSubscriberOnce)
{
  ASSERT_TRUE(run("::w <- Watched(1)\nsubscribe(::w, @(v) ::calls.append(\"a\" + v))\n"
                  "subscribe(::w, @(v) ::calls.append(\"b\" + v))\nset(::w, 2)\nset(::w, 3)\nset(::w, 3)"))
      << err;
  EXPECT_EQ(calls(), "");
  ASSERT_TRUE(run("update_deferred()")) << err;
  EXPECT_EQ(calls(), "a3, b3");
  ASSERT_TRUE(run("update_deferred()")) << err; // nothing changed: nothing called
  EXPECT_EQ(calls(), "a3, b3");
}

TEST_F(FrpPropagation, ImmediateSetsCallAtOnceAndNestedCallsFollowTheBatch)
{
  ASSERT_TRUE(run("::w <- Watched(0)\n::u <- Watched(0)\nsetDeferred(::w, false)\nsetDeferred(::u, false)\n"
                  "subscribe(::w, function(v) { ::calls.append(\"w1:\" + v); set(::u, v * 10) })\n"
                  "subscribe(::w, @(v) ::calls.append(\"w2:\" + v))\n"
                  "subscribe(::u, @(v) ::calls.append(\"u:\" + v))\nset(::w, 1)"))
      << err;
  EXPECT_EQ(calls(), "w1:1, w2:1, u:10");
  EXPECT_TRUE(graph->deferredChanges.empty());
  EXPECT_EQ(graph->triggerNestDepth, 0);
}

TEST_F(FrpPropagation, QueueLimitOf200)
{
  for (int n : {200, 201})
  {
    std::string script = "::calls.clear()\n::w <- Watched(0)\nsetDeferred(::w, false)\n"
                         "for (local i = 0; i < " +
                         std::to_string(n) + "; i++) subscribe(::w, @(v) ::calls.append(v))\nset(::w, 1)";
    sqrat_test::logLines.clear();
    const bool ok = run(script.c_str());
    const std::string error = err;
    sqrat_test::out.clear();
    ASSERT_TRUE(run("print(::calls.len())"));
    if (n == 200)
    {
      EXPECT_TRUE(ok) << err;
      EXPECT_EQ(sqrat_test::out, "200");
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "Max subscribers queue length exceeded (current size = 201), see log for details");
    EXPECT_EQ(sqrat_test::out, "0");
    EXPECT_EQ(countLog("[FRP] subscribers queue dump (%d functions):"), 1u);
    EXPECT_EQ(countLog("* %s (%s:%d), value = %s"), 201u);
  }
}

// Twenty-one immediate Watched values of 100 subscribers each, the first of every one setting the next: 20 batches
// make 2000 calls, and the 21st would pass the round's limit, so neither it nor the queue is called.
TEST_F(FrpPropagation, RoundLimitOf2000)
{
  ASSERT_TRUE(run("::ws <- []\nfor (local i = 0; i < 21; i++) { local w = Watched(0); setDeferred(w, false);"
                  " ::ws.append(w) }\n"
                  "foreach (i, w in ::ws) {\n"
                  "  let next = i + 1 < ::ws.len() ? ::ws[i + 1] : null\n"
                  "  subscribe(w, function(v) { ::calls.append(v); if (next) set(next, v) })\n"
                  "  for (local k = 1; k < 100; k++) subscribe(w, @(v) ::calls.append(v))\n"
                  "}"))
      << err;
  EXPECT_FALSE(run("set(::ws[0], 1)"));
  EXPECT_EQ(err, "Subscribers calls count exceeded (2100), see log for details");
  sqrat_test::out.clear();
  ASSERT_TRUE(run("print(::calls.len())"));
  EXPECT_EQ(sqrat_test::out, "2000");
  EXPECT_EQ(graph->subscriberCallsInRound, 0);
  EXPECT_TRUE(graph->subscriberQueue.empty());
}

// Every update counts as slow with a threshold below 0: exactly one report at the 60th slow update in a row, a fast
// update in between restarting the count, and never a second one.
TEST_F(FrpPropagation, SlowUpdateReportOnceAtTheSixtiethInARow)
{
  ASSERT_TRUE(run("::w <- Watched(0)"));
  const std::string report = "every FRP update is consistenly slow (%d > %d us), looks like looping:\n%s";
  auto updates = [&](int n, int threshold)
  {
    graph->slowUpdateThresholdUsec = threshold;
    String e;
    for (int i = 0; i < n; i++) EXPECT_TRUE(graph->updateDeferred(e));
  };
  updates(59, -1);
  updates(1, 1 << 30);
  EXPECT_EQ(graph->slowUpdateCount, 0);
  updates(59, -1);
  EXPECT_EQ(countLog(report), 0u);
  updates(1, -1);
  EXPECT_EQ(countLog(report), 1u);
  ASSERT_FALSE(sqrat_test::logArgs.empty());
  EXPECT_NE(sqrat_test::logArgs.back().find("GRAPH REBUILDS\n"), std::string::npos);
  EXPECT_NE(sqrat_test::logArgs.back().find("us avg: NOTIFYING SUBSCRIBERS\n"), std::string::npos);
  updates(1, 1 << 30);
  updates(120, -1);
  EXPECT_EQ(countLog(report), 1u);
}

namespace
{
// A native watcher that records its calls and can change the watched observable's list from inside its call.
struct RecordingWatcher : IStateWatcher
{
  std::vector<std::string> *log = nullptr;
  std::string name;
  std::function<void()> onCall;
  bool onSourceObservableChanged() override
  {
    log->push_back(name);
    if (onCall) onCall();
    return true;
  }
  void onObservableRelease(BaseObservable *) override {}
  Sqrat::Object dbgGetWatcherScriptInstance() override { return Sqrat::Object(); }
  ComputedValue *getComputed() override { return nullptr; }
};
} // namespace

// A watcher that adds one watcher and removes another during the walk: the removed one is not reached, the added
// one joins after the walk, both changes are graph errors, and the next walk sees the new list.
TEST_F(FrpPropagation, WatcherListChangedDuringItsWalk)
{
  ASSERT_TRUE(run("::w <- Watched(0)\nsetDeferred(::w, false)"));
  ScriptValueObservable *w = observable("w");
  ASSERT_TRUE(w);
  std::vector<std::string> log;
  RecordingWatcher a, b, c;
  for (auto [watcher, name] : {std::pair{&a, "a"}, {&b, "b"}, {&c, "c"}})
  {
    watcher->log = &log;
    watcher->name = name;
  }
  w->subscribeWatcher(&a);
  w->subscribeWatcher(&b);
  w->subscribeWatcher(&a); // once only
  a.onCall = [&]
  {
    w->subscribeWatcher(&c);
    w->unsubscribeWatcher(&b);
  };
  ASSERT_TRUE(run("set(::w, 1)")) << err;
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  EXPECT_EQ(w->watchers, (std::vector<IStateWatcher *>{&a, &c}));
  EXPECT_EQ(countLog("[frp:error] %s\n%s") + countLog("[frp:error] %s (no stack)"), 2u);
  a.onCall = nullptr;
  ASSERT_TRUE(run("set(::w, 2)")) << err;
  EXPECT_EQ(log, (std::vector<std::string>{"a", "a", "c"}));
  w->unsubscribeWatcher(&a);
  w->unsubscribeWatcher(&c);
  EXPECT_TRUE(w->watchers.empty());
}
