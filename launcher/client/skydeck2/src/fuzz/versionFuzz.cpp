// libFuzzer target: any bytes as up to three version texts split at zero bytes, as the version answers are
// compared with the installed one. The comparison is an order: every text equals itself, swapping the two sides
// swaps the sign, and it is transitive.
#include <script/serviceRequests.h>

#include <stdlib.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::vector<std::string> texts(1);
  for (size_t i = 0; i < size && texts.size() <= 3; i++)
    if (data[i] == 0)
      texts.emplace_back();
    else
      texts.back() += char(data[i]);
  texts.resize(3);
  const char *a = texts[0].c_str(), *b = texts[1].c_str(), *c = texts[2].c_str();
  const int ab = compareStrVersion(a, b), bc = compareStrVersion(b, c), ac = compareStrVersion(a, c);
  if (ab < -1 || ab > 1 || compareStrVersion(a, a) != 0 || compareStrVersion(b, a) != -ab) abort();
  if (compareStrVersion(nullptr, a) != compareStrVersion("", a)) abort();
  if (ab == bc && ab != 0 && ac != ab) abort();
  if (ab == 0 && bc == 0 && ac != 0) abort();
  if ((ab == 0) != (bc == 0) && ac != ab + bc) abort(); // one step equal: the other step's order

  return 0;
}
