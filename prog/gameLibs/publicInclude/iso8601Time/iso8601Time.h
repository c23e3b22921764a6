// ISO 8601 date-time text read and written as milliseconds since the Unix epoch (UTC, no leap seconds).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Reads the date-time text of length n: a year, an optional month and day (extended "YYYY-MM-DD" or basic
// "YYYYMMDD"), an optional time after 'T' (extended "hh:mm:ss" or basic "hhmmss", minutes and seconds optional,
// second 60 read as 59.999, a fraction after '.' or ',' truncated to milliseconds) and a zone ('Z' or +hh[[:]mm]).
// Returns 0, the rejection value, for any text that breaks a rule and for instants before the epoch.
int64_t iso8601_parse(const char *text, size_t n);
// The same over the text up to its terminator.
int64_t iso8601_parse(const char *text);

// Reads the zone designator from cursor: 'Z', or '+'/'-' with hh (at most 14) and an optional [:]mm (at most 59).
// Sets offset_seconds (east of UTC) and advances cursor; true only when the designator ends exactly at end.
bool parse_tz_offset(const char *&cursor, const char *end, int &offset_seconds);

// Writes ms as "YYYY-MM-DDThh:mm:ss[.mmm]Z" (the fraction only when it is not 0; 0 or less gives the epoch) and
// returns the length of the full text. A text that does not fit is cut to the buffer, terminated and reported as an
// assertion. An instant that gmtime_r cannot break down writes the empty text and returns 0.
int iso8601_format(int64_t ms, char *buffer, size_t size);
