// Tests of the poll-mode project: reports queued until polled, progress coalesced at the tail, termination, the
// direct reports, undelivered messages freed, and a producing action thread against a polling client.
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedLoader.h>
#include <zeload/zedProjectPoll.h>
#include <zeload/zedStrings.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <thread>

namespace
{
// Members are destroyed in reverse order, so the project goes first, while the loader and the
// client it was given still exist. Whatever the project uses must stand above it.
class PollTest : public ::testing::Test
{
protected:
  // Polls until the queue is empty (at most `limit` deliveries).
  void drain(int limit = 1000)
  {
    // poll() tells whether messages remain after its delivery, so the call that ends this loop may
    // itself have delivered the last one.
    for (int i = 0; i < limit && project->poll(); i++)
    {
    }
  }

  TempDir dir;
  RecordingClient client;
  ZedLoader loader{ZePath()}; // without the file database
  std::unique_ptr<ZedProjectPoll> project =
      std::make_unique<ZedProjectPoll>(loader, "game", ZePath(dir.path()), &client);
};

TEST_F(PollTest, ReportsWaitForThePoll)
{
  EXPECT_EQ(client.snapshot(), std::vector<std::string>{"state 0 0"}) << "the constructor's report is direct";
  client.clear();
  EXPECT_FALSE(project->poll()) << "empty";

  // Each progress overwrites the one at the tail, so three reports leave one message, and 30.2
  // arrives as 30.
  project->onProgress(10.9f);
  project->onProgress(20.5f);
  project->onProgress(30.2f);
  EXPECT_EQ(project->queue.size(), 1u);
  EXPECT_FALSE(project->poll()) << "the only message";
  EXPECT_EQ(client.snapshot(), std::vector<std::string>{"progress 30"});
  EXPECT_FALSE(project->poll());

  client.clear();
  // Only a progress at the very tail is overwritten: the state report stands between 10 and 20, so
  // 20 becomes a new message and 30 then replaces it.
  project->onProgress(10);
  project->onState(ZE2_STATE_CHECKING);
  project->onProgress(20);
  project->onProgress(30);
  EXPECT_EQ(project->queue.size(), 3u);
  EXPECT_TRUE(project->poll()) << "two of three remain";
  drain();
  EXPECT_EQ(client.snapshot(), (std::vector<std::string>{"progress 10", "state 1 0", "progress 30"}));

  client.clear();
  Zenmo2DownloaderNetStatus status;
  status.peers = 4;
  project->onNetStatus(&status);
  status.peers = 5; // the message holds its own copy
  project->onCheckDone(nullptr);
  project->onCheckDone(new ZedStrings({"a", "b"}));
  // A null list gives no report at all, so the sizes 1 and 2 don't appear below.
  project->onFilesToDownload(nullptr, 1, 2);
  project->onFilesToDownload(new ZedStrings({"f"}), 10, 20);
  project->onNewError(5);
  project->onTorrentPause(true);
  project->onPackComplete("hq");
  project->onDownloadDone();
  project->onUninstallDone();
  project->onPurifyDone();
  // A termination arrives as two records, "terminated" and a change to state 0 that also names the
  // state before it: first 1, then 0.
  project->onTerminated(); // in state 1
  project->onTerminated(); // in state 0: still reported
  EXPECT_EQ(client.snapshot(), std::vector<std::string>{}) << "nothing before the polls";
  drain();
  EXPECT_EQ(client.snapshot(),
            (std::vector<std::string>{"net 4", "check done", "broken a b", "to download f", "size 10 20", "error 5",
                                      "paused", "pack hq", "done", "uninstall done", "purify done", "terminated",
                                      "state 0 1", "terminated", "state 0 0"}));
}

TEST_F(PollTest, DeletedProjectFreesUndeliveredMessages)
{
  // Drops the constructor's direct report, so an empty log at the end means that the destructor
  // delivered nothing.
  client.clear();
  project->onCheckDone(new ZedStrings({"a"}));
  project->onFilesToDownload(new ZedStrings({"b"}), 1, 2);
  project->onPackComplete("hq");
  project.reset(); // LeakSanitizer sees the lists freed
  EXPECT_EQ(client.snapshot(), std::vector<std::string>{});
}

// An action that reports a scripted mix, the three direct reports first.
class ReportingAction : public ZedProject::Action
{
public:
  ReportingAction(ZedProject &project, int count) : Action(project, "reports"), count(count) {}
  void action() override
  {
    project.onFileComplete(ZePath(std::string("a.txt")));
    project.onOldZepUpdateFiles(nullptr);
    // The caller owns the returned string and has to free it; null is a valid answer.
    if (IZenmo2String *other = project.onFileUnpack(ZePath(std::string("/g/a")), ZePath(std::string("a")),
                                                    IZenmo2DownloaderProjectCB::UNPACK_BIN))
      other->free();
    // For i = 0 to 3 this sends error 0, progress 1, progress 2, error 3. Progress 2 replaces
    // progress 1 unless that was polled already, so the number of progress messages varies between
    // runs while that of errors doesn't.
    for (int i = 0; i < count; i++)
    {
      if (i % 3 == 0)
        project.onNewError(i); // hooks, not onError: every one is a message
      else
        project.onProgress(float(i % 100));
    }
    // With a count of 100000 the loop ends on i = 99999, an error, so this progress becomes a
    // message of its own behind all others.
    project.onProgress(99.5f);
  }
  int count;
};

// Records the thread of each report.
class ThreadClient : public RecordingClient
{
public:
  void onFileComplete(const char *) override { direct.push_back(std::this_thread::get_id()); }
  void onOldZepUpdateFiles(IZenmo2Strings *) override { direct.push_back(std::this_thread::get_id()); }
  IZenmo2String *onFileUnpack(const char *, const char *, UnpackType) override
  {
    direct.push_back(std::this_thread::get_id());
    return nullptr;
  }
  void onError(int32_t code) override { errors.push_back(code); }
  void onProgress(float percent) override { progress.push_back(percent); }

  // No lock guards these vectors: the action thread fills the first, the polling thread the other
  // two, and the test reads them once the action is gone.
  std::vector<std::thread::id> direct;
  std::vector<int32_t> errors;
  std::vector<float> progress;
};

TEST(PollThreadsTest, ProducerAgainstAPollingClient)
{
  TempDir dir;
  write_zep(R"({"project": "game", "files": [{"path": "a.txt", "content": "alpha"}]})", dir / "game.zep");
  ThreadClient client;
  ZedLoader loader{ZePath()}; // without the file database
  ZedProjectPoll project(loader, "game", ZePath(dir.path()), &client);
  constexpr int COUNT = 100000;
  project.actionManager->add(new ReportingAction(project, COUNT));
  // Polls until the action is gone and the queue is empty (at most 60 s).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;)
  {
    if (project.poll()) continue;
    project.actionManager->lock.lock();
    // A pending action counts too, or the loop could end before it has started. Both fields are
    // read under the manager's lock because the action thread works with them as well.
    bool running = project.actionManager->current || project.actionManager->pending;
    project.actionManager->lock.unlock();
    // This poll must follow the check, since the action may have queued messages between the first
    // poll and its end. Once it is gone it adds nothing, so false here means the queue is drained.
    if (!running && !project.poll()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  ASSERT_EQ(client.direct.size(), 3u);
  for (std::thread::id id : client.direct) EXPECT_NE(id, std::this_thread::get_id()) << "on the action thread";
  // Codes 0, 3, ... 99999 make (100000 + 2) / 3 = 33334 errors.
  ASSERT_EQ(client.errors.size(), size_t((COUNT + 2) / 3));
  for (size_t i = 0; i < client.errors.size(); i++) ASSERT_EQ(client.errors[i], int32_t(i * 3)) << "once, in order";
  ASSERT_FALSE(client.progress.empty());
  EXPECT_EQ(client.progress.back(), 99.0f) << "the last progress arrives last";
}

// Starts a new action from inside a delivered report.
class RestartingClient : public RecordingClient
{
public:
  // Runs inside poll(), on the polling thread, so adding an action must not wait for anything
  // poll() holds while it delivers.
  void onError(int32_t code) override
  {
    RecordingClient::onError(code);
    if (code == 1)
      project->actionManager->add(new ScriptedAction(*project, *this, "next", ScriptedAction::INIT_TRUE, false));
  }
  // Set after the project is built, because the project's constructor needs the client first.
  ZedProject *project = nullptr;
};

TEST(PollThreadsTest, ClientStartsAnActionFromACallback)
{
  TempDir dir;
  RestartingClient client;
  ZedLoader loader{ZePath()}; // without the file database
  ZedProjectPoll project(loader, "game", ZePath(dir.path()), &client);
  client.project = &project;
  project.onNewError(1);
  EXPECT_FALSE(project.poll());
  EXPECT_TRUE(client.waitFor("next gone"));
}
} // namespace
