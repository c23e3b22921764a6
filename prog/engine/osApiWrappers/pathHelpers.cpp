// Path helpers: in-place case conversion through the C locale's mapping of the bytes below 128.
#include <osApiWrappers/kor_direct.h>

#include <cctype>

char *kd_strlwr(char *s)
{
  if (!s) return s;
  for (unsigned char *p = (unsigned char *)s; *p; p++)
    if (*p < 128) *p = (unsigned char)tolower(*p);
  return s;
}

char *kd_strupr(char *s)
{
  if (!s) return s;
  for (unsigned char *p = (unsigned char *)s; *p; p++)
    if (*p < 128) *p = (unsigned char)toupper(*p);
  return s;
}
