// Gap insertion into raw arrays of fixed-size plain elements.
#include <generic/kor_tabUtils.h>

#include <string.h>

// Opens a gap of n elements in a raw array, shifting the tail inside the block when capacity
// allows and otherwise moving the contents to a bigger block from alloc. The gap is left unfilled
// for the caller, who must keep the returned pointer because data may have been freed.
void *kor_tab_insert2(void *data, unsigned &capacity, unsigned &count, IMemAlloc *alloc, long at, long n, long elemSize,
                      long step, unsigned &insertedAt)
{
  if (n <= 0)
  {
    insertedAt = unsigned(at);
    return data;
  }
  unsigned pos = at < long(count) ? unsigned(at) : count;
  unsigned newCount = count + unsigned(n);
  size_t tail = size_t(count - pos) * elemSize;
  char *bytes = (char *)data;

  if (newCount <= capacity)
  {
    if (tail) memmove(bytes + (pos + n) * elemSize, bytes + pos * elemSize, tail);
  }
  else
  {
    unsigned newCapacity;
    if (step > 0)
      newCapacity = unsigned((newCount + step - 1) / step * step);
    else
      newCapacity = capacity ? capacity + (capacity + 1) / 2 : unsigned(16 / elemSize);
    // Growth by half can fall short of a large n, and 16 / elemSize is 0 for elements over 16
    // bytes, so newCount is the floor.
    if (newCapacity < newCount) newCapacity = newCount;

    if (tail)
    {
      char *grown = (char *)alloc->alloc(size_t(newCapacity) * elemSize);
      memcpy(grown, bytes, size_t(pos) * elemSize);
      memcpy(grown + (pos + n) * elemSize, bytes + pos * elemSize, tail);
      alloc->free(bytes);
      bytes = grown;
    }
    else
      bytes = (char *)alloc->realloc(bytes, size_t(newCapacity) * elemSize);
    capacity = newCapacity;
  }
  count = newCount;
  insertedAt = pos;
  return bytes;
}
