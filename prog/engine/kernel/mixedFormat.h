// Formatting over either typed arguments or a C variable-argument list, for the log and the fatal path.
#pragma once

// A negative `count` means `args` points to a va_list, which is copied before use.
// Stores at most size - 1 characters and a terminator; returns the characters stored.
int mixed_format(char *buf, int size, const char *fmt, const void *args, int count);
// The characters mixed_format stores when the buffer is large enough.
int mixed_format_length(const char *fmt, const void *args, int count);
