// Starting the log on one file or on a folder of files, and the paths it keeps.
#include "logInternal.h"

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <perfMon/kor_time.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace debug_internal;

// Formats a path into a buffer of PATH_SIZE; a path that does not fit is reported and cut.
static int set_path(char *dst, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static int set_path(char *dst, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(dst, PATH_SIZE, fmt, ap);
  va_end(ap);
  KOR_ASSERTF(n >= 0 && n < PATH_SIZE, "log path too long: %s", dst);
  return n;
}

// A path naming a folder ends with '/', or with "/#".
static bool is_folder_path(const char *path)
{
  size_t n = strlen(path);
  return n > 0 && (path[n - 1] == '/' || (n > 1 && path[n - 1] == '#' && path[n - 2] == '/'));
}

static bool file_exists(const char *path)
{
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

static bool dir_exists(const char *path)
{
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The working folder, or the home or temporary folder when it can't be read, is empty or is the root.
// Removes an old log file. Only a regular file: a log pointed at a device such as /dev/null must not delete it (as
// the superuser the next open would then leave a plain file in its place).
static void remove_old_log(const char *path)
{
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
}

static void working_or_home_dir(char *buf, int size)
{
  if (getcwd(buf, size) && buf[0] && strcmp(buf, "/") != 0) return;
  get_home_or_temp_dir_name(buf, size);
}

// Cuts a copy of the path right after its last '/' (or its first ':' without one).
static void copy_path_folder(char *buf, const char *path)
{
  snprintf(buf, PATH_SIZE, "%s", path);
  char *cut = strrchr(buf, '/');
  if (!cut) cut = strchr(buf, ':');
  if (cut)
    cut[1] = 0;
  else
    buf[0] = 0;
}

static const char *file_name_part(const char *path)
{
  const char *name = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

static void clear_paths()
{
  for (char *p :
       {dbgFile.path, logerrFile.path, logwarnFile.path, fatalerrFilepath, lastDbgPath, dbgCrashDumpPath, logDirPath})
    p[0] = 0;
}

// The calling thread gets number 1 and lines carry thread numbers.
static void number_calling_thread()
{
  dbg_ctx.threadId = 1;
  debug_enabled_bits.fetch_or(ENABLE_THREAD_IDS);
}

// The path named by local date, time and process id inside a folder path.
static void make_timed_file_name(char *buf, const char *folder_path)
{
  KorvoDateTime t = {};
  get_local_time(&t);
  int folderLen = int(strrchr(folder_path, '/') - folder_path);
  int n = snprintf(buf, PATH_SIZE, "%.*s/%04d_%02d_%02d_%02d_%02d_%02d__%d.%s", folderLen, folder_path, t.year, t.month,
                   t.day, t.hour, t.minute, t.second, get_process_uid(), "txt");
  KOR_ASSERTF(n >= 0 && n <= PATH_SIZE - 2, "log path too long: %s", folder_path);
}

void start_classic_debug_system(const char *path, bool timestamps, bool wall_clock, int digits, bool append)
{
  KOR_ASSERT(debug_ctors_inited);

  char timedPath[PATH_SIZE];
  if (path && is_folder_path(path))
  {
    make_timed_file_name(timedPath, path);
    path = timedPath;
  }

  // A second start on the file that is already open keeps it.
  char oldMainPath[PATH_SIZE];
  memcpy(oldMainPath, dbgFile.path, PATH_SIZE);
  bool mainOpen = dbgFile.stream.load() != nullptr;

  debug_enabled_bits = 0;
  clear_paths();

  if (path && is_absolute_path(path))
    set_path(fatalerrFilepath, "%s.fatal", path);
  else
  {
    char dir[256];
    working_or_home_dir(dir, sizeof(dir));
    if (dir[0]) set_path(fatalerrFilepath, "%s/fatalerr", dir);
  }

  debug_enable_timestamps(timestamps, wall_clock, digits);

  if (path && path[0])
  {
    measure_cpu_freq();
    if (path[0] == '*' || is_absolute_path(path))
      set_path(dbgFile.path, "%s", path);
    else
    {
      char cwd[PATH_SIZE];
      bool haveCwd = getcwd(cwd, sizeof(cwd)) != nullptr;
      KOR_ASSERTF(haveCwd, "can't read the working folder for log %s", path);
      set_path(dbgFile.path, "%s/%s", haveCwd ? cwd : "", path);
    }
    debug_enabled_bits = ENABLE_MAIN_FILE;
    memcpy(dbgCrashDumpPath, dbgFile.path, PATH_SIZE);
  }

  if (dbgFile.path[0])
  {
    append_files = append;
    if (append)
    {
      write_stream_set_fmode("ab");
      append_files_stage = file_exists(dbgFile.path) ? 1 : 0;
    }
    else if (!(mainOpen && strcmp(oldMainPath, dbgFile.path) == 0))
      remove_old_log(dbgFile.path);
    copy_path_folder(logDirPath, dbgFile.path);
  }

  if (fatalerrFilepath[0]) remove_old_log(fatalerrFilepath);
  number_calling_thread();
}

void start_debug_system(const char *exe_path, const char *dir, bool stamp)
{
  KOR_ASSERT(debug_ctors_inited);
  debug_enabled_bits = 0;
  clear_paths();
  clear_tag_list(allowed_tags);
  clear_tag_list(ignored_tags);
  clear_tag_list(promoted_tags);
  measure_cpu_freq();

  if (!dir) dir = "";
  const char *exeName = file_name_part(exe_path ? exe_path : "");
  char base[PATH_SIZE];
  int n;
  if (is_absolute_path(dir))
  {
    set_path(lastDbgPath, "%s/last_debug", dir);
    n = set_path(base, "%s/%s", dir, exeName);
  }
  else
  {
    char wd[PATH_SIZE];
    working_or_home_dir(wd, sizeof(wd));
    if (!wd[0]) // no folder to write to: lines go to the console
    {
      number_calling_thread();
      return;
    }
    set_path(lastDbgPath, "%s/%slast_debug", wd, dir);
    n = set_path(base, "%s/%s%s", wd, dir, exeName);
  }

  if (stamp && n > 0 && n < PATH_SIZE)
  {
    KorvoDateTime t = {};
    get_local_time(&t);
    n += snprintf(base + n, sizeof(base) - n, "-%04d.%02d.%02d-%02d.%02d.%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    if (n < PATH_SIZE && dir_exists(base)) n += snprintf(base + n, sizeof(base) - n, "__%d", get_process_uid());
  }
  KOR_ASSERTF(n < PATH_SIZE, "log folder too long: %s", base);

  struct
  {
    char *path;
    const char *name;
  } const files[] = {{dbgFile.path, "debug"},        {logerrFile.path, "logerr"},     {logwarnFile.path, "logwarn"},
                     {fatalerrFilepath, "fatalerr"}, {dbgCrashDumpPath, "crashDump"}, {logDirPath, ""}};
  for (const auto &f : files) set_path(f.path, "%s/%s", base, f.name);

  timestampEnabled = true;
  debug_enabled_bits = ENABLE_MAIN_FILE | ENABLE_ERR_FILE | ENABLE_WARN_FILE;
  for (const char *p : {dbgFile.path, logerrFile.path, logwarnFile.path, fatalerrFilepath}) remove_old_log(p);
  number_calling_thread();
}

const char *get_log_filename()
{
  return dbgFile.path;
}
const char *get_log_directory()
{
  return logDirPath;
}
const char *debug_internal::get_logfilename_for_sending()
{
  return dbgFile.path;
}
const char *debug_internal::get_logging_directory()
{
  return logDirPath;
}

void debug_internal::setupCrashDumpFileName()
{
  KorvoDateTime t = {};
  get_local_time(&t);
  size_t n = strlen(dbgCrashDumpPath);
  snprintf(dbgCrashDumpPath + n, PATH_SIZE - n, "-%02d.%02d.%02d.dmp", t.hour, t.minute, t.second);
  logmessage(LOGLEVEL_FATAL, "setupCrashDumpFileName dbgCrashDumpPath = '%s'", dbgCrashDumpPath);
}

void get_home_or_temp_dir_name(char *buf, int size)
{
  if (size <= 0) return;
  buf[0] = 0;
  struct passwd pw, *found = nullptr;
  char pwbuf[4096];
  if (getpwuid_r(getuid(), &pw, pwbuf, sizeof(pwbuf), &found) == 0 && found && found->pw_dir && found->pw_dir[0])
  {
    snprintf(buf, size, "%s", found->pw_dir);
    return;
  }
  // Fixed file names in a shared temporary folder go into a folder of this user's own.
  const char *tmp = getenv("TMPDIR");
  make_private_dir(tmp && tmp[0] ? tmp : "/tmp", buf, size);
}
