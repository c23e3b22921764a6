// Text listings of compiled function prototypes: literals, memos, parameters, locals, lines and instructions.
#pragma once

#include "sqio.h"

#include <sqfuncproto.h>

namespace SQCompilation
{

// Writes the listing of func; with nested, the listings of its nested prototypes come first. The instruction
// at index marked (-1: none) gets a '>' in the listing.
void Dump(OutputStream *stream, SQFunctionProto *func, bool nested, int marked);
// Writes the listing of func alone to the standard output.
void Dump(SQFunctionProto *func);
// The instruction lines of one prototype.
void DumpInstructions(OutputStream *stream, const SQLineInfosHeader *lineinfos, int nlineinfos,
                      const SQInstruction *ii, int count, const SQObjectPtr *literals, int nliterals, int marked);
// One value in the listing's literal notation.
void DumpLiteral(OutputStream *stream, const SQObject &o);

} // namespace SQCompilation
