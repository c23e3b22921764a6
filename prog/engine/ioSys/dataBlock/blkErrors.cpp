// BLK error reporting: the per-thread reporter, the message texts and the rule that picks their sink.
#include "blkShared.h"

#include <debug/kor_fatal.h>
#include <debug/kor_log.h>
#include <util/kor_string.h>

// Turns BLK problems into messages and picks where they go. Most of the reporting methods choose a
// text, a silencing flag and a seriousness, then pass through report(), which may drop the
// message, to deliver(), which selects the sink. The pointer below is kept per thread, so a
// reporter hears only what is reported on the thread that installed it. The flags belong to the
// tree's shared storage and therefore hold for all its blocks.
static thread_local DataBlock::IErrorReporterPipe *tls_reporter = nullptr;

// A null reporter leaves the current one in place. Guards must end in reverse order on the thread
// that made them: with B installed inside A, ending B brings A back. The reporter is not owned and
// must outlive its guard.
DataBlock::InstallReporterRAII::InstallReporterRAII(IErrorReporterPipe *reporter) : prev(tls_reporter)
{
  if (reporter) tls_reporter = reporter;
}

DataBlock::InstallReporterRAII::~InstallReporterRAII()
{
  tls_reporter = prev;
}

// Hands a finished message to the thread's reporter, else to the fatal path when serious, else to the log.
static void deliver(const char *text, bool serious)
{
  // A reporter takes serious messages too, so the fatal path is not entered while one is
  // installed.
  if (DataBlock::IErrorReporterPipe *reporter = tls_reporter) return reporter->reportError(text, serious);
  // The text goes in as an argument, not as the format, since quoted file content may contain
  // percent signs.
  if (serious) return kor_fatal_at(__FILE__, __LINE__, "%s", text);
  __log_set_ctx(__FILE__, __LINE__, LOGLEVEL_ERR, true);
  logerr("%s", text);
}

// Formats and delivers one message, unless the tree has the silencing flag and no reporter listens.
template <typename... A>
static void report(uint32_t treeFlags, uint32_t silencer, bool serious, const char *fmt, const A &...args)
{
  // Tested before formatting, so silenced messages cost little. A `silencer` of 0 matches no flag
  // and lets the message through.
  if ((treeFlags & silencer) && !tls_reporter) return;
  String text;
  text.printf(0, fmt, args...);
  deliver(text.str(), serious);
}

uint32_t DataBlock::flags() const
{
  // A block whose storage was moved away reads as having no flags: not valid and not silenced.
  return shared ? shared->blkFlags : 0;
}

void DataBlock::reportNonFatal(const char *text) const
{
  deliver(text, false);
}

const char *DataBlock::resolveFilename(bool checkTextMarker) const
{
  const char *name = shared ? shared->srcFilename : nullptr;
  if (!name || !*name) return this == &emptyBlock ? "empty" : "unknown";
  // Text loaded without a file name is stored as "BLK\n" plus its beginning; `a:i=1` gives
  // "BLK\na:i=1". The check keeps such content from being shown as a file name.
  if (checkTextMarker && strncmp(name, "BLK\n", 4) == 0) return "unknown";
  return name;
}

bool DataBlock::isValid() const
{
  return flags() & DataBlockShared::VALID;
}

void DataBlock::issue_error_missing_param(const char *pname, int type) const
{
  report(flags(), DataBlockShared::ROBUST_OPS, fatalOnMissingVar,
         "BLK param missing: block='%s', param='%s' in file '%s' (req type: %s)", getBlockName(), pname,
         resolveFilename(), blk_type_name(type));
}

void DataBlock::issue_error_missing_file(const char *fname, const char *desc) const
{
  report(flags(), DataBlockShared::ROBUST_LOAD, fatalOnMissingFile, "%s: '%s'", desc, fname);
}

// Without `desc` this is a plain read error, which ROBUST_LOAD silences. With one, the message is
// still delivered under that flag, but no longer as serious.
void DataBlock::issue_error_load_failed(const char *fname, const char *desc) const
{
  if (!desc)
    return report(flags(), DataBlockShared::ROBUST_LOAD, fatalOnMissingFile, "%s, '%s'", "BLK read error", fname);
  bool serious = !(flags() & DataBlockShared::ROBUST_LOAD) && fatalOnMissingFile;
  report(flags(), 0, serious, "%s, '%s'", desc, fname);
}

// Follows the rule for described load failures: ROBUST_LOAD lowers the seriousness but does not
// hide the message.
void DataBlock::issue_error_load_failed_ver(const char *fname, unsigned expectedVer, unsigned foundVer) const
{
  bool serious = !(flags() & DataBlockShared::ROBUST_LOAD) && fatalOnMissingFile;
  report(flags(), 0, serious, "BLK wrong format: %d, expected %d, '%s'", foundVer, expectedVer, fname);
}

void DataBlock::issue_error_parsing(const char *fname, int line, const char *msg, const char *curLine) const
{
  report(flags(), DataBlockShared::ROBUST_LOAD, fatalOnLoadFailed, "BLK error '%s',%d: %s:\n\n%s\n",
         fname ? fname : "<unknown>", line, msg, curLine && *curLine ? curLine : "unknown");
}

void DataBlock::issue_error_bad_type(const char *pname, int typeNew, int typePrev, const char *fname) const
{
  report(flags(), DataBlockShared::ROBUST_LOAD, fatalOnBadVarType,
         "BLK param '%s' (type %s) already exists with type %s in file '%s', block '%s'", pname, blk_type_name(typeNew),
         blk_type_name(typePrev), fname, getBlockName());
}

void DataBlock::issue_error_bad_type(int pnid, int typeNew, int typePrev) const
{
  issue_error_bad_type(getName(pnid), typeNew, typePrev, resolveFilename());
}

void DataBlock::issue_error_bad_value(const char *pname, const char *value, int type, const char *fname, int line) const
{
  report(flags(), DataBlockShared::ROBUST_LOAD, fatalOnLoadFailed,
         "BLK invalid %s (type %s) value in line %d of '%s': '%s'", pname, blk_type_name(type), line, fname, value);
}

// Reading an int64 as an int is reported with the stored value and is not serious, whatever
// `strongTypeChecking` says; that setting decides for the other mismatches.
void DataBlock::issue_error_bad_type_get(int bnid, int pnid, int typeGet, int typeData) const
{
  if (typeGet == TYPE_INT && typeData == TYPE_INT64)
  {
    int64_t v = 0;
    int i = findParam(pnid);
    // The lookup goes by name id alone, so the type is checked before 8 bytes are copied; if it
    // differs, the message shows 0.
    if (i >= 0 && getParamType(uint32_t(i)) == TYPE_INT64) memcpy(&v, payload(param(uint32_t(i))), sizeof(v));
    // The low half is padded to 8 digits so that the halves join correctly: 0x100000002 prints as
    // 1 followed by 00000002.
    return report(flags(), DataBlockShared::ROBUST_OPS, false,
                  "BLK getInt() for int64=0x%X%08X: block='%s', param='%s'\nin file '%s'", uint32_t(uint64_t(v) >> 32),
                  uint32_t(v), getName(bnid), getName(pnid), resolveFilename());
  }
  report(flags(), DataBlockShared::ROBUST_OPS, strongTypeChecking,
         "BLK param wrong type: block='%s', param='%s'\nQueried <%s(%s)> but type is <%s(%s)>\nin file '%s'",
         getName(bnid), getName(pnid), blk_type_name(typeGet), blk_type_short_id(typeGet), blk_type_name(typeData),
         blk_type_short_id(typeData), resolveFilename());
}

void DataBlock::issue_deprecated_type_change(int pnid, int typeNew, int typePrev) const
{
  // A change between int and int64, in either direction, is only logged as deprecated even when
  // `allowVarTypeChange` is off; other changes then become a type error.
  bool intWidths = (typeNew == TYPE_INT && typePrev == TYPE_INT64) || (typeNew == TYPE_INT64 && typePrev == TYPE_INT);
  if (!allowVarTypeChange && !intWidths) return issue_error_bad_type(pnid, typeNew, typePrev);
  report(flags(), DataBlockShared::ROBUST_OPS, false,
         "BLK deprecated type change for param '%s' from %s to %s (even if allowVarTypeChange=true) in block "
         "'%s'\n in file '%s'",
         getName(pnid), blk_type_name(typePrev), blk_type_name(typeNew), getBlockName(), resolveFilename());
}

// Goes straight to the log as a warning, past deliver(), so an installed reporter does not receive
// it and ROBUST_LOAD silences it regardless.
void DataBlock::issue_warning_huge_string(const char *pname, const char *value, const char *fname, int line) const
{
  if (flags() & DataBlockShared::ROBUST_LOAD) return;
  __log_set_ctx(__FILE__, __LINE__, LOGLEVEL_WARN, true);
  logwarn("BLK parsed string for param '%s' is really long (%d bytes) in line %d of '%s': '%s'", pname,
          value ? strlen(value) : 0, line, fname, value);
}
