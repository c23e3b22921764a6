// Varints of the binary BLK form (7 bits a byte, least significant group first, bit 7 marking that more follow) and
// reading of sizes taken from the input.
#pragma once

#include <generic/kor_vector.h>
#include <ioSys/kor_genIo.h>

#include <algorithm>
#include <stdint.h>

namespace blkbin
{
inline void write_varint(IGenSave &cwr, uint32_t v)
{
  uint8_t buf[5];
  int n = 0;
  while (v >= 0x80)
  {
    buf[n++] = uint8_t(v | 0x80);
    v >>= 7;
  }
  buf[n++] = uint8_t(v);
  cwr.write(buf, n);
}

// Reads at most maxBytes bytes whatever the last one's bit 7 says; bits beyond 32 are lost.
inline uint32_t read_varint(IGenLoad &crd, int maxBytes = 5)
{
  uint32_t v = 0;
  for (int i = 0; i < maxBytes; i++)
  {
    uint8_t b;
    crd.read(&b, 1);
    v |= uint32_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) break;
  }
  return v;
}

inline uint16_t read_varint16(IGenLoad &crd)
{
  return uint16_t(read_varint(crd, 3));
}

// Bytes a stream of known size still holds, or -1 when its size is unknown.
inline int64_t stream_rest(IGenLoad &crd)
{
  int64_t size = crd.getTargetDataSize();
  if (size < 0) return -1;
  int64_t pos = crd.tell();
  return size > pos ? size - pos : 0;
}

// Appends n bytes of the stream to out; false when the stream ends first. The buffer grows only with what really
// arrives, so a size read from the input cannot claim a large allocation by itself.
inline bool read_growing(IGenLoad &crd, kor::Vector<char> &out, uint64_t n)
{
  constexpr uint64_t FIRST_PIECE = 64 << 10;
  if (int64_t rest = stream_rest(crd); rest >= 0 && n > uint64_t(rest)) return false;
  size_t at = out.size();
  while (n)
  {
    uint64_t piece = std::min<uint64_t>({n, std::max<uint64_t>(FIRST_PIECE, at), 1u << 30});
    out.resize_noinit(at + piece);
    for (int want = int(piece); want;)
    {
      int got = crd.tryRead(out.data() + at, want);
      if (got <= 0)
      {
        out.resize_noinit(at);
        return false;
      }
      at += size_t(got);
      want -= got;
    }
    n -= piece;
  }
  return true;
}
} // namespace blkbin
