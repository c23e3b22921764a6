// A script VM with module "frp" bound, its observables graph, and the module table in the root slot "frp"; failed
// checks and log lines are captured, and the VM is shut down in the launcher's order.
#pragma once

#include <tarsel/frp/frp.h>
#include <tarsel/frp/observablesGraph.h>

#include "sqratTestVm.h"

#include <sqmodules.h>

#include <debug/kor_fatal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace frp_test
{
inline std::vector<std::string> reports;

inline bool capture_assert(bool, const char *, int, const char *, const char *cond, const char *fmt,
                           const KorvoSafeArg *, int)
{
  reports.push_back(fmt ? fmt : cond);
  return false;
}

// One VM with its module manager and graph.
struct Host
{
  explicit Host(HSQUIRRELVM vm) : v(vm), access({"."}), modules(vm, &access)
  {
    sqfrp::bind_frp_classes(&modules);
    graph = std::make_unique<sqfrp::ObservablesGraph>(v, "test", 1);
    for (auto &[name, exports] : modules.nativeModules)
      if (name == "frp")
      {
        sq_pushroottable(v);
        sq_pushstring(v, "frp", -1);
        sq_pushobj(v, exports.GetObject());
        sq_newslot(v, -3, SQFalse);
        sq_poptop(v);
      }
  }
  HSQUIRRELVM v;
  SqModulesFolderAccess access;
  SqModules modules;
  std::unique_ptr<sqfrp::ObservablesGraph> graph;
};

class FrpTest : public sqrat_test::VmTest
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    reports.clear();
    savedAssert = kgs_assertion_handler;
    kgs_assertion_handler = capture_assert;
    sqfrp::use_deprecated_methods_warning = true;
    host = std::make_unique<Host>(v);
    graph = host->graph.get();
    ASSERT_TRUE(run("::calls <- []")) << err;
  }
  void TearDown() override
  {
    closeVm();
    EXPECT_TRUE(reports.empty()) << reports.front();
    kgs_assertion_handler = savedAssert;
    VmTest::TearDown();
  }
  // The launcher's order: graph shutdown, module manager, garbage, VM, then the graph (with nothing left in it).
  void closeVm()
  {
    if (!host) return;
    graph->shutdown(true);
    std::unique_ptr<sqfrp::ObservablesGraph> g = std::move(host->graph);
    host.reset();
    sq_collectgarbage(v);
    sq_close(v);
    v = nullptr;
    EXPECT_TRUE(g->allObservables.empty());
    g.reset();
    graph = nullptr;
  }
  // The text of ::calls joined by ", ".
  std::string calls()
  {
    sqrat_test::out.clear();
    EXPECT_TRUE(run("print(\", \".join(::calls.map(@(c) c.tostring())))")) << err;
    return sqrat_test::out;
  }
  // What the script prints.
  std::string printed(const char *script)
  {
    sqrat_test::out.clear();
    EXPECT_TRUE(run(script)) << err;
    return sqrat_test::out;
  }
  static size_t countLog(const std::string &text)
  {
    return size_t(std::count(sqrat_test::logLines.begin(), sqrat_test::logLines.end(), text));
  }
  // Log lines whose joined arguments contain text.
  static size_t countLogArgs(const std::string &text)
  {
    return size_t(std::count_if(sqrat_test::logArgs.begin(), sqrat_test::logArgs.end(),
                                [&](const std::string &a) { return a.find(text) != std::string::npos; }));
  }
  // The native observable behind root slot name.
  template <class C = sqfrp::ScriptValueObservable> C *observable(const char *name)
  {
    const SQInteger top = sq_gettop(v);
    sq_pushroottable(v);
    sq_pushstring(v, name, -1);
    C *p = SQ_SUCCEEDED(sq_get(v, -2)) ? Sqrat::ClassType<C>::GetInstance(v, -1) : nullptr;
    sq_settop(v, top);
    return p;
  }

  std::unique_ptr<Host> host;
  sqfrp::ObservablesGraph *graph = nullptr;
  kgs_assertion_handler_t savedAssert = nullptr;
};
} // namespace frp_test
