// The log call: filtering by level and tag, hooks, the per-thread context, and where each line goes.
#include "logInternal.h"
#include "logLine.h"

#include <debug/kor_log.h>
#include <osApiWrappers/kor_critsec.h>
#include <perfMon/kor_time.h>

#include <cstdarg>

namespace debug_internal
{
// Typed and va_list calls both end in log_message, which filters the line and hands what passes to
// write_message. The __log_set_ctx calls prepare file, line and newline for the same thread's next
// line, and log_message uses them up. A written line goes to the main file or, when that has no
// stream, to the console, and then perhaps to the file of its level. Until the static initialiser
// raises the flag below, no line is logged.
bool debug_ctors_inited = false;
constinit thread_local DbgCtx dbg_ctx = {};
std::atomic<int> next_thread_id{1};

std::atomic<int> allowed_tags[TAG_SLOTS], ignored_tags[TAG_SLOTS], promoted_tags[TAG_SLOTS];
static std::atomic<log_callback_t> log_callback{nullptr};
static CritSecStorage writeCS;

void write_lock()
{
  enter_critical_section(&writeCS);
}
void write_unlock()
{
  leave_critical_section(&writeCS);
}

void clear_tag_list(std::atomic<int> *list)
{
  for (int i = 0; i < TAG_SLOTS; i++) list[i].store(-1, std::memory_order_relaxed);
}

// Runs before other static initialisers, so that they can log.
static struct LogStaticInit
{
  LogStaticInit()
  {
    create_critical_section(&writeCS, "debug_write");
    // The empty mark is -1, so zero-filled lists would count as active and the allowed list would
    // admit only tag 0; they must be cleared before the flag is raised.
    clear_tag_list(allowed_tags);
    clear_tag_list(ignored_tags);
    clear_tag_list(promoted_tags);
    debug_ctors_inited = true;
  }
} log_static_init __attribute__((init_priority(110)));

const char *skip_path_prefix(const char *file)
{
  while (*file == '.' || *file == '/' || *file == '\\') file++;
  return file;
}
} // namespace debug_internal

using namespace debug_internal;

log_promoted_tag_cb_t kgs_on_promoted_log_tag = nullptr;

static constexpr uint32_t stdTags[5] = {
    uint32_t(KOR_LOG_TAG('[', 'F', ']', ' ')), uint32_t(KOR_LOG_TAG('[', 'E', ']', ' ')),
    uint32_t(KOR_LOG_TAG('[', 'W', ']', ' ')), uint32_t(KOR_LOG_TAG('[', 'D', ']', ' ')),
    uint32_t(KOR_LOG_TAG('[', 'R', ']', ' ')),
};
static constexpr int TAG_D3DE = KOR_LOG_TAG('D', '3', 'D', 'E');

// Whether the list holds the tag; an empty list holds nothing and is inactive.
static bool tag_list_has(const std::atomic<int> *list, int tag, bool *active)
{
  bool found = false;
  for (int i = 0; i < TAG_SLOTS; i++)
  {
    int t = list[i].load(std::memory_order_relaxed);
    if (t == -1) continue;
    *active = true;
    found = found || t == tag;
  }
  return found;
}

// Decides whether a line is written; calls the promoted-tag hook and the log callback on the way.
static bool line_passes(int level, const char *fmt, const void *args, int count)
{
  bool allowedActive = false, ignoredActive = false, promotedActive = false;
  bool pass = tag_list_has(allowed_tags, level, &allowedActive);
  // An active allowed list decides alone: a tag that is both allowed and ignored passes.
  if (!allowedActive) pass = !tag_list_has(ignored_tags, level, &ignoredActive);

  if (pass && kgs_on_promoted_log_tag && tag_list_has(promoted_tags, level, &promotedActive))
    kgs_on_promoted_log_tag(level, fmt, args, count);

  // The callback has the last word: a result above 0 writes even a line the lists rejected, 0 or
  // less drops one they let through. The promoted-tag hook has already run by then.
  if (log_callback_t cb = log_callback.load(std::memory_order_acquire))
    return cb(level, fmt, args, count, dbg_ctx.file, dbg_ctx.line) > 0;
  return pass;
}

static void write_message(int level, const char *fmt, const void *args, int count)
{
  DbgCtx &ctx = dbg_ctx;
  LineSpec spec = {};
  // A standard level is an index into stdTags; other values are themselves the four packed
  // characters to print.
  if (level >= LOGLEVEL_FATAL && level <= LOGLEVEL_REMARK)
    spec.tag = stdTags[level];
  else
  {
    spec.tag = uint32_t(level);
    if (level == TAG_D3DE) spec.tag2 = stdTags[LOGLEVEL_ERR];
  }
  spec.newline = !ctx.noNewline;
  // -1 stands for no time, used when timestamps are off or this text continues a line the thread
  // left open. lineOpen must be read here, before the next statement overwrites it.
  spec.time = !ctx.lineOpen && timestampEnabled.load(std::memory_order_relaxed) ? get_time_msec() : -1;
  ctx.lineOpen = ctx.noNewline;
  spec.fmt = fmt;
  spec.args = args;
  spec.count = count;

  LogLine line(spec);
  if (dbgFile.stream.load(std::memory_order_acquire) || open_log_file(dbgFile))
  {
    if (line.writeTo(dbgFile, true) && line.endsWithNewline()) ctx.lineOpen = false;
  }
  else
    write_console_line(level, fmt, args, count, spec.newline);

  if (!level_files.load(std::memory_order_relaxed)) return;
  if (level == LOGLEVEL_FATAL)
  {
    // The file is opened, written without a buffer and closed for this one line, so nothing of it
    // waits for a later flush.
    if (fatalerrFilepath[0]) line.appendTo(fatalerrFilepath);
    return;
  }
  LogFile *levelFile = level == LOGLEVEL_ERR ? &logerrFile : level == LOGLEVEL_WARN ? &logwarnFile : nullptr;
  // Passing false keeps the console from getting the line a second time.
  if (levelFile && (levelFile->stream.load(std::memory_order_acquire) || open_log_file(*levelFile)))
    line.writeTo(*levelFile, false);
}

// count < 0: args points to a va_list.
static void log_message(int level, const char *fmt, const void *args, int count)
{
  if (!debug_ctors_inited) return;
  if (!fmt) fmt = "";
  if (level != -1 && line_passes(level, fmt, args, count)) write_message(level, fmt, args, count);
  // This also runs for a filtered line, or its file name and missing newline would stick to the
  // thread's next one. The line number may stay, because the header prints it only with a file.
  dbg_ctx.file = nullptr;
  dbg_ctx.noNewline = false;
}

void logmessage_fmt(int level, const char *fmt, const KorvoSafeArg *args, int count)
{
  log_message(level, fmt, args, count);
}

void cvlogmessage(int level, const char *fmt, va_list list)
{
  va_list copy;
  va_copy(copy, list);
  log_message(level, fmt, &copy, -1);
  va_end(copy);
}

void cdebug(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  cvlogmessage(LOGLEVEL_DEBUG, fmt, ap);
  va_end(ap);
}

void cdebug_(const char *fmt, ...)
{
  __log_set_ctx_ln(false);
  va_list ap;
  va_start(ap, fmt);
  cvlogmessage(LOGLEVEL_DEBUG, fmt, ap);
  va_end(ap);
}

void __log_set_ctx(const char *file, int line, int, bool newline)
{
  if (!debug_ctors_inited) return;
  // Only the pointer is kept, so the name must live until the next line has been logged.
  dbg_ctx.file = file ? skip_path_prefix(file) : nullptr;
  dbg_ctx.line = line;
  dbg_ctx.noNewline = !newline;
}

void __log_set_ctx_ln(bool newline)
{
  dbg_ctx.noNewline = !newline;
}
void __log_set_ctx_hash(unsigned hash)
{
  dbg_ctx.hash = hash;
}
unsigned __log_get_ctx_hash()
{
  return dbg_ctx.hash;
}

void __debug_cp(const char *file, int line)
{
  logmessage(LOGLEVEL_DEBUG, "cp: %s,%d", file ? skip_path_prefix(file) : "", line);
}

static void set_tag_list(std::atomic<int> *list, kor::Span<const int> tags)
{
  size_t n = tags.size() < size_t(TAG_SLOTS) ? tags.size() : size_t(TAG_SLOTS);
  // Slots past n are emptied, so nothing of a longer earlier list remains; tags after the 32nd are
  // dropped.
  for (size_t i = 0; i < size_t(TAG_SLOTS); i++) list[i].store(i < n ? tags[i] : -1, std::memory_order_relaxed);
}

void debug_setup_tags(kor::Span<const int> allowed, kor::Span<const int> ignored, kor::Span<const int> promoted)
{
  set_tag_list(allowed_tags, allowed);
  set_tag_list(ignored_tags, ignored);
  set_tag_list(promoted_tags, promoted);
}

log_callback_t debug_set_log_callback(log_callback_t cb)
{
  // The previous callback is returned, so a caller can put it back later.
  return log_callback.exchange(cb);
}

void debug_enable_thread_ids(bool enable)
{
  // The bit shares its word with the files' enable bits, which open_log_file clears and sets
  // meanwhile, hence the atomic bit operations.
  if (enable)
    debug_enabled_bits.fetch_or(ENABLE_THREAD_IDS);
  else
    debug_enabled_bits.fetch_and(~uint32_t(ENABLE_THREAD_IDS));
}

void debug_set_thread_name(const char *name)
{
  // Only the pointer is stored, so the name must outlive its use. It is printed just in the banner
  // before the thread's first numbered line; a name set later does not appear.
  dbg_ctx.threadName = name;
}

void debug_allow_level_files(bool allow)
{
  level_files = allow;
}
