// Process-wide hooks and switches of the engine kernel, with their harmless defaults.
#pragma once

class DataBlock;

// Getters of the settings and game-parameter blocks; the defaults return null.
extern DataBlock *(*kgs_get_settings)();
extern DataBlock *(*kgs_get_game_params)();
DataBlock *default_get_settings();
DataBlock *default_get_game_params();

extern void (*kgs_on_memory_leak_detected_handler)();

// Whether the application is active (true at start).
extern bool kgs_app_active;
// No interactive reports: set by the "quiet" option.
extern bool kgs_execute_quiet;
