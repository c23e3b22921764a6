// Base64 encoding and decoding into the codec's own buffer.
#include <util/kor_base64.h>

#include <debug/kor_log.h>
#include <memory/kor_memBase.h>
#include <util/kor_string.h>

#include <climits>
#include <cstring>

// Holds one Base64 text in a buffer owned by the object, filled by assignment or by encoding and
// read by the decoders. The buffer grows but does not shrink, so repeated use saves allocations.
// The URL-safe forms are built on the plain ones by exchanging two characters in place.
static constexpr char sixtet_to_base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each alphabet character; -1 for every other byte.
struct SixtetTable
{
  signed char v[256];
  constexpr SixtetTable() : v()
  {
    for (int i = 0; i < 256; i++) v[i] = -1;
    for (int i = 0; i < 64; i++) v[(unsigned char)sixtet_to_base64[i]] = (signed char)i;
  }
};
static constexpr SixtetTable base64_to_sixtet;

Base64::~Base64()
{
  memfree_anywhere(buf);
}

// Growing discards the old contents, so callers must refill the buffer. A refused size leaves
// buffer and capacity as they were.
bool Base64::reserve(long long n)
{
  if (n > INT_MAX)
  {
    logerr("Base64: %lld bytes are too many", n);
    return false;
  }
  if (n <= capacity) return true;
  memfree_anywhere(buf);
  buf = (char *)memalloc(size_t(n));
  capacity = int(n);
  return true;
}

Base64 &Base64::operator=(const char *text)
{
  size_t n = text ? strlen(text) : 0;
  if (!reserve((long long)n + 1)) return *this;
  memcpy(buf, text ? text : "", n + 1);
  len = int(n);
  return *this;
}

void Base64::encode(const unsigned char *data, int size)
{
  if (size < 0) size = 0;
  // The estimate is a little generous: 3 bytes reserve 10 characters for the 5 needed with the
  // terminator. The long long arithmetic keeps large sizes from overflowing.
  if (!reserve((4LL * size + 12) / 3 + 2)) return;
  char *o = buf;
  int i = 0;
  for (; i + 3 <= size; i += 3)
  {
    // "foo" is 66 6f 6f in hex and splits into 25, 38, 61, 47, giving "Zm9v".
    unsigned b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
    *o++ = sixtet_to_base64[b0 >> 2];
    *o++ = sixtet_to_base64[(b0 & 3) << 4 | b1 >> 4];
    *o++ = sixtet_to_base64[(b1 & 15) << 2 | b2 >> 6];
    *o++ = sixtet_to_base64[b2 & 63];
  }
  if (size - i == 2)
  {
    unsigned b0 = data[i], b1 = data[i + 1];
    *o++ = sixtet_to_base64[b0 >> 2];
    *o++ = sixtet_to_base64[(b0 & 3) << 4 | b1 >> 4];
    *o++ = sixtet_to_base64[(b1 & 15) << 2];
    *o++ = '=';
  }
  else if (size - i == 1)
  {
    unsigned b0 = data[i];
    *o++ = sixtet_to_base64[b0 >> 2];
    *o++ = sixtet_to_base64[(b0 & 3) << 4];
    *o++ = '=';
    *o++ = '=';
  }
  *o = 0;
  len = int(o - buf);
}

void Base64::encode_urlsafe(const unsigned char *data, int size)
{
  encode(data, size);
  if (!buf) return;
  while (len > 0 && buf[len - 1] == '=') buf[--len] = 0;
  for (int i = 0; i < len; i++)
    if (buf[i] == '+')
      buf[i] = '-';
    else if (buf[i] == '/')
      buf[i] = '_';
}

// An upper bound for decode, since blanks inside the text count too: "YWI\n" gives 3 although only
// 2 bytes come out.
int Base64::decodeLength() const
{
  int n = len;
  while (n > 0 && buf[n - 1] == '=') n--;
  return int((long long)n * 3 / 4);
}

// Needs decodeLength() bytes at out. Returns the number written, or -1 at an invalid character,
// when earlier groups have already been stored.
int Base64::decode(unsigned char *out) const
{
  if (!buf || !len || buf[0] == '=') return 0;
  unsigned char *o = out;
  unsigned group[4];
  int k = 0;
  for (const char *p = buf; *p && *p != '='; p++)
  {
    if (*p == ' ' || *p == '\n') continue;
    int s = base64_to_sixtet.v[(unsigned char)*p];
    if (s < 0)
    {
      logerr("Base64: invalid character 0x%02x at %d", (unsigned char)*p, int(p - buf));
      return -1;
    }
    group[k++] = unsigned(s);
    if (k < 4) continue;
    *o++ = (unsigned char)(group[0] << 2 | group[1] >> 4);
    *o++ = (unsigned char)(group[1] << 4 | group[2] >> 2);
    *o++ = (unsigned char)(group[2] << 6 | group[3]);
    k = 0;
  }
  // Unpadded endings work too: two leftover digits give one byte, three give two, and a single
  // digit is dropped.
  if (k >= 2) *o++ = (unsigned char)(group[0] << 2 | group[1] >> 4);
  if (k >= 3) *o++ = (unsigned char)(group[1] << 4 | group[2] >> 2);
  return int(o - out);
}

bool Base64::decode(String &out) const
{
  // Emptied first, so a failed decode does not leave the old text behind.
  out.setStr(nullptr);
  int expected = decodeLength();
  if (expected <= 0) return true;
  unsigned char *bytes = (unsigned char *)memalloc(size_t(expected) + 1);
  int n = decode(bytes);
  if (n > 0) out.append((const char *)bytes, n);
  memfree_anywhere(bytes);
  return n >= 0;
}

// Rewrites the stored text to the plain alphabet, so text() differs afterwards.
bool Base64::decode_urlsafe(String &out)
{
  for (int i = 0; i < len; i++)
    if (buf[i] == '-')
      buf[i] = '+';
    else if (buf[i] == '_')
      buf[i] = '/';
  return decode(out);
}
