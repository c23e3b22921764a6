// The resume data builder, the storage and manifest index maps, and the network status of a torrent.
#include "zedLtCall.h"

#include <zeload/zedResume.h>
#include <zeload/zedDownload.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>

#include <zeload/zedLtDisk.h>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <libtorrent/peer_info.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

namespace lt = libtorrent;

namespace
{
// The torrent path without its first component, the torrent's name folder.
ZePath inTorrentPath(const std::string &path)
{
  const size_t slash = path.find('/');
  return ZePath(slash == std::string::npos ? path : path.substr(slash + 1));
}

// `node` as an entry, its lists sized once: the engine's own conversion grows them an element at a time.
lt::entry toEntry(const lt::bdecode_node &node)
{
  switch (node.type())
  {
  case lt::bdecode_node::int_t:
    return lt::entry(node.int_value());
  case lt::bdecode_node::string_t:
    return lt::entry(std::string(node.string_value()));
  case lt::bdecode_node::list_t:
  {
    lt::entry out(lt::entry::list_t);
    lt::entry::list_type &list = out.list();
    list.reserve(size_t(node.list_size()));
    for (int i = 0; i < node.list_size(); i++) list.push_back(toEntry(node.list_at(i)));
    return out;
  }
  default:
  {
    lt::entry out;
    out = node;
    return out;
  }
  }
}

// toEntry with the elements of a list (a side key's list has one per storage file) converted on several threads.
lt::entry toEntryParallel(const lt::bdecode_node &node)
{
  if (node.type() != lt::bdecode_node::list_t) return toEntry(node);
  // Each thread reads its own element nodes: a node caches its place in the list as it is read.
  std::vector<lt::bdecode_node> items(size_t(node.list_size()));
  for (size_t i = 0; i < items.size(); i++) items[i] = node.list_at(int(i));
  lt::entry out(lt::entry::list_t);
  lt::entry::list_type &list = out.list();
  list.resize(items.size());
  zed_for_each_parallel(items.size(), [&](size_t i) { list[i] = toEntry(items[i]); });
  return out;
}

// Files the parallel builder makes between two looks at its stop event.
constexpr size_t STOP_CHECK_FILES = 64;

// The pieces of the file's first and last byte; an empty range (first above last) for a file of no bytes.
std::pair<int, int> pieceRange(const lt::file_storage &layout, lt::file_index_t f)
{
  const int64_t size = layout.file_size(f);
  if (size <= 0) return {0, -1};
  return {static_cast<int>(layout.map_file(f, 0, 1).piece), static_cast<int>(layout.map_file(f, size - 1, 1).piece)};
}

// Whether the dictionary's keys are in strictly rising byte order, as an entry would write them.
bool sortedKeys(const lt::bdecode_node &dict)
{
  for (int i = 1; i < dict.dict_size(); i++)
    if (!(dict.dict_at(i - 1).first < dict.dict_at(i).first)) return false;
  return true;
}
// One storage file's [size, time, complete] in the resume data.
struct FileState
{
  int64_t size = 0, time = 0;
  int complete = 0;
};

// The storage files of a layout with the wanted manifest files: what the lists of paths and priorities depend on.
template <typename Layout> class LayoutFiles
{
public:
  LayoutFiles(const Layout &layout, const ZedBitset &wantedFiles)
      : layout(layout), wantedFiles(wantedFiles), manifestIndex(size_t(layout.num_files()))
  {
    for (unsigned j = 0, i = 0; j < manifestIndex.size(); j++)
    {
      manifestIndex[j] = i;
      if (!layout.pad_file_at(lt::file_index_t(int(j)))) i++;
    }
  }

  size_t count() const { return manifestIndex.size(); }
  // Storage file j's path as the torrent names it.
  std::string path(size_t j) const { return layout.file_path(lt::file_index_t(int(j))); }
  // Whether storage file j is wanted: no pad, its manifest file wanted.
  bool wanted(size_t j) const
  {
    return !layout.pad_file_at(lt::file_index_t(int(j))) && wantedFiles.test(manifestIndex[j]);
  }

  const Layout &layout;
  const ZedBitset &wantedFiles;
  std::vector<unsigned> manifestIndex; // the non-pad files before each storage file
};

// What the builder's two forms share: the fixed keys, and each storage file's values from the layout, the wanted
// files, the checked pieces and the disk.
template <typename Layout> class ResumeBuilder : public LayoutFiles<Layout>
{
public:
  using LayoutFiles<Layout>::count, LayoutFiles<Layout>::path, LayoutFiles<Layout>::wanted, LayoutFiles<Layout>::layout,
      LayoutFiles<Layout>::wantedFiles, LayoutFiles<Layout>::manifestIndex;

  ResumeBuilder(const ZePath &gameFolder, const lt::torrent_info &torrent, const Layout &layout,
                const ZedBitset &wantedFiles, const ZedBitset &checkedPieces, const ZePath *cacheFolder,
                const std::vector<ZedSizeTime> *known)
      : LayoutFiles<Layout>(layout, wantedFiles), gameFolder(gameFolder), torrent(torrent),
        checkedPieces(checkedPieces), cacheFolder(cacheFolder), known(known), checked(checkedPieces.size() > 0)
  {
  }

  // Makes `out` a dictionary (other keys stay) with the keys from "file-format" to "trackers".
  void setFixedKeys(lt::entry &out) const
  {
    if (out.type() != lt::entry::dictionary_t) out = lt::entry(lt::entry::dictionary_t);
    const int pieceLength = torrent.piece_length();
    out["file-format"] = "libtorrent resume file";
    out["file-version"] = 1;
    out["info-hash"] = torrent.info_hashes().v1.to_string();
    out["libtorrent-version"] = "1.1.13.0";
    for (const char *key : {"total_uploaded", "total_downloaded", "active_time", "finished_time", "seeding_time",
                            "num_seeds", "num_downloaders", "upload_rate_limit", "download_rate_limit"})
      out[key] = 0;
    out["max_connections"] = 2147483647;
    out["max_uploads"] = 2147483647;
    for (const char *key : {"sequential_download", "paused", "auto_managed", "seed_mode", "super_seeding"})
      out[key] = 0;
    out["blocks per piece"] = pieceLength / std::max(1, std::min(pieceLength, 16384));
    out["trackers"] = lt::entry::list_type();
  }

  // Storage file j's [size, time, complete]; depends on that file alone.
  FileState state(size_t j) const
  {
    FileState v;
    const lt::file_index_t f{int(j)};
    const bool pad = layout.pad_file_at(f);
    const unsigned i = manifestIndex[j];
    v.complete = wanted(j) ? 1 : 0;
    if (v.complete && checked)
    {
      const auto [first, last] = pieceRange(layout, f);
      for (int p = first; p <= last && v.complete; p++)
        if (!checkedPieces.test(size_t(p))) v.complete = 0;
    }
    if (pad)
    {
      v.size = layout.file_size(f);
      v.time = int64_t(layout.mtime(f));
    }
    else if (known && i < known->size() && (*known)[i].known)
    {
      v.size = (*known)[i].size;
      v.time = (*known)[i].time;
    }
    else
    {
      const ZePath rel = inTorrentPath(path(j));
      const bool inGame = v.complete == 1 || !cacheFolder;
      zed_file_size_and_time(inGame ? ZePath(gameFolder, rel)
                                    : get_file_path_in_game_or_cache(gameFolder, *cacheFolder, rel, nullptr),
                             v.size, v.time);
    }
    return v;
  }

  // "pieces": 3 for each checked piece, or without checked pieces for each piece of a wanted file.
  std::string pieces() const
  {
    ZedBitset found;
    if (!checked)
    {
      found.resize(size_t(torrent.num_pieces()));
      for (size_t j = 0; j < count(); j++)
      {
        const lt::file_index_t f{int(j)};
        if (layout.pad_file_at(f) || !wantedFiles.test(manifestIndex[j])) continue;
        const auto [first, last] = pieceRange(layout, f);
        for (int p = first; p <= last; p++) found.set(size_t(p));
      }
    }
    const ZedBitset &set = checked ? checkedPieces : found;
    std::string bytes(size_t(torrent.num_pieces()), '\0');
    for (size_t p = 0; p < bytes.size(); p++)
      if (set.test(p)) bytes[p] = 3;
    return bytes;
  }

private:
  const ZePath &gameFolder;
  const lt::torrent_info &torrent;
  const ZedBitset &checkedPieces;
  const ZePath *cacheFolder;
  const std::vector<ZedSizeTime> *known;
  const bool checked;
};

// Appends the bencoded form of `value` to `out`, as the engine's encoder writes it.
void bencodeInto(std::string &out, int64_t value)
{
  char text[24] = {'i'};
  char *end = std::to_chars(text + 1, text + sizeof(text) - 1, value).ptr;
  *end++ = 'e';
  out.append(text, size_t(end - text));
}
void bencodeInto(std::string &out, const std::string &value)
{
  char text[24];
  char *end = std::to_chars(text, text + sizeof(text) - 1, value.size()).ptr;
  *end++ = ':';
  out.append(text, size_t(end - text));
  out += value;
}

// A bencoded list of the parts' elements, in order.
lt::entry::preformatted_type bencodedList(const std::vector<std::string> &parts)
{
  size_t size = 2;
  for (const std::string &part : parts) size += part.size();
  lt::entry::preformatted_type list;
  list.reserve(size);
  list.push_back('l');
  for (const std::string &part : parts) list.insert(list.end(), part.begin(), part.end());
  list.push_back('e');
  return list;
}
} // namespace

template <typename Layout>
bool zed_create_lt_resume_entry(lt::entry &out, const ZePath &gameFolder, const lt::torrent_info &torrent,
                                const Layout &layout, const ZedBitset &wantedFiles, const ZedBitset &checkedPieces,
                                const ZeEvent &stop, const ZePath *cacheFolder, const std::vector<ZedSizeTime> *known)
{
  const ResumeBuilder<Layout> builder(gameFolder, torrent, layout, wantedFiles, checkedPieces, cacheFolder, known);
  builder.setFixedKeys(out);
  if (stop.check()) return false;

  // Each storage file's three entries depend on that file alone: they are made on several threads, in place.
  const size_t count = builder.count();
  lt::entry::list_type mapped(count), priorities(count), sizes(count);
  std::atomic<bool> stopped{false};
  zed_for_each_parallel(
      count,
      [&](size_t j)
      {
        if (stopped.load(std::memory_order_relaxed)) return;
        const FileState v = builder.state(j);
        std::string path = builder.path(j);
        // Asked every few files: the event's lock, taken by every thread for every file, would
        // cost more than the files. The check after the pass catches a stop after a thread's
        // last look.
        if (j % STOP_CHECK_FILES == 0 && stop.check())
        {
          stopped = true;
          return;
        }
        mapped[j] = lt::entry(std::move(path));
        priorities[j] = lt::entry(builder.wanted(j) ? 1 : 0);
        sizes[j] = lt::entry(lt::entry::list_type{lt::entry(v.size), lt::entry(v.time), lt::entry(v.complete)});
      });
  if (stopped || stop.check()) return false;
  out["mapped_files"] = std::move(mapped);
  out["file_priority"] = std::move(priorities);
  out["file sizes"] = std::move(sizes);
  out["pieces"] = builder.pieces();
  return true;
}

template bool zed_create_lt_resume_entry(lt::entry &, const ZePath &, const lt::torrent_info &,
                                         const lt::file_storage &, const ZedBitset &, const ZedBitset &,
                                         const ZeEvent &, const ZePath *, const std::vector<ZedSizeTime> *);
template bool zed_create_lt_resume_entry(lt::entry &, const ZePath &, const lt::torrent_info &,
                                         const ZedTorrentLayout &, const ZedBitset &, const ZedBitset &,
                                         const ZeEvent &, const ZePath *, const std::vector<ZedSizeTime> *);

namespace
{
// Files of a range that one thread of the bencoded form takes.
constexpr size_t RANGE = 256;
// Room made for each element at once: an element of a list of sizes or of a short path fits.
constexpr size_t ELEMENT_BYTES = 48;

// `element(j, part)` bencodes storage file j's element of a list into `part`, its run's, on up to `threads` threads a
// run at a time; `parts` gets every run's bytes in order, or false is returned when `stop` was set meanwhile.
bool bencodeParts(size_t count, const ZeEvent &stop, const std::function<void(size_t, std::string &)> &element,
                  std::vector<std::string> &parts, size_t threads = 8)
{
  parts.assign((count + RANGE - 1) / RANGE, std::string());
  std::atomic<bool> stopped{false};
  zed_for_each_range(
      count, RANGE,
      [&](size_t from, size_t to)
      {
        parts[from / RANGE].reserve((to - from) * ELEMENT_BYTES);
        for (size_t j = from; j < to; j++)
        {
          if (stopped.load(std::memory_order_relaxed)) return;
          if (j % STOP_CHECK_FILES == 0 && stop.check())
          {
            stopped = true;
            return;
          }
          element(j, parts[from / RANGE]);
        }
      },
      threads);
  return !stopped && !stop.check();
}

// The bencoded list of every storage file's element, as bencodeParts makes them.
bool bencodeEach(size_t count, const ZeEvent &stop, const std::function<void(size_t, std::string &)> &element,
                 lt::entry::preformatted_type &out, size_t threads = 8)
{
  std::vector<std::string> parts;
  if (!bencodeParts(count, stop, element, parts, threads)) return false;
  out = bencodedList(parts);
  return true;
}
} // namespace

template <typename Layout>
bool zed_bencode_resume_lists(ZedResumeLists &out, const Layout &layout, const ZedBitset &wantedFiles,
                              const ZeEvent &stop)
{
  const LayoutFiles<Layout> files(layout, wantedFiles);
  if (out.entries) out.mappedEntries.assign(files.count(), lt::entry());
  const auto path = [&](size_t j, std::string &to)
  {
    std::string text = files.path(j);
    bencodeInto(to, text);
    if (out.entries) out.mappedEntries[j] = lt::entry(std::move(text));
  };
  return bencodeEach(files.count(), stop, path, out.mapped) &&
         bencodeEach(
             files.count(), stop, [&](size_t j, std::string &to) { bencodeInto(to, files.wanted(j) ? 1 : 0); },
             out.priorities);
}

template bool zed_bencode_resume_lists(ZedResumeLists &, const lt::file_storage &, const ZedBitset &, const ZeEvent &);
template bool zed_bencode_resume_lists(ZedResumeLists &, const ZedTorrentLayout &, const ZedBitset &, const ZeEvent &);

namespace
{
// Appends storage file j's "file sizes" element to `to`, and sets it in `entries` when given.
template <typename Layout>
void sizeElement(const ResumeBuilder<Layout> &builder, size_t j, std::string &to, lt::entry::list_type *entries)
{
  const FileState v = builder.state(j);
  to += 'l';
  for (const int64_t value : {v.size, v.time, int64_t(v.complete)}) bencodeInto(to, value);
  to += 'e';
  if (!entries) return;
  lt::entry::list_type &list = (*entries)[j].list(); // made a list in place, its values too
  list.reserve(3);
  for (const int64_t value : {v.size, v.time, int64_t(v.complete)}) list.emplace_back(value);
}

// Whether the checked pieces cover every wanted storage file but the later ones, as the sizes made beforehand took
// them: complete. Asked of the pieces missing, which the files of a check that found most pieces good share.
template <typename Layout>
bool coversAhead(const ResumeBuilder<Layout> &builder, const ZedBitset &checkedPieces,
                 const std::vector<std::pair<size_t, size_t>> &later)
{
  if (checkedPieces.size() == 0) return true; // the builder counts every wanted file complete too
  const Layout &layout = builder.layout;
  for (size_t p = 0; p < checkedPieces.size(); p++)
  {
    if (checkedPieces.test(p)) continue;
    const lt::piece_index_t piece{int(p)};
    for (const lt::file_slice &slice : layout.map_block(piece, 0, layout.piece_size(piece)))
    {
      const size_t j = size_t(static_cast<int>(slice.file_index));
      if (!builder.wanted(j)) continue;
      const auto at = std::lower_bound(later.begin(), later.end(), std::make_pair(j, size_t(0)));
      if (at == later.end() || at->first != j) return false;
    }
  }
  return true;
}

// "file sizes" of the sizes made beforehand with the later elements made now and put in their places.
template <typename Layout>
bool joinSizes(const ResumeBuilder<Layout> &builder, ZedResumeLists &ahead, const ZeEvent &stop,
               lt::entry::preformatted_type &out, lt::entry::list_type *entries)
{
  if (entries) *entries = std::move(ahead.sizeEntries);
  const std::vector<std::pair<size_t, size_t>> &later = ahead.sizesLater;
  std::vector<std::string> made(later.size());
  std::atomic<bool> stopped{false};
  // A later file is one look at the disk: a few dozen a thread.
  zed_for_each_range(later.size(), 32,
                     [&](size_t from, size_t to)
                     {
                       if (stop.check()) stopped = true;
                       for (size_t k = from; k < to && !stopped; k++)
                         sizeElement(builder, later[k].first, made[k], entries);
                     });
  if (stopped || stop.check()) return false;
  std::vector<std::string> &parts = ahead.sizeParts;
  for (size_t k = 0; k < later.size();)
  {
    const size_t run = later[k].first / RANGE;
    size_t end = k, extra = 0;
    for (; end < later.size() && later[end].first / RANGE == run; end++) extra += made[end].size();
    std::string &part = parts[run];
    std::string joined;
    joined.reserve(part.size() + extra);
    size_t copied = 0;
    for (; k < end; k++)
    {
      joined.append(part, copied, later[k].second - copied);
      joined += made[k];
      copied = later[k].second;
    }
    joined.append(part, copied);
    part.swap(joined);
  }
  out = bencodedList(parts);
  return true;
}
} // namespace

template <typename Layout>
bool zed_bencode_resume_sizes(ZedResumeLists &out, const ZePath &gameFolder, const lt::torrent_info &torrent,
                              const Layout &layout, const ZedBitset &wantedFiles, const ZedBitset &later,
                              const ZeEvent &stop, const ZePath *cacheFolder, const std::vector<ZedSizeTime> *known)
{
  // Without checked pieces the builder counts each wanted file complete.
  const ZedBitset none;
  const ResumeBuilder<Layout> builder(gameFolder, torrent, layout, wantedFiles, none, cacheFolder, known);
  const size_t count = builder.count();
  out.sizesAhead = false;
  out.sizesLater.clear();
  if (out.entries) out.sizeEntries.assign(count, lt::entry());
  lt::entry::list_type *entries = out.entries ? &out.sizeEntries : nullptr;
  // Each run's later files noted on its own, joined in order afterwards.
  std::vector<std::vector<std::pair<size_t, size_t>>> runLater((count + RANGE - 1) / RANGE);
  const auto element = [&](size_t j, std::string &part)
  {
    if (!layout.pad_file_at(lt::file_index_t(int(j))) && later.test(builder.manifestIndex[j]))
      runLater[j / RANGE].emplace_back(j, part.size());
    else
      sizeElement(builder, j, part, entries);
  };
  if (!bencodeParts(count, stop, element, out.sizeParts)) return false;
  for (const auto &run : runLater) out.sizesLater.insert(out.sizesLater.end(), run.begin(), run.end());
  out.sizesAhead = true;
  return true;
}

template bool zed_bencode_resume_sizes(ZedResumeLists &, const ZePath &, const lt::torrent_info &,
                                       const lt::file_storage &, const ZedBitset &, const ZedBitset &, const ZeEvent &,
                                       const ZePath *, const std::vector<ZedSizeTime> *);
template bool zed_bencode_resume_sizes(ZedResumeLists &, const ZePath &, const lt::torrent_info &,
                                       const ZedTorrentLayout &, const ZedBitset &, const ZedBitset &, const ZeEvent &,
                                       const ZePath *, const std::vector<ZedSizeTime> *);

template <typename Layout>
bool zed_create_lt_resume_bencoded(lt::entry &out, const ZePath &gameFolder, const lt::torrent_info &torrent,
                                   const Layout &layout, const ZedBitset &wantedFiles, const ZedBitset &checkedPieces,
                                   const ZeEvent &stop, const ZePath *cacheFolder,
                                   const std::vector<ZedSizeTime> *known, ZedResumeLists *lists,
                                   lt::entry::list_type *sizeEntries)
{
  const ResumeBuilder<Layout> builder(gameFolder, torrent, layout, wantedFiles, checkedPieces, cacheFolder, known);
  builder.setFixedKeys(out);
  if (stop.check()) return false;
  ZedResumeLists made;
  if (!lists && !zed_bencode_resume_lists(made, layout, wantedFiles, stop)) return false;
  ZedResumeLists &both = lists ? *lists : made;
  lt::entry::preformatted_type sizes;
  if (both.sizesAhead && (!sizeEntries || both.entries) && coversAhead(builder, checkedPieces, both.sizesLater))
  {
    if (!joinSizes(builder, both, stop, sizes, sizeEntries)) return false;
  }
  else
  {
    if (sizeEntries) sizeEntries->assign(builder.count(), lt::entry());
    const auto element = [&](size_t j, std::string &to) { sizeElement(builder, j, to, sizeEntries); };
    // The check's result waits for this list alone: it takes every core.
    if (!bencodeEach(builder.count(), stop, element, sizes, std::max(8u, std::thread::hardware_concurrency())))
      return false;
  }
  out["mapped_files"] = std::move(both.mapped);
  out["file_priority"] = std::move(both.priorities);
  out["file sizes"] = std::move(sizes);
  out["pieces"] = builder.pieces();
  return true;
}

template bool zed_create_lt_resume_bencoded(lt::entry &, const ZePath &, const lt::torrent_info &,
                                            const lt::file_storage &, const ZedBitset &, const ZedBitset &,
                                            const ZeEvent &, const ZePath *, const std::vector<ZedSizeTime> *,
                                            ZedResumeLists *, lt::entry::list_type *);
template bool zed_create_lt_resume_bencoded(lt::entry &, const ZePath &, const lt::torrent_info &,
                                            const ZedTorrentLayout &, const ZedBitset &, const ZedBitset &,
                                            const ZeEvent &, const ZePath *, const std::vector<ZedSizeTime> *,
                                            ZedResumeLists *, lt::entry::list_type *);

namespace
{
// The resume keys zed_load_lt_resume keeps beside the engine's parameters, and the one it drops.
bool side_key(std::string_view key)
{
  return key == "file sizes" || key == "mapped_files" || key == "blocks per piece";
}
bool dropped_key(std::string_view key)
{
  return key == "libtorrent-version";
}

// Drops the "unfinished" records of the pieces "pieces" has (bit 0 of their byte), and the key when none is left.
void dropHadUnfinished(lt::entry &resume)
{
  lt::entry *unfinished = resume.find_key("unfinished");
  const lt::entry *pieces = resume.find_key("pieces");
  if (!unfinished || unfinished->type() != lt::entry::list_t || !pieces || pieces->type() != lt::entry::string_t)
    return;
  const std::string &have = pieces->string();
  std::erase_if(unfinished->list(),
                [&](const lt::entry &record)
                {
                  const lt::entry *piece =
                      record.type() == lt::entry::dictionary_t ? record.find_key("piece") : nullptr;
                  if (!piece || piece->type() != lt::entry::int_t) return false;
                  const int64_t p = piece->integer();
                  return p >= 0 && p < int64_t(have.size()) && (have[size_t(p)] & 1);
                });
  if (unfinished->list().empty()) resume.dict().erase("unfinished");
}

// Drops the unfinished pieces that the parameters also have.
void dropHadUnfinished(lt::add_torrent_params &params)
{
  std::erase_if(params.unfinished_pieces,
                [&](const auto &record)
                {
                  const int p = static_cast<int>(record.first);
                  return p >= 0 && p < params.have_pieces.size() && params.have_pieces.get_bit(record.first);
                });
}

// zed_bencode_append of the dictionary's entries but those `skip` names.
template <typename Skip> void bencode_dict(const lt::entry &dict, std::vector<char> &out, Skip &&skip)
{
  // The engine's encoder copies a preformatted value a byte at a time; its keys come in the same order here.
  size_t large = 0; // the preformatted and string values, the bulk of the bytes: room for them at once
  for (const auto &[key, value] : dict.dict())
    if (skip(key))
      continue;
    else if (value.type() == lt::entry::preformatted_t)
      large += value.preformatted().size();
    else if (value.type() == lt::entry::string_t)
      large += value.string().size();
  out.reserve(out.size() + large + 64 * dict.dict().size());
  out.push_back('d');
  for (const auto &[key, value] : dict.dict())
  {
    if (skip(key)) continue;
    const std::string length = std::to_string(key.size());
    out.insert(out.end(), length.begin(), length.end());
    out.push_back(':');
    out.insert(out.end(), key.begin(), key.end());
    if (value.type() == lt::entry::preformatted_t)
      out.insert(out.end(), value.preformatted().begin(), value.preformatted().end());
    else
      lt::bencode(std::back_inserter(out), value);
  }
  out.push_back('e');
}
} // namespace

void zed_bencode_append(const lt::entry &dict, std::vector<char> &out)
{
  if (dict.type() != lt::entry::dictionary_t)
  {
    lt::bencode(std::back_inserter(out), dict);
    return;
  }
  bencode_dict(dict, out, [](const std::string &) { return false; });
}

void zed_split_resume(const lt::entry &dict, lt::entry::list_type &mapped, lt::entry::list_type &sizes,
                      ZedSplitResume &out)
{
  out.engine.clear();
  bencode_dict(dict, out.engine, [](const std::string &key) { return side_key(key) || dropped_key(key); });
  out.sideKeys = lt::entry(lt::entry::dictionary_t);
  if (const lt::entry *blocks = dict.find_key("blocks per piece")) out.sideKeys["blocks per piece"] = *blocks;
  out.sideKeys["file sizes"] = std::move(sizes);
  out.sideKeys["mapped_files"] = std::move(mapped);
}

bool zed_create_lt_resume(std::vector<char> &out, const ZePath &gameFolder, const lt::torrent_info &torrent,
                          const lt::file_storage &layout, const ZedBitset &wantedFiles, const ZedBitset &checkedPieces,
                          const ZeEvent &stop)
{
  lt::entry resume(lt::entry::dictionary_t);
  if (!zed_create_lt_resume_entry(resume, gameFolder, torrent, layout, wantedFiles, checkedPieces, stop, nullptr))
    return false;
  lt::bencode(std::back_inserter(out), resume);
  return !stop.check();
}

bool zed_create_lt_resume(std::vector<char> &out, const ZePath &gameFolder, const lt::torrent_info &torrent,
                          const lt::file_storage &layout, const ZedBitset &wantedFiles, const ZeEvent &stop)
{
  return zed_create_lt_resume(out, gameFolder, torrent, layout, wantedFiles, ZedBitset(), stop);
}

bool zed_load_lt_resume(const std::vector<char> &bytes, lt::add_torrent_params &params, lt::entry &sideKeys)
{
  // bdecode's own limits bound the depth and the number of tokens.
  lt::error_code ec;
  lt::bdecode_node node = lt::bdecode(lt::span<const char>(bytes.data(), long(bytes.size())), ec);
  if (ec || node.type() != lt::bdecode_node::dict_t)
  {
    ZeDebug::out("LT error: %s", ec ? ec.message().c_str() : "resume data is no dictionary");
    return false;
  }
  sideKeys = lt::entry(lt::entry::dictionary_t);
  const auto side = [](lt::string_view key) { return side_key(std::string_view(key.data(), key.size())); };
  std::vector<char> stripped;
  std::vector<std::pair<std::string, lt::bdecode_node>> sides; // converted while the engine reads the rest
  if (sortedKeys(node))
  {
    // The other keys are copied as they are: a dictionary in order, without a decoded copy of every list.
    stripped.reserve(bytes.size());
    stripped.push_back('d');
    for (int i = 0; i < node.dict_size(); i++)
    {
      const auto [key, value] = node.dict_at_node(i);
      const lt::string_view name = key.string_value();
      if (side(name))
        sides.emplace_back(std::string(name), value);
      else if (!dropped_key(std::string_view(name.data(), name.size())))
        for (const lt::span<const char> part : {key.data_section(), value.data_section()})
          stripped.insert(stripped.end(), part.begin(), part.end());
    }
    stripped.push_back('e');
  }
  else
  {
    lt::entry resume;
    resume = node;
    lt::entry::dictionary_type &dict = resume.dict();
    for (auto it = dict.begin(); it != dict.end();)
      if (side(it->first))
      {
        sideKeys[it->first] = std::move(it->second);
        it = dict.erase(it);
      }
      else
        ++it;
    dict.erase("libtorrent-version");
    lt::bencode(std::back_inserter(stripped), resume);
  }
  // Without a thread to be had the engine's read is deferred to the get.
  std::future<lt::add_torrent_params> reading =
      std::async(std::launch::async | std::launch::deferred, [&] { return lt::read_resume_data(stripped, ec); });
  // Each side key on a thread of its own too: the lists' sizing, one thread's work per list, overlaps.
  std::vector<std::future<lt::entry>> converting;
  for (const auto &[name, value] : sides)
    converting.push_back(
        std::async(std::launch::async | std::launch::deferred, [&value = value] { return toEntryParallel(value); }));
  for (size_t k = 0; k < sides.size(); k++) sideKeys[sides[k].first] = converting[k].get();
  params = reading.get();
  if (ec)
  {
    ZeDebug::out("LT error: %s", ec.message().c_str());
    return false;
  }
  // Saves of earlier builds may list a had piece as unfinished too: the engine would forget it and hash it again.
  dropHadUnfinished(params);
  return true;
}

void zed_save_lt_resume(const lt::add_torrent_params &saved, LtDisk &disk, std::vector<char> &out)
{
  lt::entry resume = lt::write_resume_data(saved);
  resume.dict().erase("info"); // the manifest holds the metadata
  // 2.0 lists the files only when some were renamed, and their priorities only when some differ from the default;
  // the start check wants both always.
  if (saved.ti)
  {
    const lt::file_storage &fs = saved.ti->files();
    // 2.0 writes no block count with its partial pieces; its blocks are 16 KiB.
    const int pieceLength = fs.piece_length();
    if (!resume.find_key("blocks per piece"))
      resume["blocks per piece"] = pieceLength / std::max(1, std::min(pieceLength, 16384));
    if (!resume.find_key("mapped_files"))
    {
      lt::entry::list_type &mapped = resume["mapped_files"].list();
      for (lt::file_index_t f : fs.file_range()) mapped.emplace_back(fs.file_path(f));
    }
    if (!resume.find_key("file_priority"))
    {
      lt::entry::list_type &priorities = resume["file_priority"].list();
      for (lt::file_index_t f : fs.file_range())
        priorities.emplace_back(fs.pad_file_at(f) ? 0
                                                  : static_cast<int>(static_cast<std::uint8_t>(lt::default_priority)));
    }
  }
  lt::storage_error error;
  disk.writeResume(resume, error);
  // Saved after a piece's hash passed but before its write was reported, the engine lists the piece as had and as
  // unfinished; read back, it would forget the piece and hash it again. "pieces" says what is on disk.
  dropHadUnfinished(resume);
  lt::bencode(std::back_inserter(out), resume);
}

unsigned storage_idx_to_zep_idx(int storageIndex, const lt::file_storage &layout)
{
  if (storageIndex < 0 || storageIndex > layout.num_files())
  {
    ZeDebug::out("Wrong torrent file index %d", storageIndex);
    return 0;
  }
  unsigned count = 0;
  for (int j = 0; j < storageIndex; j++) count += !layout.pad_file_at(lt::file_index_t(j));
  return count;
}

unsigned zep_idx_to_storage_idx(unsigned long manifestIndex, const ZedZep &zep, const lt::file_storage &layout)
{
  if (manifestIndex > zep.files.size())
  {
    ZeDebug::out("Wrong torrent file index %zu", size_t(manifestIndex));
    return 0;
  }
  if (manifestIndex == 0) return 0;
  unsigned long seen = 0;
  for (lt::file_index_t f : layout.file_range())
  {
    if (layout.pad_file_at(f)) continue;
    if (seen++ == manifestIndex) return unsigned(static_cast<int>(f));
  }
  ZeDebug::out("End of storage files list reached");
  return 0;
}

namespace
{
bool fillNetworkStatus(const lt::torrent_handle &handle, const lt::torrent_status &status,
                       Zenmo2DownloaderNetStatus &out, long total);
}

bool zed_fill_lt_network_status(const lt::torrent_handle &handle, const lt::torrent_status &status,
                                Zenmo2DownloaderNetStatus &out, long total)
{
  bool filled = false;
  zed_lt_call([&] { filled = fillNetworkStatus(handle, status, out, total); });
  return filled;
}

namespace
{
bool fillNetworkStatus(const lt::torrent_handle &handle, const lt::torrent_status &status,
                       Zenmo2DownloaderNetStatus &out, long total)
{
  std::shared_ptr<const lt::torrent_info> info = handle.is_valid() ? handle.torrent_file() : nullptr;
  if (!info)
  {
    ZeDebug::out("No torrent info found");
    return false;
  }
  const int64_t rest = status.total_wanted - status.total_wanted_done;
  if (status.state == lt::torrent_status::downloading)
    out.progress = total != 0 && rest != 0 ? float(double(total - rest) / double(total)) : 1.0f;
  else
    out.progress = status.progress;
  out.paused = bool(status.flags & lt::torrent_flags::paused);
  out.torrentSize = info->total_size();
  out.bytesLeft = rest;
  out.bytesWanted = status.total_wanted;
  out.bytesDownloaded = status.total_payload_download;
  out.bytesUploaded = status.total_payload_upload;
  out.peers = status.num_peers;
  out.btPeers = out.httpSeeds = 0;
  out.uploadSpeed = out.peerDownloadSpeed = out.httpDownloadSpeed = 0;
  std::vector<lt::peer_info> peers;
  handle.get_peer_info(peers);
  for (const lt::peer_info &peer : peers)
  {
    if (peer.connection_type & (lt::peer_info::web_seed | lt::peer_info::http_seed))
    {
      out.httpSeeds++;
      out.httpDownloadSpeed += peer.payload_down_speed;
    }
    else
    {
      out.btPeers++;
      out.peerDownloadSpeed += peer.payload_down_speed;
    }
    out.uploadSpeed += peer.payload_up_speed;
  }
  const int32_t speed = int32_t(out.peerDownloadSpeed + out.httpDownloadSpeed);
  out.secondsLeft = speed != 0 ? rest / speed : -1; // all ones: unknown
  out.activeTime = std::chrono::duration_cast<std::chrono::seconds>(status.active_duration).count();
  out.finishedTime = std::chrono::duration_cast<std::chrono::seconds>(status.finished_duration).count();
  out.seedingTime = std::chrono::duration_cast<std::chrono::seconds>(status.seeding_duration).count();
  return true;
}
} // namespace
