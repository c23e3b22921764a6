// The log clean-up rules and the jobs' ends against script shutdown, with the script machine in the test process:
// the test waits for the jobs itself, then shuts the machine down.
#include "launcherTestUtil.h"

#include "script/scriptApi.h"
#include "scriptCb/scriptCb.h"
#include "shell.h"

#include <fileManager.h>

#include <osApiWrappers/kor_threadId.h>
#include <zenmo2/zeBetterThreadPool.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();

bool startScript(const std::string &script)
{
  file_manager = &fileMgr;
  fileMgr.clear();
  return fileMgr.addZipBuf("", sign_zip(make_zip({{"script.nut", script}})), true) && init_script();
}

// Waits (30 s at most) until every job of running_threads has ended.
bool jobsEnded()
{
  for (ZeBetterThread *job : running_threads.jobs())
    if (!job->wait(30000)) return false;
  return true;
}

void pump()
{
  while (cb_queue.act())
  {
  }
}

void sh(const std::string &cmd)
{
  int status = 0;
  run_command(cmd, &status);
  ASSERT_EQ(status, 0) << cmd;
}

std::string lit(const std::string &s)
{
  return "\"" + s + "\"";
}

class FileJobsVm : public ::testing::Test
{
protected:
  void TearDown() override
  {
    shutdown_script();
    cb_queue.activate();
    scriptStoppedEvt.reset();
    continueLoop = true;
  }
};

// old10, old8: 10 and 8 days old; big: 11 MiB, a day old; r6 (6 days and an hour) to r0 (an hour): one a day.
void makeLogs(const std::string &d)
{
  std::string s = "mkdir -p " + shell_quote(d) + " && cd " + shell_quote(d) + " && now=$(date +%s)" +
                  " && touch -d @$((now-10*86400)) old10 && touch -d @$((now-8*86400)) old8" +
                  " && truncate -s 11M big && touch -d @$((now-86400)) big && echo x > old10 && echo x > old8";
  s += " && touch -d @$((now-10*86400)) old10 && touch -d @$((now-8*86400)) old8";
  for (int i = 0; i <= 6; i++)
    s += " && echo " + std::to_string(i) + " > r" + std::to_string(i) + " && touch -d @$((now-" + std::to_string(i) +
         "*86400-3600)) r" + std::to_string(i);
  sh(s);
}

std::string names(const std::string &d)
{
  return run_command("cd " + shell_quote(d) +
                     " && find . -mindepth 1 -printf '%P ' | tr ' ' '\\n' | LC_ALL=C sort | "
                     "tr '\\n' ' '");
}
} // namespace

TEST_F(FileJobsVm, CleanupRules)
{
  const std::string all = " big old10 old8 r0 r1 r2 r3 r4 r5 r6 ";
  struct Case
  {
    const char *rule; // D is the folder
    std::string left;
  } cases[] = {
      {"[D, 7, 5, 10]", " r0 r1 r2 r3 r4 "},
      {"[D, 30, 0, 100]", " "},
      {"[D, 0, 0, 0]", all},
      {"[\"\", 7, 5, 10]", all},
      {"[D, 7]", " big r0 r1 r2 r3 r4 r5 r6 "},
      {"[D, 7, -1, 10]", " r0 r1 r2 r3 r4 r5 r6 "},
      {"[D, 6.9, -1]", " big r0 r1 r2 r3 r4 r5 "},
      {"null, [D, 30, 0, 100]", all},
      {"[D], [D, null, 3]", " big r0 r1 "},
  };
  for (const Case &c : cases)
  {
    TempDir dir;
    makeLogs(dir / "d");
    std::string rule = c.rule;
    for (size_t at = 0; (at = rule.find('D', at)) != std::string::npos; at += lit(dir / "d").size())
      rule.replace(at, 1, lit(dir / "d"));
    ASSERT_TRUE(startScript("::cleanupLogs([" + rule + "])")) << rule;
    ASSERT_TRUE(jobsEnded());
    EXPECT_EQ(" " + names(dir / "d"), c.left) << rule;
    shutdown_script();
    scriptStoppedEvt.reset();
    cb_queue.activate();
  }
}

TEST_F(FileJobsVm, CleanupOrdersEqualTimesByPathAndStaysOutOfLinks)
{
  TempDir dir;
  sh("mkdir -p " + shell_quote(dir / "d") + " " + shell_quote(dir / "out") + " && cd " + shell_quote(dir.path()) +
     " && touch -d '2020-01-01 00:00' d/z d/a d/m out/old && ln -s ../out d/lnk");
  LogCapture log;
  ASSERT_TRUE(startScript("::cleanupLogs([[" + lit(dir / "d") + ", 100000, 1, 100]])"));
  ASSERT_TRUE(jobsEnded());
  EXPECT_EQ(names(dir / "d"), "lnk z ");
  EXPECT_EQ(names(dir / "out"), "old ");
  EXPECT_TRUE(log.has("Obsolete file " + dir / "d/a removed")) << log.all();
  EXPECT_TRUE(log.has("Symbolic link " + dir / "d/lnk skipped")) << log.all();
}

// A stop in the middle of a long rule ends the job soon, with files left.
TEST_F(FileJobsVm, CleanupStopsSoon)
{
  TempDir dir;
  sh("mkdir -p " + shell_quote(dir / "d") + " && cd " + shell_quote(dir / "d") +
     " && seq -f 'f%05g' 1 20000 | xargs touch -d '2020-01-01'");
  LogCapture log;
  ASSERT_TRUE(startScript("::cleanupLogs([[" + lit(dir / "d") + ", 1, -1, 100]])"));
  // Wait for the first deletion, then stop.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.count("Obsolete file ") == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  const auto stop = std::chrono::steady_clock::now();
  shutdown_script();
  const auto took = std::chrono::steady_clock::now() - stop;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 500);
  EXPECT_NE(names(dir / "d"), "");
}

// A job still running when shutdown begins reports nothing; shutdown waits for it.
TEST_F(FileJobsVm, NoReportAfterShutdownBegins)
{
  TempDir dir;
  sh("mkdir -p " + shell_quote(dir / "t") + " && cd " + shell_quote(dir / "t") +
     " && for i in $(seq 1 50); do mkdir d$i && (cd d$i && seq 1 100 | xargs touch); done");
  LogCapture log;
  ASSERT_TRUE(startScript("::removeTree(" + lit(dir / "t") + ", function() { print(\"removed\\n\") })"));
  shutdown_script();
  EXPECT_EQ(names(dir / "t"), "");
  EXPECT_FALSE(log.has("removed")) << log.all();
}

// Eight jobs on trees of their own at once, each reporting once.
TEST_F(FileJobsVm, EightJobsAtOnce)
{
  TempDir dir;
  std::string script = "local n = 0\nlet done = function(...) { n++; print($\"done {n}\\n\") }\n";
  for (int i = 0; i < 8; i++)
  {
    const std::string t = dir / ("t" + std::to_string(i));
    sh("mkdir -p " + shell_quote(t + "/a/b") + " " + shell_quote(t + "/e") + " && echo x > " + shell_quote(t + "/a/f") +
       " && touch -d 2020-01-01 " + shell_quote(t + "/a/f"));
    if (i % 4 == 0) script += "::removeTree(" + lit(t) + ", done)\n";
    if (i % 4 == 1) script += "::removeEmptySubfolders(" + lit(t) + ", done)\n";
    if (i % 4 == 2) script += "::zipFolder(" + lit(t) + ", " + lit(t + ".zip") + ", done)\n";
    if (i % 4 == 3) script += "::cleanupLogs([[" + lit(t) + ", 0, -1]])\n";
  }
  LogCapture log;
  ASSERT_TRUE(startScript(script));
  ASSERT_TRUE(jobsEnded());
  pump();
  EXPECT_TRUE(log.has("done 6")) << log.all();
  EXPECT_FALSE(log.has("done 7")) << log.all();
  EXPECT_EQ(names(dir / "t3"), "a a/b e ");
  EXPECT_EQ(names(dir / "t1"), "a a/f ");
}
