// Glob matching of names against masks with "*" and "?".
#include <osApiWrappers/kor_wildcard.h>

// Walks mask and name together. On a mismatch after a "*", the mask past that star is tried again one byte further
// into the name. Returning to the latest star alone is enough: any split an earlier star could still try is covered
// by the latest star taking more bytes. So a match costs at most len(mask) * len(name) steps, with no recursion.
int wildcardfit(const char *mask, const char *name)
{
  const char *afterStar = nullptr; // the mask just past the last star seen
  const char *starName = nullptr;  // the name position where that star's run ends for now
  while (*name)
  {
    if (*mask == '*')
    {
      afterStar = ++mask;
      starName = name;
    }
    else if (*mask && (*mask == '?' || *mask == *name))
    {
      mask++;
      name++;
    }
    else if (afterStar)
    {
      mask = afterStar;
      name = ++starName;
    }
    else
      return 0;
  }
  while (*mask == '*') mask++;
  return *mask == 0;
}
