// Script shutdown against worker threads: workers push callbacks and drop the holders of script values while the
// main thread waits, pumps and closes the machine.
#include "launcherTestUtil.h"

#include "script/scriptApi.h"
#include "scriptCb/scriptCb.h"
#include "shell.h"

#include <fileManager.h>

#include <osApiWrappers/kor_threadId.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();

// A refused push keeps its callback (its value belongs to a machine being closed): a worker's last pushes may be
// left so on purpose.
void ignoreRefusedPushes()
{
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
}
} // namespace

// Eight workers, each with holders of its own, push callbacks that borrow a holder's handle and drop the holder.
// Most of it runs after shutdown has begun: its wait ends when every worker is past the first eighth, so that the
// pushes overlap the wait's pumping, the queue's shutdown and the close.
TEST(ScriptShutdownThreads, WorkersPushAndDropHoldersDuringShutdown)
{
  file_manager = &fileMgr;
  fileMgr.clear();
  ASSERT_TRUE(fileMgr.addZipBuf(
      "",
      sign_zip(make_zip({{"script.nut", "getroottable().calls <- 0\n"
                                        "getroottable().count <- function(_n) { getroottable().calls++ }\n"}})),
      true));
  LogCapture log;
  ASSERT_TRUE(init_script());

  constexpr int workers = 8, holdersEach = 2048;
  Sqrat::Object count = Sqrat::RootTable(script_vm()).GetSlot("count");
  std::vector<std::vector<std::unique_ptr<SqThreadHolder>>> holders(workers);
  for (auto &list : holders)
    for (int i = 0; i < holdersEach; i++) list.push_back(std::make_unique<SqThreadHolder>(count));
  count.Release();
  mustWaitEvents.push_back(std::make_unique<ZeEvent>());
  ZeEvent *started = mustWaitEvents.back().get();
  std::atomic<int> running{workers};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; w++)
    threads.emplace_back(
        [&, w]
        {
          ignoreRefusedPushes();
          for (int i = 0; i < holdersEach; i++)
          {
            // The callbacks borrow the holder's handle, which its free entry keeps until after them.
            std::unique_ptr<SqThreadHolder> &holder = holders[size_t(w)][size_t(i)];
            (new ScriptCbCalleeInt(holder->get(), i, (i & 1) != 0))->queue();
            (new ScriptCbCalleeInt(holder->get(), -i, false))->queue();
            holder.reset();
            // The second part runs once shutdown has begun; the last worker to reach it lets the wait end.
            if (i == holdersEach / 8)
            {
              EXPECT_TRUE(scriptStoppedEvt.wait(60000));
              if (running.fetch_sub(1) == 1) started->set();
            }
          }
        });
  shutdown_script();
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(script_vm(), nullptr);
  EXPECT_TRUE(log.has("Script shut down"));
  cb_queue.activate();
  scriptStoppedEvt.reset();
}
