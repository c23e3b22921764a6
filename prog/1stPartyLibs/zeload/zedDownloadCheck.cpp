// The file checks at start: the game's files hashed against the piece hashes on the hash pool, and the resume
// data built from the result.
#include <zeload/zedDownload.h>
#include <zeload/zedPieceChecker.h>
#include <zeload/zedResume.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <libtorrent/session.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

namespace lt = libtorrent;

namespace
{
// The set bits of a bit set.
size_t count_bits(const ZedBitset &bits)
{
  size_t n = 0;
  for (uint64_t w : bits.words) n += size_t(std::popcount(w));
  return n;
}

// The pieces holding the first and the last byte of manifest file `index` in the layout.
std::pair<int32_t, int32_t> piece_range(const ZedProject::Download &action, size_t index)
{
  const lt::file_storage &layout = action.fileStorage;
  const int64_t offset = layout.file_offset(lt::file_index_t(int(action.zepIdxToStorageIdx(index))));
  const int64_t size = std::max<int64_t>(1, action.project.zep.files[index].size);
  const int64_t length = std::max(1, layout.piece_length());
  const int64_t last = std::max(0, layout.num_pieces() - 1);
  return {int32_t(std::min(offset / length, last)), int32_t(std::min((offset + size - 1) / length, last))};
}

// Sets every bit of the piece range of each file of interest not in `except` (when given), and its own bit in
// `complete` (when given).
void trust_files(const ZedProject::Download &action, const ZedBitset *except, ZedBitset &goodPieces,
                 ZedBitset *complete)
{
  const ZedBitset &wanted = action.filesOfInterest;
  for (size_t i = 0; i < wanted.size() && i < action.project.zep.files.size(); i++)
  {
    if (!wanted.test(i) || (except && except->test(i))) continue;
    if (complete) complete->set(i);
    const auto [first, last] = piece_range(action, i);
    for (int32_t p = first; p <= last; p++) goodPieces.set(size_t(p));
  }
}

// One file being checked and what its pieces said so far.
struct FileCheck
{
  size_t index = 0;
  int32_t first = 0, last = 0;
  ZePath path;
  bool inCache = false;
  size_t remaining = 0; // pieces whose result has not arrived
  bool allGood = true, anyGood = false;
};

// A piece to hash for a file.
struct PieceJob
{
  unsigned piece = 0;
  uint32_t file = 0; // into the FileCheck list
};

struct PieceResult
{
  uint32_t job = 0;
  bool good = false;
};

// The results the workers hand to the action thread.
struct ResultQueue
{
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<PieceResult> results;
  size_t running = 0; // workers not yet done

  void post(std::vector<PieceResult> &batch)
  {
    if (batch.empty()) return;
    std::lock_guard<std::mutex> hold(mutex);
    results.insert(results.end(), batch.begin(), batch.end());
    batch.clear();
    arrived.notify_one();
  }
  void done()
  {
    std::lock_guard<std::mutex> hold(mutex);
    running--;
    arrived.notify_one();
  }
};

// Results a worker gathers before handing them over.
constexpr size_t RESULT_BATCH = 16;
// The most bytes of pieces a worker takes at once: contiguous reads, and shares small enough to balance.
constexpr int64_t CHUNK_BYTES = 32 << 20;
} // namespace

bool ZedProject::Download::checkFiles(const ZedBitset &files, const lt::torrent_info &metadata, ZedBitset &complete,
                                      ZedBitset &goodPieces, ZedBitset &partlyGood) const
{
  const std::vector<ZedZep::File> &zepFiles = project.zep.files;
  const size_t count = std::min(files.size(), zepFiles.size());
  size_t total = 0;
  for (size_t i = 0; i < count; i++)
  {
    if (!files.test(i)) continue;
    const auto [first, last] = piece_range(*this, i);
    total += size_t(last - first + 1);
  }
  ZeDebug::out("Checking %zu of %zu files...", count_bits(files), files.size());
  const auto started = std::chrono::steady_clock::now();

  // The missing files first; the pieces of the others, in index order, hashed on the pool.
  std::vector<FileCheck> checks;
  std::vector<PieceJob> jobs;
  for (size_t i = 0; i < count; i++)
  {
    if (!files.test(i)) continue;
    FileCheck f;
    f.index = i;
    std::tie(f.first, f.last) = piece_range(*this, i);
    f.path = getFilePathInGameOrCache(zepFiles[i].path, f.inCache);
    if (!ZeFs::fileExists(f.path))
    {
      complete.clear(i);
      partlyGood.clear(i);
      for (int32_t p = f.first; p <= f.last; p++) goodPieces.clear(size_t(p));
      continue;
    }
    f.remaining = size_t(f.last - f.first + 1);
    for (int32_t p = f.first; p <= f.last; p++) jobs.push_back({unsigned(p), uint32_t(checks.size())});
    checks.push_back(std::move(f));
  }

  // Without a session's pool (none made yet) the check gets one of its own.
  ZedWorkPool *pool = project.downloader.disks->hashPool;
  ZedWorkPool ownPool;
  if (!pool || pool->size() == 0)
  {
    ownPool.start(int(std::max(1u, std::thread::hardware_concurrency())), "zed-check");
    pool = &ownPool;
  }
  const size_t workers = std::min<size_t>(size_t(pool->size()), jobs.size());
  const size_t chunk = std::clamp<size_t>(jobs.size() / std::max<size_t>(1, workers * 8), 1,
                                          size_t(std::max<int64_t>(1, CHUNK_BYTES / metadata.piece_length())));
  std::atomic<size_t> nextJob{0};
  std::atomic<bool> stopped{false};
  ResultQueue queue;
  queue.running = workers;
  // A worker hashes one share, then queues itself again with its checker: jobs of the engine's torrents queued on
  // the shared pool meanwhile run between the shares.
  std::function<void(std::shared_ptr<ZedPieceChecker> &)> share = [&](std::shared_ptr<ZedPieceChecker> &checker)
  {
    const size_t begin = stopped ? jobs.size() : nextJob.fetch_add(chunk);
    if (begin >= jobs.size())
    {
      checker.reset();
      queue.done();
      return;
    }
    if (!checker) checker = std::make_shared<ZedPieceChecker>(metadata, project.gameFolder, project.cacheFolder);
    std::vector<PieceResult> batch;
    for (size_t j = begin; j < std::min(begin + chunk, jobs.size()); j++)
    {
      if (stopEvent.check())
      {
        stopped = true;
        break;
      }
      batch.push_back({uint32_t(j), checker->checkPiece(jobs[j].piece)});
      if (batch.size() == RESULT_BATCH) queue.post(batch);
    }
    queue.post(batch);
    checker->closeLastFile(~0u);
    pool->push([&share, held = std::move(checker)]() mutable { share(held); });
  };
  for (size_t w = 0; w < workers; w++)
    pool->push([&share, held = std::shared_ptr<ZedPieceChecker>()]() mutable { share(held); });

  // The results as they arrive: the bits, the progress, and each file's end once its last piece is in.
  const float step = total ? 100.0f / float(total) : 0.0f;
  size_t checked = 0;
  std::vector<PieceResult> arrived;
  std::unique_lock<std::mutex> hold(queue.mutex);
  for (bool finished = false; !finished;)
  {
    queue.arrived.wait(hold, [&] { return !queue.results.empty() || queue.running == 0; });
    arrived.swap(queue.results);
    finished = queue.running == 0;
    hold.unlock();
    for (const PieceResult &r : arrived)
    {
      const PieceJob &job = jobs[r.job];
      FileCheck &f = checks[job.file];
      if (r.good)
        goodPieces.set(job.piece);
      else
        goodPieces.clear(job.piece);
      f.anyGood = f.anyGood || r.good;
      f.allGood = f.allGood && r.good;
      project.onProgress(float(++checked) * step);
      if (--f.remaining) continue;
      const ZedZep::File &zf = zepFiles[f.index];
      bool allGood = f.allGood, anyGood = f.anyGood;
      const ZedFolder root = folderOf(f.path);
      const bool truncated = zed_truncate_bigger_file(f.path, zf.size, &root);
      if (allGood && !truncated)
      {
        // A longer file that stays longer: its last piece is not trusted.
        allGood = false;
        anyGood = f.last > f.first;
        goodPieces.clear(size_t(f.last));
      }
      else if (allGood && f.inCache)
        // Complete means in its final place: a file the move left in the cache is not.
        allGood = zed_pop_file_from_cache(project.gameFolder, project.cacheFolder, zf.path, zf.mtime,
                                          project.coarseFileTimes);
      if (anyGood)
        partlyGood.set(f.index);
      else
        partlyGood.clear(f.index);
      if (allGood)
        complete.set(f.index);
      else
        complete.clear(f.index);
    }
    arrived.clear();
    hold.lock();
  }
  hold.unlock();
  if (stopped) return false;

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ZeDebug::out("Files checked for %u.%03u seconds", unsigned(ms.count() / 1000), unsigned(ms.count() % 1000));
  project.onProgress(100.0f);
  return true;
}

bool ZedProject::Download::doFullFilesCheck(std::vector<char> &resume)
{
  const size_t fileCount = project.zep.files.size();
  ZedBitset complete, goodPieces, partlyGood;
  complete.resize(fileCount);
  partlyGood.resize(fileCount);
  goodPieces.resize(size_t(torrentInfo->num_pieces()));
  project.onState(ZE2_STATE_CHECKING);

  const ZedBitset &flagged = project.fastCheckResult;
  bool checked = true;
  size_t n = 0;
  if (flagged.size() == fileCount)
  {
    n = count_bits(flagged);
    if (n) checked = checkFiles(flagged, *torrentInfo, complete, goodPieces, partlyGood);
    trust_files(*this, &flagged, goodPieces, nullptr);
  }
  else
  {
    n = count_bits(filesOfInterest);
    checked = checkFiles(filesOfInterest, *torrentInfo, complete, goodPieces, partlyGood);
  }
  if (!checked)
  {
    ZeDebug::out("Couldn't check files");
    return false;
  }
  if (!getCheckedResumeInfo(resume, *torrentInfo, filesOfInterest, goodPieces)) return false;
  ZeDebug::out("Resume info with %zu manually checked files used", n);
  return true;
}

bool ZedProject::Download::checkFilesResume(const ZedBitset &changed, std::vector<char> &resume, ZedSplitResume *split)
{
  const size_t fileCount = project.zep.files.size();
  ZedBitset complete, goodPieces, partlyGood;
  complete.resize(fileCount);
  partlyGood.resize(fileCount);
  goodPieces.resize(size_t(torrentInfo->num_pieces()));
  // The lists of paths and priorities do not depend on the check: made while it hashes (deferred to the get
  // without a thread to be had).
  ZedResumeLists lists;
  lists.entries = split != nullptr;
  std::future<bool> listing =
      std::async(std::launch::async | std::launch::deferred,
                 [&] { return zed_bencode_resume_lists(lists, fileStorage, filesOfInterest, stopEvent); });
  // So are the sizes of the files the check does not look at: it trusts them, and it changes none of them.
  const ZePath *cache = project.cacheFolder.str().empty() ? nullptr : &project.cacheFolder;
  std::future<bool> sizing = std::async(std::launch::async | std::launch::deferred,
                                        [&]
                                        {
                                          return zed_bencode_resume_sizes(lists, project.gameFolder, *torrentInfo,
                                                                          fileStorage, filesOfInterest, changed,
                                                                          stopEvent, cache,
                                                                          knownSizes.empty() ? nullptr : &knownSizes);
                                        });
  const bool checked = checkFiles(changed, *torrentInfo, complete, goodPieces, partlyGood);
  const bool listed = listing.get() && sizing.get();
  if (!checked)
  {
    ZeDebug::out("Couldn't check updated files");
    return false;
  }
  if (!listed) return false;
  trust_files(*this, &changed, goodPieces, &complete);
  if (!getCheckedResumeInfo(resume, *torrentInfo, filesOfInterest, goodPieces, &lists, split)) return false;
  ZeDebug::out("Calculated resume info for updated files");
  return true;
}

bool ZedProject::Download::getCheckedResumeInfo(std::vector<char> &out, const lt::torrent_info &metadata,
                                                const ZedBitset &wanted, const ZedBitset &checkedPieces,
                                                ZedResumeLists *lists, ZedSplitResume *split) const
{
  lt::entry entry;
  const ZePath *cache = project.cacheFolder.str().empty() ? nullptr : &project.cacheFolder;
  lt::entry::list_type sizes;
  if (!zed_create_lt_resume_bencoded(entry, project.gameFolder, metadata, fileStorage, wanted, checkedPieces, stopEvent,
                                     cache, knownSizes.empty() ? nullptr : &knownSizes, lists,
                                     split ? &sizes : nullptr))
    return false;
  const ZedLoader::Settings &settings = project.downloader.settings;
  entry["upload_rate_limit"] = lt::entry::integer_type(settings.uploadLimit.load());
  entry["download_rate_limit"] = lt::entry::integer_type(settings.downloadLimit.load());
  entry["max_connections"] = lt::entry::integer_type(
      project.downloader.getSession().get_settings().get_int(lt::settings_pack::connections_limit));
  out.clear();
  zed_bencode_append(entry, out);
  // The lists were moved into the dictionary as bytes; their entries stay with `lists`.
  if (split) zed_split_resume(entry, lists->mappedEntries, sizes, *split);
  return !stopEvent.check();
}

bool ZedProject::Download::getSeedingResumeInfo(std::vector<char> &out, const lt::torrent_info &metadata,
                                                const ZedBitset &wanted) const
{
  return getCheckedResumeInfo(out, metadata, wanted, ZedBitset());
}
