// The regular-expression engine: patterns compiled to node arrays, matched without backtracking.
#pragma once

#include <squirrel.h>

struct SQRex;

// One group record: where the group's text starts (null: no record) and its length.
struct SQRexMatch
{
  const SQChar *begin;
  SQInteger len;
};

// Compiles a zero-terminated pattern; null after an error, whose static text goes to *error when error is set.
SQRex *sqstd_rex_compile(SQAllocContext ctx, const SQChar *pattern, const SQChar **error);
// Frees a compiled pattern; null does nothing.
void sqstd_rex_free(SQRex *exp);
// Whether the whole zero-terminated text matches.
SQBool sqstd_rex_match(SQRex *exp, const SQChar *text);
// Finds the leftmost match in [text_begin, text_end); stores where it starts and ends (either out may be null).
SQBool sqstd_rex_searchrange(SQRex *exp, const SQChar *text_begin, const SQChar *text_end, const SQChar **out_begin,
                             const SQChar **out_end);
// sqstd_rex_searchrange over a zero-terminated text.
SQBool sqstd_rex_search(SQRex *exp, const SQChar *text, const SQChar **out_begin, const SQChar **out_end);
// The number of groups, the whole match included.
SQInteger sqstd_rex_getsubexpcount(SQRex *exp);
// Copies group n's record of the last match or search; false when n is out of range.
SQBool sqstd_rex_getsubexp(SQRex *exp, SQInteger n, SQRexMatch *subexp);
