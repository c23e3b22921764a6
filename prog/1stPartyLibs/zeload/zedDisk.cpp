// The session's disk object: jobs queued by the network thread, run on the I/O and hash workers over each
// torrent's LtDisk, and answered on the network thread.
#include <zeload/zedDisk.h>

#include <zenmo2/zeDebug.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/aux_/vector.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>

#include <boost/asio/post.hpp>

#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>

namespace lt = libtorrent;

namespace
{
constexpr int BLOCK = lt::default_block_size;
// Room before each pool block for its use count, keeping the data cache-line aligned.
constexpr size_t HEAD = 64;
// Contiguous blocks written in one call at most, and blocks a drain takes from its queue at a time.
constexpr size_t RUN = 64;
constexpr size_t BATCH = 16;
// Bytes of written blocks kept for running hashes at most: blocks arrive up to a few MiB out of order.
constexpr int64_t HASH_BUDGET = 8 << 20;
// Bytes of blocks waiting to be written before the sockets stop, when the session leaves the library's default
// (1 MiB, a few milliseconds of a loopback download: the sockets then stopped at each pause of the writers).
constexpr int64_t QUEUED_BYTES = 16 << 20;

std::atomic<int> &usersOf(char *block)
{
  return *reinterpret_cast<std::atomic<int> *>(block - HEAD);
}

struct MdFree
{
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;

MdCtx newSha1()
{
  MdCtx ctx(EVP_MD_CTX_new());
  if (ctx) EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
  return ctx;
}

// Copies a received block into a pool block with stores that bypass the caches: the copy is the network thread's,
// the block is read next by the writer and the hasher on other cores.
void streamCopy(char *to, const char *from, size_t length)
{
  size_t i = 0;
#if defined(__SSE2__)
  if ((reinterpret_cast<uintptr_t>(to) & 15) == 0)
  {
    for (; i + 64 <= length; i += 64)
    {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 48));
      _mm_stream_si128(reinterpret_cast<__m128i *>(to + i), a);
      _mm_stream_si128(reinterpret_cast<__m128i *>(to + i + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i *>(to + i + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i *>(to + i + 48), d);
    }
    _mm_sfence();
  }
#endif
  memcpy(to + i, from + i, length - i);
}

lt::storage_error noStorage(lt::operation_t op)
{
  return lt::storage_error(lt::error_code(EBADF, lt::system_category()), op);
}

// A copy of a write request. libtorrent 2.0.8's web seed passes the zeros of a pad file by a reference into its
// request queue's block, which it has just freed; the copy is read outside the address checks, and checked after.
__attribute__((noinline, no_sanitize("address"))) lt::peer_request copyRequest(const lt::peer_request &r)
{
  return r;
}
} // namespace

void ZedWorkPool::start(int count, const char *name)
{
  std::lock_guard<std::mutex> hold(mutex);
  stopping = false;
  for (int i = std::max(count, 1); i > 0; i--)
  {
    threads.emplace_back([this] { run(); });
    pthread_setname_np(threads.back().native_handle(), name);
  }
}

void ZedWorkPool::push(std::function<void()> job)
{
  {
    std::lock_guard<std::mutex> hold(mutex);
    jobs.push_back(std::move(job));
  }
  wake.notify_one();
}

void ZedWorkPool::stop()
{
  {
    std::lock_guard<std::mutex> hold(mutex);
    stopping = true;
  }
  wake.notify_all();
  for (std::thread &t : threads) t.join();
  threads.clear();
}

void ZedWorkPool::run()
{
  std::unique_lock<std::mutex> hold(mutex);
  for (;;)
  {
    wake.wait(hold, [this] { return stopping || !jobs.empty(); });
    if (jobs.empty()) return; // stopping, and everything queued has run
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    hold.unlock();
    job();
    hold.lock();
  }
}

bool ZedDiskRegistry::expect(ZedDiskEntry entry)
{
  if (!entry.info || !entry.disk) return false;
  if (!entry.info->info_hashes().has_v1())
  {
    ZeDebug::out("LT error: %s", "a torrent without v1 piece hashes can't be mapped onto the manifest");
    return false;
  }
  const lt::sha1_hash key = entry.info->info_hashes().get_best();
  std::lock_guard<std::mutex> hold(mutex);
  entries[key] = std::move(entry);
  return true;
}

void ZedDiskRegistry::forget(const lt::torrent_info &info)
{
  std::lock_guard<std::mutex> hold(mutex);
  entries.erase(info.info_hashes().get_best());
}

bool ZedDiskRegistry::take(const lt::sha1_hash &hash, ZedDiskEntry &out)
{
  std::lock_guard<std::mutex> hold(mutex);
  auto it = entries.find(hash);
  if (it == entries.end()) return false;
  out = std::move(it->second);
  entries.erase(it);
  return true;
}

void ZedDiskRegistry::use(LtDisk *disk)
{
  std::lock_guard<std::mutex> hold(mutex);
  users[disk]++;
}

void ZedDiskRegistry::release(LtDisk *disk)
{
  {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = users.find(disk);
    if (it != users.end() && --it->second == 0) users.erase(it);
  }
  released.notify_all();
}

bool ZedDiskRegistry::unused(LtDisk *disk)
{
  std::lock_guard<std::mutex> hold(mutex);
  return !users.count(disk);
}

bool ZedDiskRegistry::waitUnused(LtDisk *disk, int ms)
{
  std::unique_lock<std::mutex> hold(mutex);
  return released.wait_for(hold, std::chrono::milliseconds(ms), [&] { return !users.count(disk); });
}

lt::disk_io_constructor_type zed_disk_constructor(std::shared_ptr<ZedDiskRegistry> registry)
{
  return [registry](lt::io_context &io, const lt::settings_interface &settings, lt::counters &)
  { return std::unique_ptr<lt::disk_interface>(new ZedDisk(io, settings, registry)); };
}

struct ZedDisk::PieceHash
{
  explicit PieceHash(ZedDisk &owner) : owner(owner), ctx(newSha1()) {}
  ~PieceHash()
  {
    for (auto &[offset, held] : waiting) owner.releaseHeld(held.first, held.second);
  }

  ZedDisk &owner;
  std::mutex mutex; // what follows; the context is the feeder's alone while `feeding`
  MdCtx ctx;
  int next = 0;                                  // bytes of the piece fed so far
  std::map<int, std::pair<char *, int>> waiting; // offset -> held block and its length
  bool feeding = false;                          // a feed job is queued or running
  bool taken = false;                            // the piece's hash job has it, or the piece was cleared
  std::function<void()> finish;                  // the hash job, left for the feeder to run
};

struct ZedDisk::Write
{
  int piece = 0;
  int offset = 0;
  int length = 0;
  char *block = nullptr;
  std::function<void(const lt::storage_error &)> handler;
};

// One torrent's storage: its LtDisk (null: every job fails), its layout, the running piece hashes and the write
// queues by manifest file.
struct ZedDisk::Storage
{
  struct Writes
  {
    std::vector<Write> jobs;
  };

  ~Storage()
  {
    if (disk) registry->release(disk);
  }

  std::shared_ptr<ZedDiskRegistry> registry; // set with disk
  int index = 0;
  LtDisk *disk = nullptr;
  EventQueue *events = nullptr;
  // The torrent's piece sizes: its piece count, length and size; its layout only for v2 hashes, whose pieces follow
  // the files. The metadata itself is not held: the session has its own copy.
  int pieceCount = 0, pieceLength = 0;
  int64_t totalSize = 0;
  lt::file_storage files;
  int pieceSize(lt::piece_index_t piece) const
  {
    if (static_cast<int>(piece) != pieceCount - 1) return pieceLength;
    return int(totalSize - int64_t(pieceCount - 1) * pieceLength);
  }
  lt::entry sideKeys;
  lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities;

  std::mutex mutex; // what follows
  std::map<int, std::shared_ptr<PieceHash>> hashing;
  std::map<uint32_t, Writes> writes; // a file's entry exists while its drain runs
  // Per piece: its blocks queued and not yet written, and the hash verdicts that wait for them. The engine restores
  // a piece whose hash failed from the blocks it has seen written: a verdict ahead of a write left that block
  // counted as good, and the piece was never asked for again (or hashed over the bad block once more).
  std::map<int, int> unwritten;
  std::map<int, std::vector<std::function<void()>>> verdicts;
  int inFlight = 0;
  std::vector<std::function<void()>> barriers;

  // Takes the piece's running hash out, marked taken: blocks written from now on start a new one.
  std::shared_ptr<PieceHash> takeHash(int piece)
  {
    std::shared_ptr<PieceHash> run;
    {
      std::lock_guard<std::mutex> hold(mutex);
      auto it = hashing.find(piece);
      if (it == hashing.end()) return nullptr;
      run = std::move(it->second);
      hashing.erase(it);
    }
    std::lock_guard<std::mutex> hold(run->mutex);
    run->taken = true;
    return run;
  }
};

ZedDisk::ZedDisk(lt::io_context &io, const lt::settings_interface &settings, std::shared_ptr<ZedDiskRegistry> registry)
    : io(io), settings(settings), registry(std::move(registry))
{
  settings_updated();
  workers.start(settings.get_int(lt::settings_pack::aio_threads), "zed-disk-io");
  // The library's default of one hash thread means "as many as there are cores".
  int hashing = settings.get_int(lt::settings_pack::hashing_threads);
  if (hashing == lt::default_settings().get_int(lt::settings_pack::hashing_threads))
    hashing = int(std::max(1u, std::thread::hardware_concurrency()));
  hashers.start(hashing, "zed-disk-hash");
  this->registry->hashPool = &hashers;
}

ZedDisk::~ZedDisk()
{
  ZedWorkPool *ours = &hashers;
  registry->hashPool.compare_exchange_strong(ours, nullptr);
  abort(true);
  storages.clear(); // their held blocks go back to the pool before it is freed
  for (char *b : freeBlocks) std::free(b - HEAD);
}

void ZedDisk::settings_updated()
{
  std::lock_guard<std::mutex> hold(bufferMutex);
  const int bound = settings.get_int(lt::settings_pack::max_queued_disk_bytes);
  maxQueuedBytes =
      bound == lt::default_settings().get_int(lt::settings_pack::max_queued_disk_bytes) ? QUEUED_BYTES : bound;
}

char *ZedDisk::allocBlock()
{
  char *b = nullptr;
  {
    std::lock_guard<std::mutex> hold(bufferMutex);
    blocksInUse++;
    if (!freeBlocks.empty())
    {
      b = freeBlocks.back();
      freeBlocks.pop_back();
    }
  }
  if (!b)
  {
    b = static_cast<char *>(std::aligned_alloc(HEAD, HEAD + BLOCK));
    if (!b) throw std::bad_alloc();
    b += HEAD;
    new (b - HEAD) std::atomic<int>(0);
  }
  usersOf(b).store(1, std::memory_order_relaxed);
  return b;
}

void ZedDisk::holdBlock(char *block)
{
  usersOf(block).fetch_add(1, std::memory_order_relaxed);
}

void ZedDisk::releaseBlock(char *block)
{
  if (usersOf(block).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard<std::mutex> hold(bufferMutex);
  blocksInUse--;
  freeBlocks.push_back(block);
}

void ZedDisk::releaseHeld(char *block, int length)
{
  heldBytes -= length;
  releaseBlock(block);
}

void ZedDisk::free_disk_buffer(char *buffer)
{
  if (buffer) releaseBlock(buffer);
}

// Whether the torrent lays its files out as the disk's map does; otherwise every piece would land in another file.
static bool sameLayout(const LtDisk &disk, const lt::file_storage &files)
{
  bool same =
      disk.pieceMap.size() == size_t(files.num_pieces()) && disk.storageToZep.size() == size_t(files.num_files());
  for (lt::file_index_t f : files.file_range())
    if (same)
    {
      const uint32_t zep = disk.storageToZep[size_t(static_cast<int>(f))];
      same = (zep == ~0u) == files.pad_file_at(f) && (zep == ~0u || disk.zep.files[zep].size == files.file_size(f));
    }
  return same;
}

lt::storage_holder ZedDisk::new_torrent(const lt::storage_params &p, const std::shared_ptr<void> &)
{
  auto s = std::make_shared<Storage>();
  s->priorities = p.priorities;
  ZedDiskEntry entry;
  if (!registry->take(p.info_hash, entry))
    ZeDebug::out("LT error: no storage registered for torrent %s", lt::aux::to_hex(p.info_hash).c_str());
  else
  {
    const int slots = settings.get_int(lt::settings_pack::file_pool_size);
    entry.disk->init(slots, entry.events);
    bool same = sameLayout(*entry.disk, p.files);
    // Mended: a project's manifest changes with an update; its disk's layout is made again for the new torrent.
    if (!same && registry->unused(entry.disk))
    {
      entry.disk->relayout(slots);
      same = sameLayout(*entry.disk, p.files);
    }
    if (same)
    {
      registry->use(entry.disk);
      s->registry = registry;
      s->disk = entry.disk;
      s->events = entry.events;
      s->sideKeys = std::move(entry.sideKeys);
    }
    else
      ZeDebug::out("LT error: torrent %s doesn't match its manifest's layout", lt::aux::to_hex(p.info_hash).c_str());
  }
  s->pieceCount = p.files.num_pieces();
  s->pieceLength = p.files.piece_length();
  s->totalSize = p.files.total_size();
  if (p.files.v2()) s->files = p.files;
  if (freeSlots.empty())
  {
    s->index = int(storages.size());
    storages.push_back(s);
  }
  else
  {
    s->index = freeSlots.back();
    freeSlots.pop_back();
    storages[size_t(s->index)] = s;
  }
  return lt::storage_holder(lt::storage_index_t(s->index), *this);
}

void ZedDisk::remove_torrent(lt::storage_index_t index)
{
  const int i = static_cast<int>(index);
  if (i < 0 || size_t(i) >= storages.size() || !storages[size_t(i)]) return;
  storages[size_t(i)].reset();
  freeSlots.push_back(i);
}

std::shared_ptr<ZedDisk::Storage> ZedDisk::storageAt(lt::storage_index_t index) const
{
  const int i = static_cast<int>(index);
  return i >= 0 && size_t(i) < storages.size() ? storages[size_t(i)] : nullptr;
}

void ZedDisk::begin(Storage &s)
{
  std::lock_guard<std::mutex> hold(s.mutex);
  s.inFlight++;
}

void ZedDisk::end(Storage &s, size_t jobs)
{
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    s.inFlight -= int(jobs);
    if (s.inFlight == 0) ready.swap(s.barriers);
  }
  for (auto &job : ready) workers.push(std::move(job));
}

void ZedDisk::barrier(const std::shared_ptr<Storage> &s, std::function<void()> job)
{
  {
    std::lock_guard<std::mutex> hold(s->mutex);
    if (s->inFlight > 0)
    {
      s->barriers.push_back(std::move(job));
      return;
    }
  }
  workers.push(std::move(job));
}

void ZedDisk::async_read(lt::storage_index_t storage, const lt::peer_request &r,
                         std::function<void(lt::disk_buffer_holder, const lt::storage_error &)> handler,
                         lt::disk_job_flags_t)
{
  std::shared_ptr<Storage> s = storageAt(storage);
  const int length = std::clamp(r.length, 0, BLOCK);
  char *block = allocBlock();
  {
    // A block still waiting to be written is served from memory.
    std::lock_guard<std::mutex> hold(bufferMutex);
    auto it = queuedBlocks.find({static_cast<int>(storage), static_cast<int>(r.piece), r.start});
    if (s && it != queuedBlocks.end())
    {
      memcpy(block, it->second, size_t(length));
      boost::asio::post(io, [this, handler = std::move(handler), block, length]() mutable
                        { handler(lt::disk_buffer_holder(*this, block, length), lt::storage_error()); });
      return;
    }
  }
  if (!s)
  {
    free_disk_buffer(block);
    boost::asio::post(io, [handler = std::move(handler)]() mutable
                      { handler(lt::disk_buffer_holder(), noStorage(lt::operation_t::file_read)); });
    return;
  }
  begin(*s);
  workers.push(
      [this, s, r, length, block, handler = std::move(handler)]() mutable
      {
        lt::storage_error error;
        if (!s->disk)
          error = noStorage(lt::operation_t::file_read);
        else
        {
          iovec v{block, size_t(length)};
          s->disk->readv(&v, 1, static_cast<int>(r.piece), r.start, 0, error);
        }
        if (error) free_disk_buffer(block);
        boost::asio::post(io,
                          [this, handler = std::move(handler), block, length, error]() mutable
                          {
                            if (error)
                              handler(lt::disk_buffer_holder(), error);
                            else
                              handler(lt::disk_buffer_holder(*this, block, length), error);
                          });
        end(*s);
      });
}

bool ZedDisk::async_write(lt::storage_index_t storage, const lt::peer_request &request, const char *buf,
                          std::shared_ptr<lt::disk_observer> o, std::function<void(const lt::storage_error &)> handler,
                          lt::disk_job_flags_t)
{
  const lt::peer_request r = copyRequest(request);
  std::shared_ptr<Storage> s = storageAt(storage);
  // Mended: a request outside its piece is refused, not written where it points.
  const bool inside = s && r.piece >= lt::piece_index_t(0) && static_cast<int>(r.piece) < s->pieceCount &&
                      r.start >= 0 && r.length > 0 && r.length <= BLOCK && r.start <= s->pieceSize(r.piece) - r.length;
  if (!s || !s->disk || !inside)
  {
    boost::asio::post(io, [handler = std::move(handler)] { handler(noStorage(lt::operation_t::file_write)); });
    return false;
  }
  const int length = r.length;
  const int piece = static_cast<int>(r.piece);
  char *block = allocBlock();
  streamCopy(block, buf, size_t(length));
  bool full = false;
  {
    std::lock_guard<std::mutex> hold(bufferMutex);
    queuedBlocks[{s->index, piece, r.start}] = block;
    queuedBytes += length;
    if (queuedBytes > registry->peakQueuedBytes) registry->peakQueuedBytes = queuedBytes;
    full = queuedBytes > maxQueuedBytes;
    if (full && o) observers.push_back(std::move(o));
  }
  offerToHash(*s, piece, r.start, length, block);
  // The map is built once before the first job; every block of a piece lies in one file.
  const uint32_t file = s->disk->pieceMap.mapPiece(unsigned(piece)).file;
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(s->mutex);
    s->inFlight++;
    auto [it, added] = s->writes.try_emplace(file);
    it->second.jobs.push_back({piece, r.start, length, block, std::move(handler)});
    s->unwritten[piece]++;
    start = added;
  }
  if (start) workers.push([this, s, file] { drainWrites(s, file); });
  return full;
}

void ZedDisk::offerToHash(Storage &s, int piece, int offset, int length, char *block)
{
  std::shared_ptr<PieceHash> run;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    std::shared_ptr<PieceHash> &slot = s.hashing[piece];
    if (!slot) slot = std::make_shared<PieceHash>(*this);
    run = slot;
  }
  bool feed = false;
  {
    std::lock_guard<std::mutex> hold(run->mutex);
    if (run->taken || !run->ctx || offset < run->next || run->waiting.count(offset)) return;
    // Past the budget the block is not kept; the hash job reads it back.
    if (heldBytes.fetch_add(length) + length > HASH_BUDGET)
    {
      heldBytes -= length;
      return;
    }
    holdBlock(block);
    run->waiting.emplace(offset, std::make_pair(block, length));
    feed = offset == run->next && !run->feeding;
    if (feed) run->feeding = true;
  }
  if (feed) hashers.push([this, run] { feedHash(*run); });
}

void ZedDisk::feedHash(PieceHash &run)
{
  std::unique_lock<std::mutex> hold(run.mutex);
  for (auto it = run.waiting.find(run.next); !run.taken && it != run.waiting.end(); it = run.waiting.find(run.next))
  {
    const auto [block, length] = it->second;
    run.waiting.erase(it);
    hold.unlock();
    EVP_DigestUpdate(run.ctx.get(), block, size_t(length));
    releaseHeld(block, length);
    hold.lock();
    run.next += length;
  }
  run.feeding = false;
  std::function<void()> finish = std::move(run.finish);
  hold.unlock();
  if (finish) finish();
}

void ZedDisk::drainWrites(const std::shared_ptr<Storage> &s, uint32_t file)
{
  for (;;)
  {
    std::vector<Write> batch;
    {
      std::lock_guard<std::mutex> hold(s->mutex);
      auto it = s->writes.find(file);
      std::vector<Write> &jobs = it->second.jobs;
      if (jobs.empty())
      {
        s->writes.erase(it);
        return;
      }
      // A share at a time: its completions let the engine refill the queue while the rest is written.
      const size_t n = std::min(jobs.size(), BATCH);
      batch.assign(std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.begin() + long(n)));
      jobs.erase(jobs.begin(), jobs.begin() + long(n));
    }
    // Stable: a block written twice lands in the order of its writes.
    std::stable_sort(batch.begin(), batch.end(),
                     [](const Write &a, const Write &b)
                     { return a.piece != b.piece ? a.piece < b.piece : a.offset < b.offset; });
    std::vector<lt::storage_error> errors(batch.size());
    iovec v[RUN];
    for (size_t i = 0, j = 0; i < batch.size(); i = j)
    {
      int next = batch[i].offset;
      for (j = i; j < batch.size() && j - i < RUN && batch[j].piece == batch[i].piece && batch[j].offset == next; j++)
      {
        v[j - i] = {batch[j].block, size_t(batch[j].length)};
        next += batch[j].length;
      }
      lt::storage_error error;
      s->disk->writev(v, int(j - i), batch[i].piece, batch[i].offset, 0, error);
      for (size_t k = i; k < j; k++) errors[k] = error;
    }
    std::vector<std::shared_ptr<lt::disk_observer>> wake;
    {
      std::lock_guard<std::mutex> hold(bufferMutex);
      for (const Write &w : batch)
      {
        // A later write of the same block may have replaced this one in the queue.
        auto it = queuedBlocks.find({s->index, w.piece, w.offset});
        if (it != queuedBlocks.end() && it->second == w.block) queuedBlocks.erase(it);
        queuedBytes -= w.length;
      }
      if (queuedBytes < maxQueuedBytes / 2) wake.swap(observers);
    }
    std::vector<std::function<void(const lt::storage_error &)>> handlers;
    handlers.reserve(batch.size());
    for (Write &w : batch)
    {
      releaseBlock(w.block);
      handlers.push_back(std::move(w.handler));
    }
    {
      std::vector<std::function<void()>> verdicts;
      std::lock_guard<std::mutex> hold(s->mutex);
      for (const Write &w : batch)
      {
        auto it = s->unwritten.find(w.piece);
        if (it == s->unwritten.end() || --it->second > 0) continue;
        s->unwritten.erase(it);
        auto waiting = s->verdicts.find(w.piece);
        if (waiting == s->verdicts.end()) continue;
        for (auto &v : waiting->second) verdicts.push_back(std::move(v));
        s->verdicts.erase(waiting);
      }
      // The blocks' completions first: a verdict reaches the engine after the writes of its piece. Posted under the
      // lock, so that a verdict that finds its piece written is posted after them.
      boost::asio::post(io,
                        [handlers = std::move(handlers), errors = std::move(errors), wake = std::move(wake),
                         verdicts = std::move(verdicts)]
                        {
                          for (size_t i = 0; i < handlers.size(); i++) handlers[i](errors[i]);
                          for (auto &w : wake) w->on_disk();
                          for (auto &v : verdicts) v();
                        });
    }
    end(*s, batch.size());
  }
}

bool ZedDisk::readBlock(Storage &s, int piece, int offset, int length, char *out, lt::storage_error &error)
{
  {
    std::lock_guard<std::mutex> hold(bufferMutex);
    auto it = queuedBlocks.find({s.index, piece, offset});
    if (it != queuedBlocks.end())
    {
      memcpy(out, it->second, size_t(length));
      return true;
    }
  }
  iovec v{out, size_t(length)};
  return s.disk->readv(&v, 1, piece, offset, LtDisk::READ_ZEROS_PAST_END, error) >= 0 && !error;
}

void ZedDisk::async_hash(
    lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2, lt::disk_job_flags_t flags,
    std::function<void(lt::piece_index_t, const lt::sha1_hash &, const lt::storage_error &)> handler)
{
  registry->hashJobs++;
  std::shared_ptr<Storage> s = storageAt(storage);
  if (!s || !s->disk)
  {
    boost::asio::post(io, [handler = std::move(handler), piece]
                      { handler(piece, lt::sha1_hash(), noStorage(lt::operation_t::file_read)); });
    return;
  }
  begin(*s);
  std::shared_ptr<PieceHash> run = s->takeHash(static_cast<int>(piece));
  std::function<void()> job = [this, s, run, piece, v2, flags, handler = std::move(handler)]() mutable
  {
    hashPiece(*s, run, piece, v2, flags, handler);
    end(*s);
  };
  if (run)
  {
    // A running feeder owns the context: it runs the job once it stops.
    std::lock_guard<std::mutex> hold(run->mutex);
    if (run->feeding)
    {
      run->finish = std::move(job);
      return;
    }
  }
  hashers.push(std::move(job));
}

void ZedDisk::hashPiece(
    Storage &s, const std::shared_ptr<PieceHash> &run, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
    lt::disk_job_flags_t flags,
    std::function<void(lt::piece_index_t, const lt::sha1_hash &, const lt::storage_error &)> &handler)
{
  const int p = static_cast<int>(piece);
  const int size = s.pieceSize(piece);
  const bool v1 = bool(flags & lt::disk_interface::v1_hash);
  const int size2 = v2.empty() ? 0 : s.files.piece_size2(piece);
  MdCtx ctx;
  int next = 0;
  std::map<int, std::pair<char *, int>> waiting;
  if (run)
  {
    std::lock_guard<std::mutex> hold(run->mutex);
    ctx = std::move(run->ctx);
    next = run->next;
    waiting.swap(run->waiting);
  }
  if (!ctx)
  {
    ctx = newSha1();
    next = 0;
  }
  lt::storage_error error;
  std::vector<char> data;
  for (int offset = 0, i = 0; offset < std::max(size, size2) && !error; offset += BLOCK, i++)
  {
    const bool forV1 = v1 && offset >= next && offset < size;
    const bool forV2 = i < int(v2.size()) && offset < size2;
    if (!forV1 && !forV2) continue;
    const int length = std::min(BLOCK, std::max(size, size2) - offset);
    const char *bytes = nullptr;
    auto held = waiting.find(offset);
    if (held != waiting.end() && held->second.second >= length)
      bytes = held->second.first;
    else
    {
      data.resize(size_t(BLOCK));
      if (!readBlock(s, p, offset, length, data.data(), error)) break;
      bytes = data.data();
    }
    if (forV1) EVP_DigestUpdate(ctx.get(), bytes, size_t(std::min(length, size - offset)));
    if (forV2) v2[size_t(i)] = lt::hasher256(bytes, std::min(BLOCK, size2 - offset)).final();
  }
  for (auto &[offset, block] : waiting) releaseHeld(block.first, block.second);
  lt::sha1_hash result;
  if (!error && v1) EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(result.data()), nullptr);
  std::function<void()> verdict = [handler = std::move(handler), piece, result, error]
  { handler(piece, result, error); };
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.unwritten.count(p))
    {
      s.verdicts[p].push_back(std::move(verdict));
      return;
    }
  }
  boost::asio::post(io, std::move(verdict));
}

void ZedDisk::async_hash2(
    lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t,
    std::function<void(lt::piece_index_t, const lt::sha256_hash &, const lt::storage_error &)> handler)
{
  std::shared_ptr<Storage> s = storageAt(storage);
  if (!s || !s->disk)
  {
    boost::asio::post(io, [handler = std::move(handler), piece]
                      { handler(piece, lt::sha256_hash(), noStorage(lt::operation_t::file_read)); });
    return;
  }
  begin(*s);
  hashers.push(
      [this, s, piece, offset, handler = std::move(handler)]() mutable
      {
        const int length = std::min(BLOCK, s->files.piece_size2(piece) - offset);
        std::vector<char> data(size_t(std::max(length, 0)));
        lt::storage_error error;
        lt::sha256_hash result;
        if (length > 0 && readBlock(*s, static_cast<int>(piece), offset, length, data.data(), error))
          result = lt::hasher256(data.data(), length).final();
        boost::asio::post(io, [handler = std::move(handler), piece, result, error] { handler(piece, result, error); });
        end(*s);
      });
}

void ZedDisk::async_move_storage(
    lt::storage_index_t, std::string p, lt::move_flags_t,
    std::function<void(lt::status_t, const std::string &, const lt::storage_error &)> handler)
{
  // The game folder is the project's: a move does nothing.
  boost::asio::post(io, [handler = std::move(handler), p = std::move(p)]
                    { handler(lt::status_t::no_error, p, lt::storage_error()); });
}

void ZedDisk::async_release_files(lt::storage_index_t storage, std::function<void()> handler)
{
  std::shared_ptr<Storage> s = storageAt(storage);
  if (!s)
  {
    if (handler) boost::asio::post(io, std::move(handler));
    return;
  }
  barrier(s,
          [this, s, handler = std::move(handler)]() mutable
          {
            if (s->disk) s->disk->closeFiles();
            if (handler) boost::asio::post(io, std::move(handler));
          });
}

void ZedDisk::async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler)
{
  async_release_files(storage, std::move(handler));
}

void ZedDisk::async_check_files(lt::storage_index_t storage, const lt::add_torrent_params *resume_data,
                                lt::aux::vector<std::string, lt::file_index_t>,
                                std::function<void(lt::status_t, const lt::storage_error &)> handler)
{
  std::shared_ptr<Storage> s = storageAt(storage);
  if (!s || !s->disk)
  {
    boost::asio::post(io, [handler = std::move(handler)]
                      { handler(lt::status_t::fatal_disk_error, noStorage(lt::operation_t::check_resume)); });
    return;
  }
  // Without the side keys of a loaded resume file there is nothing on disk to take over.
  const bool resumed = resume_data && s->sideKeys.type() == lt::entry::dictionary_t && !s->sideKeys.dict().empty();
  if (!resumed)
  {
    boost::asio::post(io, [handler = std::move(handler)] { handler(lt::status_t::no_error, lt::storage_error()); });
    return;
  }
  begin(*s);
  // The side keys serve this check only: they go with it rather than stay with the storage.
  workers.push(
      [this, s, resume = *resume_data, sideKeys = std::move(s->sideKeys), handler = std::move(handler)]() mutable
      {
        lt::storage_error error;
        const bool ok = s->disk->verifyResume(resume, sideKeys, error);
        boost::asio::post(io, [handler = std::move(handler), ok, error]
                          { handler(ok ? lt::status_t::no_error : lt::status_t::need_full_check, error); });
        end(*s);
      });
}

void ZedDisk::async_rename_file(
    lt::storage_index_t, lt::file_index_t index, std::string name,
    std::function<void(const std::string &, lt::file_index_t, const lt::storage_error &)> handler)
{
  boost::asio::post(io, [handler = std::move(handler), index, name = std::move(name)]
                    { handler(name, index, lt::storage_error()); });
}

void ZedDisk::async_delete_files(lt::storage_index_t, lt::remove_flags_t,
                                 std::function<void(const lt::storage_error &)> handler)
{
  boost::asio::post(io, [handler = std::move(handler)] { handler(lt::storage_error()); });
}

void ZedDisk::async_set_file_priority(
    lt::storage_index_t storage, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
    std::function<void(const lt::storage_error &, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)> handler)
{
  if (std::shared_ptr<Storage> s = storageAt(storage)) s->priorities = prio;
  boost::asio::post(io, [handler = std::move(handler), prio = std::move(prio)]() mutable
                    { handler(lt::storage_error(), std::move(prio)); });
}

void ZedDisk::async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                                std::function<void(lt::piece_index_t)> handler)
{
  if (std::shared_ptr<Storage> s = storageAt(storage)) s->takeHash(static_cast<int>(index));
  boost::asio::post(io, [handler = std::move(handler), index] { handler(index); });
}

void ZedDisk::update_stats_counters(lt::counters &c) const
{
  std::lock_guard<std::mutex> hold(bufferMutex);
  c.set_value(lt::counters::queued_write_bytes, queuedBytes);
  c.set_value(lt::counters::disk_blocks_in_use, blocksInUse);
}

std::vector<lt::open_file_state> ZedDisk::get_status(lt::storage_index_t) const
{
  return {};
}

void ZedDisk::abort(bool)
{
  // Every queued job still runs; its answer reaches the network thread if that still runs.
  hashers.stop(); // first: a hash job's end can release a barrier onto the I/O workers
  workers.stop();
}

void ZedDisk::submit_jobs()
{
  // Jobs are handed to the workers as they come.
}
