// What the compressed-stream fuzz targets share: a bounded output, piece sizes drawn from the input, and the
// rule that a reader's bytes agree with the one-shot decoder's.
#pragma once

#include <ioSys/kor_genIo.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>

// No reader is asked for more than this; one-shot decoding uses a buffer of this size. Large blocks are slow under
// the sanitizers' allocator, so the buffers live as long as the process.
constexpr size_t FUZZ_OUT_CAP = 256 << 10;

// Piece sizes from 1 to 8192, a small generator seeded by the input.
struct Pieces
{
  uint32_t state;
  explicit Pieces(uint32_t seed) : state(seed | 1) {}
  int next()
  {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const int kind = state & 3;
    return kind == 0 ? 1 + int(state >> 28) : kind == 1 ? 1 + int((state >> 8) & 255) : 1 + int((state >> 8) & 8191);
  }
};

// Everything the reader gives in pieces until it gives no more, stopping at FUZZ_OUT_CAP; false when it threw.
inline bool read_in_pieces(IGenLoad &in, Pieces pieces, std::string &out)
{
  char buf[8192];
  try
  {
    while (out.size() < FUZZ_OUT_CAP)
    {
      const int n = in.tryRead(buf, pieces.next());
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
  }
  catch (const IGenLoad::LoadException &)
  {
    return false;
  }
  return true;
}

// A reader that ran (`ok`) over a stream that decodes whole at once (`wholeOk`) must give exactly those bytes.
inline void check_agrees(bool ok, const std::string &got, bool wholeOk, const std::string &whole)
{
  if (wholeOk && (!ok || got != whole)) abort();
}
