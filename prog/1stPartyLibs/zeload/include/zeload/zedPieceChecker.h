// Checks a torrent's pieces against their SHA-1 hashes by reading the game's files directly, pad areas as zeros;
// and the check of a list of pieces spread over a pool of workers.
#pragma once

#include <zeload/zedDisk.h>
#include <zeload/zedFileReader.h>
#include <zeload/zedRecords.h>
#include <zenmo2/zeEvent.h>
#include <zenmo2/zePath.h>

#include <libtorrent/torrent_info.hpp>

#include <cstdint>
#include <span>
#include <vector>

// One thread's checker: one open file and one piece-sized buffer, reused for every piece.
class ZedPieceChecker
{
public:
  ZedPieceChecker(const libtorrent::torrent_info &torrent, const ZePath &gameFolder, const ZePath &cacheFolder);
  ZedPieceChecker(const libtorrent::torrent_info &torrent, const ZePath &gameFolder);
  // Releases the thread's zero buffer of the zero-filled hash.
  ~ZedPieceChecker();
  ZedPieceChecker(const ZedPieceChecker &) = delete;
  ZedPieceChecker &operator=(const ZedPieceChecker &) = delete;

  // Whether the piece's data on disk matches its hash.
  bool checkPiece(unsigned piece);
  // The same for a piece over several files.
  bool checkPieceWithManyFiles(unsigned piece);
  // Whether the SHA-1 of `n` bytes of `data`, zero-filled to `size`, is the piece's entry of `hashes`.
  bool checkPiece(const std::vector<char> &hashes, unsigned piece, const std::vector<char> &data, unsigned long n,
                  unsigned size);
  bool checkPiece(std::span<const char> hashes, unsigned piece, const std::vector<char> &data, unsigned long n,
                  unsigned size);
  // Makes the reader hold the storage file (game folder first, then the cache folder).
  bool openFileToCheck(int storageIndex);
  // Closes the open file when the index is all ones or the open file's; 0 otherwise.
  int closeLastFile(unsigned storageIndex);
  // The torrent path without the torrent's name folder.
  ZePath getInTorrentPath(int storageIndex) const;
  int64_t getFileSize(int storageIndex) const;
  // Reads `length` bytes at `fileOffset` into the buffer at `bufferOffset`.
  bool readFilePiece(int storageIndex, long fileOffset, long length, long bufferOffset);
  // Sizes the buffer to the piece length, new bytes zero.
  void init();

  const libtorrent::torrent_info &torrent;
  const ZePath &gameFolder;
  const ZePath &cacheFolder;
  ZedFileReader reader;
  int openFile = -1;
  std::vector<char> buffer;
  std::span<const char> hashes; // the metadata's, 20 bytes per piece in piece order; empty without v1 hashes
};

// Checks the pieces on `pool`, each worker with a checker of its own over a contiguous share of the list, and sets
// their bits in `good` (sized by the caller) when they pass. The stop event is tested before each piece; false when
// it ended the run. Returns when every worker is done.
bool zed_check_pieces(ZedWorkPool &pool, const libtorrent::torrent_info &torrent, const ZePath &gameFolder,
                      const ZePath &cacheFolder, const std::vector<unsigned> &pieces, ZedBitset &good,
                      const ZeEvent &stop);
