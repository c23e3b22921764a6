// State shared by the log's sources: files, paths, switches, tag lists, the write lock and the thread context.
#pragma once

#include <debug/kor_logSys.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace debug_internal
{
constexpr int PATH_SIZE = 516; // at most 515 characters
constexpr int TAG_SLOTS = 32;

// Bits of debug_enabled_bits.
enum : uint32_t
{
  ENABLE_ERR_FILE = 2,
  ENABLE_WARN_FILE = 4,
  ENABLE_MAIN_FILE = 8,
  ENABLE_THREAD_IDS = 0x40000000,
};

// A write stream: a C stream, or an asynchronous file writer marked by the handle's lowest bit.
typedef void *write_stream_t;

// One log file: its stream (null while closed), its path (empty for none) and its bit in debug_enabled_bits.
struct LogFile
{
  std::atomic<write_stream_t> stream;
  char path[PATH_SIZE];
  uint32_t enableBit;
};

// The calling thread's log context; zero at thread start.
struct DbgCtx
{
  const char *threadName;
  const char *file; // source file of the next line, null for none
  int threadId;     // 0 until the thread's first numbered line
  int line;
  unsigned hash;
  bool noNewline; // the next line does not end with a newline
  bool lineOpen;  // the last text written to the main file did not end with a newline
};

extern bool debug_ctors_inited;
extern constinit thread_local DbgCtx dbg_ctx;
extern std::atomic<int> next_thread_id;

extern LogFile dbgFile, logerrFile, logwarnFile;
extern char fatalerrFilepath[PATH_SIZE];
extern char lastDbgPath[PATH_SIZE];
extern char dbgCrashDumpPath[PATH_SIZE];
extern char logDirPath[PATH_SIZE];

extern std::atomic<uint32_t> debug_enabled_bits;
extern std::atomic<bool> timestampEnabled;
extern std::atomic<bool> level_files;
extern std::atomic<bool> flush_debug;
extern std::atomic<bool> always_flush_debug;
extern bool append_files;
extern int append_files_stage; // 0 new file, 1 existing file continued, 2 reopened after close_debug_files
extern std::atomic<log_timestamp_cb_t> override_timestamp_cb;

// Tag lists: -1 marks an empty slot; a list is active when any slot is filled.
extern std::atomic<int> allowed_tags[TAG_SLOTS], ignored_tags[TAG_SLOTS], promoted_tags[TAG_SLOTS];
void clear_tag_list(std::atomic<int> *list);

// The write lock: one finished line, flush or open at a time.
void write_lock();
void write_unlock();
struct WriteLockScope
{
  WriteLockScope() { write_lock(); }
  ~WriteLockScope() { write_unlock(); }
  WriteLockScope(const WriteLockScope &) = delete;
  WriteLockScope &operator=(const WriteLockScope &) = delete;
};

// Opens `path` through an asynchronous writer with a `buf_size` buffer, or a C stream when none can be made.
// With `fp` given, returns that C stream instead: as it is, or with `reopen`, reopened on the path as text.
write_stream_t write_stream_open(const char *path, int buf_size, FILE *fp, bool reopen);
void write_stream_write(write_stream_t s, const void *data, size_t size);
void write_stream_flush(write_stream_t s);
void write_stream_close(write_stream_t s);
void write_stream_set_fmode(const char *mode);

// Opens the file into its slot unless its bit is clear or its path empty; true when the slot holds a stream.
bool open_log_file(LogFile &f);
// Appends one text to a file that is opened and closed for it.
void append_to_file(const char *path, const char *text, size_t size);

// Skips leading '.', '/' and '\\' characters of a source file name.
const char *skip_path_prefix(const char *file);
// Whether a path stands on its own: absolute, a network path (two backslashes) or an asset.
bool is_absolute_path(const char *path);
// Makes (or reuses) the folder "<base>/korvo-<uid>", private to this user (mode 0700), and stores its path;
// an empty path and false when an existing one is not a folder owned by this user with mode 0700.
bool make_private_dir(const char *base, char *buf, int size);
} // namespace debug_internal
