// Version 7 UUIDs from the system clock and the system's random device.
#include <iso8601Time/uuidv7.h>

#include <chrono>
#include <random>

void uuidv7(uint8_t out[16])
{
  std::random_device rd("default");
  for (int i = 0; i < 16; i++) out[i] = uint8_t(rd());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  for (int i = 0; i < 6; i++) out[i] = uint8_t(ms >> (8 * (5 - i)));
  out[6] = uint8_t((out[6] & 0x0F) | 0x70);
  out[8] = uint8_t((out[8] & 0x3F) | 0x80);
}

int uuidv7_snprintf(const uint8_t uuid[16], char *buffer, int size)
{
  if (size <= 36) return 0;
  static const char digits[] = "0123456789abcdef";
  char *o = buffer;
  for (int i = 0; i < 16; i++)
  {
    if (i == 4 || i == 6 || i == 8 || i == 10) *o++ = '-';
    *o++ = digits[uuid[i] >> 4];
    *o++ = digits[uuid[i] & 15];
  }
  *o = 0;
  return 36;
}
