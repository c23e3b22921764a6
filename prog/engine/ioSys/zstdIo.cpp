// Zstd stream adapters: the decoding readers, the encoding writer and the decoding writer.
#include <ioSys/kor_zstdIo.h>

#include "zstdMem.h"

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <memory/kor_memBase.h>

#include <algorithm>
#include <cstring>
#include <exception>

// ZstdLoadFromMemCB

ZstdLoadFromMemCB::~ZstdLoadFromMemCB()
{
  termDecoder();
}

// Replaces any decoder left from earlier use. The dictionary is attached after ZSTD_initDStream
// because that call clears it.
void ZstdLoadFromMemCB::createDecoder(const ZSTD_DDict *dict, bool tmp_frame_mem)
{
  termDecoder();
  dstrm = ZSTD_createDStream_advanced(zstd_cmem(tmp_frame_mem));
  ZSTD_initDStream(dstrm);
  if (dict) ZSTD_DCtx_refDDict(dstrm, dict);
}

bool ZstdLoadFromMemCB::initDecoder(kor::Span<const char> data, const ZSTD_DDict *dict, bool tmp_frame_mem)
{
  // Only the span is kept, so the bytes behind data must outlive the decoding.
  encDataBuf = data;
  encDataPos = 0;
  createDecoder(dict, tmp_frame_mem);
  return true;
}

void ZstdLoadFromMemCB::termDecoder()
{
  if (!dstrm) return;
  ZSTD_freeDStream(dstrm);
  // Clearing the pointer makes repeated calls harmless and lets tryRead notice that there is no
  // decoder.
  dstrm = nullptr;
}

// Returns as soon as a frame ends with output, so a result below size doesn't mean the end of
// data. With 100 bytes asked for and 40 left in the frame it returns 40, and the next call goes on
// with the following frame. Zero means nothing more could be decoded.
int ZstdLoadFromMemCB::tryRead(void *ptr, int size)
{
  if (size <= 0) return 0;
  if (!dstrm)
  {
    KOR_ASSERT(dstrm);
    return 0;
  }
  // Even when no input is left the decoder may still hold output, so it is always asked once.
  if (encDataPos >= encDataBuf.size()) supplyMoreData();
  ZSTD_inBuffer in = {encDataBuf.data(), encDataBuf.size(), encDataPos};
  ZSTD_outBuffer out = {ptr, size_t(size), 0};
  for (;;)
  {
    const size_t res = ZSTD_decompressStream(dstrm, &out, &in);
    // Stored before the error check and before supplyMoreData, so the next pass or call resumes at
    // the first unconsumed byte.
    encDataPos = uint32_t(in.pos);
    if (ZSTD_isError(res))
    {
      logerr("zstd error %d (%s) in %s\nsource: '%s'\n", int(res), ZSTD_getErrorName(res), "ZSTD_decompressStream",
             getTargetName());
      termDecoder();
      throw LoadException("Zstd read error", -1);
    }
    // A pass stops at a frame's end, but not at one that gave nothing (a skippable or empty frame): a result of 0
    // would end the reader before the frames that follow.
    if ((res == 0 && out.pos > 0) || out.pos == out.size) break;
    if (in.pos < in.size) continue;
    // No more input: whatever was decoded so far is returned, possibly 0 bytes.
    if (!supplyMoreData()) break;
    in = {encDataBuf.data(), encDataBuf.size(), encDataPos};
  }
  return int(out.pos);
}

// Repeats tryRead because one call may stop at a frame's end. A call that gives nothing while
// bytes are still due drops the decoder and throws, so a normal return means ptr is completely
// filled.
void ZstdLoadFromMemCB::read(void *ptr, int size)
{
  int done = 0;
  while (done < size)
  {
    const int n = tryRead((char *)ptr + done, size - done);
    if (n > 0)
    {
      done += n;
      continue;
    }
    logerr("Zstd read error: rd_sz=%d != size=%d, encDataBuf=%p,%d encDataPos=%d", n, size - done, encDataBuf.data(),
           int(encDataBuf.size()), encDataPos);
    termDecoder();
    throw LoadException("Zstd read error", -1);
  }
}

// ZstdLoadCB

ZstdLoadCB::~ZstdLoadCB()
{
  close();
}

// Reads at most packed_size bytes from src, which is kept by pointer and must stay alive until
// close. Opening while already open asserts and leaves the current source in place.
void ZstdLoadCB::open(IGenLoad &src, int packed_size, const ZSTD_DDict *dict, bool tmp_frame_mem)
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
  // An empty span makes the first tryRead fetch input through supplyMoreData.
  encDataBuf = kor::Span<const char>(readBuf, 0);
  encDataPos = 0;
  packedLeft = packed_size;
  createDecoder(dict, tmp_frame_mem);
}

void ZstdLoadCB::close()
{
  // The decoder is dropped here only when all packed input was consumed; otherwise it stays until
  // the next createDecoder or the destructor.
  if (dstrm && packedLeft == 0 && encDataPos >= encDataBuf.size()) ceaseReading();
  loadCb = nullptr;
  packedLeft = 0;
}

// Overwrites readBuf, so it may be called only when the buffered input is used up, as tryRead
// ensures. The request is capped by packedLeft to keep from reading into data that follows the
// packed block.
bool ZstdLoadCB::supplyMoreData()
{
  if (!loadCb || packedLeft <= 0) return encDataPos < encDataBuf.size();
  const int n = loadCb->tryRead(readBuf, std::min(packedLeft, int32_t(READ_BUF_SIZE)));
  if (n <= 0) return false;
  encDataBuf = kor::Span<const char>(readBuf, size_t(n));
  encDataPos = 0;
  packedLeft -= n;
  return true;
}

// Ends decoding early and repositions the source. With a size above UNKNOWN_SIZE_MIN it steps back
// over buffered bytes not yet decoded: position 300 of 1000 gives -700. Otherwise it skips forward
// over the packed bytes not yet read.
bool ZstdLoadCB::ceaseReading()
{
  if (!dstrm) return true;
  termDecoder();
  if (!loadCb) return true;
  if (packedLeft > UNKNOWN_SIZE_MIN)
    loadCb->seekrel(int(encDataPos) - int(encDataBuf.size()));
  else
    loadCb->seekrel(packedLeft);
  return true;
}

// ZstdSaveCB

static void check_save_result(size_t res, const char *what)
{
  if (!ZSTD_isError(res)) return;
  logerr("err=%08X %s", unsigned(res), ZSTD_getErrorName(res));
  throw IGenSave::SaveException(what, int(res));
}

ZstdSaveCB::ZstdSaveCB(IGenSave &dest, int level) : dest(&dest)
{
  cstrm = ZSTD_createCStream_advanced(ZSTD_korvoCMem);
  ZSTD_CCtx_setParameter(cstrm, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setPledgedSrcSize(cstrm, ZSTD_CONTENTSIZE_UNKNOWN);
  outCap = uint32_t(ZSTD_CStreamOutSize());
  // One block serves two areas: staged input in the first STAGE_SIZE bytes, compressed output in
  // the outCap bytes after them.
  buf = (char *)tmpmem->alloc(STAGE_SIZE + outCap);
}

ZstdSaveCB::~ZstdSaveCB()
{
  // An open frame is completed here only in normal destruction. While another exception is
  // unwinding, finish could throw a second one, so the loss is just logged.
  if (frameOpen)
  {
    if (std::uncaught_exceptions() > 0)
      logerr("ZstdSaveCB for '%s' destroyed with an unfinished frame during an exception", getTargetName());
    else
    {
      try
      {
        finish();
      }
      catch (const KorvoException &e)
      {
        logerr("ZstdSaveCB for '%s' could not finish its frame: %s", getTargetName(), e.message);
      }
    }
  }
  ZSTD_freeCStream(cstrm);
  tmpmem->free(buf);
}

void ZstdSaveCB::writeOut()
{
  if (outPos) dest->write(buf + STAGE_SIZE, int(outPos));
  outPos = 0;
}

// Compressed bytes collect from outPos on and may stay in buf after the call; flush or finish
// sends the remainder.
void ZstdSaveCB::compress(const void *ptr, int size)
{
  if (size <= 0) return;
  frameOpen = true;
  ZSTD_inBuffer in = {ptr, size_t(size), 0};
  while (in.pos < in.size)
  {
    ZSTD_outBuffer out = {buf + STAGE_SIZE, outCap, outPos};
    const size_t res = ZSTD_compressStream2(cstrm, &out, &in, ZSTD_e_continue);
    outPos = uint32_t(out.pos);
    check_save_result(res, "ZSTD_compressStream error");
    // Input left over means the output area ran out of room, so it is emptied before the next
    // pass.
    if (in.pos < in.size) writeOut();
  }
}

void ZstdSaveCB::compressStaged()
{
  const uint32_t n = stagedLen;
  // Reset before compressing, so that if compress throws, a later finish won't feed the same bytes
  // again.
  stagedLen = 0;
  compress(buf, int(n));
}

// Gathers small writes so the encoder isn't called for each one. If STAGE_SIZE were 1000, with 900
// bytes staged and 300 arriving, 100 would fill the stage and the other 200 would start the next
// one.
void ZstdSaveCB::write(const void *ptr, int size)
{
  if (size <= 0)
  {
    KOR_ASSERT(size >= 0);
    return;
  }
  const uint32_t len = uint32_t(size);
  frameOpen = true;
  if (stagedLen + len <= STAGE_SIZE)
  {
    memcpy(buf + stagedLen, ptr, len);
    stagedLen += len;
    if (stagedLen == STAGE_SIZE) compressStaged();
    return;
  }
  if (len > STAGE_SIZE)
  {
    // Staged bytes are older than ptr's and must enter the encoder first; the large block then
    // skips the copy.
    compressStaged();
    compress(ptr, size);
    return;
  }
  const uint32_t head = STAGE_SIZE - stagedLen;
  memcpy(buf + stagedLen, ptr, head);
  stagedLen = STAGE_SIZE;
  compressStaged();
  memcpy(buf, (const char *)ptr + head, len - head);
  stagedLen = len - head;
}

// Makes everything written so far decodable by the receiver without closing the frame.
void ZstdSaveCB::flush()
{
  compressStaged();
  for (;;)
  {
    ZSTD_outBuffer out = {buf + STAGE_SIZE, outCap, outPos};
    const size_t res = ZSTD_flushStream(cstrm, &out);
    outPos = uint32_t(out.pos);
    check_save_result(res, "flushStream error");
    writeOut();
    if (res == 0) break;
  }
  dest->flush();
}

// Closes the frame; a later write starts a new one. Called with nothing written, it still produces
// an empty frame.
void ZstdSaveCB::finish()
{
  compressStaged();
  for (;;)
  {
    ZSTD_outBuffer out = {buf + STAGE_SIZE, outCap, outPos};
    const size_t res = ZSTD_endStream(cstrm, &out);
    outPos = uint32_t(out.pos);
    check_save_result(res, "ZSTD_endStream error");
    writeOut();
    if (res == 0) break;
  }
  // Cleared only after the last byte is out, so a throw above leaves the frame marked open for the
  // destructor.
  frameOpen = false;
}

// ZstdDecompressSaveCB

ZstdDecompressSaveCB::ZstdDecompressSaveCB(IGenSave &dest, const ZSTD_DDict *dict, bool tmp_frame_mem, bool multi_frame)
    : dest(&dest), multiFrame(multi_frame)
{
  zstdStream = ZSTD_createDStream_advanced(zstd_cmem(tmp_frame_mem));
  ZSTD_initDStream(zstdStream);
  if (dict) ZSTD_DCtx_refDDict(zstdStream, dict);
}

ZstdDecompressSaveCB::~ZstdDecompressSaveCB()
{
  if (!isFinished && !hasError && !atFrameStart)
    logerr("Zstd stream wasn't finished, processedId=%d, processedOut=%d", processedIn, processedOut);
  ZSTD_freeDStream(zstdStream);
}

// Runs one decoder step and returns true while another may help. False covers an error, a frame's
// end and a step without progress, so callers tell these apart by atFrameStart and hasError.
bool ZstdDecompressSaveCB::doProcessStep(ZSTD_inBuffer &in)
{
  if (hasError || isFinished) return false;
  ZSTD_outBuffer out = {outBuf, OUT_BUF_SIZE, 0};
  // Guarded so that a flush with empty input between frames doesn't look like a started frame.
  if (in.pos < in.size) atFrameStart = false;
  const size_t inBefore = in.pos;
  const size_t res = ZSTD_decompressStream(zstdStream, &out, &in);
  processedIn += int32_t(in.pos - inBefore);
  if (ZSTD_isError(res))
  {
    logerr("Zstd decode error: %08X %s, processedIn: %d, processedOut: %d", unsigned(res), ZSTD_getErrorName(res),
           processedIn, processedOut);
    hasError = true;
    return false;
  }
  if (out.pos)
  {
    dest->write(outBuf, int(out.pos));
    processedOut += int32_t(out.pos);
  }
  if (res == 0)
  {
    atFrameStart = true;
    if (!multiFrame) isFinished = true;
    return false;
  }
  return in.pos != inBefore || out.pos != 0;
}

// Without multiFrame, bytes after the first frame's end are ignored.
void ZstdDecompressSaveCB::write(const void *ptr, int size)
{
  if (size < 0)
  {
    KOR_ASSERT(size >= 0);
    return;
  }
  ZSTD_inBuffer in = {ptr, size_t(size), 0};
  while (in.pos < in.size)
  {
    if (doProcessStep(in)) continue;
    // A frame ended inside this input: with multiFrame the next one follows.
    if (!(multiFrame && atFrameStart && !hasError)) break;
  }
}

void ZstdDecompressSaveCB::flush()
{
  ZSTD_inBuffer none = {nullptr, 0, 0};
  // Empty input draws out decoded data the decoder still holds, until a step yields nothing.
  while (doProcessStep(none))
  {
  }
  dest->flush();
}

void ZstdDecompressSaveCB::finish()
{
  flush();
  if (isFinished) return;
  // With multiFrame, stopping exactly between frames is a proper end and isn't logged.
  if (!(multiFrame && atFrameStart) && !hasError)
    logerr("Zstd stream wasn't finished, processedId=%d, processedOut=%d", processedIn, processedOut);
  isFinished = true;
}

