// libFuzzer target: any bytes as zstd frames, read through ZstdLoadFromMemCB and ZstdLoadCB in random piece sizes
// and decoded by zstd_stream_decompress_data; what they give must equal one-shot ZSTD_decompress of the same bytes
// (of the first frame, for the stream function, which stops there).
#include "streamFuzz.h"

#include <ioSys/kor_memIo.h>
#include <ioSys/kor_zstdIo.h>
#include <memory/kor_memBase.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace
{
// Whether the library's own streaming decoder takes all of the input in one call: it is stricter than one-shot
// decoding (a window limit, no block larger than the window), and the readers stand on it.
bool library_streams(const uint8_t *data, size_t size, std::string &scratch)
{
  static ZSTD_DCtx *ctx = ZSTD_createDCtx();
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  scratch.resize(FUZZ_OUT_CAP);
  ZSTD_inBuffer in = {data, size, 0};
  ZSTD_outBuffer out = {scratch.data(), scratch.size(), 0};
  while (in.pos < in.size)
  {
    const size_t res = ZSTD_decompressStream(ctx, &out, &in);
    if (ZSTD_isError(res) || out.pos == out.size) return false;
  }
  return true;
}

// Decodes all frames at once; false when they do not decode, do not fit the cap, or the library's streaming
// decoder refuses them.
bool decompress_whole(const uint8_t *data, size_t size, std::string &out)
{
  static std::string scratch;
  if (!library_streams(data, size, scratch)) return false;
  out.resize(FUZZ_OUT_CAP);
  const size_t n = ZSTD_decompress(out.data(), out.size(), data, size);
  if (ZSTD_isError(n)) return false;
  out.resize(n);
  return true;
}
} // namespace

// Byte 0: bit 0 the stream function with the size known; bytes 1-2 seed the piece sizes. The rest is the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 3) return 0;
  const bool sized = data[0] & 1;
  const Pieces pieces(uint32_t(data[1]) | uint32_t(data[2]) << 8);
  data += 3;
  size -= 3;

  static std::string whole, got;
  got.clear();
  const bool wholeOk = decompress_whole(data, size, whole);

  std::string &fromMem = got;
  ZstdLoadFromMemCB mem(kor::Span<const char>((const char *)data, size));
  check_agrees(read_in_pieces(mem, pieces, fromMem), fromMem, wholeOk, whole);

  static std::string fromStream, frame;
  fromStream.clear();
  InPlaceMemLoadCB src(data, int(size));
  {
    ZstdLoadCB z(src, int(size));
    check_agrees(read_in_pieces(z, pieces, fromStream), fromStream, wholeOk, whole);
  }

  // The stream function reads one frame; compared with one-shot decoding of that frame alone.
  const size_t first = ZSTD_findFrameCompressedSize(data, size);
  const bool frameOk = !ZSTD_isError(first) && decompress_whole(data, first, frame);
  InPlaceMemLoadCB frameSrc(data, int(size));
  DynamicMemGeneralSaveCB dest(tmpmem);
  int64_t n;
  try
  {
    n = sized ? zstd_stream_decompress_data(dest, frameSrc, int64_t(size))
              : zstd_stream_decompress_data(dest, frameSrc);
  }
  catch (const IGenLoad::LoadException &)
  {
    n = -1;
  }
  if (frameOk && (n != int64_t(frame.size()) || (n && memcmp(dest.data(), frame.data(), frame.size()) != 0))) abort();
  return 0;
}
