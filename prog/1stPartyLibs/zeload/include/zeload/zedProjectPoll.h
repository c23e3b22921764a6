// The poll-mode project: its reports wait in a queue until the client's thread polls for them.
#pragma once

#include <zeload/zedProject.h>

#include <deque>
#include <memory>

// One queued report; it owns its payload.
class PollMessage : public ZedRtti
{
public:
  virtual ~PollMessage() = default;
  // Delivers the report.
  virtual void act(IZenmo2DownloaderProjectCB *cb) = 0;
};

class ZedProjectPoll : public ZedProject
{
public:
  ZedProjectPoll(ZedLoader &downloader, const std::string &name, const ZePath &gameFolder,
                 IZenmo2DownloaderProjectCB *cb);
  // Ends the action thread first, so nothing is queued or reported from then on, then drops what is queued.
  ~ZedProjectPoll() override;

  // Delivers the oldest report outside the lock; true when more remain.
  bool poll() override;
  // Deletes every queued report undelivered.
  void clear();

  void onStateChanged(int32_t state, int32_t previous) override;
  // Replaces the progress reports at the tail of the queue.
  void onProgress(float percent) override;
  void onNewError(int32_t code) override;
  void onNetStatus(const Zenmo2DownloaderNetStatus *status) override;
  // The termination, then state 0 queued under one lock.
  void onTerminated() override;
  void onCheckDone(ZedStrings *broken) override;
  void onDownloadDone() override;
  void onUninstallDone() override;
  void onPurifyDone() override;
  void onFilesToDownload(ZedStrings *files, int64_t toDownload, int64_t selected) override;
  void onPackComplete(const std::string &pack) override;
  void onTorrentPause(bool paused) override;

  ZeCriticalSection queueLock; // recursive: a hook may queue inside another
  std::deque<std::unique_ptr<PollMessage>> queue;

private:
  void push(PollMessage *message);
};
