// Sorted string maps: bisection search, sorted insertion and the owned key and value copies.
#include <util/kor_fastStrMap.h>
#include <generic/kor_tabUtils.h>

#include <osApiWrappers/kor_direct.h>

// Maps names to values in one array kept sorted by name, so lookups bisect and insertions shift
// the tail. The adding and setting methods call findIndex first, and only a name it reports absent
// reaches insertNew, which keeps names unique. Each name is a copy made with the map's allocator,
// freed on removal, reset, assignment and destruction. FastStrStrMap owns its string values in the
// same way, so it releases them before the base class drops the entries that hold the pointers.
template <typename T, T D> int FastStrMapT<T, D>::LambdaStricmp::order(const Entry &a, const Entry &b)
{
  return kd_stricmp(a.name, b.name);
}

// Index of the entry equal to key, or -1. Up to 4 entries are scanned; beyond that the ends are checked first.
template <typename Order, typename Entry> static int find_sorted(const Entry *e, unsigned n, const Entry &key)
{
  if (n == 0) return -1;
  if (n <= 4)
  {
    for (unsigned i = 0; i < n; i++)
      if (Order::order(key, e[i]) == 0) return int(i);
    return -1;
  }
  int c = Order::order(key, e[0]);
  if (c <= 0) return c == 0 ? 0 : -1;
  c = Order::order(key, e[n - 1]);
  if (c >= 0) return c == 0 ? int(n - 1) : -1;
  unsigned lo = 0, hi = n - 1; // the key lies strictly between entries lo and hi
  for (;;)
  {
    unsigned mid = (lo + hi) / 2;
    // lo and hi are neighbours now, so nothing is left between them. With 5 entries and a key
    // between entries 2 and 3, lo and hi go 0,4 then 2,4 then 2,3, and the search ends here.
    if (mid == lo) return -1;
    c = Order::order(key, e[mid]);
    if (c == 0) return int(mid);
    if (c < 0)
      hi = mid;
    else
      lo = mid;
  }
}

// Position that keeps the entries sorted when an absent key is inserted.
template <typename Order, typename Entry> static unsigned insert_pos(const Entry *e, unsigned n, const Entry &key)
{
  if (n == 0 || Order::order(key, e[0]) <= 0) return 0;
  // Names added in ascending order end here after two comparisons, without a bisection.
  if (Order::order(key, e[n - 1]) >= 0) return n;
  unsigned lo = 0, hi = n - 1;
  while (hi - lo > 1)
  {
    unsigned mid = (lo + hi) / 2;
    if (Order::order(key, e[mid]) < 0)
      hi = mid;
    else
      lo = mid;
  }
  // The loop leaves entry lo below the key and entry lo + 1 above it. For "d" among "a", "c", "e",
  // lo ends at 1 and the result is 2.
  return lo + 1;
}

template <typename T, T D>
FastStrMapT<T, D>::FastStrMapT(IMemAlloc *allocator, bool case_insensitive)
    : entries(kor::MemPtrAllocator(allocator ? allocator : tmpmem)), caseInsensitive(case_insensitive)
{
}

// The copy allocates from midmem, whatever allocator the source was built with.
template <typename T, T D>
FastStrMapT<T, D>::FastStrMapT(const FastStrMapT &other)
    : entries(kor::MemPtrAllocator(midmem)), caseInsensitive(other.caseInsensitive)
{
  entries.reserve(other.entries.size());
  copyEntries(other);
}

template <typename T, T D> FastStrMapT<T, D>::~FastStrMapT()
{
  releaseKeys();
}

template <typename T, T D> FastStrMapT<T, D> &FastStrMapT<T, D>::operator=(const FastStrMapT &other)
{
  // Without this check, releaseKeys would free the very names that are to be copied.
  if (this == &other) return *this;
  releaseKeys();
  entries.clear();
  entries.reserve(other.entries.size());
  copyEntries(other);
  caseInsensitive = other.caseInsensitive; // the entries come sorted under the source's rule
  return *this;
}

template <typename T, T D> T FastStrMapT<T, D>::getStrId(const char *name) const
{
  // An absent name and a name stored with the value D give the same result; findIndex tells them
  // apart.
  int i = findIndex(name);
  return i < 0 ? D : entries[i].id;
}

template <typename T, T D> const char *FastStrMapT<T, D>::getStrSlow(T value) const
{
  // Values aren't sorted, so this is a linear scan; of several names with the same value, the
  // first in sort order is returned.
  for (const Entry &e : entries)
    if (e.id == value) return e.name;
  return nullptr;
}

template <typename T, T D> T FastStrMapT<T, D>::addStrId(const char *name, T value, const char *&stored_name)
{
  int i = findIndex(name);
  if (i >= 0)
  {
    // An existing entry keeps its value, even when that is D, unlike in the overload without
    // stored_name. The name handed out is the map's own copy and dies with its entry.
    stored_name = entries[i].name;
    return entries[i].id;
  }
  unsigned at = insertNew(name, value, 0);
  stored_name = entries[at].name;
  return value;
}

template <typename T, T D> T FastStrMapT<T, D>::addStrId(const char *name, T value)
{
  int i = findIndex(name);
  if (i < 0)
  {
    insertNew(name, value, 0);
    return value;
  }
  // A key holding the default value counts as vacant: it takes the value, and no second entry is made.
  Entry &e = entries[i];
  if (e.id == D) e.id = value;
  return e.id;
}

template <typename T, T D> int FastStrMapT<T, D>::setStrId(const char *name, T value)
{
  int i = findIndex(name);
  if (i < 0)
  {
    insertNew(name, value, 0);
    return 1;
  }
  entries[i].id = value;
  return 0;
}

template <typename T, T D> bool FastStrMapT<T, D>::delStrId(const char *name)
{
  int i = findIndex(name);
  if (i < 0) return false;
  removeAt(unsigned(i));
  return true;
}

template <typename T, T D> bool FastStrMapT<T, D>::delStrId(T value)
{
  bool removed = false;
  // Walking from the back keeps the indices still to be visited valid while removeAt shifts the
  // later entries down.
  for (unsigned i = entries.size(); i-- > 0;)
    if (entries[i].id == value)
    {
      removeAt(i);
      removed = true;
    }
  return removed;
}

template <typename T, T D> void FastStrMapT<T, D>::reset(bool keep_storage)
{
  releaseKeys();
  if (keep_storage)
    entries.clear();
  else
    entries.clear_and_shrink();
}

template <typename T, T D> void FastStrMapT<T, D>::reserve(int n)
{
  // n counts entries beyond the present ones: with 10 stored, reserve(5) asks for room for 15.
  long want = long(entries.size()) + n;
  if (want > 0) entries.reserve(size_t(want));
}

template <typename T, T D> int FastStrMapT<T, D>::findIndex(const char *name) const
{
  Entry key{name, D};
  // The comparison must be the one the entries were sorted under, or the bisection would miss
  // names that are present.
  return caseInsensitive ? find_sorted<LambdaStricmp>(entries.data(), entries.size(), key)
                         : find_sorted<LambdaStrcmp>(entries.data(), entries.size(), key);
}

template <typename T, T D> unsigned FastStrMapT<T, D>::insertNew(const char *name, T value, long step)
{
  // The name must be absent, as no check for duplicates is made here.
  Entry e{str_dup(name, mem()), value};
  unsigned pos = caseInsensitive ? insert_pos<LambdaStricmp>(entries.data(), entries.size(), e)
                                 : insert_pos<LambdaStrcmp>(entries.data(), entries.size(), e);
  unsigned at;
  // The call sets at before the subscript reads it, an order C++17 guarantees.
  kor_tab_insert2(entries, pos, 1, step, at)[at] = e;
  return at;
}

template <typename T, T D> void FastStrMapT<T, D>::removeAt(unsigned i)
{
  // Only the name is freed; a value that owns memory must be released by the caller beforehand.
  mem()->free(const_cast<char *>(entries[i].name));
  entries.erase(entries.begin() + i);
}

template <typename T, T D> void FastStrMapT<T, D>::releaseKeys()
{
  // The entries are left with dangling names, so a caller that goes on using the map must clear
  // them next.
  for (unsigned i = entries.size(); i-- > 0;) mem()->free(const_cast<char *>(entries[i].name));
}

// Appends copies of the source's entries, keys copied into this map's allocator, within the reserved capacity.
template <typename T, T D> void FastStrMapT<T, D>::copyEntries(const FastStrMapT &other)
{
  // Copying in the source's order keeps the entries sorted without any comparison.
  for (const Entry &e : other.entries) entries.push_back(Entry{str_dup(e.name, mem()), e.id});
}

// The member definitions live in this file, so each value type and default used elsewhere needs an
// instantiation here.
template class FastStrMapT<int, -1>;
template class FastStrMapT<int, 0>;
template class FastStrMapT<char *, nullptr>;

FastStrStrMap::FastStrStrMap(IMemAlloc *allocator, bool case_insensitive) : FastStrMapT(allocator, case_insensitive) {}

FastStrStrMap::FastStrStrMap(const FastStrStrMap &other) : FastStrMapT(other)
{
  copyValues();
}

FastStrStrMap::~FastStrStrMap()
{
  releaseValues();
}

FastStrStrMap &FastStrStrMap::operator=(const FastStrStrMap &other)
{
  if (this == &other) return *this;
  // This must come before the base assignment, which clears the entries and with them the only
  // pointers to the old values.
  releaseValues();
  FastStrMapT::operator=(other);
  copyValues();
  return *this;
}

const char *FastStrStrMap::addStrId(const char *name, char *value)
{
  int i = findIndex(name);
  // The first value wins: adding "b" under a name that holds "a" returns the stored "a" and copies
  // nothing.
  if (i >= 0 && entries[i].id) return entries[i].id;
  char *copy = str_dup(value, mem());
  if (i >= 0)
    entries[i].id = copy; // a key without a value counts as vacant: no second entry
  else
    insertNew(name, copy, 32);
  return copy;
}

int FastStrStrMap::setStrId(const char *name, char *value)
{
  // Copied before the old value is freed, so the caller may pass the pointer the map itself holds
  // under this name.
  char *copy = str_dup(value, mem());
  int i = findIndex(name);
  if (i < 0)
  {
    insertNew(name, copy, 32);
    return 1;
  }
  mem()->free(entries[i].id);
  entries[i].id = copy;
  return 0;
}

bool FastStrStrMap::delStrId(const char *name)
{
  int i = findIndex(name);
  if (i < 0) return false;
  mem()->free(entries[i].id);
  removeAt(unsigned(i));
  return true;
}

bool FastStrStrMap::delStrId(char *value)
{
  // Values are matched by pointer, not by text: an equal string held elsewhere removes nothing.
  bool removed = false;
  for (unsigned i = entries.size(); i-- > 0;)
    if (entries[i].id == value)
    {
      mem()->free(value);
      removeAt(i);
      removed = true;
    }
  return removed;
}

void FastStrStrMap::reset(bool keep_storage)
{
  releaseValues();
  FastStrMapT::reset(keep_storage);
}

// Replaces every value pointer, still shared with the source after a copy of the entries, by an own copy.
void FastStrStrMap::copyValues()
{
  // This may run only once after the entries are copied; a second run would overwrite, and so
  // leak, the copies made by the first.
  for (Entry &e : entries) e.id = str_dup(e.id, mem());
}

void FastStrStrMap::releaseValues()
{
  for (Entry &e : entries)
  {
    mem()->free(e.id);
    // Clearing the pointer leaves a name without a value, so a later release can't free the same
    // string twice.
    e.id = nullptr;
  }
}
