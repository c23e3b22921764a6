// Test stand-ins of the project tests: a client recording every report, and an action with a scripted course.
#pragma once

#include <zeload/zedProject.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Records the reports a project makes, and lets a test wait for one.
class RecordingClient : public IZenmo2DownloaderProjectCB
{
public:
  void onProjectState(int32_t state, int32_t previous) override
  {
    record("state " + std::to_string(state) + " " + std::to_string(previous));
  }
  void onProgress(float percent) override { record("progress " + std::to_string(int(percent))); }
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *status) override
  {
    record("net " + std::to_string(status->peers));
  }
  void onPackComplete(const char *pack) override { record(std::string("pack ") + pack); }
  void onFileComplete(const char *path) override { record(std::string("file ") + path); }
  void onActionTerminated() override { record("terminated"); }
  void onBrokenFiles(IZenmo2Strings *files) override { record("broken" + joined(files)); }
  void onFilesCheckDone() override { record("check done"); }
  void onDownloadDone() override { record("done"); }
  void onUninstallDone() override { record("uninstall done"); }
  void onPurifyDone() override { record("purify done"); }
  void onError(int32_t code) override { record("error " + std::to_string(code)); }
  void onTorrentPause(bool paused) override { record(paused ? "paused" : "unpaused"); }
  void onFilesToDownload(IZenmo2Strings *files) override { record("to download" + joined(files)); }
  void onDownloadSize(int64_t toDownload, int64_t selected) override
  {
    record("size " + std::to_string(toDownload) + " " + std::to_string(selected));
  }
  void onOldZepUpdateFiles(IZenmo2Strings *files) override { record(files ? "old" + joined(files) : "old null"); }
  IZenmo2String *onFileUnpack(const char *target, const char *entry, UnpackType type) override
  {
    record(std::string("unpack ") + target + " " + entry + " " + std::to_string(int(type)));
    return nullptr;
  }
  // " a b c" for the list's entries.
  static std::string joined(IZenmo2Strings *files)
  {
    std::string text;
    for (unsigned i = 0; i < files->count(); i++) text += std::string(" ") + files->get(i);
    return text;
  }

  void record(const std::string &event)
  {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back(event);
  }
  // Waits at most `seconds` until `event` has been recorded `times` times; a wait that runs out fails the test with
  // the event and lastReports().
  bool waitFor(const std::string &event, int times = 1, double seconds = 20)
  {
    return waitUntil("\"" + event + "\"" + (times > 1 ? " " + std::to_string(times) + " times" : ""), seconds,
                     [&](const std::vector<std::string> &seen)
                     { return std::count(seen.begin(), seen.end(), event) >= times; });
  }
  // Waits at most `seconds` for "done"; an error report ends the wait at once. Short of "done" either way fails the
  // test with lastReports(); whether "done" came.
  bool waitForDone(double seconds = 20)
  {
    const auto isError = [](const std::string &e) { return e.rfind("error ", 0) == 0; };
    const bool ended = waitUntil("\"done\"", seconds,
                                 [&](const std::vector<std::string> &seen) {
                                   return std::count(seen.begin(), seen.end(), "done") > 0 ||
                                          std::any_of(seen.begin(), seen.end(), isError);
                                 });
    const std::vector<std::string> seen = snapshot();
    if (std::count(seen.begin(), seen.end(), "done") > 0) return true;
    if (ended) ADD_FAILURE() << "an error came before \"done\"; last state: " << lastReports();
    return false;
  }
  // Waits at most `seconds` until a report starts with `prefix`, as waitFor does.
  bool waitForPrefix(const std::string &prefix, double seconds = 20)
  {
    return waitUntil("a report \"" + prefix + "...\"", seconds,
                     [&](const std::vector<std::string> &seen) {
                       return std::any_of(seen.begin(), seen.end(),
                                          [&](const std::string &e) { return e.rfind(prefix, 0) == 0; });
                     });
  }
  // Waits at most `seconds` until `done` holds for the reports so far, as waitFor does; `what` names it.
  bool waitUntil(const std::string &what, double seconds,
                 const std::function<bool(const std::vector<std::string> &)> &done)
  {
    return wait_until(
        what, seconds, [&] { return done(snapshot()); }, [this] { return lastReports(); });
  }
  // The last state reported and the reports that came last, oldest first: what a wait that ran out saw.
  std::string lastReports()
  {
    const std::vector<std::string> seen = snapshot();
    auto state =
        std::find_if(seen.rbegin(), seen.rend(), [](const std::string &e) { return e.rfind("state ", 0) == 0; });
    std::string text = state == seen.rend() ? "no state" : "\"" + *state + "\"";
    text += " (ZE2_STATE_* now and before); reports " + std::to_string(seen.size()) + ", the last:";
    for (size_t i = seen.size() > LAST_REPORTS ? seen.size() - LAST_REPORTS : 0; i < seen.size(); i++)
      text += " \"" + seen[i] + "\"";
    return text;
  }
  void clear()
  {
    std::lock_guard<std::mutex> hold(mutex);
    events.clear();
  }
  std::vector<std::string> snapshot()
  {
    std::lock_guard<std::mutex> hold(mutex);
    return events;
  }

private:
  // Enough of the last reports to show where the action stood: a state, its progress and the events around it.
  static constexpr size_t LAST_REPORTS = 12;

  std::mutex mutex;
  std::vector<std::string> events;
};

// A test action: a given set-up result (or the real one), a body that waits for its stop event when asked to,
// and its course recorded by the client as "<name> init", "<name> run", "<name> gone".
class ScriptedAction : public ZedProject::Action
{
public:
  enum Init
  {
    INIT_TRUE,
    INIT_FALSE,
    INIT_REAL
  };
  ScriptedAction(ZedProject &project, RecordingClient &client, const std::string &name, Init initMode, bool waits)
      : Action(project, name), client(client), initMode(initMode), waits(waits)
  {
  }
  ~ScriptedAction() override { client.record(name + " gone"); }
  bool init() override
  {
    client.record(name + " init");
    return initMode == INIT_REAL ? Action::init() : initMode == INIT_TRUE;
  }
  void action() override
  {
    std::string words;
    for (uint64_t word : filesOfInterest.words) words += " " + std::to_string(word);
    client.record(name + " run" + words);
    if (!waits) return;
    EXPECT_TRUE(stopEvent.wait(20000)) << name << " was never stopped";
    if (gate)
    {
      EXPECT_TRUE(gate->wait(20000)) << name << " was never let go";
    }
    onStop();
  }
  void pause() override { paused = true; }
  bool isPaused() override { return paused; }

  RecordingClient &client;
  Init initMode;
  bool waits;
  std::atomic<bool> paused{false};
  ZeEvent *gate = nullptr; // when set: the stopped body waits for it before it ends
};
