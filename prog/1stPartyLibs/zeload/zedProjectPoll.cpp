// The poll-mode project: one message kind per report, queued by the hooks and delivered one per poll.
#include <zeload/zedProjectPoll.h>
#include <zeload/zedStrings.h>

#include <string>

namespace
{
// Each message class here holds the arguments of one hook call until poll() runs act(), which
// replays them on the client's callback in the polling thread.
class PollMessageStatus final : public PollMessage
{
public:
  PollMessageStatus(int32_t state, int32_t previous) : state(state), previous(previous) {}
  void act(IZenmo2DownloaderProjectCB *cb) override { cb->onProjectState(state, previous); }

private:
  int32_t state, previous;
};

class PollMessageProgress final : public PollMessage
{
public:
  // A report of 42.9 is stored as 42 and reaches the client as 42.0, so 100 arrives only once 100
  // is reported.
  explicit PollMessageProgress(float percent) : percent(int32_t(percent)) {}
  // Lets onProgress() recognise a progress message at the back of the queue and replace it.
  void *cast(ZedTypeId id) override { return id == ZED_TYPE_POLL_PROGRESS ? this : nullptr; }
  void act(IZenmo2DownloaderProjectCB *cb) override { cb->onProgress(float(percent)); }

private:
  int32_t percent; // whole percents, truncated toward zero
};

class PollMessageNetStatus final : public PollMessage
{
public:
  explicit PollMessageNetStatus(const Zenmo2DownloaderNetStatus &status) : status(status) {}
  // The client gets a pointer to the message's own copy, which dies with the message right after
  // the callback.
  void act(IZenmo2DownloaderProjectCB *cb) override { cb->onNetworkStatus(&status); }

private:
  Zenmo2DownloaderNetStatus status;
};

class PollMessageTerminated final : public PollMessage
{
public:
  void act(IZenmo2DownloaderProjectCB *cb) override { cb->onActionTerminated(); }
};

// The owner of a list that is freed whether it is delivered or not.
class PollMessageWithList : public PollMessage
{
public:
  // Takes ownership of the list, which may be null. Client callbacks only borrow it: poll()
  // destroys the message as soon as act() returns.
  explicit PollMessageWithList(ZedStrings *list) : list(list) {}
  ~PollMessageWithList() override
  {
    if (list) list->free();
  }

protected:
  ZedStrings *list;
};

class PollMessageCheckDone final : public PollMessageWithList
{
public:
  using PollMessageWithList::PollMessageWithList;
  void act(IZenmo2DownloaderProjectCB *cb) override
  {
    // A null list means the check found nothing to report; a list, even an empty one, goes out as
    // broken files.
    if (list)
      cb->onBrokenFiles(list);
    else
      cb->onFilesCheckDone();
  }
};

class PollMessageDownloadDone final : public PollMessage
{
public:
  void act(IZenmo2DownloaderProjectCB *cb) override { cb->onDownloadDone(); }
};

class PollMessageUninstallDone final : public PollMessage
{
public:
  void act(IZenmo2DownloaderProjectCB *cb) override { cb->onUninstallDone(); }
};

class PollMessagePurifyDone final : public PollMessage
{
public:
  void act(IZenmo2DownloaderProjectCB *cb) override { cb->onPurifyDone(); }
};

class PollMessageFilesToDownload final : public PollMessageWithList
{
public:
  PollMessageFilesToDownload(ZedStrings *list, int64_t toDownload, int64_t selected)
      : PollMessageWithList(list), toDownload(toDownload), selected(selected)
  {
  }
  void act(IZenmo2DownloaderProjectCB *cb) override
  {
    // Both callbacks run within one poll, the list before its sizes. The list is not null here, as
    // onFilesToDownload() queues no message without one.
    cb->onFilesToDownload(list);
    cb->onDownloadSize(toDownload, selected);
  }

private:
  int64_t toDownload, selected;
};

class PollMessageError final : public PollMessage
{
public:
  explicit PollMessageError(int32_t code) : code(code) {}
  void act(IZenmo2DownloaderProjectCB *cb) override { cb->onError(code); }

private:
  int32_t code;
};

class PollMessageTorrentPause final : public PollMessage
{
public:
  explicit PollMessageTorrentPause(bool paused) : paused(paused) {}
  void act(IZenmo2DownloaderProjectCB *cb) override { cb->onTorrentPause(paused); }

private:
  bool paused;
};

class PollMessagePackComplete final : public PollMessage
{
public:
  explicit PollMessagePackComplete(const std::string &pack) : pack(pack) {}
  void act(IZenmo2DownloaderProjectCB *cb) override { cb->onPackComplete(pack.c_str()); }

private:
  std::string pack;
};
} // namespace

ZedProjectPoll::ZedProjectPoll(ZedLoader &downloader, const std::string &name, const ZePath &gameFolder,
                               IZenmo2DownloaderProjectCB *cb)
    : ZedProject(downloader, name, gameFolder, cb)
{
}

ZedProjectPoll::~ZedProjectPoll()
{
  // The hooks of a half-destroyed project would reach the client directly: the action thread ends first.
  actionManager->stopAll();
  shutdownActions();
  clear();
}

// Takes ownership of the message; it is freed after its delivery in poll(), or undelivered by
// clear().
void ZedProjectPoll::push(PollMessage *message)
{
  queueLock.lock();
  queue.emplace_back(message);
  queueLock.unlock();
}

// Delivers the oldest message, if there is one, and returns whether more are waiting, not whether
// one was delivered. With two queued, the first call returns true and the second false, though
// both deliver.
bool ZedProjectPoll::poll()
{
  queueLock.lock();
  if (queue.empty())
  {
    queueLock.unlock();
    return false;
  }
  // Taken out of the queue before act(), so a callback that polls again or clears the queue can't
  // destroy the message being delivered.
  std::unique_ptr<PollMessage> message = std::move(queue.front());
  queue.pop_front();
  queueLock.unlock();
  message->act(cb); // unlocked: the client may call back into the project
  message.reset();
  queueLock.lock();
  // Asked anew, since hooks may have queued messages, or the callback emptied the queue, while it
  // was unlocked.
  bool more = !queue.empty();
  queueLock.unlock();
  return more;
}

void ZedProjectPoll::clear()
{
  queueLock.lock();
  queue.clear();
  queueLock.unlock();
}

void ZedProjectPoll::onStateChanged(int32_t newState, int32_t previous)
{
  push(new PollMessageStatus(newState, previous));
}

// Keeps at most one progress message at the back, so a slow poller isn't flooded. Progress queued
// before another kind stays in its place: with 10, a status, then 20 queued, a report of 30
// replaces only the 20.
void ZedProjectPoll::onProgress(float percent)
{
  // Held over both removal and insertion, so that no other message gets in between.
  queueLock.lock();
  while (!queue.empty() && queue.back()->cast(ZED_TYPE_POLL_PROGRESS)) queue.pop_back();
  queue.emplace_back(new PollMessageProgress(percent));
  queueLock.unlock();
}

void ZedProjectPoll::onNewError(int32_t code)
{
  push(new PollMessageError(code));
}

void ZedProjectPoll::onNetStatus(const Zenmo2DownloaderNetStatus *status)
{
  // Copied, so the caller's status need not outlive this call; a null status queues nothing.
  if (status) push(new PollMessageNetStatus(*status));
}

void ZedProjectPoll::onTerminated()
{
  queueLock.lock();
  push(new PollMessageTerminated);
  onState(ZE2_STATE_UNKNOWN, true);
  queueLock.unlock();
}

// Takes ownership of the list. The purify action also reports here, with the paths it couldn't
// remove, and calls onPurifyDone() instead when there are none.
void ZedProjectPoll::onCheckDone(ZedStrings *broken)
{
  push(new PollMessageCheckDone(broken));
}

void ZedProjectPoll::onDownloadDone()
{
  push(new PollMessageDownloadDone);
}

void ZedProjectPoll::onUninstallDone()
{
  push(new PollMessageUninstallDone);
}

void ZedProjectPoll::onPurifyDone()
{
  push(new PollMessagePurifyDone);
}

void ZedProjectPoll::onFilesToDownload(ZedStrings *files, int64_t toDownload, int64_t selected)
{
  // Without a list the sizes are dropped too.
  if (files) push(new PollMessageFilesToDownload(files, toDownload, selected));
}

void ZedProjectPoll::onPackComplete(const std::string &pack)
{
  push(new PollMessagePackComplete(pack));
}

void ZedProjectPoll::onTorrentPause(bool paused)
{
  push(new PollMessageTorrentPause(paused));
}
