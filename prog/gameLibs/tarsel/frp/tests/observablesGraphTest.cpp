// The observables graph's registration: one graph per VM through the registry, the process-wide list, names and
// the nesting counters.
#include <tarsel/frp/observablesGraph.h>

#include "sqratTestVm.h"

#include <debug/kor_fatal.h>

#include <algorithm>

using sqfrp::ObservablesGraph;

namespace
{
std::vector<std::string> reports;

bool capture_assert(bool, const char *, int, const char *, const char *cond, const char *fmt, const KorvoSafeArg *, int)
{
  reports.push_back(fmt ? fmt : cond);
  return false;
}
bool capture_fatal(const char *msg, const char *, const char *, int)
{
  reports.push_back(msg);
  return false;
}

class FrpGraph : public sqrat_test::VmTest
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    reports.clear();
    savedAssert = kgs_assertion_handler;
    savedFatal = kgs_fatal_handler;
    kgs_assertion_handler = capture_assert;
    kgs_fatal_handler = capture_fatal;
  }
  void TearDown() override
  {
    kgs_assertion_handler = savedAssert;
    kgs_fatal_handler = savedFatal;
    VmTest::TearDown();
  }
  kgs_assertion_handler_t savedAssert = nullptr;
  bool (*savedFatal)(const char *, const char *, const char *, int) = nullptr;
};
} // namespace

TEST_F(FrpGraph, OneGraphPerVmAndTheProcessList)
{
  EXPECT_TRUE(sqfrp::get_all_graphs().empty());
  HSQUIRRELVM other = open();
  const SQInteger top = sq_gettop(v);
  {
    ObservablesGraph a(v, "launcher", 1024), b(other, "", 0);
    EXPECT_EQ(sq_gettop(v), top);
    EXPECT_EQ(ObservablesGraph::get_from_vm(v), &a);
    EXPECT_EQ(ObservablesGraph::get_from_vm(other), &b);
    EXPECT_EQ(sq_gettop(v), top);
    std::vector<ObservablesGraph *> all = sqfrp::get_all_graphs();
    EXPECT_GE(all.capacity(), 2u);
    std::sort(all.begin(), all.end());
    std::vector<ObservablesGraph *> want{&a, &b};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(all, want);
    EXPECT_STREQ(a.getName(), "launcher");
    EXPECT_EQ(b.getName(), nullptr);
    EXPECT_TRUE(reports.empty());

    ObservablesGraph second(v, "again", 1);
    EXPECT_EQ(reports, std::vector<std::string>{"Only one FRP graph per VM is allowed"});
    EXPECT_EQ(ObservablesGraph::get_from_vm(v), &a);
    EXPECT_EQ(sqfrp::get_all_graphs().size(), 2u);
  }
  EXPECT_TRUE(sqfrp::get_all_graphs().empty());
  sq_close(other);
}

TEST_F(FrpGraph, VmWithoutGraphIsAFailedCheck)
{
  const SQInteger top = sq_gettop(v);
  EXPECT_EQ(ObservablesGraph::get_from_vm(v), nullptr);
  EXPECT_EQ(reports, std::vector<std::string>{"SQ_SUCCEEDED(sq_rawget(vm, -2))"});
  EXPECT_EQ(sq_gettop(v), top);
}

TEST_F(FrpGraph, NamesAndNestingCounters)
{
  ObservablesGraph g(v, "x", 1);
  const char *before = g.getName();
  g.setName("x");
  EXPECT_EQ(g.getName(), before);
  g.setName("y");
  EXPECT_STREQ(g.getName(), "y");
  g.setName("");
  EXPECT_EQ(g.getName(), nullptr);
  g.setName(nullptr);
  EXPECT_EQ(g.getName(), nullptr);

  g.onEnterTriggerRoot();
  g.onEnterTriggerRoot();
  g.subscriberCallsInRound = 7;
  g.onExitTriggerRoot();
  EXPECT_EQ(g.subscriberCallsInRound, 7);
  g.onExitTriggerRoot();
  EXPECT_EQ(g.subscriberCallsInRound, 0);
  g.onExitTriggerRoot();
  g.onExitRecalc();
  EXPECT_EQ(reports, (std::vector<std::string>{"triggerNestDepth = %d", "recalcNestDepth = %d"}));
  EXPECT_EQ(g.triggerNestDepth, 0);
  EXPECT_EQ(g.recalcNestDepth, 0);
}
