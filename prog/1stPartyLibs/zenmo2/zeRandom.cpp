// Random bytes through OpenSSL's generator.
#include "zeRandom.h"

#include <climits>
#include <openssl/rand.h>

// Fills buffers with random bytes from OpenSSL and builds random names on top; a failed source
// shows as false or as an empty string.
bool ze_random_bytes(void *buf, size_t n)
{
  // RAND_bytes takes an int length, so a larger size is refused before the cast could cut it; 1 is
  // its success value.
  return n <= size_t(INT_MAX) && RAND_bytes(static_cast<unsigned char *>(buf), int(n)) == 1;
}

std::string ze_random_letters(size_t n)
{
  std::string letters(n, 0);
  if (!ze_random_bytes(letters.data(), n)) return std::string();
  // The cast keeps bytes of 128 and above from counting as negative: byte 200 gives 200 % 26 = 18,
  // the letter 's'.
  for (char &c : letters) c = char('a' + (unsigned char)c % 26);
  return letters;
}
