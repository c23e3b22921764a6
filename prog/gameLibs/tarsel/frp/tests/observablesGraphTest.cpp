// The observables graph's registration: one graph per VM through the registry, the process-wide list, names and
// the nesting counters.
#include <tarsel/frp/baseObservable.h>
#include <tarsel/frp/observablesGraph.h>

#include "sqratTestVm.h"

#include <debug/kor_fatal.h>

#include <algorithm>
#include <memory>

using sqfrp::ObservablesGraph;

namespace
{
// The tests create ObservablesGraph objects directly on a VM, without binding the script module,
// and inspect the graph's public members. The fixture replaces the process-wide assertion and
// fatal handlers, so a failed check is added to these lists and the test can go on and compare the
// texts. The handlers are plain functions without a context pointer, which is why the lists are
// globals, cleared before each test. Every graph lives in a scope that ends before its VM is
// closed.
std::vector<std::string> reports;
// The integer arguments of each report, joined by ' '.
std::vector<std::string> reportInts;

bool capture_assert(bool, const char *, int, const char *, const char *cond, const char *fmt, const KorvoSafeArg *args,
                    int count)
{
  // The format is stored unexpanded, so tests compare it with its %d still in place. A check
  // without a message is recorded by the text of its condition.
  reports.push_back(fmt ? fmt : cond);
  std::string ints;
  // Arguments of other types are skipped. Integers 64 and 3 would give "64 3"; a report without
  // integers adds an empty string, which keeps the two lists in step.
  for (int i = 0; i < count; i++)
    if (args[i].varType == KorvoSafeArg::TYPE_INT) ints += (ints.empty() ? "" : " ") + std::to_string(args[i].value.i);
  reportInts.push_back(ints);
  return false;
}
// This adds nothing to reportInts, so after a fatal report the indices of the two lists no longer
// match.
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
    reportInts.clear();
    savedAssert = kgs_assertion_handler;
    savedFatal = kgs_fatal_handler;
    kgs_assertion_handler = capture_assert;
    kgs_fatal_handler = capture_fatal;
  }
  void TearDown() override
  {
    // The handlers go back before the base teardown, so a failure while the VM closes reaches the
    // regular ones.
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
  // Creating a graph and looking it up both work on the VM stack; the comparisons with this top
  // check that they leave it balanced.
  const SQInteger top = sq_gettop(v);
  {
    ObservablesGraph a(v, "launcher", 1024), b(other, "", 0);
    EXPECT_EQ(sq_gettop(v), top);
    EXPECT_EQ(ObservablesGraph::get_from_vm(v), &a);
    EXPECT_EQ(ObservablesGraph::get_from_vm(other), &b);
    EXPECT_EQ(sq_gettop(v), top);
    std::vector<ObservablesGraph *> all = sqfrp::get_all_graphs();
    EXPECT_GE(all.capacity(), 2u);
    // The order of the list is not part of the contract, so both sides are sorted by address.
    std::sort(all.begin(), all.end());
    std::vector<ObservablesGraph *> want{&a, &b};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(all, want);
    EXPECT_STREQ(a.getName(), "launcher");
    EXPECT_EQ(b.getName(), nullptr);
    EXPECT_TRUE(reports.empty());

    // A second graph on the same VM is reported and stays unregistered: the lookup still finds a,
    // and the process list keeps its two entries.
    ObservablesGraph second(v, "again", 1);
    EXPECT_EQ(reports, std::vector<std::string>{"Only one FRP graph per VM is allowed"});
    EXPECT_EQ(ObservablesGraph::get_from_vm(v), &a);
    EXPECT_EQ(sqfrp::get_all_graphs().size(), 2u);
  }
  // The locals are destroyed in reverse order, the unregistered graph first, and the list must end
  // up empty.
  EXPECT_TRUE(sqfrp::get_all_graphs().empty());
  sq_close(other);
}

TEST_F(FrpGraph, VmWithoutGraphIsAFailedCheck)
{
  const SQInteger top = sq_gettop(v);
  EXPECT_EQ(ObservablesGraph::get_from_vm(v), nullptr);
  // This check has no message, so the expected report is the source text of its condition and
  // changes if that expression is reworded.
  EXPECT_EQ(reports, std::vector<std::string>{"SQ_SUCCEEDED(sq_rawget(vm, -2))"});
  EXPECT_EQ(sq_gettop(v), top);
}

TEST_F(FrpGraph, NamesAndNestingCounters)
{
  ObservablesGraph g(v, "x", 1);
  const char *before = g.getName();
  g.setName("x");
  // The pointers are compared, not the texts: setting an equal name must keep the stored string.
  EXPECT_EQ(g.getName(), before);
  g.setName("y");
  EXPECT_STREQ(g.getName(), "y");
  g.setName("");
  EXPECT_EQ(g.getName(), nullptr);
  g.setName(nullptr);
  EXPECT_EQ(g.getName(), nullptr);

  // Two entries give depth 2. The first exit leaves depth 1 and keeps the count of 7; only the
  // exit that reaches depth 0 ends the round and clears it.
  g.onEnterTriggerRoot();
  g.onEnterTriggerRoot();
  g.subscriberCallsInRound = 7;
  g.onExitTriggerRoot();
  EXPECT_EQ(g.subscriberCallsInRound, 7);
  g.onExitTriggerRoot();
  EXPECT_EQ(g.subscriberCallsInRound, 0);
  // Both exits lack a matching entry. Each is reported, and the depths must stay at 0 instead of
  // going negative.
  g.onExitTriggerRoot();
  g.onExitRecalc();
  EXPECT_EQ(reports, (std::vector<std::string>{"triggerNestDepth = %d", "recalcNestDepth = %d"}));
  EXPECT_EQ(g.triggerNestDepth, 0);
  EXPECT_EQ(g.recalcNestDepth, 0);
}

namespace
{
// A minimal observable with an empty value and no description, enough to exercise registration by
// the base class.
struct TestObservable : sqfrp::BaseObservable
{
  TestObservable(ObservablesGraph *g, bool computed) : BaseObservable(g, computed) {}
  Sqrat::Object getValueForNotify() const override { return Sqrat::Object(); }
  void fillInfo(Sqrat::Table &) const override {}
};
} // namespace

TEST_F(FrpGraph, ObservablesRegisterForTheirLifetime)
{
  ObservablesGraph g(v, "launcher", 1024);
  // Set before the observables are created, because they take the generation and the default mode
  // at construction.
  g.generation = 3;
  g.watchedDeferredByDefault = false;
  auto watched = std::make_unique<TestObservable>(&g, false);
  auto computed = std::make_unique<TestObservable>(&g, true);
  EXPECT_TRUE(g.graphChanged);
  EXPECT_EQ(g.allObservables.size(), 2u);
  using B = sqfrp::BaseObservable;
  // The whole flag word is compared, so an unexpected extra flag fails as well. The default mode
  // affects the plain observable; the computed one is deferred regardless.
  EXPECT_EQ(watched->flags, B::NEED_IMMEDIATE);
  EXPECT_EQ(computed->flags, B::DEFERRED | B::IS_COMPUTED);
  EXPECT_EQ(computed->generation, 3);

  // Removal drops the observable from both queues and keeps the order of the rest.
  auto third = std::make_unique<TestObservable>(&g, true);
  std::vector<B *> all{watched.get(), computed.get(), third.get()};
  std::sort(all.begin(), all.end());
  g.notifyQueue = all;
  g.deferredChanges = all;
  // The queue was filled by hand, so the flag that marks membership has to be set by hand too.
  computed->setFlag(B::IS_IN_NOTIFY_QUEUE, true);
  // Kept only as an address to search for; it is not dereferenced once the observable is gone.
  B *gone = computed.get();
  // Cleared so that the later check proves the destruction itself marks the graph as changed.
  g.graphChanged = false;
  computed.reset();
  all.erase(std::find(all.begin(), all.end(), gone));
  EXPECT_EQ(g.notifyQueue, all);
  EXPECT_EQ(g.deferredChanges, all);
  EXPECT_TRUE(g.graphChanged);
  EXPECT_EQ(g.allObservables.count(gone), 0u);
  watched.reset();
  third.reset();
  EXPECT_TRUE(g.allObservables.empty());
  EXPECT_TRUE(sqrat_test::logLines.empty());
}

TEST_F(FrpGraph, ChangeDuringRecalcIsAGraphError)
{
  ObservablesGraph g(v, nullptr, 1);
  g.onEnterRecalc();
  {
    TestObservable o(&g, false);
  }
  g.onExitRecalc();
  // Created and destroyed: two reports with the message, and the stack text (or its absence).
  ASSERT_EQ(sqrat_test::logArgs.size(), 2u);
  for (const std::string &line : sqrat_test::logArgs)
    EXPECT_NE(line.find("changed during graph computation\nMove side-effects to subscriber"), std::string::npos)
        << line;
  EXPECT_EQ(sqrat_test::logLines[0].rfind("[frp:error] %s", 0), 0u) << sqrat_test::logLines[0];
  {
    // Outside a recalculation the same steps log nothing, so the count stays at 2.
    TestObservable quiet(&g, true);
  }
  EXPECT_EQ(sqrat_test::logArgs.size(), 2u);
}

// The Computed pool: chunk sizes from blocksPerChunk (0 taken as 1), random use against a model, the leak report.
TEST_F(FrpGraph, ComputedPool)
{
  struct Row
  {
    int blocksPerChunk;
    std::vector<uint32_t> sizes;
  } rows[] = {{0, {1, 2, 4, 8}}, {1024, {1024, 2048, 4096, 8192, 16384, 32768, 32768}}};
  for (const Row &r : rows)
  {
    HSQUIRRELVM vm = open();
    {
      ObservablesGraph g(vm, nullptr, r.blocksPerChunk);
      std::vector<void *> blocks;
      std::vector<uint32_t> sizes;
      // Blocks are taken until the expected number of chunks has been seen. For sizes 1, 2, 4, 8
      // the first three chunks hold 7 blocks, so the 8th allocation opens the last one. In the
      // second row 32768 appears twice because the doubling stops there.
      while (sizes.size() < r.sizes.size())
      {
        blocks.push_back(g.computedPool.allocateOneBlock());
        // The newest chunk is at index 0, so its size is read each time the chunk count grows.
        if (g.computedPool.getChunkCount() > sizes.size()) sizes.push_back(g.computedPool.getChunk(0).size);
      }
      EXPECT_EQ(sizes, r.sizes);
      for (void *b : blocks) g.freeComputedBlock(b);
      // Chunks are given back once empty, so freeing every block leaves none.
      EXPECT_EQ(g.computedPool.getChunkCount(), 0u);
    }
    sq_close(vm);
  }
  EXPECT_TRUE(reports.empty());

  // 10^6 random allocations and frees: every live block distinct and writable, the counts as in the model.
  ObservablesGraph g(v, nullptr, 1024);
  std::vector<char *> live;
  uint64_t state = 12345;
  // A generator with a fixed seed makes each run repeat the same sequence. The shift keeps the
  // upper 31 bits of the state.
  auto next = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull, uint32_t(state >> 33); };
  const uint32_t blockSize = g.computedPool.getBlockSize();
  for (int i = 0; i < 1000000; i++)
  {
    if (live.empty() || next() % 3 != 0)
    {
      char *b = static_cast<char *>(g.computedPool.allocateOneBlock());
      ASSERT_NE(b, nullptr);
      // Filling the whole block shows that all of it can be written. The bytes are not read back;
      // distinct addresses are checked after the loop.
      memset(b, int(live.size() & 0xff), blockSize);
      live.push_back(b);
    }
    else
    {
      const size_t k = next() % live.size();
      g.freeComputedBlock(live[k]);
      // The last entry fills the gap, which removes an element without shifting the rest; the
      // order of live does not matter.
      live[k] = live.back();
      live.pop_back();
    }
    // Two draws in three allocate, so the list keeps growing. Cutting it from above 20000 to 100
    // frees blocks in bulk before growth resumes.
    if (live.size() > 20000)
      while (live.size() > 100)
      {
        g.freeComputedBlock(live.back());
        live.pop_back();
      }
  }
  std::vector<char *> sorted = live;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, a block handed out twice would appear as two equal neighbours.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  uint32_t used = 0;
  for (uint32_t c = 0; c < g.computedPool.getChunkCount(); c++) used += g.computedPool.getChunk(c).used;
  EXPECT_EQ(used, live.size());
  // Three blocks left behind: the pool's leak report names the block size and the count.
  while (live.size() > 3)
  {
    g.freeComputedBlock(live.back());
    live.pop_back();
  }
  // The pool is destroyed by hand while three blocks are still taken, which triggers the leak
  // report. A new pool is then built in the same place, because the graph's destructor will
  // destroy that member again.
  g.computedPool.~FixedBlockAllocator();
  new (&g.computedPool) FixedBlockAllocator(blockSize, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Memory leak in fixed block size allocator of block %d (leaked %d blocks)");
  EXPECT_EQ(reportInts[0], std::to_string(blockSize) + " 3");
}
