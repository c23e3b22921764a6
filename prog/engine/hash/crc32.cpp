// CRC-32 of IEEE 802.3 through zlib's crc32, which keeps the register complemented between calls.
#include <hash/kor_crc32.h>

#include <zlib.h>

unsigned calc_crc32(const unsigned char *data, unsigned len, unsigned start)
{
  // zlib answers its initial value, not `start`, for a null buffer.
  if (len == 0) return ~start;
  return unsigned(crc32(~start & 0xffffffffu, data, len));
}

unsigned calc_crc32_continuous(const unsigned char *data, unsigned len, unsigned start)
{
  return ~calc_crc32(data, len, start);
}
