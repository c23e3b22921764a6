// Contiguous memory streams: the owned and in-place readers and the growable writer.
#include <ioSys/kor_memIo.h>

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <memory/kor_memBase.h>

#include <algorithm>
#include <cstring>

// Serves reads from one memory block and gathers writes into one that grows. Both sides keep a
// position between 0 and datasize, where datasize itself is a valid end position. The reader
// either copies its input into globmem or, in place, points at the caller's bytes. The writer also
// tracks data_avail, the capacity, apart from the bytes written; writes and setsize go through its
// resize when they need more room.
MemGeneralLoadCB::MemGeneralLoadCB(const void *data, int size)
{
  if (size <= 0) return;
  dataptr = (char *)globmem->alloc(size);
  memcpy(dataptr, data, size);
  datasize = size;
}

MemGeneralLoadCB::~MemGeneralLoadCB()
{
  clear();
}

void MemGeneralLoadCB::read(void *ptr, int size)
{
  if (!size || !ptr) return;
  // Compares with what is left instead of adding to the position, which could overflow. With 100
  // bytes and the position at 90, a read of 20 throws and moves nothing, while tryRead gives 10.
  if (size > datasize - curptr) throw LoadException("read error", curptr);
  memcpy(ptr, dataptr + curptr, size);
  curptr += size;
}

int MemGeneralLoadCB::tryRead(void *ptr, int size)
{
  if (!size || !ptr) return 0;
  const int n = std::min(size, datasize - curptr);
  if (n <= 0) return 0;
  memcpy(ptr, dataptr + curptr, n);
  curptr += n;
  return n;
}

int MemGeneralLoadCB::tell()
{
  if (curptr < 0 || curptr > datasize) throw LoadException("invalid curptr", 0);
  return curptr;
}

void MemGeneralLoadCB::seekto(int position)
{
  if (position < 0 || position > datasize) throw LoadException("seek ofs out of range", curptr);
  curptr = position;
}

void MemGeneralLoadCB::seekrel(int delta)
{
  // Widened before adding, so a large delta cannot wrap round into the valid range.
  const int64_t target = int64_t(curptr) + delta;
  if (target < 0 || target > datasize) throw LoadException("seek ofs out of range", curptr);
  curptr = int32_t(target);
}

// The caller owns the result and must free it to globmem; an empty stream gives null.
const char *MemGeneralLoadCB::copy() const
{
  if (!datasize) return nullptr;
  char *p = (char *)globmem->alloc(datasize);
  memcpy(p, dataptr, datasize);
  return p;
}

// Keeps the common prefix and pulls the position back to the new end if needed. Bytes gained by
// growing are not initialised.
void MemGeneralLoadCB::resize(int size)
{
  if (size <= 0) return clear();
  char *p = (char *)globmem->alloc(size);
  if (datasize) memcpy(p, dataptr, std::min(size, datasize));
  globmem->free(dataptr);
  dataptr = p;
  datasize = size;
  curptr = std::min(curptr, datasize);
}

void MemGeneralLoadCB::clear()
{
  globmem->free(dataptr);
  // Reset so that a later clear, or the destructor, does not free the same block again.
  dataptr = nullptr;
  datasize = 0;
  curptr = 0;
}

// Releases nothing: it only checks that pointer and size are both set or both empty, and the data
// stays readable.
void MemGeneralLoadCB::close()
{
  KOR_ASSERT((dataptr && datasize) || (!dataptr && !datasize));
}

// The base gets size 0 and so allocates nothing. No copy is made, so the caller's bytes must
// outlive the stream.
InPlaceMemLoadCB::InPlaceMemLoadCB(const void *data, int size) : MemGeneralLoadCB(nullptr, 0)
{
  dataptr = (char *)data;
  datasize = size;
}

DynamicMemGeneralSaveCB::DynamicMemGeneralSaveCB(IMemAlloc *allocator, size_t initial_size, size_t step)
    : step(int64_t(step)), allocator(allocator)
{
  // Without a step nothing is reserved up front, and the first write allocates.
  if (allocator && initial_size && step) resize(int64_t(initial_size));
}

DynamicMemGeneralSaveCB::~DynamicMemGeneralSaveCB()
{
  if (allocator && dataPtr) allocator->free(dataPtr);
}

void DynamicMemGeneralSaveCB::write(const void *ptr, int size)
{
  if (!size || !ptr) return;
  const int64_t need = curptr + size;
  // Grow by half again at least, so that many small writes stay linear.
  if (need > data_avail) resize(std::max(need, data_avail + data_avail / 2));
  memcpy(dataPtr + curptr, ptr, size);
  curptr += size;
  // Writing after a seek back overwrites in place, so the size grows only when the position passes
  // the old end.
  datasize = std::max(datasize, curptr);
}

int DynamicMemGeneralSaveCB::tell()
{
  if (curptr < 0 || curptr > datasize) throw SaveException("invalid curptr", 0);
  return int(curptr);
}

void DynamicMemGeneralSaveCB::seekto(int position)
{
  if (position < 0 || position > datasize) throw SaveException("seek pos out of range", int(curptr));
  curptr = position;
}

void DynamicMemGeneralSaveCB::seektoend(int offset)
{
  // The offset is zero or negative: with 100 bytes, -20 moves to 80.
  const int64_t target = datasize + offset;
  if (offset > 0 || target < 0) throw SaveException("seek pos out of range", int(curptr));
  curptr = target;
}

// Shrinking keeps the capacity, even at 0. Growing does not fill the new bytes.
void DynamicMemGeneralSaveCB::setsize(int64_t sz)
{
  if (sz < 0) throw SaveException("size out of range", int(sz));
  if (sz > data_avail) resize(sz);
  KOR_ASSERT(sz <= data_avail);
  curptr = std::min(curptr, sz);
  datasize = sz;
}

const char *DynamicMemGeneralSaveCB::copy() const
{
  if (!datasize || !allocator) return nullptr;
  char *p = (char *)allocator->alloc(datasize);
  memcpy(p, dataPtr, datasize);
  return p;
}

void DynamicMemGeneralSaveCB::resize(int64_t sz)
{
  // Rounds up to a whole number of steps: with a step of 4096, 5000 becomes 8192.
  if (step > 0) sz = (sz + step - 1) / step * step;

  // With no allocator the buffer is fixed: requests within data_avail pass, larger ones throw.
  if (!allocator)
  {
    if (!sz)
      datasize = 0;
    else if (sz > data_avail)
    {
      logerr("%s: cannot resize from data_avail=%d to %d due to realloc prohibited", "resize", data_avail, sz);
      throw SaveException("cannot enlarge dest data size", tell());
    }
    return;
  }

  if (!sz)
  {
    allocator->free(dataPtr);
    dataPtr = nullptr;
    datasize = data_avail = curptr = 0;
    return;
  }
  KOR_ASSERT(sz >= datasize);
  if (sz == data_avail) return;
  // Growing in place is tried first; realloc may move the block, so pointers into the old data
  // must not be kept across a write.
  if (!allocator->resizeInplace(dataPtr, sz)) dataPtr = (char *)allocator->realloc(dataPtr, sz);
  data_avail = sz;
  datasize = std::min(datasize, sz);
  curptr = std::min(curptr, datasize);
}
