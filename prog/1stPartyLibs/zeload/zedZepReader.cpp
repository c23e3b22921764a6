// The `.zep` manifest reader: both layout versions, tags and their masks, packs, special tags and sections. One
// template reads either the SDK's value tree or the bytes in place (validated once), with the same results.
#include "zedBencodeView.h"
#include "zedZepReaderTree.h"

#include <zeload/zedUtils.h>
#include <zeload/zedZep.h>

#include <osApiWrappers/kor_direct.h>
#include <zenmo2/zeBencode.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <time.h>
#include <type_traits>
#include <unordered_map>

std::set<std::string> additional_unpack_platforms;

namespace
{
// Access to the SDK's value tree.
struct TreeAccess
{
  typedef ZeParserVal Val;
  struct Dict
  {
    explicit Dict(const ZeParserVal &v) : v(v) {}
    const ZeParserVal &at(std::string_view key) const { return v.at(std::string(key)); }
    bool in(std::string_view key) const { return v.in(std::string(key)); }
    const ZeParserVal &v;
  };

  static bool isDict(const Val &v) { return v.isDict(); }
  static int64_t i(const Val &v) { return v.i(); }
  static std::string s(const Val &v) { return v.s(); }
  static std::string_view t(const Val &v) { return std::string_view(v.t().data(), v.t().size()); }
  static void appendText(const Val &v, std::string &out) { out += v.s(); }
  static size_t count(const Val &list) { return list.a().size(); }
  // fn(item) -> bool (go on); false when fn stopped.
  template <typename Fn> static bool items(const Val &list, Fn &&fn)
  {
    for (const ZeParserVal &item : list.a())
      if (!fn(item)) return false;
    return true;
  }
  template <typename Fn> static bool dictItems(const Val &list, Fn &&fn)
  {
    for (const ZeParserVal &item : list.a())
      if (!fn(Dict(item))) return false;
    return true;
  }
  // fn(key, value) in byte order of the keys.
  template <typename Fn> static bool entries(const Dict &d, Fn &&fn)
  {
    for (const auto &e : d.v.o())
      if (!fn(std::string_view(e.first), e.second)) return false;
    return true;
  }
};

// Access to the bytes in place.
struct ViewAccess
{
  typedef ZedBVal Val;
  typedef ZedBDict Dict;

  static bool isDict(const Val &v) { return v.isDict(); }
  static int64_t i(const Val &v) { return v.i(); }
  static std::string s(const Val &v) { return v.s(); }
  static std::string_view t(const Val &v) { return v.t(); }
  static void appendText(const Val &v, std::string &out)
  {
    if (v.isString())
      out += v.t();
    else if (v.isInt())
      out += v.s();
  }
  static size_t count(const Val &list) { return zed_bencode_count(list); }
  template <typename Fn> static bool items(const Val &list, Fn &&fn)
  {
    bool going = true;
    zed_bencode_for_each(list,
                         [&](const ZedBVal &item) -> const char *
                         {
                           const char *next = item.end();
                           if (going && !fn(item)) going = false;
                           return going ? next : listEnd(list);
                         });
    return going;
  }
  template <typename Fn> static bool dictItems(const Val &list, Fn &&fn)
  {
    bool going = true;
    zed_bencode_for_each(list,
                         [&](const ZedBVal &item) -> const char *
                         {
                           ZedBDict d(item);
                           if (!fn(static_cast<const ZedBDict &>(d))) going = false;
                           return going ? d.end() : listEnd(list);
                         });
    return going;
  }
  template <typename Fn> static bool entries(const Dict &d, Fn &&fn)
  {
    for (const ZedBDict::Entry &e : d.sorted())
      if (!fn(e.first, e.second)) return false;
    return true;
  }
  // The list's closing "e", ending a walk early.
  static const char *listEnd(const Val &list) { return list.end() - 1; }
};

uint64_t monotonicMs()
{
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

bool equalsNoCase(std::string_view a, const char *b)
{
  size_t n = strlen(b);
  return a.size() == n && kd_memicmp(a.data(), b, int(n)) == 0;
}

// The name of a pack tag ("pack_" without case and at least one more byte), or an empty view.
std::string_view packNameOf(std::string_view tag)
{
  if (tag.size() < 6 || kd_memicmp(tag.data(), "pack_", 5) != 0) return std::string_view();
  return tag.substr(5);
}

// Pack names later name files in the packs folder.
bool goodPackName(std::string_view name)
{
  return name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A path text for the log, NUL bytes shown as "\0".
std::string printable(std::string_view text)
{
  std::string out;
  for (char c : text)
    if (c)
      out += c;
    else
      out += "\\0";
  return out;
}

// File and "zipp" paths stay inside the game folder: no root, home or drive-less "\" start, no ".." component,
// and no NUL byte (every file call would cut the name there, so "..\0x" would open "..").
bool pathAllowed(std::string_view text)
{
  if (!text.empty() && (text[0] == '/' || text[0] == '\\' || text[0] == '~')) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); i++)
  {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    if (text.substr(start, i - start) == "..") return false;
    start = i + 1;
  }
  return true;
}

bool refusePath(size_t entry, std::string_view path)
{
  ZeDebug::out("Bad path for file #%zu %s", entry, printable(path).c_str());
  return false;
}

// The masks of the tags, ordered by their bytes. Each mask is indexed by the longer of its literal ends (the text
// before its first and after its last wildcard), so that a file is tested only against the masks whose literal end
// its path or name has, in table order.
class MaskTable
{
public:
  // Adds `tag` to the tags that list `mask`.
  void add(const std::string &mask, const std::string &tag) { byMask[ZePath(mask)].insert(tag); }

  // Whether no tag has a mask: then no file gets a tag.
  bool empty() const { return masks.empty(); }

  // Freezes the table; no add() afterwards.
  void index()
  {
    masks.reserve(byMask.size());
    for (const auto &entry : byMask)
    {
      const uint32_t at = uint32_t(masks.size());
      Mask &m = masks.emplace_back();
      m.mask = entry.first;
      // The matcher reads the mask as a C text. The views point into the mask's own text, which stays put: the
      // table was reserved whole.
      std::string_view text(m.mask.str().c_str());
      size_t first = text.find_first_of("*?"), last = text.find_last_of("*?");
      m.prefix = first == std::string_view::npos ? text : text.substr(0, first);
      m.suffix = last == std::string_view::npos ? text : text.substr(last + 1);
      m.tags.assign(entry.second.begin(), entry.second.end());
      m.slots.assign(m.tags.size(), nullptr);
      if (m.suffix.empty() && m.prefix.empty())
        always.push_back(at);
      else if (m.suffix.size() >= m.prefix.size())
        bySuffix.add(m.suffix, at);
      else
        byPrefix.add(m.prefix, at);
    }
  }

  // A tag that a file got: the mask, the tag's place in its list, and the file (its number in the run of entries).
  struct Hit
  {
    uint32_t mask, tag, file;
  };

  // Gives `file` (number `index` of its run of entries) the tags of every matching mask; each tag it gets goes to
  // `hits`, in the order tagFiles lists them. Reads the table only: runs may match at the same time.
  void match(ZedZep::File &file, uint32_t index, std::vector<uint32_t> &candidates, std::vector<Hit> &hits) const
  {
    if (masks.empty()) return;
    const std::string &text = file.path.str();
    size_t slash = text.rfind('/');
    const bool inFolder = slash != std::string::npos;
    std::string_view path(text), name = inFolder ? path.substr(slash + 1) : path;

    candidates.assign(always.begin(), always.end());
    bySuffix.find(path, false, candidates); // a suffix of the name is one of the path
    byPrefix.find(path, true, candidates);
    if (inFolder) byPrefix.find(name, true, candidates);
    if (candidates.empty()) return;
    if (candidates.size() > 1)
    {
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }

    for (uint32_t at : candidates)
    {
      const Mask &m = masks[at];
      bool hit =
          (fits(path, m) && file.path.match(m.mask)) || (inFolder && fits(name, m) && file.path.fileMatch(m.mask));
      if (!hit) continue;
      for (size_t t = 0; t < m.tags.size(); t++)
        if (file.addTag(m.tags[t])) hits.push_back({at, uint32_t(t), index});
    }
  }

  // Lists the model's file number `index` under the hit's tag in tagFiles.
  void record(const Hit &hit, uint32_t index, ZedZep &zep)
  {
    Mask &m = masks[hit.mask];
    if (!m.slots[hit.tag]) m.slots[hit.tag] = &zep.tagFiles[m.tags[hit.tag]];
    m.slots[hit.tag]->push_back(index);
  }

private:
  struct Mask
  {
    ZePath mask;
    std::string_view prefix, suffix;            // literal text before the first and after the last wildcard
    std::vector<std::string> tags;              // in case-insensitive order
    std::vector<std::vector<uint32_t> *> slots; // each tag's tagFiles list, once used
  };

  // Masks by one literal end, grouped by its length.
  class EndIndex
  {
  public:
    void add(std::string_view end, uint32_t at)
    {
      if (std::find(lengths.begin(), lengths.end(), end.size()) == lengths.end()) lengths.push_back(end.size());
      byEnd[end].push_back(at);
    }
    // Appends the masks whose end `text` has (at its start, or at its end).
    void find(std::string_view text, bool atStart, std::vector<uint32_t> &out) const
    {
      for (size_t length : lengths)
      {
        if (length > text.size()) continue;
        auto it = byEnd.find(atStart ? text.substr(0, length) : text.substr(text.size() - length));
        if (it != byEnd.end()) out.insert(out.end(), it->second.begin(), it->second.end());
      }
    }

  private:
    std::vector<size_t> lengths;
    std::unordered_map<std::string_view, std::vector<uint32_t>> byEnd;
  };

  static bool fits(std::string_view text, const Mask &m)
  {
    return text.size() >= std::max(m.prefix.size(), m.suffix.size()) && text.substr(0, m.prefix.size()) == m.prefix &&
           text.substr(text.size() - m.suffix.size()) == m.suffix;
  }

  std::map<ZePath, ZeStr::StringISet> byMask;
  std::vector<Mask> masks;
  EndIndex bySuffix, byPrefix;
  std::vector<uint32_t> always;
};

// The special tags, in the file's tag order: the last unpack tag gives the type.
void applySpecialTags(ZedZep::File &file)
{
  for (const std::string &tag : file.tags())
  {
    IZenmo2DownloaderProjectCB::UnpackType type = IZenmo2DownloaderProjectCB::UNPACK_NONE;
    if (equalsNoCase(tag, "bin"))
      type = IZenmo2DownloaderProjectCB::UNPACK_BIN;
    else if (equalsNoCase(tag, "exe"))
      type = IZenmo2DownloaderProjectCB::UNPACK_EXE;
    else if (equalsNoCase(tag, "app"))
      type = IZenmo2DownloaderProjectCB::UNPACK_APP;
    else if (equalsNoCase(tag, "sign"))
      type = IZenmo2DownloaderProjectCB::UNPACK_SIGN;
    else if (!packNameOf(tag).empty())
      file.inPack = true;
    else if (equalsNoCase(tag, "ignorable"))
      file.ignorable = true;
    if (type == IZenmo2DownloaderProjectCB::UNPACK_NONE) continue;
    file.unpackable = true;
    file.unpackType = type;
  }
}

template <typename A> bool readEntryV1(const typename A::Dict &d, size_t number, ZedZep &zep)
{
  std::string raw = A::s(d.at("path"));
  if (raw.empty())
  {
    ZeDebug::out("No file name found for file #%zu", number);
    return false;
  }
  if (!pathAllowed(raw)) return refusePath(number, raw);
  ZedZep::File file;
  file.path = ZePath(raw);
  const std::string hash = A::s(d.at("hash"));
  if (hash.empty())
  {
    ZeDebug::out("No hash found for file #%zu %s", number, file.path.str().c_str());
    return false;
  }
  file.setHash(hash);
  file.size = A::i(d.at("size"));
  if (file.size < 1)
  {
    ZeDebug::out("No file size found for file #%zu %s", number, file.path.str().c_str());
    return false;
  }
  zep.files.push_back(std::move(file));
  return true;
}

template <typename A> bool readFilesV1(const typename A::Dict &zepDict, ZedZep &zep)
{
  auto &&list = zepDict.at("files");
  const size_t entries = A::count(list);
  if (entries == 0)
  {
    ZeDebug::out("No files node found");
    return false;
  }
  zep.files.reserve(zep.files.size() + entries);
  size_t number = 0;
  return A::dictItems(list, [&](const typename A::Dict &d) { return readEntryV1<A>(d, number++, zep); });
}

// Entries of "files" at which the list is read in pieces on several threads, and the most pieces.
constexpr size_t PIECE_ENTRIES = 4096;
constexpr size_t MOST_PIECES = 4;
// Entries of "files" validated at which threads start reading it beside the validation: early, as they lag behind.
constexpr size_t PIPELINE_ENTRIES = 2048;

// The threads that read a long list, the calling one among them: MOST_PIECES at most, half the cores.
size_t readingThreads()
{
  return std::min<size_t>(MOST_PIECES, std::max<size_t>(1, std::thread::hardware_concurrency() / 2));
}

// One run of entries read in order: where its files go, the tags they got, and, for a piece read beside others,
// its failure's log line kept instead of logged.
struct Run
{
  Run(std::vector<ZedZep::File> &files, bool piece) : files(files), piece(piece) {}

  std::vector<ZedZep::File> &files;
  bool piece;
  bool failed = false;
  std::string failure;
  std::string joined;
  std::vector<uint32_t> candidates;
  std::vector<MaskTable::Hit> hits;
};

// The failure of an entry, logged or kept as its run wants; false.
[[gnu::format(printf, 2, 3)]] bool fail(Run &run, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  if (!run.piece)
    ZeDebug::outVaList(format, args);
  else
  {
    va_list sized;
    va_copy(sized, args);
    const int length = vsnprintf(nullptr, 0, format, sized);
    va_end(sized);
    run.failure.assign(size_t(std::max(length, 0)) + 1, '\0');
    vsnprintf(run.failure.data(), run.failure.size(), format, args);
    run.failure.pop_back();
    run.failed = true;
  }
  va_end(args);
  return false;
}

// Joins the "path" components with "/" into the run's text, a separator only once the text is not empty.
template <typename A> void joinPath(Run &run, const typename A::Val &components)
{
  size_t length = 0;
  A::items(components,
           [&](const typename A::Val &c)
           {
             length += A::t(c).size() + 1;
             return true;
           });
  std::string &joined = run.joined;
  joined.clear();
  joined.reserve(length);
  A::items(components,
           [&](const typename A::Val &c)
           {
             if (!joined.empty()) joined += '/';
             A::appendText(c, joined);
             return true;
           });
}

// Whether the entry is padding between files.
template <typename A> bool isPad(const typename A::Dict &d)
{
  return A::t(d.at("attr")).find('p') != std::string_view::npos;
}

// An entry's path into the run's text; false (failed) when it has none or leaves the game folder.
template <typename A> bool readPath(Run &run, const typename A::Dict &d, size_t number)
{
  joinPath<A>(run, d.at("path"));
  if (run.joined.empty()) return fail(run, "No file name found for file #%zu", number);
  if (!pathAllowed(run.joined)) return fail(run, "Bad path for file #%zu %s", number, printable(run.joined).c_str());
  return true;
}

// An entry's hash, size and time.
template <typename A> bool readSums(Run &run, const typename A::Dict &d, size_t number, ZedZep::File &file)
{
  std::string_view sha1 = A::t(d.at("sha1"));
  if (sha1.size() != 20)
    return fail(run, "Wrong hash entry size %zu for file #%zu %s", sha1.size(), number, file.path.str().c_str());
  file.setDigest(sha1);
  file.size = A::i(d.at("length"));
  if (file.size < 1) return fail(run, "No file size found for file #%zu %s", number, file.path.str().c_str());
  file.mtime = A::i(d.at("mtime"));
  return true;
}

// An archive entry's unpacked size and the places its contents go.
template <typename A> bool readArchive(Run &run, const typename A::Dict &d, size_t number, ZedZep::File &file)
{
  file.unpackedSize = A::i(d.at("zip"));
  return A::items(d.at("zipp"),
                  [&](const typename A::Val &z)
                  {
                    std::string raw = A::s(z);
                    if (raw.empty()) return true;
                    if (!pathAllowed(raw))
                      return fail(run, "Bad path for file #%zu %s", number, printable(raw).c_str());
                    file.addZipPath(ZePath(raw).str());
                    return true;
                  });
}

// The "info" "files" list of the bytes in place, read while the document is validated: each run of entries the
// validation has passed is read on a thread of its own, up to its first failing entry, without the tags (they
// follow the list); ReaderV2 gives the files their tags once it has them. Threads start only at a long list
// (PIPELINE_ENTRIES).
class ListPipeline final : public ZedBencodeWatch
{
public:
  // One run of entries: its files with their entries and entry numbers. When an entry failed after its path was
  // read, its file stays last (it gets its tags, as in a reading in order) until the run is joined. On cache lines
  // of its own, as its vectors grow with each entry.
  struct alignas(64) Chunk
  {
    size_t first = 0, count = 0;
    const char *start = nullptr;
    std::vector<ZedZep::File> files;
    std::vector<const char *> entries;
    std::vector<uint32_t> numbers;
    Run run{files, true};
    bool failedKept = false;
    std::atomic<bool> done{false}; // read
  };

  ListPipeline()
  {
    keys[0] = "info";
    keys[1] = "files";
  }
  // Stops and waits for the threads: the bytes they read may go after this.
  ~ListPipeline() { abandon(); }

  // A run the validation passed: queued for the threads, which start once the list is long enough.
  void validated(const char *at, size_t first, size_t count, const char *start, const char *) override
  {
    if (!count) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      list = at;
      Chunk &chunk = chunks.emplace_back();
      chunk.first = first;
      chunk.count = count;
      chunk.start = start;
      if (idle) ready.notify_one();
    }
    if (!started && first + count >= PIPELINE_ENTRIES) launch();
  }

  // No run comes after this; after a failure none is read any more.
  void finished(bool ok) override
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    if (!ok) stopping = true;
    ready.notify_all();
  }

  // Whether the pipeline read `files`.
  bool covers(const ZedBVal &files) const { return started && files.p == list; }
  // The threads that read, the calling one among them.
  size_t threads() const { return helpers + 1; }

  // Reads the runs that no thread took and waits for the threads: then every run is read.
  std::deque<Chunk> &complete()
  {
    work();
    join();
    return chunks;
  }

  // The runs, once the validation has finished; await() one before its fields are used.
  std::deque<Chunk> &runs() { return chunks; }

  // Returns once `chunk` is read, reading the runs no thread took meanwhile.
  void await(Chunk &chunk)
  {
    while (!chunk.done.load(std::memory_order_acquire))
      if (Chunk *other = take())
        readOne(*other);
      else
        chunk.done.wait(false, std::memory_order_acquire);
  }

  // Has the threads stop after the run each reads, and waits for them.
  void abandon()
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      ready.notify_all();
    }
    join();
  }

private:
  // Starts the helping threads (as many as can be had).
  void launch()
  {
    started = true;
    const size_t wanted = readingThreads() - 1;
    for (; helpers < wanted; helpers++)
    {
      try
      {
        workers.emplace_back([this] { work(); });
      }
      catch (const std::system_error &)
      {
        break; // fewer threads read, the calling one at the least
      }
    }
  }

  // Reads runs until there is none left to take.
  void work()
  {
    while (Chunk *chunk = take()) readOne(*chunk);
  }

  // Reads a run and tells its waiter.
  static void readOne(Chunk &chunk)
  {
    read(chunk);
    chunk.done.store(true, std::memory_order_release);
    chunk.done.notify_all();
  }

  // The next run to read, waiting for the validation to pass one; null once there is none.
  Chunk *take()
  {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
      if (stopping) return nullptr;
      if (next < chunks.size()) return &chunks[next++];
      if (closed) return nullptr;
      idle++;
      ready.wait(lock);
      idle--;
    }
  }

  // A run's entries as ReaderV2::readEntry reads them, without the tags; the bytes hold no noted container.
  static void read(Chunk &chunk)
  {
    chunk.files.reserve((chunk.count + 1) / 2);
    chunk.entries.reserve((chunk.count + 1) / 2);
    chunk.numbers.reserve((chunk.count + 1) / 2);
    const char *q = chunk.start;
    for (size_t n = 0; n < chunk.count; n++)
    {
      const char *entry = q;
      const ZedBDict d(ZedBVal(nullptr, entry));
      q = d.end();
      if (isPad<ViewAccess>(d)) continue;
      const size_t number = chunk.first + n;
      if (!readPath<ViewAccess>(chunk.run, d, number)) return;
      ZedZep::File &file = chunk.files.emplace_back();
      file.path = ZePath(chunk.run.joined);
      chunk.entries.push_back(entry);
      chunk.numbers.push_back(uint32_t(number));
      if (readSums<ViewAccess>(chunk.run, d, number, file)) continue;
      chunk.failedKept = true;
      return;
    }
  }

  // Waits for the helping threads to end.
  void join()
  {
    for (std::thread &worker : workers) worker.join();
    workers.clear();
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Chunk> chunks; // in list order; taken from `next` on
  size_t next = 0;
  unsigned idle = 0; // threads waiting for a run
  bool closed = false, stopping = false;
  // Read by the validating (calling) thread only.
  const char *list = nullptr;
  bool started = false;
  size_t helpers = 0;
  std::vector<std::thread> workers;
};

// The version 2 pass: the mask table from "zep" "tags", then the "info" "files" entries. A long list of the bytes in
// place is read in pieces on several threads, joined in order: the model, its tag lists and the one failure logged
// are those of a reading in order, which stops at the first failing entry.
template <typename A> class ReaderV2
{
public:
  typedef typename A::Val Val;
  typedef typename A::Dict Dict;

  // `pipeline`: what was read of the files list while validating, if anything (bytes in place only).
  ReaderV2(ZedZep &zep, ListPipeline *pipeline) : zep(zep), pipeline(pipeline) {}

  bool read(const Dict &info, const Dict &zepDict)
  {
    auto &&tagsVal = zepDict.at("tags");
    Dict tags(tagsVal);
    if (!A::entries(tags, [&](std::string_view name, const Val &platforms) { return readTag(name, platforms); }))
      return false;
    table.index();

    auto &&list = info.at("files");
    const size_t entries = A::count(list);
    // Half the entries, rounded up: a list that alternates files and pads, from a file to a file, fits whole.
    if (zep.files.capacity() < (entries + 1) / 2) zep.files.reserve((entries + 1) / 2);
    if constexpr (std::is_same_v<A, ViewAccess>)
    {
      if (pipeline && pipeline->covers(list)) return readPipelined(*pipeline);
      if (pipeline) pipeline->abandon();
      if (entries >= 2 * PIECE_ENTRIES) return readInPieces(list, entries);
    }
    Run run(zep.files, false);
    size_t number = 0;
    const bool read = A::dictItems(list, [&](const Dict &d) { return readEntry(run, d, number++); });
    for (const typename MaskTable::Hit &hit : run.hits) table.record(hit, hit.file, zep);
    return read;
  }

private:
  // A piece's run and its files on cache lines of their own: a run's vector grows with each entry, and sharing its
  // line with another run's would make every entry a cache miss.
  struct alignas(64) Piece
  {
    std::vector<ZedZep::File> files;
    Run run{files, true};
  };

  // The list's entries in about equal pieces, each read on a thread of its own from its first entry (the last by
  // this thread) while the list is walked on to the next piece's start.
  bool readInPieces(const Val &list, size_t entries)
  {
    const size_t pieces = std::min(readingThreads(), entries / PIECE_ENTRIES);
    const std::unique_ptr<Piece[]> runs(new Piece[pieces]);
    std::vector<std::future<void>> reading;
    const char *at = list.p + 1;
    for (size_t k = 0; k < pieces; k++)
    {
      const size_t first = entries * k / pieces, count = entries * (k + 1) / pieces - first;
      const auto readPiece = [this, &run = runs[k].run, doc = list.doc, at, first, count]
      {
        run.files.reserve((count + 1) / 2);
        const char *q = at;
        for (size_t n = 0; n < count; n++)
        {
          const Dict d(Val(doc, q));
          if (!readEntry(run, d, first + n)) return;
          q = d.end();
        }
      };
      if (k + 1 == pieces)
      {
        readPiece();
        break;
      }
      // Without a thread to be had the piece is read at the get.
      reading.push_back(std::async(std::launch::async | std::launch::deferred, readPiece));
      for (size_t n = 0; n < count; n++) at = zed_bencode_skip(*list.doc, at);
    }
    for (std::future<void> &piece : reading) piece.get();
    for (size_t k = 0; k < pieces; k++)
    {
      Run &run = runs[k].run;
      const uint32_t base = uint32_t(zep.files.size());
      std::move(run.files.begin(), run.files.end(), std::back_inserter(zep.files));
      for (const typename MaskTable::Hit &hit : run.hits) table.record(hit, base + hit.file, zep);
      if (!run.failed) continue;
      if (!run.failure.empty()) ZeDebug::out("%s", run.failure.c_str());
      return false;
    }
    return true;
  }

  // The pipeline's runs, given their tags (on several threads) if any tag has masks, joined in order.
  bool readPipelined(ListPipeline &read)
  {
    if (table.empty())
    {
      // No tags to give: each run is joined once it is read, while the threads read on.
      for (ListPipeline::Chunk &chunk : read.runs())
      {
        read.await(chunk);
        if (!joinRun(chunk)) return false;
      }
      read.complete();
      return true;
    }
    std::deque<ListPipeline::Chunk> &chunks = read.complete();
    std::atomic<size_t> next{0};
    const auto tagSome = [this, &chunks, &next]
    {
      for (size_t k; (k = next.fetch_add(1)) < chunks.size();) tagChunk(chunks[k]);
    };
    std::vector<std::future<void>> tagging;
    for (size_t t = 1; t < read.threads(); t++)
      tagging.push_back(std::async(std::launch::async | std::launch::deferred, tagSome));
    tagSome();
    for (std::future<void> &some : tagging) some.get();
    for (ListPipeline::Chunk &chunk : chunks)
      if (!joinRun(chunk)) return false;
    return true;
  }

  // Appends a read run's files and tag lists to the model; false, its failure logged, when it failed.
  bool joinRun(ListPipeline::Chunk &chunk)
  {
    if (chunk.failedKept) chunk.files.pop_back();
    const uint32_t base = uint32_t(zep.files.size());
    std::move(chunk.files.begin(), chunk.files.end(), std::back_inserter(zep.files));
    for (const typename MaskTable::Hit &hit : chunk.run.hits) table.record(hit, base + hit.file, zep);
    if (!chunk.run.failed) return true;
    if (!chunk.run.failure.empty()) ZeDebug::out("%s", chunk.run.failure.c_str());
    return false;
  }

  // The tags of a pipeline run's files, then what their special tags ask for; an archive that fails ends the run.
  void tagChunk(ListPipeline::Chunk &chunk) const
  {
    for (size_t i = 0; i < chunk.files.size(); i++)
    {
      ZedZep::File &file = chunk.files[i];
      table.match(file, uint32_t(i), chunk.run.candidates, chunk.run.hits);
      if (chunk.failedKept && i + 1 == chunk.files.size()) return;
      applySpecialTags(file);
      if (!file.unpackable) continue;
      if (readArchive<ViewAccess>(chunk.run, ZedBDict(ZedBVal(nullptr, chunk.entries[i])), chunk.numbers[i], file))
        continue;
      chunk.files.erase(chunk.files.begin() + std::ptrdiff_t(i) + 1, chunk.files.end());
      chunk.failedKept = true;
      return;
    }
  }

  // The masks of one tag for this platform ("linux", else ""), plus those of the added platforms for "exe"/"bin".
  bool readTag(std::string_view name, const Val &value)
  {
    const std::string tag(name);
    Dict platforms(value);
    if (platforms.in("linux"))
    {
      if (!readMasks(platforms.at("linux"), tag, true)) return false;
    }
    else if (platforms.in(""))
    {
      if (!readMasks(platforms.at(""), tag, true)) return false;
    }
    if (tag == "exe" || tag == "bin")
      for (const std::string &platform : additional_unpack_platforms) readMasks(platforms.at(platform), tag, false);
    return true;
  }

  bool readMasks(const Val &list, const std::string &tag, bool definesPacks)
  {
    const std::string_view pack = definesPacks ? packNameOf(tag) : std::string_view();
    return A::items(list,
                    [&](const Val &mask)
                    {
                      table.add(A::s(mask), tag);
                      if (pack.empty()) return true;
                      if (!goodPackName(pack))
                      {
                        ZeDebug::out("Bad pack tag %s", printable(tag).c_str());
                        return false;
                      }
                      zep.packs.insert(std::string(pack));
                      return true;
                    });
  }

  bool readEntry(Run &run, const Dict &d, size_t number) const
  {
    if (isPad<A>(d)) return true;
    if (!readPath<A>(run, d, number)) return false;
    // Built in place; a failure takes it out again.
    const uint32_t index = uint32_t(run.files.size());
    ZedZep::File &file = run.files.emplace_back();
    file.path = ZePath(run.joined);
    table.match(file, index, run.candidates, run.hits);
    applySpecialTags(file);
    if (readSums<A>(run, d, number, file) && (!file.unpackable || readArchive<A>(run, d, number, file))) return true;
    run.files.pop_back();
    return false;
  }

  ZedZep &zep;
  ListPipeline *pipeline;
  MaskTable table;
};

template <typename A>
bool readFilesV2(const typename A::Dict &info, const typename A::Dict &zepDict, ZedZep &zep, ListPipeline *pipeline)
{
  return ReaderV2<A>(zep, pipeline).read(info, zepDict);
}

// Steps after decoding: the names, pieces, sections, then the files of the manifest's version. `pipeline`: what was
// read of the files list while validating the bytes in place, if anything.
template <typename A>
bool readManifest(const typename A::Val &root, ZedZep &zep, unsigned flags, ListPipeline *pipeline = nullptr)
{
  typedef typename A::Val Val;
  typedef typename A::Dict Dict;
  Dict top(root);
  auto &&infoVal = top.at("info");
  Dict info(infoVal);
  zep.name = A::s(info.at("name"));
  zep.pieceLength = int32_t(A::i(info.at("piece length")));
  if (flags & ZED_ZEP_PIECES)
  {
    std::string_view pieces = A::t(info.at("pieces"));
    zep.pieces.assign(pieces.begin(), pieces.end());
  }
  if (flags & ZED_ZEP_SECTIONS)
    A::entries(top,
               [&](std::string_view key, const Val &value) -> bool
               {
                 if (key == "zep" || key == "info" || key == "created by" || key == "creation date") return true;
                 std::string_view bytes = A::t(value);
                 zep.sections[std::string(key)].assign(bytes.begin(), bytes.end());
                 return true;
               });

  auto &&zepVal = top.at("zep");
  Dict zepDict(zepVal);
  zep.project = A::s(zepDict.at("project"));
  zep.version = A::s(zepDict.at("version"));
  zep.folder = ZePath(A::s(zepDict.at("folder")));
  if (A::isDict(zepVal) && zepDict.in("zep_version") && A::i(zepDict.at("zep_version")) >= 2)
    return readFilesV2<A>(info, zepDict, zep, pipeline);
  if (pipeline) pipeline->abandon();
  return readFilesV1<A>(zepDict, zep);
}

void logDuration(uint64_t started)
{
  uint64_t ms = monotonicMs() - started;
  ZeDebug::out(".zep parsed for %u.%03u seconds", unsigned(ms / 1000), unsigned(ms % 1000));
}

// Parses a manifest held in memory.
bool parseBytes(const char *data, size_t size, ZedZep &zep, unsigned flags)
{
  const uint64_t started = monotonicMs();
  zep.reset();
  ListPipeline pipeline;
  ZedBencodeDoc doc(data, size, &pipeline);
  if (!doc.valid()) return false;
  // The "info" value's exact bytes, the last of equal keys, as ZeBencode::decodeTorrent takes them.
  ZedBVal root = doc.root();
  if (root.isDict() && !(flags & ZED_ZEP_NO_INFO))
  {
    ZedBDict top(root);
    std::string_view info = top.at("info").raw();
    zep.info.assign(info.begin(), info.end());
  }
  if (!readManifest<ViewAccess>(root, zep, flags, &pipeline)) return false;
  logDuration(started);
  return true;
}
} // namespace

bool zed_parse_zep(const ZePath &path, ZedZep &zep, unsigned flags)
{
  // A 64 MiB manifest is read with a few dozen page faults instead of one per 4 KiB page.
  ZeFileBytes bytes;
  if (!ZeFs::loadFile(path, bytes))
  {
    ZeDebug::out("Couldn't load file %s", path.str().c_str());
    return false;
  }
  ZeDebug::out("Parsing %s...", path.str().c_str());
  return parseBytes(bytes.data(), bytes.size(), zep, flags);
}

bool zed_parse_zep_from_buf(const std::vector<char> &bytes, ZedZep &zep, unsigned flags)
{
  return parseBytes(bytes.data(), bytes.size(), zep, flags);
}

bool parseZepFiles2(const ZeParserVal &info, const ZeParserVal &zepDict, ZedZep &zep)
{
  return readFilesV2<TreeAccess>(TreeAccess::Dict(info), TreeAccess::Dict(zepDict), zep, nullptr);
}

bool zed_parse_zep_tree(const std::vector<char> &bytes, ZedZep &zep, unsigned flags, std::vector<char> &infoHash)
{
  const uint64_t started = monotonicMs();
  zep.reset();
  ZeBencode decoder;
  if (!decoder.decodeTorrent(bytes, infoHash)) return false;
  if (!readManifest<TreeAccess>(decoder.root, zep, flags)) return false;
  logDuration(started);
  return true;
}
