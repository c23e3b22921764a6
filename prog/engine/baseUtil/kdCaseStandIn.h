// Case tables and case-insensitive comparison of the path helpers, declared here until that library joins the tree.
#pragma once

// Lower-case form of every byte: A-Z map to a-z, every other byte to itself.
extern const unsigned char *kd_local_cmp_lwtab;

// Compares the upper-case forms byte by byte; the difference of the first unequal pair, 0 when equal.
int kd_stricmp(const char *a, const char *b);
