// Stands in for the log's source-context call until the log provides it; the log's own definition replaces it.
#include <debug/kor_log.h>

__attribute__((weak)) void __log_set_ctx(const char *, int, int, bool) {}
