// SqThreadHolder across threads: worker threads drop their holders at once, and the values are released on the
// main thread when the queue is drained; after the queue's shutdown a release is dropped without the VM.
#include "sqratTestVm.h"

#include <sqThreadHolder.h>

#include <memory>
#include <thread>
#include <vector>

using sqrat_test::VmTest;
using SqThreadHolderTest = VmTest;

TEST_F(SqThreadHolderTest, WorkersHandTheirReleasesToTheMainThread)
{
  constexpr int kThreads = 8;
  Sqrat::Table value(v);
  std::vector<std::unique_ptr<SqThreadHolder>> holders;
  for (int i = 0; i < kThreads; i++) holders.push_back(std::make_unique<SqThreadHolder>(value));
  EXPECT_EQ(sq_getrefcount(v, &value.GetObject()), SQUnsignedInteger(kThreads + 1));

  std::vector<std::thread> workers;
  for (auto &h : holders) workers.emplace_back([holder = std::move(h)]() mutable { holder.reset(); });
  for (auto &w : workers) w.join();
  // Nothing was released off the main thread.
  EXPECT_EQ(sq_getrefcount(v, &value.GetObject()), SQUnsignedInteger(kThreads + 1));
  int drained = 0;
  while (cb_queue.act()) drained++;
  EXPECT_EQ(drained, kThreads - 1); // act reports whether entries remain after the one it ran
  EXPECT_EQ(sq_getrefcount(v, &value.GetObject()), 1u);

  {
    SqThreadHolder onMain(value);
  }
  EXPECT_EQ(sq_getrefcount(v, &value.GetObject()), 1u);
  EXPECT_FALSE(cb_queue.act());
}

TEST_F(SqThreadHolderTest, AfterShutdownAReleaseIsDroppedWithoutTheVm)
{
  auto holder = std::make_unique<SqThreadHolder>(Sqrat::Table(v));
  cb_queue.shutdown();
  sq_close(v);
  v = nullptr;
  std::thread([&] { holder.reset(); }).join();
  EXPECT_FALSE(cb_queue.act());
  cb_queue.active = true;
}
