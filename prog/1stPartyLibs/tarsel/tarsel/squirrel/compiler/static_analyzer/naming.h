// Small predicates over names and expressions shared by the analyzer's checks.
#pragma once

#include <ast.h>

#include <string>
#include <vector>

namespace SQCompilation
{

// True for comparisons, `in`, `!` and bool literals; `||`, `&&` and `??` answer for their right operand.
bool looksLikeBooleanExpr(const Expr *e);
// True when a prefix of the list begins name and is followed by the end, '_' or an upper-case letter.
bool hasAnyPrefix(const char *name, const std::vector<std::string> &prefixes);
// "return", "throw", "break" or "continue" for the four terminating operations.
const char *terminatorOpToName(TreeOp op);
// True for return, throw, break and continue (a yield is none).
bool isTerminatingStatement(const Statement *s);
// Removes one parenthesis or static memo, then any further parentheses.
Expr *deparenStatic(Expr *e);
// The only non-empty statement of a block (unwrapped again), null for none, the block itself for several.
Statement *unwrapSingleBlock(Statement *s);
// Follows the last non-empty statement of blocks down to a statement that is not a block (null for none).
Statement *unwrapBodyNonEmpty(Statement *s);
// The identifier at the root of a call and access chain, counted from its last null-safe step; else null.
Expr *extractReceiver(Expr *e);
// "prefix.name" written into the arena, as enum constants are named.
const SQChar *dottedName(Arena *arena, const SQChar *prefix, const SQChar *name);

} // namespace SQCompilation
