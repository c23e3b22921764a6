// Open-addressing map from names to dense ids 0, 1, 2, ... with the text kept in paged string storage.
#pragma once

#include <generic/kor_vector.h>
#include <util/kor_oaHashers.h>
#include <util/kor_strTable.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <utility>

// The fields are public and in a fixed order: binary loaders fill the string storage and slot arrays directly.
// A map that never held a name has one slot whose hash word is slotsUsed itself, so it owns no heap memory.
template <bool CaseInsensitive, typename Hasher> class OAHashNameMap
{
public:
  uint32_t slotsUsed = 0;
  uint32_t slotMask = 0;
  uint32_t *slotHashes = &slotsUsed; // 0 marks an empty slot
  uint32_t *slotIds = nullptr;
  kor::Vector<uint64_t> nameRefs; // by id: length << 32 | text address
  StringTableAllocator text;
  bool collisions = false; // two different names with one hash were added: lookups compare every equal hash

  OAHashNameMap() = default;
  OAHashNameMap(const OAHashNameMap &) = delete;
  OAHashNameMap &operator=(const OAHashNameMap &) = delete;
  ~OAHashNameMap() { freeSlots(); }

  // Exchanges the whole contents of two maps; a map that never held a name keeps pointing at its own slot word.
  void swap(OAHashNameMap &o)
  {
    const bool empty = slotHashes == &slotsUsed, otherEmpty = o.slotHashes == &o.slotsUsed;
    std::swap(slotsUsed, o.slotsUsed);
    std::swap(slotMask, o.slotMask);
    std::swap(slotHashes, o.slotHashes);
    std::swap(slotIds, o.slotIds);
    if (empty) o.slotHashes = &o.slotsUsed;
    if (otherEmpty) slotHashes = &slotsUsed;
    nameRefs.swap(o.nameRefs);
    text.swap(o.text);
    std::swap(collisions, o.collisions);
  }

  static unsigned string_hash(const char *name, size_t len)
  {
    unsigned h = Hasher::hash(name, len);
    return h ? h : 0x80000000u;
  }
  static unsigned string_hash(const char *name) { return string_hash(name, strlen(name)); }

  int getNameId(const char *name) const { return name ? getNameId(name, strlen(name)) : -1; }
  int getNameId(const char *name, size_t len) const { return name ? getNameId(name, len, string_hash(name, len)) : -1; }
  int getNameId(const char *name, size_t len, unsigned hash) const
  {
    if (!name) return -1;
    for (uint32_t i = hash & slotMask;; i = (i + 1) & slotMask)
    {
      uint32_t h = slotHashes[i];
      if (h == 0) return -1;
      if (h != hash) continue;
      uint32_t id = slotIds[i];
      if (string_equal(name, len, id)) return int(id);
      if (!collisions) return -1;
    }
  }

  int addNameId(const char *name) { return name ? addNameId(name, strlen(name)) : -1; }
  int addNameId(const char *name, size_t len) { return name ? addNameId(name, len, string_hash(name, len)) : -1; }
  int addNameId(const char *name, size_t len, unsigned hash);

  // Stores the text under the next id without entering it into the hash table: it is reachable by id only.
  int addString(const char *name) { return name ? addString(name, strlen(name)) : -1; }
  int addString(const char *name, size_t len);

  const char *getName(int id, unsigned *lenOut = nullptr) const
  {
    if (unsigned(id) >= nameRefs.size()) return nullptr;
    uint64_t ref = nameRefs[id];
    if (lenOut) *lenOut = unsigned(ref >> 32);
    return text.getData(uint32_t(ref));
  }
  const char *getStringDataUnsafe(unsigned id) const { return text.getData(uint32_t(nameRefs[id])); }
  const char *getStringDataUnsafe(unsigned id, unsigned &avail) const
  {
    return text.getData(uint32_t(nameRefs[id]), avail);
  }

  bool string_equal(const char *key, size_t len, unsigned id) const
  {
    uint64_t ref = nameRefs[id];
    if ((ref >> 32) != len) return false;
    const char *s = text.getData(uint32_t(ref));
    if constexpr (CaseInsensitive)
      return oahash_equal_folded(s, key, len);
    else
      return memcmp(s, key, len) == 0;
  }

  // Removes the name; every larger id moves down by one. Its text stays in its page until a reset.
  void erase(unsigned id);

  int nameCount() const { return int(nameRefs.size()); }
  bool noCollisions() const { return !collisions; }
  bool &hasCollisions() { return collisions; }
  size_t totalAllocated() const { return text.totalAllocated(); }
  size_t totalUsed() const { return text.totalUsed(); }

  void combine_pages() {}
  void shrink_to_fit();
  void reset(bool keepMemory);
  void clear() { reset(false); }
  void reserve(int n);

private:
  void rehash(uint32_t slotCount);
  void place(uint32_t hash, uint32_t id);
  void freeSlots();
};

extern template class OAHashNameMap<false, DefaultOAHasher<false, unsigned int>>;
extern template class OAHashNameMap<true, DefaultOAHasher<true, unsigned int>>;
extern template class OAHashNameMap<false, FNV1AOAHasher<false, unsigned int>>;
