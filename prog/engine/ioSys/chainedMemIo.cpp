// Chained memory streams: chunks are only ever added, so written bytes never move.
#include <ioSys/kor_chainedMemIo.h>

#include <memory/kor_memBase.h>

#include <algorithm>
#include <cstring>

// Keeps a byte stream in a singly linked list of chunks, each knowing its offset in the stream.
// The saver moves `pos` and `cur` together, extends the tail before writing or seeking past the
// capacity in `total`, and records in `used` how far each chunk is filled. The loader walks the
// chain by those `used` counts and stops at the first empty chunk. Chains are handed over through
// takeMem and setMem, and the `owns` flag decides whether the stream frees them.
static_assert(sizeof(MemoryChainedData) == 32, "the chunk head is four 64-bit fields");

// A new unlinked chunk with at least `payload` bytes; it takes the block's whole usable size.
static MemoryChainedData *make_chunk(int64_t payload, int64_t offset)
{
  void *block = midmem->alloc(size_t(payload) + sizeof(MemoryChainedData));
  MemoryChainedData *c = static_cast<MemoryChainedData *>(block);
  c->next = nullptr;
  // May exceed `payload`, so later offsets must be computed from `size` and not from the amount
  // requested.
  c->size = int64_t(midmem->getSize(block)) - int64_t(sizeof(MemoryChainedData));
  c->offset = offset;
  c->used = 0;
  return c;
}

// The chain's data length: the used bytes up to the first chunk that holds none.
static int64_t calc_data_size(const MemoryChainedData *c)
{
  int64_t n = 0;
  for (; c && c->used > 0; c = c->next) n += c->used;
  return n;
}

void MemoryChainedData::deleteChain(const MemoryChainedData *c)
{
  while (c)
  {
    // Fetched before the free, since the link lives inside the block being released.
    const MemoryChainedData *next = c->next;
    midmem->free(const_cast<MemoryChainedData *>(c));
    c = next;
  }
}

MemorySaveCB::MemorySaveCB(int size) : owns(true)
{
  head = cur = make_chunk(size, 0);
  total = head->size;
}

MemorySaveCB::MemorySaveCB(MemoryChainedData *chain, bool own)
{
  setMem(chain, own);
}

MemorySaveCB::~MemorySaveCB()
{
  if (owns) MemoryChainedData::deleteChain(head);
}

void MemorySaveCB::growTo(int64_t n)
{
  MemoryChainedData *last = cur ? cur : head;
  while (last && last->next) last = last->next;
  while (n - total > 0)
  {
    const int64_t need = n - total;
    // With limits 100 and 1000, a need of 30 asks for 100, and a need of 2500 asks for 1000 and
    // loops for the rest.
    const int64_t payload = need > mcdMax ? int64_t(mcdMax) : std::max(int64_t(mcdMin), need);
    MemoryChainedData *c = make_chunk(payload, last ? last->offset + last->size : 0);
    if (last)
    {
      // The old tail counts as full once a chunk follows it; a shorter or zero `used` would make
      // the data length come out too small or end there.
      last->used = last->size;
      last->next = c;
    }
    else
      head = cur = c;
    total += c->size;
    last = c;
  }
  if (!cur) moveTo(pos);
}

// Points `cur` at the chunk that holds `p`, or at the last chunk when `p` lies beyond the chain.
void MemorySaveCB::moveTo(int64_t p)
{
  // Links run forward only, so a target before `cur` has to be searched from the head.
  MemoryChainedData *c = cur && p >= cur->offset ? cur : head;
  while (c && c->next && p >= c->offset + c->size) c = c->next;
  cur = c;
}

void MemorySaveCB::write(const void *ptr, int size)
{
  if (size <= 0) return;
  int64_t left = size;
  int64_t end = pos + left;
  if (end > rangeEnd)
  {
    // Bytes past the range end are dropped without an error; the part that fits is still written.
    end = rangeEnd;
    left = rangeEnd - pos;
    if (left <= 0) return;
  }
  if (total < end) growTo(end);

  const char *src = static_cast<const char *>(ptr);
  while (left > 0)
  {
    int64_t off = pos - cur->offset;
    // `cur` can rest at the end of a full tail until growTo links a chunk behind it. The growth
    // above guarantees that the next chunk exists.
    if (off >= cur->size)
    {
      cur = cur->next;
      continue;
    }
    const int64_t n = std::min(left, cur->size - off);
    memcpy(cur->bytes() + off, src, n);
    src += n;
    pos += n;
    left -= n;
    off += n;
    // The maximum keeps earlier data counted when a write goes back, as endBlock does to patch a
    // header.
    cur->used = std::max(cur->used, off);
    if (off == cur->size && cur->next) cur = cur->next;
  }
}

void MemorySaveCB::seekto(int position)
{
  const int64_t p = std::clamp(int64_t(position), rangeStart, rangeEnd);
  if (total < p) growTo(p);
  pos = p;
  moveTo(p);
}

void MemorySaveCB::seektoend(int offset)
{
  // The offset is added to the data length, so a negative one lands before the end.
  seekto(int(calc_data_size(head) + offset));
}

void MemorySaveCB::setRange(int start, int end)
{
  rangeStart = start;
  rangeEnd = end;
  if (!head) return;
  if (pos < start)
    seekto(end < pos ? end : start);
  else if (pos > end)
    seekto(end);
}

void MemorySaveCB::closeAllBlocks()
{
  while (!blocks.empty()) endBlock(0);
}

MemoryChainedData *MemorySaveCB::takeMem()
{
  // Must come before the chain is detached, because closing a block seeks back and writes its
  // header into it.
  closeAllBlocks();
  MemoryChainedData *chain = head;
  head = cur = nullptr;
  pos = total = 0;
  return chain;
}

void MemorySaveCB::deleteMem()
{
  if (owns) MemoryChainedData::deleteChain(head);
  // Open blocks are discarded without patching their headers, as the chain is being given up.
  blocks.clear_and_shrink();
  head = cur = nullptr;
  pos = total = 0;
}

void MemorySaveCB::setMem(MemoryChainedData *chain, bool own)
{
  closeAllBlocks();
  // Passing the current chain again keeps it alive and changes just its ownership and the stream
  // state.
  if (owns && head != chain) MemoryChainedData::deleteChain(head);
  head = chain;
  owns = own;
  initDefs();
}

// Rewinds and also resets the range and chunk limits, so setRange and setMcdMinMax have to be
// called after setMem to have effect. `total` sums capacity, not used bytes.
void MemorySaveCB::initDefs()
{
  cur = head;
  pos = 0;
  rangeStart = 0;
  rangeEnd = INT64_MAX;
  total = 0;
  for (const MemoryChainedData *c = head; c; c = c->next) total += c->size;
  mcdMin = DEFAULT_MCD_MIN;
  mcdMax = DEFAULT_MCD_MAX;
}

void MemorySaveCB::setMcdMinMax(int min, int max)
{
  mcdMin = min;
  mcdMax = max;
}

MemoryLoadCB::MemoryLoadCB(const MemoryChainedData *chain, bool own)
{
  setMem(chain, own);
}

MemoryLoadCB::~MemoryLoadCB()
{
  if (owns) MemoryChainedData::deleteChain(head);
}

int MemoryLoadCB::tryRead(void *ptr, int size)
{
  int want = size;
  // A read never crosses the end of the innermost open block, even when the chain holds more.
  if (!blocks.empty()) want = std::min(want, getBlockRest());

  char *dst = static_cast<char *>(ptr);
  int copied = 0;
  while (head && copied < want)
  {
    const int64_t off = pos - cur->offset;
    const int64_t avail = cur->used - off;
    if (avail <= 0)
    {
      if (!cur->next || cur->next->used <= 0) break;
      cur = cur->next;
      continue;
    }
    const int n = int(std::min(avail, int64_t(want - copied)));
    memcpy(dst + copied, cur->bytes() + off, n);
    pos += n;
    copied += n;
  }
  // The part that could not be read is zeroed, so the caller's buffer is fully defined even on a
  // short read.
  if (copied < size) memset(dst + copied, 0, size - copied);
  return copied;
}

void MemoryLoadCB::read(void *ptr, int size)
{
  if (tryRead(ptr, size) < size) throw LoadException("read error", int(pos));
}

// Moves to `p` clamped into the data; returns the position reached.
int64_t MemoryLoadCB::clampedMoveTo(int64_t p)
{
  // A `dataSize` of -1 marks a stream with no chain; it is treated as 0 here so that the clamp
  // bounds stay ordered.
  p = std::clamp(p, int64_t(0), std::max(dataSize, int64_t(0)));
  const MemoryChainedData *c = cur && p >= cur->offset ? cur : head;
  while (c && c->next && c->next->used > 0 && p >= c->offset + c->used) c = c->next;
  cur = c;
  pos = p;
  return p;
}

void MemoryLoadCB::seekto(int position)
{
  clampedMoveTo(position);
}

void MemoryLoadCB::seekrel(int delta)
{
  const int64_t before = pos;
  const int64_t target = pos + delta;
  // The position has already moved to the clamped place when this throws; the exception reports
  // where the seek began.
  if (clampedMoveTo(target) != target) throw LoadException("seek error", int(before));
}

const MemoryChainedData *MemoryLoadCB::takeMem()
{
  const MemoryChainedData *chain = head;
  head = cur = nullptr;
  pos = 0;
  dataSize = -1;
  // The caller now has to free the chain, and the destructor must leave it alone.
  owns = false;
  return chain;
}

void MemoryLoadCB::deleteMem()
{
  if (owns) MemoryChainedData::deleteChain(head);
  head = cur = nullptr;
  pos = 0;
  dataSize = -1;
  owns = false;
}

void MemoryLoadCB::setMem(const MemoryChainedData *chain, bool own)
{
  if (owns && head != chain) MemoryChainedData::deleteChain(head);
  head = chain;
  owns = own;
  // Measured once, here; seeks are limited by this figure.
  dataSize = chain ? calc_data_size(chain) : -1;
  initDefs();
}

void MemoryLoadCB::initDefs()
{
  cur = head;
  pos = 0;
}
