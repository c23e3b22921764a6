// Image lookups of the file layer. No image table is built yet: every name is answered "not found" and no image is
// listed.
#include "vromfsLookup.h"

bool vromfs_find_file(const char *, VromfsLookup, VromfsHit &)
{
  return false;
}

void vromfs_release_hit() {}

bool vromfs_mount_path_begins_with(const char *)
{
  return false;
}

void vromfs_for_each_image(void (*)(void *, const VromfsNames &), void *) {}
