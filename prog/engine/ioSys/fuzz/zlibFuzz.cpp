// libFuzzer target: any bytes as a zlib or raw-deflate stream, read through ZlibLoadCB and BufferedZlibLoadCB in
// random piece sizes; what they give must equal one-shot uncompress (or raw inflate) of the same bytes.
#include "streamFuzz.h"

#include <ioSys/kor_memIo.h>
#include <ioSys/kor_zlibIo.h>

#include <algorithm>
#include <vector>
#include <zlib.h>

namespace
{
// Inflates the whole input at once, with uncompress for zlib framing; true when the stream ended, `out` holding
// its bytes (as many as came before a failure).
bool inflate_whole(const uint8_t *data, size_t size, bool raw, std::string &out)
{
  out.resize(FUZZ_OUT_CAP);
  if (!raw)
  {
    uLongf n = uLongf(out.size());
    uLong used = uLong(size);
    const int res = uncompress2((Bytef *)out.data(), &n, data, &used);
    out.resize(n);
    return res == Z_OK;
  }
  z_stream s{};
  if (inflateInit2(&s, -MAX_WBITS) != Z_OK) abort();
  s.next_in = (Bytef *)data;
  s.avail_in = unsigned(size);
  s.next_out = (Bytef *)out.data();
  s.avail_out = unsigned(out.size());
  const int res = inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  return res == Z_STREAM_END;
}
} // namespace

// Byte 0: bit 0 raw deflate, bit 1 the buffered reader, bit 2 fatal errors; bytes 1-2 seed the piece sizes. The
// rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 3) return 0;
  const bool raw = data[0] & 1, buffered = data[0] & 2, fatal = data[0] & 4;
  const Pieces pieces(uint32_t(data[1]) | uint32_t(data[2]) << 8);
  data += 3;
  size -= 3;

  static std::string whole, got;
  got.clear();
  const bool wholeOk = inflate_whole(data, size, raw, whole);
  InPlaceMemLoadCB src(data, int(size));
  bool ok;
  if (buffered)
  {
    BufferedZlibLoadCB z(src, int(size), raw, fatal);
    ok = read_in_pieces(z, pieces, got);
  }
  else
  {
    ZlibLoadCB z(src, int(size), raw, fatal);
    ok = read_in_pieces(z, pieces, got);
  }
  // The same inflater in smaller steps: a damaged stream may stop elsewhere, but never gives other bytes.
  if (memcmp(got.data(), whole.data(), std::min(got.size(), whole.size())) != 0) abort();
  check_agrees(ok, got, wholeOk, whole);
  return 0;
}
