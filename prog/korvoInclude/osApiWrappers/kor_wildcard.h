// Glob matching of names against masks with "*" and "?", as directory searches use it.
#pragma once

// 1 when the whole name matches the mask, else 0. "?" matches one byte, "*" any run of bytes (the empty one
// included); every other byte, "[" and "]" included, matches only itself, case-sensitively.
int wildcardfit(const char *mask, const char *name);
