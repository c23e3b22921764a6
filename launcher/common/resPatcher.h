// Rebuilding the game's resource packs after an update from what the installed packs already hold.
#pragma once

#include <gameResPacks.h>

#include <cstdint>

// Not 0: the lookups log size and header differences.
extern int patch_update_game_resources_verbose;

// Rebuilds every pack of the new header image (`size` bytes at `data`) that differs from the installed one at
// root/mount (or under cache/mount), then replaces the installed header image root/mount/cache_fn. Returns the
// reuse percentage, 100 when there was nothing to patch, 0 when the installed image cannot be loaded (nothing
// done), -1 on failure or cancellation. A dry run counts the same and changes nothing.
int patch_update_game_resources_mem(const char *root, const char *cache, const void *data, int size, const char *mount,
                                    IGameResPatchProgressBar *progress, bool dry_run, const char *cache_fn,
                                    const char *res_list_fn);
// The same with the new header image read from a file of at most 128 MiB; -1 when it cannot be read.
int patch_update_game_resources(const char *root, const char *new_vromfs_fn, const char *mount,
                                IGameResPatchProgressBar *progress, bool dry_run, const char *cache_fn,
                                const char *res_list_fn);

// Copies n bytes from the current position of one file to the current position of another, in the kernel when
// both files allow it, else in pieces of at most 32768 bytes; false as soon as a read or a write moves fewer bytes
// than asked.
bool safe_copy_file_to_file(int src_fd, int dst_fd, int64_t n);
