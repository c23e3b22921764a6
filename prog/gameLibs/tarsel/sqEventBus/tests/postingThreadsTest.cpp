// Four threads post jsoncpp events (no payload, copied, moved) into two bound VMs while the main thread pumps,
// subscribes and unsubscribes; the run ends with unbind while the posters still post.
#include "eventBusImpl.h"

#include "sqratTestVm.h"

#include <sqmodules.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

using namespace sqeventbus;

namespace
{
#if defined(__SANITIZE_THREAD__)
constexpr int EVENTS = 10000;
#else
constexpr int EVENTS = 100000;
#endif
constexpr int THREADS = 4;
constexpr int VMS = 2;
// The second VM listens to the first two posters only: their moved payloads are copied for it before the move.
constexpr int SECOND_VM_THREADS = 2;
// A poster waits while this many of its events are undelivered, so the queues stay small.
constexpr int WINDOW = 4000;

std::vector<std::string> asserts;
bool capture_assert(bool, const char *, int, const char *, const char *cond, const char *fmt, const KorvoSafeArg *, int)
{
  asserts.push_back(fmt ? fmt : cond);
  return false;
}

// Per VM and poster: the index of the next expected event, and the events that broke the order.
int next_event[VMS][THREADS];
std::atomic<int> delivered[THREADS];
int misordered = 0;

// The fixed handlers: a native closure with the VM and poster numbers as free variables. Event i of a poster
// carries null when i % 3 == 0, else {i = i}.
SQInteger check(HSQUIRRELVM vm)
{
  SQInteger in = 0, t = 0, i = -1;
  sq_getinteger(vm, 3, &in);
  sq_getinteger(vm, 4, &t);
  int &next = next_event[in][t];
  if (sq_gettype(vm, 2) != OT_NULL)
  {
    sq_pushstring(vm, "i", 1);
    if (SQ_SUCCEEDED(sq_get(vm, 2))) sq_getinteger(vm, -1, &i);
  }
  if (i != (next % 3 == 0 ? -1 : next)) misordered++;
  next++;
  if (in == 0) delivered[t].store(next, std::memory_order_release);
  return 0;
}

const char *const script = R"(
::dups <- 0
::churn <- []
::makeChurn <- function(name) {
  local seen = {}
  local f = function(p) {
    if (p == null) return
    if (p.i in seen) ::dups++
    seen[p.i] <- true
  }
  ::eb.subscribe(name, f)
  ::churn.append([name, f])
  if (::churn.len() > 2) {
    local c = ::churn.remove(0)
    ::eb.unsubscribe(c[0], c[1])
  }
}
)";

class PostingThreads : public sqrat_test::VmTest
{
};
} // namespace

TEST_F(PostingThreads, EveryEventOnceInOrderThenUnbindWhilePosting)
{
  asserts.clear();
  kgs_assertion_handler_t savedAssert = kgs_assertion_handler;
  kgs_assertion_handler = capture_assert;
  HSQUIRRELVM vms[VMS] = {v, open()};
  SqModulesFolderAccess access({"/nonexistent"});
  std::unique_ptr<SqModules> modules[VMS];
  for (int k = 0; k < VMS; k++)
  {
    modules[k] = std::make_unique<SqModules>(vms[k], &access);
    ASSERT_TRUE(bind(modules[k].get(), k ? "second" : "ui", ProcessingMode::MANUAL_PUMP, false, false));
    for (auto &[name, exports] : modules[k]->nativeModules)
      if (name == "eventbus") Sqrat::RootTable(vms[k]).SetValue("eb", exports);
    ASSERT_TRUE(run(script, vms[k])) << err;
    for (int t = 0; t < (k ? SECOND_VM_THREADS : THREADS); t++)
    {
      // The closure takes its free variables from the stack top down: the VM number lands in slot 3.
      Sqrat::Object free[2] = {Sqrat::Object(vms[k], t), Sqrat::Object(vms[k], k)};
      Sqrat::RootTable(vms[k]).SquirrelFunc("check", check, 2, ".t|o", nullptr, 2, free);
      ASSERT_TRUE(run(("::eb.subscribe(\"t" + std::to_string(t) + "\", ::check)").c_str(), vms[k])) << err;
      next_event[k][t] = 0;
    }
  }
  for (std::atomic<int> &d : delivered) d = 0;
  misordered = 0;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  // After its counted events a poster waits for tail, then posts uncounted events (never pumped) until stop.
  std::atomic<bool> tail{false}, stop{false}, timedOut{false};
  std::atomic<int> inTail{0};
  // The main thread wakes waiting posters after each pass.
  std::mutex progressMutex;
  std::condition_variable progress;
  auto wake = [&]
  {
    {
      std::lock_guard<std::mutex> lock(progressMutex);
    }
    progress.notify_all();
  };
  std::vector<std::thread> posters;
  for (int t = 0; t < THREADS; t++)
    posters.emplace_back(
        [&, t]
        {
          const std::string name = "t" + std::to_string(t);
          auto wait_until = [&](auto ready)
          {
            std::unique_lock<std::mutex> lock(progressMutex);
            if (progress.wait_until(lock, deadline, ready)) return true;
            timedOut = true;
            return false;
          };
          for (int i = 0; !stop.load(); i++)
          {
            if (i < EVENTS && !wait_until([&] { return i - delivered[t].load(std::memory_order_acquire) <= WINDOW; }))
              return;
            if (i == EVENTS && !wait_until([&] { return tail.load(); })) return;
            if (i == EVENTS + 1) inTail++;
            Json::Value payload;
            payload["i"] = i;
            if (i % 3 == 0)
              send_event(name.c_str(), "native");
            else if (i % 3 == 1)
              send_event(name.c_str(), payload, "native");
            else
              send_event(name.c_str(), std::move(payload), "native");
          }
        });

  auto all_delivered = [&]
  {
    for (int k = 0; k < VMS; k++)
      for (int t = 0; t < (k ? SECOND_VM_THREADS : THREADS); t++)
        if (next_event[k][t] < EVENTS) return false;
    return true;
  };
  for (int pass = 0; !all_delivered() && !timedOut && std::chrono::steady_clock::now() < deadline; pass++)
  {
    for (HSQUIRRELVM vm : vms) process_events(vm);
    wake();
    if (pass % 16 != 0) continue;
    const std::string churn = "::makeChurn(\"t" + std::to_string(pass / 16 % THREADS) + "\")";
    ASSERT_TRUE(run(churn.c_str(), vms[0])) << err;
  }
  tail = true;
  wake();
  while (inTail < THREADS && !timedOut && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(inTail.load(), THREADS);
  // The posters are still posting: unbind reports nothing and they then find the VMs gone.
  for (HSQUIRRELVM vm : vms) unbind(vm);
  stop = true;
  for (std::thread &p : posters) p.join();

  EXPECT_FALSE(timedOut.load());
  for (int k = 0; k < VMS; k++)
    for (int t = 0; t < (k ? SECOND_VM_THREADS : THREADS); t++) EXPECT_EQ(next_event[k][t], EVENTS) << k << " " << t;
  EXPECT_EQ(misordered, 0);
  for (HSQUIRRELVM vm : vms)
  {
    sqrat_test::out.clear();
    ASSERT_TRUE(run("print(::dups)", vm));
    EXPECT_EQ(sqrat_test::out, "0");
  }
  EXPECT_TRUE(asserts.empty());
  for (auto &m : modules) m.reset();
  sq_close(vms[1]);
  kgs_assertion_handler = savedAssert;
}
