// Named mounts: "%name/rest" file names resolved through a process-wide registry of folders.
#pragma once

class String;

enum
{
  MAX_MOUNT_NAME_LEN = 64
};

// Registers, replaces or (null folder) removes a mount; one leading '%' of the name is ignored.
void kd_set_named_mount_path(const char *mount_name, const char *folder);
// The folder of the mount named by the first `len` characters (all of them for len < 0); null when not registered.
const char *kd_get_named_mount_path(const char *mount_name, int len = -1);
// True for null, for paths without a leading '%', and for paths that start with a registered mount.
bool kd_check_named_mount_in_path_valid(const char *path);
// Splits "%name/rest" into the mount's folder (through `folder`) and the rest (returned), so that both joined form a
// path; an unknown mount is logged and the path comes back unchanged with an empty folder.
const char *kd_resolve_named_mount_in_path(const char *path, const char **folder);
// Folder and rest joined into `out`; false (out untouched) when the path names no registered mount.
bool kd_resolve_named_mount(String &out, const char *path);
// The name of a mount whose folder begins the path; null when none.
const char *kd_get_named_mount_by_path(const char *path);
void kd_dump_named_mounts();
