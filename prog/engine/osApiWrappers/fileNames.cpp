// Splitting of "%mount/rest" names for the base-path walks.
#include "fileNames.h"

#include <osApiWrappers/kor_namedMounts.h>

SplitName split_named_mount(const char *name)
{
  SplitName s = {"", name};
  if (name[0] == '%') s.rest = kd_resolve_named_mount_in_path(name, &s.prefix);
  return s;
}
