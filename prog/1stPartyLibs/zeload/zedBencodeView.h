// A bencoded manifest read in place: one validating pass with the SDK bencode reader's rules, then views of
// values that answer as ZeParserVal does, without building a tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ZedBencodeDoc;

// Told how the validation of one list advances: the first list reached from the root dictionary through two keys
// (the value of keys[1] in the dictionary that is the root's value of keys[0]). Called on the validating thread.
class ZedBencodeWatch
{
public:
  // Elements are reported in runs of this many.
  static const size_t STRIDE = 512;

  virtual ~ZedBencodeWatch() = default;
  // Elements [first, first + count) of the list at `list` are valid and lie in [start, stop); the run is the
  // list's last when `stop` is its closing "e".
  virtual void validated(const char *list, size_t first, size_t count, const char *start, const char *stop) = 0;
  // The whole document has been validated, with that result; nothing is reported after this.
  virtual void finished(bool ok) = 0;

  std::string_view keys[2];
};

// One value inside a validated document, or the missing value (reads as null). A value without its document (doc
// null) lies in a validated part without noted containers (as every element of a watched list does, two levels down
// from the root): it reads the same, skipping it walks it.
class ZedBVal
{
public:
  ZedBVal() = default;
  ZedBVal(const ZedBencodeDoc *doc, const char *p) : doc(doc), p(p) {}

  bool isNull() const { return !p; }
  bool isInt() const { return p && *p == 'i'; }
  bool isString() const { return p && *p >= '0' && *p <= '9'; }
  bool isList() const { return p && *p == 'l'; }
  bool isDict() const { return p && *p == 'd'; }

  // ZeParserVal's conversions: an integer, or a string's text through strtoll; other kinds 0.
  int64_t i() const;
  // A string's bytes, or an integer's decimal digits; other kinds empty.
  std::string s() const;
  // A string's bytes; other kinds empty.
  std::string_view t() const;
  // The whole encoded value.
  std::string_view raw() const;
  // Just past the value.
  const char *end() const;

  const ZedBencodeDoc *doc = nullptr;
  const char *p = nullptr;
};

// The entries of one dictionary value; a value of another kind gives none. Lookups find the last of equal keys.
class ZedBDict
{
public:
  typedef std::pair<std::string_view, ZedBVal> Entry;

  explicit ZedBDict(const ZedBVal &v);
  ZedBDict(const ZedBDict &) = delete;
  ZedBDict &operator=(const ZedBDict &) = delete;

  ZedBVal at(std::string_view key) const;
  // A literal key, compared at its known length.
  template <size_t N> ZedBVal at(const char (&key)[N]) const
  {
    for (unsigned i = count; i-- > 0;)
    {
      const Entry &e = entry(i);
      if (e.first.size() == N - 1 && __builtin_memcmp(e.first.data(), key, N - 1) == 0) return e.second;
    }
    return ZedBVal();
  }
  bool in(std::string_view key) const { return !at(key).isNull(); }
  // The entries in byte order of their keys, the last of equal keys kept, as the SDK tree holds them.
  std::vector<Entry> sorted() const;
  // Just past the dictionary (the value's end for other kinds).
  const char *end() const { return stop; }

private:
  static const unsigned INLINE = 8; // a file entry has at most seven keys
  Entry small[INLINE];
  std::vector<Entry> more;
  unsigned count = 0;
  const char *stop = nullptr;

  void add(std::string_view key, const ZedBVal &value);
  const Entry &entry(unsigned i) const { return i < INLINE ? small[i] : more[i - INLINE]; }
};

// A document: the bytes, validated whole on construction.
class ZedBencodeDoc
{
public:
  // Validates `data` as ZeBencode::decodeTorrent does: one value (bytes after it ignored), integers within 64
  // bits, at most 512 nested containers. `watch`, if any, is told of its list's runs as they pass, then of the result.
  ZedBencodeDoc(const char *data, size_t size, ZedBencodeWatch *watch = nullptr);

  bool valid() const { return ok; }
  ZedBVal root() const { return ZedBVal(this, ok ? begin : nullptr); }
  // A large container near the top, noted while validating so that skipping and counting it cost nothing.
  struct Noted
  {
    const char *start, *end;
    size_t items; // list elements, or dictionary keys and values
  };
  // The noted container that starts at `p`, or null.
  const Noted *find(const char *p) const;

private:
  const char *begin, *limit;
  bool ok = false;
  std::vector<Noted> noted; // in order of their starts
  ZedBencodeWatch *watch;
  const char *watched = nullptr; // the watched list, once reached

  // `follow`: how many of the watch's keys lead from the root to this value, or -1 when it is off their path.
  const char *validate(const char *p, unsigned depth, int follow);
};

// Past one value of a validated document (or, without it, of a part that holds no noted container).
const char *zed_bencode_skip(const ZedBencodeDoc *doc, const char *p);
inline const char *zed_bencode_skip(const ZedBencodeDoc &doc, const char *p)
{
  return zed_bencode_skip(&doc, p);
}

// The number of elements of a list value (0 for other kinds).
size_t zed_bencode_count(const ZedBVal &list);

// The elements of a list value in order (none for other kinds).
template <typename Fn> void zed_bencode_for_each(const ZedBVal &list, Fn &&fn)
{
  if (!list.isList()) return;
  for (const char *q = list.p + 1; *q != 'e';)
  {
    ZedBVal item(list.doc, q);
    q = fn(item);
  }
}
