// Varints of the binary BLK form: 7 bits a byte, least significant group first, bit 7 marking that more follow.
#pragma once

#include <ioSys/kor_genIo.h>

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
} // namespace blkbin
