// The resume data of a project's torrent: the builder over the game and cache folders, the maps between storage
// and manifest indices, and the network status read from the engine.
#pragma once

#include <zeload/zedRecords.h>
#include <zeload/zedZep.h>
#include <zeload/zenmo2Downloader.h>
#include <zenmo2/zeEvent.h>
#include <zenmo2/zePath.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <string>
#include <utility>
#include <vector>

class LtDisk;

// Fills `out` (made a dictionary; other keys stay) with complete resume data: the fixed keys, one "mapped_files",
// "file_priority" and "file sizes" entry per storage file, and "pieces" (3 for a piece on disk). `wantedFiles` has
// a bit per manifest file; `checkedPieces` a bit per piece, or none: every piece of a wanted file counts as there.
// `cacheFolder` may be null. False when `stop` was set during the work (`out` is then partly filled).
// `known`, when given, has an entry per manifest file: a known one is the file's size and time in the game folder,
// used instead of asking the disk again.
struct ZedSizeTime
{
  int64_t size = 0, time = 0;
  bool known = false;
};
// `layout` is a libtorrent::file_storage or a ZedTorrentLayout (a view: its paths are made on the builder's threads
// instead of in a copy of the layout first).
template <typename Layout>
bool zed_create_lt_resume_entry(libtorrent::entry &out, const ZePath &gameFolder,
                                const libtorrent::torrent_info &torrent, const Layout &layout,
                                const ZedBitset &wantedFiles, const ZedBitset &checkedPieces, const ZeEvent &stop,
                                const ZePath *cacheFolder, const std::vector<ZedSizeTime> *known = nullptr);
// The "mapped_files" and "file_priority" lists of the resume data, bencoded. They depend on the layout and the
// wanted files alone: they can be made before the pieces on disk are known.
struct ZedResumeLists
{
  libtorrent::entry::preformatted_type mapped, priorities;
  // With `entries` set, "mapped_files" is made as entries too, one string per storage file.
  bool entries = false;
  libtorrent::entry::list_type mappedEntries;
  // "file sizes" made beforehand by zed_bencode_resume_sizes: each run's elements but the files' left for later,
  // whose places are noted, and with `entries` every element made as an entry too (the later ones empty).
  bool sizesAhead = false;
  std::vector<std::string> sizeParts;
  std::vector<std::pair<size_t, size_t>> sizesLater; // (storage file, byte offset in its run's part), in order
  libtorrent::entry::list_type sizeEntries;
};
// Makes both lists of `layout` (as zed_create_lt_resume_entry takes it); false when `stop` was set meanwhile.
template <typename Layout>
bool zed_bencode_resume_lists(ZedResumeLists &out, const Layout &layout, const ZedBitset &wantedFiles,
                              const ZeEvent &stop);
// Makes "file sizes" beforehand, with the arguments zed_create_lt_resume_bencoded takes, for every storage file
// but those of the manifest files in `later`, and counting each wanted file complete: the elements that checked
// pieces covering the wanted files outside `later` leave as they are. zed_create_lt_resume_bencoded makes the
// later ones and takes these when the checked pieces do cover those files. False when `stop` was set meanwhile.
template <typename Layout>
bool zed_bencode_resume_sizes(ZedResumeLists &out, const ZePath &gameFolder, const libtorrent::torrent_info &torrent,
                              const Layout &layout, const ZedBitset &wantedFiles, const ZedBitset &later,
                              const ZeEvent &stop, const ZePath *cacheFolder,
                              const std::vector<ZedSizeTime> *known = nullptr);
// zed_create_lt_resume_entry's dictionary with "mapped_files", "file_priority" and "file sizes" held as their
// bencoded bytes (preformatted entries) instead of an entry per element: bencoding `out` gives the same bytes as
// bencoding the other form's, for a fraction of its allocations. `lists`, when given, are the two lists made
// beforehand with the same layout and wanted files, moved into `out`, with "file sizes" when made beforehand too.
// False when `stop` was set during the work.
// `sizeEntries`, when given, gets "file sizes" as entries too, one [size, time, complete] list per storage file.
template <typename Layout>
bool zed_create_lt_resume_bencoded(libtorrent::entry &out, const ZePath &gameFolder,
                                   const libtorrent::torrent_info &torrent, const Layout &layout,
                                   const ZedBitset &wantedFiles, const ZedBitset &checkedPieces, const ZeEvent &stop,
                                   const ZePath *cacheFolder, const std::vector<ZedSizeTime> *known = nullptr,
                                   ZedResumeLists *lists = nullptr,
                                   libtorrent::entry::list_type *sizeEntries = nullptr);
// Appends the bencoded bytes of `dict` to `out`, as the engine's encoder writes them, the bytes of its preformatted
// values copied at once.
void zed_bencode_append(const libtorrent::entry &dict, std::vector<char> &out);
// Resume data split as zed_load_lt_resume splits its bytes: the bytes the engine reads and the side keys.
struct ZedSplitResume
{
  std::vector<char> engine;
  libtorrent::entry sideKeys;
};
// Splits `dict` (zed_create_lt_resume_bencoded's form, whose "mapped_files" and "file sizes" are also given as the
// entries `mapped` and `sizes`, moved from) as zed_load_lt_resume splits the bytes of `dict`, without decoding
// them: reading `out.engine` gives the parameters that loading those bytes gives, with the same side keys.
void zed_split_resume(const libtorrent::entry &dict, libtorrent::entry::list_type &mapped,
                      libtorrent::entry::list_type &sizes, ZedSplitResume &out);
// The same without a cache folder, bencoded and appended to `out`; false when the build failed or `stop` is set.
bool zed_create_lt_resume(std::vector<char> &out, const ZePath &gameFolder, const libtorrent::torrent_info &torrent,
                          const libtorrent::file_storage &layout, const ZedBitset &wantedFiles,
                          const ZedBitset &checkedPieces, const ZeEvent &stop);
bool zed_create_lt_resume(std::vector<char> &out, const ZePath &gameFolder, const libtorrent::torrent_info &torrent,
                          const libtorrent::file_storage &layout, const ZedBitset &wantedFiles, const ZeEvent &stop);

// Resume bytes (outside input) into the engine's parameters and the side keys it does not keep ("file sizes",
// "mapped_files", "blocks per piece"); "libtorrent-version" is dropped. False (logged as "LT error: %s") when
// they are no bencoded dictionary or the engine refuses them.
bool zed_load_lt_resume(const std::vector<char> &bytes, libtorrent::add_torrent_params &params,
                        libtorrent::entry &sideKeys);
// The engine's saved parameters (with their metadata) with the storage's keys, "mapped_files" and
// "file_priority", bencoded into `out`.
void zed_save_lt_resume(const libtorrent::add_torrent_params &saved, LtDisk &disk, std::vector<char> &out);

// The manifest index of a storage file: the non-pad files before it (a pad file gives the next manifest file's).
// Out of range: "Wrong torrent file index %d" and 0.
unsigned storage_idx_to_zep_idx(int storageIndex, const libtorrent::file_storage &layout);
// The storage index of a manifest file; 0 with a log line when out of range or past the layout's files.
unsigned zep_idx_to_storage_idx(unsigned long manifestIndex, const ZedZep &zep, const libtorrent::file_storage &layout);

// The project's network status from the torrent's status and peers; false ("No torrent info found") without
// metadata. `total` is the download's byte count for the progress while downloading.
bool zed_fill_lt_network_status(const libtorrent::torrent_handle &handle, const libtorrent::torrent_status &status,
                                Zenmo2DownloaderNetStatus &out, long total);
