// The download action's alerts: their dispatch and handlers, torrent states to project states, and the pause,
// resume-data and stop sequences with their waits.
#include "zedLtCall.h"

#include <zeload/zedDownload.h>
#include <zeload/zedResume.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>

#include <chrono>
#include <exception>

namespace lt = libtorrent;

namespace
{
uint32_t now_ms()
{
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Milliseconds between two readings of the 32-bit clock, across its wrap.
uint32_t elapsed_ms(uint32_t earlier, uint32_t later)
{
  return later < earlier ? later - earlier - 1 : later - earlier;
}

void log_waited(const char *what, uint32_t start)
{
  uint32_t ms = elapsed_ms(start, now_ms());
  ZeDebug::out("Waited %u.%03u seconds for %s", ms / 1000, ms % 1000, what);
}

int project_state_of(int state)
{
  switch (state)
  {
  case lt::torrent_status::checking_files:
    return ZE2_STATE_CHECKING;
  case lt::torrent_status::downloading_metadata:
  case lt::torrent_status::downloading:
    return ZE2_STATE_DOWNLOADING;
  case lt::torrent_status::finished:
    return ZE2_STATE_DONE;
  case lt::torrent_status::seeding:
    return ZE2_STATE_SEEDING;
  default:
    return ZE2_STATE_PREPARING; // 0, 6 (never seen in 2.0) and 7
  }
}

constexpr int FINISHED = lt::torrent_status::finished;
constexpr int DOWNLOADING = lt::torrent_status::downloading;
constexpr int SEEDING = lt::torrent_status::seeding;
} // namespace

void ZedProject::Download::handleLtAlerts()
{
  for (const LtEvent &event : project.ltEvents->drain()) onLtAlert(event);
}

void ZedProject::Download::onLtAlert(const LtEvent &event)
{
  // The torrent whose resume data were refused is about to be replaced: nothing it reports but its removal counts (a
  // check of its own could report files done over a file of the wrong size).
  if (restartTorrent && event.type != lt::torrent_removed_alert::alert_type) return;
  switch (event.type)
  {
  case lt::torrent_removed_alert::alert_type:
    onLtTorrentRemoveAlert();
    return;
  case lt::save_resume_data_alert::alert_type:
    onLtSaveResumeAlert(event);
    return;
  case lt::torrent_paused_alert::alert_type:
    onLtTorrentPausedAlert();
    return;
  case lt::piece_finished_alert::alert_type:
    onLtPieceFinishedAlert(event);
    return;
  case lt::hash_failed_alert::alert_type:
    onLtPieceFailedAlert(event);
    return;
  default:
    break;
  }
  if (stopEvent.check())
  {
    ZeDebug::out("LT message skipped due to action stop");
    return;
  }
  switch (event.type)
  {
  case lt::state_changed_alert::alert_type:
    onLtStateChangedAlert(event.index, event.previous);
    break;
  case lt::cache_flushed_alert::alert_type:
    onLtCacheFlushedAlert();
    break;
  case lt::save_resume_data_failed_alert::alert_type:
    onLtSaveResumeFailAlert();
    break;
  case lt::fastresume_rejected_alert::alert_type:
    onLtResumeRejectedAlert(event);
    break;
  case lt::torrent_resumed_alert::alert_type:
    onLtTorrentResumedAlert();
    break;
  case LT_EVENT_FILE_COMPLETE:
    onLtFileCompleteAlert(event);
    break;
  case lt::tracker_reply_alert::alert_type:
  case lt::tracker_error_alert::alert_type:
  case lt::tracker_warning_alert::alert_type:
    if (!allTrackersAdded)
    {
      allTrackersAdded = true;
      addTrackers(ZedLoader::TRACKERS_GLOBAL);
    }
    break;
  case lt::file_error_alert::alert_type:
  case LT_EVENT_FILE_FAILED:
    onLtFileErrorAlert(event);
    break;
  case lt::url_seed_alert::alert_type:
    onLtUrlSeedAlert(event);
    break;
  case lt::peer_error_alert::alert_type:
    onLtEmptyPieceAlert(event);
    break;
  default:
    break;
  }
}

void ZedProject::Download::onOwnStateChange(int state, int previous)
{
  if (stopEvent.check())
  {
    ZeDebug::out("LT message skipped due to action stop");
    return;
  }
  onLtStateChangedAlert(state, previous);
}

void ZedProject::Download::onLtSaveResumeAlert(const LtEvent &event)
{
  if (stopEvent.check() && resumeDataEvent.check()) return;
  zed_lt_call(
      [&]
      {
        std::vector<char> bytes;
        // The engine leaves the metadata out of its resume data; the file list is named from it.
        if (event.params && !event.params->ti) event.params->ti = torrentInfo;
        if (event.params) zed_save_lt_resume(*event.params, *project.disk, bytes);
        const ZePath path = zed_get_resume_file_path(project.zepPath);
        // Written to a temporary file and renamed: a crash never leaves a torn resume file.
        if (!bytes.empty() && ZeFs::saveFile(path, bytes))
          ZeDebug::out("Resume info has been saved into %s", path.str().c_str());
        else
          ZeDebug::out("LT error: %s", ("couldn't write " + path.str()).c_str());
      });
  resumeDataEvent.set();
}

void ZedProject::Download::onLtResumeRejectedAlert(const LtEvent &event)
{
  ZeDebug::out("Resume info rejected due to: %s", event.text.c_str());
  seedOnly = false;
  restartTorrent = true;
  deleteTorrentResume(false);
}

void ZedProject::Download::onLtTorrentResumedAlert()
{
  ZeDebug::out("Torrent resumed");
  torrentResumedEvent.set();
  pauseDoneEvent.set();
  project.onTorrentPause(false);
}

void ZedProject::Download::onLtTorrentPausedAlert()
{
  ZeDebug::out("Torrent paused");
  pauseDoneEvent.set();
  project.onTorrentPause(true);
}

void ZedProject::Download::onLtSaveResumeFailAlert()
{
  ZeDebug::out("Couldn't get resume info");
  deleteTorrentResume(true);
  resumeDataEvent.set();
}

void ZedProject::Download::onLtTorrentRemoveAlert()
{
  torrentRemovedEvent.set();
}

void ZedProject::Download::onLtPieceFinishedAlert(const LtEvent &event)
{
  project.disk->pieceComplete(event.index);
}

void ZedProject::Download::onLtPieceFailedAlert(const LtEvent &event)
{
  project.disk->pieceFailed(event.index);
}

void ZedProject::Download::onLtCacheFlushedAlert()
{
  // The engine also answers its own releases at finish and removal with this alert.
  if (!flushPending) return;
  flushPending = false;
  ZeDebug::out("Cache flushed due to %s", torrentCompletePending ? "torrent complete" : "pack complete");
  cacheFlushedAction();
}

void ZedProject::Download::onLtFileCompleteAlert(const LtEvent &event)
{
  if (seedOnly) return;
  fileCompleteAction(event.index, !downloadStarted);
}

void ZedProject::Download::onLtFileErrorAlert(const LtEvent &event)
{
  resumeDataEvent.set();
  pauseDoneEvent.set();
  ZeDebug::out("File system error %d", event.error);
  // The storage's own events name the file where it lies; the engine's alert names it by the torrent's paths.
  failFile(event.error, event.type == LT_EVENT_FILE_FAILED ? ZePath(event.text) : realPathOf(event.text));
}

void ZedProject::Download::failFile(int error, const ZePath &path)
{
  // An action already ending keeps the error that ended it: the client reads the text after the code, and the two
  // must stay one pair.
  if (stopEvent.check()) return;
  project.errorDesc = path.str();
  // A write the launcher refuses to make (its path leads out of the game folder) is one it has no right to.
  onError(error == ENOSPC ? ZE2_ERROR_SPACE : error == ZED_LEADS_OUT ? ZE2_ERROR_ACCESS_RIGHTS : ZE2_ERROR_DISK);
  stopEvent.set();
}

void ZedProject::Download::onLtStateChangedAlert(int state, int previous)
{
  if (seedOnly && state != FINISHED && state != SEEDING) return;
  if (state == FINISHED)
  {
    if (finishHandled) return;
    finishHandled = true;
    if (previous == DOWNLOADING) project.onProgress(100.0f);
    if (torrentInfo)
      for (int i = 0; i < torrentInfo->num_pieces(); i++) project.disk->pieceComplete(i);
    if (!seedOnly)
    {
      ZeDebug::out("Download complete, doing final steps");
      torrentCompletePending = true;
      // Files completed by the loop above or still queued join the final pass now: later their pack is never reported.
      for (int i = 0; i < fileStorage.num_files(); i++)
        if (!fileStorage.pad_file_at(lt::file_index_t(i)) && project.disk->isFileComplete(storageIdxToZepIdx(i)))
          fileCompleteAction(i, !downloadStarted);
      if (downloadStarted)
        flushCache();
      else
        cacheFlushedAction();
    }
    downloadStarted = false;
    project.fastCheckResult.resize(0);
  }
  else if (state == DOWNLOADING && !downloadStarted)
  {
    // The engine's alert and the action's own look at the first state both report it: the list goes out once.
    downloadStarted = true;
    connectPendingPeers();
    notifyDownload();
    lt::torrent_status status;
    if (readStatus(status, lt::torrent_handle::query_accurate_download_counters))
      bytesToDownload = status.total_wanted - status.total_wanted_done;
    // A folder it cannot write ends it, unless an earlier error already does (see failFile). The error is claimed
    // before the pause, whose wait takes the engine's alerts: a write that failed in that folder then finds the
    // action ending, and the client reads one code with its own path.
    if (ZePath refused; !stopEvent.check() && !checkWritableTree(&refused))
    {
      project.errorDesc = refused.str();
      onError(ZE2_ERROR_ACCESS_RIGHTS);
      stopEvent.set();
      pauseTorrent(true);
    }
  }
  else if (state == SEEDING)
  {
    if (previous == DOWNLOADING && !finishHandled)
    {
      ZeDebug::out("Torrent become seeding before finished");
      downloadStarted = false;
      onOwnStateChange(FINISHED, DOWNLOADING);
      return;
    }
    if (torrentCompletePending && !seedOnly) return;
  }
  project.onState(project_state_of(state), false);
  if (seedOnly && state == FINISHED) project.onState(ZE2_STATE_SEEDING, false);
}

void ZedProject::Download::forceTorrentComplete()
{
  downloadStarted = false;
  onOwnStateChange(FINISHED, DOWNLOADING);
  onOwnStateChange(SEEDING, FINISHED);
}

bool ZedProject::Download::waitLtAlert(const ZeEvent &event, uint32_t limitMs)
{
  uint32_t start = now_ms();
  for (;;)
  {
    // A stop that comes during an unlimited wait bounds it from then on, so that a stop always ends.
    if (limitMs == ~0u && stopEvent.check())
    {
      limitMs = 5000;
      start = now_ms();
    }
    if (limitMs != ~0u && elapsed_ms(start, now_ms()) > limitMs) return false;
    handleLtAlerts();
    if (event.check()) return true;
    project.ltEvents->wait(50);
  }
}

void ZedProject::Download::pauseTorrent(bool wait)
{
  ZeDebug::out("Pausing torrent...");
  if (!torrentHandle.is_valid())
  {
    ZeDebug::out("Torrent handle invalid, nothing to pause");
    pauseDoneEvent.set();
    return;
  }
  lt::torrent_status status;
  if (!readStatus(status, {}))
  {
    pauseDoneEvent.set();
    return;
  }
  if (status.flags & lt::torrent_flags::paused)
  {
    ZeDebug::out("Torrent is already paused");
    pauseDoneEvent.set();
    return;
  }
  if (status.state != DOWNLOADING)
  {
    ZeDebug::out("Torrent isn't downloading, nothing to pause");
    pauseDoneEvent.set();
    return;
  }
  pauseDoneEvent.reset();
  const uint32_t start = now_ms();
  if (!zed_lt_call([&] { torrentHandle.pause(); })) pauseDoneEvent.set();
  if (!wait) return;
  if (!waitLtAlert(pauseDoneEvent, waitLimit()))
  {
    ZeDebug::out("Torrent haven't become paused for reasonable time");
    pauseDoneEvent.set();
  }
  log_waited("pause", start);
}

void ZedProject::Download::saveTorrentResume(bool wait)
{
  ZeDebug::out("Saving resume data...");
  if (!torrentHandle.is_valid())
  {
    ZeDebug::out("Torrent handle invalid, nothing to resume");
    resumeDataEvent.set();
    return;
  }
  const uint32_t start = now_ms();
  bool needed = false;
  if (!zed_lt_call([&] { needed = torrentHandle.need_save_resume_data(); }))
  {
    resumeDataEvent.set();
    return;
  }
  if (!needed)
  {
    ZeDebug::out("Torrent have no reason to save resume data");
    resumeDataEvent.set();
    return;
  }
  resumeDataEvent.reset();
  if (!zed_lt_call([&] { torrentHandle.save_resume_data(); }))
  {
    resumeDataEvent.set();
    return;
  }
  if (!wait) return;
  if (!waitLtAlert(resumeDataEvent, waitLimit()))
  {
    ZeDebug::out("Torrent haven't generated resume info for reasonable time");
    resumeDataEvent.set();
  }
  log_waited("resume", start);
}

void ZedProject::Download::stopTorrent()
{
  if (!torrentHandle.is_valid()) return;
  pauseTorrent(true);
  lt::torrent_status status;
  if (readStatus(status, {}) && status.state == DOWNLOADING) saveTorrentResume(true);
  std::set<std::string> urlSeeds;
  zed_lt_call([&] { urlSeeds = torrentHandle.url_seeds(); });
  ZeDebug::out("Removing torrent from session...");
  torrentRemovedEvent.reset();
  const uint32_t start = now_ms();
  project.downloader.getSession().remove_torrent(torrentHandle);
  ZeDebug::out("Waiting for complete torrent stop...");
  if (waitLtAlert(torrentRemovedEvent, waitLimit()))
    ZeDebug::out("Torrent removed");
  else
  {
    ZeDebug::out("Torrent haven't removed for reasonable time");
    torrentRemovedEvent.set();
  }
  log_waited("torrent stop", start);
  project.downloader.dropRoute(torrentHandle);
  {
    std::lock_guard<std::mutex> hold(sharedLock);
    torrentHandle = lt::torrent_handle();
  }
  // The pool would keep these seeds marked as used after the torrent is gone.
  for (const std::string &url : urlSeeds) project.downloader.seeds.recall(url);
}

void ZedProject::Download::flushCache()
{
  ZeDebug::out("Flushing cache...");
  if (!torrentHandle.is_valid())
  {
    ZeDebug::out("Torrent handle invalid, nothing to flush");
    return;
  }
  flushPending = true;
  zed_lt_call([&] { torrentHandle.flush_cache(); });
}
