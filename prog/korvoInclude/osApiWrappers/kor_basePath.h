// The ordered base paths that relative file names are tried against, slot 0 first.
#pragma once

enum
{
  KF_MAX_BASE_PATHS = 64
};

// A base path is a plain prefix ending in '/' (or empty: the name as given); the occupied slots are the leading ones.
extern const char *kf_base_path[KF_MAX_BASE_PATHS];
// Per slot: the base path is empty, or some mounted image's mount path begins with it.
extern bool kf_base_path_vrom_mounted[KF_MAX_BASE_PATHS];

// False for null, for a path already present (letter case ignored), for a full list or full text storage.
bool kd_add_base_path(const char *path, bool at_front = false);
// The removed entry's text (readable until the storage is next compacted), or null when none matched.
const char *kd_remove_base_path(const char *path);
void kd_clear_base_paths();
void kd_dump_base_paths();

// Iteration: start with *index = 0; null (and *index = 64) when no slot is left.
const char *kf_next_base_path(int *index);

void rebuild_basepath_vrom_mounted();
