// Formatting over either typed arguments or a C variable-argument list.
#include "mixedFormat.h"

#include <util/kor_safeArg.h>

#include <cstdarg>
#include <cstdio>

// Formats into the caller's buffer by one of two routes, typed arguments or a C argument list,
// picked by the sign of `count`.
int mixed_format(char *buf, int size, const char *fmt, const void *args, int count)
{
  if (size <= 0) return 0;
  if (count >= 0) return KorvoSafeArg::print_fmt(buf, size, fmt, static_cast<const KorvoSafeArg *>(args), count);

  va_list ap;
  va_copy(ap, *static_cast<va_list *>(const_cast<void *>(args)));
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (n < 0)
  {
    buf[0] = 0;
    return 0;
  }
  // vsnprintf returns the length of the uncut text, so a 20-character message with size 8 gives 20
  // here, while 7 characters were stored.
  return n < size ? n : size - 1;
}

int mixed_format_length(const char *fmt, const void *args, int count)
{
  if (count >= 0) return KorvoSafeArg::count_len(fmt, static_cast<const KorvoSafeArg *>(args), count);

  va_list ap;
  va_copy(ap, *static_cast<va_list *>(const_cast<void *>(args)));
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  return n < 0 ? 0 : n;
}
