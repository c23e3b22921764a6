// Paged storage of NUL-terminated strings, each addressed by (page index << maxPageShift) + offset in its page.
#pragma once

#include <generic/kor_vector.h>
#include <memory/kor_memBase.h>

#include <bit>
#include <utility>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct StringPage
{
  char *data;
  uint32_t free;
  uint32_t used;
};

// The fields are public and in a fixed order: binary loaders fill them directly.
class StringTableAllocator
{
public:
  char *curPage = nullptr;
  uint32_t curFree = 0;
  uint32_t curUsed = 0;
  kor::Vector<StringPage> pages;
  uint8_t firstPageShift = 8;
  uint8_t pageShift = 8;
  uint8_t maxPageShift = 13;

  StringTableAllocator() = default;
  StringTableAllocator(const StringTableAllocator &) = delete;
  StringTableAllocator &operator=(const StringTableAllocator &) = delete;
  ~StringTableAllocator() { freePages(); }

  void swap(StringTableAllocator &o)
  {
    std::swap(curPage, o.curPage);
    std::swap(curFree, o.curFree);
    std::swap(curUsed, o.curUsed);
    pages.swap(o.pages);
    std::swap(firstPageShift, o.firstPageShift);
    std::swap(pageShift, o.pageShift);
    std::swap(maxPageShift, o.maxPageShift);
  }

  // Copies len bytes and a NUL behind the last string, opening a page when they don't fit; returns their address.
  uint32_t storeString(const char *s, size_t len)
  {
    uint32_t size = uint32_t(len + 1);
    if (curFree < size) addPage(size);
    char *dst = curPage + curUsed;
    memcpy(dst, s, len);
    dst[len] = 0;
    uint32_t addr = (pages.size() << maxPageShift) + curUsed;
    curFree -= size;
    curUsed += size;
    return addr;
  }

  const char *getData(uint32_t addr) const
  {
    uint32_t page = addr >> maxPageShift;
    const char *base = page == pages.size() ? curPage : pages[page].data;
    return base + (addr & ((1u << maxPageShift) - 1));
  }

  // The same, with the bytes from the string's first byte to the end of its page in avail.
  const char *getData(uint32_t addr, uint32_t &avail) const
  {
    uint32_t page = addr >> maxPageShift;
    uint32_t ofs = addr & ((1u << maxPageShift) - 1);
    if (page == pages.size())
    {
      avail = curFree + curUsed - ofs;
      return curPage + ofs;
    }
    const StringPage &p = pages[page];
    avail = p.free + p.used - ofs;
    return p.data + ofs;
  }

  // Retires the current page and opens one that holds at least size bytes.
  void addPage(uint32_t size)
  {
    uint32_t need = uint32_t(std::bit_width(size - 1)); // smallest shift with 1 << shift >= size
    uint64_t bytes;
    if (!curPage && pages.empty())
    {
      uint32_t shift = need > firstPageShift ? need : firstPageShift;
      firstPageShift = pageShift = uint8_t(shift);
      if (maxPageShift < shift) maxPageShift = uint8_t(shift);
      bytes = uint64_t(1) << shift;
    }
    else
    {
      uint32_t shift = pageShift + 1u < maxPageShift ? pageShift + 1u : maxPageShift;
      while (shift < need && shift < maxPageShift) shift++;
      pageShift = uint8_t(shift);
      pages.push_back(StringPage{curPage, curFree, curUsed});
      bytes = uint64_t(1) << shift;
      if (bytes < size) bytes = size;
    }
    curPage = (char *)memalloc(bytes);
    curFree = uint32_t(bytes);
    curUsed = 0;
  }

  // Frees the current and every retired page; the page list keeps its capacity.
  void freePages()
  {
    memfree_anywhere(curPage);
    for (const StringPage &p : pages) memfree_anywhere(p.data);
    curPage = nullptr;
    curFree = curUsed = 0;
    pages.clear();
  }

  size_t totalAllocated() const
  {
    size_t total = size_t(curFree) + curUsed;
    for (const StringPage &p : pages) total += size_t(p.free) + p.used;
    return total;
  }

  size_t totalUsed() const
  {
    size_t total = curUsed;
    for (const StringPage &p : pages) total += p.used;
    return total;
  }
};
