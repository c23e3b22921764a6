// Small maps from text keys to values: one array of entries sorted by key, searched by bisection.
#pragma once

#include <generic/kor_span.h>
#include <generic/kor_vector.h>
#include <memory/kor_memBase.h>

#include <string.h>

// Keys are copied into the map's allocator; Default is also the answer for a missing key.
// Keys compare by unsigned bytes (strcmp) or by their ASCII upper-case forms (kd_stricmp).
template <typename T, T Default> class FastStrMapT
{
public:
  struct Entry
  {
    const char *name;
    T id;
  };
  struct LambdaStrcmp
  {
    static int order(const Entry &a, const Entry &b) { return strcmp(a.name, b.name); }
  };
  struct LambdaStricmp
  {
    static int order(const Entry &a, const Entry &b);
  };
  using EntrySpan = kor::Span<const Entry>;

  // A null allocator means tmpmem.
  FastStrMapT(IMemAlloc *allocator, bool case_insensitive);
  // The copy lives in midmem and keeps the source's case rule.
  FastStrMapT(const FastStrMapT &other);
  ~FastStrMapT();
  // Takes the source's entries and case rule; keeps its own allocator.
  FastStrMapT &operator=(const FastStrMapT &other);

  T getStrId(const char *name) const;
  int getStrIndex(const char *name) const { return findIndex(name); }
  // The key of the first entry in array order whose value equals value; a linear scan.
  const char *getStrSlow(T value) const;

  // When the name is present: its value and stored key, nothing changes. Otherwise a new entry.
  T addStrId(const char *name, T value, const char *&stored_name);
  // When the name is present with a value other than Default: that value. Otherwise value is stored and returned.
  T addStrId(const char *name, T value);
  // Replaces the value of a present name (0) or adds the name (1).
  int setStrId(const char *name, T value);
  bool delStrId(const char *name);
  // Removes every entry holding value.
  bool delStrId(T value);

  int strCount() const { return int(entries.size()); }
  void reset(bool keep_storage);
  // Makes room for n entries beyond the current count.
  void reserve(int n);
  EntrySpan getMapRaw() const { return EntrySpan(entries.data(), entries.size()); }

protected:
  int findIndex(const char *name) const;
  // Copies the key, opens a gap at its sorted position and fills it; returns the new entry's index.
  unsigned insertNew(const char *name, T value, long step);
  void removeAt(unsigned i);
  void releaseKeys();
  void copyEntries(const FastStrMapT &other);

  IMemAlloc *mem() const { return entries.get_allocator().getMem(); }

  kor::Vector<Entry> entries; // its allocator serves the array and the key copies
  bool caseInsensitive;
};

extern template class FastStrMapT<int, -1>;
extern template class FastStrMapT<int, 0>;
extern template class FastStrMapT<char *, nullptr>;

// Text values, copied into the map's allocator (null stays null) and compared by the pointer the map hands out.
class FastStrStrMap : public FastStrMapT<char *, nullptr>
{
public:
  FastStrStrMap(IMemAlloc *allocator, bool case_insensitive);
  FastStrStrMap(const FastStrStrMap &other);
  ~FastStrStrMap();
  FastStrStrMap &operator=(const FastStrStrMap &other);

  // When the name is present with a value: that value. Otherwise a copy of value is stored and returned.
  const char *addStrId(const char *name, char *value);
  int setStrId(const char *name, char *value);
  bool delStrId(const char *name);
  // Removes every entry whose stored value is this pointer.
  bool delStrId(char *value);
  void reset(bool keep_storage);

private:
  void copyValues();
  void releaseValues();
};
