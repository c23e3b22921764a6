// The length of a message from typed arguments or from a C variable-argument list.
#pragma once

// The characters KorvoSafeArg::mixed_print_fmt stores when the buffer is large enough; a negative `count` means
// `args` points to a va_list, which is copied before use.
int mixed_format_length(const char *fmt, const void *args, int count);
