// Building one log line and writing it to the main file, a level file, the fatal file or the console.
#include "logLine.h"

#include "messageLength.h"

#include <osApiWrappers/kor_threadId.h>

#include <cstdlib>
#include <cstring>

namespace debug_internal
{
// A line is formatted once, at its first write, and the same text then serves further files. The
// header comes first in the object's own buffer, and the room it leaves decides whether the
// message fits or the line moves to the heap. write_console_line stands apart: it formats straight
// for the console, with a level mark in place of the header.
static constexpr int MAX_HEAP_LINE = 1 << 20;      // typed arguments
static constexpr int MAX_HEAP_LINE_VA = 128 << 10; // a va_list
static constexpr uint32_t DEBUG_TAG = uint32_t(KOR_LOG_TAG('[', 'D', ']', ' '));

// The tag's four characters; a zero byte prints as a blank.
struct TagChars
{
  char c[4];
  explicit TagChars(uint32_t tag)
  {
    for (int i = 0; i < 4; i++)
    {
      // The first character sits in the lowest byte.
      char ch = char(tag >> (8 * i));
      c[i] = ch ? ch : ' ';
    }
  }
};

LogLine::~LogLine()
{
  free(heapBuf);
}

void LogLine::buildHeader(LimitedBufferWriter &w)
{
  DbgCtx &ctx = dbg_ctx;
  bool ids = debug_enabled_bits.load(std::memory_order_relaxed) & ENABLE_THREAD_IDS;
  if (ids && ctx.threadId == 0)
  {
    // The main thread gets 1. The counter starts at 1, so the first other thread gets 2 and shows
    // as $01, the next 3 and $02.
    ctx.threadId = is_main_thread() ? 1 : next_thread_id.fetch_add(1) + 1;
    if (ctx.threadId != 1)
    {
      w.aprintf("---$%02X %s ---\n", ctx.threadId - 1, ctx.threadName ? ctx.threadName : "");
      bannerLen = int(w.pos - stackBuf);
    }
  }
  int n = ids ? ctx.threadId - 1 : 0;

  TagChars t(spec.tag);
  if (log_timestamp_cb_t cb = override_timestamp_cb.load(std::memory_order_acquire))
  {
    if (w.room > 0)
    {
      int k = cb(w.pos, w.room, spec.time);
      // A result that leaves no room for the terminator is not counted, and the text that follows
      // overwrites it.
      if (k > 0 && k < w.room)
      {
        w.pos += k;
        w.room -= k;
      }
    }
    if (n > 0)
      w.aprintf(" %c%c%c%c $%02X ", t.c[0], t.c[1], t.c[2], t.c[3], n);
    else
      w.aprintf(" %c%c%c%c ", t.c[0], t.c[1], t.c[2], t.c[3]);
  }
  else if (spec.time < 0)
  {
    // Debug text without a time gets no tag, so a continued debug line runs on without a break.
    if (spec.tag != DEBUG_TAG) w.aprintf("%c%c%c%c ", t.c[0], t.c[1], t.c[2], t.c[3]);
  }
  else
  {
    // 12345 ms gives 12 and 34, printed as " 12.34".
    int sec = spec.time / 1000, centi = spec.time % 1000 / 10;
    if (n > 0)
      w.aprintf("%3d.%02d %c%c%c%c $%02X ", sec, centi, t.c[0], t.c[1], t.c[2], t.c[3], n);
    else
      w.aprintf("%3d.%02d %c%c%c%c ", sec, centi, t.c[0], t.c[1], t.c[2], t.c[3]);
  }

  if (spec.tag2)
  {
    TagChars t2(spec.tag2);
    w.aprintf("%c%c%c%c ", t2.c[0], t2.c[1], t2.c[2], t2.c[3]);
  }
  if (ctx.file) w.aprintf(". %s,%d: ", ctx.file, ctx.line);
}

void LogLine::build()
{
  built = true;
  // The last byte stays free for the newline.
  LimitedBufferWriter w(stackBuf, LINE_SIZE - 1);
  buildHeader(w);
  int headerLen = int(w.pos - stackBuf);

  int msgLen = KorvoSafeArg::mixed_print_fmt(w.pos, w.room, spec.fmt, spec.args, spec.count);
  // A message that reaches the end may be cut or may just fit; only a greater full length is worth
  // a heap buffer.
  if (msgLen >= w.room - 1)
  {
    int full = mixed_format_length(spec.fmt, spec.args, spec.count);
    if (full > msgLen)
    {
      int cap = spec.count < 0 ? MAX_HEAP_LINE_VA : MAX_HEAP_LINE;
      // Two bytes are for newline and terminator: header 20 and message 5000 need 5022. The 64-bit
      // sum cannot overflow before the cap applies.
      int64_t want = int64_t(headerLen) + full + 2;
      int size = want < cap ? int(want) : cap;
      heapBuf = static_cast<char *>(malloc(size));
      if (heapBuf) // without it the line stays cut at the stack buffer's end
      {
        memcpy(heapBuf, stackBuf, headerLen);
        text = heapBuf;
        msgLen =
            KorvoSafeArg::mixed_print_fmt(heapBuf + headerLen, size - headerLen - 1, spec.fmt, spec.args, spec.count);
      }
    }
  }

  len = headerLen + msgLen;
  text[len] = 0;
  // A zero character in the message ends the line there.
  len = int(strlen(text));
  if (spec.newline) text[len++] = '\n';
  text[len] = 0;
}

bool LogLine::writeTo(LogFile &f, bool main_file)
{
  // Formatting comes before the lock, so a long message does not hold up other threads.
  if (!built) build();
  WriteLockScope lock;
  // Loaded again under the lock, because the file may have been closed since the caller looked.
  write_stream_t fp = f.stream.load(std::memory_order_acquire);
  if (!fp) return false;
  const char *p = pending();
  // Copying under the same lock keeps these lines in file order on the console.
  if (main_file) out_debug_str(p);
  write_stream_write(fp, p, len - (p - text));
  bannerDone = true;
  if (flush_debug.load(std::memory_order_relaxed)) write_stream_flush(fp);
  return true;
}

void LogLine::appendTo(const char *path)
{
  if (!built) build();
  const char *p = pending();
  append_to_file(path, p, len - (p - text));
  bannerDone = true;
}

void write_console_line(int level, const char *fmt, const void *args, int count, bool newline)
{
  static char vlog_buf_main[64 << 10];
  char local[16 << 10];
  char *buf = local;
  int size = sizeof(local);
  // Only the main thread uses the large static buffer, so threads do not share it; the others make
  // do with 16 KB on their stack.
  if (is_main_thread())
  {
    buf = vlog_buf_main;
    size = sizeof(vlog_buf_main);
  }

  int pos = 0;
  // Debug lines and custom tags go out without a mark.
  if (level >= LOGLEVEL_FATAL && level <= LOGLEVEL_REMARK && level != LOGLEVEL_DEBUG)
  {
    buf[0] = '[';
    buf[1] = "FEWDR"[level];
    buf[2] = ']';
    buf[3] = ' ';
    pos = 4;
  }
  // Room is kept for the newline and the terminator.
  pos += KorvoSafeArg::mixed_print_fmt(buf + pos, size - pos - 1, fmt, args, count);
  if (newline) buf[pos++] = '\n';
  buf[pos] = 0;
  out_debug_str(buf);
}
} // namespace debug_internal
