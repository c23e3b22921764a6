// The C base64 helpers of the zip-pack signature comment (RFC 4648 standard alphabet with padding).
#include "zipSign.h"

#include <array>

namespace
{
// Converts bytes to padded base64 text and back, in buffers the caller supplies. Encoding indexes
// this alphabet with six-bit groups, and decoding looks characters up in a table derived from the
// same alphabet, so both directions agree. Encode and decode first compute the exact size and
// return 0, writing nothing, when the capacity is smaller. Decoding also validates the whole text
// before it writes.
const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Real values stop at 63, so this marker can't be mistaken for one.
const unsigned char BAD = 0x80;

constexpr std::array<unsigned char, 256> makeDecodeTable()
{
  std::array<unsigned char, 256> t{};
  for (unsigned char &c : t) c = BAD;
  for (int i = 0; i < 64; i++) t[(unsigned char)ALPHABET[i]] = (unsigned char)i;
  return t;
}
} // namespace

const std::array<unsigned char, 256> base64_decode_table = makeDecodeTable();

size_t base64_encoded_size(size_t n)
{
  // Rounds up to whole groups: 3 bytes need 4 characters, 4 bytes need 8, and none need 0.
  return 4 * ((n + 2) / 3);
}

size_t base64_encode(const unsigned char *data, size_t n, char *out, size_t capacity)
{
  size_t need = base64_encoded_size(n);
  if (capacity < need) return 0;
  char *o = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4)
  {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    o[0] = ALPHABET[v >> 18];
    o[1] = ALPHABET[(v >> 12) & 63];
    o[2] = ALPHABET[(v >> 6) & 63];
    o[3] = ALPHABET[v & 63];
  }
  // One or two bytes remain. A lone 0x4D gives indexes 19 and 16, so "TQ==".
  if (i < n)
  {
    uint32_t v = uint32_t(data[i]) << 16 | (i + 1 < n ? uint32_t(data[i + 1]) << 8 : 0);
    o[0] = ALPHABET[v >> 18];
    o[1] = ALPHABET[(v >> 12) & 63];
    o[2] = i + 1 < n ? ALPHABET[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  // The terminator is optional: a buffer of exactly the returned size gets none.
  if (capacity > need) out[need] = '\0';
  return need;
}

size_t base64_decoded_size(const char *text, size_t length)
{
  if (length == 0 || length % 4 != 0) return 0;
  size_t n = length / 4 * 3;
  if (text[length - 1] == '=') n--;
  if (text[length - 2] == '=') n--;
  return n;
}

bool base64_isvalid(const char *text, size_t length)
{
  if (length == 0 || length % 4 != 0) return false;
  for (size_t i = 0; i < length; i++)
  {
    unsigned char c = (unsigned char)text[i];
    if (base64_decode_table[c] != BAD) continue;
    // Padding may only fill the last two places, and "=" in the first of them requires another
    // after it.
    if (c != '=' || i < length - 2) return false;
    if (i == length - 2 && text[length - 1] != '=') return false;
  }
  return true;
}

size_t base64_decode(const char *text, size_t length, unsigned char *out, size_t capacity)
{
  // Text outside the alphabet decodes to nothing rather than to bytes of the marker value.
  if (!base64_isvalid(text, length)) return 0;
  size_t need = base64_decoded_size(text, length);
  if (capacity < need) return 0;
  size_t w = 0;
  for (size_t i = 0; i < length; i += 4)
  {
    uint32_t v = 0;
    int chars = 0;
    for (int k = 0; k < 4; k++)
    {
      unsigned char d = base64_decode_table[(unsigned char)text[i + k]];
      if (d == BAD) break; // "=" padding, only at the end
      v |= uint32_t(d) << (18 - 6 * k);
      chars++;
    }
    // n characters carry n - 1 whole bytes: "TQ==" has two, so only 0x4D comes out.
    for (int k = 0; k < chars - 1; k++) out[w++] = (unsigned char)(v >> (16 - 8 * k));
  }
  return w;
}
