// The engine's settings and game-parameter blocks, the settings loader with its platform patch, configuration and
// command-line overrides, and the merge policies and override syntax it is built from.
#pragma once

#include <eastl/fixed_function.h>
#include <util/kor_oaHashNameMap.h>

class DataBlock;

// The two process-wide blocks, built at static initialisation.
DataBlock *get_settings_blk();
DataBlock *get_game_params_blk();

// Makes kgs_get_settings and kgs_get_game_params return the two blocks. Destroying it empties both blocks, drops
// their shared read-only name maps and lets the BLK layer free the maps and dictionaries nothing uses any more.
class KorvoSettingsBlkHolder
{
public:
  KorvoSettingsBlkHolder();
  ~KorvoSettingsBlkHolder();
  KorvoSettingsBlkHolder(const KorvoSettingsBlkHolder &) = delete;
  KorvoSettingsBlkHolder &operator=(const KorvoSettingsBlkHolder &) = delete;
};

// Loads the game-parameter block tolerantly, keeping its flags; whether loading succeeded.
bool kgs_load_game_params_blk(const char *fname);

// Loads the configuration file (when given and present) and, with use_command_line, the "config" overrides of the
// command line, then calls kgs_load_settings_blk_ex.
void kgs_load_settings_blk(bool use_command_line = true, const char *settings_fname = nullptr,
                           const char *config_fname = nullptr, bool force_default = false,
                           bool keep_config_copy = false, bool load_tex_streaming = true);
// Loads the settings file (null: the settings' "__settings_blk_path", default "settings.blk") tolerantly, applies
// its texture-streaming file, at most one platform patch ("settings.<platform>.patch") and then the configuration
// with the overrides merged over it, records the file name and clears the tolerant flag.
void kgs_load_settings_blk_ex(const DataBlock &overrides, const char *settings_fname, const DataBlock &config,
                              bool force_default, bool keep_config_copy, bool load_tex_streaming);

// Applies a configuration block to the settings (or dest) under dest's "__allowedConfigOverrides" rules: in whole
// unless the configuration's "__allow_force_apply_all" is false (its excluded parameters removed from config
// itself first), else only the parameters the rules allow. force_default takes no part in the decision.
void kgs_apply_config_blk(DataBlock &config, bool force_default, bool keep_config_copy, bool preserve_order);
void kgs_apply_config_blk_ex(DataBlock &dest, DataBlock &config, bool force_default, bool keep_config_copy,
                             bool preserve_order);

namespace blkmerge
{
// Every parameter named in the source replaces all of that name in the destination, appended at its end.
struct OverrideAll
{
};
// Parameters of one name are matched in order, so the destination keeps their places; extra ones are appended and
// surplus ones removed.
struct PreserveOrder
{
};
} // namespace blkmerge

// Merges src into dest: children first (a name new to dest adds a child per source child, a known one merges into
// dest's first), then the parameters by the policy.
void merge_data_block(DataBlock &dest, const DataBlock &src, const blkmerge::OverrideAll &policy);
void merge_data_block(DataBlock &dest, const DataBlock &src, const blkmerge::PreserveOrder &policy);
void merge_data_block_and_save_order(DataBlock &dest, const DataBlock &src);

// Copies parameter index of src into dest under name (null: its own): with overwrite through the setter by name,
// else appended; what the setter or adder returns.
int addOverrideParam(DataBlock &dest, const DataBlock &src, int index, bool overwrite, const char *name = nullptr);
// Copies the parameters of src that rules allows (by name, or all with "__allow_all_params"), except those its
// "__exclude_allow" block names, and recurses into the children that have rules.
void copy_blk_params(DataBlock &dest, const DataBlock &src, const DataBlock &rules);
// Removes from config every parameter that the rules' "__exclude_allow" block names, recursing into the children
// that have rules.
void remove_disallowed_params(DataBlock &config, const DataBlock &rules);

using SettingsNameMap = OAHashNameMap<false, DefaultOAHasher<false, unsigned int>>;
// Takes an override text, true to apply it.
using OverrideFilter = eastl::fixed_function<16, bool(const char *)>;

// Adds the names of changed (such as "graphics/vsync") to the names protected for the rest of the run, and returns
// a filter that refuses overrides of any protected name.
OverrideFilter gen_default_override_filter(const SettingsNameMap *changed);
// Applies one override "block/sub/name:type=value": the blocks are made as needed and every parameter of that name
// is replaced by the new one. Logged, and a text that does not parse changes no parameter.
void kgs_apply_command_line_arg_to_blk(DataBlock &dest, const char *arg, const char *source_name);
// Applies every "config" option of the command line that holds '=' and that the filter (when given) accepts.
void kgs_apply_command_line_to_config(DataBlock &dest, const OverrideFilter &filter = nullptr);
