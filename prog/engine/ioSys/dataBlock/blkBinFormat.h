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

// Decodes a varint of at most maxBytes bytes that is known to lie in memory, as read_varint does.
template <int maxBytes> inline uint32_t decode_varint(const uint8_t *&p)
{
  uint32_t v = 0;
  for (int i = 0; i < maxBytes; i++)
  {
    const uint8_t b = p[i];
    v |= uint32_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80))
    {
      p += i + 1;
      return v;
    }
  }
  p += maxBytes;
  return v;
}

// Reads varints through a window filled in large reads that never go past the caller's data: a fill takes the byte
// needed now and at most the `ahead` bytes that the caller says are still certain to follow it.
class VarintWindow
{
public:
  static constexpr uint32_t CAPACITY = 16384;
  static constexpr uint32_t MAX_RECORD = 16; // a block record: varints of 5, 3, 3 and 5 bytes at most

  explicit VarintWindow(IGenLoad &crd) : crd(crd) {}

  void setAhead(uint64_t bytes) { ahead = bytes; }
  uint32_t available() const { return end - pos; }
  // Decoding straight from the window: the caller takes no more than available() bytes from here.
  const uint8_t *cursor() const { return buf + pos; }
  void consume(const uint8_t *p) { pos = uint32_t(p - buf); }

  template <int maxBytes> uint32_t varint()
  {
    uint32_t v = 0;
    for (int i = 0; i < maxBytes; i++)
    {
      if (pos == end) fill();
      uint8_t b = buf[pos++];
      v |= uint32_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    return v;
  }

private:
  void fill()
  {
    uint32_t n = ahead < CAPACITY - 1 ? uint32_t(ahead) + 1 : CAPACITY;
    crd.read(buf, int(n));
    pos = 0;
    end = n;
  }

  IGenLoad &crd;
  uint64_t ahead = 0;
  uint32_t pos = 0, end = 0;
  uint8_t buf[CAPACITY];
};
} // namespace blkbin
