// The storage of a project's torrent over its game and cache folders: the piece map, the open-file slots, the piece
// and file completion, and the file-complete events handed to the download action.
#pragma once

#include <zeload/zedFolder.h>
#include <zeload/zedRecords.h>
#include <zeload/zedZep.h>
#include <zenmo2/zeCriticalSection.h>
#include <zenmo2/zePath.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <sys/uio.h>
#include <utility>
#include <vector>

// One entry of the piece map: the file's data in one piece.
struct ZedPiecePos
{
  uint32_t file = ~0u; // manifest index; all ones: no piece
  uint32_t size = 0;   // the file's bytes in the piece
  int64_t offset = 0;  // of the piece's first byte in the file
};

// Pieces to file ranges and files to their pieces. Empty files have no piece, as in the torrent's layout.
class ZedPieceMap
{
public:
  // Appends the entries of every manifest file; the lists are expected empty.
  void init(const ZedZep &zep);
  void clear();
  // The entry, or the no-piece entry past the end.
  const ZedPiecePos &mapPiece(unsigned piece) const;
  // The file's first and last piece; both all ones past the end and for an empty file.
  void mapFile(unsigned long file, unsigned &first, unsigned &last) const;
  size_t size() const { return pieces.size(); }

  std::vector<ZedPiecePos> pieces;
  std::vector<std::pair<uint32_t, uint32_t>> files;

private:
  ZedPiecePos none;
};

// What reaches a download action: the storage's type 10001 (the file of storage index `index` is in the game
// folder), or a torrent alert of the action's torrent with the fields its handler needs, typed by the alert's number.
struct LtEvent
{
  LtEvent(int32_t type = 0, int32_t index = 0) : type(type), index(index) {}

  int32_t type;
  int32_t index;                                          // storage file (10001) or piece (18, 27); the new state (10)
  int32_t previous = 0;                                   // the previous state (10)
  int32_t error = 0;                                      // the error value (43)
  std::string text;                                       // the message (38, 53), file's name (43), seed's URL (42)
  std::shared_ptr<libtorrent::add_torrent_params> params; // the resume data (37)
};
constexpr int32_t LT_EVENT_FILE_COMPLETE = 10001;
// The storage's own: a step that puts a file in its place (the move out of the cache, its time) failed or was
// refused; `index` is the storage file, `error` the errno, `text` the path it was to have.
constexpr int32_t LT_EVENT_FILE_FAILED = 10002;

// The events of one download action, pushed by the storage's threads and the alert router, drained by the action.
class EventQueue
{
public:
  void push(LtEvent event);
  // Takes the oldest event, waiting at most `ms` for one; false when none came.
  bool pop(LtEvent &event, int ms);
  // Takes every queued event.
  std::vector<LtEvent> drain();
  // Waits at most `ms` until an event is queued; whether one is.
  bool wait(int ms);

private:
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<LtEvent> events;
};

// A file descriptor shared by the slot that opened it and the I/O still running on it; closed with the last user.
class ZedFd
{
public:
  explicit ZedFd(int fd) : fd(fd) {}
  ~ZedFd();
  ZedFd(const ZedFd &) = delete;
  ZedFd &operator=(const ZedFd &) = delete;
  const int fd;
};

class LtDisk
{
public:
  // One open-file slot.
  struct File
  {
    uint32_t file = ~0u; // manifest index; all ones: empty
    ZePath path;
    std::shared_ptr<ZedFd> fd;
    int64_t position = 0;
    int64_t openTime = 0; // 0: never used
  };

  LtDisk(ZedZep &zep, ZePath &gameFolder, ZePath &cacheFolder, bool &sparseMode, bool &fileTimeTolerance);
  ~LtDisk();
  LtDisk(const LtDisk &) = delete;
  LtDisk &operator=(const LtDisk &) = delete;

  // Keeps the event queue; builds the maps on the first call (`slots` open files at most).
  void init(int slots, EventQueue *events);
  // Lays the files out again from the manifest as it is now, every file's and piece's state dropped: the manifest
  // changed since the layout was made (an update). Only while no torrent storage serves the disk.
  void relayout(int slots);
  // readv flag of the hash jobs: a file shorter than its size reads as zeros past its end instead of failing.
  static constexpr int READ_ZEROS_PAST_END = 1;
  // Bytes read (zeros past the manifest size's end; past a shorter file's end see READ_ZEROS_PAST_END), or -1 with
  // `error` set.
  int readv(const iovec *buffers, int count, int piece, int offset, int flags, libtorrent::storage_error &error);
  // Bytes accepted (pad bytes dropped), -1 on an I/O error, 0 for a piece outside the map; `error` set on failure.
  int writev(const iovec *buffers, int count, int piece, int offset, int flags, libtorrent::storage_error &error);
  // The piece passed the engine's hash check; true when it was fully complete already or its file is complete now.
  bool pieceComplete(int piece);
  // The piece failed the hash check: its bit is cleared, its byte count kept.
  void pieceFailed(int piece);
  bool isFileComplete(unsigned file);
  // The errno with which the last step putting the file in its place failed; 0 when none failed since it last
  // succeeded.
  int completionError(unsigned file);
  bool isPieceComplete(int piece);
  // The same without the lock.
  bool fullyCompletePiece(int piece) const;
  bool fullyCompletePiece(int piece, const ZedPiecePos &pos) const;
  // The storage index of a manifest file, or all ones.
  unsigned getLtFileId(unsigned file) const;
  // The game-folder path of a complete file or of any file without a cache folder, else the cache-folder path.
  void getFilePath(ZePath &path, unsigned file) const;
  void closeFiles();
  // Whether the torrent's own layout `files` is the one the storage lays the manifest out in: its files in order,
  // each but the last one with data followed by a pad file up to the next piece when it ends inside a piece, and
  // nothing else. `why` tells the first difference when not.
  static bool layoutFits(const ZedZep &zep, const libtorrent::file_storage &files, std::string &why);

  // Adds the storage's keys to the engine's saved resume data: "file sizes" ([size, time] of every storage file at
  // its place, [0, 0] for pads and missing files) and "pieces" (3 for every fully complete piece).
  void writeResume(libtorrent::entry &resume, libtorrent::storage_error &error);
  // The check at torrent start over the engine's parsed resume data and the side keys it does not keep
  // ("mapped_files", "file sizes", "blocks per piece"); then the rebuild. False with `error` set (operation
  // check_resume) when the resume data is refused.
  bool verifyResume(const libtorrent::add_torrent_params &resume, const libtorrent::entry &sideKeys,
                    libtorrent::storage_error &error);
  // Rebuilds the piece bits, byte counts and file places from resume data; what it changed before a failure stays.
  bool initFromResume(const libtorrent::add_torrent_params &resume, const libtorrent::entry &sideKeys,
                      libtorrent::storage_error &error);
  void initPiecesFromResume(const libtorrent::typed_bitfield<libtorrent::piece_index_t> &pieces);
  bool initPartialPiecesFromResume(const libtorrent::add_torrent_params &resume, const libtorrent::entry &sideKeys,
                                   libtorrent::storage_error &error);

  ZedZep &zep;
  ZePath &gameFolder;
  ZePath &cacheFolder;
  bool &fileTimeTolerance;
  bool &sparseMode;
  bool hasAnyFile = false;
  EventQueue *events = nullptr;
  std::vector<std::unique_ptr<File>> fileSlots;
  std::vector<uint32_t> storageToZep; // all ones: a pad file
  ZedBitset filesComplete;
  std::vector<int32_t> completionErrors; // per manifest file, see completionError
  ZedPieceMap pieceMap;
  ZedBitset piecesDone;
  std::vector<std::pair<int32_t, uint32_t>> pieceBytes; // sorted by piece
  // Guards the slots, the bits and the counts only: reads and writes run outside it on shared descriptors, so the
  // disk threads never wait for each other's I/O.
  ZeCriticalSection lock;

private:
  // The descriptor and the file position for an access at `inPiece` bytes into the piece; with the lock held.
  std::shared_ptr<ZedFd> getFile(const ZedPiecePos &pos, int inPiece, bool forReading, int64_t &target,
                                 libtorrent::storage_error &error);
  // What a completion has to report once the lock is released: the storage index of a file now complete, or of
  // one whose completion failed (with the errno and path), else -1.
  struct Outcome
  {
    int32_t complete = -1, failed = -1, error = 0;
    std::string path;
  };
  // With the lock held: the file moved out of the cache, or without a cache given its time where it lies.
  bool putInPlace(uint32_t file, Outcome &outcome);
  bool tryCompleteFile(const ZedPiecePos &pos, Outcome &outcome);
  // Called with the lock held while resume data are read: refuses them over manifest file `file` (storage index
  // `j`), whose step in the game folder failed with errno `code`, and tells the action of it; releases the lock.
  // False.
  bool refuseOver(size_t j, uint32_t file, int code, libtorrent::storage_error &error);
  bool fileComplete(uint32_t file, Outcome &outcome);
  // The manifest's pad after file `i` (0 for none), `last` being the last file with data.
  static int64_t padAfter(const ZedZep &zep, size_t i, size_t last);
  static size_t lastWithData(const ZedZep &zep);
  void initFs(int slots);
  uint32_t &bytesOf(int piece);
  uint32_t bytesIn(int piece) const;
  void fail(libtorrent::storage_error &error, int code, uint32_t file, bool forReading) const;
  // The folder a file of that state lives in: the game folder once complete or without a cache, else the cache.
  const ZePath &rootOf(uint32_t file) const;
  // That folder as the writes below it go through.
  ZedFolder folderOf(uint32_t file) const;
  void post(const Outcome &outcome);
};
