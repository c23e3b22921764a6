// The length of a message from typed arguments or from a C variable-argument list.
#include "messageLength.h"

#include <util/kor_safeArg.h>

#include <climits>
#include <cstdarg>
#include <cstdio>

int mixed_format_length(const char *fmt, const void *args, int count)
{
  if (count >= 0)
  {
    int n = KorvoSafeArg::count_len(fmt, static_cast<const KorvoSafeArg *>(args), count);
    return n < 0 ? INT_MAX : n;
  }
  va_list ap;
  va_copy(ap, *static_cast<va_list *>(const_cast<void *>(args)));
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  return n < 0 ? 0 : n;
}
