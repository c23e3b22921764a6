// The callback family, the queue and the holders on the main thread, against a real script machine.
#include "scriptCbTestVm.h"

#include <zenmo2/zeEvent.h>

#include <functional>
#include <memory>

using ScriptCbFamily = scriptcb_test::ScriptCbTest;

namespace
{
// A borrowing callback that counts its deletion, and reads its handle then, as a queued borrower may.
class Counted final : public ScriptCbCalleeInt
{
public:
  Counted(const Sqrat::Object *cb, int value, bool unique, int &deleted)
      : ScriptCbCalleeInt(cb, value, unique), deleted(deleted)
  {
  }
  ~Counted() override
  {
    EXPECT_EQ(getSqObject()->GetType(), OT_CLOSURE);
    deleted++;
  }

private:
  int &deleted;
};
} // namespace

TEST_F(ScriptCbFamily, ActOnAnEmptyQueueRunsNothing)
{
  EXPECT_FALSE(cb_queue.act());
  EXPECT_EQ(out(), "");
  EXPECT_EQ(log.lines(), std::vector<std::string>());
}

// Each variant passes its values after the root table as `this`, strings up to their first zero byte and the
// unsigned integer without sign extension.
TEST_F(ScriptCbFamily, VariantsPassTheirValues)
{
  const std::vector<std::pair<std::function<ScriptCbBase *()>, std::string>> cases = {
      {[&]
       {
         auto h = owned("f0");
         return new ScriptCbOwnerVoid(h);
       },
       "f0 true;"},
      {[&]
       {
         auto h = owned("f1");
         return new ScriptCbOwnerBool(h, true);
       },
       "f1 bool true;"},
      {[&]
       {
         auto h = owned("f1");
         return new ScriptCbOwnerInt(h, -5);
       },
       "f1 integer -5;"},
      {[&]
       {
         auto h = owned("f1");
         return new ScriptCbOwnerString(h, eastl::string("ab\0cd", 5));
       },
       "f1 string ab;"},
      {[&]
       {
         auto h = owned("f2");
         return new ScriptCbOwnerStringUint(h, "s", 4294967295u);
       },
       "f2 s integer 4294967295;"},
      {[&] { return new ScriptCbCalleeVoid(fn("f0"), false); }, "f0 true;"},
      {[&] { return new ScriptCbCalleeBool(fn("f1"), false, false); }, "f1 bool false;"},
      {[&] { return new ScriptCbCalleeInt(fn("f1"), -2147483647 - 1, false); }, "f1 integer -2147483648;"},
      {[&] { return new ScriptCbCalleeString(fn("f1"), "text", true); }, "f1 string text;"},
  };
  for (const auto &[make, expected] : cases)
  {
    run("r.out = \"\"");
    make()->queue();
    EXPECT_FALSE(cb_queue.act());
    EXPECT_EQ(out(), expected);
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>());
}

// A closure is called; null and a string are skipped silently; other values log their type code.
TEST_F(ScriptCbFamily, CallsByTheValuesType)
{
  const struct
  {
    const char *value;
    const char *line;
  } cases[] = {
      {"f0", nullptr},
      {"null", nullptr},
      {"\"onZipEvent\"", nullptr},
      {"{}", "Script callback of invalid type 0x0A000020"},
      {"[]", "Script callback of invalid type 0x08000040"},
      {"5", "Script callback of invalid type 0x04000002"},
  };
  for (const auto &c : cases)
  {
    LogCapture lines;
    auto h = owned(c.value);
    (new ScriptCbOwnerVoid(h))->queue();
    EXPECT_FALSE(cb_queue.act());
    EXPECT_EQ(lines.lines(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>()) << c.value;
  }
  EXPECT_EQ(out(), "f0 true;");
}

// A raising closure: the machine's error report, the framework's line through the error function, and the
// callback's own line with the function's name; the callback is deleted as usual.
TEST_F(ScriptCbFamily, AFailingCallIsReported)
{
  ScriptCbCalleeInt cb(fn("fail"), 1, false);
  cb.call();
  EXPECT_TRUE(log.has("Script callback fail call failed"));
  EXPECT_NE(errors().find("boom"), std::string::npos);
  EXPECT_NE(errors().find("Failed to call squirrel function fail\n"), std::string::npos);
  EXPECT_STREQ(cb.getFuncName(), "fail");
  EXPECT_EQ(std::string(ScriptCbCalleeVoid(fn("f0"), false).getFuncName()).rfind("(test.nut:", 0), 0u);
  EXPECT_STREQ(ScriptCbCalleeVoid(fn("{}"), false).getFuncName(), "");
}

// The answer's truth by the machine's rules, stored only when the call went through.
TEST_F(ScriptCbFamily, BoolAnswerTakesTheTruthValue)
{
  const struct
  {
    const char *answer;
    bool truth;
  } cases[] = {{"null", false}, {"0", false},   {"0.0", false}, {"false", false},
               {"1", true},     {"\"\"", true}, {"[]", true},   {"-0.5", true}};
  for (const auto &c : cases)
  {
    run(std::string("r.answer = ") + c.answer);
    bool result = !c.truth;
    auto h = owned("ask");
    (new BoolScriptCbOwnerVoid(h, result))->queue();
    cb_queue.act();
    EXPECT_EQ(result, c.truth) << c.answer;
  }
  bool kept = true;
  auto h = owned("fail");
  BoolScriptCbOwnerVoid failing(h, kept);
  failing.call();
  EXPECT_TRUE(kept);
}

// The asynchronous form sets its event when deleted, whether its call failed or it was never called.
TEST_F(ScriptCbFamily, AsyncBoolSetsItsEventOnDeletion)
{
  bool result = false;
  ZeEvent done;
  auto h = owned("fail");
  (new BoolScriptCbOwnerVoidAsync(h, result, done))->queue();
  EXPECT_FALSE(done.check());
  cb_queue.act();
  EXPECT_TRUE(done.check());
  EXPECT_FALSE(result);

  ZeEvent cleared;
  h = owned("ask");
  (new BoolScriptCbOwnerVoidAsync(h, result, cleared))->queue();
  cb_queue.clear();
  EXPECT_TRUE(cleared.check());
  EXPECT_EQ(out(), "");
}

// Two unique pushes on one closure before the loop runs: one entry, the second, where the first was.
TEST_F(ScriptCbFamily, UniquePushReplacesInPlace)
{
  int deleted = 0;
  (new ScriptCbCalleeInt(fn("g1"), 1, false))->queue();
  (new Counted(fn("f1"), 1, true, deleted))->queue();
  (new ScriptCbCalleeInt(fn("g1"), 2, false))->queue();
  (new Counted(fn("f1"), 2, true, deleted))->queue();
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(log.count("Squirrel CB duplicates eaten"), 1u);
  drain();
  EXPECT_EQ(out(), "g1 1;f1 integer 2;g1 2;");
  EXPECT_EQ(deleted, 2);
}

// A unique push over three equal entries takes the first one's place and removes the other two.
TEST_F(ScriptCbFamily, UniquePushEatsEveryEqualEntry)
{
  (new ScriptCbCalleeInt(fn("g1"), 1, false))->queue();
  for (int i = 1; i <= 3; i++)
  {
    (new ScriptCbCalleeInt(fn("f1"), i, false))->queue();
    (new ScriptCbCalleeInt(fn("g1"), 10 + i, false))->queue();
  }
  (new ScriptCbCalleeInt(fn("f1"), 9, true))->queue();
  EXPECT_EQ(log.count("Squirrel CB duplicates eaten"), 3u);
  drain();
  EXPECT_EQ(out(), "g1 1;f1 integer 9;g1 11;g1 12;g1 13;");
}

// A unique push equal to nothing appends; a non-unique push never replaces, not even a unique entry.
TEST_F(ScriptCbFamily, OnlyUniquePushesReplace)
{
  (new ScriptCbCalleeInt(fn("f1"), 1, true))->queue();
  (new ScriptCbCalleeInt(fn("g1"), 2, true))->queue();
  (new ScriptCbCalleeInt(fn("f1"), 3, false))->queue();
  drain();
  EXPECT_EQ(out(), "f1 integer 1;g1 2;f1 integer 3;");
  EXPECT_EQ(log.count("duplicates eaten"), 0u);
}

// Closures made by one function (alike in name) are different callbacks. Two projects' progress pushes do not
// replace each other, and resetting one project's holder leaves the other's callbacks queued.
TEST_F(ScriptCbFamily, ClosuresOfOneFunctionStayApart)
{
  SqMainHolder projectA, projectB;
  projectA.reset(eval("make()"), false);
  projectB.reset(eval("make()"), false);
  ScriptCbCalleeVoid a(projectA.get(), false);
  ASSERT_STREQ(a.getFuncName(), ScriptCbCalleeVoid(projectB.get(), false).getFuncName());
  EXPECT_FALSE(a.callbackEqual(projectB.get()));
  EXPECT_TRUE(a.callbackEqual(projectA.get()));

  (new ScriptCbCalleeInt(projectA.get(), 1, true))->queue();
  (new ScriptCbCalleeInt(projectB.get(), 2, true))->queue();
  (new ScriptCbCalleeInt(projectA.get(), 3, true))->queue();
  (new ScriptCbCalleeInt(projectB.get(), 4, false))->queue();
  EXPECT_EQ(log.count("duplicates eaten"), 1u);
  projectA.reset();
  EXPECT_EQ(log.count("removed from queue"), 1u);
  drain();
  EXPECT_EQ(out(), "made 2;made 4;");
}

// A unique push never eats an owning callback on its closure; both stay queued in order.
TEST_F(ScriptCbFamily, UniquePushLeavesOwningCallbacks)
{
  auto h = owned("f1");
  (new ScriptCbOwnerInt(h, 1))->queue();
  (new ScriptCbCalleeInt(fn("f1"), 2, true))->queue();
  EXPECT_EQ(log.count("duplicates eaten"), 0u);
  drain();
  EXPECT_EQ(out(), "f1 integer 1;f1 integer 2;");
}

// A callback may push while it runs: act() calls outside the lock.
TEST_F(ScriptCbFamily, ACallbackMayPush)
{
  class Pusher final : public ScriptCbCalleeVoid
  {
  public:
    Pusher(const Sqrat::Object *cb, const Sqrat::Object *next) : ScriptCbCalleeVoid(cb, false), next(next) {}
    bool doCall(const Sqrat::Object &fn) override
    {
      (new ScriptCbCalleeInt(next, 7, false))->queue();
      return ScriptCbCalleeVoid::doCall(fn);
    }
    const Sqrat::Object *next;
  };
  (new Pusher(fn("f0"), fn("g1")))->queue();
  EXPECT_TRUE(cb_queue.act());
  EXPECT_FALSE(cb_queue.act());
  EXPECT_EQ(out(), "f0 true;g1 7;");
}

// After shutdown() a push is refused and its callback neither called nor deleted; clear() keeps the queue
// active; the reload's activate() accepts pushes again.
TEST_F(ScriptCbFamily, ShutdownRefusesUntilReactivated)
{
  int deleted = 0;
  (new Counted(fn("f1"), 1, false, deleted))->queue();
  cb_queue.clear();
  EXPECT_EQ(deleted, 1);
  (new Counted(fn("f1"), 2, false, deleted))->queue();
  cb_queue.shutdown();
  EXPECT_EQ(deleted, 2);

  auto refused = std::make_unique<Counted>(fn("f1"), 3, false, deleted);
  refused->queue();
  EXPECT_TRUE(log.has("Attempt to post Squirrel CB into inactive queue"));
  EXPECT_FALSE(cb_queue.act());
  EXPECT_EQ(deleted, 2);
  refused.reset();

  cb_queue.activate();
  (new ScriptCbCalleeInt(fn("f1"), 4, false))->queue();
  EXPECT_FALSE(cb_queue.act());
  EXPECT_EQ(out(), "f1 integer 4;");
}

// Resetting a main holder drops the queued callbacks on its old closure before releasing it (their destructors
// still read the handle), also when reset to the closure it holds, which it keeps.
TEST_F(ScriptCbFamily, MainHolderResetDropsItsBorrowers)
{
  SqMainHolder holder;
  EXPECT_EQ(holder.get(), nullptr);
  holder.reset(eval("f1"), false);
  int deleted = 0;
  (new Counted(holder.get(), 1, false, deleted))->queue();
  (new ScriptCbCalleeInt(fn("g1"), 2, false))->queue();
  (new Counted(holder.get(), 3, false, deleted))->queue();
  holder.reset(eval("f1"), false);
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(log.count("Squirrel CB removed from queue due to its owner reset"), 2u);
  ASSERT_NE(holder.get(), nullptr);
  EXPECT_TRUE(ScriptCbCalleeVoid(holder.get(), false).callbackEqual(fn("f1")));

  (new ScriptCbCalleeInt(holder.get(), 4, false))->queue();
  holder.reset();
  EXPECT_EQ(holder.get(), nullptr);
  EXPECT_EQ(log.count("removed from queue"), 3u);
  drain();
  EXPECT_EQ(out(), "g1 2;");
}

// A holder takes a string (an event's name) only with not_closure; otherwise the assertion names the rule.
TEST_F(ScriptCbFamily, MainHolderWantsAClosure)
{
  SqMainHolder holder;
  holder.reset(eval("\"onZipSection\""), true);
  EXPECT_EQ(takeAssertions(), std::vector<std::string>());
  holder.reset(eval("\"onZipSection\""), false);
  EXPECT_EQ(takeAssertions(), std::vector<std::string>{"not_closure || sq_isclosure(from.GetObject())"});
}

// An owning callback takes the handle out of a thread holder, which is then empty and drops nothing.
TEST_F(ScriptCbFamily, OwnerTakesTheHoldersHandle)
{
  SqThreadHolder holder(eval("f1"));
  const Sqrat::Object *handle = holder.get();
  (new ScriptCbCalleeInt(handle, 1, false))->queue();
  auto *owner = new ScriptCbOwnerInt(holder.ptr(), 2);
  EXPECT_EQ(holder.get(), nullptr);
  EXPECT_EQ(owner->getSqObject(), handle);
  owner->queue();
  drain();
  EXPECT_EQ(out(), "f1 integer 1;f1 integer 2;");
}

// A thread holder destroyed on the main thread releases its value at once.
TEST_F(ScriptCbFamily, ThreadHolderOnTheMainThreadReleasesAtOnce)
{
  Sqrat::Object table = eval("{}");
  const SQUnsignedInteger refs = sq_getrefcount(vm, &table.GetObject());
  {
    SqThreadHolder holder(table);
    EXPECT_EQ(sq_getrefcount(vm, &table.GetObject()), refs + 1);
  }
  EXPECT_EQ(sq_getrefcount(vm, &table.GetObject()), refs);
  EXPECT_FALSE(cb_queue.act());
}
