// The zip sections handled from a worker thread: the registrations and the file manager are touched on the main
// thread only, the results come before the worker goes on, and a stopped worker gives up its wait.
#include "recordingDownloader.h"
#include "recordingZeProject.h"
#include "scriptCbTestVm.h"
#include "zepSectionsUtil.h"

#include "downloaderProject/downloaderProject.h"
#include "shell.h"

#include <fileManager.h>

#include <perfMon/kor_time.h>
#include <util/kor_delayedAction.h>
#include <zenmo2/zeEvent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
class ZipSectionsThreadsTest : public scriptcb_test::ScriptCbTest
{
protected:
  void SetUp() override
  {
    ScriptCbTest::SetUp();
    ze.zepPath = write_zep_with_sections(gameDir, {{"ui", {{"a.txt", "A"}}}});
    downloader.registered = &ze;
    previousLoader = std::exchange(zeload, &downloader);
    previousManager = std::exchange(file_manager, &files);
    wrapper = std::make_unique<DownloaderProject>("game", ZePath(gameDir.path()), false);
    ze.cb = wrapper.get();
    wrapper->addZepSectionHolder("ui", "skin/", eval("@(ok) r.out += $\"section {ok};\""), false);
  }
  void TearDown() override
  {
    wrapper.reset();
    file_manager = previousManager;
    zeload = previousLoader;
    ScriptCbTest::TearDown();
  }
  // Runs the main loop's delayed actions and callbacks until done is set, at most 10 s.
  void loopUntil(const std::atomic<bool> &done)
  {
    const int start = get_time_msec();
    while (!done && get_time_msec() - start < 10000)
    {
      perform_delayed_actions();
      drain();
      ZeEvent().wait(1);
    }
    EXPECT_TRUE(done.load());
  }

  TempDir gameDir;
  RecordingZeProject ze;
  RecordingDownloader downloader;
  FileManager files{true, true};
  std::unique_ptr<DownloaderProject> wrapper;
  IZenmo2Downloader *previousLoader = nullptr;
  FileManager *previousManager = nullptr;
};
} // namespace

// A worker's walk runs in the main loop; the worker's own callback queued after it comes after the result.
TEST_F(ZipSectionsThreadsTest, WorkerWaitsForTheMainLoop)
{
  const Sqrat::Object *after = fn("f0");
  std::atomic<bool> finished{false};
  std::thread worker(
      [&]
      {
        wrapper->handleZipSections();
        (new ScriptCbCalleeVoid(after, false))->queue();
        finished = true;
      });
  loopUntil(finished);
  worker.join();
  drain();
  EXPECT_EQ(out(), "section true;f0 true;");
  EXPECT_NE(files.getFileHandle("skin/a.txt"), nullptr);
}

// A worker whose stop event is set leaves without the main loop, and its walk is then skipped.
TEST_F(ZipSectionsThreadsTest, StoppedWorkerGivesUp)
{
  ZeEvent stop;
  stop.set();
  std::thread worker([&] { wrapper->handleZipSections(&stop); });
  worker.join();
  perform_delayed_actions();
  drain();
  EXPECT_EQ(out(), "");
  EXPECT_EQ(files.getFileHandle("skin/a.txt"), nullptr);
}
