// The piece checker over the game and cache folders, and its runs on a pool of workers.
#include <zeload/zedPieceChecker.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace lt = libtorrent;

namespace
{
// Verifies torrent pieces on disk against the SHA-1 digests held in the torrent's metadata.
// zed_check_pieces splits a list of piece numbers into shares for a worker pool and waits for them
// all. Each share gets its own checker with its own buffer and reader, so the workers share only
// the result bits, the stop flag and the countdown. A checker maps a piece to file slices, reads
// them from the game or cache folder into its buffer, and compares the hash with that piece's
// 20-byte entry.
const ZePath noFolder;
} // namespace

// The hashes view points into the torrent's metadata, so the torrent must outlive the checker.
// Without v1 hashes the view stays empty, and every piece is then refused as lying outside the
// table.
ZedPieceChecker::ZedPieceChecker(const lt::torrent_info &torrent, const ZePath &gameFolder, const ZePath &cacheFolder)
    : torrent(torrent), gameFolder(gameFolder), cacheFolder(cacheFolder)
{
  init();
  // The metadata holds its v1 digests one after another: viewed in place, not copied by each checker of a run.
  if (torrent.info_hashes().has_v1() && torrent.num_pieces() > 0)
    hashes = {torrent.hash_for_piece_ptr(lt::piece_index_t(0)), size_t(torrent.num_pieces()) * 20};
}

ZedPieceChecker::ZedPieceChecker(const lt::torrent_info &torrent, const ZePath &gameFolder)
    : ZedPieceChecker(torrent, gameFolder, noFolder)
{
}

ZedPieceChecker::~ZedPieceChecker()
{
  zed_clear_zero_filled_sha1_buf();
  reader.closeLastFile();
}

void ZedPieceChecker::init()
{
  // Sized for a full piece. The last piece can only be shorter, so its offsets fit as well.
  buffer.resize(size_t(torrent.piece_length()), '\0');
}

ZePath ZedPieceChecker::getInTorrentPath(int storageIndex) const
{
  // Cuts the first folder off: "game/data/a.pak" becomes "data/a.pak", and a path without a slash
  // stays whole.
  const std::string path = torrent.files().file_path(lt::file_index_t(storageIndex));
  const size_t slash = path.find('/');
  return ZePath(slash == std::string::npos ? path : path.substr(slash + 1));
}

int64_t ZedPieceChecker::getFileSize(int storageIndex) const
{
  return torrent.files().file_size(lt::file_index_t(storageIndex));
}

bool ZedPieceChecker::openFileToCheck(int storageIndex)
{
  // Neighbouring pieces often lie in one file, so the open file is reused. After a failed open the
  // index is -1, and the next call tries again.
  if (storageIndex == openFile) return true;
  const ZePath path = get_file_path_in_game_or_cache(gameFolder, cacheFolder, getInTorrentPath(storageIndex), nullptr);
  const bool opened = reader.open(path, long(getFileSize(storageIndex)), -1);
  openFile = opened ? storageIndex : -1;
  return opened;
}

int ZedPieceChecker::closeLastFile(unsigned storageIndex)
{
  // The value ~0u closes whichever file is open; another index closes it only when it is the open
  // one.
  if (storageIndex != ~0u && int(storageIndex) != openFile) return 0;
  reader.closeLastFile();
  openFile = -1;
  return 0;
}

bool ZedPieceChecker::readFilePiece(int storageIndex, long fileOffset, long length, long bufferOffset)
{
  // The caller must keep bufferOffset + length within the buffer. Both callers take them from
  // map_block, whose slices add up to the piece size.
  if (!openFileToCheck(storageIndex)) return false;
  return reader.read(buffer.data() + bufferOffset, fileOffset, length);
}

bool ZedPieceChecker::checkPiece(unsigned piece)
{
  if (piece >= unsigned(torrent.num_pieces()))
  {
    ZeDebug::out("Wrong piece id %u", piece);
    return false;
  }
  const int size = torrent.piece_size(lt::piece_index_t(int(piece)));
  const std::vector<lt::file_slice> slices = torrent.map_block(lt::piece_index_t(int(piece)), 0, size);
  if (slices.empty())
  {
    ZeDebug::out("Wrong piece id %u", piece);
    return false;
  }
  const lt::file_storage &fs = torrent.files();
  // A 16-byte piece made of 10 file bytes and 6 pad bytes passes this test: 10 bytes are read and
  // hashed as if 6 zeros followed. A piece that starts with a pad and goes on into a file takes
  // the other path.
  if (slices.size() > 2 || (slices.size() == 2 && !fs.pad_file_at(slices[1].file_index)))
    return checkPieceWithManyFiles(piece);
  // One file's slice, maybe followed by its pad: the pad's zeros come from the zero-filled hash.
  const lt::file_slice &s = slices.front();
  if (!readFilePiece(static_cast<int>(s.file_index), long(s.offset), long(s.size), 0)) return false;
  return checkPiece(hashes, piece, buffer, (unsigned long)s.size, unsigned(size));
}

bool ZedPieceChecker::checkPieceWithManyFiles(unsigned piece)
{
  const int size = torrent.piece_size(lt::piece_index_t(int(piece)));
  const lt::file_storage &fs = torrent.files();
  long offset = 0;
  for (const lt::file_slice &s : torrent.map_block(lt::piece_index_t(int(piece)), 0, size))
  {
    // Pad slices are never read: their zeros are written where they lie, at a piece's start too (once missed).
    if (fs.pad_file_at(s.file_index))
      memset(buffer.data() + offset, 0, size_t(s.size));
    else if (!readFilePiece(static_cast<int>(s.file_index), long(s.offset), long(s.size), offset))
      return false;
    offset += long(s.size);
  }
  // The slices cover the whole piece, so offset equals size here and the buffer is hashed as it
  // is.
  return checkPiece(hashes, piece, buffer, (unsigned long)offset, unsigned(size));
}

bool ZedPieceChecker::checkPiece(const std::vector<char> &table, unsigned piece, const std::vector<char> &data,
                                 unsigned long n, unsigned size)
{
  return checkPiece(std::span<const char>(table), piece, data, n, size);
}

bool ZedPieceChecker::checkPiece(std::span<const char> table, unsigned piece, const std::vector<char> &data,
                                 unsigned long n, unsigned size)
{
  if (size < n)
  {
    ZeDebug::out("Attempt to check %zd bytes of piece #%u only %u bytes length", ssize_t(n), piece, size);
    return false;
  }
  // The table must reach the end of this piece's digest: piece 3 uses bytes 60 to 79, so 80 bytes
  // are needed.
  if (table.size() < (size_t(piece) + 1) * 20)
  {
    ZeDebug::out("Piece #%u lays out of %zu bytes piece hash", piece, table.size());
    return false;
  }
  const std::vector<char> digest = n == size ? zed_sha1(data.data(), n) : zed_zero_filled_sha1(data.data(), n, size);
  return digest.size() == 20 && memcmp(digest.data(), table.data() + size_t(piece) * 20, 20) == 0;
}

// Blocks until every share has ended. Bits in good are set but never cleared, so the caller passes
// them zeroed and sized. An empty list still runs one job and returns true. False means that a
// worker saw the stop; the bits found until then remain.
bool zed_check_pieces(ZedWorkPool &pool, const lt::torrent_info &torrent, const ZePath &gameFolder,
                      const ZePath &cacheFolder, const std::vector<unsigned> &pieces, ZedBitset &good,
                      const ZeEvent &stop)
{
  const size_t workers = std::max<size_t>(1, std::min<size_t>(size_t(std::max(pool.size(), 1)), pieces.size()));
  std::mutex mutex;
  std::condition_variable done;
  size_t running = workers;
  std::atomic<bool> stopped{false};
  for (size_t w = 0; w < workers; w++)
  {
    // Contiguous shares: a worker reads each of its files once, in order.
    const size_t first = pieces.size() * w / workers, last = pieces.size() * (w + 1) / workers;
    pool.push(
        [&, first, last]
        {
          {
            // The inner scope destroys the checker, and so closes its file, before this job is
            // counted as finished.
            ZedPieceChecker checker(torrent, gameFolder, cacheFolder);
            for (size_t i = first; i < last; i++)
            {
              if (stop.check())
              {
                stopped = true;
                break;
              }
              const unsigned p = pieces[i];
              // Two workers can share a 64-bit word, hence the atomic OR: piece 70 is bit 6 of
              // word 1.
              if (p < good.size() && checker.checkPiece(p))
                std::atomic_ref<uint64_t>(good.words[p / 64]).fetch_or(uint64_t(1) << (p % 64));
            }
          }
          // The notify happens under the lock, so the waiter can't see zero, return and destroy
          // the condition variable while it is still in use here.
          std::lock_guard<std::mutex> hold(mutex);
          if (--running == 0) done.notify_all();
        });
  }
  std::unique_lock<std::mutex> hold(mutex);
  done.wait(hold, [&] { return running == 0; });
  return !stopped;
}
