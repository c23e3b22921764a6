// Temporary formatter: copies the format verbatim.
#include <util/kor_safeArg.h>

#include <cstdio>
#include <cstring>

int KorvoSafeArg::print_fmt(char *buf, int size, const char *fmt, const KorvoSafeArg *, int)
{
  if (size <= 0)
    return 0;
  snprintf(buf, size, "%s", fmt);
  return int(strnlen(buf, size));
}

int KorvoSafeArg::count_len(const char *fmt, const KorvoSafeArg *, int) { return int(strlen(fmt)); }

int KorvoSafeArg::fprint_fmt(void *file, const char *fmt, const KorvoSafeArg *, int)
{
  return fprintf((FILE *)file, "%s", fmt);
}
