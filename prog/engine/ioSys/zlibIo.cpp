// Zlib stream adapters: the inflating readers, the deflating writer and the inflating writer.
#include <ioSys/kor_zlibIo.h>

#include <debug/kor_assert.h>
#include <debug/kor_fatal.h>
#include <debug/kor_log.h>
#include <memory/kor_memBase.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

// Packs the low byte of zlib's result with the stage: 1 for init, 2 for inflating, 3 for the end.
// Z_DATA_ERROR (-3) at stage 2 gives 0x200FD.
static int zlib_error_code(int res, int stage)
{
  return (res & 0xFF) | (stage << 16);
}

static void call_error_hook(const char *name, int res, int stage)
{
  if (kor_on_zlib_error_cb) kor_on_zlib_error_cb(name, zlib_error_code(res, stage));
}

static int inflate_init(z_stream &strm, bool raw)
{
  // Negative window bits make zlib expect raw deflate data, without the zlib header and trailer.
  return raw ? inflateInit2(&strm, -MAX_WBITS) : inflateInit(&strm);
}

// ZlibLoadCB

ZlibLoadCB::ZlibLoadCB(IGenLoad &src, int packed_size, bool raw, bool fatal_errors) : fatalErrors(fatal_errors)
{
  open(src, packed_size, raw);
}

ZlibLoadCB::~ZlibLoadCB()
{
  if (!isStarted || isFinished) return;
  // ceaseReading seeks the source, which may throw, and an exception leaving a destructor would
  // end the program.
  try
  {
    ceaseReading();
  }
  catch (const KorvoException &e)
  {
    logerr("ZlibLoadCB: the source failed on close: %s", e.message);
  }
}

// Only attaches the source; the inflater is set up by the first read, so a reader that is opened
// and closed unread leaves the source where it was.
void ZlibLoadCB::open(IGenLoad &src, int packed_size, bool raw)
{
  if (packed_size < 0)
  {
    KOR_ASSERT(packed_size > 0 && "in_size > 0");
    packed_size = 0;
  }
  if (loadCb)
  {
    KOR_ASSERT(!loadCb && "already opened?");
    return;
  }
  loadCb = &src;
  packedLeft = packed_size;
  rawInflate = raw;
  isFinished = false;
  isStarted = false;
  strm.next_in = nullptr;
  strm.avail_in = 0;
}

void ZlibLoadCB::close()
{
  ceaseReading();
  loadCb = nullptr;
  packedLeft = 0;
  isFinished = false;
  isStarted = false;
}

bool ZlibLoadCB::fetchInput()
{
  if (packedLeft <= 0) return false;
  // Never asks for more than the packed size has left, so the source is not read past the packed
  // data. A short read is fine; only 0 or less counts as no input.
  const int n = loadCb->tryRead(readBuf, std::min(packedLeft, int32_t(READ_BUF_SIZE)));
  if (n <= 0) return false;
  strm.next_in = readBuf;
  strm.avail_in = unsigned(n);
  packedLeft -= n;
  return true;
}

// Ends the inflater and places the source after the packed data. It does its work once per stream,
// so close and the destructor may follow a read that already reached the end.
bool ZlibLoadCB::ceaseReading()
{
  if (isFinished || !isStarted) return true;
  // The inflater goes first so that a failing seek on the source leaks nothing.
  isFinished = true;
  const unsigned unconsumed = strm.avail_in;
  const int res = inflateEnd(&strm);
  if (res != Z_OK && fatalErrors)
  {
    call_error_hook(getTargetName(), res, 3);
    logerr("zlib error %d in %s\nsource: '%s'\n", res, "inflateEnd", getTargetName());
  }
  // Above the threshold the source steps back over bytes fetched but not inflated, to just after
  // the stream. Otherwise it skips the unfetched rest: with 600 of 1000 packed bytes fetched it
  // moves 400 forward, to the end of the block.
  if (packedLeft > UNKNOWN_SIZE_MIN)
    loadCb->seekrel(-int(unconsumed));
  else
    loadCb->seekrel(packedLeft);
  return res == Z_OK;
}

// Frees the inflater without moving the source. Marking the stream finished keeps the destructor
// from seeking after an error was thrown.
void ZlibLoadCB::abandon()
{
  if (isStarted && !isFinished) inflateEnd(&strm);
  isFinished = true;
}

// With fatalErrors off this only gives -1 and leaves the inflater alive for ceaseReading to free;
// otherwise it reports, abandons the stream and throws.
int ZlibLoadCB::fail(int res, int stage, const char *what)
{
  if (!fatalErrors) return -1;
  call_error_hook(getTargetName(), res, stage);
  if (stage == 2)
    logerr("zlib error %d (%s) in %s\nsource: '%s'\n", res, strm.msg ? strm.msg : "", what, getTargetName());
  else
    logerr("zlib error %d in %s\nsource: '%s'\n", res, what, getTargetName());
  abandon();
  throw LoadException("ZLIB read error", -1);
}

// Returns the bytes produced, 0 once the stream is finished and -1 on a quiet failure. The count
// falls short of `size` when the stream ends or the source has no more input for now.
int ZlibLoadCB::tryReadImpl(void *ptr, int size)
{
  if (size <= 0 || isFinished) return 0;
  if (!isStarted)
  {
    const int res = inflate_init(strm, rawInflate);
    if (res != Z_OK) return fail(res, 1, "inflateInit");
    isStarted = true;
  }

  strm.next_out = (Bytef *)ptr;
  strm.avail_out = unsigned(size);
  bool progressed = false;
  int res = Z_OK;
  for (;;)
  {
    if (strm.avail_in == 0 && !fetchInput())
    {
      // Output already made is returned first; the next call asks the source again.
      if (progressed) break;
      // No input is left, but inflate may still hold output (raw deflate ends with no trailer to wait for): one
      // more step without input, which fails only when nothing comes out.
      const unsigned outBefore = strm.avail_out;
      res = inflate(&strm, Z_SYNC_FLUSH);
      if (res == Z_BUF_ERROR && strm.avail_out != outBefore) res = Z_OK;
      break;
    }
    const unsigned inBefore = strm.avail_in, outBefore = strm.avail_out;
    res = inflate(&strm, Z_SYNC_FLUSH);
    progressed |= strm.avail_in != inBefore || strm.avail_out != outBefore;
    // Z_BUF_ERROR only says that this step could not advance, so after earlier progress in the
    // call it is no error.
    if (res == Z_BUF_ERROR && progressed) res = Z_OK;
    if (res != Z_OK || strm.avail_out == 0) break;
  }

  if (res != Z_OK && res != Z_STREAM_END) return fail(res, 2, "inflate");
  const int produced = size - int(strm.avail_out);
  // The end of the stream releases the inflater and places the source at once, without waiting for
  // close.
  if (res == Z_STREAM_END && !ceaseReading()) return -1;
  return produced;
}

int ZlibLoadCB::tryRead(void *ptr, int size)
{
  const int first = tryReadImpl(ptr, size);
  if (first <= 0 || first == size) return first;
  int total = first;
  while (total < size && !isFinished)
  {
    const int n = tryReadImpl((char *)ptr + total, size - total);
    // A quiet failure here does not discard the bytes already delivered.
    if (n <= 0) break;
    total += n;
  }
  return total;
}

void ZlibLoadCB::read(void *ptr, int size)
{
  if (tryRead(ptr, size) == size) return;
  // A short read is an error here, so the stream is dropped without a seek before throwing.
  abandon();
  throw LoadException("ZLIB read error", -1);
}

// BufferedZlibLoadCB

void BufferedZlibLoadCB::open(IGenLoad &src, int packed_size, bool raw)
{
  ZlibLoadCB::open(src, packed_size, raw);
  curPos = totalOut = 0;
}

int BufferedZlibLoadCB::tryRead(void *ptr, int size)
{
  if (size <= 0) return 0;
  char *dst = (char *)ptr;
  const uint32_t rest = uint32_t(size);
  // The bytes from curPos up to totalOut are inflated but not yet handed out; a request they cover
  // needs no inflating.
  if (curPos + rest <= totalOut)
  {
    memcpy(dst, outBuf + curPos, rest);
    curPos += rest;
    return size;
  }

  const int held = int(totalOut - curPos);
  memcpy(dst, outBuf + curPos, held);
  int copied = held;
  int left = size - held;
  // The buffer is marked empty before the refill, so if that throws, no old bytes can be served
  // again.
  curPos = totalOut = 0;

  // A small remainder refills the whole buffer and keeps the surplus. With 10 bytes held and 30
  // asked for, 10 are copied, the buffer is refilled, 20 more are copied and curPos becomes 20. A
  // larger remainder passes through in chunks and leaves nothing held.
  if (left <= OUT_BUF_SIZE / 2)
  {
    // A failure of -1 must become 0 here, since totalOut is unsigned.
    totalOut = uint32_t(std::max(tryReadImpl(outBuf, OUT_BUF_SIZE), 0));
    const int n = std::min(left, int(totalOut));
    memcpy(dst + copied, outBuf, n);
    curPos = uint32_t(n);
    return copied + n;
  }

  while (left > 0)
  {
    const int chunk = std::min(left, int(OUT_BUF_SIZE));
    // The qualified call is needed: an unqualified one would come back to this method.
    const int n = ZlibLoadCB::tryRead(outBuf, chunk);
    if (n <= 0) break;
    memcpy(dst + copied, outBuf, n);
    copied += n;
    left -= n;
  }
  return copied;
}

void BufferedZlibLoadCB::read(void *ptr, int size)
{
  const int n = tryRead(ptr, size);
  if (n == size) return;
  logerr("BufferedZlibLoadCB::read(%p, %d)=%d totalOut=%d curPos=%d", ptr, size, n, totalOut, curPos);
  throw LoadException("ZLIB read error", -1);
}

// ZLibPacker and ZLibGeneralWriter

ZLibPacker::~ZLibPacker()
{
  // When deflateInit failed there is no deflate state to end.
  if (!isInited) return;
  const int res = deflateEnd(&strm);
  // Z_DATA_ERROR only says that the stream was left unfinished.
  if (res != Z_OK && res != Z_DATA_ERROR) KOR_FATAL("zlib error %d in %s", res, "deflateEnd");
}

ZLibGeneralWriter::ZLibGeneralWriter(IGenSave &dest, int level, bool raw)
    : outBuf(kor::MemPtrAllocator(tmpmem)), dest(&dest)
{
  const int res =
      raw ? deflateInit2(&strm, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) : deflateInit(&strm, level);
  if (res != Z_OK)
  {
    KOR_FATAL("zlib error %d in %s", res, "deflateInit");
    return;
  }
  isInited = true;
  outBuf.resize(OUT_BUF_SIZE);
}

void ZLibGeneralWriter::emit(unsigned produced)
{
  if (!produced) return;
  dest->write(outBuf.data(), int(produced));
  dstTotal += produced;
}

void ZLibGeneralWriter::packZflush(const void *ptr, int size, int flush)
{
  srcTotal += uint32_t(size);
  // Without input or a flush request, deflate would have nothing to do.
  if (!isInited || (size == 0 && flush == Z_NO_FLUSH)) return;
  strm.next_in = (Bytef *)ptr;
  strm.avail_in = unsigned(size);
  bool draining = false;
  for (;;)
  {
    strm.next_out = outBuf.data();
    strm.avail_out = OUT_BUF_SIZE;
    const int res = deflate(&strm, flush);
    // Outside draining, Z_BUF_ERROR means that nothing is left to do; a sync flush normally ends
    // with it, on the round after its last output. While draining, output is expected, so it
    // counts as an error.
    if (res != Z_OK && res != Z_STREAM_END && (draining || res != Z_BUF_ERROR))
    {
      if (draining)
        KOR_FATAL("pack error %d", res);
      else
        KOR_FATAL("zlib error %d in %s", res, "deflate");
      return;
    }
    emit(OUT_BUF_SIZE - strm.avail_out);
    if (res == Z_STREAM_END) return;
    draining = strm.avail_out == 0; // a full buffer may leave output pending
    if (draining) continue;
    if (res == Z_BUF_ERROR) return;
    // Plain writes stop once the input is taken, though deflate may still hold data; Z_FINISH goes
    // on until Z_STREAM_END.
    if (strm.avail_in == 0 && flush == Z_NO_FLUSH) return;
  }
}

// ZlibSaveCB

ZlibSaveCB::ZlibSaveCB(IGenSave &dest, int level, bool raw) : dest(&dest)
{
  packer = new (memalloc(sizeof(ZLibGeneralWriter))) ZLibGeneralWriter(dest, level, raw);
}

ZlibSaveCB::~ZlibSaveCB()
{
  // Destroyed while an exception unwinds, the stream is abandoned on purpose: say so instead of asserting.
  if (!isFinished)
  {
    if (std::uncaught_exceptions() > 0)
      logerr("ZlibSaveCB for '%s' destroyed unfinished during an exception", getTargetName());
    else
      KOR_ASSERT(isFinished);
  }
  // The packer was built by placement new on memalloc memory, so it is destroyed by hand and freed
  // to match.
  packer->~ZLibGeneralWriter();
  memfree_anywhere(packer);
}

void ZlibSaveCB::write(const void *ptr, int size)
{
  if (isFinished)
  {
    KOR_ASSERT(!isFinished);
    return;
  }
  packer->packZflush(ptr, size, Z_NO_FLUSH);
}

void ZlibSaveCB::syncFlush()
{
  if (isFinished)
  {
    KOR_ASSERT(!isFinished);
    return;
  }
  // Pushes out everything written so far, so that a reader can inflate up to this point; the
  // stream stays open.
  packer->packZflush(nullptr, 0, Z_SYNC_FLUSH);
}

void ZlibSaveCB::flush()
{
  // The packed bytes must reach `dest` before it is flushed itself.
  syncFlush();
  dest->flush();
}

void ZlibSaveCB::finish()
{
  if (isFinished) return;
  // Set before packing, so if `dest` throws, a second finish does not retry and the destructor
  // does not assert.
  isFinished = true;
  packer->packZflush(nullptr, 0, Z_FINISH);
}

float ZlibSaveCB::getCompressionRatio() const
{
  // Packed size over source size: 250 bytes from 1000 give 0.25. Before finish it can read low, as
  // deflate may still hold data.
  return packer->srcTotal ? float(packer->dstTotal) / float(packer->srcTotal) : 0.f;
}

// ZlibDecompressSaveCB

ZlibDecompressSaveCB::ZlibDecompressSaveCB(IGenSave &dest, bool raw, bool fatal_errors)
    : dest(&dest), fatalErrors(fatal_errors)
{
  const int res = inflate_init(strm, raw);
  if (res == Z_OK) return;
  hasError = true;
  if (!fatalErrors) return;
  call_error_hook(getTargetName(), res, 1);
  logerr("zlib error %d in %s\nsource: '%s'\n", res, "inflateInit", getTargetName());
  throw SaveException("zlib inflateInit error", -1);
}

ZlibDecompressSaveCB::~ZlibDecompressSaveCB()
{
  // hasError is also set by a failed inflate, whose state still has to be freed; only a null state
  // means that init failed.
  if (hasError && !strm.state) return;
  const int res = inflateEnd(&strm);
  if (res == Z_OK || !fatalErrors) return;
  call_error_hook(getTargetName(), res, 3);
  logerr("zlib error %d in %s\nsource: '%s'\n", res, "inflateEnd", getTargetName());
}

void ZlibDecompressSaveCB::fail(int res, int stage, const char *what)
{
  // Set in the quiet mode too, so that no later step touches the broken stream.
  hasError = true;
  if (!fatalErrors) return;
  call_error_hook(getTargetName(), res, stage);
  logerr("zlib error %d in %s\nsource: '%s'\n", res, what, getTargetName());
  throw SaveException("zlib inflate error", -1);
}

// Runs one inflate step into outBuf and passes the output on. True means that another step may get
// further; false means the end, an error or no progress.
bool ZlibDecompressSaveCB::doProcessStep()
{
  if (isFinished || hasError) return false;
  const unsigned inBefore = strm.avail_in;
  strm.next_out = outBuf;
  strm.avail_out = OUT_BUF_SIZE;
  const int res = inflate(&strm, Z_SYNC_FLUSH);
  if (res != Z_OK && res != Z_STREAM_END && res != Z_BUF_ERROR)
  {
    fail(res, 2, "inflate");
    return false;
  }
  const unsigned produced = OUT_BUF_SIZE - strm.avail_out;
  if (produced) dest->write(outBuf, int(produced));
  if (res == Z_STREAM_END)
  {
    isFinished = true;
    return false;
  }
  return produced != 0 || strm.avail_in != inBefore;
}

void ZlibDecompressSaveCB::write(const void *ptr, int size)
{
  strm.next_in = (Bytef *)ptr;
  strm.avail_in = unsigned(std::max(size, 0));
  if (size <= 0) return;
  // Takes in the caller's data before returning, as strm points straight into it. Output still
  // held when the input runs out waits for the next write or syncFlush.
  while (doProcessStep() && strm.avail_in != 0)
  {
  }
}

void ZlibDecompressSaveCB::syncFlush()
{
  // Ends at the first step without progress, when the inflater holds no more output.
  while (doProcessStep())
  {
  }
}

void ZlibDecompressSaveCB::flush()
{
  syncFlush();
  dest->flush();
}

void ZlibDecompressSaveCB::finish()
{
  flush();
  // Still unfinished after the flush means that the stream was cut short, which is reported as
  // Z_DATA_ERROR.
  if (isFinished || hasError || !fatalErrors) return;
  hasError = true;
  call_error_hook(getTargetName(), Z_DATA_ERROR, 2);
  logerr("zlib error %d in %s\nsource: '%s'\n", Z_DATA_ERROR, "finish", getTargetName());
  throw SaveException("zlib stream wasn't finished", -1);
}

// zlib_compress_data

int zlib_compress_data(IGenSave &dest, int level, IGenLoad &src, int size)
{
  constexpr int BUF_SIZE = 65536;
  ZLibGeneralWriter packer(dest, level, false);
  struct Buf
  {
    void *p = memalloc(BUF_SIZE);
    ~Buf() { memfree_anywhere(p); }
  } buf;
  if (size <= 0) packer.packZflush(nullptr, 0, Z_FINISH); // still a complete, empty stream
  while (size > 0)
  {
    const int n = src.tryRead(buf.p, std::min(size, BUF_SIZE));
    // The unwinding destroys a packer with an unfinished stream; its destructor accepts the
    // Z_DATA_ERROR that results.
    if (n <= 0) throw IGenLoad::LoadException("zlib_compress_data: source ended early", -1);
    size -= n;
    // The last piece carries Z_FINISH: 150000 bytes from a source that fills each read go in as
    // 65536, 65536 and 18928, the third one closing the stream.
    packer.packZflush(buf.p, n, size <= 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  return int(packer.dstTotal);
}
