// The queue and the holders across threads: workers push and release while the main thread drains, holders die
// on workers, and CDN requests give up while the main thread runs, deletes or clears their callbacks.
#include "scriptCbTestVm.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using ScriptCbFamily = scriptcb_test::ScriptCbTest;

// A thread holder destroyed on a worker leaves one free entry behind the callbacks that borrow its handle; they
// still find it, nothing is called for the free entry, and the value goes when the main loop runs it.
TEST_F(ScriptCbFamily, ThreadHolderOnAWorkerReleasesOnTheMainThread)
{
  Sqrat::Object closure = eval("f1");
  const SQUnsignedInteger refs = sq_getrefcount(vm, &closure.GetObject());
  auto holder = std::make_unique<SqThreadHolder>(closure);
  (new ScriptCbCalleeInt(holder->get(), 1, false))->queue();
  std::thread([&] { holder.reset(); }).join();
  EXPECT_EQ(sq_getrefcount(vm, &closure.GetObject()), refs + 1);
  EXPECT_TRUE(cb_queue.act());
  EXPECT_EQ(out(), "f1 integer 1;");
  EXPECT_FALSE(cb_queue.act());
  EXPECT_EQ(out(), "f1 integer 1;");
  EXPECT_EQ(sq_getrefcount(vm, &closure.GetObject()), refs);

  // A value of another kind logs the invalid-type line when its free entry runs.
  holder = std::make_unique<SqThreadHolder>(eval("{}"));
  std::thread([&] { holder.reset(); }).join();
  EXPECT_FALSE(cb_queue.act());
  EXPECT_TRUE(log.has("Script callback of invalid type 0x0A000020"));
}

// An owning callback deleted off the main thread is a programming error.
TEST_F(ScriptCbFamily, OwnerDestroyedOffTheMainThreadAsserts)
{
  auto h = owned("\"name\"");
  auto *cb = new ScriptCbOwnerVoid(h);
  std::thread([cb] { delete cb; }).join();
  EXPECT_EQ(takeAssertions(), std::vector<std::string>{"::is_main_thread()"});
}

namespace
{
// A borrowing callback that counts its deletion per id, wherever it happens.
class Tracked final : public ScriptCbCalleeInt
{
public:
  Tracked(const Sqrat::Object *cb, int id, bool unique, std::vector<std::atomic<int>> &deleted)
      : ScriptCbCalleeInt(cb, id, unique), id(id), deleted(deleted)
  {
  }
  ~Tracked() override { deleted[size_t(id)]++; }

private:
  int id;
  std::vector<std::atomic<int>> &deleted;
};

// The integer at index i of the array in the root slot name.
SQInteger array_at(HSQUIRRELVM vm, const Sqrat::Object &array, SQInteger i)
{
  sq_pushobj(vm, array.GetObject());
  sq_pushinteger(vm, i);
  SQInteger n = -1;
  if (SQ_SUCCEEDED(sq_get(vm, -2))) sq_getinteger(vm, -1, &n);
  sq_settop(vm, sq_gettop(vm) - 2);
  return n;
}
} // namespace

// Eight workers push owning and borrowing callbacks (some unique) and destroy holders while the main loop drains.
// Every callback is run once or eaten once, unique pushes eat only borrowing callbacks, and every value is
// released on the main thread (an owning callback deleted elsewhere would assert).
TEST_F(ScriptCbFamily, WorkersPushWhileTheMainLoopDrains)
{
  constexpr int IDS = 100000, WORKERS = 8;
  run("r.hits <- array(" + std::to_string(IDS) +
      ", 0)\n"
      "r.hit <- function(i) { r.hits[i]++ }\n"
      "r.hit2 <- function(i) { r.hits[i]++ }\n");
  SqMainHolder hit, hit2;
  hit.reset(eval("hit"), false);
  hit2.reset(eval("hit2"), false);
  HSQOBJECT hit2Value = hit2.get()->GetObject();
  const SQUnsignedInteger refs = sq_getrefcount(vm, &hit2Value);
  // Ids by their remainder of 4: 0 owning on hit2, 1 borrowing on hit2 (unique when the remainder of 100 is 1)
  // or on hit, 2 a holder of hit2 destroyed, 3 borrowing on hit.
  std::vector<std::unique_ptr<SqThreadHolder>> holders(IDS);
  for (int id = 0; id < IDS; id++)
    if (id % 4 == 0 || id % 4 == 2) holders[size_t(id)] = std::make_unique<SqThreadHolder>(*hit2.get());
  std::vector<std::atomic<int>> deleted(IDS);
  std::atomic<int> running{WORKERS};
  std::vector<std::thread> workers;
  for (int w = 0; w < WORKERS; w++)
    workers.emplace_back(
        [&, w]
        {
          for (int id = w; id < IDS; id += WORKERS)
          {
            if (id % 4 == 0)
              (new ScriptCbOwnerInt(holders[size_t(id)]->ptr(), id))->queue();
            else if (id % 4 == 2)
              holders[size_t(id)].reset();
            else if (id % 100 == 1)
              (new Tracked(hit2.get(), id, true, deleted))->queue();
            else
              (new Tracked(hit.get(), id, false, deleted))->queue();
          }
          running--;
        });
  while (running > 0) cb_queue.act();
  for (std::thread &t : workers) t.join();
  drain();

  Sqrat::Object hits = eval("hits");
  int eaten = 0;
  for (int id = 0; id < IDS; id++)
  {
    const SQInteger calls = array_at(vm, hits, id);
    if (id % 2 == 0)
    {
      EXPECT_EQ(calls, id % 4 == 0 ? 1 : 0) << id;
      continue;
    }
    EXPECT_EQ(deleted[size_t(id)], 1) << id;
    EXPECT_EQ(calls, id % 100 == 1 ? calls : 1) << id;
    EXPECT_LE(calls, 1) << id;
    eaten += calls == 0;
  }
  EXPECT_EQ(log.count("Squirrel CB duplicates eaten"), size_t(eaten));
  holders.clear();
  EXPECT_EQ(sq_getrefcount(vm, &hit2Value), refs);
}

// A CDN request gives up (disable) while the main thread runs, deletes or clears its callback; another waits
// for its event. After disable() a request's map and event never change; a waiting one finds the script's
// answer, or its map as it was when the callback was cleared uncalled.
TEST_F(ScriptCbFamily, CdnRequestsGiveUpWhileTheMainThreadRuns)
{
  constexpr int ROUNDS = 10000;
  run("r.cdn <- function(t) { t.min_speed = \"9\"; return t }");
  std::vector<std::unique_ptr<SqThreadHolder>> holders;
  for (int i = 0; i < ROUNDS; i++) holders.push_back(std::make_unique<SqThreadHolder>(eval("cdn")));
  typedef TableScriptCbOwnerCdnTable::State State;
  struct GivenUp
  {
    std::shared_ptr<State> state;
    TableScriptCbOwnerCdnTable::Map map;
    bool woken;
  };
  std::vector<GivenUp> givenUp;
  std::atomic<bool> done{false};
  int answered = 0, unchanged = 0, stuck = 0;
  std::thread creator(
      [&]
      {
        for (int i = 0; i < ROUNDS; i++)
        {
          auto state = std::make_shared<State>(TableScriptCbOwnerCdnTable::Map{{"min_speed", "1"}});
          (new TableScriptCbOwnerCdnTable(holders[size_t(i)]->ptr(), state))->queue();
          if (i % 2)
          {
            state->disable();
            givenUp.push_back({state, state->map, state->event.check()});
            continue;
          }
          if (!state->event.wait(60000))
          {
            stuck++;
            continue;
          }
          const eastl::string &speed = state->map["min_speed"];
          answered += speed == "9";
          unchanged += speed == "1";
        }
        done = true;
      });
  for (int n = 0; !done; n++)
    if (n % 5 == 4)
      cb_queue.clear();
    else
      cb_queue.act();
  creator.join();
  drain();
  EXPECT_EQ(stuck, 0);
  EXPECT_EQ(answered + unchanged, ROUNDS / 2);
  for (const GivenUp &g : givenUp)
  {
    EXPECT_EQ(g.state->map, g.map);
    EXPECT_EQ(g.state->event.check(), g.woken);
  }
}
