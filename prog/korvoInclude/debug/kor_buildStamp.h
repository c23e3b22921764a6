// The build stamp line written at the top of every log file.
#pragma once

#include <cstddef>

// The program's compile date and time; the date "*" reads the stamp from the file "<program>-STAMP".
extern const char *korvo_exe_build_date;
extern const char *korvo_exe_build_time;

// The stamp for the program's own build; returns `buf`.
const char *korvo_get_build_stamp_str(char *buf, size_t size, const char *suffix);
const char *korvo_get_build_stamp_str_ex(char *buf, size_t size, const char *suffix, const char *date,
                                         const char *time);
