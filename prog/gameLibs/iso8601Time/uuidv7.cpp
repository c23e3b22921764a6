// Version 7 UUIDs from the system clock and the system's random device.
#include <iso8601Time/uuidv7.h>

#include <chrono>
#include <random>

// Builds 16-byte time-ordered UUIDs and converts them to and from the 36-character hyphenated
// text, sharing one layout: hyphens before bytes 4, 6, 8 and 10. IDs made within the same
// millisecond have no defined order.
void uuidv7(uint8_t out[16])
{
  std::random_device rd("default");
  for (int i = 0; i < 16; i++) out[i] = uint8_t(rd());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  // Most significant byte first, so bytewise comparison follows time: 0x0123456789AB is stored as
  // 01 23 45 67 89 AB.
  for (int i = 0; i < 6; i++) out[i] = uint8_t(ms >> (8 * (5 - i)));
  // Keeps the low four random bits under version 7: 0xAB becomes 0x7B.
  out[6] = uint8_t((out[6] & 0x0F) | 0x70);
  out[8] = uint8_t((out[8] & 0x3F) | 0x80);
}

int uuidv7_snprintf(const uint8_t uuid[16], char *buffer, int size)
{
  // 32 digits and 4 hyphens need 37 bytes with the terminator; a smaller buffer stays untouched.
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

namespace
{
int hex_value(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
} // namespace

bool is_two_hex_digit(const char *p)
{
  return hex_value(p[0]) >= 0 && hex_value(p[1]) >= 0;
}

// Accepts either letter case and any version; out is written only after the whole text has parsed.
bool uuid7_from_string(const char *text, int length, uint8_t out[16])
{
  if (!text || length != 36) return false;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  uint8_t bytes[16];
  const char *p = text;
  for (int i = 0; i < 16; i++)
  {
    if (i == 4 || i == 6 || i == 8 || i == 10) p++;
    if (!is_two_hex_digit(p)) return false;
    bytes[i] = uint8_t(hex_value(p[0]) << 4 | hex_value(p[1]));
    p += 2;
  }
  for (int i = 0; i < 16; i++) out[i] = bytes[i];
  return true;
}
