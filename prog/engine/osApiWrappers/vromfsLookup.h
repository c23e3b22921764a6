// The file layer's view of the mounted read-only images: one entry lookup, its release, the mount-path test and
// the walk over every mounted image's names.
#pragma once

#include <generic/kor_span.h>

#include <cstdint>
#include <type_traits>

struct VirtualRomFsData;

// What a lookup found: the entry's bytes in memory, or its place inside the image's pack file.
struct VromfsHit
{
  VirtualRomFsData *vrom = nullptr;
  // In-memory content; null when the entry lives in a pack file.
  const char *data = nullptr;
  // The entry's offset inside the pack file (pack images only).
  int64_t packOffset = 0;
  int size = 0;
  // The pack file's path; null for images held in memory.
  const char *packPath = nullptr;
  // The pack's entries are backed by other images and cannot be read through a pack file.
  bool backed = false;
  // The image wants to be consulted before real files.
  bool firstPriority = true;
  int64_t mtime = -1;
};

enum class VromfsLookup
{
  // Through the base paths, as vromfs_get_file_data does; pack entries are found.
  BASE_PATHS,
  // The name as given, as vromfs_get_file_data_one does without an image result; pack entries are not found.
  ONE_NAME,
};

// True when the name is found; the caller then holds a shared hold on the image table and must call
// vromfs_release_hit() once it no longer needs the entry.
bool vromfs_find_file(const char *name, VromfsLookup how, VromfsHit &hit);
void vromfs_release_hit();
// True when some mounted image has a non-empty mount path that begins with `base_path`; takes the table's
// exclusive side, which the mounting thread may already hold.
bool vromfs_mount_path_begins_with(const char *base_path);

// One mounted image as the folder listings read it.
struct VromfsNames
{
  // Normalised and lower-case; null when the image has none.
  const char *mountPath;
  // The image's sorted lower-case names.
  kor::Span<const char *const> names;
};

// Calls visit(ctx, image) for each mounted image in slot order, all under one shared hold of the image table.
void vromfs_for_each_image(void (*visit)(void *ctx, const VromfsNames &image), void *ctx);

template <typename F> void vromfs_for_each_image(F &&visit)
{
  using V = std::remove_reference_t<F>;
  vromfs_for_each_image([](void *ctx, const VromfsNames &image) { (*static_cast<V *>(ctx))(image); }, (void *)&visit);
}
