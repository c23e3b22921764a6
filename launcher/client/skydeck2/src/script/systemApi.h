// The process, resource and system functions of the script API that the shell and other natives use, and the
// process-wide values they keep.
#pragma once

#include <util/kor_string.h>

#include <cstdint>

// Set by setRunMinimizedToTray; nothing reads it on this platform.
extern bool background_tray;
// Whether the game is to be uninstalled; nothing sets it in this program.
extern bool uninstall_game;
// The calendar time (seconds) of the last completed download, files check or backgroundComplete; -1 before any.
extern int32_t complete_time;
// Stored by setEpicApi in argument order; nothing reads them on this platform.
extern String epic_app_name, epic_product_id, epic_sandbox_id, epic_deployment_id, epic_cli_id, epic_cli_secret;

// The graphics adapter: nothing fills it on this platform.
struct GpuInfo
{
  String name;
  uint32_t id = 0;
};
extern GpuInfo gpuInfo;

// False for an empty file; else the file, normalised and made absolute against the working folder, started by
// linux_shell_execute with params as its one argument. The folder and the flags are not used.
bool shell_execute(const char *file, const char *params, const char *folder, unsigned show, bool flag);

// The value of the first environment entry beginning "SteamAppId=": its leading decimal digits, saturated at
// 2147483647; 0 without digits or without such an entry.
int steam_app_id_from_env(char **env);

// The registry of other platforms: nothing to read or write here, so the writers fail and the readers give `def`.
bool reg_value_exists(int root, const char *key, const char *name);
bool set_reg_string(int root, const char *key, const char *name, const char *text);
bool set_reg_int(int root, const char *key, const char *name, int value);
bool set_reg_int64(int root, const char *key, const char *name, int64_t value);
bool delete_reg_value(int root, const char *key, const char *name);
const char *get_reg_string(int root, const char *key, const char *name, const char *def);
int get_reg_int(int root, const char *key, const char *name, int def);
int64_t get_reg_int64(int root, const char *key, const char *name, int64_t def);
