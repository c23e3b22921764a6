// libFuzzer target: any bytes as base64 text, and as data encoded and decoded back.
#include "quietLog.h"
#include "zipSign.h"

#include <stdlib.h>
#include <string.h>

// Checks that decoding yields the predicted size for valid text and 0 for the rest, and that
// encoding then decoding returns the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const char *text = (const char *)data;
  std::vector<unsigned char> out(size + 4);
  size_t n = base64_decode(text, size, out.data(), out.size());
  if (base64_isvalid(text, size) ? n != base64_decoded_size(text, size) : n != 0) abort();

  // One more byte for the closing zero, which the returned length leaves out: 3 bytes give 4
  // characters in a buffer of 5.
  std::vector<char> encoded(base64_encoded_size(size) + 1);
  size_t e = base64_encode(data, size, encoded.data(), encoded.size());
  if (e != encoded.size() - 1 || encoded[e] != '\0') abort();
  if (size == 0) return 0;
  if (!base64_isvalid(encoded.data(), e)) abort();
  std::vector<unsigned char> back(size);
  if (base64_decode(encoded.data(), e, back.data(), back.size()) != size || memcmp(back.data(), data, size) != 0)
    abort();
  return 0;
}
