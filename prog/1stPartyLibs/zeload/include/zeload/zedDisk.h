// The torrent session's one disk object: each torrent's storage served by its project's LtDisk, with I/O workers,
// a hash pool, the write buffers and the registrations that projects make before adding their torrents.
#pragma once

#include <zeload/zedLtDisk.h>

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Worker threads running queued jobs in order of arrival.
class ZedWorkPool
{
public:
  ZedWorkPool() = default;
  ~ZedWorkPool() { stop(); }
  ZedWorkPool(const ZedWorkPool &) = delete;
  ZedWorkPool &operator=(const ZedWorkPool &) = delete;

  // Starts `threads` workers (at least one), each named `name` (at most 15 characters).
  void start(int threads, const char *name);
  void push(std::function<void()> job);
  // Runs what is queued, then joins the workers.
  void stop();
  int size() const { return int(threads.size()); }

private:
  void run();

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  bool stopping = false;
};

// What a project registers for its torrent just before adding it.
struct ZedDiskEntry
{
  LtDisk *disk = nullptr;
  EventQueue *events = nullptr;
  std::shared_ptr<const libtorrent::torrent_info> info;
  libtorrent::entry sideKeys; // resume keys the engine does not keep
};

// The registrations by info-hash, shared by the downloader and its session's disk object.
class ZedDiskRegistry
{
public:
  // Registers the entry under its metadata's info-hash; false (logged as "LT error: %s") for metadata the storage
  // cannot serve, a v2-only torrent.
  bool expect(ZedDiskEntry entry);
  // Drops the registration after a failed add.
  void forget(const libtorrent::torrent_info &info);
  // Moves the registration out; false when there is none.
  bool take(const libtorrent::sha1_hash &hash, ZedDiskEntry &out);
  // Counts a torrent storage serving the disk, from its start to its last job's end.
  void use(LtDisk *disk);
  void release(LtDisk *disk);
  // Waits at most `ms` until no torrent storage serves the disk; whether none does.
  bool waitUnused(LtDisk *disk, int ms);
  // Whether no torrent storage serves the disk now.
  bool unused(LtDisk *disk);

  // The most write-buffer bytes queued at once, and the piece hashes asked for.
  std::atomic<int64_t> peakQueuedBytes{0};
  std::atomic<int64_t> hashJobs{0};
  // The hash pool of the session's disk object while it exists; the file checks at start run on it.
  std::atomic<ZedWorkPool *> hashPool{nullptr};

private:
  std::mutex mutex;
  std::condition_variable released;
  std::map<libtorrent::sha1_hash, ZedDiskEntry> entries;
  std::map<LtDisk *, int> users;
};

// The session parameter that makes a ZedDisk over the registry.
libtorrent::disk_io_constructor_type zed_disk_constructor(std::shared_ptr<ZedDiskRegistry> registry);

// Every job is queued by the network thread and answered there through its io_context. The I/O workers read and
// write through LtDisk, one worker at a time per file, so writes to a file never wait on each other in the kernel;
// contiguous blocks of a piece go down in one call. The hash workers feed each piece's running SHA-1 from the written
// blocks while they are still in memory, in offset order whatever order they arrived in, and read back the rest.
class ZedDisk final : public libtorrent::disk_interface, public libtorrent::buffer_allocator_interface
{
public:
  ZedDisk(libtorrent::io_context &io, const libtorrent::settings_interface &settings,
          std::shared_ptr<ZedDiskRegistry> registry);
  ~ZedDisk() override;

  libtorrent::storage_holder new_torrent(const libtorrent::storage_params &p,
                                         const std::shared_ptr<void> &torrent) override;
  void remove_torrent(libtorrent::storage_index_t index) override;
  void async_read(libtorrent::storage_index_t storage, const libtorrent::peer_request &r,
                  std::function<void(libtorrent::disk_buffer_holder, const libtorrent::storage_error &)> handler,
                  libtorrent::disk_job_flags_t flags = {}) override;
  bool async_write(libtorrent::storage_index_t storage, const libtorrent::peer_request &request, const char *buf,
                   std::shared_ptr<libtorrent::disk_observer> o,
                   std::function<void(const libtorrent::storage_error &)> handler,
                   libtorrent::disk_job_flags_t flags = {}) override;
  void async_hash(
      libtorrent::storage_index_t storage, libtorrent::piece_index_t piece,
      libtorrent::span<libtorrent::sha256_hash> v2, libtorrent::disk_job_flags_t flags,
      std::function<void(libtorrent::piece_index_t, const libtorrent::sha1_hash &, const libtorrent::storage_error &)>
          handler) override;
  void async_hash2(
      libtorrent::storage_index_t storage, libtorrent::piece_index_t piece, int offset,
      libtorrent::disk_job_flags_t flags,
      std::function<void(libtorrent::piece_index_t, const libtorrent::sha256_hash &, const libtorrent::storage_error &)>
          handler) override;
  void
  async_move_storage(libtorrent::storage_index_t storage, std::string p, libtorrent::move_flags_t flags,
                     std::function<void(libtorrent::status_t, const std::string &, const libtorrent::storage_error &)>
                         handler) override;
  void async_release_files(libtorrent::storage_index_t storage, std::function<void()> handler) override;
  void async_check_files(libtorrent::storage_index_t storage, const libtorrent::add_torrent_params *resume_data,
                         libtorrent::aux::vector<std::string, libtorrent::file_index_t> links,
                         std::function<void(libtorrent::status_t, const libtorrent::storage_error &)> handler) override;
  void async_stop_torrent(libtorrent::storage_index_t storage, std::function<void()> handler) override;
  void async_rename_file(
      libtorrent::storage_index_t storage, libtorrent::file_index_t index, std::string name,
      std::function<void(const std::string &, libtorrent::file_index_t, const libtorrent::storage_error &)> handler)
      override;
  void async_delete_files(libtorrent::storage_index_t storage, libtorrent::remove_flags_t options,
                          std::function<void(const libtorrent::storage_error &)> handler) override;
  void async_set_file_priority(
      libtorrent::storage_index_t storage,
      libtorrent::aux::vector<libtorrent::download_priority_t, libtorrent::file_index_t> prio,
      std::function<void(const libtorrent::storage_error &,
                         libtorrent::aux::vector<libtorrent::download_priority_t, libtorrent::file_index_t>)>
          handler) override;
  void async_clear_piece(libtorrent::storage_index_t storage, libtorrent::piece_index_t index,
                         std::function<void(libtorrent::piece_index_t)> handler) override;
  void update_stats_counters(libtorrent::counters &c) const override;
  std::vector<libtorrent::open_file_state> get_status(libtorrent::storage_index_t) const override;
  void abort(bool wait) override;
  void submit_jobs() override;
  void settings_updated() override;
  void free_disk_buffer(char *buffer) override;

  // The pool that hashes pieces; the piece checker runs on it too.
  ZedWorkPool &hashPool() { return hashers; }

  struct Storage;   // the per-torrent record
  struct PieceHash; // a piece's running SHA-1 and the blocks waiting to be fed to it
  struct Write;     // a block queued for writing

private:
  // Pool blocks carry a use count: the write queue and a piece's running hash may each hold one.
  char *allocBlock();
  void holdBlock(char *block);
  void releaseBlock(char *block);
  // Releases a block held for a running hash and its share of the hash budget.
  void releaseHeld(char *block, int length);
  std::shared_ptr<Storage> storageAt(libtorrent::storage_index_t index) const;
  // Counts jobs of the storage as begun or ended; the last to end releases the waiting barriers.
  void begin(Storage &s);
  void end(Storage &s, size_t jobs = 1);
  // Runs `job` on the I/O pool once the storage's earlier jobs have ended.
  void barrier(const std::shared_ptr<Storage> &s, std::function<void()> job);
  // Keeps the block for the piece's running hash while the budget of held bytes allows.
  void offerToHash(Storage &s, int piece, int offset, int length, char *block);
  // Feeds the running hash the held blocks that continue it, then runs the hash job left for it, if any.
  void feedHash(PieceHash &run);
  // The piece's v1 hash and v2 block hashes, from its running hash, its held blocks and reads of the rest.
  void hashPiece(Storage &s, const std::shared_ptr<PieceHash> &run, libtorrent::piece_index_t piece,
                 libtorrent::span<libtorrent::sha256_hash> v2, libtorrent::disk_job_flags_t flags,
                 std::function<void(libtorrent::piece_index_t, const libtorrent::sha1_hash &,
                                    const libtorrent::storage_error &)> &handler);
  // Writes the file's queued blocks until none is left; one drain per file runs at a time.
  void drainWrites(const std::shared_ptr<Storage> &s, uint32_t file);
  // A block of the piece for a hash job: from the write queue when it is still there, else read through the storage
  // (zeros past the end of a file shorter than its size).
  bool readBlock(Storage &s, int piece, int offset, int length, char *out, libtorrent::storage_error &error);

  libtorrent::io_context &io;
  const libtorrent::settings_interface &settings;
  std::shared_ptr<ZedDiskRegistry> registry;
  ZedWorkPool workers, hashers;

  std::vector<std::shared_ptr<Storage>> storages; // by storage index; network thread only
  std::vector<int> freeSlots;

  mutable std::mutex bufferMutex; // the free blocks, the write queue's blocks and its observers
  std::vector<char *> freeBlocks;
  std::map<std::tuple<int, int, int>, char *> queuedBlocks; // (storage, piece, offset) -> block being written
  std::vector<std::shared_ptr<libtorrent::disk_observer>> observers;
  int64_t queuedBytes = 0;
  int64_t blocksInUse = 0;
  int64_t maxQueuedBytes = 0;
  std::atomic<int64_t> heldBytes{0}; // blocks kept for running hashes only
};
