// libFuzzer target: the bytes up to the first zero are a pattern, the rest a text; compiling, matching and
// searching must neither crash nor report a match outside the text.
#include <sqstdrex.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const char *bytes = (const char *)data;
  const char *zero = (const char *)memchr(bytes, 0, size);
  std::string pattern(bytes, zero ? size_t(zero - bytes) : size);
  std::string text = zero ? std::string(zero + 1, bytes + size) : std::string();
  const SQChar *error = nullptr;
  SQRex *exp = sqstd_rex_compile(nullptr, pattern.c_str(), &error);
  if (!exp)
  {
    if (!error) abort();
    return 0;
  }
  const char *b = nullptr, *e = nullptr;
  const char *begin = text.data(), *end = text.data() + text.size();
  if (sqstd_rex_searchrange(exp, begin, end, &b, &e))
  {
    if (b < begin || e < b || e > end) abort();
    for (SQInteger g = 0; g < sqstd_rex_getsubexpcount(exp); g++)
    {
      SQRexMatch m;
      if (!sqstd_rex_getsubexp(exp, g, &m)) abort();
      if (m.begin && (m.begin < begin || m.len < 0 || m.begin + m.len > end)) abort();
    }
  }
  sqstd_rex_match(exp, text.c_str());
  sqstd_rex_free(exp);
  return 0;
}
