// The settings and game-parameter blocks, their holder, and the settings loader with its texture-streaming file,
// platform patch and configuration.
#include <startup/kor_settings.h>

#include "settingsPatch.h"

#include <debug/kor_fatal.h>
#include <debug/kor_kernelHooks.h>
#include <debug/kor_log.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_files.h>
#include <osApiWrappers/kor_platform.h>
#include <util/kor_string.h>

#include <string.h>
#include <strings.h>

namespace
{
// Owns the global settings and game-parameter blocks and fills them from files. A settings load
// runs in layers, each able to override the one before: the settings file, its texture-streaming
// block, the first platform patch that opens, then the configuration with command-line overrides
// merged on top. The configuration passes through the rules held in the destination block itself,
// so those rules have to be loaded before it is applied. Other code reaches the blocks through
// hooks that the holder's constructor installs.
DataBlock stg(tmpmem), gameParams(tmpmem);

const char *console_model_suffix(int model)
{
  switch (model)
  {
  case 2:
    return "ps4Pro";
  case 5:
    return "xboxOneX";
  case 7:
    return "xboxScarlettX";
  case 9:
    return "ps5Pro";
  default:
    return nullptr;
  }
}

bool is_patch_id(const char *id)
{
  // An empty id is refused too, as it would leave a patch name without its middle part.
  if (!*id) return false;
  for (const char *p = id; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_')) return false;
  return true;
}

void append_bounded(char (&buf)[516], const char *text)
{
  size_t used = strlen(buf);
  // Room is what is left after the present text and the terminator: with 500 characters in buf, at
  // most 15 more are copied and the rest is dropped.
  size_t n = strnlen(text, sizeof(buf) - 1 - used);
  memcpy(buf + used, text, n);
  buf[used + n] = 0;
}

bool has_string(const DataBlock &blk, const char *name)
{
  int i = blk.findParam(blk.getNameId(name));
  return i >= 0 && blk.getParamType(uint32_t(i)) == DataBlock::TYPE_STRING;
}

// The settings' texture-streaming block, replaced by the named file's or at least made present.
void apply_tex_streaming(bool load_tex_streaming)
{
  if (!has_string(stg, "texStreamingFile")) return;
  if (!load_tex_streaming)
  {
    // Only makes sure the block exists; the texStreamingFile parameter stays, so the file is still
    // named in the settings.
    stg.addBlock("texStreaming");
    return;
  }
  String file(stg.getStr("texStreamingFile"));
  DataBlock loaded;
  if (!loaded.load(file.str()))
  {
    KOR_FATAL("failed to load texStreamingFile=%s", file.str());
    return;
  }
  int id = loaded.getNameId("texStreaming");
  // The id is checked first because a name unknown to the loaded block has a negative id, which
  // must not be used for the lookup.
  const DataBlock *block = id >= 0 ? loaded.getBlockByName(id, -1, false) : nullptr;
  if (!block)
  {
    KOR_FATAL("failed to get %s block in texStreamingFile=%s", "texStreaming", file.str());
    return;
  }
  DataBlock *settings = kgs_get_settings();
  if (!settings) settings = &stg;
  // The old block goes only after the file has loaded and its block was found, so a failure above
  // leaves the settings as they were.
  settings->removeBlock("texStreaming");
  settings->removeParam("texStreamingFile");
  settings->addNewBlock(block, "texStreaming");
}

// Applies the first patch file that opens.
void apply_platform_patch(const char *fname)
{
  DataBlock fromCommandLine;
  // The options are read here directly, since the command line is merged into the settings only
  // after the patch.
  kgs_apply_command_line_to_config(fromCommandLine, nullptr);
  const char *id = fromCommandLine.getStr("usePlatformPatch", get_platform_string_id());
  char candidates[2][516];
  int count = settings_patch_candidates(fname, id, int(get_console_model()), candidates);
  for (int i = 0; i < count; i++)
  {
    file_ptr_t fp = kf_open(candidates[i], KF_READ | KF_QUIET_MISSING);
    if (!fp) continue;
    int64_t len = kf_length(fp);
    bool ok = false;
    // Leaves room for the three bytes added below while the size still fits an int.
    if (len >= 0 && len < INT32_MAX - 3)
    {
      kor::Vector<char> buf(tmpmem);
      buf.resize(size_t(len) + 3);
      int got = len ? kf_read(fp, buf.data(), int(len)) : 0;
      if (got == len)
      {
        buf[len] = '\n', buf[len + 1] = '\n', buf[len + 2] = 0;
        // The span takes in the two line feeds but not the final zero, hence length plus 2. An
        // empty file is thus parsed as two line feeds.
        ok = dblk::load_text(stg, kor::Span<const char>(buf.data(), size_t(len) + 2), dblk::ReadFlags(), ".patch");
      }
    }
    kf_close(fp);
    logdbg("%s: patching with %s: %d", "kgs_load_settings_blk", candidates[i], ok ? 1 : 0);
    // The first file that opens ends the search, even when reading or parsing it failed; the
    // platform's patch is then not tried.
    return;
  }
}
} // namespace

int settings_patch_candidates(const char *settings_fname, const char *platform_id, int console_model,
                              char (&out)[2][516])
{
  char base[516] = "";
  append_bounded(base, settings_fname);
  char *ext = strrchr(base, '.');
  // Cuts after the dot, so "settings.blk" becomes "settings." and the id can follow directly. The
  // extension is matched without regard to case.
  if (ext && strcasecmp(ext, ".blk") == 0) ext[1] = 0;

  // The id becomes part of a file name: a separator or ".." in it would reach other files.
  if (!platform_id || !is_patch_id(platform_id))
  {
    logerr("usePlatformPatch '%s' refused: a patch name holds only letters, digits and '_'",
           platform_id ? platform_id : "");
    platform_id = get_platform_string_id();
  }
  const char *model = console_model_suffix(console_model);
  int n = 0;
  for (const char *id : {model ? model : platform_id, platform_id})
  {
    strcpy(out[n], base);
    append_bounded(out[n], id);
    append_bounded(out[n], ".patch");
    // Without a console model both rounds build the same name; the second is then not counted and
    // the result is 1.
    if (n == 0 || strcmp(out[0], out[1]) != 0) n++;
  }
  return n;
}

DataBlock *get_settings_blk()
{
  return &stg;
}

DataBlock *get_game_params_blk()
{
  return &gameParams;
}

KorvoSettingsBlkHolder::KorvoSettingsBlkHolder()
{
  kgs_get_settings = &get_settings_blk;
  kgs_get_game_params = &get_game_params_blk;
}

KorvoSettingsBlkHolder::~KorvoSettingsBlkHolder()
{
  // The blocks let go of their name maps before the discards below, which drop only what is
  // unused.
  stg.resetAndReleaseRoNameMap();
  gameParams.resetAndReleaseRoNameMap();
  dblk::discard_unused_shared_name_maps();
  dblk::discard_unused_blk_ddict();
}

bool kgs_load_game_params_blk(const char *fname)
{
  return dblk::load(gameParams, fname, dblk::READ_TOLERANT | dblk::READ_KEEP_FLAGS);
}

void kgs_load_settings_blk(bool use_command_line, const char *settings_fname, const char *config_fname,
                           bool force_default, bool keep_config_copy, bool load_tex_streaming)
{
  DataBlock config;
  if (config_fname && kd_file_exist(config_fname)) dblk::load(config, config_fname, dblk::READ_TOLERANT);
  DataBlock overrides;
  if (use_command_line) kgs_apply_command_line_to_config(overrides, nullptr);
  kgs_load_settings_blk_ex(overrides, settings_fname, config, force_default, keep_config_copy, load_tex_streaming);
}

void kgs_load_settings_blk_ex(const DataBlock &overrides, const char *settings_fname, const DataBlock &config,
                              bool force_default, bool keep_config_copy, bool load_tex_streaming)
{
  // Copied into a String of its own, because the name may come from stg, which the next line
  // reloads.
  String fname(settings_fname ? settings_fname : stg.getStr("__settings_blk_path", "settings.blk"));
  dblk::load(stg, fname.str(), dblk::READ_TOLERANT);
  apply_tex_streaming(load_tex_streaming);
  apply_platform_patch(fname.str());

  if (config.paramCount() || config.blockCount() || overrides.paramCount() || overrides.blockCount())
  {
    // A merged copy, config first and overrides on top, so the command line wins; exclusions
    // applied later strip this copy and not the caller's blocks.
    DataBlock result;
    result.setFrom(&config);
    merge_data_block(result, overrides, blkmerge::OverrideAll());
    if (result.paramCount() || result.blockCount())
      kgs_apply_config_blk_ex(stg, result, force_default, keep_config_copy, false);
  }
  // Stored after the layers above, so that a later load without a file name finds the same file
  // again.
  stg.setStr("__settings_blk_path", fname.str());
  dblk::clr_flag(stg, dblk::READ_TOLERANT);
}

void kgs_apply_config_blk(DataBlock &config, bool force_default, bool keep_config_copy, bool preserve_order)
{
  kgs_apply_config_blk_ex(stg, config, force_default, keep_config_copy, preserve_order);
}

void kgs_apply_config_blk_ex(DataBlock &dest, DataBlock &config, bool, bool keep_config_copy, bool preserve_order)
{
  // Taken before the rules strip anything, so the copy holds the configuration as it was passed
  // in; an earlier copy is replaced.
  if (keep_config_copy)
    if (DataBlock *copy = dest.addBlock("originalConfigBlk")) copy->setFrom(&config);
  int rulesId = dest.getNameId("__allowedConfigOverrides");
  const DataBlock *rules = rulesId >= 0 ? dest.getBlockByName(rulesId, -1, false) : nullptr;
  // With this set to no, only parameters the rules permit are copied, and without rules nothing
  // is.
  if (!config.getBool("__allow_force_apply_all", true))
  {
    if (rules) copy_blk_params(dest, config, *rules);
    return;
  }
  // This removes parameters from the caller's config itself, not just from what gets merged.
  if (rules && !config.getBool("__ignore_override_excludes", false)) remove_disallowed_params(config, *rules);
  if (preserve_order)
    merge_data_block_and_save_order(dest, config);
  else
    merge_data_block(dest, config, blkmerge::OverrideAll());
}
