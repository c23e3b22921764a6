// The build stamp line: the program's compile date and time, or the first line of its stamp file.
#include <debug/kor_buildStamp.h>
#include <startup/kor_argv.h>

#include <cstdio>
#include <cstring>

const char *korvo_exe_build_date = __DATE__;
const char *korvo_exe_build_time = __TIME__;

// Reads the first line of "<program without extension>-STAMP"; false when there is no such file.
static bool read_stamp_file(char *line, int size)
{
  if (!kgs_argv || kgs_argc < 1 || !kgs_argv[0]) return false;
  const char *exe = kgs_argv[0];
  const char *name = strrchr(exe, '/');
  const char *ext = strrchr(name ? name : exe, '.');
  char path[1024];
  if (ext)
    snprintf(path, sizeof(path), "%.*s-STAMP", int(ext - exe), exe);
  else
    snprintf(path, sizeof(path), "%s-STAMP", exe);

  FILE *fp = fopen(path, "rt");
  if (!fp) return false;
  if (!fgets(line, size, fp)) line[0] = 0;
  fclose(fp);
  line[strcspn(line, "\r\n")] = 0;
  return true;
}

const char *korvo_get_build_stamp_str_ex(char *buf, size_t size, const char *suffix, const char *date, const char *time)
{
  if (size == 0) return buf;
  char line[512];
  if (strcmp(date, "*") == 0 && read_stamp_file(line, sizeof(line)))
    snprintf(buf, size, "BUILD TIMESTAMP:   %s%s", line, suffix);
  else
    snprintf(buf, size, "BUILD TIMESTAMP:   %s %s%s", date, time, suffix);
  return buf;
}

const char *korvo_get_build_stamp_str(char *buf, size_t size, const char *suffix)
{
  return korvo_get_build_stamp_str_ex(buf, size, suffix, korvo_exe_build_date, korvo_exe_build_time);
}
