// The log's files: lazy opening with the build stamp or separator, write streams, flushing, closing and tailing.
#include "logInternal.h"

#include <osApiWrappers/kor_direct.h>
#include <debug/kor_buildStamp.h>
#include <debug/kor_log.h>
#include <ioSys/kor_asyncWrite.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace debug_internal
{
// Files open on demand: the first line that needs one calls open_log_file, which prepares the file
// and then publishes its stream in the slot. Stream handles hide whether an asynchronous writer or
// a C stream is behind them, and the write_stream functions tell the two apart. Opening, flushing,
// closing and tailing share the write lock. Closing is not final: close_debug_files switches to
// append mode, so a later line reopens the file and continues it.
LogFile dbgFile = {{nullptr}, "", ENABLE_MAIN_FILE};
LogFile logerrFile = {{nullptr}, "", ENABLE_ERR_FILE};
LogFile logwarnFile = {{nullptr}, "", ENABLE_WARN_FILE};
char fatalerrFilepath[PATH_SIZE];
char lastDbgPath[PATH_SIZE];
char dbgCrashDumpPath[PATH_SIZE];
char logDirPath[PATH_SIZE];

std::atomic<uint32_t> debug_enabled_bits{0};
std::atomic<bool> timestampEnabled{true};
std::atomic<bool> level_files{true};
std::atomic<bool> flush_debug{false};
std::atomic<bool> always_flush_debug{false};
bool append_files = false;
int append_files_stage = 0;

static const char *WRITE_MODE = "wb";
static constexpr mode_t LOG_FILE_MODE = 0640;
static constexpr char SEPARATOR[] = "\n-------\n\n";
static constexpr int STAMP_SIZE = 256;
static constexpr int LOG_BUF_SIZE = 128 << 10;

bool is_absolute_path(const char *path)
{
  return path[0] == '/' || strncmp(path, "\\\\", 2) == 0 || strncmp(path, "asset://", 8) == 0;
}

bool make_private_dir(const char *base, char *buf, int size)
{
  int n = snprintf(buf, size, "%s/korvo-%u", base, unsigned(getuid()));
  struct stat st;
  // The folder may already exist, so it is checked either way: lstat does not follow a symbolic
  // link, which therefore fails S_ISDIR, and mode 0750 fails because 0750 & 077 is not zero. A
  // path cut by snprintf is refused before mkdir.
  bool ok = n > 0 && n < size && (mkdir(buf, 0700) == 0 || errno == EEXIST) && lstat(buf, &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
  if (!ok && size > 0) buf[0] = 0;
  return ok;
}

// Opens a file for writing with the log's permissions; `extra` adds open flags.
static int open_for_writing(const char *path, bool append, int extra, mode_t mode)
{
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | extra | (append ? O_APPEND : O_TRUNC);
  int fd;
  do fd = open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

static void write_all(int fd, const char *data, size_t size)
{
  while (size > 0)
  {
    ssize_t n = write(fd, data, size);
    // An interrupted write is repeated and a partial one continues after the part written; any
    // other failure drops the rest without a report.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= size_t(n);
  }
}

// This relies on alignment leaving the lowest address bit clear in both kinds of pointer. The mark
// must be masked off before the writer is used.
static constexpr uintptr_t ASYNC_MARK = 1;

static AsyncWriterCB *async_writer_of(write_stream_t s)
{
  const uintptr_t v = reinterpret_cast<uintptr_t>(s);
  return (v & ASYNC_MARK) ? reinterpret_cast<AsyncWriterCB *>(v & ~ASYNC_MARK) : nullptr;
}

write_stream_t write_stream_open(const char *path, int buf_size, FILE *fp, bool reopen)
{
  if (fp) return reopen ? freopen(path, "wt", fp) : fp;
  const bool append = WRITE_MODE[0] == 'a';
  AsyncWriterCB *w =
      create_async_writer(path, buf_size, append ? AsyncWriterMode::APPEND : AsyncWriterMode::TRUNC, LOG_FILE_MODE);
  if (w)
  {
    // Unlike a C stream's buffer, nothing empties the writer's buffers when the process ends: the log does it.
    static const bool flushAtExit = atexit(&flush_debug_file) == 0;
    (void)flushAtExit;
    return reinterpret_cast<write_stream_t>(reinterpret_cast<uintptr_t>(w) | ASYNC_MARK);
  }

  int fd = open_for_writing(path, append, 0, LOG_FILE_MODE);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, WRITE_MODE);
  // fdopen takes over the descriptor only when it succeeds, so a failure must close it here.
  if (!f) close(fd);
  return f;
}

void write_stream_write(write_stream_t s, const void *data, size_t size)
{
  if (AsyncWriterCB *w = async_writer_of(s))
    w->write(data, int(size));
  else
    fwrite(data, 1, size, static_cast<FILE *>(s));
}

void write_stream_flush(write_stream_t s)
{
  if (AsyncWriterCB *w = async_writer_of(s))
    w->flush();
  else
    fflush(static_cast<FILE *>(s));
}

// The standard streams are only flushed: others still write to them.
void write_stream_close(write_stream_t s)
{
  if (AsyncWriterCB *w = async_writer_of(s))
    delete w;
  else if (s == stdout || s == stderr)
    fflush(static_cast<FILE *>(s));
  else
    fclose(static_cast<FILE *>(s));
}

void write_stream_set_fmode(const char *mode)
{
  // Only the pointer is kept, so the mode must be a lasting string such as a literal. It affects
  // later opens, not streams already open.
  WRITE_MODE = mode;
}

void append_to_file(const char *path, const char *text, size_t size)
{
  WriteLockScope lock;
  // Open, write and close happen under one lock, so texts from two threads do not mix. O_NOFOLLOW
  // makes the open fail when the path's last part is a symbolic link.
  int fd = open_for_writing(path, true, O_NOFOLLOW, 0600);
  if (fd < 0) return;
  write_all(fd, text, size);
  close(fd);
}

// Writes the main file's path once into the file named by lastDbgPath.
static void write_last_debug_path()
{
  // A main path of at most five characters, such as the "*" that selects stdout, is not recorded.
  if (!lastDbgPath[0] || strlen(dbgFile.path) <= 5) return;
  kd_mkpath(lastDbgPath);
  int fd = open_for_writing(lastDbgPath, false, O_NOFOLLOW, LOG_FILE_MODE);
  if (fd >= 0)
  {
    write_all(fd, dbgFile.path, strlen(dbgFile.path));
    close(fd);
  }
  // Cleared even when the open failed, so there is a single attempt.
  lastDbgPath[0] = 0;
}

// Starts a newly opened file: the separator when a run continues it, the build stamp when it is new.
static void write_file_start(write_stream_t fp)
{
  // When appending, stage 0 writes only the stamp, stage 1 the separator and the stamp, stage 2
  // only the separator. Without appending it is the stamp alone.
  if (append_files && append_files_stage > 0)
  {
    write_stream_write(fp, SEPARATOR, sizeof(SEPARATOR) - 1);
    out_debug_str(SEPARATOR);
  }
  if (!append_files || append_files_stage < 2)
  {
    char stamp[STAMP_SIZE];
    korvo_get_build_stamp_str(stamp, sizeof(stamp), "\n\n");
    out_debug_str(stamp);
    write_stream_write(fp, stamp, strlen(stamp));
  }
}

static bool open_into_slot(LogFile &f)
{
  kd_mkpath(f.path);
  write_last_debug_path();
  write_stream_t fp = write_stream_open(f.path, LOG_BUF_SIZE, f.path[0] == '*' ? stdout : nullptr, false);
  if (!fp) return false;
  write_file_start(fp);
  // Stored last, so that a thread that sees the stream without holding the lock finds the stamp or
  // separator already written.
  f.stream.store(fp, std::memory_order_release);
  return true;
}

// Opening holds the write lock, so that threads that log meanwhile wait for the file instead of missing it.
bool open_log_file(LogFile &f)
{
  WriteLockScope lock;
  // Another thread may have opened the file between the caller's unlocked check and this lock.
  if (f.stream.load(std::memory_order_acquire)) return true;
  if (!f.path[0]) return false;
  // The bit stays clear while opening, so that lines logged on the way don't open the file again.
  if (!(debug_enabled_bits.fetch_and(~f.enableBit) & f.enableBit)) return false;
  bool ok = open_into_slot(f);
  // The bit returns after a failed open too, so the next line tries again.
  debug_enabled_bits.fetch_or(f.enableBit);
  return ok;
}

static void flush_file(LogFile &f)
{
  WriteLockScope lock;
  if (write_stream_t fp = f.stream.load(std::memory_order_acquire)) write_stream_flush(fp);
}

static void close_file(LogFile &f)
{
  WriteLockScope lock;
  // The slot is emptied under the lock, so no writer still holds the stream when it is closed.
  if (write_stream_t fp = f.stream.exchange(nullptr)) write_stream_close(fp);
}
} // namespace debug_internal

using namespace debug_internal;

void flush_debug_file()
{
  flush_file(dbgFile);
  flush_file(logerrFile);
  flush_file(logwarnFile);
}

void debug_flush(bool enable)
{
  flush_debug_file();
  // While force_debug_flush(true) is in effect, passing false here does not turn flushing off.
  flush_debug = enable || always_flush_debug;
}

void force_debug_flush(bool value)
{
  always_flush_debug = value;
  flush_debug_file();
  flush_debug = value;
}

void close_debug_files()
{
  close_file(dbgFile);
  close_file(logerrFile);
  close_file(logwarnFile);
  WriteLockScope lock;
  append_files = true;
  append_files_stage = 2;
  write_stream_set_fmode("ab");
}

int tail_debug_file(char *buf, int size)
{
  WriteLockScope lock;
  if (!dbgFile.path[0] || size <= 0) return 0;
  // The file is read below through a separate descriptor, which would miss text still in the
  // stream's buffer.
  if (write_stream_t fp = dbgFile.stream.load(std::memory_order_acquire)) write_stream_flush(fp);
  int fd = open(dbgFile.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int got = 0;
  struct stat st;
  if (fstat(fd, &st) == 0)
  {
    // With 1000 bytes in the file and size 300, this reads 300 bytes from offset 700; a shorter
    // file is read whole. No terminator is added, so the caller must use the returned count.
    off_t want = st.st_size < size ? st.st_size : size;
    ssize_t n = pread(fd, buf, size_t(want), st.st_size - want);
    got = n > 0 ? int(n) : 0;
  }
  close(fd);
  return got;
}
