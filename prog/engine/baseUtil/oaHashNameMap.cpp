// Name map: adding, erasing and resizing the hash table; the lookups are inline in the header.
#include <util/kor_oaHashNameMap.h>

#include <osApiWrappers/kor_direct.h>

#include <algorithm>
#include <bit>

unsigned DefaultOAHasher<true, unsigned int>::hash(const char *s, size_t len)
{
  const unsigned char *fold = kd_local_cmp_lwtab;
  uint32_t h = FNV_OFFSET_BASIS_32;
  for (size_t i = 0; i < len; i++) h = (h * FNV_PRIME_32) ^ fold[(unsigned char)s[i]];
  return h;
}

bool oahash_equal_folded(const char *a, const char *b, size_t len)
{
  const unsigned char *fold = kd_local_cmp_lwtab;
  for (size_t i = 0; i < len; i++)
    if (fold[(unsigned char)a[i]] != fold[(unsigned char)b[i]]) return false;
  return true;
}

// The reference vector's capacity never drops below 16 bytes' worth once it has a block.
static constexpr size_t MIN_NAME_REFS = 2;

// Slots for n names: the smallest power of two not below 4n/3, at least 4.
static uint32_t slots_for_names(uint32_t n)
{
  uint64_t want = uint64_t(n) * 4 / 3;
  return want <= 4 ? 4 : uint32_t(std::bit_ceil(want));
}

template <bool CI, typename H> int OAHashNameMap<CI, H>::addNameId(const char *name, size_t len, unsigned hash)
{
  if (!name) return -1;
  for (uint32_t i = hash & slotMask;; i = (i + 1) & slotMask)
  {
    uint32_t h = slotHashes[i];
    if (h == 0) break;
    if (h != hash) continue;
    uint32_t id = slotIds[i];
    if (string_equal(name, len, id)) return int(id);
    if (!collisions)
    {
      collisions = true; // the name is new: before this add no two names shared a hash
      break;
    }
  }

  int id = addString(name, len);
  if (slotsUsed >= (uint64_t(3) * slotMask) / 4)
  {
    uint32_t grown = (slotMask + 1) * 2;
    rehash(grown < 4 ? 4 : grown);
  }
  place(hash, uint32_t(id));
  slotsUsed++;
  return id;
}

template <bool CI, typename H> int OAHashNameMap<CI, H>::addString(const char *name, size_t len)
{
  if (!name) return -1;
  uint32_t addr = text.storeString(name, len);
  nameRefs.push_back((uint64_t(len) << 32) | addr);
  return int(nameRefs.size() - 1);
}

template <bool CI, typename H> void OAHashNameMap<CI, H>::erase(unsigned id)
{
  if (id >= nameRefs.size()) return;
  uint64_t ref = nameRefs[id];
  uint32_t hash = string_hash(text.getData(uint32_t(ref)), size_t(ref >> 32));

  // The slot is matched by id, not by text: a name stored with addString has no slot of its own,
  // and must not take the slot of an equal name that was added to the table.
  for (uint32_t i = hash & slotMask; slotHashes[i]; i = (i + 1) & slotMask)
  {
    if (slotHashes[i] != hash || slotIds[i] != id) continue;
    slotHashes[i] = 0;
    slotsUsed--;
    // A probe walk could pass through the cleared slot only when the next one is taken.
    if (slotHashes[(i + 1) & slotMask]) rehash(slots_for_names(slotsUsed));
    break;
  }

  for (uint32_t i = 0; i <= slotMask; i++)
    if (slotHashes[i] && slotIds[i] > id) slotIds[i]--;
  nameRefs.erase(nameRefs.begin() + id);
}

template <bool CI, typename H> void OAHashNameMap<CI, H>::shrink_to_fit()
{
  uint32_t want = slots_for_names(slotsUsed);
  if (want < slotMask + 1) rehash(want);
  nameRefs.shrink_to(nameRefs.empty() ? 0 : std::max<size_t>(nameRefs.size(), MIN_NAME_REFS));
  text.pages.shrink_to_fit();
}

template <bool CI, typename H> void OAHashNameMap<CI, H>::reset(bool keepMemory)
{
  if (slotsUsed)
  {
    memset(slotHashes, 0, size_t(slotMask + 1) * sizeof(uint32_t));
    slotsUsed = 0;
  }
  text.freePages();
  nameRefs.clear();
  if (!keepMemory) shrink_to_fit();
}

template <bool CI, typename H> void OAHashNameMap<CI, H>::reserve(int n)
{
  uint32_t want = slots_for_names(uint32_t(n));
  if (want > slotMask + 1) rehash(want);
  if (n > 0) nameRefs.reserve(std::max<size_t>(size_t(n), MIN_NAME_REFS));
}

// Rebuilds the table with slotCount slots (a power of two), re-placing the occupied slots in index order.
template <bool CI, typename H> void OAHashNameMap<CI, H>::rehash(uint32_t slotCount)
{
  uint32_t *hashes = (uint32_t *)memalloc(size_t(slotCount) * sizeof(uint32_t));
  uint32_t *ids = (uint32_t *)memalloc(size_t(slotCount) * sizeof(uint32_t));
  memset(hashes, 0, size_t(slotCount) * sizeof(uint32_t));
  uint32_t mask = slotCount - 1;
  for (uint32_t i = 0; i <= slotMask; i++)
  {
    uint32_t h = slotHashes[i];
    if (!h) continue;
    uint32_t j = h & mask;
    while (hashes[j]) j = (j + 1) & mask;
    hashes[j] = h;
    ids[j] = slotIds[i];
  }
  freeSlots();
  slotHashes = hashes;
  slotIds = ids;
  slotMask = mask;
}

template <bool CI, typename H> void OAHashNameMap<CI, H>::place(uint32_t hash, uint32_t id)
{
  uint32_t i = hash & slotMask;
  while (slotHashes[i]) i = (i + 1) & slotMask;
  slotHashes[i] = hash;
  slotIds[i] = id;
}

template <bool CI, typename H> void OAHashNameMap<CI, H>::freeSlots()
{
  if (slotHashes != &slotsUsed) memfree_anywhere(slotHashes);
  memfree_anywhere(slotIds);
}

template class OAHashNameMap<false, DefaultOAHasher<false, unsigned int>>;
template class OAHashNameMap<true, DefaultOAHasher<true, unsigned int>>;
template class OAHashNameMap<false, FNV1AOAHasher<false, unsigned int>>;
