// Zstd functions: buffer compression, streaming between engine streams, prepared dictionaries and training.
#include <ioSys/kor_zstdIo.h>

#include "zstdMem.h"

#define ZDICT_STATIC_LINKING_ONLY
#include <zdict.h>

#include <debug/kor_log.h>
#include <memory/kor_memBase.h>

#include <algorithm>

// Hands res back unchanged, so callers still have to test it with ZSTD_isError. Error codes are
// small negative numbers cast to size_t: code 70 is logged as FFFFFFBA.
static size_t log_buf_result(const char *func, size_t res, size_t src_size)
{
  if (ZSTD_isError(res)) logerr("%s err=%08X %s srcSz=%d", func, unsigned(res), ZSTD_getErrorName(res), int(src_size));
  return res;
}

// A tmpmem block of at least 16 bytes, released with its owner.
struct TmpBuf
{
  char *p;
  explicit TmpBuf(size_t size) : p((char *)tmpmem->alloc(std::max<size_t>(size, 16))) {}
  ~TmpBuf() { tmpmem->free(p); }
  // A copy would free the same block a second time.
  TmpBuf(const TmpBuf &) = delete;
  TmpBuf &operator=(const TmpBuf &) = delete;
};

// Frees the stream on every way out of stream_compress, early error returns included.
struct CStreamPtr
{
  ZSTD_CStream *s;
  ~CStreamPtr() { ZSTD_freeCStream(s); }
};

struct DStreamPtr
{
  ZSTD_DStream *s;
  ~DStreamPtr() { ZSTD_freeDStream(s); }
};

// Gives the worst case for incompressible input, so a dst of this capacity is large enough for a
// one-call compression of `size` bytes.
size_t zstd_compress_bound(size_t size)
{
  return ZSTD_compressBound(size);
}

size_t zstd_compress(void *dst, size_t dst_cap, const void *src, size_t src_size, int level, unsigned window_log)
{
  // ZSTD_compress2 applies the window log; ZSTD_compressCCtx would ignore the parameter.
  ZSTD_CCtx *ctx = ZSTD_createCCtx_advanced(ZSTD_korvoCMem);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
  // Zero leaves the window to the one the level implies.
  if (window_log) ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, int(window_log));
  const size_t res = ZSTD_compress2(ctx, dst, dst_cap, src, src_size);
  ZSTD_freeCCtx(ctx);
  return log_buf_result("zstd_compress", res, src_size);
}

size_t zstd_decompress(void *dst, size_t dst_cap, const void *src, size_t src_size)
{
  return log_buf_result("zstd_decompress", ZSTD_decompress(dst, dst_cap, src, src_size), src_size);
}

size_t zstd_compress_with_dict(ZSTD_CCtx *ctx, void *dst, size_t dst_cap, const void *src, size_t src_size,
                               const ZSTD_CDict *dict)
{
  // There is no level argument here because the level was fixed when zstd_create_cdict built the
  // dictionary.
  const size_t res = ZSTD_compress_usingCDict(ctx, dst, dst_cap, src, src_size, dict);
  return log_buf_result("zstd_compress_with_dict", res, src_size);
}

size_t zstd_decompress_with_dict(ZSTD_DCtx *ctx, void *dst, size_t dst_cap, const void *src, size_t src_size,
                                 const ZSTD_DDict *dict)
{
  const size_t res = ZSTD_decompress_usingDDict(ctx, dst, dst_cap, src, src_size, dict);
  return log_buf_result("zstd_decompress_with_dict", res, src_size);
}

// Holds the whole input and a worst-case output in tmpmem at once, then makes a single
// zstd_compress call. Nothing reaches dest unless that call succeeds.
int64_t zstd_compress_data_solid(IGenSave &dest, IGenLoad &src, size_t size, int level, unsigned window_log)
{
  const uint32_t n = uint32_t(size);
  const size_t bound = ZSTD_compressBound(n);
  TmpBuf in(n), out(bound);
  src.read(in.p, int(n));
  const size_t res = zstd_compress(out.p, bound, in.p, n, level, window_log);
  // The low 32 bits read as signed give the negative error code: FFFFFFBA becomes -70, which a
  // caller can tell from a size.
  if (ZSTD_isError(res)) return int32_t(uint32_t(res));
  dest.write(out.p, int(res));
  return int64_t(res);
}

// Reads up to `want` bytes; a failed read counts as none.
static size_t read_chunk(IGenLoad &src, char *p, size_t want)
{
  const int n = src.tryRead(p, int(want));
  return n > 0 ? size_t(n) : 0;
}

// Compresses src into one frame, reading a chunk at a time. A negative size means unknown and
// reads until src runs short; otherwise at most `size` bytes are taken. Returns the compressed
// bytes written, or a negative value on error, by which time dest may already hold part of the
// frame.
static int64_t stream_compress(IGenSave &dest, IGenLoad &src, int64_t size, int level, unsigned window_log,
                               const ZSTD_CDict *dict)
{
  CStreamPtr cs{ZSTD_createCStream_advanced(ZSTD_korvoCMem)};
  ZSTD_CCtx_setParameter(cs.s, ZSTD_c_compressionLevel, level);
  // The pledge must precede the first compress call. If src then supplies some input but less than
  // promised, ZSTD_endStream reports an error and the result is -1.
  ZSTD_CCtx_setPledgedSrcSize(cs.s, size < 0 ? ZSTD_CONTENTSIZE_UNKNOWN : uint64_t(size));
  if (window_log) ZSTD_CCtx_setParameter(cs.s, ZSTD_c_windowLog, int(window_log));

  const size_t outCap = ZSTD_CStreamOutSize();
  // A small known size gets a small input area: for size 100 only 100 bytes are set aside,
  // followed by the full output area.
  const size_t inCap = size < 0 ? outCap : std::min(size_t(size), outCap);
  TmpBuf work(std::max<size_t>(inCap, 16) + outCap); // the output area starts 16 bytes in at least
  char *inArea = work.p, *outArea = work.p + std::max<size_t>(inCap, 16);
  ZSTD_CCtx_refCDict(cs.s, dict);

  int64_t left = size; // bytes still due, for a known size
  int64_t written = 0;
  ZSTD_outBuffer out = {outArea, outCap, 0};
  auto writeOut = [&]
  {
    if (!out.pos) return;
    dest.write(outArea, int(out.pos));
    written += int64_t(out.pos);
    out.pos = 0;
  };

  bool inputEnded = false;
  while (!inputEnded)
  {
    const size_t want = size < 0 ? inCap : size_t(std::min<int64_t>(left, int64_t(inCap)));
    const size_t got = want ? read_chunk(src, inArea, want) : 0;
    if (size >= 0) left -= int64_t(got);
    // A short read counts as the end of src, so tryRead must fill the request whenever more data
    // exists. With size 0, want is 0 and the loop ends after one pass, leaving an empty frame to
    // be closed below.
    inputEnded = got < want || (size >= 0 && left == 0) || want == 0;
    ZSTD_inBuffer in = {inArea, got, 0};
    while (in.pos < in.size)
    {
      const size_t res = ZSTD_compressStream2(cs.s, &out, &in, ZSTD_e_continue);
      if (ZSTD_isError(res)) return int32_t(uint32_t(res));
      // Output is passed on only when the area is full, which keeps writes to dest large; the rest
      // waits for the writeOut after the loop.
      if (out.pos == out.size) writeOut();
    }
  }
  writeOut();

  for (;;)
  {
    // A nonzero result is the amount still held in the encoder, so the area is emptied and the
    // call repeated until it returns 0.
    const size_t res = ZSTD_endStream(cs.s, &out);
    if (ZSTD_isError(res))
    {
      logerr("err=%08X %s", unsigned(res), ZSTD_getErrorName(res));
      return -1;
    }
    writeOut();
    if (res == 0) return written;
  }
}

int64_t zstd_stream_compress_data(IGenSave &dest, IGenLoad &src, int64_t size, int level, unsigned window_log)
{
  return stream_compress(dest, src, size, level, window_log, nullptr);
}

int64_t zstd_stream_compress_data_with_dict(IGenSave &dest, IGenLoad &src, int64_t size, int level,
                                            const ZSTD_CDict *dict, unsigned window_log)
{
  return stream_compress(dest, src, size, level, window_log, dict);
}

// Decodes one frame from src and returns the decoded size, or -1 on error. A compr_size of zero or
// less means unknown: src is read in chunks of IN_CAP until the frame ends.
static int64_t stream_decompress(IGenSave &dest, IGenLoad &src, int64_t compr_size, const ZSTD_DDict *dict)
{
  constexpr size_t IN_CAP = 65536;
  DStreamPtr ds{ZSTD_createDStream_advanced(ZSTD_framememCMem)};
  const size_t outCap = ZSTD_DStreamOutSize();
  const size_t inCap = compr_size <= 0 ? IN_CAP : std::min(size_t(compr_size), IN_CAP);
  TmpBuf work(std::max<size_t>(inCap, 16) + outCap); // the output area starts 16 bytes in at least
  char *inArea = work.p, *outArea = work.p + std::max<size_t>(inCap, 16);
  // ZSTD_initDStream drops any dictionary reference, so it has to come before ZSTD_DCtx_refDDict.
  ZSTD_initDStream(ds.s);
  ZSTD_DCtx_refDDict(ds.s, dict);

  int64_t left = compr_size;
  int64_t written = 0;
  bool inputEnded = false;
  auto nextChunk = [&](ZSTD_inBuffer &in)
  {
    size_t got = 0;
    // Once the input has ended this yields an empty chunk, which still lets the decoder hand over
    // output it holds.
    if (!inputEnded)
    {
      const size_t want = compr_size <= 0 ? inCap : size_t(std::min<int64_t>(left, int64_t(inCap)));
      got = want ? read_chunk(src, inArea, want) : 0;
      if (compr_size > 0) left -= int64_t(got);
      inputEnded = got < want || (compr_size > 0 && left == 0);
    }
    in = {inArea, got, 0};
  };

  ZSTD_inBuffer in;
  nextChunk(in);
  ZSTD_outBuffer out = {outArea, outCap, 0};
  for (;;)
  {
    // Kept to detect a step that neither consumed nor produced anything, the sign of a truncated
    // frame.
    const size_t inBefore = in.pos, outBefore = out.pos;
    const size_t res = ZSTD_decompressStream(ds.s, &out, &in);
    if (ZSTD_isError(res))
    {
      logerr("err=%08X %s", unsigned(res), ZSTD_getErrorName(res));
      return -1;
    }
    // Input that ends inside a frame: once nothing more can come, a step that moves nothing is the end.
    if (res != 0 && inputEnded && in.pos == in.size && in.pos == inBefore && out.pos == outBefore)
    {
      logerr("zstd stream ends inside a frame");
      return -1;
    }
    if (res == 0)
    {
      // Gives back what was read past the frame, so src stands right behind it. If the frame ends
      // at 60000 of a 65536-byte chunk, src moves back 5536 bytes.
      if (in.pos < in.size) src.seekrel(-int(in.size - in.pos));
      if (out.pos) dest.write(outArea, int(out.pos));
      return written + int64_t(out.pos);
    }
    if (out.pos == out.size)
    {
      dest.write(outArea, int(out.pos));
      written += int64_t(out.pos);
      out.pos = 0;
    }
    // Refilling overwrites inArea, so it waits until the decoder has consumed the whole chunk.
    if (in.pos == in.size) nextChunk(in);
  }
}

int64_t zstd_stream_decompress_data(IGenSave &dest, IGenLoad &src, int64_t compr_size)
{
  // Zero has to be stopped here, because stream_decompress would take it as an unknown size and
  // start reading.
  if (compr_size == 0)
  {
    logerr("compressed size can not be zero, that's an error");
    return -1;
  }
  return stream_decompress(dest, src, compr_size, nullptr);
}

int64_t zstd_stream_decompress_data(IGenSave &dest, IGenLoad &src)
{
  // Passes 0 for an unknown size, so the end of the frame decides where reading stops.
  return stream_decompress(dest, src, 0, nullptr);
}

int64_t zstd_stream_decompress_data(IGenSave &dest, IGenLoad &src, int64_t compr_size, const ZSTD_DDict *dict)
{
  // Unlike the overload without a dictionary, this one lets 0 through as an unknown size.
  return stream_decompress(dest, src, compr_size, dict);
}

ZSTD_CDict *zstd_create_cdict(kor::Span<const char> dict, int level, bool by_reference)
{
  if (dict.empty()) return nullptr;
  // By reference, the dictionary bytes are not copied: they must stay valid and unchanged until
  // zstd_destroy_cdict.
  return by_reference ? ZSTD_createCDict_byReference(dict.data(), dict.size(), level)
                      : ZSTD_createCDict(dict.data(), dict.size(), level);
}

void zstd_destroy_cdict(ZSTD_CDict *dict)
{
  ZSTD_freeCDict(dict);
}

ZSTD_DDict *zstd_create_ddict(kor::Span<const char> dict, bool by_reference)
{
  // Empty input gives nullptr, which the streaming functions take as no dictionary.
  if (dict.empty()) return nullptr;
  return by_reference ? ZSTD_createDDict_byReference(dict.data(), dict.size())
                      : ZSTD_createDDict(dict.data(), dict.size());
}

void zstd_destroy_ddict(ZSTD_DDict *dict)
{
  ZSTD_freeDDict(dict);
}

ZSTD_CCtx *zstd_create_cctx()
{
  return ZSTD_createCCtx_advanced(ZSTD_korvoCMem);
}

void zstd_destroy_cctx(ZSTD_CCtx *ctx)
{
  ZSTD_freeCCtx(ctx);
}

// With tmp_frame_mem the context lives in the calling thread's frame memory, so that same thread
// must also destroy it.
ZSTD_DCtx *zstd_create_dctx(bool tmp_frame_mem)
{
  return ZSTD_createDCtx_advanced(zstd_cmem(tmp_frame_mem));
}

void zstd_destroy_dctx(ZSTD_DCtx *ctx)
{
  ZSTD_freeDCtx(ctx);
}

// The samples lie back to back in one buffer, and sample_sizes gives their lengths in order, so
// the lengths must not add up to more than the buffer holds. Returns the number of bytes used in
// dict_buf, which may be less than its size.
size_t zstd_train_dict_buffer(kor::Span<char> dict_buf, int level, kor::Span<const char> samples,
                              kor::Span<const size_t> sample_sizes)
{
  ZDICT_fastCover_params_t params = {};
  // With k and d both nonzero the optimizer tries only this pair instead of searching a range.
  params.k = 1058;
  params.d = 8;
  params.steps = 40;
  params.zParams.compressionLevel = level;
  const size_t res = ZDICT_optimizeTrainFromBuffer_fastCover(
      dict_buf.data(), dict_buf.size(), samples.data(), sample_sizes.data(), unsigned(sample_sizes.size()), &params);
  // Failure becomes 0, so callers need no ZDICT_isError test.
  return ZDICT_isError(res) ? 0 : res;
}
