// Command-line overrides of settings: "config" options such as "graphics/vsync:b=yes" and the default filter that
// protects names changed elsewhere.
#include <startup/kor_settings.h>

#include <debug/kor_log.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <startup/kor_argv.h>

#include <string.h>

namespace
{
// An override text cut to 255 characters, as the override buffers hold it.
void copy_cut(char (&buf)[256], const char *text)
{
  strncpy(buf, text, sizeof(buf) - 1);
  buf[sizeof(buf) - 1] = 0;
}
} // namespace

OverrideFilter gen_default_override_filter(const SettingsNameMap *changed)
{
  static SettingsNameMap accumulatedChangedSettings;
  if (changed)
    for (int i = 0; i < changed->nameCount(); i++) accumulatedChangedSettings.addNameId(changed->getName(i));
  const SettingsNameMap *names = &accumulatedChangedSettings;
  return [names](const char *text)
  {
    if (!names->nameCount()) return true;
    char buf[256];
    copy_cut(buf, text);
    char *colon = strchr(buf, ':');
    if (!colon) return true;
    *colon = 0;
    return names->getNameId(buf) < 0;
  };
}

void kgs_apply_command_line_arg_to_blk(DataBlock &dest, const char *arg, const char *source_name)
{
  char buf[256];
  copy_cut(buf, arg);
  char *eq = strchr(buf, '=');
  if (eq) *eq = 0;

  // The pieces before '=' parted by '/' (empty ones skipped): block names, then the parameter's.
  char *pieces[128];
  int count = 0;
  for (char *piece = buf; count < 128;)
  {
    char *slash = strchr(piece, '/');
    if (slash) *slash = 0;
    if (*piece) pieces[count++] = piece;
    if (!slash) break;
    piece = slash + 1;
  }
  if (eq) *eq = '=';

  // Parsed before any block is made, so that an override that does not parse changes nothing.
  DataBlock parsed;
  const char *last = count ? pieces[count - 1] : nullptr;
  if (!last || !dblk::load_text(parsed, kor::Span<const char>(last, strlen(last)), dblk::READ_TOLERANT))
  {
    logwarn("can't apply '%s' to '%s'", arg, source_name);
    return;
  }
  DataBlock *target = &dest;
  for (int i = 0; i + 1 < count && target; i++) target = target->addBlock(pieces[i]);
  if (!target)
  {
    logwarn("can't apply '%s' to '%s'", arg, source_name);
    return;
  }
  merge_data_block(*target, parsed, blkmerge::OverrideAll());
  logdbg("applied '%s' to '%s'", arg, source_name);
}

void kgs_apply_command_line_to_config(DataBlock &dest, const OverrideFilter &filter)
{
  int it = 0;
  while (const char *value = kgs_get_argv("config", it, nullptr))
    if (strchr(value, '=') && (!filter || filter(value))) kgs_apply_command_line_arg_to_blk(dest, value, "config");
}
